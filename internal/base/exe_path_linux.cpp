/*
 * Reads the /proc/self/exe link; readlink adds no terminator, and a filled buffer is refused as
 * possibly cut off.
 */
#include <unistd.h>

#include <climits>

#include "base/exe_path.hpp"

namespace stv {

std::optional<std::string> systemExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace stv
