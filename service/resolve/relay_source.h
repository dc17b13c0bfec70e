// What a resolve found for a row that the service relays: how the relay makes one file of what
// the site serves, and what it fetches for it. The resolver's answer carries it; the relays
// (relay/) take it from there.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qinglan::service {

// How a relay makes one whole file of what the site serves.
enum class RelayKind {
    proxy,  // a single file that needs the site's headers: passed through, ranges and all
    remux,  // a playlist or manifest (HLS, DASH) remuxed into one MP4 without re-encoding
    merge,  // separate video and audio inputs merged into one MP4 without re-encoding
};

const char* relay_kind_name(RelayKind kind);
std::optional<RelayKind> relay_kind_named(std::string_view name);

// One thing that the relay fetches from the site.
struct RelayInput {
    std::string url;
    std::map<std::string, std::string> headers;  // those the extractor used for it
    // For a manifest that holds several streams, the one to take ("" for the default ones).
    std::string stream;
};

// What a relay fetches from the site and how it makes one file of it: found for a ticket in
// the resolution of its page.
struct RelaySource {
    RelayKind kind = RelayKind::proxy;
    std::vector<RelayInput> inputs;
    std::string title;     // UTF-8, for the saved file's name
    std::string video_id;  // the site's id of the video, for the saved file's ASCII name
    std::string ext;       // of the file the relay gives
    std::string page;      // whose site's cookies its requests may carry
};

}  // namespace qinglan::service
