// What HTTP asks of the service that Beast does not do for it: the checks of header names and
// values before a head is written, the numbers, types and entity tags read from a site's answer,
// byte ranges and Content-Range, HTTP dates, and Content-Disposition with its percent-encoded
// name. Every head the service writes, the relays' and the front's, and the cookies it sends,
// go by these rules.
#pragma once

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qinglan::service {

namespace http = boost::beast::http;

// ---- header names and values ------------------------------------------------------------

// RFC 9110 token: what a field name must be.
bool is_header_token(std::string_view text);
// A field value that can be written as it is: no control characters but HTAB (so no CR, LF or
// NUL), and no spaces at either end.
bool is_header_value(std::string_view value);

// Sets the field when `name` is a token and `value` a header value; false (and nothing set)
// otherwise. The one place where the service's heads take a value.
bool set_checked(http::fields& fields, std::string_view name, std::string_view value);
bool set_checked(http::fields& fields, http::field name, std::string_view value);

// Those of `headers` (an extractor's, for a site) that may be sent: names that are tokens and
// values without control characters; the others are dropped.
std::map<std::string, std::string> checked_request_headers(
    const std::map<std::string, std::string>& headers);

// A number of ASCII digits alone that fits an int64 (a length, a range's position); nothing for
// anything else (a sign, a space, a list, one that overflows).
std::optional<std::uint64_t> header_number(std::string_view digits);

// "type/subtype" with simple parameters, written anew; nothing for anything else.
std::optional<std::string> checked_content_type(std::string_view text);

// An entity tag of RFC 7232: [W/] and a quoted string of etagc (visible characters but '"').
bool is_entity_tag(std::string_view text);

// Whether a Content-Encoding other than identity says that the body is not the file's own bytes.
bool is_encoded(const http::fields& fields);

// ---- byte ranges ------------------------------------------------------------------------

// The one byte range of a Range header, as RFC 9110 writes it: "bytes=FIRST-LAST",
// "bytes=FIRST-" or "bytes=-SUFFIX" (no first: the last `last` bytes), decimal digits with nothing
// around them. Nothing for every other header: several ranges, another unit, a position that is
// not digits or does not fit 63 bits, a last before the first, a space anywhere. A server ignores
// such a Range (RFC 9110 §14.2) and sends the whole file; only this range is served or passed on.
struct ByteRange {
    std::optional<std::uint64_t> first;
    std::optional<std::uint64_t> last;
};
std::optional<ByteRange> parse_byte_range(std::string_view header);

// Which bytes of a file a Range asks for.
struct ByteSpan {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
};

// The single range of `header` ("bytes=a-b", "bytes=a-", "bytes=-n") in a file of `size`
// bytes. `whole`: the file as a whole (no range, several ranges, or one that is not bytes);
// `unsatisfiable`: 416.
struct RangeAsked {
    enum class Kind { whole, span, unsatisfiable };
    Kind kind = Kind::whole;
    ByteSpan span;
};
RangeAsked range_asked(std::optional<std::string_view> header, std::uint64_t size);

// A Content-Range of bytes: the span (first, last), none for "*/n"; the whole length, none for
// "a-b/*".
struct ContentRange {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> bytes;
    std::optional<std::uint64_t> complete;
};

// "bytes a-b/n", "bytes a-b/*" or "bytes */n", consistent (a <= b < n); nothing otherwise.
std::optional<ContentRange> parse_content_range(std::string_view text);
// The Content-Range value that says `range`.
std::string written_range(const ContentRange& range);

// ---- dates ------------------------------------------------------------------------------

// An HTTP-date (RFC 9110), as Last-Modified and If-Range carry it.
std::string http_date(std::int64_t seconds);
// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), written anew; nothing for anything else.
std::optional<std::string> checked_http_date(std::string_view text);

// ---- Content-Disposition ----------------------------------------------------------------

// "attachment; filename=\"<ascii_name>\"; filename*=UTF-8''<name>" (RFC 6266), `name` (UTF-8)
// percent-encoded. `ascii_name` must be plain ASCII without quotes (download_name.h makes it so).
std::string attachment_disposition(std::string_view ascii_name, std::string_view name);

}  // namespace qinglan::service
