#include "service/relay/media_errors.h"

#include <cstddef>
#include <initializer_list>

namespace qinglan::service {
namespace {

constexpr std::size_t kKeptBytes = 4096;

bool holds_any(const std::string& text, std::initializer_list<const char*> signs) {
    for (const char* sign : signs) {
        if (text.find(sign) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace

void MediaErrors::take(std::string_view bytes) {
    kept += bytes;
    if (kept.size() > 2 * kKeptBytes) {
        kept.erase(0, kept.size() - kKeptBytes);
    }
    // Only what ffmpeg's HLS and DASH demuxers say when they go on without a segment, a
    // fragment, a key or a playlist that they could not open: they may have refused its address
    // themselves (a scheme they do not take), which the fetcher never sees. Not an "[error]" of
    // any kind: ffmpeg following a segment's redirect to another host says "[error] Cannot reuse
    // HTTP connection for different host", opens a new one and loses nothing. Nor "keepalive
    // request failed ... retrying with new connection": ffmpeg asks again on a new connection,
    // and says one of these only if that fails too.
    lost_data =
        lost_data || holds_any(kept, {"Failed to open segment", "Failed to reload playlist",
                                      "Failed to open fragment", "Failed to open an initialization",
                                      "Unable to open key file", "Unable to read key file"});
    filter_refused = filter_refused ||
                     holds_any(kept, {"aac_adtstoasc", "not supported by the bitstream filter"});
    site_refused =
        site_refused || holds_any(kept, {"403 Forbidden", "404 Not Found", "410 Gone",
                                         "HTTP error 403", "HTTP error 404", "HTTP error 410"});
    if (fetcher_refusal.empty() && kept.find(kUnverifiedSitePhrase) != std::string::npos) {
        fetcher_refusal = "the site's certificate did not verify";
    } else if (fetcher_refusal.empty() && kept.find(kManifestTooLargePhrase) != std::string::npos) {
        fetcher_refusal = "the site's playlist is larger than the service takes";
    } else if (fetcher_refusal.empty() && kept.find(kSiteProxyFailedPhrase) != std::string::npos) {
        fetcher_refusal = kSiteProxyFailedReason;
        proxy_failed = true;
    }
}

std::string MediaErrors::last_line() const {
    std::string_view text = kept;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    const std::size_t start = text.find_last_of('\n');
    return std::string(text.substr(start == std::string_view::npos ? 0 : start + 1)).substr(0, 200);
}

}  // namespace qinglan::service
