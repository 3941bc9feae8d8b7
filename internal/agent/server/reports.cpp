// Job reports to the server. A start report is tried once. A final one is kept in the state until
// the server has taken it, and sent in order with those before it: a link that hung while the job
// ended must not leave the server showing the job running for ever. The server keeps one record
// per job id, so a report sent twice (its answer lost) is the same record.
#include <algorithm>

#include "agent/server/server_link.hpp"

namespace stv {

namespace {

inline constexpr int kReportAttempts = 3;

// The report itself refused (not the computer, which a block or a new identity may change, nor a
// failure of the server or the link): sending it again would change nothing.
bool refusedForGood(const Error& err) {
  if (!err.isHttp()) return false;
  const int s = err.status();
  return s == 400 || s == 404 || s == 413 || s == 422;
}

}  // namespace

void ServerLink::report(const JobReport& r) const {
  // One budget for all attempts: once it is spent, further attempts fail at once.
  Context ctx = Context::background().withTimeout(timing_.reportBudget);
  if (r.Status == "running") {
    (void)call(ctx, "POST", "/api/agent/job", &r);  // a start report is not repeated
    return;
  }
  st_.update([&](State& s) {
    auto& unsent = s.UnsentReports;
    unsent.push_back(r);
    if (unsent.size() > kMaxUnsentReports) unsent.erase(unsent.begin(), unsent.end() - kMaxUnsentReports);
  });
  for (int attempt = 1;; attempt++) {
    sendUnsentReports(ctx);
    if (!hasUnsentReports() || attempt == kReportAttempts) return;
    if (!ctx.sleepFor(timing_.reportPause)) return;
  }
}

void ServerLink::sendUnsentReports(const Context& ctx) const {
  for (;;) {
    std::optional<JobReport> oldest;
    st_.view([&](const State& s) {
      if (!s.UnsentReports.empty()) oldest = s.UnsentReports.front();
    });
    if (!oldest) return;
    Error err = call(ctx, "POST", "/api/agent/job", &*oldest);
    if (err && !refusedForGood(err)) return;
    if (err) log_.logf("job report {} refused by the server: {}", oldest->ID, err.message());
    st_.update(
        [&](State& s) { std::erase_if(s.UnsentReports, [&](const JobReport& j) { return j.ID == oldest->ID; }); });
  }
}

bool ServerLink::hasUnsentReports() const {
  bool any = false;
  st_.view([&](const State& s) { any = !s.UnsentReports.empty(); });
  return any;
}

}  // namespace stv
