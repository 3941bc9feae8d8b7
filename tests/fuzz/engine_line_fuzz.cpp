// The engine's standard error, line by line, as a run's outcome and progress.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/engine/engine_log.hpp"

// Cuts the input at newlines and feeds each line into one shared result, so a line also meets what
// earlier ones left there; the collected error lines then go through the open-file check.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  stv::engineResult r;
  auto progress = [](std::int64_t, std::int64_t, std::int64_t, const std::string&, double) {};
  while (!text.empty()) {
    auto end = text.find('\n');
    stv::takeEngineLine(text.substr(0, end), r, progress);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  for (const auto& line : r.errLines) (void)stv::isOpenFileError(line.Msg);
  return 0;
}
