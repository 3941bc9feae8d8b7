#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/child_fds.hpp"

namespace stv {

// macOS has no pipe2, so close-on-exec is set a step after the pipe is made. A child spawned by
// another thread in between still cannot get the pipe: every spawn here sets
// POSIX_SPAWN_CLOEXEC_DEFAULT (keepChildToStdio), under which a child inherits only the
// descriptors its file actions name, whatever their flags.
bool makeCloexecPipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; i++) {
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      const int e = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      fds[0] = fds[1] = -1;
      errno = e;
      return false;
    }
  }
  return true;
}

// macOS has no closefrom action; POSIX_SPAWN_CLOEXEC_DEFAULT closes every descriptor the actions do
// not name. So this process's own 1 and 2, when the child shares them, are named with an inherit
// action: without it the child would start without them. One that is not open here is left out,
// as inheriting a closed descriptor would fail the spawn.
short keepChildToStdio(posix_spawn_file_actions_t* actions, bool ownStdout, bool ownStderr) {
  for (auto [own, fd] : {std::pair{ownStdout, 1}, std::pair{ownStderr, 2}}) {
    if (own && ::fcntl(fd, F_GETFD) != -1) posix_spawn_file_actions_addinherit_np(actions, fd);
  }
  return POSIX_SPAWN_CLOEXEC_DEFAULT;
}

}  // namespace stv
