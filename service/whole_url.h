// A whole URL as RFC 3986 writes it ("scheme://[userinfo@]host[:port]/path?query#f"),
// read by Boost.URL: the one reader of the URLs that an operator names (--public-address,
// --redis, --site-proxy), so that each of them is judged on the same parts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qinglan::service {

struct WholeUrl {
    std::string scheme;                 // in lower case
    bool has_userinfo = false;          // "user[:password]@" before the host
    std::string host;                   // percent-decoded; an IPv6 address without brackets
    std::optional<std::uint16_t> port;  // none when the URL names none
    std::string path;                   // as written (percent-encoded), "" or from its "/"
    bool has_query = false;
    bool has_fragment = false;
};

// Nothing for a text that is not an absolute URL with an authority, whose host is written with
// percent-escapes, or whose port is empty or is no TCP port (Boost.URL takes any digits there).
std::optional<WholeUrl> parse_whole_url(std::string_view text);

}  // namespace qinglan::service
