#include "service/relay/relay_headers.h"

#include <algorithm>
#include <boost/beast/http/write.hpp>
#include <cstdio>
#include <ctime>
#include <limits>
#include <sstream>

#include "service/ascii.h"

namespace qinglan::service {
namespace {

constexpr std::size_t kExtensionChars = 8;
// What a site's answer may carry on to the client; the others are not even kept.
constexpr http::field kPassedOn[] = {http::field::content_type, http::field::content_length,
                                     http::field::content_range, http::field::last_modified,
                                     http::field::etag,
                                     // Only to judge whether the length can be trusted.
                                     http::field::transfer_encoding, http::field::content_encoding};

bool is_token_char(char c) {
    return is_ascii_alphanumeric(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_space_or_tab(char c) {
    return c == ' ' || c == '\t';
}

bool is_visible_or_obs_text(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte > 0x20 && byte != 0x7F);
}

// A number of ASCII digits alone that fits an int64; nothing for anything else (a sign, a
// space, a list, one that overflows).
std::optional<std::uint64_t> decimal_number(std::string_view digits) {
    return decimal_at_most(digits, std::numeric_limits<std::int64_t>::max());
}

// Takes a token off the front of `text`; empty when it does not start with one.
std::string_view take_token(std::string_view& text) {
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

std::string lower(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        c = ascii_lower(c);
    }
    return lowered;
}

// A parameter's value: a token, or a quoted string of visible characters and spaces without
// escapes.
std::optional<std::string> take_parameter_value(std::string_view& text) {
    if (text.empty() || text.front() != '"') {
        const std::string_view token = take_token(text);
        return token.empty() ? std::nullopt : std::optional<std::string>(token);
    }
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
    return "\"" + std::string(inside) + "\"";
}

// "type/subtype" with simple parameters, written anew; nothing for anything else.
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
    std::string written = lower(type) + "/" + lower(subtype);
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
        written += "; " + lower(name) + "=" + *value;
    }
    return written;
}

std::string type_for_extension(std::string_view ext) {
    static const std::map<std::string, std::string, std::less<>> kTypes = {
        {"mp4", "video/mp4"},   {"m4v", "video/mp4"},        {"m4a", "audio/mp4"},
        {"webm", "video/webm"}, {"mp3", "audio/mpeg"},       {"flv", "video/x-flv"},
        {"ts", "video/mp2t"},   {"mkv", "video/x-matroska"}, {"aac", "audio/aac"},
        {"ogg", "audio/ogg"},   {"opus", "audio/ogg"},       {"weba", "audio/webm"}};
    const auto found = kTypes.find(lower(ext));
    return found == kTypes.end() ? "application/octet-stream" : found->second;
}

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), written anew; nothing for anything else.
std::optional<std::string> checked_http_date(std::string_view text) {
    static constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
        text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
        return std::nullopt;
    }
    const auto number = [&](std::size_t at, std::size_t count) {
        return decimal_number(text.substr(at, count));
    };
    const auto day = number(5, 2), year = number(12, 4), hour = number(17, 2),
               minute = number(20, 2), second = number(23, 2);
    const auto day_name = std::find(std::begin(kDays), std::end(kDays), text.substr(0, 3));
    const auto month = std::find(std::begin(kMonths), std::end(kMonths), text.substr(8, 3));
    if (!day || !year || !hour || !minute || !second || day_name == std::end(kDays) ||
        month == std::end(kMonths) || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
        *second > 60) {
        return std::nullopt;
    }
    char written[32];
    std::snprintf(written, sizeof(written), "%.3s, %02u %.3s %04u %02u:%02u:%02u GMT",
                  day_name->data(), static_cast<unsigned>(*day), month->data(),
                  static_cast<unsigned>(*year), static_cast<unsigned>(*hour),
                  static_cast<unsigned>(*minute), static_cast<unsigned>(*second));
    return std::string(written);
}

// An entity tag of RFC 7232: [W/] and a quoted string of etagc (visible characters but '"').
bool is_entity_tag(std::string_view text) {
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

struct ContentRange {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> bytes;  // none for "*/n"
    std::optional<std::uint64_t> complete;                         // none for "a-b/*"
};

// "bytes a-b/n", "bytes a-b/*" or "bytes */n", consistent (a <= b < n); nothing otherwise.
std::optional<ContentRange> parse_content_range(std::string_view text) {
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
    if (size != "*") {
        range.complete = decimal_number(size);
        if (!range.complete) {
            return std::nullopt;
        }
    }
    if (span == "*") {
        return range.complete ? std::optional(range) : std::nullopt;
    }
    const std::size_t dash = span.find('-');
    const auto first = decimal_number(span.substr(0, dash));
    const auto last =
        dash == std::string_view::npos ? std::nullopt : decimal_number(span.substr(dash + 1));
    if (!first || !last || *first > *last || (range.complete && *last >= *range.complete)) {
        return std::nullopt;
    }
    range.bytes = std::pair(*first, *last);
    return range;
}

std::string written_range(const ContentRange& range) {
    const std::string size = range.complete ? std::to_string(*range.complete) : "*";
    if (!range.bytes) {
        return "bytes */" + size;
    }
    return "bytes " + std::to_string(range.bytes->first) + "-" +
           std::to_string(range.bytes->second) + "/" + size;
}

// The one value that the field has, or nothing when it has none or several.
std::optional<std::string_view> single_value(const http::fields& fields, http::field name) {
    if (fields.count(name) != 1) {
        return std::nullopt;
    }
    const auto value = fields[name];
    return std::string_view(value.data(), value.size());
}

// The site's Content-Length, when every one it sent says the same valid number.
std::optional<std::uint64_t> site_length(const http::fields& fields) {
    std::optional<std::uint64_t> length;
    const auto [begin, end] = fields.equal_range(http::field::content_length);
    for (auto field = begin; field != end; ++field) {
        const auto value = decimal_number({field->value().data(), field->value().size()});
        if (!value || (length && *length != *value)) {
            return std::nullopt;
        }
        length = value;
    }
    return length;
}

// Whether the bytes libcurl delivers are not the ones the site's own length counts.
bool is_reframed(const http::fields& fields) {
    return fields.count(http::field::transfer_encoding) != 0 || is_encoded(fields);
}

void frame(RelayHead& head, std::optional<std::uint64_t> length) {
    if (length) {
        set_checked(head, http::field::content_length, std::to_string(*length));
    } else {
        set_checked(head, http::field::transfer_encoding, "chunked");
    }
}

}  // namespace

bool is_encoded(const http::fields& fields) {
    const auto [begin, end] = fields.equal_range(http::field::content_encoding);
    return std::any_of(begin, end, [](const auto& field) {
        return !equals_ignoring_case({field.value().data(), field.value().size()}, "identity");
    });
}

std::optional<ByteRange> parse_byte_range(std::string_view header) {
    constexpr std::string_view kUnit = "bytes=";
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
    range.first = decimal_number(first);
    range.last = decimal_number(last);
    const bool first_read = first.empty() || range.first;
    const bool last_read = last.empty() || range.last;
    // A suffix needs its length; a first position alone is a range to the end.
    if (!first_read || !last_read || (first.empty() && last.empty()) ||
        (range.first && range.last && *range.last < *range.first)) {
        return std::nullopt;
    }
    return range;
}

bool is_header_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

bool is_header_value(std::string_view value) {
    const bool no_controls = std::all_of(value.begin(), value.end(), [](char c) {
        return is_visible_or_obs_text(c) || is_space_or_tab(c);
    });
    return no_controls &&
           (value.empty() || (!is_space_or_tab(value.front()) && !is_space_or_tab(value.back())));
}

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

std::string safe_extension(std::string_view ext) {
    const bool safe = !ext.empty() && ext.size() <= kExtensionChars &&
                      std::all_of(ext.begin(), ext.end(), is_ascii_alphanumeric);
    return safe ? std::string(ext) : "mp4";
}

std::string content_disposition(const DownloadName& name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : saved_name(name)) {
        const auto byte = static_cast<unsigned char>(c);
        if (is_ascii_alphanumeric(c) ||
            std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        }
    }
    return "attachment; filename=\"" + ascii_name(name) + "\"; filename*=UTF-8''" + encoded;
}

std::string serialized_head(RelayHead head) {
    head.version(11);
    head.set(http::field::connection, "close");
    std::ostringstream written;
    written << head;
    return std::move(written).str();
}

std::optional<std::uint64_t> announced_length(const RelayHead& head) {
    const auto value = head[http::field::content_length];
    return decimal_number({value.data(), value.size()});
}

bool announces_chunks(const RelayHead& head) {
    return head[http::field::transfer_encoding] == "chunked";
}

RelayHead refusal_head(unsigned status, std::size_t body_bytes, std::int64_t retry_after) {
    RelayHead head;
    head.result(status);
    set_checked(head, http::field::content_type, "text/plain; charset=utf-8");
    if (retry_after > 0) {
        set_checked(head, http::field::retry_after, std::to_string(retry_after));
    }
    frame(head, body_bytes);
    return head;
}

RelayHead redirect_head(std::string_view location) {
    RelayHead head;
    head.result(http::status::found);
    set_checked(head, http::field::location, location);
    set_checked(head, http::field::cache_control, "no-store");
    frame(head, 0);
    return head;
}

RelayHead made_file_head(const DownloadName& name) {
    RelayHead head;
    head.result(http::status::ok);
    set_checked(head, http::field::content_type, type_for_extension(safe_extension(name.ext)));
    frame(head, std::nullopt);
    set_checked(head, http::field::accept_ranges, "none");
    set_checked(head, http::field::content_disposition, content_disposition(name));
    return head;
}

RelayHead kept_file_head(const KeptFileHead& kept) {
    RelayHead head;
    head.result(kept.span ? http::status::partial_content : http::status::ok);
    set_checked(head, http::field::content_type, type_for_extension(safe_extension(kept.name.ext)));
    if (kept.span && kept.size) {
        const auto [first, last] = *kept.span;
        set_checked(head, http::field::content_range,
                    "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                        std::to_string(*kept.size));
        frame(head, last - first + 1);
    } else {
        frame(head, kept.size);
    }
    set_checked(head, http::field::accept_ranges, "bytes");
    set_checked(head, http::field::etag, kept.etag);
    if (kept.modified) {
        set_checked(head, http::field::last_modified, http_date(*kept.modified));
    }
    set_checked(head, http::field::content_disposition, content_disposition(kept.name));
    return head;
}

RelayHead unsatisfiable_range_head(std::uint64_t size) {
    RelayHead head = refusal_head(416, 0);
    set_checked(head, http::field::content_range, "bytes */" + std::to_string(size));
    return head;
}

std::string http_date(std::int64_t seconds) {
    const auto time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&time, &parts);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[40];
    std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday],
                  parts.tm_mday, kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                  parts.tm_min, parts.tm_sec);
    return text;
}

void SiteHead::take_line(std::string_view line) {
    if (line.ends_with("\n")) {
        line.remove_suffix(1);
    }
    if (line.ends_with("\r")) {
        line.remove_suffix(1);
    }
    if (line.starts_with("HTTP/")) {
        fields_.clear();
        const std::size_t space = line.find(' ');
        const auto status = space == std::string_view::npos
                                ? std::nullopt
                                : decimal_number(line.substr(space + 1, 3));
        status_ = status && *status >= 100 && *status <= 999 ? static_cast<unsigned>(*status) : 0;
        return;
    }
    std::string_view rest = line;
    const std::string_view name = take_token(rest);
    if (name.empty() || rest.empty() || rest.front() != ':') {
        return;
    }
    rest = trim_spaces_and_tabs(rest.substr(1));
    const http::field known = http::string_to_field(name);
    if (std::find(std::begin(kPassedOn), std::end(kPassedOn), known) != std::end(kPassedOn) &&
        is_header_value(rest)) {
        fields_.insert(known, rest);
    }
}

std::optional<RelayHead> proxied_head(const SiteHead& site, std::int64_t delivered_length,
                                      const DownloadName& name) {
    const http::fields& fields = site.fields();
    const std::optional<std::uint64_t> length = site_length(fields);
    const bool trusted = length && !is_reframed(fields) && delivered_length >= 0 &&
                         *length == static_cast<std::uint64_t>(delivered_length);
    RelayHead head;
    head.result(site.status());
    const auto range_value = single_value(fields, http::field::content_range);
    const auto range = range_value ? parse_content_range(*range_value) : std::nullopt;
    if (site.status() == 206) {
        // A range answer is passed on only with its place in the file, and a place that its bytes
        // fill.
        if (!range || !range->bytes || is_encoded(fields) ||
            (trusted && *length != range->bytes->second - range->bytes->first + 1)) {
            return std::nullopt;
        }
        set_checked(head, http::field::content_range, written_range(*range));
    } else if (site.status() == 416 && range && !range->bytes) {
        set_checked(head, http::field::content_range, written_range(*range));
    }
    const auto type = single_value(fields, http::field::content_type);
    const auto checked_type = type ? checked_content_type(*type) : std::nullopt;
    set_checked(head, http::field::content_type,
                checked_type.value_or(type_for_extension(safe_extension(name.ext))));
    if (const auto modified = single_value(fields, http::field::last_modified)) {
        if (const auto date = checked_http_date(*modified)) {
            set_checked(head, http::field::last_modified, *date);
        }
    }
    if (const auto tag = single_value(fields, http::field::etag); tag && is_entity_tag(*tag)) {
        set_checked(head, http::field::etag, *tag);
    }
    frame(head, trusted ? length : std::nullopt);
    set_checked(head, http::field::accept_ranges, is_encoded(fields) ? "none" : "bytes");
    set_checked(head, http::field::content_disposition, content_disposition(name));
    return head;
}

}  // namespace qinglan::service
