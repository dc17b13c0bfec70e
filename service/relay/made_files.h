// The store of made files: what ffmpeg makes for a remuxed or merged row, kept on disk so that
// the same media is made once and then served as a file, with a length and ranges.
//
// A made file is keyed by what is made (the watch page and the format), not by the address, so
// every relay address that names the same media finds it. Its first download streams as ffmpeg
// makes it, and the streamed bytes go into the store as they go out (the "stream": a
// fragmented MP4). A download that breaks is resumed from those bytes, which never change: they
// carry an ETag of their own. Once the stream is whole, ffmpeg rewrites it into an ordinary MP4
// with its index before the media (the "made file"), which later downloads get at an address of
// its own (store_answers.cpp): the entry remembers which of the two each client was given, so
// that a client's resume goes on with the bytes it began with.
//
// The store is bounded: everything it writes counts against the cap, the stream and the made
// file of every entry, those being made included, and the rewrite in progress at the most it may
// write (its ffmpeg can write no more). To make room the streamed bytes of entries that have
// their made file go first (only a resume needs them), then the least recently used entry. An
// entry that cannot fit, or whose writes fail (a full disk), stops being kept; its download goes
// on. Entries go after their lifetime (that of the relay addresses). One service holds a folder
// at a time (a lock); it empties it of its own files at start (what an earlier run left) and at
// stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "service/loop_coroutines.h"
#include "service/relay/media_process.h"
#include "service/unique_fd.h"

namespace qinglan::service {

struct MadeFilesOptions {
    std::string folder;  // empty, or most_bytes 0: nothing is kept
    std::uint64_t most_bytes = std::uint64_t{4} << 30;
    std::chrono::seconds lifetime{12 * 3600};
    // How long the making of a file goes on after its client went away, while nobody reads it.
    std::chrono::seconds grace{30};
    std::string ffmpeg = "/usr/bin/ffmpeg";
    MediaConfinement confinement;  // the index is moved by a confined ffmpeg
};

// One entry of the store, shared by the relay that makes it and those that read it.
class MadeEntry {
  public:
    MadeEntry(std::string key, std::string folder, std::time_t started);

    const std::string& key() const { return key_; }
    const std::string& stream_path() const { return stream_path_; }
    const std::string& made_path() const { return made_path_; }
    // The streamed bytes' ETag (quoted), the same for all their downloads.
    const std::string& stream_etag() const { return stream_etag_; }

    // How the stream stands: its bytes on disk so far, whether it is whole, whether it failed
    // (or stopped being kept: then it never grows again).
    struct Stream {
        std::uint64_t bytes = 0;
        bool whole = false;
        bool failed = false;
        // False once the store dropped the streamed bytes for room (their made file stays).
        bool kept = true;
    };
    Stream stream() const;
    // Waits until the stream has more than `bytes`, is whole or failed, or `time` has passed.
    Stream wait_beyond(std::uint64_t bytes, std::chrono::milliseconds time) const;

    // The made file, once it is there: its size, ETag (quoted) and when it was made.
    struct Made {
        std::uint64_t size = 0;
        std::string etag;
        std::time_t modified = 0;
    };
    std::optional<Made> made() const;

    // Readers of the stream (downloads that follow it): while there are any, the making goes
    // on although its own client has gone.
    void add_reader();
    void remove_reader();
    std::size_t readers() const;

    // Which of the entry's files a client was last given at the relay address, if any: the
    // streamed bytes, or the made file (at its own address). Remembered for a bounded number of
    // clients, the latest.
    enum class Given { stream, made };
    std::optional<Given> given(const std::string& client) const;
    void note_given(const std::string& client, Given given);

  private:
    friend class MadeFiles;

    const std::string key_;
    const std::string stream_path_;
    const std::string made_path_;
    const std::string stream_etag_;
    mutable std::mutex mutex_;
    mutable SharedCondition changed_;
    Stream stream_;
    std::optional<Made> made_;
    std::size_t readers_ = 0;
    std::map<std::string, Given> given_;
    std::list<std::string> given_order_;  // the first noted first
    // Held by the store's lock, not this one.
    bool making_ = true;
    std::uint64_t counted_bytes_ = 0;  // the stream's and the made file's
    std::uint64_t stream_counted_bytes_ = 0;
    std::chrono::system_clock::time_point expires_;
};

class MadeFiles {
  public:
    explicit MadeFiles(MadeFilesOptions options);
    ~MadeFiles();
    MadeFiles(const MadeFiles&) = delete;
    MadeFiles& operator=(const MadeFiles&) = delete;

    bool keeping() const { return lock_.valid(); }
    const MadeFilesOptions& options() const { return options_; }

    // The store's key of what a relay makes: the page and the format.
    static std::string key_for(std::string_view page, std::string_view format);
    // The key of what the relay of a page's part in a format makes, whatever address names it.
    static std::string key_for_row(std::string_view page, int part, std::string_view format);

    // The entry kept for `key` (used now, for the order of eviction), or none.
    std::shared_ptr<MadeEntry> find(const std::string& key);
    // A new entry for `key`, whose stream the caller makes (writing with `append`) and then
    // ends with `end_stream`; none when nothing is kept or its file cannot be made. `stream`
    // is set to the file the stream is written to.
    std::shared_ptr<MadeEntry> start(const std::string& key, UniqueFd& stream);

    // Writes `bytes` to the stream; false when the entry stopped being kept (over the cap once
    // the others are evicted, a write failed): the entry is dropped and its readers fail.
    bool append(MadeEntry& entry, int stream, std::string_view bytes);
    // The stream has ended: whole, or not (then the entry is dropped).
    void end_stream(MadeEntry& entry, bool whole);
    // Rewrites a whole stream into the made file, with its index first. Runs a confined ffmpeg
    // for as long as that takes (bounded by `longest`); an entry whose rewrite fails keeps its
    // stream, which is then served as the made file is.
    void make_faststart(MadeEntry& entry, std::chrono::milliseconds longest);

    std::uint64_t bytes_kept() const;

  private:
    void drop_locked(std::shared_ptr<MadeEntry> entry);  // a copy: it leaves the map
    void drop_if_kept_locked(MadeEntry& entry);
    // Drops the streamed bytes of the least recently used entry whose made file is there:
    // only a resume of a broken first download needs them. False when there is none.
    bool drop_spare_stream_locked(const MadeEntry& growing);
    // Room for `bytes` more, evicting the least recently used entries that are not being made.
    bool make_room_locked(std::uint64_t bytes, const MadeEntry& growing);
    void expire_locked();
    void touch_locked(const std::string& key);

    MadeFilesOptions options_;
    UniqueFd lock_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<MadeEntry>> entries_;
    std::list<std::string> recently_used_;  // the most recent first
    std::uint64_t bytes_ = 0;
};

}  // namespace qinglan::service
