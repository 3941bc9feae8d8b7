// state.json as the agent reads it at start. What it then writes must read back to the same state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/core/state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  stv::State s = stv::decodeState(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string written = stv::json::encode(s);
  if (stv::json::encode(stv::decodeState(written)) != written) std::abort();
  return 0;
}
