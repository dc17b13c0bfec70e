#include "service/resolve/worker_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include "service/relay/descriptor_channel.h"
#include "service/relay/media_process.h"
#include "service/spawn_settings.h"

namespace qinglan::service {
namespace {

int milliseconds_until(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
        return 0;
    }
    return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events` or the deadline passes; true when it is ready (or has
// hung up, which the following read or write reports).
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = poll(&entry, 1, milliseconds_until(deadline));
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            return false;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

// The launcher's command line for `command`: the memory cap is the launcher's to set.
std::vector<std::string> confined(const std::vector<std::string>& command,
                                  const WorkerConfinement& confinement,
                                  std::size_t address_space_limit) {
    const std::uint64_t memory = address_space_limit > 0
                                     ? std::uint64_t{address_space_limit}
                                     : std::numeric_limits<std::uint64_t>::max();
    return confined_command(confinement.launcher, memory, kConfinedFetcherPort, 0, command);
}

}  // namespace

std::unique_ptr<WorkerProcess> WorkerProcess::start(const std::vector<std::string>& command,
                                                    std::string& error,
                                                    std::size_t address_space_limit,
                                                    const WorkerConfinement* confinement) {
    if (command.empty()) {
        error = "no resolver program";
        return nullptr;
    }
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        error = std::string("socketpair: ") + std::strerror(errno);
        return nullptr;
    }
    UniqueFd ours(ends[0]);
    const UniqueFd theirs(ends[1]);
    int channel_ends[2] = {-1, -1};
    if (confinement != nullptr &&
        socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel_ends) != 0) {
        error = std::string("socketpair: ") + std::strerror(errno);
        return nullptr;
    }
    const UniqueFd channel(channel_ends[0]);
    UniqueFd child_channel(channel_ends[1]);

    SpawnSettings settings;
    posix_spawn_file_actions_adddup2(&settings.actions, theirs.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&settings.actions, theirs.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&settings.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (confinement != nullptr) {
        posix_spawn_file_actions_adddup2(&settings.actions, child_channel.get(), kConfineChannel);
    }
    pid_t pid = -1;
    const int failure = confinement != nullptr
                            ? spawn_child(confined(command, *confinement, address_space_limit),
                                          settings, nullptr, pid, kConfineChannel)
                            : spawn_child(command, settings, nullptr, pid);
    if (failure != 0) {
        error = (confinement != nullptr ? confinement->launcher : command[0]) + ": " +
                std::strerror(failure);
        return nullptr;
    }
    child_channel.reset();
    fcntl(ours.get(), F_SETFL, fcntl(ours.get(), F_GETFL) | O_NONBLOCK);
    std::unique_ptr<WorkerProcess> worker(new WorkerProcess(pid, std::move(ours)));
    if (confinement != nullptr) {
        UniqueFd listener = receive_confined_listener(channel.get(), "the worker", error);
        if (!listener.valid()) {
            return nullptr;  // the launcher is killed and reaped with its object
        }
        worker->way_out_ = confinement->fetcher->adopt_worker(std::move(listener));
        return worker;
    }
    // posix_spawn returns once the program has been loaded, before it had the time to allocate
    // much: the limit is in place before any page is read. A worker that cannot be limited is
    // not run at all. The address space rather than RLIMIT_DATA, because it counts everything
    // a worker maps (heap, arenas, thread stacks, libraries); Python with yt-dlp needs about
    // 200 MB of it.
    if (address_space_limit > 0) {
        const rlimit limit{address_space_limit, address_space_limit};
        if (prlimit(pid, RLIMIT_AS, &limit, nullptr) != 0) {
            error = std::string("prlimit: ") + std::strerror(errno);
            return nullptr;
        }
    }
    return worker;
}

WorkerProcess::~WorkerProcess() {
    channel_.reset();
    kill_and_reap();
}

void WorkerProcess::kill_and_reap() {
    if (reaped_) {
        return;
    }
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

bool WorkerProcess::has_exited() {
    if (reaped_) {
        return true;
    }
    // Looks without reaping: until the worker is reaped, its process ID, and with it the ID of
    // its process group, cannot go to another process, so the group can still be killed safely.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
        reaped_ = errno == ECHILD;
        return reaped_;
    }
    if (info.si_pid != pid_) {
        return false;
    }
    // Whatever it started goes with it.
    kill_and_reap();
    return true;
}

WorkerProcess::ReadResult WorkerProcess::read_line(std::string& line, Clock::time_point deadline) {
    for (;;) {
        const std::size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return ReadResult::line;
        }
        if (buffer_.size() > kMaxLineBytes) {
            return ReadResult::overlong;
        }
        char chunk[65536];
        const ssize_t received = recv(channel_.get(), chunk, sizeof(chunk), 0);
        if (received > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(received));
            continue;
        }
        if (received == 0) {
            return ReadResult::closed;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return ReadResult::closed;
        }
        if (!wait_for(channel_.get(), POLLIN, deadline)) {
            return ReadResult::timed_out;
        }
    }
}

bool WorkerProcess::write_line(std::string_view line, Clock::time_point deadline) {
    std::string data(line);
    data += '\n';
    std::string_view rest = data;
    while (!rest.empty()) {
        const ssize_t sent = send(channel_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            rest.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            wait_for(channel_.get(), POLLOUT, deadline)) {
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace qinglan::service
