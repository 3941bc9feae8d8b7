#pragma once
// Kernel values read by their macOS names (hw.memsize, hw.model, machdep.cpu.brand_string).
// macOS asks sysctlbyname; Linux answers the same names from /proc and /sys.
#include <cstdint>
#include <optional>
#include <string>

namespace stv {

std::optional<std::string> sysctlString(const std::string& name);
std::optional<std::int64_t> sysctlInt64(const std::string& name);

}  // namespace stv
