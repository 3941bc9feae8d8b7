/*
 * Lifts the soft descriptor limit but never lowers it; 0 means it could not be read.
 */
#include "base/fd_limit.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace stv {

std::size_t raiseOpenFileLimit(std::size_t want) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  const rlim_t target = std::min<rlim_t>(static_cast<rlim_t>(want), rl.rlim_max);
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= target) return static_cast<std::size_t>(rl.rlim_cur);
  rl.rlim_cur = target;
  // If setrlimit refuses, rl still holds the wished value, so the real one is read back.
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::getrlimit(RLIMIT_NOFILE, &rl);
  return static_cast<std::size_t>(rl.rlim_cur);
}

}  // namespace stv
