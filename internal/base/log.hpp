#pragma once
// Line logger: "YYYY/MM/DD HH:MM:SS message" per line, local time.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace stv {

class Logger {
 public:
  Logger() = default;
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Opens path for appending (created 0600); a file above cutAbove bytes is emptied first.
  Error open(const std::string& path, long long cutAbove);
  // Logs to standard error when no file is open.
  void line(std::string_view msg) const;

  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) const {
    line(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  int fd_ = -1;
};

// "YYYY/MM/DD HH:MM:SS " for the given Unix time in the local zone.
std::string logStamp(long long unixSeconds);

}  // namespace stv
