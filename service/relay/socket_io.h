// Writing to a socket with a deadline for each piece: a peer that takes nothing for that long is
// given up, however the socket is set. And moving bytes that the service never looks at (a
// relay's gigabytes) from one descriptor to another inside the kernel, with splice, instead of
// copying each byte into the service and out again.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "service/unique_fd.h"

namespace qinglan::service {

// Sends all of `bytes`; false once the peer is gone or takes nothing for `stall_ms`. `more`:
// further bytes follow at once, so the kernel may hold back a partly filled packet.
bool send_all_within(int socket, std::string_view bytes, int stall_ms, bool more = false);

// Moves exactly `count` bytes that are waiting in the pipe `from` to the socket `to`; false once
// the peer is gone or takes nothing for `stall_ms`; `more` as for send_all_within.
bool splice_all_within(int from, int to, std::size_t count, int stall_ms, bool more);

// Sends exactly `count` bytes of the file `file` from `offset` to the socket `to`, inside the
// kernel (sendfile); false once the peer is gone, takes nothing for `stall_ms`, or the file
// ends first.
bool sendfile_all_within(int file, int to, std::uint64_t offset, std::size_t count, int stall_ms);

// Sends of the `count` bytes of the file `file` from `offset` as many as the non-blocking socket
// `to` takes now, without waiting for room: the bytes sent (0 when it has none), or nothing once
// the peer is gone or the file ends first.
std::optional<std::size_t> sendfile_now(int file, int to, std::uint64_t offset, std::size_t count);

// Waits until `socket` has bytes to read (or has ended) within `time_ms`; false when the time
// passes first, or when `peer` (the other side of what is passed on; -1 for none) closes or
// breaks its connection meanwhile: nobody would take what comes.
bool readable_while_peer_stays(int socket, int peer, int time_ms);

// True once the peer of `socket` has closed its side or the connection broke.
bool peer_gone(int socket);

// A socket connected to `address` (its port set) within `timeout_ms`, non-blocking (its reads
// and writes wait with wait_ready); none when the connection failed.
UniqueFd connect_within(const sockaddr_storage& address, int timeout_ms);

// Bytes waiting to be read in a pipe.
std::size_t pipe_bytes_waiting(int pipe);

// A kernel pipe between two sockets, for splicing one into the other.
class SplicePipe {
  public:
    SplicePipe();

    bool usable() const { return ends_.has_value(); }
    // Moves what the socket `from` has ready into the pipe and on to the socket `to`: false
    // at the end of `from`'s input, on an error, or once `to` takes nothing for `stall_ms`.
    bool pass_on(int from, int to, int stall_ms);
    // Moves exactly `count` bytes from the socket `from` to the socket `to`, as they come: false
    // when `from` ends before them, on an error, or when either side stalls for `stall_ms`.
    bool pass_exactly(int from, int to, std::uint64_t count, int stall_ms);

  private:
    // One splice of at most `most` bytes from `from` into the pipe and on to `to`: the bytes
    // moved; 0 at the end of `from`'s input, on an error or when `to` stalls; -1 when `from` had
    // nothing ready.
    ssize_t move_once(int from, int to, std::size_t most, int stall_ms);

    std::optional<PipeEnds> ends_;
};

}  // namespace qinglan::service
