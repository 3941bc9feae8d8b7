#pragma once
// What keeps a child to the descriptors its spawn names. Each system does it its own way, and a
// descriptor another thread opens meanwhile must never reach the child.
#include <spawn.h>

namespace stv {

// A pipe whose two ends are close-on-exec; false (errno set) when none could be made.
bool makeCloexecPipe(int fds[2]);

// Leaves a spawned child only 0, 1 and 2, whatever else this process holds. Called after the
// spawn's own actions for those three; ownStdout/ownStderr say that 1 or 2 is this process's own,
// not redirected by an action. Returns the flags to add to the spawn's attributes.
short keepChildToStdio(posix_spawn_file_actions_t* actions, bool ownStdout, bool ownStderr);

}  // namespace stv
