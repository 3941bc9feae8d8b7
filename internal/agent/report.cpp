// Job reports to the server: a start report is tried once, a final one up to three times.
#include "agent/agent.hpp"

namespace stv {

namespace {
inline constexpr int kReportAttempts = 3;
}

void Agent::report(const JobReport& r) const {
  // One budget for all attempts: once it is spent, further attempts fail at once.
  Context ctx = Context::background().withTimeout(timing.reportBudget);
  for (int attempt = 1;; attempt++) {
    if (!call(ctx, "POST", "/api/agent/job", &r)) return;
    if (r.Status == "running" || attempt == kReportAttempts) return;
    if (!ctx.sleepFor(timing.reportPause)) return;
  }
}

}  // namespace stv
