#include "service/relay/media_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "service/loop_coroutines.h"
#include "service/relay/descriptor_channel.h"
#include "service/spawn_settings.h"
#include "service/unique_fd.h"

namespace qinglan::service {
namespace {

constexpr int kOutputPipeBytes = 1 << 20;
}  // namespace

std::unique_ptr<MediaProcess> MediaProcess::start(const std::vector<std::string>& command,
                                                  const MediaConfinement& confinement,
                                                  std::string& error) {
    std::optional<PipeEnds> output = make_pipe(O_CLOEXEC);
    std::optional<PipeEnds> errors = make_pipe(O_CLOEXEC);
    int channel_ends[2] = {-1, -1};
    if (command.empty() || !output || !errors ||
        socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel_ends) != 0) {
        error = "no pipes for the media process";
        return nullptr;
    }
    UniqueFd channel(channel_ends[0]);
    UniqueFd child_channel(channel_ends[1]);
    SpawnSettings settings;
    posix_spawn_file_actions_addopen(&settings.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&settings.actions, output->write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&settings.actions, errors->write.get(), STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&settings.actions, child_channel.get(), kConfineChannel);
    // A clean environment: nothing of the service's (no proxy settings, no locale, no HOME)
    // reaches the process.
    char path[] = "PATH=/usr/bin:/bin";
    // Few malloc arenas: each reserves 64 MB of address space, which the memory cap counts.
    char arenas[] = "MALLOC_ARENA_MAX=2";
    char* environment[] = {path, arenas, nullptr};
    pid_t pid = -1;
    const int failed =
        spawn_child(confined_command(confinement.launcher, confinement.memory_bytes,
                                     kConfinedFetcherPort, confinement.file_bytes, command),
                    settings, environment, pid, kConfineChannel);
    if (failed != 0) {
        error = "cannot start " + confinement.launcher + ": " + std::strerror(failed);
        return nullptr;
    }
    child_channel.reset();
    for (const UniqueFd* end : {&output->read, &errors->read}) {
        fcntl(end->get(), F_SETFL, fcntl(end->get(), F_GETFL) | O_NONBLOCK);
    }
    // A larger pipe: ffmpeg blocks less often and the relay takes larger pieces.
    fcntl(output->read.get(), F_SETPIPE_SZ, kOutputPipeBytes);
    std::unique_ptr<MediaProcess> process(
        new MediaProcess(pid, std::move(output->read), std::move(errors->read)));
    process->fetcher_listener_ =
        receive_confined_listener(channel.get(), "the media process", error);
    if (!process->fetcher_listener_.valid()) {
        return nullptr;  // the process is ended and reaped with its object
    }
    return process;
}

int MediaProcess::wait() {
    // On the loop, the process's end is waited for as its descriptor becomes readable: the loop
    // serves others meanwhile (ffmpeg may still be writing its file's end).
    if (in_loop_coroutine()) {
        if (const UniqueFd ends(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0))); ends.valid()) {
            pollfd entry{ends.get(), POLLIN, 0};
            wait_ready(&entry, 1, -1);
        }
    }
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
