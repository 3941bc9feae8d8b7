#include "agent/install/installed_version.hpp"

#include <string_view>

#include "agent/core/version.hpp"
#include "base/files.hpp"

namespace stv {

std::string versionOfExecutable(const std::string& path) {
  auto bytes = readFile(path);
  if (!bytes) return "";
  // The key comes from this program's own mark, so that no second copy of it sits in the file.
  const std::string_view mark = kAgentVersionMark;
  const std::string_view key = mark.substr(0, mark.find('=') + 1);
  const std::string_view text = *bytes;
  for (auto at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
    const auto start = at + key.size();
    const auto end = text.find('\0', start);
    if (end == std::string_view::npos) break;
    std::string_view version = text.substr(start, end - start);
    if (!version.empty() && version.size() <= 32 &&
        version.find_first_not_of("0123456789.-+abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") ==
            std::string_view::npos) {
      return std::string(version);
    }
  }
  return "";
}

}  // namespace stv
