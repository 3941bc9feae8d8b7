#include "agent/machine/fs_unix.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/files.hpp"

namespace stv {

namespace {

Volume volumeAt(const std::string& path, const std::string& label) {
  auto [total, free] = diskSpace(path);
  return Volume{.Path = path, .Label = label, .Serial = "", .Total = total, .Free = free};
}

// Entry names in byte order; none when the folder cannot be read.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<Volume> listVolumes() { return listVolumesIn("/Volumes"); }

std::vector<Volume> listVolumesIn(const std::string& volumesDir) {
  std::vector<Volume> out{volumeAt("/", "Macintosh HD (/)")};
  for (const auto& name : namesIn(volumesDir)) {
    std::string path = joinPath(volumesDir, name);
    struct stat st {};
    // lstat: the boot volume appears here too, as a symbolic link to "/".
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    out.push_back(volumeAt(path, name));
  }
  return out;
}

}  // namespace stv
