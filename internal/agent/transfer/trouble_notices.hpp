#pragma once
// Tells the person of backups in trouble while the window may be closed, in the system's
// notifications: when backups have failed three times in a row, when none has succeeded for three
// days, and once when one succeeds again after either was told. Each notice comes at most once a
// day; a computer whose backup is off, or has no folders, is told nothing.
#include <chrono>
#include <cstdint>
#include <string>

#include "agent/core/state.hpp"
#include "base/context.hpp"
#include "base/log.hpp"
#include "base/tasks.hpp"

namespace stv {

inline constexpr std::int64_t kFailsToTell = 3;
inline constexpr std::int64_t kNoBackupToTell = 3 * 86400;  // seconds without a successful backup
inline constexpr std::int64_t kNoticeEvery = 86400;         // the least time between two of one kind

inline constexpr const char* kFailingNotice = "Backups are failing. Open Stavenor Backup to see why.";
inline constexpr const char* kNoBackupNotice = "No backup for 3 days. Open Stavenor Backup to see why.";
inline constexpr const char* kRecoveredNotice = "Backups work again.";

struct NoticeOptions {
  // The clock of a backup's end.
  Context clock = Context::background();
  // How long the notification program may take; it is stopped then and the notice is lost.
  Clock::duration showLimit = std::chrono::seconds(10);
};

class TroubleNotices {
 public:
  // st and log are the agent's and outlive the notices.
  TroubleNotices(store& st, Logger& log, NoticeOptions options = {}) : st_(st), log_(log), options_(options) {}
  TroubleNotices(const TroubleNotices&) = delete;
  TroubleNotices& operator=(const TroubleNotices&) = delete;

  // After a backup's outcome is in the state (its FailCount, its LastSuccess).
  void backupEnded(bool succeeded);
  // The schedule's look at the time passed since the last successful backup.
  void scheduleLook(std::int64_t now);

 private:
  enum class Event { Failed, Succeeded, Tick };
  void look(Event e, std::int64_t now);
  // Shown on a thread of its own: the job and the schedule never wait for it.
  void show(const std::string& text);

  store& st_;
  Logger& log_;
  const NoticeOptions options_;
  // Last: going away, it waits for a notice being shown, which is bounded by showLimit.
  TaskGroup showing_{1, 4};
};

}  // namespace stv
