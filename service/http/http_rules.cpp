/*
 * Checks, normalizes and writes the pieces of HTTP that the service reads or sends: header names
 * and values, media types, entity tags, byte ranges, Content-Range, dates and attachment names.
 * The parsers work on a string_view taken by reference and cut what they read off its front, so
 * each step continues where the last one stopped. A checker that meets anything it does not accept
 * returns nothing rather than a partial result. Rewritten forms are lowercased where the name's
 * case carries no meaning, so equal values compare equal.
 */
#include "service/http/http_rules.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <limits>

#include "lookup/percent_encoding.h"
#include "service/ascii.h"

namespace qinglan::service {
namespace {

// The characters that may make up a header name or a token: letters, digits and this fixed set of
// punctuation; space, quotes, '/', ';', '=' and ',' are absent, so they end a token.
bool is_token_char(char c) {
    return is_ascii_alphanumeric(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_space_or_tab(char c) {
    return c == ' ' || c == '\t';
}

bool is_visible_or_obs_text(char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Every byte above 0x20 except DEL passes, so bytes 0x80–0xFF (obs-text) are allowed; space
    // and tab are left to the callers, which decide where they may stand.
    return (byte > 0x20 && byte != 0x7F);
}

// Takes a token off the front of `text`; empty when it does not start with one.
std::string_view take_token(std::string_view& text) {
    // When `text` does not start with a token character, the token is empty and `text` is left as
    // it was.
    std::size_t end = 0;
    while (end < text.size() && is_token_char(text[end])) {
        ++end;
    }
    const std::string_view token = text.substr(0, end);
    text.remove_prefix(end);
    return token;
}

void skip_spaces(std::string_view& text) {
    while (!text.empty() && is_space_or_tab(text.front())) {
        text.remove_prefix(1);
    }
}

// A parameter's value: a token, or a quoted string of visible characters and spaces without
// escapes.
std::optional<std::string> take_parameter_value(std::string_view& text) {
    // An unquoted value must be a token of at least one character; "a=;" is refused.
    if (text.empty() || text.front() != '"') {
        const std::string_view token = take_token(text);
        return token.empty() ? std::nullopt : std::optional<std::string>(token);
    }
    // The first quote after the opening one closes the string; since backslashes are refused
    // below, no escaped quote can hide the real end.
    const std::size_t close = text.find('"', 1);
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view inside = text.substr(1, close - 1);
    for (const char c : inside) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F || c == '\\') {
            return std::nullopt;
        }
    }
    text.remove_prefix(close + 1);
    // The quotes are kept, so that the written media type can be sent as it stands: `"a b"; x`
    // gives `"a b"` and leaves `; x`.
    return "\"" + std::string(inside) + "\"";
}

// What a filename* keeps as it is (RFC 8187's attr-char); every other byte is percent-encoded.
bool is_attr_char(unsigned char byte) {
    // Unlike a token character, '%', '\'' and '*' are not kept, so they too are percent-encoded.
    const auto c = static_cast<char>(byte);
    return is_ascii_alphanumeric(c) ||
           std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

// ---- header names and values ------------------------------------------------------------

bool is_header_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

bool is_header_value(std::string_view value) {
    const bool no_controls = std::all_of(value.begin(), value.end(), [](char c) {
        return is_visible_or_obs_text(c) || is_space_or_tab(c);
    });
    // An empty value passes; a value with a space or tab at either end is refused rather than
    // trimmed.
    return no_controls &&
           (value.empty() || (!is_space_or_tab(value.front()) && !is_space_or_tab(value.back())));
}

// When the name or the value is refused, `fields` is left untouched.
bool set_checked(http::fields& fields, std::string_view name, std::string_view value) {
    if (!is_header_token(name) || !is_header_value(value)) {
        return false;
    }
    fields.set(name, value);
    return true;
}

bool set_checked(http::fields& fields, http::field name, std::string_view value) {
    if (!is_header_value(value)) {
        return false;
    }
    fields.set(name, value);
    return true;
}

// Pairs that fail the checks are dropped one by one, while the rest are still passed on.
std::map<std::string, std::string> checked_request_headers(
    const std::map<std::string, std::string>& headers) {
    std::map<std::string, std::string> checked;
    for (const auto& [name, value] : headers) {
        if (is_header_token(name) && is_header_value(value)) {
            checked.emplace(name, value);
        }
    }
    return checked;
}

std::optional<std::uint64_t> header_number(std::string_view digits) {
    // The bound is the largest signed 64-bit value, so any number returned also fits an int64.
    return decimal_at_most(digits, std::numeric_limits<std::int64_t>::max());
}

std::optional<std::string> checked_content_type(std::string_view text) {
    const std::string_view type = take_token(text);
    if (type.empty() || text.empty() || text.front() != '/') {
        return std::nullopt;
    }
    text.remove_prefix(1);
    const std::string_view subtype = take_token(text);
    if (subtype.empty()) {
        return std::nullopt;
    }
    // "Text/HTML ; Charset=utf-8" is written "text/html; charset=utf-8": names are lowercased,
    // parameter values keep their case, and spaces around ';' are allowed but spaces around '='
    // are not.
    std::string written = ascii_lowered(type) + "/" + ascii_lowered(subtype);
    for (skip_spaces(text); !text.empty(); skip_spaces(text)) {
        if (text.front() != ';') {
            return std::nullopt;
        }
        text.remove_prefix(1);
        skip_spaces(text);
        const std::string_view name = take_token(text);
        if (name.empty() || text.empty() || text.front() != '=') {
            return std::nullopt;
        }
        text.remove_prefix(1);
        const std::optional<std::string> value = take_parameter_value(text);
        if (!value) {
            return std::nullopt;
        }
        written += "; " + ascii_lowered(name) + "=" + *value;
    }
    return written;
}

bool is_entity_tag(std::string_view text) {
    // The weak prefix must be an uppercase "W/" followed by a quoted tag; "W/" alone is refused.
    if (text.starts_with("W/")) {
        text.remove_prefix(2);
    }
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
        return false;
    }
    const std::string_view inside = text.substr(1, text.size() - 2);
    return std::all_of(inside.begin(), inside.end(),
                       [](char c) { return is_visible_or_obs_text(c) && c != '"'; });
}

bool is_encoded(const http::fields& fields) {
    const auto [begin, end] = fields.equal_range(http::field::content_encoding);
    // Any Content-Encoding field other than "identity" (in any case) counts, including an empty
    // one and a list such as "gzip, identity".
    return std::any_of(begin, end, [](const auto& field) {
        return !equals_ignoring_case({field.value().data(), field.value().size()}, "identity");
    });
}

// ---- byte ranges ------------------------------------------------------------------------

std::optional<ByteRange> parse_byte_range(std::string_view header) {
    constexpr std::string_view kUnit = "bytes=";
    // Only a single range is read: "bytes=0-1,5-6" leaves "1,5-6" as the last position, which is
    // no number, so the header is ignored.
    if (!starts_with_ignoring_case(header, kUnit)) {
        return std::nullopt;
    }
    const std::string_view positions = header.substr(kUnit.size());
    const std::size_t dash = positions.find('-');
    if (dash == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view first = positions.substr(0, dash);
    const std::string_view last = positions.substr(dash + 1);
    ByteRange range;
    range.first = header_number(first);
    range.last = header_number(last);
    // A side that is empty counts as read; a side with text must be a number.
    const bool first_read = first.empty() || range.first;
    const bool last_read = last.empty() || range.last;
    // A suffix needs its length; a first position alone is a range to the end.
    if (!first_read || !last_read || (first.empty() && last.empty()) ||
        (range.first && range.last && *range.last < *range.first)) {
        return std::nullopt;
    }
    return range;
}

RangeAsked range_asked(std::optional<std::string_view> header, std::uint64_t size) {
    RangeAsked asked;
    const std::optional<ByteRange> range = header ? parse_byte_range(*header) : std::nullopt;
    if (!range) {
        // A parsed range is then fitted to `size`; for a 1000-byte file, "bytes=-200" gives
        // 800–999, "bytes=-2000" gives 0–999, "bytes=500-" gives 500–999 and "bytes=1000-" is
        // unsatisfiable.
        return asked;  // no range, or one that is ignored: the whole file
    }
    if (!range->first) {  // the last `last` bytes
        // A suffix of zero bytes, or any suffix of an empty file, asks for nothing that exists.
        if (*range->last == 0 || size == 0) {
            asked.kind = RangeAsked::Kind::unsatisfiable;
            return asked;
        }
        asked.kind = RangeAsked::Kind::span;
        // The min keeps the start at zero when the suffix is longer than the file.
        asked.span = {size - std::min(*range->last, size), size - 1};
        return asked;
    }
    if (*range->first >= size) {
        asked.kind = RangeAsked::Kind::unsatisfiable;
        return asked;
    }
    asked.kind = RangeAsked::Kind::span;
    // A last position past the end is cut to the file's last byte: "bytes=0-5000" on 1000 bytes
    // gives 0–999.
    asked.span = {*range->first, range->last ? std::min(*range->last, size - 1) : size - 1};
    return asked;
}

std::optional<ContentRange> parse_content_range(std::string_view text) {
    // Unlike Range, the unit here must be the lowercase "bytes ".
    if (!text.starts_with("bytes ")) {
        return std::nullopt;
    }
    text.remove_prefix(6);
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view span = text.substr(0, slash), size = text.substr(slash + 1);
    ContentRange range;
    // A complete length of "*" leaves `complete` empty.
    if (size != "*") {
        range.complete = header_number(size);
        if (!range.complete) {
            return std::nullopt;
        }
    }
    if (span == "*") {
        return range.complete ? std::optional(range) : std::nullopt;
    }
    const std::size_t dash = span.find('-');
    // Without a dash, `first` is read from the whole span and `last` is empty, so the span is
    // refused.
    const auto first = header_number(span.substr(0, dash));
    const auto last =
        dash == std::string_view::npos ? std::nullopt : header_number(span.substr(dash + 1));
    // The last byte must lie inside the complete length: "bytes 0-99/100" is read, "bytes
    // 0-100/100" is refused.
    if (!first || !last || *first > *last || (range.complete && *last >= *range.complete)) {
        return std::nullopt;
    }
    range.bytes = std::pair(*first, *last);
    return range;
}

// Writes what parse_content_range reads, so a parsed range written again gives the same text.
std::string written_range(const ContentRange& range) {
    const std::string size = range.complete ? std::to_string(*range.complete) : "*";
    if (!range.bytes) {
        return "bytes */" + size;
    }
    return "bytes " + std::to_string(range.bytes->first) + "-" +
           std::to_string(range.bytes->second) + "/" + size;
}

// ---- dates ------------------------------------------------------------------------------

std::string http_date(std::int64_t seconds) {
    const auto time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&time, &parts);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[40];
    // A Unix time in seconds becomes an IMF-fixdate in UTC: 0 gives "Thu, 01 Jan 1970 00:00:00
    // GMT".
    std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday],
                  parts.tm_mday, kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                  parts.tm_min, parts.tm_sec);
    return text;
}

std::optional<std::string> checked_http_date(std::string_view text) {
    static constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Only the fixed 29-character IMF-fixdate form is taken, with each separator at its fixed
    // place; the older date forms are refused.
    if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
        text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
        return std::nullopt;
    }
    const auto number = [&](std::size_t at, std::size_t count) {
        return header_number(text.substr(at, count));
    };
    const auto day = number(5, 2), year = number(12, 4), hour = number(17, 2),
               minute = number(20, 2), second = number(23, 2);
    const auto day_name = std::find(std::begin(kDays), std::end(kDays), text.substr(0, 3));
    const auto month = std::find(std::begin(kMonths), std::end(kMonths), text.substr(8, 3));
    // The weekday must be one of the names but is not matched to the date, a day up to 31 is
    // allowed in every month, and a second of 60 lets a leap second through.
    if (!day || !year || !hour || !minute || !second || day_name == std::end(kDays) ||
        month == std::end(kMonths) || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
        *second > 60) {
        return std::nullopt;
    }
    char written[32];
    // The date is written again from the parsed numbers and the matched names, so the result holds
    // only what was checked.
    std::snprintf(written, sizeof(written), "%.3s, %02u %.3s %04u %02u:%02u:%02u GMT",
                  day_name->data(), static_cast<unsigned>(*day), month->data(),
                  static_cast<unsigned>(*year), static_cast<unsigned>(*hour),
                  static_cast<unsigned>(*minute), static_cast<unsigned>(*second));
    return std::string(written);
}

// ---- Content-Disposition ----------------------------------------------------------------

std::string attachment_disposition(std::string_view ascii_name, std::string_view name) {
    const std::string encoded =
        percent_encode_if(name, [](unsigned char byte) { return !is_attr_char(byte); });
    // `ascii_name` goes into the quoted filename for clients that do not read filename*; `name`
    // travels in filename* as UTF-8 with every byte outside attr-char percent-encoded, so a space
    // becomes %20.
    return "attachment; filename=\"" + std::string(ascii_name) + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace qinglan::service
