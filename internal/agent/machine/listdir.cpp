#include "agent/machine/listdir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agent/core/settings.hpp"
#include "agent/machine/fs_unix.hpp"
#include "base/files.hpp"

namespace stv {

namespace {

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Byte order of the ASCII-lower-cased names.
bool lessIgnoringCase(const std::string& a, const std::string& b) {
  auto low = [](char c) { return static_cast<unsigned char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c); };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return low(x) < low(y); });
}

// Whether the entry is a real folder, judged by its directory entry (links are not followed).
bool entryIsDir(DIR* d, const dirent* e) {
#ifdef DT_DIR
  if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
#endif
  struct stat st {};
  return ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Names of the visible sub-folders, or the errno of opening the folder.
int visibleFolders(const std::string& dir, std::vector<std::string>& names) {
  // A NUL inside the path would silently open a different folder.
  if (dir.find('\0') != std::string::npos) return EINVAL;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return errno;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' || !entryIsDir(d, e)) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return 0;
}

}  // namespace

std::vector<DirEntry> rootEntries() {
  std::vector<DirEntry> rows;
  for (const auto& v : listVolumes()) {
    rows.push_back(DirEntry{.Name = v.Label, .Path = v.Path, .Dir = true, .Size = 0, .Free = v.Free, .Total = v.Total});
  }
  std::string home = homeFolder();
  if (home.empty() || home == "/") return rows;
  rows.push_back(DirEntry{.Name = "Home folder", .Path = home, .Dir = true});
  for (const char* name : {"Desktop", "Documents", "Downloads", "Pictures"}) {
    std::string path = joinPath(home, name);
    if (isDirectory(path)) rows.push_back(DirEntry{.Name = name, .Path = path, .Dir = true});
  }
  return rows;
}

ListDirResult listDir(const std::string& path) {
  ListDirResult r;
  if (path.empty()) {
    r.Entries = rootEntries();
    return r;
  }
  if (path[0] != '/') {
    r.Path = path;
    r.Error = "That is not a full path.";
    return r;
  }
  r.Path = cleanPath(path);
  if (r.Path != "/") r.Parent = dirName(r.Path);
  std::vector<std::string> names;
  if (int err = visibleFolders(r.Path, names)) {
    r.Error = (err == EACCES || err == EPERM) ? "This folder cannot be opened (no permission)."
                                              : "This folder cannot be opened.";
    return r;
  }
  // The first rows in name order, then shown without regard to case.
  std::sort(names.begin(), names.end());
  if (names.size() > kMaxListRows) names.resize(kMaxListRows);
  std::stable_sort(names.begin(), names.end(), lessIgnoringCase);
  r.Entries.reserve(names.size());
  for (auto& name : names) {
    std::string p = joinPath(r.Path, name);
    r.Entries.push_back(DirEntry{.Name = std::move(name), .Path = std::move(p), .Dir = true});
  }
  return r;
}

}  // namespace stv
