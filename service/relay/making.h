// The live making of a remuxed or merged file: ffmpeg (MediaProcess, confined, its only way out
// the fetcher) copies the streams into a fragmented MP4 that the client is sent while it is made.
// What it makes is kept (MadeStream, into the store of made files) where the store keeps files:
// the client then takes the kept bytes as its socket has room, and a making whose client went
// away goes on for the grace while nobody reads it, so that a download that breaks resumes from
// the kept bytes. A stream without an end is refused, as a read of a live page is.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/relay/client_stream.h"
#include "service/relay/download_name.h"
#include "service/relay/fetch_proxy.h"
#include "service/relay/made_files.h"
#include "service/relay/relay_endings.h"
#include "service/relay/relay_options.h"
#include "service/relay/relay_pace.h"
#include "service/resolve/relay_source.h"
#include "service/unique_fd.h"

namespace qinglan::service {

// What the makings that go on without a client share with the service.
struct Makings {
    std::atomic<bool> stopping{false};  // the service stops: they end at once
};

// The stream of a made file as a relay writes it into the store while it sends it. The entry
// is dropped if the relay ends before the stream is whole, on every path.
class MadeStream {
  public:
    MadeStream() = default;
    MadeStream(const MadeStream&) = delete;
    MadeStream& operator=(const MadeStream&) = delete;
    ~MadeStream() { end(false); }

    // Starts keeping the stream of `key`, unless the store keeps nothing or another relay
    // makes it already.
    void start(MadeFiles& store, const std::string& key);

    // The stream's file, opened for reading: the client is sent what is kept from it.
    int reader() const { return reader_.get(); }
    // Bytes written to the store.
    std::uint64_t kept_bytes() const { return kept_bytes_; }

    bool kept() const { return entry_ != nullptr; }
    MadeEntry* entry() const { return entry_.get(); }
    // Bytes that went to the client without being kept.
    void count(std::size_t bytes) { bytes_ += bytes; }
    std::uint64_t bytes() const { return bytes_; }

    // False once the bytes are no longer kept (the store had no room, a write failed).
    bool write(std::string_view bytes);

    // The stream is whole (or not): the entry waits for its made file, or goes.
    void end(bool whole);

    // Whether the stream is whole and kept: its made file is to be made.
    bool to_rewrite() const { return entry_ && whole_; }

    // The made file, once the stream is whole: ffmpeg moves the index before the media.
    void make_faststart(std::chrono::milliseconds longest);

  private:
    MadeFiles* store_ = nullptr;
    std::shared_ptr<MadeEntry> entry_;
    UniqueFd file_;
    UniqueFd reader_;
    std::uint64_t bytes_ = 0;
    std::uint64_t kept_bytes_ = 0;
    bool whole_ = false;
    bool ended_ = false;
};

// What a relay of a made file keeps of it, with whom it shares its making, and how its
// connection leaves its download when its client goes.
struct Making {
    MadeStream& keep;
    RelayClock::time_point started;
    Makings& makings;
    bool store_keeps;  // the store keeps made files: a GET's making would be kept
    std::function<void()> leave_download;
};

// Makes the file of a remux or merge source with ffmpeg and sends it to `client` as it is made
// (and keeps it, when `making.keep` keeps it). `aac_filter`: see ffmpeg_command; a relay whose
// sound the filter refused ends as no_aac_filter, with nothing sent.
Ending media_relay(const RelaySource& ticket, const DownloadName& name, ClientStream& client,
                   const RelayOptions& options, FetchProxy& fetch_proxy, bool aac_filter,
                   const Making& making);

// The head of a file that is made while it is sent, for a HEAD request: what is known without
// making it, as a GET would say it (its type, its name, whether a store that keeps it takes
// ranges), so that a HEAD starts no ffmpeg and fetches nothing from the site. Only the ETag of
// the stream that a GET would start is not known yet.
// A store of made files answers here instead, with the length and validators of a file it holds.
Ending head_of_made_file(const DownloadName& name, ClientStream& client, bool store_keeps);

}  // namespace qinglan::service
