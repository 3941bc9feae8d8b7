#pragma once
// A file that appears at its place only whole and on disk: written under a unique name in the same
// folder, then renamed over the place. Whatever does not reach commit() is removed.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace stv {

class DurableFile {
 public:
  // Creates path's temporary file afresh (never through a link or leftover) with mode, whatever
  // the umask says.
  static std::pair<DurableFile, Error> create(const std::string& path, mode_t mode);

  DurableFile(DurableFile&& other) noexcept;
  DurableFile& operator=(DurableFile&& other) noexcept;
  DurableFile(const DurableFile&) = delete;
  DurableFile& operator=(const DurableFile&) = delete;
  ~DurableFile();

  Error write(std::string_view data);
  // Flushes what was written to disk without placing it, for a caller that tells a failed flush
  // apart from a failed rename.
  Error sync();
  // Flushes the file, renames it over path and flushes the folder's entry.
  Error commit();

  const std::string& path() const { return path_; }
  const std::string& tempPath() const { return temp_; }

 private:
  DurableFile(std::string path, std::string temp, int fd) : path_(std::move(path)), temp_(std::move(temp)), fd_(fd) {}
  void discard();

  std::string path_, temp_;
  int fd_ = -1;
};

// Removes temporary files of path that writers cut off (a killed process) left behind. Only safe
// while no other writer of path can be at work, e.g. under the lock that its writers take.
void removeLeftoverTemps(const std::string& path);

// Replaces path with data in one step (a DurableFile written at once).
Error writeFileDurably(const std::string& path, std::string_view data, mode_t mode);

}  // namespace stv
