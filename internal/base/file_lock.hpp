#pragma once
// An exclusive advisory lock (flock) on a file, held until the object goes away or the process
// ends, whichever comes first: a killed holder never leaves it taken.
#include <string>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"

namespace stv {

class FileLock {
 public:
  // Waits for the lock on path (created 0600 when missing) until ctx ends.
  static std::pair<FileLock, Error> acquire(const Context& ctx, const std::string& path);

  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const { return fd_ >= 0; }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace stv
