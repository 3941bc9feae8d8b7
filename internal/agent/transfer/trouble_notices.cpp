#include "agent/transfer/trouble_notices.hpp"

#include "agent/machine/notification.hpp"

namespace stv {

namespace {

bool backupOn(const BackupConfig& c) { return c.Enabled && !c.Folders.empty(); }

// A notice last given more than a day ahead of now was stamped by a clock that was wrong, and holds
// nothing back either.
bool mayTellAgain(std::int64_t last, std::int64_t now) {
  return last == 0 || now - last >= kNoticeEvery || last - now >= kNoticeEvery;
}

struct Decision {
  NoticeTimes after;
  const char* text = nullptr;
};

Decision decide(const State& s, std::int64_t now, bool failed, bool succeeded) {
  Decision d{s.Notices};
  NoticeTimes& n = d.after;
  if (!backupOn(s.Config)) {
    // Switched on again later, the days count from then.
    n.OnSince = 0;
    return d;
  }
  if (s.LastSuccess != 0) {
    n.OnSince = 0;
  } else if (n.OnSince == 0) {
    n.OnSince = now;
  }
  auto tell = [&](std::int64_t& last, const char* text) {
    if (!mayTellAgain(last, now)) return;
    last = now;
    d.text = text;
  };
  if (succeeded) {
    // Said once: held back by the day's limit, it is not said later either.
    if (n.TroubleTold) tell(n.RecoveredAt, kRecoveredNotice);
    n.TroubleTold = false;
  } else if (failed) {
    if (s.FailCount < kFailsToTell) return d;
    tell(n.FailingAt, kFailingNotice);
    n.TroubleTold = true;
  } else {
    const std::int64_t since = s.LastSuccess != 0 ? s.LastSuccess : n.OnSince;
    if (now - since < kNoBackupToTell) return d;
    tell(n.NoBackupAt, kNoBackupNotice);
    n.TroubleTold = true;
  }
  return d;
}

}  // namespace

void TroubleNotices::backupEnded(bool succeeded) {
  look(succeeded ? Event::Succeeded : Event::Failed, options_.clock.unixNow());
}

void TroubleNotices::scheduleLook(std::int64_t now) { look(Event::Tick, now); }

void TroubleNotices::look(Event e, std::int64_t now) {
  const bool failed = e == Event::Failed, succeeded = e == Event::Succeeded;
  // Most looks change nothing, and the file is written only for one that does.
  bool changes = false;
  st_.view([&](const State& s) { changes = !(decide(s, now, failed, succeeded).after == s.Notices); });
  if (!changes) return;
  const char* text = nullptr;
  st_.update([&](State& s) {
    Decision d = decide(s, now, failed, succeeded);
    s.Notices = d.after;
    text = d.text;
  });
  if (text) show(text);
}

void TroubleNotices::show(const std::string& text) {
  log_.logf("notification: {}", text);
  const bool queued = showing_.tryRun([this, text] {
    if (!showNotification(text, options_.showLimit)) log_.line("the notification could not be shown");
  });
  if (!queued) log_.line("the notification was dropped: others are still being shown");
}

}  // namespace stv
