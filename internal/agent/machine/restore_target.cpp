#include "agent/machine/restore_target.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.hpp"

namespace stv {

bool isFullFolderPath(const std::string& dest) {
  return dest.starts_with('/') && dest.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos;
}

Error checkRestoreTarget(const std::string& path, uid_t uid) {
  if (!path.starts_with('/')) return Error::fail("The restore destination must be the full path of a folder.");
  // The engine cleans the path as text, so that is the path it writes to.
  const std::string target = cleanPath(path);
  auto refuse = [&](const std::string& part, std::string_view why) {
    return Error::fail(
        fmt::format("Nothing can be restored to {} because {} {}.", target, part == target ? "it" : part, why));
  };
  auto ours = [&](uid_t owner) { return owner == uid || owner == 0; };

  std::string part;
  std::size_t at = 1;
  while (at < target.size()) {
    std::size_t end = std::min(target.find('/', at), target.size());
    part = target.substr(0, end);
    at = end + 1;
    struct stat sb;
    if (::lstat(part.c_str(), &sb) != 0) {
      if (errno == ENOENT) return {};
      return refuse(part, fmt::format("could not be checked ({})", std::strerror(errno)));
    }
    if (S_ISLNK(sb.st_mode)) {
      // Only the system's own links are followed, and only to folders of the system or the user.
      struct stat to;
      if (sb.st_uid != 0 || ::stat(part.c_str(), &to) != 0 || !S_ISDIR(to.st_mode) || !ours(to.st_uid)) {
        return refuse(part, "is a link to another place");
      }
      continue;
    }
    if (!ours(sb.st_uid)) return refuse(part, "belongs to another user");
    if (end < target.size() && !S_ISDIR(sb.st_mode)) return refuse(part, "is a file, not a folder");
  }
  return {};
}

}  // namespace stv
