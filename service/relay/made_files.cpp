#include "service/relay/made_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <regex>
#include <span>
#include <vector>

#include "lookup/hex.h"
#include "service/loop_coroutines.h"
#include "service/ascii.h"
#include "service/log_line.h"

namespace qinglan::service {
namespace {

// An entry's life is counted on the wall clock, as the relay addresses that lead to it are; a
// wait, on the steady clock, which no change of the time moves.
using SystemClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

// The key's length in hex digits: 128 bits of SHA-256, more than enough to tell pages apart.
constexpr std::size_t kKeyDigits = 32;
constexpr const char* kStreamSuffix = ".stream.mp4";
constexpr const char* kMadeSuffix = ".mp4";
constexpr const char* kPartSuffix = ".part.mp4";
// What a rewrite may write beyond its stream's size and a sixteenth: a short stream's index.
// (A made file is seldom larger than its stream at all: its index in one piece takes less than
// the fragments' headers, but for a few hundred bytes of a short clip.)
constexpr std::uint64_t kRewriteSlackBytes = 4 * 1024;

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// What an earlier run left in the folder: only names the store makes are removed.
void remove_left_over(const std::string& folder) {
    static const std::regex kOwnName("[0-9a-f]{32}(\\.stream|\\.part)?\\.mp4");
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(folder, error)) {
        if (std::regex_match(item.path().filename().string(), kOwnName)) {
            std::filesystem::remove(item.path(), error);
        }
    }
}

// Drains the rewrite's error output until it ends or `deadline` passes; false on the latter.
bool drain_until_end(const MediaProcess& process, SteadyClock::time_point deadline) {
    char piece[4096];
    while (SteadyClock::now() < deadline) {
        pollfd entry{process.errors(), POLLIN, 0};
        if (wait_ready(&entry, 1, 250) <= 0) {
            continue;
        }
        const ssize_t count = read(process.errors(), piece, sizeof(piece));
        if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) {
            return true;
        }
    }
    return false;
}

}  // namespace

MadeEntry::MadeEntry(std::string key, std::string folder, std::time_t started)
    : key_(key),
      stream_path_(folder + "/" + key + kStreamSuffix),
      made_path_(folder + "/" + key + kMadeSuffix),
      stream_etag_("\"" + key + "-" + hex_number(static_cast<std::uint64_t>(started)) +
                   "-stream\"") {}

MadeEntry::Stream MadeEntry::stream() const {
    std::lock_guard lock(mutex_);
    return stream_;
}

MadeEntry::Stream MadeEntry::wait_beyond(std::uint64_t bytes,
                                         std::chrono::milliseconds time) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, time,
                      [&] { return stream_.bytes > bytes || stream_.whole || stream_.failed; });
    return stream_;
}

std::optional<MadeEntry::Made> MadeEntry::made() const {
    std::lock_guard lock(mutex_);
    return made_;
}

void MadeEntry::add_reader() {
    std::lock_guard lock(mutex_);
    ++readers_;
}

void MadeEntry::remove_reader() {
    std::lock_guard lock(mutex_);
    --readers_;
}

std::size_t MadeEntry::readers() const {
    std::lock_guard lock(mutex_);
    return readers_;
}

std::optional<MadeEntry::Given> MadeEntry::given(const std::string& client) const {
    std::lock_guard lock(mutex_);
    const auto found = given_.find(client);
    return found == given_.end() ? std::nullopt : std::optional<Given>(found->second);
}

void MadeEntry::note_given(const std::string& client, Given given) {
    // Bounded: of a file that very many clients asked for, the earliest are forgotten first.
    constexpr std::size_t kMostRemembered = 4096;
    std::lock_guard lock(mutex_);
    const auto [found, added] = given_.insert_or_assign(client, given);
    if (!added) {
        return;
    }
    given_order_.push_back(found->first);
    if (given_order_.size() > kMostRemembered) {
        given_.erase(given_order_.front());
        given_order_.pop_front();
    }
}

MadeFiles::MadeFiles(MadeFilesOptions options) : options_(std::move(options)) {
    if (options_.folder.empty() || options_.most_bytes == 0) {
        return;
    }
    std::error_code error;
    std::filesystem::create_directories(options_.folder, error);
    UniqueFd lock(open((options_.folder + "/.lock").c_str(),
                       O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.valid() || flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        write_log_line(utc_now() + " made files are not kept: " + log_text(options_.folder) +
                       (lock.valid() ? " is held by another service" : " cannot be written"));
        return;
    }
    remove_left_over(options_.folder);
    lock_ = std::move(lock);
}

MadeFiles::~MadeFiles() {
    if (keeping()) {
        remove_left_over(options_.folder);
    }
}

std::string MadeFiles::key_for_row(std::string_view page, int part, std::string_view format) {
    return key_for(page, std::to_string(part) + "/" + std::string(format));
}

std::string MadeFiles::key_for(std::string_view page, std::string_view format) {
    const std::string named = std::string(page) + '\n' + std::string(format);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(named.data()), named.size(), digest);
    return hex_bytes(std::span(digest, kKeyDigits / 2));
}

std::shared_ptr<MadeEntry> MadeFiles::find(const std::string& key) {
    std::lock_guard lock(mutex_);
    expire_locked();
    const auto found = entries_.find(key);
    if (found == entries_.end()) {
        return nullptr;
    }
    touch_locked(key);
    return found->second;
}

std::shared_ptr<MadeEntry> MadeFiles::start(const std::string& key, UniqueFd& stream) {
    if (!keeping()) {
        return nullptr;
    }
    const auto now = SystemClock::now();
    auto entry = std::make_shared<MadeEntry>(key, options_.folder, SystemClock::to_time_t(now));
    std::lock_guard lock(mutex_);
    expire_locked();
    if (entries_.contains(key)) {
        return nullptr;  // another relay started it meanwhile
    }
    stream.reset(open(entry->stream_path().c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!stream.valid()) {
        return nullptr;
    }
    entry->expires_ = now + options_.lifetime;
    entries_[key] = entry;
    recently_used_.push_front(key);
    return entry;
}

bool MadeFiles::append(MadeEntry& entry, int stream, std::string_view bytes) {
    {
        std::lock_guard lock(mutex_);
        if (!make_room_locked(bytes.size(), entry)) {
            write_log_line(utc_now() + " made file " + entry.key() +
                           " is not kept: it is larger than the store");
            drop_if_kept_locked(entry);
            return false;
        }
        bytes_ += bytes.size();
        entry.counted_bytes_ += bytes.size();
        entry.stream_counted_bytes_ += bytes.size();
    }
    if (!write_all(stream, bytes)) {
        write_log_line(utc_now() + " made file " + entry.key() +
                       " is not kept: writing it failed: " + std::strerror(errno));
        std::lock_guard lock(mutex_);
        drop_if_kept_locked(entry);
        return false;
    }
    std::lock_guard lock(entry.mutex_);
    entry.stream_.bytes += bytes.size();
    entry.changed_.notify_all();
    return true;
}

void MadeFiles::end_stream(MadeEntry& entry, bool whole) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(entry.key());
    if (found == entries_.end() || found->second.get() != &entry) {
        return;  // dropped already
    }
    if (!whole || entry.stream().bytes == 0) {
        drop_locked(found->second);
        return;
    }
    entry.making_ = false;
    std::lock_guard entry_lock(entry.mutex_);
    entry.stream_.whole = true;
    entry.changed_.notify_all();
}

void MadeFiles::make_faststart(MadeEntry& entry, std::chrono::milliseconds longest) {
    // The rewrite is about as large as the stream (its index in one piece instead of one per
    // fragment): room for a little more is held while it is made, and its ffmpeg may write no
    // more than that, so that the store never holds more than it counts.
    const std::uint64_t stream_bytes = entry.stream().bytes;
    const std::uint64_t room = stream_bytes + stream_bytes / 16 + kRewriteSlackBytes;
    const std::string part = options_.folder + "/" + entry.key() + kPartSuffix;
    {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(entry.key());
        if (found == entries_.end() || found->second.get() != &entry ||
            !make_room_locked(room, entry)) {
            return;  // the stream alone is served
        }
        bytes_ += room;
        entry.counted_bytes_ += room;
        entry.making_ = true;
    }
    MediaConfinement confinement = options_.confinement;
    confinement.file_bytes = room;
    // The confined ffmpeg may not create files (its user namespace maps no user), so the file it
    // writes is made here; it opens it again, for writing and then for reading back.
    UniqueFd made_part(open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    std::string problem;
    std::unique_ptr<MediaProcess> ffmpeg;
    if (made_part.valid()) {
        ffmpeg = MediaProcess::start(
            {options_.ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error",
             "-protocol_whitelist", "file", "-i", entry.stream_path(), "-map", "0", "-c", "copy",
             "-movflags", "+faststart", "-f", "mp4", "-y", part},
            confinement, problem);
    }
    made_part.reset();
    bool rewritten = false;
    if (ffmpeg && drain_until_end(*ffmpeg, SteadyClock::now() + longest)) {
        const int status = ffmpeg->wait();
        rewritten = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    ffmpeg.reset();
    struct stat made_stat {};
    rewritten = rewritten && stat(part.c_str(), &made_stat) == 0 && made_stat.st_size > 0 &&
                static_cast<std::uint64_t>(made_stat.st_size) <= room;
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(entry.key());
    const bool still_kept = found != entries_.end() && found->second.get() == &entry;
    if (still_kept) {
        entry.making_ = false;
        bytes_ -= room;
        entry.counted_bytes_ -= room;
    }
    if (!rewritten || !still_kept || rename(part.c_str(), entry.made_path().c_str()) != 0) {
        unlink(part.c_str());
        if (!rewritten) {
            write_log_line(utc_now() + " made file " + entry.key() + " kept as streamed: " +
                           log_text(problem.empty() ? "ffmpeg could not move its index" : problem));
        }
        return;
    }
    // No larger than the room held: its ffmpeg could write no more.
    const auto size = static_cast<std::uint64_t>(made_stat.st_size);
    bytes_ += size;
    entry.counted_bytes_ += size;
    std::lock_guard entry_lock(entry.mutex_);
    entry.made_ =
        MadeEntry::Made{size,
                        "\"" + entry.key() + "-" +
                            hex_number(static_cast<std::uint64_t>(made_stat.st_mtim.tv_sec)) + "-" +
                            hex_number(size) + "\"",
                        made_stat.st_mtim.tv_sec};
}

std::uint64_t MadeFiles::bytes_kept() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

void MadeFiles::drop_if_kept_locked(MadeEntry& entry) {
    const auto found = entries_.find(entry.key());
    if (found != entries_.end() && found->second.get() == &entry) {
        drop_locked(found->second);
    }
}

void MadeFiles::drop_locked(std::shared_ptr<MadeEntry> entry) {
    entries_.erase(entry->key());
    recently_used_.remove(entry->key());
    bytes_ -= entry->counted_bytes_;
    entry->counted_bytes_ = 0;
    // Downloads that read the files now go on with what they opened; the disk is freed once
    // they are done.
    unlink(entry->stream_path().c_str());
    unlink(entry->made_path().c_str());
    std::lock_guard entry_lock(entry->mutex_);
    if (!entry->stream_.whole) {
        entry->stream_.failed = true;
    }
    entry->changed_.notify_all();
}

bool MadeFiles::drop_spare_stream_locked(const MadeEntry& growing) {
    const auto spare =
        std::find_if(recently_used_.rbegin(), recently_used_.rend(), [&](const auto& key) {
            const auto& entry = entries_.at(key);
            return entry.get() != &growing && !entry->making_ && entry->stream_counted_bytes_ > 0 &&
                   entry->made().has_value();
        });
    if (spare == recently_used_.rend()) {
        return false;
    }
    MadeEntry& entry = *entries_.at(*spare);
    write_log_line(utc_now() + " made file " + entry.key() + ": streamed bytes dropped");
    unlink(entry.stream_path().c_str());
    bytes_ -= entry.stream_counted_bytes_;
    entry.counted_bytes_ -= entry.stream_counted_bytes_;
    entry.stream_counted_bytes_ = 0;
    std::lock_guard entry_lock(entry.mutex_);
    entry.stream_.kept = false;
    return true;
}

bool MadeFiles::make_room_locked(std::uint64_t bytes, const MadeEntry& growing) {
    while (bytes_ + bytes > options_.most_bytes) {
        if (drop_spare_stream_locked(growing)) {
            continue;
        }
        // The least recently used entry that is not being made.
        const auto victim =
            std::find_if(recently_used_.rbegin(), recently_used_.rend(), [&](const auto& key) {
                const auto& entry = entries_.at(key);
                return entry.get() != &growing && !entry->making_;
            });
        if (victim == recently_used_.rend()) {
            return false;
        }
        const std::shared_ptr<MadeEntry> evicted = entries_.at(*victim);
        write_log_line(utc_now() + " made file " + evicted->key() + " evicted");
        drop_locked(evicted);
    }
    return true;
}

void MadeFiles::expire_locked() {
    const auto now = SystemClock::now();
    std::vector<std::shared_ptr<MadeEntry>> expired;
    for (const auto& [key, entry] : entries_) {
        if (!entry->making_ && entry->expires_ <= now) {
            expired.push_back(entry);
        }
    }
    for (const auto& entry : expired) {
        drop_locked(entry);
    }
}

void MadeFiles::touch_locked(const std::string& key) {
    recently_used_.remove(key);
    recently_used_.push_front(key);
}

}  // namespace qinglan::service
