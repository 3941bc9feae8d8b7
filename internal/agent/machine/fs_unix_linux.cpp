/*
 * Measures disk space on Linux through statvfs, whose block counts are in units of f_frsize rather
 * than f_bsize.
 */
#include <sys/statvfs.h>

#include "agent/machine/fs_unix.hpp"

namespace stv {

std::pair<std::int64_t, std::int64_t> diskSpace(const std::string& path) {
  struct statvfs s {};
  if (::statvfs(path.c_str(), &s) != 0) return {0, 0};
  auto unit = static_cast<std::int64_t>(s.f_frsize);
  return {static_cast<std::int64_t>(s.f_blocks) * unit, static_cast<std::int64_t>(s.f_bavail) * unit};
}

}  // namespace stv
