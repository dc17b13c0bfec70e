#include "service/relay/endless_manifest.h"

#include <cstddef>

#include "service/ascii.h"

namespace qinglan::service {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

bool is_xml_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view without_leading_space(std::string_view text) {
    while (!text.empty() && is_xml_space(text.front())) {
        text.remove_prefix(1);
    }
    return text;
}

// What follows the last ':' of a qualified XML name: "MPD" for "mpd:MPD".
std::string_view local_name(std::string_view name) {
    const std::size_t colon = name.rfind(':');
    return colon == kNone ? name : name.substr(colon + 1);
}

// An HLS media playlist (it lists segments, or the time each will take) that no line ends.
bool hls_never_ends(std::string_view text) {
    bool media = false;
    bool ended = false;
    while (!text.empty()) {
        const std::size_t end = text.find_first_of(std::string_view("\n\r\0", 3));
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == kNone ? text.size() : end + 1);
        media = media || line.starts_with("#EXTINF") || line.starts_with("#EXT-X-TARGETDURATION");
        ended = ended || line.starts_with("#EXT-X-ENDLIST");
    }
    return media && !ended;
}

// Skips what may come before the root element: the XML declaration, processing instructions,
// comments and a document type declaration (`declares_type` is then set). The root's start tag
// from its name on; nothing when there is none.
std::string_view root_start_tag(std::string_view text, bool& declares_type) {
    for (;;) {
        const std::size_t open = text.find('<');
        if (open == kNone) {
            return {};
        }
        text.remove_prefix(open);
        std::string_view closing;
        if (text.starts_with("<?")) {
            closing = "?>";
        } else if (text.starts_with("<!--")) {
            closing = "-->";
        } else if (text.starts_with("<!")) {
            declares_type = true;
            const std::size_t subset = text.find('[');
            closing = subset != kNone && subset < text.find('>') ? "]>" : ">";
        } else {
            return text.substr(1);
        }
        const std::size_t close = text.find(closing);
        if (close == kNone) {
            return {};
        }
        text.remove_prefix(close + closing.size());
    }
}

// A DASH manifest whose MPD does not say plainly that it is static.
bool dash_never_ends(std::string_view text) {
    bool declares_type = false;
    std::string_view tag = root_start_tag(text, declares_type);
    std::size_t name_end = 0;
    while (name_end < tag.size() && !is_xml_space(tag[name_end]) && tag[name_end] != '>' &&
           tag[name_end] != '/') {
        ++name_end;
    }
    if (local_name(tag.substr(0, name_end)) != "MPD") {
        return false;  // not a manifest that ffmpeg's DASH reader takes
    }
    if (declares_type) {
        return true;  // its declarations may give the MPD a type that its start tag does not show
    }
    tag.remove_prefix(name_end);
    // The attributes, each value read to its closing quote: a '>' inside one ends nothing.
    for (;;) {
        tag = without_leading_space(tag);
        if (tag.empty() || tag.front() == '>' || tag.front() == '/') {
            return false;  // the tag ended without a type: static
        }
        const std::size_t equals = tag.find('=');
        if (equals == kNone) {
            return true;  // a start tag that cannot be read is not plainly static
        }
        std::string_view name = tag.substr(0, equals);
        while (!name.empty() && is_xml_space(name.back())) {
            name.remove_suffix(1);
        }
        tag = without_leading_space(tag.substr(equals + 1));
        if (tag.empty() || (tag.front() != '"' && tag.front() != '\'')) {
            return true;
        }
        const std::size_t close = tag.find(tag.front(), 1);
        if (close == kNone) {
            return true;
        }
        const std::string_view value = tag.substr(1, close - 1);
        if (local_name(name) == "type" && !equals_ignoring_case(value, "static")) {
            return true;
        }
        tag.remove_prefix(close + 1);
    }
}

}  // namespace

bool describes_endless_stream(std::string_view manifest) {
    const std::string_view text =
        without_leading_space(manifest.starts_with("\xEF\xBB\xBF") ? manifest.substr(3) : manifest);
    return text.starts_with('<') ? dash_never_ends(text) : hls_never_ends(text);
}

}  // namespace qinglan::service
