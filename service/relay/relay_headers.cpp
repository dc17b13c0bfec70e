/*
 * Builds every head the relay sends its client, and reads the site's head as libcurl hands it
 * over, one line at a time. SiteHead::take_line keeps the status and only the fields in kPassedOn,
 * starting over at each status line; proxied_head then makes the client's head from those fields
 * and libcurl's own length, giving a Content-Length only when the two agree and chunking
 * otherwise. The other heads (refusals, redirects, made and kept files) are built from nothing,
 * and frame settles each one's length or chunks.
 */
#include "service/relay/relay_headers.h"

#include <algorithm>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <iterator>
#include <sstream>

#include "service/ascii.h"
#include "service/http/head_feed.h"

namespace qinglan::service {
namespace {

// The longest extension that safe_extension lets through.
constexpr std::size_t kExtensionChars = 8;
// What a site's answer may carry on to the client; the others are not even kept.
constexpr http::field kPassedOn[] = {http::field::content_type, http::field::content_length,
                                     http::field::content_range, http::field::last_modified,
                                     http::field::etag,
                                     // Only to judge whether the length can be trusted.
                                     http::field::transfer_encoding, http::field::content_encoding};

// The most of one line of a site's head that is read; a longer one is dropped (libcurl holds the
// whole head to a limit of its own).
constexpr std::size_t kMostSiteHeadLine = 16 * 1024;

// What Beast's parser reads of `bytes`, a head (a status line, any fields, the empty line); none
// when it refuses it.
std::optional<http::response_header<>> parsed_head(std::string bytes) {
    http::response_parser<http::empty_body> parser;
    parser.body_limit(boost::none);  // a file's length is libcurl's and the relay's to bound
    std::string taken;
    // Anything short of one whole head, a line over kMostSiteHeadLine included, gives nothing.
    if (feed_head(parser, bytes, taken, kMostSiteHeadLine) != HeadFed::whole) {
        return std::nullopt;
    }
    return parser.release().base();
}

// A line as libcurl hands it over, without its line ending.
std::string_view without_line_end(std::string_view line) {
    // Strips "\r\n" or a lone "\n"; a lone "\r" is removed as well.
    if (line.ends_with('\n')) {
        line.remove_suffix(1);
    }
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    return line;
}

std::string type_for_extension(std::string_view ext) {
    static const std::map<std::string, std::string, std::less<>> kTypes = {
        {"mp4", "video/mp4"},   {"m4v", "video/mp4"},        {"m4a", "audio/mp4"},
        {"webm", "video/webm"}, {"mp3", "audio/mpeg"},       {"flv", "video/x-flv"},
        {"ts", "video/mp2t"},   {"mkv", "video/x-matroska"}, {"aac", "audio/aac"},
        {"ogg", "audio/ogg"},   {"opus", "audio/ogg"},       {"weba", "audio/webm"}};
    // Lowered first, so "MP4" finds "video/mp4"; any other extension goes out as
    // application/octet-stream.
    const auto found = kTypes.find(ascii_lowered(ext));
    return found == kTypes.end() ? "application/octet-stream" : found->second;
}

// The one value that the field has, or nothing when it has none or several.
std::optional<std::string_view> single_value(const http::fields& fields, http::field name) {
    // A repeated field counts as having no value, so two Content-Type lines give none.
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
        const auto value = header_number({field->value().data(), field->value().size()});
        // Any unreadable or differing value drops the length: "100" twice gives 100, "100" and
        // "200" give none, and no field at all gives none.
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
    // Every head made here has exactly one of the two: a known length, 0 included, or chunks.
    if (length) {
        set_checked(head, http::field::content_length, std::to_string(*length));
    } else {
        set_checked(head, http::field::transfer_encoding, "chunked");
    }
}

}  // namespace

std::string safe_extension(std::string_view ext) {
    // "webm" passes, while "tar.gz" (a dot) or a nine-letter extension becomes "mp4".
    const bool safe = !ext.empty() && ext.size() <= kExtensionChars &&
                      std::all_of(ext.begin(), ext.end(), is_ascii_alphanumeric);
    return safe ? std::string(ext) : "mp4";
}

std::string content_disposition(const DownloadName& name) {
    return attachment_disposition(ascii_name(name), saved_name(name));
}

std::map<std::string, std::string> site_headers(const RelayInput& input) {
    std::map<std::string, std::string> headers;
    for (const auto& [name, value] : checked_request_headers(input.headers)) {
        // Range is left to pass_through, which adds the client's own; a later value under the same
        // exact name overwrites an earlier one in the map.
        if (!equals_ignoring_case(name, "Accept-Encoding") &&
            !equals_ignoring_case(name, "Range") && !equals_ignoring_case(name, "Connection") &&
            !equals_ignoring_case(name, "Host")) {
            headers[name] = value;
        }
    }
    return headers;
}

// Taken by value, so the version and Connection set here do not touch the caller's head.
std::string serialized_head(RelayHead head) {
    head.version(11);
    head.set(http::field::connection, "close");
    std::ostringstream written;
    written << head;
    return std::move(written).str();
}

std::optional<std::uint64_t> announced_length(const RelayHead& head) {
    const auto value = head[http::field::content_length];
    return header_number({value.data(), value.size()});
}

bool announces_chunks(const RelayHead& head) {
    // An exact match, as frame writes it; a list such as "gzip, chunked" does not count.
    return head[http::field::transfer_encoding] == "chunked";
}

RelayHead refusal_head(unsigned status, std::size_t body_bytes, std::int64_t retry_after) {
    RelayHead head;
    head.result(status);
    set_checked(head, http::field::content_type, "text/plain; charset=utf-8");
    // Zero or less sends no Retry-After.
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
    // Content-Length 0: a redirect carries no body.
    frame(head, 0);
    return head;
}

RelayHead made_file_head(const DownloadName& name) {
    RelayHead head;
    head.result(http::status::ok);
    set_checked(head, http::field::content_type, type_for_extension(safe_extension(name.ext)));
    // No length is given, so the file goes out chunked, and Accept-Ranges none refuses ranges of
    // it.
    frame(head, std::nullopt);
    set_checked(head, http::field::accept_ranges, "none");
    set_checked(head, http::field::content_disposition, content_disposition(name));
    return head;
}

RelayHead kept_file_head(const KeptFileHead& kept) {
    RelayHead head;
    head.result(kept.span ? http::status::partial_content : http::status::ok);
    set_checked(head, http::field::content_type, type_for_extension(safe_extension(kept.name.ext)));
    // A span (100, 199) of a 1000-byte file gives 206, a Content-Range of that span and size, and
    // Content-Length 100.
    if (kept.span && kept.size) {
        const auto [first, last] = *kept.span;
        set_checked(head, http::field::content_range,
                    written_range({std::pair(first, last), kept.size}));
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
    // A Content-Range that names only the size, with no span, over an empty body.
    set_checked(head, http::field::content_range, written_range({std::nullopt, size}));
    return head;
}

void SiteHead::take_line(std::string_view line) {
    line = without_line_end(line);
    // Each status line starts a new head (a redirect's, or a 100's), dropping the fields of the
    // one before, so only the last response's fields reach proxied_head.
    if (line.starts_with("HTTP/")) {
        fields_.clear();
        ended_ = false;
        const std::optional<http::response_header<>> head =
            parsed_head(std::string(line) + "\r\n\r\n");
        // A status under 100, or a line that will not parse, leaves 0, which pass_through's
        // ending_of reads as the site never answering.
        status_ = head && head->result_int() >= 100 ? head->result_int() : 0;
        return;
    }
    // The empty line ends a head; lines after it and before the next status line are ignored.
    if (line.empty()) {
        ended_ = true;
        return;
    }
    if (ended_) {
        return;
    }
    // The field alone, after a status line of no weight.
    const std::optional<http::response_header<>> head =
        parsed_head("HTTP/1.1 200 OK\r\n" + std::string(line) + "\r\n\r\n");
    // Set under a dummy status line, the field is checked by Beast; a line it refuses yields an
    // empty header and adds nothing.
    for (const auto& field : head.value_or(http::response_header<>())) {
        const std::string_view value(field.value().data(), field.value().size());
        if (std::find(std::begin(kPassedOn), std::end(kPassedOn), field.name()) !=
                std::end(kPassedOn) &&
            is_header_value(value)) {
            // insert keeps repeats, so site_length and single_value can see a field that was sent
            // twice.
            fields_.insert(field.name(), value);
        }
    }
}

std::optional<RelayHead> proxied_head(const SiteHead& site, std::int64_t delivered_length,
                                      const DownloadName& name) {
    const http::fields& fields = site.fields();
    const std::optional<std::uint64_t> length = site_length(fields);
    // Trusted only when the site's one length, no transfer or content encoding, and libcurl's
    // length (-1 when unknown) all agree.
    const bool trusted = length && !is_reframed(fields) && delivered_length >= 0 &&
                         *length == static_cast<std::uint64_t>(delivered_length);
    RelayHead head;
    head.result(site.status());
    const auto range_value = single_value(fields, http::field::content_range);
    const auto range = range_value ? parse_content_range(*range_value) : std::nullopt;
    // "bytes 0-99/1000" with a trusted Content-Length of 100 passes; with 50, or with no byte
    // span, nothing is returned and pass_through answers its client 502.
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
    // The site's type when it is one value that checked_content_type accepts; otherwise one taken
    // from the file's extension.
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
    // An untrusted length goes out chunked rather than as a Content-Length the bytes might not
    // match.
    frame(head, trusted ? length : std::nullopt);
    // Ranges are offered only when is_encoded finds the fields unencoded.
    set_checked(head, http::field::accept_ranges, is_encoded(fields) ? "none" : "bytes");
    set_checked(head, http::field::content_disposition, content_disposition(name));
    return head;
}

}  // namespace qinglan::service
