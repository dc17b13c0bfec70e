#include "service/relay/making.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include "service/loop_coroutines.h"
#include "service/log_line.h"
#include "service/page/result_page.h"
#include "service/relay/ffmpeg_command.h"
#include "service/relay/media_errors.h"
#include "service/relay/media_process.h"
#include "service/relay/relay_headers.h"
#include "service/relay/socket_io.h"

namespace qinglan::service {

namespace {

using Clock = RelayClock;

// What the relay takes from ffmpeg's error output at once.
constexpr std::size_t kErrorPieceBytes = 4096;
// ffmpeg writes its output 32 KiB at a time. Taken one write at a time, each would cost the
// relay a wake-up, a look at the pipe, a chunk line and a splice, and ffmpeg would wait on the
// pipe's lock meanwhile; a relay that finds less than kChunkGoalBytes waiting lets ffmpeg write
// on for kChunkGatherTime first (the pipe holds 1 MiB).
constexpr std::size_t kChunkGoalBytes = 256 * 1024;
constexpr std::chrono::milliseconds kChunkGatherTime{2};

// The largest piece of ffmpeg's output that a kept relay reads at once, to write it to the store.
constexpr std::size_t kKeptPieceBytes = 1 << 20;
// The largest chunk of the kept stream for the relay's own client, sent as its socket takes it.
constexpr std::size_t kClientPieceBytes = 256 * 1024;

// What a relay of a stream without an end tells its client: the sentence of a read of a live page.
std::string live_refusal() {
    Resolution live;
    live.outcome = Outcome::live;
    return outcome_message(live, {});
}

bool read_available(int fd, std::string& into) {
    into.resize(kErrorPieceBytes);
    const ssize_t count = read(fd, into.data(), into.size());
    if (count > 0) {
        into.resize(static_cast<std::size_t>(count));
        return true;
    }
    into.clear();
    return count < 0 && (errno == EAGAIN || errno == EINTR);
}

// The head of a file made while it is sent. One that is kept carries its stream's ETag and
// takes ranges: a download that breaks resumes from the kept bytes.
RelayHead streamed_head(const DownloadName& name, const MadeStream& keep) {
    RelayHead head = made_file_head(name);
    if (keep.kept()) {
        set_checked(head, http::field::accept_ranges, "bytes");
        set_checked(head, http::field::etag, keep.entry()->stream_etag());
    }
    return head;
}

// Whether a relay that keeps what it makes goes on without a client: its own client went away,
// and the making goes on for the grace while nobody reads it.
class MakingWithoutClient {
  public:
    MakingWithoutClient(const RelayOptions& options, RelayClock::time_point started,
                        Makings& makings, const std::function<void()>& leave_download)
        : grace_(options.made_files.grace),
          pace_(options, started),
          makings_(makings),
          leave_download_(leave_download) {}
    MakingWithoutClient(const MakingWithoutClient&) = delete;
    MakingWithoutClient& operator=(const MakingWithoutClient&) = delete;

    bool client_left() const { return client_left_; }
    // The client's connection leaves its download at once: its slot is free for the client's
    // next connection while the making goes on.
    void note_client_left() {
        client_left_ = true;
        last_read_ = Clock::now();
        leave_download_();
    }

    // Why the making must end now: the grace is over with nobody reading, the service stops,
    // or ffmpeg's own pace (the floor, the longest time) ended it.
    std::optional<Ending> verdict(const MadeStream& stream) {
        if (stream.entry() != nullptr && stream.entry()->readers() > 0) {
            last_read_ = Clock::now();
        }
        if (Clock::now() >= last_read_ + grace_ || makings_.stopping) {
            return Ending::client_gone;
        }
        return pace_.verdict(static_cast<std::int64_t>(stream.bytes()));
    }

  private:
    std::chrono::milliseconds grace_;
    RelayPace pace_;
    bool client_left_ = false;
    Clock::time_point last_read_;  // when a client last read the stream
    Makings& makings_;
    const std::function<void()>& leave_download_;
};

// The site whose cookies a relay's requests may carry: its page's, as the resolve had them. A
// hostile page may name another site's addresses as its formats, and none of them gets that
// site's cookies.
std::string cookie_site_of(const RelaySource& ticket, const RelayOptions& options) {
    return options.cookies != nullptr ? options.cookies->for_site_of_url(ticket.page).site
                                      : std::string();
}

// One making: ffmpeg, its way out through the fetcher, and what went where of its output. The
// loop waits on ffmpeg's output and errors and, for a kept making, on the client's room; ffmpeg
// is ended with its process object on every return from it.
class MediaRelay {
  public:
    MediaRelay(std::unique_ptr<MediaProcess> ffmpeg, const RelaySource& ticket,
               const DownloadName& name, ClientStream& client, const RelayOptions& options,
               FetchProxy& fetch_proxy, bool aac_filter, const Making& making)
        : name_(name),
          client_(client),
          options_(options),
          aac_filter_(aac_filter),
          keep_(making.keep),
          ffmpeg_(std::move(ffmpeg)),
          way_out_(
              fetch_proxy.adopt(ffmpeg_->take_fetcher_listener(), cookie_site_of(ticket, options))),
          without_client_(options, making.started, making.makings, making.leave_download) {}

    Ending run() {
        while (output_open_ || errors_open_) {
            if (const std::optional<Ending> ending = verdict()) {
                return *ending;
            }
            // A kept making goes at ffmpeg's pace, and its client takes the kept bytes as its
            // socket has room.
            const bool client_behind = keep_.kept() && !without_client_.client_left() &&
                                       client_.started() && from_store_ < keep_.kept_bytes();
            pollfd entries[3] = {{output_open_ ? ffmpeg_->output() : -1, POLLIN, 0},
                                 {errors_open_ ? ffmpeg_->errors() : -1, POLLIN, 0},
                                 {client_behind ? client_.socket() : -1, POLLOUT, 0}};
            // Short waits, so that a client that goes away is noticed within a moment.
            if (wait_ready(entries, 3, 250) <= 0) {
                continue;
            }
            if (entries[2].revents != 0) {
                send_from_store();
            }
            if (entries[1].revents != 0) {
                errors_open_ = read_available(ffmpeg_->errors(), piece_);
                errors_.take(piece_);
            }
            if (entries[0].revents != 0) {
                if (const std::optional<Ending> ending = take_output(entries[0].revents)) {
                    return *ending;
                }
            }
        }
        return finish();
    }

  private:
    // A stream without an end is refused at once, as a read refuses a live page: before the head
    // when the fetcher found it in time (it judges every playlist before ffmpeg reads it, and
    // ffmpeg reads them all before its first output); else the download is cut short.
    bool ends_live() {
        if (!way_out_->found_endless_stream()) {
            return false;
        }
        if (!client_.started() && !without_client_.client_left()) {
            client_.refuse(422, live_refusal());
        }
        return true;
    }

    // Why the making must end before the next wait: a stream without an end, a client gone
    // from a making that is not kept, the grace or the pace, a stall; nothing while it goes on.
    std::optional<Ending> verdict() {
        if (ends_live()) {
            return Ending::live;
        }
        if (!without_client_.client_left() && client_.gone_lately()) {
            if (!keep_.kept()) {
                return Ending::client_gone;
            }
            without_client_.note_client_left();
        }
        if (without_client_.client_left()) {
            if (const std::optional<Ending> ending = without_client_.verdict(keep_)) {
                return *ending;
            }
        } else if (const std::optional<Ending> out_of_pace = client_.judge_pace()) {
            if (!client_.started()) {
                client_.refuse(502, pace_reason(*out_of_pace));
            }
            return *out_of_pace;
        }
        const auto idle = Clock::now() - last_progress_;
        if (idle >= options_.stall) {
            if (!client_.started()) {
                client_.refuse(502, "the site sent nothing for too long");
            }
            return Ending::failed;
        }
        return std::nullopt;
    }

    // The client is sent of the kept bytes what its socket takes now: a slow client never holds
    // the making back.
    void send_from_store() {
        const std::uint64_t piece_bytes =
            std::min<std::uint64_t>(keep_.kept_bytes() - from_store_, kClientPieceBytes);
        if (const std::optional<std::size_t> sent =
                client_.send_file_now(keep_.reader(), from_store_, piece_bytes)) {
            from_store_ += *sent;
        } else {
            without_client_.note_client_left();
        }
    }

    // The bytes waiting in ffmpeg's output, after letting it write on a moment when they are
    // few.
    std::size_t output_waiting() {
        std::size_t waiting = pipe_bytes_waiting(ffmpeg_->output());
        if (waiting > 0 && waiting < kChunkGoalBytes) {
            pause_for(kChunkGatherTime);
            waiting = pipe_bytes_waiting(ffmpeg_->output());
        }
        return waiting;
    }

    // What ffmpeg wrote goes to the client (spliced, when it is not kept) or to the store; why
    // the making must end, or nothing while it goes on.
    std::optional<Ending> take_output(short revents) {
        const std::size_t waiting = output_waiting();
        if (waiting == 0) {
            output_open_ = (revents & (POLLHUP | POLLERR)) == 0;  // at its end
            return std::nullopt;
        }
        last_progress_ = Clock::now();
        if (ends_live()) {
            return Ending::live;
        }
        // A file made while it is sent has no length: download managers take it over one
        // connection, and resume it from the kept bytes if it is kept.
        if (!without_client_.client_left() && !client_.started() &&
            !client_.send_head(streamed_head(name_, keep_))) {
            if (!keep_.kept()) {
                return Ending::client_gone;
            }
            without_client_.note_client_left();
        }
        if (keep_.bytes() + waiting > static_cast<std::uint64_t>(options_.most_bytes)) {
            return Ending::failed;
        }
        if (!keep_.kept() && !without_client_.client_left()) {
            if (!client_.send_chunk_from(ffmpeg_->output(), waiting)) {
                return cut_short(client_);
            }
            keep_.count(waiting);
            return std::nullopt;
        }
        return keep_output(waiting);
    }

    // Kept: what ffmpeg made goes to the store first, then to the client, if it is there.
    std::optional<Ending> keep_output(std::size_t waiting) {
        made_.resize(std::min(waiting, kKeptPieceBytes));
        const ssize_t count = read(ffmpeg_->output(), made_.data(), made_.size());
        if (count <= 0) {
            return std::nullopt;
        }
        made_.resize(static_cast<std::size_t>(count));
        if (keep_.write(made_)) {
            return std::nullopt;  // the client takes it from the store
        }
        // No longer kept: the client is sent what it has not had of the kept bytes, and then
        // the rest as it comes.
        if (without_client_.client_left() ||
            !client_.send_file(keep_.reader(), from_store_, keep_.kept_bytes() - from_store_) ||
            !client_.send_body(made_)) {
            return client_.out_of_pace().value_or(Ending::client_gone);
        }
        from_store_ = keep_.kept_bytes();
        return std::nullopt;
    }

    // Once ffmpeg's output and errors have ended: how the making ended, the client sent the
    // rest of the kept bytes and the end of its body, or told why nothing came.
    Ending finish() {
        const int status = ffmpeg_->wait();
        if (ends_live()) {
            return Ending::live;
        }
        // Judged by how ffmpeg ended and what its fetches came to, which the fetcher knows for
        // certain; of its log only the lines that tell of a part it went on without.
        const std::optional<std::string> failed_fetch = way_out_->fetches()->first_failed();
        const bool whole =
            WIFEXITED(status) && WEXITSTATUS(status) == 0 && !failed_fetch && !errors_.lost_data;
        if (failed_fetch) {
            write_log_line(utc_now() + " relay fetch failed: " + log_text(*failed_fetch));
        }
        // A relay that failed before it sent anything may be tried again (without the AAC
        // filter, after the page is read again) with the same stream, which has nothing in it
        // yet.
        if (whole || client_.started() || without_client_.client_left()) {
            keep_.end(whole);
        }
        if (!without_client_.client_left() && client_.started() && keep_.kept() && whole &&
            !client_.send_file(keep_.reader(), from_store_, keep_.kept_bytes() - from_store_)) {
            return client_.out_of_pace().value_or(Ending::client_gone);
        }
        if (without_client_.client_left()) {
            return Ending::client_gone;
        }
        if (client_.started()) {
            // Without the last chunk the client sees its download fail, not a short file.
            if (!whole) {
                return Ending::failed;
            }
            return client_.end_body() ? Ending::complete : cut_short(client_);
        }
        return ending_before_head(whole);
    }

    // A making that ended before its head: tried again, or refused with the reason.
    Ending ending_before_head(bool whole) {
        if (!errors_.fetcher_refusal.empty()) {
            client_.refuse(502, errors_.fetcher_refusal);
            return errors_.proxy_failed ? Ending::proxy_failed : Ending::failed;
        }
        if (errors_.site_refused) {
            return Ending::site_expired;
        }
        if (aac_filter_ && errors_.filter_refused) {
            return Ending::no_aac_filter;
        }
        client_.refuse(
            502, whole ? "the site gave no media" : "the relay failed: " + errors_.last_line());
        return Ending::failed;
    }

    const DownloadName& name_;
    ClientStream& client_;
    const RelayOptions& options_;
    bool aac_filter_;
    MadeStream& keep_;
    std::unique_ptr<MediaProcess> ffmpeg_;
    // Declared after the process, so that it goes first: the process's way out closes while
    // the process is still there to be ended.
    std::unique_ptr<FetchProxy::Adopted> way_out_;
    MediaErrors errors_;
    bool output_open_ = true;
    bool errors_open_ = true;
    Clock::time_point last_progress_ = Clock::now();
    std::string piece_;
    std::string made_;
    std::uint64_t from_store_ = 0;  // of the kept bytes, those sent to the client
    MakingWithoutClient without_client_;
};

}  // namespace

void MadeStream::start(MadeFiles& store, const std::string& key) {
    store_ = &store;
    entry_ = store.start(key, file_);
    if (entry_) {
        reader_.reset(open(entry_->stream_path().c_str(), O_RDONLY | O_CLOEXEC));
        if (!reader_.valid()) {
            end(false);
        }
    }
}

bool MadeStream::write(std::string_view bytes) {
    if (entry_ && !store_->append(*entry_, file_.get(), bytes)) {
        entry_.reset();
    }
    bytes_ += bytes.size();
    if (entry_) {
        kept_bytes_ += bytes.size();
    }
    return kept();
}

void MadeStream::end(bool whole) {
    if (entry_ && !ended_) {
        ended_ = true;
        file_.reset();
        store_->end_stream(*entry_, whole);
        whole_ = whole;
        if (!whole) {
            entry_.reset();
        }
    }
}

void MadeStream::make_faststart(std::chrono::milliseconds longest) {
    if (to_rewrite()) {
        store_->make_faststart(*entry_, longest);
    }
}

Ending media_relay(const RelaySource& ticket, const DownloadName& name, ClientStream& client,
                   const RelayOptions& options, FetchProxy& fetch_proxy, bool aac_filter,
                   const Making& making) {
    std::string problem;
    std::unique_ptr<MediaProcess> ffmpeg = MediaProcess::start(
        ffmpeg_command(ticket, options, aac_filter), options.confinement, problem);
    if (!ffmpeg) {
        write_log_line(utc_now() + " relay could not start: " + log_text(problem));
        client.refuse(502, "the relay could not start");
        return Ending::failed;
    }
    MediaRelay relay(std::move(ffmpeg), ticket, name, client, options, fetch_proxy, aac_filter,
                     making);
    return relay.run();
}

Ending head_of_made_file(const DownloadName& name, ClientStream& client, bool store_keeps) {
    RelayHead head = made_file_head(name);
    if (store_keeps) {
        set_checked(head, http::field::accept_ranges, "bytes");
    }
    return client.send_head(head) ? Ending::complete : Ending::client_gone;
}

}  // namespace qinglan::service
