// One ffmpeg process of a relay: started with a clean environment in a process group of its own,
// its output and its error output on pipes, and ended (the whole group) and reaped when the
// object goes, on every path.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "service/unique_fd.h"

namespace qinglan::service {

class MediaProcess {
  public:
    // Null, with `error` set, when it cannot be started.
    static std::unique_ptr<MediaProcess> start(const std::vector<std::string>& command,
                                               std::string& error);
    ~MediaProcess();
    MediaProcess(const MediaProcess&) = delete;
    MediaProcess& operator=(const MediaProcess&) = delete;

    int output() const { return output_.get(); }  // non-blocking
    int errors() const { return errors_.get(); }  // non-blocking
    pid_t pid() const { return pid_; }

    // Waits for the process to end by itself; its exit status as waitpid gives it.
    int wait();

  private:
    MediaProcess(pid_t pid, UniqueFd output, UniqueFd errors)
        : pid_(pid), output_(std::move(output)), errors_(std::move(errors)) {}

    pid_t pid_;
    UniqueFd output_;
    UniqueFd errors_;
    bool reaped_ = false;
};

}  // namespace qinglan::service
