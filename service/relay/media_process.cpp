#include "service/relay/media_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "service/spawn_settings.h"

namespace qinglan::service {
namespace {

constexpr int kOutputPipeBytes = 1 << 20;

// Two pipes' ends, closed unless handed on.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) == 0) {
            read = ends[0];
            write = ends[1];
        }
    }
    ~Pipe() {
        for (const int end : {read, write}) {
            if (end >= 0) {
                close(end);
            }
        }
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int take_read() { return std::exchange(read, -1); }
};

}  // namespace

std::unique_ptr<MediaProcess> MediaProcess::start(const std::vector<std::string>& command,
                                                  std::string& error) {
    Pipe output;
    Pipe errors;
    if (command.empty() || output.read < 0 || errors.read < 0) {
        error = "no pipes for the media process";
        return nullptr;
    }
    SpawnSettings settings;
    posix_spawn_file_actions_addopen(&settings.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&settings.actions, output.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&settings.actions, errors.write, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&settings.actions, STDERR_FILENO + 1);
    // Its own group, so that ending it ends anything it started; no signal blocked, default
    // actions (the service blocks its stop signals in every thread).
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&settings.attributes, &none);
    posix_spawnattr_setsigdefault(&settings.attributes, &all);
    posix_spawnattr_setpgroup(&settings.attributes, 0);
    posix_spawnattr_setflags(&settings.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                       POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (const std::string& arg : command) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    // A clean environment: nothing of the service's (no proxy settings, no locale, no HOME)
    // reaches the process.
    char path[] = "PATH=/usr/bin:/bin";
    char* environment[] = {path, nullptr};
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, argv[0], &settings.actions, &settings.attributes,
                                   argv.data(), environment);
    if (failed != 0) {
        error = std::string("cannot start ") + command[0] + ": " + std::strerror(failed);
        return nullptr;
    }
    const int output_end = output.take_read();
    const int errors_end = errors.take_read();
    for (const int end : {output_end, errors_end}) {
        fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK);
    }
    // A larger pipe: ffmpeg blocks less often and the relay reads larger pieces.
    fcntl(output_end, F_SETPIPE_SZ, kOutputPipeBytes);
    return std::unique_ptr<MediaProcess>(new MediaProcess(pid, output_end, errors_end));
}

int MediaProcess::wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
}

MediaProcess::~MediaProcess() {
    close(output_);
    close(errors_);
    if (!reaped_) {
        // ffmpeg takes one SIGTERM only as a request while it waits on its input: the group is
        // killed outright, and then reaped, while its ID cannot go to another process.
        kill(-pid_, SIGKILL);
        wait();
    }
}

}  // namespace qinglan::service
