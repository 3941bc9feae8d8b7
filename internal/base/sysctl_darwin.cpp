/*
 * Reads both kinds of value straight from sysctlbyname, turning a failed call or an unexpected
 * size into nullopt.
 */
#include <sys/sysctl.h>
#include <sys/types.h>

#include <vector>

#include "base/sysctl.hpp"

namespace stv {

std::optional<std::string> sysctlString(const std::string& name) {
  size_t len = 0;
  // Without a buffer the call only reports the size needed; the second call then fills that much.
  if (sysctlbyname(name.c_str(), nullptr, &len, nullptr, 0) != 0 || len == 0) return std::nullopt;
  std::vector<char> buf(len);
  if (sysctlbyname(name.c_str(), buf.data(), &len, nullptr, 0) != 0) return std::nullopt;
  std::string out(buf.data(), len);
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

std::optional<std::int64_t> sysctlInt64(const std::string& name) {
  std::int64_t v = 0;
  size_t len = sizeof v;
  // A 4-byte value would fill only half of v, so it is refused.
  if (sysctlbyname(name.c_str(), &v, &len, nullptr, 0) != 0 || len != sizeof v) return std::nullopt;
  return v;
}

}  // namespace stv
