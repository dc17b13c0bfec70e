// One resolver worker: a child process that reads one request per line on its standard input
// and writes one answer per line on its standard output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/relay/fetch_proxy.h"
#include "service/unique_fd.h"

namespace qinglan::service {

using Clock = std::chrono::steady_clock;

// How a worker is kept in, as a relay's ffmpeg is: started through `launcher` (qinglan-confine),
// in a user and a network namespace of its own whose only way out is the listening socket that
// the launcher hands over, which `fetcher` adopts; the memory cap is the launcher's.
struct WorkerConfinement {
    std::string launcher;
    FetchProxy* fetcher = nullptr;
};

class WorkerProcess {
  public:
    // Starts `command` (program path first) with standard input and output on a socket pair and
    // standard error on /dev/null, in a process group of its own, so that killing it also ends
    // anything it started and a Ctrl-C at the service's terminal reaches only the service.
    // With `address_space_limit` (bytes) above 0, the worker may map no more memory than that
    // (RLIMIT_AS): an allocation beyond it fails in the worker, not in the machine.
    // With `confinement`, it is started confined, its fetches served by the confinement's
    // fetcher; one that cannot be confined is not started at all.
    // Null, with `error` set, when it cannot be started.
    static std::unique_ptr<WorkerProcess> start(const std::vector<std::string>& command,
                                                std::string& error,
                                                std::size_t address_space_limit = 0,
                                                const WorkerConfinement* confinement = nullptr);

    // Kills the process group and reaps the worker.
    ~WorkerProcess();
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;

    pid_t pid() const { return pid_; }
    // What the fetcher holds this worker's fetches to; null when it is not confined.
    FetchProxy::WorkerRules* fetcher_rules() const {
        return way_out_ ? way_out_->worker_rules() : nullptr;
    }

    // True once the worker has ended; reaps it.
    bool has_exited();

    enum class ReadResult { line, timed_out, closed, overlong };
    // Reads one line, without its line feed, waiting until `deadline` at most (a deadline in the
    // past only looks at what has already arrived).
    ReadResult read_line(std::string& line, Clock::time_point deadline);

    // Writes `line` and a line feed; false when the worker is gone or `deadline` passes.
    bool write_line(std::string_view line, Clock::time_point deadline);

    // The longest line that read_line accepts.
    static constexpr std::size_t kMaxLineBytes = 32u << 20;

  private:
    WorkerProcess(pid_t pid, UniqueFd channel) : pid_(pid), channel_(std::move(channel)) {}
    void kill_and_reap();

    pid_t pid_;
    UniqueFd channel_;
    bool reaped_ = false;
    std::string buffer_;
    // Its namespace's listening socket, adopted by the fetcher; let go after the worker is gone.
    std::unique_ptr<FetchProxy::Adopted> way_out_;
};

}  // namespace qinglan::service
