#include "service/relay/socket_io.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "service/loop_coroutines.h"

namespace qinglan::service {
namespace {

// As much as one pass of a tunnel moves: large pieces mean fewer wake-ups per GB relayed.
constexpr int kSplicePipeBytes = 1 << 20;

// Waits until `socket` can take more; false when it cannot within `stall_ms`.
bool writable_within(int socket, int stall_ms) {
    pollfd entry{socket, POLLOUT, 0};
    return wait_ready(&entry, 1, stall_ms) > 0 && (entry.revents & (POLLERR | POLLHUP)) == 0;
}

// Whether a write that moved `moved` bytes of what was asked may be followed at once by the
// next: on a partial write or EAGAIN the socket is full, and the next waits until it has room
// again rather than taking a few KiB at a time.
bool go_on_after(ssize_t moved, bool all_moved, int socket, int stall_ms) {
    if (moved > 0) {
        return all_moved || writable_within(socket, stall_ms);
    }
    return moved < 0 && (errno == EINTR || (errno == EAGAIN && writable_within(socket, stall_ms)));
}

}  // namespace

// Each write is tried first and waited for only when the socket is full: a relay writes
// hundreds of thousands of pieces per GB, and a wait before each would double their system calls.
bool send_all_within(int socket, std::string_view bytes, int stall_ms, bool more) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(socket, bytes.data(), bytes.size(),
                                    MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        if (!go_on_after(sent, bytes.empty(), socket, stall_ms)) {
            return false;
        }
    }
    return true;
}

bool splice_all_within(int from, int to, std::size_t count, int stall_ms, bool more) {
    const unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK | (more ? SPLICE_F_MORE : 0u);
    while (count > 0) {
        const ssize_t moved = splice(from, nullptr, to, nullptr, count, flags);
        if (moved > 0) {
            count -= static_cast<std::size_t>(moved);
        }
        if (!go_on_after(moved, count == 0, to, stall_ms)) {
            return false;
        }
    }
    return true;
}

bool sendfile_all_within(int file, int to, std::uint64_t offset, std::size_t count, int stall_ms) {
    auto position = static_cast<off_t>(offset);
    while (count > 0) {
        const ssize_t moved = sendfile(to, file, &position, count);
        if (moved == 0) {
            return false;  // the file is shorter than asked
        }
        if (moved > 0) {
            count -= static_cast<std::size_t>(moved);
        }
        if (!go_on_after(moved, count == 0, to, stall_ms)) {
            return false;
        }
    }
    return true;
}

std::optional<std::size_t> sendfile_now(int file, int to, std::uint64_t offset, std::size_t count) {
    auto position = static_cast<off_t>(offset);
    std::size_t sent = 0;
    while (sent < count) {
        const ssize_t moved = sendfile(to, file, &position, count - sent);
        if (moved > 0) {
            sent += static_cast<std::size_t>(moved);
        } else if (moved < 0 && errno == EAGAIN) {
            break;
        } else if (moved == 0 || errno != EINTR) {
            return std::nullopt;
        }
    }
    return sent;
}

bool readable_while_peer_stays(int socket, int peer, int time_ms) {
    pollfd entries[2] = {{socket, POLLIN, 0}, {peer, POLLRDHUP, 0}};
    return wait_ready(entries, 2, time_ms) > 0 &&
           (entries[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0 && entries[0].revents != 0;
}

bool peer_gone(int socket) {
    pollfd entry{socket, POLLRDHUP, 0};
    return wait_ready(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::size_t pipe_bytes_waiting(int pipe) {
    int waiting = 0;
    return ioctl(pipe, FIONREAD, &waiting) == 0 && waiting > 0 ? static_cast<std::size_t>(waiting)
                                                               : 0;
}

SplicePipe::SplicePipe() : ends_(make_pipe(O_CLOEXEC | O_NONBLOCK)) {
    if (ends_) {
        fcntl(ends_->write.get(), F_SETPIPE_SZ, kSplicePipeBytes);  // the default 64 KiB serves too
    }
}

ssize_t SplicePipe::move_once(int from, int to, std::size_t most, int stall_ms) {
    ssize_t taken = -1;
    do {
        taken = splice(from, nullptr, ends_->write.get(), nullptr, most,
                       SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    } while (taken < 0 && errno == EINTR);
    if (taken < 0 && errno == EAGAIN) {
        return -1;  // woken for nothing
    }
    return taken > 0 && splice_all_within(ends_->read.get(), to, static_cast<std::size_t>(taken),
                                          stall_ms, false)
               ? taken
               : 0;
}

bool SplicePipe::pass_on(int from, int to, int stall_ms) {
    return move_once(from, to, kSplicePipeBytes, stall_ms) != 0;
}

bool SplicePipe::pass_exactly(int from, int to, std::uint64_t count, int stall_ms) {
    if (count > 0 && !usable()) {
        return false;
    }
    while (count > 0) {
        if (!readable_while_peer_stays(from, to, stall_ms)) {
            return false;
        }
        const ssize_t moved = move_once(
            from, to, static_cast<std::size_t>(std::min<std::uint64_t>(count, kSplicePipeBytes)),
            stall_ms);
        if (moved == 0) {
            return false;
        }
        if (moved > 0) {
            count -= static_cast<std::uint64_t>(moved);
        }
    }
    return true;
}

UniqueFd connect_within(const sockaddr_storage& address, int timeout_ms) {
    UniqueFd owned(socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!owned.valid()) {
        return owned;
    }
    const int socket_fd = owned.get();
    const socklen_t length =
        address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (connect(socket_fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        pollfd entry{socket_fd, POLLOUT, 0};
        int problem = 0;
        socklen_t size = sizeof(problem);
        if (errno != EINPROGRESS || wait_ready(&entry, 1, timeout_ms) <= 0 ||
            getsockopt(socket_fd, SOL_SOCKET, SO_ERROR, &problem, &size) != 0 || problem != 0) {
            return {};
        }
    }
    return owned;
}

}  // namespace qinglan::service
