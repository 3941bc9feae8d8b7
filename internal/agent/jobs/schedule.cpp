// The schedule: when the next backup is due.
#include "agent/jobs/schedule.hpp"

#include <algorithm>
#include <string_view>

#include "base/text.hpp"

namespace stv {

namespace {

inline constexpr std::int64_t kEarlyRetries = 3;

// A part of "hh:mm" that cannot be read counts as 0.
int clockPart(std::string_view text) {
  auto v = wholeNumber(text);
  return v && *v >= 0 && *v < 100 ? static_cast<int>(*v) : 0;
}

// A retry waits its delay after the failure, not after the start of a backup that took longer than
// the delay, which would make the retries run back to back.
std::int64_t retryFrom(const State& s) {
  if (s.History.empty()) return s.LastRun;
  const LocalJob& last = s.History.front();
  return last.Type == "backup" && last.Status == "failed" ? std::max(s.LastRun, last.Finished) : s.LastRun;
}

}  // namespace

std::tm LocalZone::civil(std::int64_t unixSeconds) const {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

std::int64_t LocalZone::unixOf(std::tm civil) const {
  civil.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&civil));
}

std::int64_t nextRun(const State& s, std::int64_t now, const LocalZone& zone, std::chrono::seconds retryDelay) {
  if (!s.Config.Enabled || s.Config.Folders.empty()) return 0;
  if (s.LastRun == 0) return now;
  // A moment stored while the clock ran ahead counts as now once it is put right: the next backup
  // is one period away, not the clock's error more.
  if (s.FailCount >= 1 && s.FailCount <= kEarlyRetries) return std::min(retryFrom(s), now) + retryDelay.count();
  const std::int64_t lastRun = std::min(s.LastRun, now);
  if (s.Config.Mode == "interval") return lastRun + s.Config.IntervalHours * 3600;

  std::string_view daily = s.Config.DailyTime;
  auto colon = daily.find(':');
  int hours = clockPart(daily.substr(0, colon));
  int minutes = colon == std::string_view::npos ? 0 : clockPart(daily.substr(colon + 1));
  std::tm day = zone.civil(lastRun);
  day.tm_hour = hours;
  day.tm_min = minutes;
  day.tm_sec = 0;
  std::int64_t candidate = zone.unixOf(day);
  if (candidate > lastRun) return candidate;
  // The same wall-clock time on the next calendar day, whatever daylight saving did overnight.
  day.tm_mday += 1;
  return zone.unixOf(day);
}

}  // namespace stv
