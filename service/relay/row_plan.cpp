#include "service/relay/row_plan.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "service/ascii.h"
#include "service/relay/made_files.h"
#include "service/relay/relay_headers.h"
#include "service/resolve/direct_file.h"

namespace qinglan::service {
namespace {

// A format named by a longer reference is named by a digest of it in a ticket, whose length
// then does not grow with the extractor's ids.
constexpr std::size_t kLongestFormatReference = 40;
constexpr std::size_t kFormatDigestBytes = 16;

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

// "p03-" for the third part of a page with parts: the part first, as a list sorts it.
std::string part_prefix(int part) {
    if (part <= 0) {
        return {};
    }
    char prefix[16];
    std::snprintf(prefix, sizeof(prefix), "p%02d-", part);
    return prefix;
}

std::string label_of(const MediaAddress& shown, std::string_view ext) {
    std::string what = "audio";
    if (shown.part_page) {
        what = "best";  // the part's quality is not known until its page is resolved
    } else if (has_picture(shown)) {
        const std::optional<int> height = height_of(shown);
        what = height ? std::to_string(*height) + "p" : "video";
    }
    what = part_prefix(shown.part) + what;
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
    std::vector<MediaAddress> rows;
    std::set<std::string> seen;

    void add_row(MediaAddress row, std::optional<RelaySource> source) {
        const std::string key = source ? std::string(relay_kind_name(source->kind)) + " " +
                                             row.format_id + " " + std::to_string(row.part)
                                       : row.url;
        if (!seen.insert(key).second) {
            return;
        }
        row.http_headers.clear();  // a row needs no headers of the site, by construction
        row.label = label_of(row, source ? source->ext : row.ext);
        if (source) {
            row.relay = std::move(source);
            seal(row, format_reference(row));
        }
        rows.push_back(std::move(row));
    }

    void seal(MediaAddress& row, const std::string& format) const {
        const RelayTicket ticket{plan.page, row.part, format, plan.expires};
        row.relay_path = "/v/" + row.label + "/" + seal_ticket(ticket, row.label, *plan.key);
        if (row.relay && row.relay->kind != RelayKind::proxy) {
            row.made_key = MadeFiles::key_for_row(plan.page, row.part, format);
        }
    }

    // A part that is a page of its own: a relay of the part's best, which the relay finds by
    // resolving the part's page.
    void add_part_page(MediaAddress row) {
        row.label = label_of(row, row.ext);
        seal(row, std::string(kBestOfPart));
        rows.push_back(std::move(row));
    }

    static RelaySource source(RelayKind kind, std::string ext) {
        RelaySource source;
        source.kind = kind;
        source.ext = std::move(ext);
        return source;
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
        RelaySource relay = source(proxied ? RelayKind::proxy : RelayKind::remux,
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
        RelaySource relay = source(RelayKind::merge, "mp4");
        relay.inputs = {input_of(picture), input_of(sound)};
        MediaAddress row = picture;
        row.format_id = picture.format_id + "+" + sound.format_id;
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

}  // namespace

void plan_rows(Resolution& resolution, const RowPlan& plan) {
    Planner planner{plan, {}, {}};
    std::map<int, std::vector<const MediaAddress*>> parts;
    for (const MediaAddress& format : resolution.addresses) {
        parts[format.part].push_back(&format);
    }
    for (const auto& [part, formats] : parts) {
        if (formats.front()->part_page) {
            planner.add_part_page(*formats.front());
            continue;
        }
        const std::size_t before = planner.rows.size();
        plan_part(planner, formats);
        if (part > 0 && planner.rows.size() > before + 1) {
            // A page with parts lists one row per part: its best with sound.
            planner.rows.resize(before + 1);
        }
    }
    resolution.addresses = std::move(planner.rows);
    if (resolution.addresses.empty() && resolution.outcome == Outcome::ok) {
        resolution.outcome = Outcome::unsupported;
    }
}

std::string format_reference(const MediaAddress& row) {
    std::string streams;
    for (const RelayInput& input : row.relay ? row.relay->inputs : std::vector<RelayInput>()) {
        if (!input.stream.empty()) {
            streams += (streams.empty() ? "" : "+") + input.stream;
        }
    }
    std::string reference = row.format_id;
    if (!streams.empty() && streams != row.format_id) {
        reference += "|" + streams;
    }
    if (reference.size() <= kLongestFormatReference) {
        return reference;
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(reference.data()), reference.size(), digest);
    return "#" + std::string(reinterpret_cast<const char*>(digest), kFormatDigestBytes);
}

const MediaAddress* row_of(const Resolution& resolution, const RelayTicket& ticket) {
    for (const MediaAddress& row : resolution.addresses) {
        if (row.part == ticket.part &&
            (ticket.format == kBestOfPart || format_reference(row) == ticket.format)) {
            return &row;
        }
    }
    return nullptr;
}

std::string part_file_title(const std::string& title, const MediaAddress& row) {
    if (row.part <= 0) {
        return title;
    }
    char number[16];
    std::snprintf(number, sizeof(number), "P%02d", row.part);
    std::string named = title.empty() ? std::string(number) : title + " - " + number;
    return row.part_title.empty() || row.part_title == title ? named : named + " " + row.part_title;
}

std::optional<RelaySource> relay_source_of(const Resolution& resolution,
                                           const RelayTicket& ticket) {
    const MediaAddress* row = row_of(resolution, ticket);
    if (row == nullptr || row->part_page) {
        return std::nullopt;
    }
    // A format that a browser now gets as it is still comes through the relay, as it came
    // before: the address was handed out as a relay.
    RelaySource source;
    if (row->relay) {
        source = *row->relay;
    } else {
        source.inputs = {RelayInput{row->url, {}, {}}};
        source.ext = safe_extension(row->ext);
    }
    source.title = part_file_title(resolution.title, *row);
    source.video_id = resolution.video_id;
    source.page = ticket.page;
    return source;
}

}  // namespace qinglan::service
