#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/disk_sync.hpp"

namespace stv {

// On macOS fsync hands the data to the drive but leaves it in the drive's own cache, where a power
// cut loses it; F_FULLFSYNC also has the drive write its cache out. A file system that does not
// offer it (some network and external ones) refuses it, and there fsync is the most there is. Any
// other failure is the file's and is reported as it is.
bool syncToDisk(int fd) {
  if (::fcntl(fd, F_FULLFSYNC) == 0) return true;
  if (errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOTTY && errno != EINVAL) return false;
  return ::fsync(fd) == 0;
}

}  // namespace stv
