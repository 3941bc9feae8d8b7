#include "agent/machine/restore_place.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/random.hpp"

namespace stv {

namespace {

OwnedFd openFolderAt(int dir, const std::string& name) {
  return OwnedFd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names in an opened folder, read first so that moving entries out does not disturb the reading.
std::vector<std::string> namesIn(int dir) {
  std::vector<std::string> out;
  int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return out;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return out;
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(std::move(n));
  }
  ::closedir(d);
  return out;
}

// The mode of a file in the staging folder, through its descriptor. A file its owner may not read
// cannot be opened; the staging folder is private and holds no links, so its name is changed there.
bool fixFileMode(int dir, const std::string& name) {
  OwnedFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat sb;
  if (!fd) {
    if (errno != EACCES || ::fstatat(dir, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode))
      return false;
    return ::fchmodat(dir, name.c_str(), restoredMode(sb.st_mode & 07777), 0) == 0;
  }
  if (::fstat(fd.get(), &sb) != 0 || !S_ISREG(sb.st_mode)) return false;
  if ((sb.st_mode & 07777) == restoredMode(sb.st_mode & 07777)) return true;
  return ::fchmod(fd.get(), restoredMode(sb.st_mode & 07777)) == 0;
}

// The modes of a staged folder and of all it holds.
bool fixTreeModes(int dir, const std::string& name) {
  OwnedFd fd = openFolderAt(dir, name);
  struct stat sb;
  if (!fd || ::fstat(fd.get(), &sb) != 0) return false;
  bool ok = ::fchmod(fd.get(), restoredMode(sb.st_mode & 07777)) == 0;
  for (const auto& n : namesIn(fd.get())) {
    struct stat e;
    if (::fstatat(fd.get(), n.c_str(), &e, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISDIR(e.st_mode)) {
      ok = fixTreeModes(fd.get(), n) && ok;
    } else if (S_ISREG(e.st_mode)) {
      ok = fixFileMode(fd.get(), n) && ok;
    } else {
      // The engine writes files and folders only; anything else is not put in place.
      ok = ::unlinkat(fd.get(), n.c_str(), 0) == 0 && ok;
    }
  }
  return ok;
}

struct placer {
  uid_t uid;
  PlaceResult result;

  void refuse(const std::string& place, std::string_view why) {
    result.refused.push_back(fmt::format("Nothing can be restored to {} because it {}.", place, why));
  }
  void refuseErrno(const std::string& place, std::string_view what) {
    refuse(place, fmt::format("could not be {} ({})", what, std::strerror(errno)));
  }

  void place(int from, int to, const std::string& toPath) {
    struct stat toDir;
    const bool sticky = ::fstat(to, &toDir) == 0 && (toDir.st_mode & S_ISVTX) != 0;
    for (const auto& name : namesIn(from)) {
      const std::string where = toPath == "/" ? "/" + name : toPath + "/" + name;
      struct stat s, d;
      if (::fstatat(from, name.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const bool there = ::fstatat(to, name.c_str(), &d, AT_SYMLINK_NOFOLLOW) == 0;
      if (!there && errno != ENOENT) {
        refuseErrno(where, "checked");
        continue;
      }
      // In a sticky folder only the owner may replace an entry; the user uses only their own.
      if (there && sticky && d.st_uid != uid) {
        refuse(where, "belongs to another user");
        continue;
      }
      if (S_ISREG(s.st_mode)) {
        if (there && S_ISDIR(d.st_mode)) {
          refuse(where, "is a folder where the backup has a file");
          continue;
        }
        // rename never follows a link at the new name: it replaces the link itself.
        if (!fixFileMode(from, name))
          refuseErrno(where, "given its mode");
        else if (::renameat(from, name.c_str(), to, name.c_str()) != 0)
          refuseErrno(where, "written");
        continue;
      }
      if (!S_ISDIR(s.st_mode)) continue;
      if (there && S_ISDIR(d.st_mode)) {
        OwnedFd sub = openFolderAt(to, name);
        OwnedFd staged = openFolderAt(from, name);
        struct stat o;
        if (!sub || ::fstat(sub.get(), &o) != 0) {
          refuseErrno(where, "opened");
        } else if (o.st_uid != uid && o.st_uid != 0) {
          refuse(where, "belongs to another user");
        } else if (!folderIsSafe(o.st_uid, o.st_mode, uid)) {
          refuse(where, "can be changed by other users");
        } else if (staged) {
          place(staged.get(), sub.get(), where);
        }
        continue;
      }
      if (there && !S_ISLNK(d.st_mode)) {
        refuse(where, "is a file where the backup has a folder");
        continue;
      }
      if (!fixTreeModes(from, name)) {
        refuseErrno(where, "given its mode");
        continue;
      }
      // A link where the backup has a folder is replaced, as rsync does: the folder goes in its place.
      if (there) {
        if (::unlinkat(to, name.c_str(), 0) != 0) {
          refuseErrno(where, "replaced");
          continue;
        }
        result.linksReplaced++;
      }
      if (::renameat(from, name.c_str(), to, name.c_str()) != 0) refuseErrno(where, "written");
    }
  }
};

}  // namespace

bool removeTree(int dir, const std::string& name) {
  struct stat sb;
  if (::fstatat(dir, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(sb.st_mode)) return ::unlinkat(dir, name.c_str(), 0) == 0;
  OwnedFd fd = openFolderAt(dir, name);
  if (!fd) return false;
  // A folder its owner may not enter or change is opened up first; it is the restore's own.
  if ((sb.st_mode & 0700) != 0700) ::fchmod(fd.get(), 0700);
  bool ok = true;
  for (const auto& n : namesIn(fd.get())) ok = removeTree(fd.get(), n) && ok;
  return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 && ok;
}

std::pair<std::unique_ptr<StagingFolder>, Error> StagingFolder::make(int dir, const std::string& dirPath, uid_t uid) {
  for (const auto& n : namesIn(dir)) {
    struct stat sb;
    if (n.starts_with(kStagingPrefix) && ::fstatat(dir, n.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(sb.st_mode) && sb.st_uid == uid) {
      removeTree(dir, n);
    }
  }
  auto refuse = [&] {
    return Error::fail(
        fmt::format("Nothing can be restored to {} because a private folder could not be made in it ({}).", dirPath,
                    std::strerror(errno)));
  };
  OwnedFd parent(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return {nullptr, refuse()};
  const std::string name = kStagingPrefix + randomHex(8);
  if (::mkdirat(dir, name.c_str(), 0700) != 0) return {nullptr, refuse()};
  OwnedFd fd = openFolderAt(dir, name);
  struct stat sb;
  if (!fd || ::fstat(fd.get(), &sb) != 0 || sb.st_uid != uid || (sb.st_mode & 077) != 0) {
    int e = errno;
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    errno = e ? e : EPERM;
    return {nullptr, refuse()};
  }
  std::string path = dirPath == "/" ? "/" + name : dirPath + "/" + name;
  return {std::unique_ptr<StagingFolder>(new StagingFolder(std::move(parent), std::move(fd), name, std::move(path))),
          Error{}};
}

StagingFolder::~StagingFolder() { removeTree(parent_.get(), name_); }

PlaceResult placeEntries(int from, int to, const std::string& toPath, uid_t uid) {
  placer p{uid, {}};
  p.place(from, to, toPath);
  return std::move(p.result);
}

}  // namespace stv
