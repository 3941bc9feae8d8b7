#include "agent/jobs/schedule.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "agent/agent.hpp"
#include "agent_fixture.hpp"

using namespace std::chrono_literals;
using stv::State;
using stv::test::AgentTest;

namespace {

// Central European rules written out, so the test needs no zone database.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

// Unix seconds of a UTC calendar time, worked out without the code under test.
std::int64_t utc(int y, int mo, int d, int h, int mi, int s = 0) {
  // tm counts years from 1900 and months from 0. timegm reads the fields as UTC, so the TZ value
  // set by the fixture does not shift the expected values.
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return static_cast<std::int64_t>(timegm(&t));
}

// Builds an enabled schedule with one folder, the least that nextRun accepts as a schedule. The
// interval is fixed at 6 hours and matters only in interval mode, while the daily time matters
// only in daily mode. A lastRun of 0 stands for a computer that was never backed up.
State scheduled(const std::string& mode, const std::string& daily, std::int64_t lastRun, std::int64_t fails = 0) {
  State s = stv::defaultState();
  s.Config.Enabled = true;
  s.Config.Folders = {"/Users/me/Documents"};
  s.Config.Mode = mode;
  s.Config.DailyTime = daily;
  s.Config.IntervalHours = 6;
  s.LastRun = lastRun;
  s.FailCount = fails;
  return s;
}

class ScheduleMath : public ::testing::Test {
 protected:
  // tzset makes the C library take up the new TZ value. A retry delay inherited from the shell is
  // removed, so that it cannot leak into the tests that count on the default.
  void SetUp() override {
    ::setenv("TZ", kBerlin, 1);
    ::tzset();
    ::unsetenv("STV_RETRY_DELAY");
  }
  void TearDown() override { ::unsetenv("STV_RETRY_DELAY"); }
  stv::LocalZone zone;
  const std::chrono::seconds defaultRetry = stv::kRetryDelayDefault;
};

}  // namespace

TEST_F(ScheduleMath, NoScheduleWhenDisabledOrWithoutFolders) {
  State s = scheduled("daily", "13:00", 0);
  s.Config.Enabled = false;
  // 0 is the answer for "no schedule", so it must not be read as a due time in 1970. A state that
  // was never backed up gives the passed time itself, here 5000.
  EXPECT_EQ(stv::nextRun(s, 5000, zone, defaultRetry), 0);
  s = scheduled("daily", "13:00", 0);
  s.Config.Folders.clear();
  EXPECT_EQ(stv::nextRun(s, 5000, zone, defaultRetry), 0);
  EXPECT_EQ(stv::nextRun(scheduled("interval", "13:00", 0), 5000, zone, defaultRetry), 5000)
      << "never backed up: due now";
}

TEST_F(ScheduleMath, DueTimesFromTheLastRun) {
  const std::int64_t now = utc(2026, 2, 1, 0, 0);  // after every last run below
  struct Case {
    const char* name;
    State state;
    std::int64_t want;
  };
  const Case cases[] = {
      {"daily, 30 s before the time", scheduled("daily", "13:00", utc(2026, 1, 15, 11, 59, 30)),
       utc(2026, 1, 15, 12, 0)},
      {"daily, exactly at the time", scheduled("daily", "13:00", utc(2026, 1, 15, 12, 0)), utc(2026, 1, 16, 12, 0)},
      {"daily, manual run after the time", scheduled("daily", "13:00", utc(2026, 1, 15, 13, 0)),
       utc(2026, 1, 16, 12, 0)},
      {"daily, manual run before the time", scheduled("daily", "13:00", utc(2026, 1, 15, 11, 0)),
       utc(2026, 1, 15, 12, 0)},
      {"daily, just after midnight", scheduled("daily", "00:00", utc(2026, 1, 14, 23, 0, 1)), utc(2026, 1, 15, 23, 0)},
      {"daily, end of month", scheduled("daily", "09:30", utc(2026, 1, 31, 12, 0)), utc(2026, 2, 1, 8, 30)},
      {"interval 6 h", scheduled("interval", "13:00", utc(2026, 1, 15, 7, 17)), utc(2026, 1, 15, 13, 17)},
      {"second failure: retry delay", scheduled("daily", "13:00", utc(2026, 1, 15, 9, 0), 2), utc(2026, 1, 15, 9, 15)},
      {"third failure in interval mode", scheduled("interval", "13:00", utc(2026, 1, 15, 9, 0), 3),
       utc(2026, 1, 15, 9, 15)},
      {"fourth failure: regular schedule", scheduled("daily", "13:00", utc(2026, 1, 15, 9, 0), 4),
       utc(2026, 1, 15, 12, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(stv::nextRun(c.state, now, zone, defaultRetry), c.want) << c.name;
}

// Moments stored while the clock ran ahead count as now once it is put right.
TEST_F(ScheduleMath, AMomentInTheFutureCountsAsNow) {
  const std::int64_t now = utc(2026, 1, 20, 10, 0);
  const std::int64_t ahead = now + 2 * 86400;
  EXPECT_EQ(stv::nextRun(scheduled("interval", "13:00", ahead), now, zone, defaultRetry), now + 6 * 3600);
  EXPECT_EQ(stv::nextRun(scheduled("daily", "13:00", ahead), now, zone, defaultRetry), utc(2026, 1, 20, 12, 0));
  EXPECT_EQ(stv::nextRun(scheduled("daily", "13:00", ahead, 2), now, zone, defaultRetry), now + 15 * 60);
  // A year ahead: the same.
  EXPECT_EQ(stv::nextRun(scheduled("interval", "13:00", now + 365 * 86400), now, zone, defaultRetry), now + 6 * 3600);
}

// A failed backup that ran longer than the delay is retried the delay after it ended, not at once.
TEST_F(ScheduleMath, ARetryWaitsItsDelayAfterTheFailureEnded) {
  const std::int64_t start = utc(2026, 1, 15, 9, 0);
  const auto withLast = [&](const char* type, const char* status, std::int64_t finished) {
    State s = scheduled("daily", "13:00", start, 1);
    stv::LocalJob j;
    j.Type = type;
    j.Status = status;
    j.Started = start;
    j.Finished = finished;
    s.History.push_back(j);
    return s;
  };
  const std::int64_t ended = start + 40 * 60;
  EXPECT_EQ(stv::nextRun(withLast("backup", "failed", ended), ended, zone, defaultRetry), ended + 15 * 60);
  // Only the failure itself counts: a restore since, or an entry that ended before, leaves the start.
  EXPECT_EQ(stv::nextRun(withLast("restore", "success", ended), ended, zone, defaultRetry), start + 15 * 60);
  EXPECT_EQ(stv::nextRun(withLast("backup", "failed", start - 60), ended, zone, defaultRetry), start + 15 * 60);
}

TEST_F(ScheduleMath, DailyTimeStaysOnTheWallClockAcrossDaylightSavingChanges) {
  struct Case {
    const char* name;
    std::int64_t lastRun;
    std::int64_t want;
  };
  const Case cases[] = {
      // 13:00 CET (UTC+1) to 13:00 CEST (UTC+2): 23 hours later.
      {"spring, day before", utc(2026, 3, 28, 12, 0), utc(2026, 3, 29, 11, 0)},
      // Last run 00:30 CET on the day of the change; 13:00 that day is already summer time.
      {"spring, same day", utc(2026, 3, 28, 23, 30), utc(2026, 3, 29, 11, 0)},
      // 13:00 CEST to 13:00 CET: 25 hours later.
      {"autumn, day before", utc(2026, 10, 24, 11, 0), utc(2026, 10, 25, 12, 0)},
      {"autumn, same day", utc(2026, 10, 24, 22, 30), utc(2026, 10, 25, 12, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stv::nextRun(scheduled("daily", "13:00", c.lastRun), c.lastRun, zone, defaultRetry), c.want) << c.name;
  }
  // 02:30 does not exist on the spring day; whatever the zone makes of it lies within the next day.
  std::int64_t last = utc(2026, 3, 28, 2, 0);
  std::int64_t gap = stv::nextRun(scheduled("daily", "02:30", last), last, zone, defaultRetry);
  EXPECT_GT(gap, last);
  EXPECT_LE(gap, last + 24 * 3600);
}

TEST_F(ScheduleMath, RetryDelayFromTheEnvironment) {
  const std::int64_t last = utc(2026, 1, 15, 9, 0);
  struct Case {
    const char* value;  // nullptr: unset
    std::int64_t seconds;
  };
  const Case cases[] = {{nullptr, 900},
                        {"60", 60},
                        {"+60", 60},
                        {"5", 5},
                        {"4", 900},
                        {"-60", 900},
                        {"abc", 900},
                        {"60s", 900},
                        {" 60", 900},
                        {"", 900},
                        {"99999999999999999999", 900}};
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("STV_RETRY_DELAY", c.value, 1);
    } else {
      ::unsetenv("STV_RETRY_DELAY");
    }
    const auto retry = stv::readSettings().retryDelay;
    EXPECT_EQ(retry.count(), c.seconds) << (c.value ? c.value : "unset");
    EXPECT_EQ(stv::nextRun(scheduled("daily", "13:00", last, 1), last, zone, retry), last + c.seconds);
  }
}

namespace {

// The loop runs on time the test moves, with the real waits: 20 s to the first check, then 30 s.
class ScheduleLoopTest : public AgentTest {
 protected:
  ScheduleLoopTest() : AgentTest(1.0) {}

  struct Conditions {
    bool enrolled = true;
    bool online = true;
    bool blocked = false;
    bool busy = false;
  };

  void set(const Conditions& c, const State& s) {
    arrange([&](State& st) {
      st = s;
      st.ComputerID = c.enrolled ? "comp" : "";
      st.Secret = "sec";
    });
    stv::PollResp answer;
    answer.Blocked = c.blocked ? "refused" : "";
    answered(answer);
    if (!c.online) agent->parts().link().lostConnection();
    if (c.busy) {
      startJob();
    } else {
      endJob();
    }
  }

  // Runs the loop for the given number of checks and gives what it queued.
  std::vector<stv::jobReq> run(int checks) {
    const auto& t = agent->parts().timing();
    agent->parts().schedule().start(timed);
    EXPECT_TRUE(time->settle(1));
    for (int i = 0; i < checks; i++) EXPECT_TRUE(time->step(i == 0 ? t.scheduleFirstCheck : t.scheduleEvery, 1));
    agent->parts().schedule().stop();
    // The loop has done its checks: what it queued is there, nothing more is coming.
    std::vector<stv::jobReq> queued;
    while (agent->parts().jobs().waiting() > 0) queued.push_back(*agent->parts().jobs().next(bg));
    return queued;
  }
};

}  // namespace

TEST_F(ScheduleLoopTest, RequestsADueBackupOnlyWhenEnrolledOnlineUnblockedAndIdle) {
  const std::int64_t yesterday = std::time(nullptr) - 86400 - 60;
  struct Case {
    const char* name;
    Conditions cond;
    State state;
    const char* trigger;  // nullptr: no request
  };
  const Case cases[] = {
      {"never backed up", {}, scheduled("daily", "13:00", 0), "schedule"},
      {"missed while off", {}, scheduled("daily", "13:00", yesterday), "schedule"},
      {"after a failure", {}, scheduled("daily", "13:00", yesterday, 2), "retry"},
      {"after four failures", {}, scheduled("interval", "13:00", yesterday, 4), "retry"},
      {"not yet due", {}, scheduled("interval", "13:00", std::time(nullptr)), nullptr},
      {"disabled",
       {},
       [&] {
         State s = scheduled("daily", "13:00", 0);
         s.Config.Enabled = false;
         return s;
       }(),
       nullptr},
      {"not enrolled", {.enrolled = false}, scheduled("daily", "13:00", 0), nullptr},
      {"offline", {.online = false}, scheduled("daily", "13:00", 0), nullptr},
      {"blocked", {.blocked = true}, scheduled("daily", "13:00", 0), nullptr},
      {"a job runs", {.busy = true}, scheduled("daily", "13:00", 0), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set(c.cond, c.state);
    auto queued = run(2);
    if (!c.trigger) {
      EXPECT_TRUE(queued.empty());
      continue;
    }
    ASSERT_EQ(queued.size(), 1u) << "one request, however many checks";
    EXPECT_EQ(queued[0].typ, stv::JobKind::Backup);
    EXPECT_EQ(stv::triggerName(queued[0].trigger), c.trigger);
    EXPECT_EQ(queued[0].commandID, "");
    EXPECT_FALSE(queued[0].restore);
  }
}

TEST_F(ScheduleLoopTest, FirstCheckAfterTheStartDelayThenEveryInterval) {
  const auto& t = agent->parts().timing();
  auto& jobs = agent->parts().jobs();
  set({.online = false}, scheduled("daily", "13:00", 0));
  auto stop = timed.child();
  agent->parts().schedule().start(stop);
  ASSERT_TRUE(time->settle(1));
  ASSERT_TRUE(time->step(t.scheduleFirstCheck / 2, 1));
  answered({});
  // Online before the first check: it requests the backup, at the first check and not before.
  ASSERT_TRUE(time->step(t.scheduleFirstCheck - t.scheduleFirstCheck / 2 - 1ms, 1));
  EXPECT_EQ(jobs.waiting(), 0u);
  ASSERT_TRUE(time->step(1ms, 1));
  ASSERT_TRUE(jobs.next(bg.withTimeout(1s)));
  // Still due (no backup ran to move LastRun): the next check asks again a full interval later.
  ASSERT_TRUE(time->step(t.scheduleEvery - 1ms, 1));
  EXPECT_EQ(jobs.waiting(), 0u);
  ASSERT_TRUE(time->step(1ms, 1));
  EXPECT_TRUE(jobs.next(bg.withTimeout(1s)));
  stop.cancel();
  auto t1 = stv::Clock::now();
  agent->parts().schedule().stop();
  EXPECT_LT(stv::Clock::now() - t1, 2s) << "the loop ends with the stop context";
}

namespace {
class RecoveryTest : public AgentTest {};
}  // namespace

TEST_F(RecoveryTest, ACutOffJobBecomesAFailedHistoryEntry) {
  const std::string backupMsg =
      "Stopped because the computer or Stavenor Backup shut down. The backup continues automatically; files already "
      "uploaded are not sent again.";
  const std::string restoreMsg =
      "Stopped because the computer or Stavenor Backup shut down. Start the restore again; files already restored "
      "are skipped.";
  struct Case {
    std::string inProgress;
    std::int64_t failsBefore, failsAfter;
    std::string message;
  };
  const Case cases[] = {
      {"backup", 0, 1, backupMsg},
      {"backup", 3, 3, backupMsg},
      {"restore", 0, 0, restoreMsg},
      {"restore", 2, 2, restoreMsg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inProgress + " with " + std::to_string(c.failsBefore) + " failures");
    arrange([&](State& s) {
      s.InProgress = c.inProgress;
      s.FailCount = c.failsBefore;
      s.LastRun = 1765000000;
      s.History = {stv::LocalJob{"backup", "success", 1, 2, 3, 4, "older"}};
    });
    std::int64_t before = std::time(nullptr);
    agent->parts().runner().records().recoverInterrupted(agent->parts().log());
    State s = stv::loadStore(dir.path())->get();
    EXPECT_EQ(s.InProgress, "");
    EXPECT_EQ(s.FailCount, c.failsAfter);
    ASSERT_EQ(s.History.size(), 2u);
    const auto& j = s.History.front();
    EXPECT_EQ(j.Type, c.inProgress);
    EXPECT_EQ(j.Status, "failed");
    EXPECT_EQ(j.Started, 1765000000);
    EXPECT_GE(j.Finished, before);
    EXPECT_LE(j.Finished, std::time(nullptr));
    EXPECT_EQ(j.Bytes, 0);
    EXPECT_EQ(j.Files, 0);
    EXPECT_EQ(j.Message, c.message);
    EXPECT_NE(log().find("the last " + c.inProgress + " was cut off (shutdown, crash or power loss)\n"),
              std::string::npos);
  }
  EXPECT_TRUE(server.requests().empty()) << "nothing is reported for a cut-off job";
}

TEST_F(RecoveryTest, NothingHappensWithoutAJobInProgress) {
  agent->parts().runner().records().recoverInterrupted(agent->parts().log());
  EXPECT_EQ(stv::test::modeOf(agent->parts().state().path()), -1) << "no state write";
  EXPECT_EQ(log().find("cut off"), std::string::npos);
}

TEST_F(RecoveryTest, RunRecordsTheCutOffJobBeforeItsLoopsStart) {
  arrange([](State& s) {
    s.InProgress = "backup";
    s.ComputerID = "c";
    s.Secret = "s";
  });
  auto stop = bg.child();
  std::thread run([&] { (void)agent->Run(stop); });  // Run never fails
  // Run is in its wait; the state was settled before any loop could look at it.
  for (int i = 0; i < 200 && agent->parts().state().get().InProgress != ""; i++) std::this_thread::sleep_for(5ms);
  stop.cancel();
  run.join();
  EXPECT_EQ(agent->parts().state().get().History.size(), 1u);
  EXPECT_EQ(agent->parts().state().get().FailCount, 1);
}
