#include <fcntl.h>
#include <unistd.h>

#include "base/child_fds.hpp"

namespace stv {

// pipe2 sets close-on-exec in the same step as it makes the pipe: no exec can come in between.
bool makeCloexecPipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

// The child closes everything from 3 up, so even a descriptor opened without close-on-exec (by a
// library) stays here. 1 and 2 need nothing: they are inherited as they are.
short keepChildToStdio(posix_spawn_file_actions_t* actions, bool, bool) {
  posix_spawn_file_actions_addclosefrom_np(actions, 3);
  return 0;
}

}  // namespace stv
