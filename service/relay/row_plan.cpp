#include "service/relay/row_plan.h"

#include <algorithm>
#include <map>
#include <set>

#include "service/ascii.h"
#include "service/relay/relay_headers.h"
#include "service/resolve/direct_file.h"

namespace qinglan::service {
namespace {

constexpr std::string_view kAudioExtensions[] = {"m4a", "mp3", "aac",  "ogg",  "opus",
                                                 "oga", "wav", "flac", "weba", "mka"};

bool is_manifest_protocol(const MediaAddress& format) {
    return format.protocol.starts_with("m3u8") || format.protocol.find("dash") != std::string::npos;
}

bool is_dash(const MediaAddress& format) {
    return format.protocol.find("dash") != std::string::npos;
}

// One plain file over http(s), fetched with one request: the rule the worker's browser check
// follows too.
bool is_single_file(const MediaAddress& format) {
    return is_direct_file(format.protocol, format.url, format.fragments);
}

bool can_be_relayed(const MediaAddress& format) {
    return is_single_file(format) || is_manifest_protocol(format);
}

bool has_picture(const MediaAddress& format) {
    if (!format.vcodec.empty()) {
        return format.vcodec != "none";
    }
    const bool audio_extension = std::find(std::begin(kAudioExtensions), std::end(kAudioExtensions),
                                           format.ext) != std::end(kAudioExtensions);
    return !audio_extension && format.resolution != "audio only";
}

// Sound for certain; an unknown codec counts only where the page offers no sound apart.
bool has_sound(const MediaAddress& format, bool page_has_sound_apart) {
    if (!format.acodec.empty()) {
        return format.acodec != "none";
    }
    return !page_has_sound_apart;
}

bool is_sound_only(const MediaAddress& format) {
    return !has_picture(format) && format.acodec != "none";
}

std::optional<int> height_of(const MediaAddress& format) {
    if (format.height) {
        return format.height;
    }
    const std::size_t x = format.resolution.find('x');
    if (x != std::string::npos) {
        const int height = std::atoi(format.resolution.c_str() + x + 1);
        return height > 0 ? std::optional<int>(height) : std::nullopt;
    }
    return std::nullopt;
}

std::string ascii_label_piece(std::string_view text) {
    std::string piece;
    for (const char c : text) {
        const char lower = ascii_lower(c);
        if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) {
            piece += lower;
        }
    }
    return piece.substr(0, 12);
}

std::string label_of(const MediaAddress& shown, std::string_view ext) {
    std::string what = "audio";
    if (has_picture(shown)) {
        const std::optional<int> height = height_of(shown);
        what = height ? std::to_string(*height) + "p" : "video";
    }
    const std::string extension = ascii_label_piece(ext);
    return extension.empty() ? what : what + "-" + extension;
}

RelayInput input_of(const MediaAddress& format) {
    RelayInput input;
    input.headers = format.http_headers;
    if (is_dash(format)) {
        input.url = format.manifest_url.empty() ? format.url : format.manifest_url;
        // The stream is picked out of the manifest by what it is there, its Representation's
        // id; the format's own id is that only when the extractor added no prefix and kept it.
        input.stream = format.representation.empty() ? format.format_id : format.representation;
    } else {
        input.url = format.url;
    }
    return input;
}

struct Planner {
    const RowPlan& plan;
    const std::string& title;
    const std::string& video_id;
    std::vector<MediaAddress> rows;
    std::set<std::string> seen;

    void add_row(MediaAddress row, std::optional<RelayTicket> ticket) {
        const std::string key = ticket ? std::string(relay_kind_name(ticket->kind)) + " " +
                                             ticket->format + " " + std::to_string(row.part)
                                       : row.url;
        if (!seen.insert(key).second) {
            return;
        }
        row.http_headers.clear();  // a row needs no headers of the site, by construction
        if (ticket) {
            row.label = label_of(row, ticket->ext);
            row.relay_path = "/v/" + row.label + "/" + seal_ticket(*ticket, row.label, *plan.key);
        } else {
            row.label = label_of(row, row.ext);
        }
        rows.push_back(std::move(row));
    }

    RelayTicket ticket(RelayKind kind, const std::string& format, std::string ext) const {
        RelayTicket ticket;
        ticket.kind = kind;
        ticket.page = plan.page;
        ticket.format = format;
        ticket.title = title;
        ticket.video_id = video_id;
        ticket.ext = std::move(ext);
        ticket.expires = plan.expires;
        return ticket;
    }

    // A format that has both picture and sound, or that is listed as it is.
    void add_whole(const MediaAddress& format) {
        if (is_single_file(format) && format.browser_ok.value_or(false) && !plan.with_cookies) {
            add_row(format, std::nullopt);
            return;
        }
        if (!can_be_relayed(format)) {
            return;
        }
        const bool proxied = is_single_file(format);
        RelayTicket relay = ticket(proxied ? RelayKind::proxy : RelayKind::remux, format.format_id,
                                   proxied ? safe_extension(format.ext) : "mp4");
        relay.inputs.push_back(input_of(format));
        MediaAddress row = format;
        row.ext = relay.ext;
        add_row(std::move(row), std::move(relay));
    }

    void add_merged(const MediaAddress& picture, const MediaAddress& sound) {
        if (!can_be_relayed(picture) || !can_be_relayed(sound)) {
            return;
        }
        RelayTicket relay =
            ticket(RelayKind::merge, picture.format_id + "+" + sound.format_id, "mp4");
        relay.inputs = {input_of(picture), input_of(sound)};
        MediaAddress row = picture;
        row.format_id = relay.format;
        row.ext = "mp4";
        row.acodec = sound.acodec;
        if (picture.size && sound.size) {
            row.size = *picture.size + *sound.size;
            row.size_is_estimate = picture.size_is_estimate || sound.size_is_estimate;
        } else {
            row.size.reset();
        }
        add_row(std::move(row), std::move(relay));
    }
};

// The formats of one part, best first, in the order in which they become rows.
void plan_part(Planner& planner, const std::vector<const MediaAddress*>& formats) {
    const MediaAddress* best_sound = nullptr;
    for (const MediaAddress* format : formats) {
        if (is_sound_only(*format) && can_be_relayed(*format) &&
            (best_sound == nullptr ||
             (format->best_rank >= 0 &&
              (best_sound->best_rank < 0 || format->best_rank < best_sound->best_rank)))) {
            best_sound = format;
        }
    }
    const bool sound_apart = best_sound != nullptr;
    std::vector<const MediaAddress*> pictures;
    for (const MediaAddress* format : formats) {
        if (has_picture(*format)) {
            pictures.push_back(format);
        }
    }
    // The extractor's own pick of picture first, then the others as it ranks them.
    std::stable_partition(pictures.begin(), pictures.end(),
                          [](const MediaAddress* f) { return f->best_rank >= 0; });
    for (const MediaAddress* picture : pictures) {
        if (has_sound(*picture, sound_apart) || !sound_apart) {
            planner.add_whole(*picture);
        } else {
            planner.add_merged(*picture, *best_sound);
        }
    }
    std::vector<const MediaAddress*> sounds;
    for (const MediaAddress* format : formats) {
        if (is_sound_only(*format)) {
            sounds.push_back(format);
        }
    }
    std::stable_partition(sounds.begin(), sounds.end(),
                          [](const MediaAddress* f) { return f->best_rank >= 0; });
    for (const MediaAddress* sound : sounds) {
        planner.add_whole(*sound);
    }
}

// The sealed ticket at the end of a relay path "/v/<label>/<sealed>".
std::string_view sealed_of(std::string_view relay_path) {
    const std::size_t slash = relay_path.rfind('/');
    return slash == std::string_view::npos ? relay_path : relay_path.substr(slash + 1);
}

}  // namespace

void plan_rows(Resolution& resolution, const RowPlan& plan) {
    Planner planner{plan, resolution.title, resolution.video_id, {}, {}};
    std::map<int, std::vector<const MediaAddress*>> parts;
    for (const MediaAddress& format : resolution.addresses) {
        parts[format.part].push_back(&format);
    }
    for (const auto& [part, formats] : parts) {
        plan_part(planner, formats);
    }
    resolution.addresses = std::move(planner.rows);
    if (resolution.addresses.empty() && resolution.outcome == Outcome::ok) {
        resolution.outcome = Outcome::unsupported;
    }
}

std::optional<RelayTicket> same_format_again(const Resolution& resolution,
                                             const RelayTicket& wanted, const RelayKey& key) {
    for (const MediaAddress& row : resolution.addresses) {
        if (row.relay_path.empty()) {
            if (wanted.kind == RelayKind::proxy && row.format_id == wanted.format) {
                RelayTicket direct = wanted;
                direct.inputs = {RelayInput{row.url, {}, {}}};
                return direct;
            }
            continue;
        }
        auto opened = open_ticket(sealed_of(row.relay_path), row.label, key, 0);
        if (auto* ticket = std::get_if<RelayTicket>(&opened);
            ticket != nullptr && ticket->kind == wanted.kind && ticket->format == wanted.format) {
            ticket->expires = wanted.expires;
            return std::move(*ticket);
        }
    }
    return std::nullopt;
}

}  // namespace qinglan::service
