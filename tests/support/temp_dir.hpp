#pragma once
// A fresh directory under the system's temporary folder, removed with everything in it.
#include <filesystem>
#include <string>
#include <vector>

namespace stv::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes text to path, creating parent folders.
void writeText(const std::string& path, const std::string& text);
std::string readText(const std::string& path);
// The names of path's temporary files beside it (NAME.tmp and NAME.tmp-*), which a writer that
// ended must not leave behind.
std::vector<std::string> tempsOf(const std::string& path);
// Permission bits of path (e.g. 0700), or -1 when it cannot be examined.
int modeOf(const std::string& path);

}  // namespace stv::test
