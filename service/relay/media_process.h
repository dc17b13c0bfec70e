// One ffmpeg process of a relay: started through qinglan-confine with a clean environment, in a
// process group of its own, with no network but one listening socket that the fetcher accepts
// on, and a cap on its memory; its output and its error output on pipes. It is ended (the whole
// group) and reaped when the object goes, on every path.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/unique_fd.h"

namespace qinglan::service {

// Where the fetcher listens inside the process's own network namespace: any port is free there.
constexpr std::uint16_t kConfinedFetcherPort = 3128;

struct MediaConfinement {
    std::string launcher;  // qinglan-confine
    std::uint64_t memory_bytes = std::uint64_t{512} << 20;
    // The largest file the process may write (RLIMIT_FSIZE: a write past it ends the process);
    // 0: no cap of its own.
    std::uint64_t file_bytes = 0;
};

class MediaProcess {
  public:
    // Null, with `error` set, when it cannot be started or confined.
    static std::unique_ptr<MediaProcess> start(const std::vector<std::string>& command,
                                               const MediaConfinement& confinement,
                                               std::string& error);
    ~MediaProcess();
    MediaProcess(const MediaProcess&) = delete;
    MediaProcess& operator=(const MediaProcess&) = delete;

    int output() const { return output_.get(); }  // non-blocking
    int errors() const { return errors_.get(); }  // non-blocking
    pid_t pid() const { return pid_; }
    // The socket that listens at kConfinedFetcherPort inside the process's namespace: the only
    // way out of it. Taken once.
    UniqueFd take_fetcher_listener() { return std::move(fetcher_listener_); }

    // Waits for the process to end by itself; its exit status as waitpid gives it.
    int wait();

  private:
    MediaProcess(pid_t pid, UniqueFd output, UniqueFd errors)
        : pid_(pid), output_(std::move(output)), errors_(std::move(errors)) {}

    pid_t pid_;
    UniqueFd output_;
    UniqueFd errors_;
    UniqueFd fetcher_listener_;
    bool reaped_ = false;
};

}  // namespace qinglan::service
