/*
 * Writes a relay's answer to the client's socket, which is made non-blocking so that every send
 * waits with the stall deadline instead. send_head must come first: it records whether chunks or a
 * length were announced, and every body call checks against that. The body calls (send_body,
 * send_chunk_from, send_file, send_file_now) go through send_paced or judge_pace, which count
 * body_bytes_ and judge the pace by the bytes the client's kernel acknowledged. end_body then ends
 * a chunked body or checks the length, and delivered() can confirm the client took it. The
 * before_last_bytes hook runs once, before whichever write completes the answer.
 */
#include "service/relay/client_stream.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/chunk_encode.hpp>

#include "service/loop_coroutines.h"
#include "service/relay/socket_io.h"

namespace qinglan::service {

namespace {

namespace beast = boost::beast;
using Clock = RelayClock;

// The body goes to the client in slices of at most this, with the relay's pace judged between
// them: a client that takes a slice slowly holds the relay no longer than a slice's time.
constexpr std::size_t kPaceSliceBytes = 64 * 1024;
// How often the pace is judged while a client's socket has no room.
constexpr std::chrono::milliseconds kPaceCheckEvery{250};
// After the whole body, how long the relay waits for its client to close its side, which tells
// whether the client took it: one that was killed with the body unread resets the connection.
constexpr std::chrono::milliseconds kDeliveryWait{10'000};
// What a client may still send meanwhile (a request after its answer), read and dropped.
constexpr std::size_t kMostDroppedBytes = 64 * 1024;

}  // namespace

ClientStream::ClientStream(int socket, const RelayOptions& options, RelayClock::time_point started,
                           bool head_only)
    : socket_(socket), stall_(options.stall), head_only_(head_only), pace_(options, started) {
    // Without O_NONBLOCK a send to a client that takes nothing could block past the stall time.
    fcntl(socket_, F_SETFL, fcntl(socket_, F_GETFL) | O_NONBLOCK);
}

template <typename SendSlice>
bool ClientStream::send_paced(std::size_t count, const SendSlice& send_slice) {
    for (std::size_t done = 0; done < count;) {
        const std::size_t slice = std::min(count - done, kPaceSliceBytes);
        if (!room_within_pace()) {
            return false;
        }
        if (completes_body(slice)) {
            answer_ends();
        }
        if (!send_slice(done, slice)) {
            return false;
        }
        done += slice;
        body_bytes_ += static_cast<std::int64_t>(slice);
        if (judge_pace()) {
            return false;
        }
    }
    return true;
}

bool ClientStream::room_within_pace() {
    const auto stall_ends = Clock::now() + stall_;
    // Polls for room at most every 250 ms and never past the stall time, judging the pace each
    // round. It gives true on writability without an error or hangup, and false on a pace verdict
    // or when the stall time runs out.
    while (!judge_pace()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(stall_ends - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd entry{socket_, POLLOUT, 0};
        if (wait_ready(&entry, 1, static_cast<int>(std::min(left, kPaceCheckEvery).count())) > 0) {
            return (entry.revents & (POLLERR | POLLHUP)) == 0;
        }
    }
    return false;
}

std::int64_t ClientStream::acknowledged() const {
    int waiting = 0;
    // SIOCOUTQ counts the bytes still in the send queue, so they are taken off the body bytes
    // sent. That queue can also hold the head and chunk lines, so the result is clamped at 0:
    // 10000 body bytes with 12000 queued gives 0. If the ioctl fails, every body byte counts as
    // acknowledged.
    const bool known = ioctl(socket_, SIOCOUTQ, &waiting) == 0 && waiting > 0;
    return std::max<std::int64_t>(0, body_bytes_ - (known ? waiting : 0));
}

bool ClientStream::delivered() {
    // Ending our side tells the client the answer is over. Its close (recv gives 0) then proves it
    // read everything, and a reset shows up as a recv error. If the wait times out or 64 KiB is
    // dropped first, the kernel's acknowledgement decides instead.
    shutdown(socket_, SHUT_WR);
    const auto ends = Clock::now() + kDeliveryWait;
    std::array<char, 4096> dropped{};
    for (std::size_t dropped_bytes = 0; dropped_bytes < kMostDroppedBytes;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(ends - Clock::now());
        pollfd entry{socket_, POLLIN, 0};
        if (left.count() <= 0 || wait_ready(&entry, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        const ssize_t count = recv(socket_, dropped.data(), dropped.size(), 0);
        if (count == 0) {
            return true;
        }
        if (count < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        dropped_bytes += static_cast<std::size_t>(std::max<ssize_t>(count, 0));
    }
    return acknowledged() == body_bytes_;
}

std::optional<Ending> ClientStream::judge_pace() {
    // Once a verdict is set the pace is not asked again, so an ending never reverts.
    if (!out_of_pace_) {
        out_of_pace_ = pace_.verdict(acknowledged());
    }
    return out_of_pace_;
}

bool ClientStream::send_head(const RelayHead& head) {
    chunked_ = announces_chunks(head);
    announced_ = announced_length(head);
    started_ = true;
    // With nothing to follow, the head itself completes the answer, so the hook runs before it is
    // written.
    if (head_only_ || announced_ == 0) {
        answer_ends();
    }
    return write(serialized_head(head));
}

bool ClientStream::send_body(std::string_view bytes) {
    // An empty piece has nothing to send; a chunk of size zero would also read as the last chunk.
    if (head_only_ || bytes.empty()) {
        return true;
    }
    // Bytes beyond the announced length are refused whole, so the client never gets more than
    // announced.
    if (announced_ && static_cast<std::uint64_t>(body_bytes_) + bytes.size() > *announced_) {
        return false;
    }
    const int stall_ms = static_cast<int>(stall_.count());
    return (!chunked_ || send_all_within(socket_, chunk_size_line(bytes.size()), stall_ms, true)) &&
           send_paced(bytes.size(), [&](std::size_t offset, std::size_t count) {
               return write(bytes.substr(offset, count));
           });
}

bool ClientStream::send_chunk_from(int pipe, std::size_t count) {
    const int stall_ms = static_cast<int>(stall_.count());
    // Pipe bytes are consumed in order, so the slice offset is not needed, only its size.
    return send_all_within(socket_, chunk_size_line(count), stall_ms, true) &&
           send_paced(count, [&](std::size_t, std::size_t slice) {
               return splice_all_within(pipe, socket_, slice, stall_ms, true);
           });
}

bool ClientStream::send_file(int file, std::uint64_t offset, std::size_t count) {
    if (head_only_ || count == 0) {
        return true;
    }
    if (announced_ && static_cast<std::uint64_t>(body_bytes_) + count > *announced_) {
        return false;
    }
    const int stall_ms = static_cast<int>(stall_.count());
    const auto send_from = [&](std::uint64_t from, std::size_t bytes) {
        return send_paced(bytes, [&](std::size_t done, std::size_t slice) {
            return sendfile_all_within(file, socket_, from + done, slice, stall_ms);
        });
    };
    // Finishes first the chunk that send_file_now left open, with no size line, then sends the
    // rest as a new chunk. For example, with 1000 bytes left and a count of 5000, it sends 1000,
    // then a size line for 4000 and 4000 bytes from offset plus 1000. Unchunked, chunk_left_ is 0
    // and the whole count goes from offset.
    const std::size_t rest_of_chunk = std::min(count, chunk_left_);
    if (rest_of_chunk > 0 && !send_from(offset, rest_of_chunk)) {
        return false;
    }
    chunk_left_ -= rest_of_chunk;
    const std::size_t more = count - rest_of_chunk;
    return more == 0 ||
           ((!chunked_ || send_all_within(socket_, chunk_size_line(more), stall_ms, true)) &&
            send_from(offset + rest_of_chunk, more));
}

std::optional<std::size_t> ClientStream::send_file_now(int file, std::uint64_t offset,
                                                       std::size_t count) {
    // A new chunk announces the whole count, and later calls fill it up to chunk_left_. If the
    // socket takes 3000 of 10000, then 7000 stay open.
    if (chunked_ && chunk_left_ == 0 && count > 0) {
        if (!send_all_within(socket_, chunk_size_line(count), static_cast<int>(stall_.count()),
                             true)) {
            return std::nullopt;
        }
        chunk_left_ = count;
    }
    const std::optional<std::size_t> sent =
        sendfile_now(file, socket_, offset, chunked_ ? std::min(count, chunk_left_) : count);
    if (sent) {
        body_bytes_ += static_cast<std::int64_t>(*sent);
        chunk_left_ -= chunked_ ? *sent : 0;
        // The verdict is only stored here; the caller reads it with out_of_pace().
        judge_pace();
    }
    return sent;
}

bool ClientStream::end_body() {
    if (head_only_) {
        return true;
    }
    // The size line already promised the rest of this chunk, so ending now would break the chunked
    // framing.
    if (chunk_left_ > 0) {
        return false;  // a chunk is not whole
    }
    if (!chunked_) {
        return !announced_ || static_cast<std::uint64_t>(body_bytes_) == *announced_;
    }
    answer_ends();
    // The closing line end of the last data chunk and the last chunk go out in one write.
    return write(chunk_closing() + beast::buffers_to_string(http::chunk_last()));
}

void ClientStream::refuse(int status, std::string_view why, std::int64_t retry_after) {
    const std::string body = std::string(why) + "\n";
    // The hook runs before the head; send_head's own call finds it already cleared.
    answer_ends();
    if (send_head(refusal_head(static_cast<unsigned>(status), body.size(), retry_after)) &&
        !head_only_) {
        write(body);
    }
}

bool ClientStream::gone() const {
    return peer_gone(socket_);
}

bool ClientStream::gone_lately() {
    const auto now = Clock::now();
    // Between checks this returns false without asking the socket.
    if (now < next_gone_check_) {
        return false;
    }
    next_gone_check_ = now + kGoneCheckEvery;
    return gone();
}

std::string ClientStream::chunk_closing() const {
    return chunk_open_ ? beast::buffers_to_string(http::chunk_crlf()) : std::string();
}

std::string ClientStream::chunk_size_line(std::size_t count) {
    std::string line = chunk_closing() + beast::buffers_to_string(http::chunk_header(count));
    // The first chunk has no line end before its size line, because chunk_open_ becomes true only
    // here.
    chunk_open_ = true;
    return line;
}

bool ClientStream::completes_body(std::size_t count) const {
    return announced_ && static_cast<std::uint64_t>(body_bytes_) + count == *announced_;
}

void ClientStream::answer_ends() {
    if (before_last_bytes_) {
        // Clearing the hook before calling it keeps it to one run, even when answer_ends is
        // reached again.
        std::exchange(before_last_bytes_, nullptr)();
    }
}

bool ClientStream::write(std::string_view bytes) {
    return send_all_within(socket_, bytes, static_cast<int>(stall_.count()));
}

Ending cut_short(ClientStream& client) {
    // A pace verdict takes precedence; failing that, a closed or broken connection counts as the
    // client gone, and anything else as failed.
    return client.out_of_pace().value_or(client.gone() ? Ending::client_gone : Ending::failed);
}

}  // namespace qinglan::service
