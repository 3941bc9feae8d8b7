/*
 * Takes an flock by polling: each failed try is followed by a 50 ms sleep on the context, so a
 * cancel or deadline ends the wait. The lock belongs to the open descriptor, which FileLock owns
 * through fd_. Closing it, by destruction or move assignment, releases the lock.
 */
#include "base/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace stv {

std::pair<FileLock, Error> FileLock::acquire(const Context& ctx, const std::string& path) {
  // Close-on-exec: a program started while the lock is held (launchd's service) must not keep it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return {FileLock(-1), errnoError("open " + path, errno)};
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK means another holder and EINTR a signal; both are worth another try.
    if (errno != EWOULDBLOCK && errno != EINTR) {
      Error err = errnoError("lock " + path, errno);
      ::close(fd);
      return {FileLock(-1), err};
    }
    if (!ctx.sleepFor(std::chrono::milliseconds(50))) {
      ::close(fd);
      return {FileLock(-1), Error::fail("the lock on " + path + " is held by another process")};
    }
  }
  return {FileLock(fd), Error{}};
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace stv
