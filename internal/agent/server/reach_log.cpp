#include "agent/server/reach_log.hpp"

#include <fmt/format.h>

namespace stv {

void ReachLog::failed(const Error& err) {
  // A refusal's sentence is the server's; its status is the cause.
  std::string cause = err.isHttp() ? fmt::format("the server answered {}", err.status()) : err.message();
  if (cause == cause_) return;
  log_.logf("{}: {}", cause_.empty() ? "server not reachable" : "server still not reachable", cause);
  cause_ = std::move(cause);
}

void ReachLog::answered() {
  if (cause_.empty()) return;
  log_.logf("server reachable again");
  cause_.clear();
}

}  // namespace stv
