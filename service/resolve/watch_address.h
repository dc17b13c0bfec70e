// The request side of the address service: the watch-page address carried in a raw request
// target, and the address that is handed to the resolver for it.
//
// The tool appends the user's text to "/parse.php?kw=" unencoded, so the value arrives as the
// user typed it, with only the bytes that a URL cannot carry escaped by the HTTP client. Its own
// '&', '=', '?' and '%' belong to it: the value is never split on '&' and never percent-decoded,
// except when some other client has percent-encoded the whole address.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qinglan::service {

// The longest watch-page address, in bytes as received, that is resolved.
inline constexpr std::size_t kMaxWatchAddressBytes = 8 * 1024;

struct RequestTarget {
    std::string_view path;   // up to the first '?'
    std::string_view query;  // everything after the first '?', further '?' included
};

RequestTarget split_request_target(std::string_view target);

// The raw value of "kw": everything after the first "kw=" that starts the query or follows an
// '&', to the end of the query. Nothing when the query has no such parameter.
std::optional<std::string_view> raw_kw_value(std::string_view query);

enum class AddressProblem {
    none,
    empty,     // no address in it: nothing, or text without one
    not_http,  // a scheme other than http or https
};

struct WatchAddress {
    std::string url;  // what the resolver is given; meaningful when problem is none
    AddressProblem problem = AddressProblem::none;
};

// From the raw kw value to the address that is resolved:
//   - blanks around it (raw or percent-encoded spaces, tabs, line breaks) are dropped;
//   - a value percent-encoded as a whole (its "://" escaped and none raw, as a browser's form or
//     a script sends it) is decoded once, a '+' as a space;
//   - what users paste is often a share text ("【标题】 https://b23.tv/xx 复制此链接，打开…"): the
//     first "http://" or "https://" followed by a host is the address, up to a blank (raw or
//     escaped), a character outside ASCII that came raw, or Chinese punctuation, raw or escaped,
//     in UTF-8 or code page 936 (an escaped letter outside ASCII stays: a path in Chinese); a
//     sentence's . , ; : ! ? ' " and an unopened ')' after it are not part of it;
//   - text with no such address is taken as an address only when it has no blank and starts in
//     ASCII ("v.example.com/x"); otherwise it has none (`empty`);
//   - a value without a scheme gets "http://" ("//host/…" gets "http:"); "host:port/…" counts
//     as having none;
//   - any other scheme (file:, ftp:, data:, javascript:, …) is refused;
//   - the scheme is lower-cased and bytes that a URL cannot carry are percent-encoded.
WatchAddress normalise_watch_address(std::string_view raw_kw);

// The text that the client gave as kw, decoded as normalise_watch_address decodes it, for
// showing it back.
std::string kw_text(std::string_view raw_kw);

// The key under which a normalised watch-page address is resolved once for all its readers: the
// parts that cannot change the answer are made alike (host in lower case, the scheme's default
// port dropped, no fragment).
std::string page_key(std::string_view url);

// Percent-encodes control bytes, space, DEL, bytes of 0x80 and above and " < > \ ^ ` { | }.
std::string escape_for_url(std::string_view text);

}  // namespace qinglan::service
