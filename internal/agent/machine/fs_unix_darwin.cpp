#include <sys/mount.h>

#include "agent/machine/fs_unix.hpp"

namespace stv {

// statfs, not statvfs: macOS's statvfs has 32-bit block counts.
std::pair<std::int64_t, std::int64_t> diskSpace(const std::string& path) {
  struct statfs s {};
  if (::statfs(path.c_str(), &s) != 0) return {0, 0};
  auto unit = static_cast<std::int64_t>(s.f_bsize);
  return {static_cast<std::int64_t>(s.f_blocks) * unit, static_cast<std::int64_t>(s.f_bavail) * unit};
}

}  // namespace stv
