// What ffmpeg's error output (run with -loglevel level+warning) tells of a relay. ffmpeg skips
// an HLS segment or a DASH fragment that it could not open, goes on and exits 0. Whether a
// making lost data is judged first by the fetcher, which sees every fetch fail (FetchProxy::
// Fetches), and by ffmpeg's exit status; the log adds only the few lines in which ffmpeg says
// that it went on without a part it never fetched.
#pragma once

#include <string>
#include <string_view>

namespace qinglan::service {

// The reason phrases of the fetcher's refusals (fetch_proxy.h) that no site's own answer means:
// ffmpeg writes them in its log ("HTTP error 502 <phrase>"), and the relay tells its client why.
inline constexpr std::string_view kUnverifiedSitePhrase = "Site Certificate Not Verified";
inline constexpr std::string_view kManifestTooLargePhrase = "Playlist Too Large";
// The site's proxy (--site-proxy) could not be reached, or did not open the tunnel.
inline constexpr std::string_view kSiteProxyFailedPhrase = "Site Proxy Failed";
// What a relay's client is told then.
inline constexpr const char* kSiteProxyFailedReason = "the site's proxy failed";

struct MediaErrors {
    std::string kept;             // the latest part of the log, a few KiB
    bool lost_data = false;       // ffmpeg said that it went on without a part of the media
    bool site_refused = false;    // the site answered 403, 404 or 410
    bool filter_refused = false;  // the AAC filter refused the sound
    // Why the service's fetcher refused the site, as the client reads it; empty when it did not.
    std::string fetcher_refusal;
    bool proxy_failed = false;  // that was because the site's proxy failed

    // Takes the next piece of the log as it came: a line may come in several pieces.
    void take(std::string_view bytes);
    // The log's last line, at most 200 bytes, for a short reason to give the client.
    std::string last_line() const;
};

}  // namespace qinglan::service
