#include "base/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace stv {

Error errnoError(const std::string& what, int err) { return Error::fail(what + ": " + std::strerror(err)); }

namespace {

// -1 with errno on failure.
int openForAppend(const std::string& path, long long& size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  size = ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  return fd;
}

}  // namespace

Logger::~Logger() {
  if (fd_ >= 0) ::close(fd_);
}

Error Logger::open(const std::string& path, long long limit) {
  long long size = 0;
  int fd = openForAppend(path, size);
  if (fd < 0) return errnoError("open " + path, errno);
  MutexLock lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  size_ = size;
  limit_ = limit;
  path_ = path;
  moveAsideIfFull();
  return {};
}

void Logger::moveAsideIfFull() const {
  if (fd_ < 0 || size_ <= limit_) return;
  const std::string previous = path_ + ".1";
  bool moved = ::rename(path_.c_str(), previous.c_str()) == 0;
  // Gone from under us (or left under the old name by a failed reopen): nothing to move, start anew.
  // Any other failure keeps the current file; the next line tries again.
  if (!moved && errno != ENOENT) return;
  long long size = 0;
  int fd = openForAppend(path_, size);
  if (fd < 0) {
    // Lines keep going to the moved file, under its own name again if it can be.
    if (moved) ::rename(previous.c_str(), path_.c_str());
    return;
  }
  ::close(fd_);
  fd_ = fd;
  size_ = size;
}

std::string logStamp(long long unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void Logger::line(std::string_view msg) const {
  std::string out = logStamp(std::time(nullptr));
  out.append(msg);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  MutexLock lock(mu_);
  const bool toFile = fd_ >= 0;
  int fd = toFile ? fd_ : STDERR_FILENO;
  // One write per line so that lines from several threads never interleave.
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
    if (toFile) size_ += n;
  }
  moveAsideIfFull();
}

}  // namespace stv
