// What "scutil --proxy" prints: outside input the agent reads at every start.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/machine/system_proxy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const stv::SystemProxy p = stv::parseScutilProxy(std::string_view(reinterpret_cast<const char*>(data), size));
  // A proxy is only ever a bare host and port: nothing that could carry a user or a path.
  if (!p.https.empty() && (p.https.find('@') != std::string::npos || p.https.find('/', 7) != std::string::npos)) {
    __builtin_trap();
  }
  if (p.noProxy.find(' ') != std::string::npos) __builtin_trap();
  return 0;
}
