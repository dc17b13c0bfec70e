// What a resolve gave: the outcome, the video's title and its media addresses in the order in
// which they are listed (best first, part after part), as read from a resolver worker's reply.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/resolve/relay_source.h"

namespace qinglan::service {

enum class Outcome {
    ok,
    unsupported,      // the page has nothing that can be played
    failed,           // the resolver reported an error (site error, network, …)
    too_large,        // the page is over the page limit, or needs more than a worker's memory
    crashed,          // the worker died or answered nonsense
    timed_out,        // the worker overran the time limit and was killed
    busy,             // no worker became free within the wait limit
    limited,          // the client is over its limit of reads
    refused_scheme,   // not an http or https target
    refused_private,  // a non-public target while such targets are refused
    too_long,         // the watch-page address is over the limit
    no_address,       // no watch-page address given
    live,             // the page is a live broadcast: nothing of it ends, nothing is offered
    proxy_failed,     // the site's proxy (--site-proxy) could not be reached or opened no tunnel
};

// A short word for logs and for the JSON answer: "ok", "unsupported", "timeout", …
const char* outcome_name(Outcome outcome);
// The HTTP status that tells other clients what happened (the tool does not look at it).
int outcome_status(Outcome outcome);

struct MediaAddress {
    std::string url;
    std::string format_id;
    std::string format;  // yt-dlp's description of the format
    std::string ext;
    std::string resolution;  // "1280x720", "720p", "audio only", or empty when unknown
    std::optional<std::int64_t> size;
    bool size_is_estimate = false;
    int part = 0;            // 1, 2, … for a video in several parts; 0 for a video in one piece
    std::string part_title;  // UTF-8: the part's own title, for a video in several parts
    // A part that is a page of its own, listed but not resolved: `url` is that page, resolved
    // when the part's row is first downloaded.
    bool part_page = false;
    std::map<std::string, std::string> http_headers;

    // What the resolver says of the format, for deciding how a browser can get it.
    std::string protocol;            // "http", "https", "m3u8_native", "http_dash_segments", …
    std::string vcodec;              // "none" when it has no picture; empty when unknown
    std::string acodec;              // "none" when it has no sound; empty when unknown
    std::string manifest_url;        // the playlist or manifest it comes from, if any
    std::string representation;      // its Representation's id in a DASH manifest, if known
    bool fragments = false;          // fetched in fragments rather than as one file
    std::optional<bool> browser_ok;  // whether a browser got it as it is, when that was checked
    std::optional<int> height;
    int best_rank = -1;  // its place in what the extractor picks as best for its part, or -1

    // Set once the address is a relay of the service: the path under the service's own
    // address, and what the relay fetches (the page's title is the resolution's); `url` is
    // then the site's, for the service's use only.
    std::string relay_path;
    // For a row that is remuxed or merged: the store's key of the file its relay makes, by which
    // its answer gives the made file's size once it is made.
    std::string made_key;
    std::optional<RelaySource> relay;
    std::string label;  // what the row is, in ASCII: "720p-mp4", "audio-m4a"
    // For a part that is a page of its own: that page, once `url` is the row's relay address.
    std::string part_page_url;
};

struct Resolution {
    Outcome outcome = Outcome::failed;
    std::string title;   // UTF-8
    std::string detail;  // UTF-8: the resolver's message when it failed
    std::vector<MediaAddress> addresses;
    std::string video_id;  // the site's own id of the video (yt-dlp's "id"), if it gave one
    std::optional<double> duration;  // seconds, when the site says
    std::string thumbnail;           // the site's picture of the video, http(s), if any
    // The picture's image relay under the service's own address, once planned; `thumbnail` is
    // that relay's whole address once the answer is rendered.
    std::string thumbnail_path;
    // For `failed`, what the site's answer was: "login" (it wants an account), "not_found",
    // "refused" (its refusal, or its region), or empty.
    std::string reason;
};

// Reads a worker's reply:
//   {"ok": true, "title": "…", "id": "…", "thumbnail": "http…", "duration": 12.5,
//    "parts": [{"title": "…", "id": "…",
//    "formats": [{…}, …]}, …]}
// where a part that is a page of its own is {"title": "…", "page": "http…", "formats": []}
//   {"ok": false, "kind": "unsupported" | "refused" | "not_http" | "too_large" | "live" |
//    "proxy_failed" | "failed", "message": "…", "reason": "login" | "not_found" | "refused"}
// Each part's formats come best first; they are flattened part after part and an address that
// has already been listed is left out. A reply without any address is "unsupported"; a reply
// that does not have this shape counts as a crashed worker.
Resolution resolution_from_reply(const nlohmann::json& reply);

// The answer of /parse.json: outcome, status, message, title, duration, the picture's image
// relay (`thumbnail`), a failure's reason, and every address with its format, extension,
// resolution, size, the HTTP headers that the site needs, how it is relayed (`relay_kind`:
// "proxy", "remux", "merge"; null for the site's own) and for a part that is a page of its own
// that page (`part_page`).
nlohmann::json resolution_to_json(const Resolution& resolution, const std::string& message);

}  // namespace qinglan::service
