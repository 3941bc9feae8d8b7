#pragma once
// The log's account of the server connection: going offline, each change of cause while offline
// (certificate refused, name not found, refused, timed out, an HTTP status), and coming back, each
// once, so that a failing service leaves more in its log than its start line, and a long outage
// no more than a line per change.
#include <string>

#include "base/error.hpp"
#include "base/log.hpp"

namespace stv {

class ReachLog {
 public:
  explicit ReachLog(const Logger& log) : log_(log) {}

  void failed(const Error& err);
  void answered();

 private:
  const Logger& log_;
  std::string cause_;  // empty while the server answers
};

}  // namespace stv
