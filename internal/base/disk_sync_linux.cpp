#include <unistd.h>

#include "base/disk_sync.hpp"

namespace stv {

bool syncToDisk(int fd) { return ::fsync(fd) == 0; }

}  // namespace stv
