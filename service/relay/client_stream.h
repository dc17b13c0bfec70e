// The client's connection, written to with a deadline for each piece: a client that takes
// nothing for the stall time is given up. For a HEAD request only the head goes out: the relay
// runs as for a GET until its head is ready, so that the head is the one a GET would get, and
// then ends. Bodies go out as the head announced them (a length, or chunks), from the service's
// memory, from a pipe (splice) or from a file (sendfile), in slices between which the relay's
// pace is judged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "service/relay/relay_endings.h"
#include "service/relay/relay_headers.h"
#include "service/relay/relay_options.h"
#include "service/relay/relay_pace.h"

namespace qinglan::service {

// How often a running relay asks whether its client has gone: a client that goes away is
// noticed within this, and the question is not asked again for every piece relayed.
constexpr std::chrono::milliseconds kGoneCheckEvery{100};

class ClientStream {
  public:
    // Every write waits for room with a deadline, so the socket need not block.
    ClientStream(int socket, const RelayOptions& options, RelayClock::time_point started,
                 bool head_only);

    bool head_only() const { return head_only_; }
    bool started() const { return started_; }
    // Body bytes that the client has taken.
    std::int64_t sent() const { return body_bytes_; }

    // Body bytes that reached the client's side: those sent less what its kernel has not yet
    // acknowledged.
    std::int64_t acknowledged() const;

    // After the whole body: whether the client took it. The service ends its side and waits
    // (bounded) for the client to end its own: a client that read everything closes; one that
    // was killed with bytes unread resets the connection, which the socket buffers would
    // otherwise hide for a body that fitted in them. A client still there at the end of the
    // wait took the body if its kernel acknowledged every byte.
    bool delivered();

    // Judges the relay's pace by what has reached the client, less what still waits in its
    // socket (which takes megabytes before it has no room): why it must end now, or nothing.
    // Once it must end, it stays so.
    std::optional<Ending> judge_pace();

    // Why the pace ended the relay, if it did, without judging it again.
    std::optional<Ending> out_of_pace() const { return out_of_pace_; }

    // A head that announces chunks is followed by a chunked body: one that ends without its
    // last chunk is seen by the client to have failed. One that announces a length is followed
    // by no more bytes than that, and ends as failed with fewer.
    bool send_head(const RelayHead& head);

    bool send_body(std::string_view bytes);

    // A chunk of `count` bytes that wait in `pipe`, spliced to the client without passing
    // through the service.
    bool send_chunk_from(int pipe, std::size_t count);

    // `count` bytes of the file `file` from `offset`, sent by the kernel (sendfile): as a
    // chunk when the head announced chunks, else as part of a body of a known length.
    // A chunk that send_file_now left open is finished first.
    bool send_file(int file, std::uint64_t offset, std::size_t count);

    // Of `count` bytes of the file `file` from `offset` (as a chunk of that size, when the head
    // announced chunks), sends as many as the client's socket takes now: a making does not wait
    // for its client. The bytes sent, the rest of the chunk left open for the next call (or
    // send_file); nothing once the connection broke.
    std::optional<std::size_t> send_file_now(int file, std::uint64_t offset, std::size_t count);

    // What tells the client that the body is whole: the last chunk, for a chunked one.
    bool end_body();

    // A short answer for a relay that could not start.
    void refuse(int status, std::string_view why, std::int64_t retry_after = 0);

    // True once the client has closed its side or its connection broke.
    bool gone() const;

    // gone(), asked at most every kGoneCheckEvery: cheap enough to ask for each piece relayed.
    bool gone_lately();

    int socket() const { return socket_; }

    // Called once, just before the bytes that complete the answer are written: a client that
    // has them may ask for its next download at once, and the relay must have left this one
    // by then, not a moment after.
    void before_last_bytes(std::function<void()> hook) { before_last_bytes_ = std::move(hook); }

  private:
    // Sends `count` body bytes a slice at a time with `send_slice(offset, size)`, counting each
    // once the client has taken it; false when a slice fails or the pace ends the relay.
    template <typename SendSlice>
    bool send_paced(std::size_t count, const SendSlice& send_slice);

    // Waits until the client's socket has room, judging the pace while it waits, so that a
    // client that takes its bytes slowly is judged as a site that sends slowly. False when the
    // pace ends the relay, the connection broke, or the client takes nothing for the stall time.
    bool room_within_pace();

    // A chunk's size line. The line end that closes a chunk goes out with the next chunk's
    // size, one send fewer per chunk.
    std::string chunk_size_line(std::size_t count);
    // The line end that closes a chunk still open, or nothing.
    std::string chunk_closing() const;

    bool write(std::string_view bytes);
    // Runs the hook of before_last_bytes, once.
    void answer_ends();
    bool completes_body(std::size_t count) const;

    int socket_;
    std::chrono::milliseconds stall_;
    bool head_only_;
    bool started_ = false;
    bool chunked_ = false;
    bool chunk_open_ = false;     // a chunk's bytes went out without the line end that closes it
    std::size_t chunk_left_ = 0;  // bytes of a chunk that send_file_now left open
    std::optional<std::uint64_t> announced_;
    std::int64_t body_bytes_ = 0;
    RelayClock::time_point next_gone_check_{};
    RelayPace pace_;
    std::optional<Ending> out_of_pace_;
    std::function<void()> before_last_bytes_;
};

// How a relay whose client's download is cut short ended: the client went away (whatever it was
// sent, a stream, a made file or a piece of either), or the relay failed (the site, the pace, a
// stall).
Ending cut_short(ClientStream& client);

}  // namespace qinglan::service
