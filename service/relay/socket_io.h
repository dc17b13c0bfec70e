// Writing to a socket with a deadline for each piece: a peer that takes nothing for that long is
// given up, however the socket is set.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string_view>

namespace qinglan::service {

// Sends all of `bytes`; false once the peer is gone or takes nothing for `stall_ms`.
inline bool send_all_within(int socket, std::string_view bytes, int stall_ms) {
    while (!bytes.empty()) {
        pollfd entry{socket, POLLOUT, 0};
        if (poll(&entry, 1, stall_ms) <= 0) {
            return false;
        }
        const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            if (sent < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

}  // namespace qinglan::service
