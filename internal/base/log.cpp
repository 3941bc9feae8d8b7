#include "base/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace stv {

Error errnoError(const std::string& what, int err) { return Error::fail(what + ": " + std::strerror(err)); }

Logger::~Logger() {
  if (fd_ >= 0) ::close(fd_);
}

Error Logger::open(const std::string& path, long long cutAbove) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError("open " + path, errno);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > cutAbove) {
    if (::ftruncate(fd, 0) != 0) { /* a log that cannot be cut keeps growing; nothing to do */
    }
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return {};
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
  int fd = fd_ >= 0 ? fd_ : STDERR_FILENO;
  // One write per line so that lines from several threads never interleave.
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace stv
