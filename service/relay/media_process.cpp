#include "service/relay/media_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "service/spawn_settings.h"
#include "service/unique_fd.h"

namespace qinglan::service {
namespace {

constexpr int kOutputPipeBytes = 1 << 20;

}  // namespace

std::unique_ptr<MediaProcess> MediaProcess::start(const std::vector<std::string>& command,
                                                  std::string& error) {
    std::optional<PipeEnds> output = make_pipe(O_CLOEXEC);
    std::optional<PipeEnds> errors = make_pipe(O_CLOEXEC);
    if (command.empty() || !output || !errors) {
        error = "no pipes for the media process";
        return nullptr;
    }
    SpawnSettings settings;
    posix_spawn_file_actions_addopen(&settings.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&settings.actions, output->write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&settings.actions, errors->write.get(), STDERR_FILENO);
    // A clean environment: nothing of the service's (no proxy settings, no locale, no HOME)
    // reaches the process.
    char path[] = "PATH=/usr/bin:/bin";
    char* environment[] = {path, nullptr};
    pid_t pid = -1;
    const int failed = spawn_child(command, settings, environment, pid);
    if (failed != 0) {
        error = std::string("cannot start ") + command[0] + ": " + std::strerror(failed);
        return nullptr;
    }
    for (const UniqueFd* end : {&output->read, &errors->read}) {
        fcntl(end->get(), F_SETFL, fcntl(end->get(), F_GETFL) | O_NONBLOCK);
    }
    // A larger pipe: ffmpeg blocks less often and the relay takes larger pieces.
    fcntl(output->read.get(), F_SETPIPE_SZ, kOutputPipeBytes);
    return std::unique_ptr<MediaProcess>(
        new MediaProcess(pid, std::move(output->read), std::move(errors->read)));
}

int MediaProcess::wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
}

MediaProcess::~MediaProcess() {
    output_.reset();
    errors_.reset();
    if (!reaped_) {
        // ffmpeg takes one SIGTERM only as a request while it waits on its input: the group is
        // killed outright, and then reaped, while its ID cannot go to another process.
        kill(-pid_, SIGKILL);
        wait();
    }
}

}  // namespace qinglan::service
