// URLs, read by Boost.URL in this one place, so that every part of the service judges the same
// parts of an address: the operator's URLs (--public-address, --redis, --site-proxy) whole, and
// the web addresses of watch pages, of a relay's fetches and of a browser's Origin by their
// scheme and authority.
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

// A web address as users, sites and ffmpeg write it: "scheme://authority" read as RFC 3986 has
// it, and what follows the authority (path, query, fragment) kept as it came. The rest is not
// judged here: sites' and users' addresses are not always RFC 3986's (a raw '[' in a query, a
// lone '%', raw UTF-8 in a segment's name), and it goes on as it came. Its views are of the text
// that was read.
struct WebAddress {
    std::string scheme;                        // in lower case
    std::optional<std::string_view> userinfo;  // as written, without its '@'
    std::string host;  // percent-decoded and in lower case; an IPv6 address without brackets
    std::string written_host;           // as written, in lower case; an IPv6 address in brackets
    bool host_has_escapes = false;      // the host is written with percent-escapes
    std::optional<std::uint16_t> port;  // none when the address names none
    std::string_view rest;              // from the '/', '?' or '#' after the authority, or ""
};

// Nothing for a text that does not start with "scheme://" and an authority that ends at its
// end or at '/', '?' or '#' (so "http://a@b@host/" and "http://host\@other/" are none, as
// fetchers read them differently), nor for one whose host is empty or an IPvFuture or zoned IPv6
// literal, or whose port is empty or no TCP port.
std::optional<WebAddress> parse_web_address(std::string_view text);

}  // namespace qinglan::service
