/*
 * Turns the resolver worker's JSON reply into a Resolution, and a Resolution back into the JSON
 * the service answers with. resolution_from_reply checks the reply's shape (an object, a boolean
 * "ok" and a "parts" array) and falls back to crashed when it is wrong. A failed reply maps its
 * "kind" to an Outcome. A successful one flattens each part's formats into MediaAddress entries,
 * skipping addresses without a download scheme and duplicates. outcome_name and outcome_status
 * give each Outcome's name and HTTP status, which resolution_to_json puts into the answer.
 */
#include "service/resolve/resolution.h"

#include <cmath>
#include <set>

#include "service/ascii.h"

namespace qinglan::service {
namespace {

using nlohmann::json;

// A missing key or a value that is not a string gives an empty string.
std::string string_field(const json& object, const char* key) {
    const auto found = object.find(key);
    return (found != object.end() && found->is_string()) ? found->get<std::string>()
                                                         : std::string();
}

// Rejects numbers that are not finite, not positive, or above 9e18, which is under the int64
// maximum of about 9.22e18, so the rounding always fits. For example, 1234.6 gives 1235.
std::optional<std::int64_t> size_field(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number()) {
        return std::nullopt;
    }
    const double value = found->get<double>();
    if (!std::isfinite(value) || value <= 0 || value > 9.0e18) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(std::llround(value));
}

// The extractor's headers for a format, but a Cookie header: yt-dlp puts the cookies it was
// given there, and they would go into the relay address. The relays add cookies as they fetch,
// from the operator's file (cookie_jar.h).
std::map<std::string, std::string> headers_field(const json& object) {
    std::map<std::string, std::string> headers;
    const auto found = object.find("http_headers");
    if (found != object.end() && found->is_object()) {
        for (const auto& [name, value] : found->items()) {
            // The name is trimmed and compared ignoring case, so " Cookie" and "COOKIE" are
            // dropped as well.
            if (value.is_string() && !equals_ignoring_case(trim_spaces_and_tabs(name), "cookie")) {
                headers[name] = value.get<std::string>();
            }
        }
    }
    return headers;
}

void read_delivery_fields(const json& format, MediaAddress& address) {
    address.protocol = string_field(format, "protocol");
    address.vcodec = string_field(format, "vcodec");
    address.acodec = string_field(format, "acodec");
    address.manifest_url = string_field(format, "manifest_url");
    address.representation = string_field(format, "qinglan_representation");
    const auto fragments = format.find("fragments");
    // fragments is true only for a JSON true. browser_ok keeps its default unless the reply gives
    // a boolean.
    address.fragments =
        fragments != format.end() && fragments->is_boolean() && fragments->get<bool>();
    const auto browser_ok = format.find("browser_ok");
    if (browser_ok != format.end() && browser_ok->is_boolean()) {
        address.browser_ok = browser_ok->get<bool>();
    }
    const std::optional<std::int64_t> height = size_field(format, "height");
    // Heights of 100000 or more are ignored, which keeps the cast to int in range.
    if (height && *height < 100'000) {
        address.height = static_cast<int>(*height);
    }
}

// The format's place in the part's "best": the formats that the extractor would pick.
int rank_in(const json& part, const std::string& format_id) {
    // Returns the format's index in the part's "best" array, or -1 when it is absent or there is
    // no such array. For example, with best ["137","140"], format "140" gives 1.
    const auto best = part.find("best");
    if (best == part.end() || !best->is_array()) {
        return -1;
    }
    for (std::size_t i = 0; i < best->size(); ++i) {
        if ((*best)[i].is_string() && (*best)[i].get<std::string>() == format_id) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Used for every reply whose shape cannot be read; its status comes out as 502.
Resolution crashed() {
    Resolution resolution;
    resolution.outcome = Outcome::crashed;
    resolution.detail = "the resolver's answer could not be read";
    return resolution;
}

}  // namespace

const char* outcome_name(Outcome outcome) {
    switch (outcome) {
        case Outcome::ok:
            return "ok";
        case Outcome::unsupported:
            return "unsupported";
        case Outcome::failed:
            return "failed";
        case Outcome::too_large:
            return "too-large";
        case Outcome::crashed:
            return "crashed";
        case Outcome::timed_out:
            return "timeout";
        case Outcome::busy:
            return "busy";
        case Outcome::limited:
            return "limited";
        case Outcome::refused_scheme:
            return "refused-scheme";
        case Outcome::refused_private:
            return "refused-private";
        case Outcome::too_long:
            return "too-long";
        case Outcome::no_address:
            return "no-address";
        case Outcome::live:
            return "live";
        case Outcome::proxy_failed:
            return "proxy-failed";
    }
    // A value outside the enum is named "failed".
    return "failed";
}

int outcome_status(Outcome outcome) {
    switch (outcome) {
        case Outcome::ok:
            return 200;
        case Outcome::unsupported:
        case Outcome::live:
            return 422;
        case Outcome::failed:
        case Outcome::too_large:  // the site's answer was more than the service takes
        case Outcome::crashed:
        case Outcome::proxy_failed:
            return 502;
        case Outcome::timed_out:
            return 504;
        case Outcome::busy:
            return 503;
        case Outcome::limited:
            return 429;
        case Outcome::refused_scheme:
        case Outcome::refused_private:
            return 403;
        case Outcome::too_long:
            return 414;
        case Outcome::no_address:
            return 400;
    }
    // A value outside the enum gives 500.
    return 500;
}

namespace {

// Only addresses a download manager or the tool can fetch are listed: a watch page can name a
// javascript: or data: source, which must not turn up as a link in a page from this service.
bool has_download_scheme(std::string_view url) {
    return starts_with_ignoring_case(url, "http://") ||
           starts_with_ignoring_case(url, "https://") || starts_with_ignoring_case(url, "ftp://");
}

// A part that is a page of its own; one whose `url` is empty when the part is none.
MediaAddress part_page_of(const json& part) {
    MediaAddress page;
    const std::string url = string_field(part, "page");
    if (starts_with_ignoring_case(url, "http://") || starts_with_ignoring_case(url, "https://")) {
        page.url = url;
        page.part_page = true;
        page.part_title = string_field(part, "title");
        page.ext = "mp4";  // what its row's relay makes of the part's best, whatever it is
    }
    return page;
}

}  // namespace

Resolution resolution_from_reply(const json& reply) {
    // A reply that is not an object, or whose "ok" is missing or not a boolean, counts as a crash,
    // never as a site's failure.
    if (!reply.is_object()) {
        return crashed();
    }
    const auto ok = reply.find("ok");
    if (ok == reply.end() || !ok->is_boolean()) {
        return crashed();
    }
    Resolution resolution;
    resolution.title = string_field(reply, "title");
    resolution.video_id = string_field(reply, "id");
    resolution.detail = string_field(reply, "message");
    resolution.reason = string_field(reply, "reason");
    const std::string thumbnail = string_field(reply, "thumbnail");
    if (starts_with_ignoring_case(thumbnail, "http://") ||
        starts_with_ignoring_case(thumbnail, "https://")) {
        resolution.thumbnail = thumbnail;
    }
    if (const auto duration = reply.find("duration");
        duration != reply.end() && duration->is_number()) {
        const double seconds = duration->get<double>();
        if (std::isfinite(seconds) && seconds > 0 && seconds < 1e7) {
            resolution.duration = seconds;
        }
    }
    // A failed reply keeps the title, detail, reason, thumbnail and duration read above. An
    // unknown kind becomes failed; "refused", for example, becomes refused_private and then status
    // 403.
    if (!ok->get<bool>()) {
        const std::string kind = string_field(reply, "kind");
        resolution.outcome = kind == "unsupported"    ? Outcome::unsupported
                             : kind == "refused"      ? Outcome::refused_private
                             : kind == "not_http"     ? Outcome::refused_scheme
                             : kind == "too_large"    ? Outcome::too_large
                             : kind == "live"         ? Outcome::live
                             : kind == "proxy_failed" ? Outcome::proxy_failed
                                                      : Outcome::failed;
        return resolution;
    }
    const auto parts = reply.find("parts");
    if (parts == reply.end() || !parts->is_array()) {
        return crashed();
    }
    // Part numbers are given only when the reply holds more than one part. A single part gets 0,
    // and resolution_to_json then leaves out its part fields.
    const bool several_parts = parts->size() > 1;
    // A manifest holds several formats under one address (DASH's video and audio), so formats
    // from one are told apart by their id; other repeated addresses are listed once.
    std::set<std::string> listed;
    // Every array element is counted, including those skipped below, so the numbers follow each
    // part's position in the reply.
    int part_number = 0;
    for (const json& part : *parts) {
        ++part_number;
        if (!part.is_object()) {
            continue;
        }
        // The first part's non-empty title and id fill in what the reply itself left empty.
        if (resolution.title.empty()) {
            resolution.title = string_field(part, "title");
        }
        if (resolution.video_id.empty()) {
            resolution.video_id = string_field(part, "id");
        }
        // A part that is a page of its own takes the place of its formats, which are then not
        // listed.
        if (MediaAddress page = part_page_of(part); !page.url.empty()) {
            page.part = several_parts ? part_number : 0;
            resolution.addresses.push_back(std::move(page));
            continue;
        }
        const auto formats = part.find("formats");
        if (formats == part.end() || !formats->is_array()) {
            continue;
        }
        for (const json& format : *formats) {
            if (!format.is_object()) {
                continue;
            }
            MediaAddress address;
            address.url = string_field(format, "url");
            address.format_id = string_field(format, "format_id");
            read_delivery_fields(format, address);
            // A format from a manifest is keyed by its address plus "\n" plus its id; any other
            // format by its address alone. So two DASH formats 137 and 140 under one manifest
            // address are both listed, while a plain format repeating an earlier address is
            // dropped.
            const bool from_manifest = !address.manifest_url.empty() || address.fragments;
            if (!has_download_scheme(address.url) ||
                !listed.insert(from_manifest ? address.url + "\n" + address.format_id : address.url)
                     .second) {
                continue;
            }
            address.best_rank = rank_in(part, address.format_id);
            address.format = string_field(format, "format");
            address.ext = string_field(format, "ext");
            address.resolution = string_field(format, "resolution");
            address.size = size_field(format, "filesize");
            // filesize_approx is read only when filesize is missing, and size_is_estimate is true
            // only when that approximation was found.
            if (!address.size) {
                address.size = size_field(format, "filesize_approx");
                address.size_is_estimate = address.size.has_value();
            }
            address.part = several_parts ? part_number : 0;
            address.part_title = several_parts ? string_field(part, "title") : std::string();
            address.http_headers = headers_field(format);
            resolution.addresses.push_back(std::move(address));
        }
    }
    // A successful reply with no listable address counts as unsupported, which gives status 422.
    resolution.outcome = resolution.addresses.empty() ? Outcome::unsupported : Outcome::ok;
    return resolution;
}

json resolution_to_json(const Resolution& resolution, const std::string& message) {
    json addresses = json::array();
    for (const MediaAddress& address : resolution.addresses) {
        // "relayed" is true whenever the address has a relay path.
        json entry = {
            {"url", address.url},
            {"relayed", !address.relay_path.empty()},
            {"label", address.label},
            {"format_id", address.format_id},
            {"format", address.format},
            {"ext", address.ext},
            {"resolution", address.resolution.empty() ? json() : json(address.resolution)},
            {"size", address.size ? json(*address.size) : json()},
            {"size_is_estimate", address.size_is_estimate},
            {"http_headers", address.http_headers},
        };
        // Part number and title appear only when the reply had several parts.
        if (address.part > 0) {
            entry["part"] = address.part;
            entry["part_title"] = address.part_title;
        }
        entry["relay_kind"] =
            address.relay ? json(relay_kind_name(address.relay->kind)) : json(nullptr);
        if (!address.part_page_url.empty()) {
            entry["part_page"] = address.part_page_url;
        }
        addresses.push_back(std::move(entry));
    }
    json answer = {
        {"outcome", outcome_name(resolution.outcome)},
        {"status", outcome_status(resolution.outcome)},
        {"title", resolution.title},
        {"addresses", std::move(addresses)},
    };
    // The message key is left out entirely when the message is empty.
    if (!message.empty()) {
        answer["message"] = message;
    }
    answer["duration"] = resolution.duration ? json(*resolution.duration) : json(nullptr);
    answer["thumbnail"] =
        resolution.thumbnail_path.empty() ? json(nullptr) : json(resolution.thumbnail);
    if (!resolution.reason.empty()) {
        answer["reason"] = resolution.reason;
    }
    return answer;
}

}  // namespace qinglan::service
