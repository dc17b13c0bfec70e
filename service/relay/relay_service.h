// Relays: what the service serves at its relay addresses ("/v/<label>/<sealed ticket>").
//
// A relay checks its ticket, then runs on a thread of its own with the client's connection:
//   - proxy: the site's file is fetched with the site's headers and the client's Range, and
//     passed on as it comes (206, Content-Range, Content-Length), so that a download manager can
//     resume it and fetch it in pieces; a file that the site sends without a length is passed
//     on in chunks;
//   - remux and merge: ffmpeg copies the streams, without re-encoding, into a fragmented MP4
//     that is sent while it is made. ffmpeg runs in a network namespace of its own whose only
//     way out is the fetch proxy, with a cap on its memory (MediaProcess). What it makes is kept
//     (MadeFiles): a download that breaks resumes from the kept bytes, which the relay address
//     keeps meaning, and later downloads of the same media are sent on (302) to the made file's
//     own address ("<relay address>/<seal>/<name>"), where it is sent with its length and
//     ranges, with sendfile. One address gives one file's bytes at each offset.
// A HEAD request is answered with the head that a GET would get: for a proxied file once the site
// has answered; for a made file at once, with what is known without making it (no ffmpeg runs).
// The status line goes out only once the first bytes are there: a relay that cannot start is
// answered 502 with a short reason. One that fails on the way (a segment that could not be
// fetched, a site that stopped sending) ends without the end of its chunked body, so the client
// sees the download fail rather than a short file that looks whole. What a relay fetches comes
// from the resolution of the ticket's page, kept or made for it; a site address that has
// expired (403, 404, 410) makes the relay resolve the watch page again, once, and relay the same
// format. A format that the page no longer offers is answered 410. Downloads at once are capped in
// all and per client, a download being every request for one address from one client at one time
// (download_groups.h), a connection leaving its download as soon as its answer is out or its
// client has gone; one that makes no progress for the stall time ends, as does one that sends
// its client less than a floor in a window (a live stream, a client that takes its bytes slowly)
// or that runs past the longest time; one whose client goes away ends its ffmpeg at once.
//
// This is the dispatcher; its parts are files of their own: relay_admission (the address, the
// ticket, the caps), store_answers (what the store of made files answers), pass_through (the
// proxy relay through libcurl), making and ffmpeg_command (remux and merge), client_stream (the
// writes to the client, chunks, splice and sendfile), relay_pace (the floor and the longest
// time), relay_endings (the reasons, the log line); the fetcher in ffmpeg's namespace is
// fetch_proxy, its confinement media_process and confine_main.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "service/answer.h"
#include "service/relay/download_groups.h"
#include "service/relay/fetch_proxy.h"
#include "service/relay/made_files.h"
#include "service/relay/making.h"
#include "service/relay/relay_endings.h"
#include "service/relay/relay_options.h"
#include "service/relay/relay_ticket.h"
#include "service/shared/rate_limits.h"

namespace qinglan::service {

struct RelayRequest {
    std::string_view path;  // "/v/<label>/<sealed ticket>[/<file name>]"
    std::optional<std::string_view> range;
    bool head_only = false;  // HEAD: the head that a GET would get, without its body
    std::string client;      // as the front counts clients
    // Whether the client may start one more download now (its rate of relay starts): asked only
    // for a request that is not part of a download already counted. Empty: it may.
    std::function<LimitVerdict()> may_start;
    std::optional<std::string_view> if_range;
};

// Finds what a ticket's relay fetches, in the page's kept resolution or a resolve of it; with
// `refused` (what the site refused), in a resolution that offers something else for it. Blocks
// the caller for up to the wait and time limits of a resolve.
using RelaySources = std::function<RelayLookup(const RelayTicket&, const RelaySource* refused)>;

class RelayService {
  public:
    // `loop`: where each relay, and its fetcher's connections, run as coroutines
    // (loop_coroutines.h); without one, on threads of their own.
    RelayService(RelayOptions options, const RelayKey& key, RelaySources sources,
                 boost::asio::io_context* loop = nullptr);
    // Stops (as stop()) and waits for the relays' ends: on a loop, which nothing else may run by
    // then, it runs the loop until they have ended.
    ~RelayService();
    RelayService(const RelayService&) = delete;
    RelayService& operator=(const RelayService&) = delete;

    // Starts the relay on the client's socket, which `hand_over` gives up to it: the relay
    // answers on it and closes it; nothing is returned. When the ticket is forged, altered or
    // expired, or the caps are reached, `hand_over` is not called and the answer to give instead
    // is returned.
    std::optional<Answer> take(const RelayRequest& request, const std::function<int()>& hand_over);

    // Downloads at once; makings that go on after their client left are not counted.
    std::size_t running() const;

    // Ends the relays that still run (their clients see their downloads fail) and the makings
    // in their grace, and the fetcher; relays asked for afterwards are refused as busy.
    void stop();

    // Relays whose coroutine or thread has not ended yet, makings in their grace included.
    std::size_t unfinished() const;

    // The size of the made file kept under `key` (MadeFiles::key_for_row), once it is made.
    std::optional<std::uint64_t> made_size(const std::string& key);

  private:
    struct Job;
    void run(Job job);
    // From the store when it keeps the file, else made (and kept as it is made) or passed on.
    Ending serve_or_make(const Job& job, RelaySource& source, MadeStream& keep,
                         ClientStream& client, const std::function<void()>& leave_download,
                         std::string& why);
    void finish(int socket);

    RelayOptions options_;
    const RelayKey& key_;
    RelaySources sources_;
    DownloadGroups downloads_;
    FetchProxy fetch_proxy_;
    MadeFiles made_files_;
    Makings makings_;
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::size_t running_ = 0;      // relays' coroutines or threads, each with its connection
    std::map<int, bool> sockets_;  // of the running relays, shut down when the service stops
    bool stopping_ = false;
    boost::asio::io_context* loop_;
};

}  // namespace qinglan::service
