// Job reports to the server: a start report is tried once, a final one up to three times.
#include "agent/server/server_link.hpp"

namespace stv {

namespace {
inline constexpr int kReportAttempts = 3;
}

void ServerLink::report(const JobReport& r) const {
  // One budget for all attempts: once it is spent, further attempts fail at once.
  Context ctx = Context::background().withTimeout(timing_.reportBudget);
  for (int attempt = 1;; attempt++) {
    if (!call(ctx, "POST", "/api/agent/job", &r)) return;
    if (r.Status == "running" || attempt == kReportAttempts) return;
    if (!ctx.sleepFor(timing_.reportPause)) return;
  }
}

}  // namespace stv
