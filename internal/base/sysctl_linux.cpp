/*
 * Maps three macOS names onto files under /sys and /proc; any other name gives nullopt, as does a
 * file that cannot be read or lacks the wanted field. The memory size is worked out as a number
 * first and its string form is printed from that, so the two agree.
 */
#include <fstream>
#include <sstream>
#include <string>

#include "base/sysctl.hpp"

namespace stv {

namespace {

std::optional<std::string> firstLineOf(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  if (!f || !std::getline(f, line)) return std::nullopt;
  return line;
}

// The value after "key<spaces>:" in a /proc file of "key : value" lines.
std::optional<std::string> procField(const std::string& path, const std::string& key) {
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto k = line.substr(0, colon);
    while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.pop_back();
    // The first match wins: /proc/cpuinfo repeats its fields for each processor.
    if (k != key) continue;
    auto v = line.substr(colon + 1);
    // For a blank value the search gives npos, and erasing that many clears v.
    v.erase(0, v.find_first_not_of(" \t"));
    return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> sysctlString(const std::string& name) {
  if (name == "hw.model") return firstLineOf("/sys/devices/virtual/dmi/id/product_name");
  if (name == "machdep.cpu.brand_string") return procField("/proc/cpuinfo", "model name");
  if (name == "hw.memsize") {
    auto v = sysctlInt64(name);
    if (v) return std::to_string(*v);
  }
  return std::nullopt;
}

std::optional<std::int64_t> sysctlInt64(const std::string& name) {
  if (name != "hw.memsize") return std::nullopt;
  auto kb = procField("/proc/meminfo", "MemTotal");
  if (!kb) return std::nullopt;
  std::istringstream in(*kb);
  std::int64_t v = 0;
  if (!(in >> v)) return std::nullopt;
  // /proc/meminfo counts in kB: "16384 kB" is read as 16384, the unit stays unread, and the result
  // is 16777216.
  return v * 1024;
}

}  // namespace stv
