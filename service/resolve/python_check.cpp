/*
 * Checks that an interpreter can import yt_dlp by spawning it with "-c import yt_dlp". Its stdin
 * and stdout go to /dev/null, and its stderr goes into a pipe. read_until_end drains that pipe
 * until end of file or the deadline, and only then does CheckProcess::ended_by poll for the exit
 * status, up to the same deadline. CheckProcess's destructor kills and reaps the child on every
 * return that comes after the spawn, unless ended_by already reaped it. The result is nothing on a
 * normal exit with status 0; otherwise it is a sentence built from Python's last line of error
 * output, or from the signal or the exit status.
 */
#include "service/resolve/python_check.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

#include "service/spawn_settings.h"
#include "service/unique_fd.h"

namespace qinglan::service {
namespace {

using Clock = std::chrono::steady_clock;

// Of the check's error output, the end: Python's last word is on its last line.
constexpr std::size_t kKeptErrorBytes = 4096;
// The longest reason that last_line returns, in bytes; anything longer is cut off.
constexpr std::size_t kMostReasonBytes = 200;

// The checking process, its group killed and the process reaped on every path unless it ended
// by itself and was reaped already.
class CheckProcess {
  public:
    // pid_ must be a child of this process, or the destructor's waitpid cannot reap it.
    explicit CheckProcess(pid_t pid) : pid_(pid) {}
    // SIGKILL goes first to the process group numbered pid_ and then to the process itself, so the
    // process is killed even when no such group exists.
    ~CheckProcess() {
        if (reaped_) {
            return;
        }
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        // Only EINTR retries the wait; any other error ends the loop.
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    CheckProcess(const CheckProcess&) = delete;
    CheckProcess& operator=(const CheckProcess&) = delete;

    // Its exit status, once it has ended by `deadline`; nothing when it has not.
    std::optional<int> ended_by(Clock::time_point deadline) {
        // waitpid is polled with WNOHANG every 10 ms instead of blocking, so the deadline can end
        // the wait. A result of 0 means the child is still running and the loop goes on.
        for (;;) {
            int status = 0;
            const pid_t ended = waitpid(pid_, &status, WNOHANG);
            if (ended == pid_) {
                // Once this is set, the destructor neither signals nor waits on a pid that has
                // already been reaped.
                reaped_ = true;
                return status;
            }
            if ((ended < 0 && errno != EINTR) || Clock::now() >= deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

  private:
    pid_t pid_;
    bool reaped_ = false;
};

// Reads `errors` until it ends or the deadline passes, keeping its last bytes; false on the
// latter.
bool read_until_end(int errors, Clock::time_point deadline, std::string& kept) {
    char piece[4096];
    for (;;) {
        // Rounding up means that 0.4 ms left counts as 1 ms, so the loop polls once more instead
        // of giving up early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd entry{errors, POLLIN, 0};
        // Each poll waits at most 1 s. A timeout or an error, EINTR included, loops back and
        // recomputes the time left.
        if (poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000))) <= 0) {
            continue;
        }
        const ssize_t count = read(errors, piece, sizeof(piece));
        // A count of 0 means every write end is closed. Errors other than EINTR and EAGAIN also
        // end the reading, as if the output had ended.
        if (count == 0 || (count < 0 && errno != EINTR && errno != EAGAIN)) {
            return true;
        }
        if (count > 0) {
            kept.append(piece, static_cast<std::size_t>(count));
            // The text is trimmed only once it passes twice the limit, so most appends do not
            // shift it. For example, 8,200 bytes are cut back to their last 4,096.
            if (kept.size() > 2 * kKeptErrorBytes) {
                kept.erase(0, kept.size() - kKeptErrorBytes);
            }
        }
    }
}

// The last line that says something, in printable ASCII, short.
std::string last_line(std::string_view text) {
    // Trailing newlines, carriage returns and spaces are stripped first, so that a final "\n" does
    // not make the last line empty.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    const std::size_t start = text.find_last_of('\n');
    std::string line(text.substr(start == std::string_view::npos ? 0 : start + 1));
    for (char& c : line) {
        // Each byte outside printable ASCII, including tabs and every byte of a UTF-8 sequence,
        // becomes '?'.
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
            c = '?';
        }
    }
    return line.substr(0, kMostReasonBytes);
}

// Python's own last words come first; only when stderr said nothing does the reason fall back to
// the signal or the exit status.
std::string why_it_ended(int status, const std::string& errors) {
    if (const std::string said = last_line(errors); !said.empty()) {
        return said;
    }
    if (WIFSIGNALED(status)) {
        return "it was ended by signal " + std::to_string(WTERMSIG(status));
    }
    return "it ended with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

std::optional<std::string> python_problem(const std::string& python,
                                          std::chrono::milliseconds time_limit) {
    const std::string named = "the Python " + python;
    // With O_CLOEXEC, the child keeps only the write end that is duplicated onto its stderr,
    // because dup2's copy does not inherit the flag.
    std::optional<PipeEnds> errors = make_pipe(O_CLOEXEC);
    if (!errors) {
        return named + " cannot be checked: " + std::strerror(errno);
    }
    SpawnSettings settings;
    posix_spawn_file_actions_addopen(&settings.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&settings.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&settings.actions, errors->write.get(), STDERR_FILENO);
    pid_t pid = -1;
    const int failure = spawn_child({python, "-c", "import yt_dlp"}, settings, nullptr, pid);
    errors->write.reset();  // the child's alone now: its end is the end of the output
    if (failure != 0) {
        return named + " cannot be run: " + std::strerror(failure);
    }
    // CheckProcess is built right after a successful spawn, so every later return kills and reaps
    // the child.
    CheckProcess check(pid);
    const auto deadline = Clock::now() + time_limit;
    std::string said;
    const bool output_ended = read_until_end(errors->read.get(), deadline, said);
    // The exit is waited for only after stderr has ended, and within the same deadline. Output
    // that never ends counts as a timeout.
    const std::optional<int> status = output_ended ? check.ended_by(deadline) : std::nullopt;
    if (!status) {
        const auto seconds = std::chrono::duration<double>(time_limit).count();
        char limit[32];
        // %g gives the shortest form, for example 30000 ms as "30" and 1500 ms as "1.5".
        std::snprintf(limit, sizeof(limit), "%g", seconds);
        return named + " did not import yt_dlp within " + limit + " s";
    }
    // Only a normal exit with status 0 counts as success; a signal or a nonzero status leads to
    // the reason below.
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
        return std::nullopt;
    }
    return named + " cannot import yt_dlp: " + why_it_ended(*status, said);
}

}  // namespace qinglan::service
