// A file descriptor that is closed when its owner goes, unless handed on: sockets, pipes and
// the channels to the service's child processes, closed on every path.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <utility>

namespace qinglan::service {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Hands the descriptor on: it is no longer closed here.
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

struct PipeEnds {
    UniqueFd read;
    UniqueFd write;
};

// A new pipe, with `flags` for pipe2 (O_CLOEXEC, O_NONBLOCK); nothing when the system gives none.
inline std::optional<PipeEnds> make_pipe(int flags) {
    int ends[2];
    if (pipe2(ends, flags) != 0) {
        return std::nullopt;
    }
    return PipeEnds{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

}  // namespace qinglan::service
