// ui.json, read by every other invocation of the program to find the running agent's window.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/window/ui_info.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)stv::parseUIInfo(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
