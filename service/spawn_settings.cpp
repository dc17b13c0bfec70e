/*
 * Builds the one posix_spawn call that every child goes through. It adds to the caller's settings
 * a close of every descriptor above last_kept, an empty signal mask, default actions for all
 * signals and a new process group. It then runs the command's first word with an argv built from
 * the whole command.
 */
#include "service/spawn_settings.h"

#include <signal.h>
#include <unistd.h>

extern char** environ;

namespace qinglan::service {

int spawn_child(const std::vector<std::string>& command, SpawnSettings& settings,
                char* const* environment, pid_t& pid, int last_kept) {
    // After the standard streams' own actions, which the caller has added.
    posix_spawn_file_actions_addclosefrom_np(&settings.actions, last_kept + 1);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&settings.attributes, &none);
    posix_spawnattr_setsigdefault(&settings.attributes, &all);
    posix_spawnattr_setpgroup(&settings.attributes, 0);
    // The three attributes set above take effect only with their flags set here; a process group
    // of 0 makes the child's group ID its own process ID.
    posix_spawnattr_setflags(&settings.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                       POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (const std::string& word : command) {
        // posix_spawn does not change argv, so the const_cast only fits its char* const*
        // parameter; the strings stay alive in command until posix_spawn returns.
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    return posix_spawn(&pid, argv[0], &settings.actions, &settings.attributes, argv.data(),
                       environment != nullptr ? environment : environ);
}

}  // namespace qinglan::service
