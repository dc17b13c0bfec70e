#include "service/relay/socket_io.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace qinglan::service {
namespace {

// As much as one pass of a tunnel moves: large pieces mean fewer wake-ups per GB relayed.
constexpr int kSplicePipeBytes = 1 << 20;

// Waits until `socket` can take more; false when it cannot within `stall_ms`.
bool writable_within(int socket, int stall_ms) {
    pollfd entry{socket, POLLOUT, 0};
    return poll(&entry, 1, stall_ms) > 0 && (entry.revents & (POLLERR | POLLHUP)) == 0;
}

}  // namespace

bool send_all_within(int socket, std::string_view bytes, int stall_ms, bool more) {
    while (!bytes.empty()) {
        if (!writable_within(socket, stall_ms)) {
            return false;
        }
        const ssize_t sent =
            ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL | (more ? MSG_MORE : 0));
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

bool splice_all_within(int from, int to, std::size_t count, int stall_ms, bool more) {
    const unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK | (more ? SPLICE_F_MORE : 0u);
    while (count > 0) {
        if (!writable_within(to, stall_ms)) {
            return false;
        }
        const ssize_t moved = splice(from, nullptr, to, nullptr, count, flags);
        if (moved <= 0) {
            if (moved < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            return false;
        }
        count -= static_cast<std::size_t>(moved);
    }
    return true;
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

bool SplicePipe::pass_on(int from, int to, int stall_ms) {
    ssize_t taken = -1;
    do {
        taken = splice(from, nullptr, ends_->write.get(), nullptr, kSplicePipeBytes,
                       SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    } while (taken < 0 && errno == EINTR);
    if (taken < 0 && errno == EAGAIN) {
        return true;  // woken for nothing
    }
    return taken > 0 && splice_all_within(ends_->read.get(), to, static_cast<std::size_t>(taken),
                                          stall_ms, false);
}

}  // namespace qinglan::service
