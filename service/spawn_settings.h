// How the service starts its children (resolver workers, the relays' ffmpeg processes) with
// posix_spawn: the settings, released on every path, and the start itself, the same for every
// child.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace qinglan::service {

struct SpawnSettings {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSettings() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSettings() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;
};

// Starts `command` (its first word the program's path) with the standard streams that
// `settings` sets up (and the descriptors up to `last_kept`, which the settings set up too) and
// nothing else open, whatever the libraries in the service leave open
// without close-on-exec (a long-lived child must not keep a client's connection, or the
// listening port, open); in a process group of its own, so that ending the group ends whatever
// it started; with no signal blocked and every signal at its default action (the service blocks
// its stop signals in every thread). `environment` null: the service's own. Gives 0 and the
// child's ID in `pid`, or posix_spawn's error number.
int spawn_child(const std::vector<std::string>& command, SpawnSettings& settings,
                char* const* environment, pid_t& pid, int last_kept = 2);

}  // namespace qinglan::service
