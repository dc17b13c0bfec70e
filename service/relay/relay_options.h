// What bounds a relay and what it reaches the sites with: the caps on downloads, the limits on
// its bytes, its pace and its time, the operator's cookies and proxies, and ffmpeg's command,
// confinement and store. Set from the command line (options.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "service/relay/download_groups.h"
#include "service/relay/made_files.h"
#include "service/relay/media_process.h"
#include "service/relay/site_proxy.h"
#include "service/shared/cookie_jar.h"

namespace qinglan::service {

struct RelayOptions {
    // Downloads at once, in all and from one client (download_groups.h holds the defaults).
    std::size_t relays = DownloadCaps{}.downloads;
    std::size_t relays_per_client = DownloadCaps{}.per_client;
    // Requests for one relay address from one client within this of each other are one download
    // (download_groups.h).
    std::chrono::milliseconds download_window = DownloadCaps{}.window;
    std::int64_t most_bytes = std::int64_t{16} << 30;
    std::size_t manifest_bytes = std::size_t{4} << 20;  // the largest playlist or manifest
    std::chrono::milliseconds stall{60'000};
    // Besides the stall time: a relay whose client takes less than `floor_bytes` in one
    // `floor_window` ends, and so does one that has run for `longest`, so that a live stream
    // or a client that takes its bytes slowly does not hold a slot for ever.
    std::int64_t floor_bytes = 64 * 1024;
    std::chrono::milliseconds floor_window{60'000};
    std::chrono::milliseconds longest{4 * 3600 * 1000};
    bool refuse_private = false;
    CookieJar* cookies = nullptr;  // the operator's, added to the requests to the sites
    SiteProxies site_proxies;      // the sites reached through a proxy (--site-proxy)
    std::string ffmpeg = "/usr/bin/ffmpeg";
    MediaConfinement confinement;  // how each ffmpeg is confined
    // Where remuxed and merged files are kept once made (its ffmpeg and confinement are these).
    MadeFilesOptions made_files;
};

}  // namespace qinglan::service
