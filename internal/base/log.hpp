#pragma once
// Line logger: "YYYY/MM/DD HH:MM:SS message" per line, local time.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/mutex.hpp"

namespace stv {

class Logger {
 public:
  Logger() = default;
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Opens path for appending (created 0600). Whenever the file is above limit bytes, at open or after
  // a line, it is renamed to path + ".1" (replacing the one before) and a new empty file is started,
  // so at most about twice the limit is kept. A rename that fails leaves the lines in the current file.
  Error open(const std::string& path, long long limit);
  // Logs to standard error when no file is open.
  void line(std::string_view msg) const;

  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) const {
    line(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  void moveAsideIfFull() const STV_REQUIRES(mu_);

  // Held across each write as well, so that no line goes to a file being moved aside or closed.
  mutable Mutex mu_;
  mutable int fd_ STV_GUARDED_BY(mu_) = -1;
  // Counted from the writes rather than asked of the file: nothing else appends to it.
  mutable long long size_ STV_GUARDED_BY(mu_) = 0;
  long long limit_ STV_GUARDED_BY(mu_) = 0;
  std::string path_ STV_GUARDED_BY(mu_);
};

// "YYYY/MM/DD HH:MM:SS " for the given Unix time in the local zone.
std::string logStamp(long long unixSeconds);

}  // namespace stv
