#include "agent/machine/restore_target.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "base/files.hpp"

namespace stv {

namespace {

// Links followed on one walk; root's own links are few (/tmp, /var, /etc on macOS).
constexpr int kMaxLinks = 32;

// One part still to walk: its name, the part of the asked path it stands for, and whether it came
// from the text of a link (then any refusal is the link's).
struct walkStep {
  std::string name;
  std::string shown;
  bool viaLink = false;
};

std::deque<walkStep> stepsOf(const std::string& path, const std::string& shownBase, bool viaLink) {
  std::deque<walkStep> out;
  std::string shown;
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t end = std::min(path.find('/', at), path.size());
    std::string name = path.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == ".") continue;
    shown += "/" + name;
    out.push_back({name, viaLink ? shownBase : shown, viaLink});
  }
  return out;
}

OwnedFd openRoot() { return OwnedFd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

// Walks folder from "/" through opened descriptors. make: missing parts are made; fileAtEnd: the
// last part may be a file (only when looking, not making).
Error walk(const std::string& folderIn, const std::string& targetIn, uid_t uid, bool make, bool fileAtEnd,
           RestoreFolder* out) {
  if (!folderIn.starts_with('/')) return Error::fail("The restore destination must be the full path of a folder.");
  // The engine cleans the path as text, so that is the path it writes to.
  const std::string target = cleanPath(targetIn);
  auto refuse = [&](const std::string& part, std::string_view why) {
    return Error::fail(
        fmt::format("Nothing can be restored to {} because {} {}.", target, part == target ? "it" : part, why));
  };
  auto failed = [](std::string_view what) { return fmt::format("could not be {} ({})", what, std::strerror(errno)); };

  std::deque<walkStep> todo = stepsOf(cleanPath(folderIn), "", false);
  OwnedFd dir = openRoot();
  if (!dir) return refuse("/", failed("checked"));
  std::string reached;
  int links = 0;
  while (!todo.empty()) {
    walkStep s = std::move(todo.front());
    todo.pop_front();
    const bool last = todo.empty();
    auto refuseHere = [&](std::string_view why) {
      return refuse(s.shown, s.viaLink ? std::string_view("is a link to another place") : why);
    };
    if (s.name == "..") return refuse(s.shown, "is a link to another place");  // only a link's text has them
    struct stat sb;
    if (::fstatat(dir.get(), s.name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return refuseHere(failed("checked"));
      if (s.viaLink) return refuse(s.shown, "is a link to another place");
      if (!make) return {};
      // Made here rather than by the engine, so that the part is the user's before anything goes in.
      if (::mkdirat(dir.get(), s.name.c_str(), 0700) != 0 && errno != EEXIST) return refuse(s.shown, failed("made"));
      if (::fstatat(dir.get(), s.name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0)
        return refuse(s.shown, failed("checked"));
    }
    if (S_ISLNK(sb.st_mode)) {
      // Only the system's own links are followed, under the same rules for every part they lead to.
      if (sb.st_uid != 0 || ++links > kMaxLinks) return refuse(s.shown, "is a link to another place");
      std::string to(4096, '\0');
      ssize_t n = ::readlinkat(dir.get(), s.name.c_str(), to.data(), to.size());
      if (n <= 0 || static_cast<std::size_t>(n) >= to.size()) return refuse(s.shown, "is a link to another place");
      to.resize(static_cast<std::size_t>(n));
      auto expanded = stepsOf(to, s.shown, true);
      todo.insert(todo.begin(), expanded.begin(), expanded.end());
      if (to.starts_with('/')) {
        dir = openRoot();
        if (!dir) return refuse(s.shown, failed("checked"));
        reached.clear();
      }
      continue;
    }
    if (!S_ISDIR(sb.st_mode)) {
      if (last && fileAtEnd && !s.viaLink) return {};
      return refuseHere("is a file, not a folder");
    }
    OwnedFd next(::openat(dir.get(), s.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return refuseHere(failed("opened"));
    // The checks are made on what was opened, so a part swapped after the look above changes nothing.
    if (::fstat(next.get(), &sb) != 0) return refuseHere(failed("checked"));
    if (sb.st_uid != uid && sb.st_uid != 0) return refuseHere("belongs to another user");
    if (!folderIsSafe(sb.st_uid, sb.st_mode, uid)) return refuseHere("can be changed by other users");
    dir = std::move(next);
    reached += "/" + s.name;
  }
  if (out) {
    out->dir = std::move(dir);
    out->path = reached.empty() ? "/" : reached;
  }
  return {};
}

}  // namespace

bool isFullFolderPath(const std::string& dest) {
  return dest.starts_with('/') && dest.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos;
}

bool folderIsSafe(uid_t owner, mode_t mode, uid_t uid) {
  // Others may write into a sticky folder, but only rename or remove what they own.
  return (owner == uid || owner == 0) && ((mode & S_IWOTH) == 0 || (mode & S_ISVTX) != 0);
}

Error checkRestoreTarget(const std::string& path, uid_t uid) { return walk(path, path, uid, false, true, nullptr); }

std::pair<RestoreFolder, Error> openRestoreFolder(const std::string& folder, const std::string& target, uid_t uid) {
  RestoreFolder out;
  if (auto err = walk(folder, target, uid, true, false, &out)) return {RestoreFolder{}, std::move(err)};
  return {std::move(out), Error{}};
}

}  // namespace stv
