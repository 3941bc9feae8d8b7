#include "devserver/faults.hpp"

namespace stv::dev {

using json::field;

const json::Fields<FaultRule>& FaultRule::jsonFields() {
  static const json::Fields<FaultRule> f{
      field("path", &FaultRule::Path),
      field("count", &FaultRule::Count),
      field("status", &FaultRule::Status),
      field("error", &FaultRule::Error),
      field("delay_ms", &FaultRule::DelayMs),
      field("broken_body", &FaultRule::BrokenBody),
      field("short_body", &FaultRule::ShortBody),
  };
  return f;
}

namespace {

// Two minutes. The sentence in add() repeats the number, so the two must change together.
constexpr std::int64_t kMaxDelayMs = 120'000;

bool agentPath(const std::string& p) { return p.starts_with("/api/agent/") || p.starts_with("/dl/"); }

}  // namespace

Error Faults::add(FaultRule rule) {
  if (!agentPath(rule.Path)) return Error::http(400, "A fault needs a path below /api/agent/ or /dl/.");
  if (rule.Count < 1) return Error::http(400, "A fault needs a count of at least 1.");
  if (rule.Status != 0 && (rule.Status < 200 || rule.Status > 599)) {
    return Error::http(400, "A fault status must lie between 200 and 599.");
  }
  if (rule.DelayMs < 0 || rule.DelayMs > kMaxDelayMs) {
    return Error::http(400, "A fault delay must lie between 0 and 120000 milliseconds.");
  }
  if (rule.Status == 0 && rule.DelayMs == 0 && !rule.BrokenBody && !rule.ShortBody) {
    return Error::http(400, "A fault needs a status, a delay, a broken body or a short body.");
  }
  if (rule.ShortBody && (rule.Status != 0 || rule.BrokenBody)) {
    return Error::http(400, "A short body is the real answer cut off: it takes no status or broken body.");
  }
  MutexLock lk(mu_);
  rules_.push_back(std::move(rule));
  return {};
}

std::vector<FaultRule> Faults::list() const {
  MutexLock lk(mu_);
  return rules_;
}

void Faults::clear() {
  MutexLock lk(mu_);
  rules_.clear();
}

std::optional<FaultRule> Faults::take(const std::string& path) {
  MutexLock lk(mu_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (it->Path != path) continue;
    FaultRule used = *it;
    if (--it->Count == 0) rules_.erase(it);
    return used;
  }
  return std::nullopt;
}

}  // namespace stv::dev
