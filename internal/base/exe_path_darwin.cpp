/*
 * Asks dyld for the executable's path in two calls: the first, with no buffer, only reports the
 * size needed.
 */
#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>

#include "base/exe_path.hpp"

namespace stv {

std::optional<std::string> systemExecutablePath() {
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  return std::string(buf.data());
}

}  // namespace stv
