/*
 * Wraps getenv and time so that callers never see a null pointer or a time_t.
 */
#include "base/env.hpp"

#include <cstdlib>
#include <ctime>

namespace stv {

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::int64_t unixNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace stv
