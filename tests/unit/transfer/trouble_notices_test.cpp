// The notices of backups in trouble, told through osascript: a recording stand-in on PATH has every
// command line, and the time moves only when a test moves it.
#include "agent/transfer/trouble_notices.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "agent/machine/notification.hpp"
#include "agent/transfer/job_records.hpp"
#include "agent_fixture.hpp"
#include "fake_tools.hpp"
#include "manual_time.hpp"
#include "state_writer.hpp"
#include "temp_dir.hpp"

using namespace std::chrono_literals;
using stv::State;
using stv::test::FakeTools;
using stv::test::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace trouble_notices_test {

constexpr std::int64_t kHour = 3600, kDay = 86400;

const std::string kFailing = stv::kFailingNotice, kNoBackup = stv::kNoBackupNotice, kRecovered = stv::kRecoveredNotice;

// The command line the stand-in records for a notice.
std::string shown(const std::string& text) {
  return "osascript [-e] [on run argv\n"
         "display notification (item 1 of argv) with title \"Stavenor Backup\"\n"
         "end run] [" +
         text + "]";
}

// Waits up to limit (real time) for ok().
template <class F>
bool waitFor(F ok, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A computer whose backup is on and last succeeded an hour ago, with its notices on a clock the test
// moves. A backup's end comes through the job records, as after a real backup.
class Notices : public ::testing::Test {
 protected:
  Notices() {
    EXPECT_FALSE(log.open(dir / "agent.log", 1 << 20));
    tools.addScript("osascript", "exit 0");
    arrange([&](State& s) {
      s.Config.Enabled = true;
      s.Config.Folders = {"/Users/me/Documents"};
      s.LastSuccess = now() - kHour;
    });
    records.tellEndsTo(&notices);
  }

  std::int64_t now() const { return time->unixNow(); }
  void advance(std::int64_t seconds) { time->advance(std::chrono::seconds(seconds)); }
  void arrange(const std::function<void(State&)>& change) { stv::test::StateWriter::update(*st, change); }
  void fail() { records.backupFailed(); }
  void succeed() { records.backupSucceeded(now()); }
  void tick() { notices.scheduleLook(now()); }

  // The notices decided so far, in order: the log has each before it is handed to the thread that
  // shows it, so that none can come later.
  std::vector<std::string> told() const {
    std::vector<std::string> out;
    std::istringstream in(stv::test::readText(dir / "agent.log"));
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find("notification: ");
      if (at != std::string::npos) out.push_back(line.substr(at + 14));
    }
    return out;
  }
  // The command lines run, once there are n.
  std::vector<std::string> runs(std::size_t n) const {
    EXPECT_TRUE(waitFor([&] { return tools.runs().size() >= n; })) << tools.runs().size();
    return tools.runs();
  }
  // Waits until every notice told was shown, each as a command line of its own (its script holds
  // line feeds: 3 recorded lines).
  std::vector<std::string> shownTexts() const {
    const std::size_t n = told().size();
    std::vector<std::string> lines = runs(3 * n), out;
    for (std::size_t i = 0; i + 2 < lines.size(); i += 3)
      out.push_back(lines[i] + "\n" + lines[i + 1] + "\n" + lines[i + 2]);
    return out;
  }

  TempDir dir;
  FakeTools tools;
  stv::Logger log;
  std::unique_ptr<stv::store> st = stv::loadStore(dir.path());
  std::shared_ptr<stv::test::ManualTime> time = std::make_shared<stv::test::ManualTime>();
  stv::TroubleNotices notices{*st, log, {stv::Context::background(time)}};
  stv::JobRecords records{*st};
};

}  // namespace trouble_notices_test

using trouble_notices_test::kDay;
using trouble_notices_test::kHour;
using trouble_notices_test::Notices;
using trouble_notices_test::shown;

TEST_F(Notices, EachTroubleIsToldWithItsTextAndItsRecoveryOnce) {
  fail();
  fail();
  EXPECT_TRUE(told().empty()) << "two failures are not yet trouble";
  fail();
  EXPECT_THAT(told(), ElementsAre(trouble_notices_test::kFailing));
  succeed();
  succeed();
  EXPECT_EQ(told().size(), 2u) << "recovery is said once";

  advance(3 * kDay - 1);
  tick();
  EXPECT_EQ(told().size(), 2u) << "not yet three days";
  advance(1);
  tick();
  advance(kDay);
  succeed();
  EXPECT_THAT(shownTexts(),
              ElementsAre(shown(trouble_notices_test::kFailing), shown(trouble_notices_test::kRecovered),
                          shown(trouble_notices_test::kNoBackup), shown(trouble_notices_test::kRecovered)));
  const stv::NoticeTimes n = st->get().Notices;
  EXPECT_EQ(n.RecoveredAt, now());
  EXPECT_FALSE(n.TroubleTold);
}

// Each case starts with backup on and the last success an hour ago, unless it says otherwise; a step
// moves the clock by its seconds, then does its part.
TEST_F(Notices, EachKindAtMostOnceADay) {
  enum What { Fail, Succeed, Tick, Off, On };
  struct Step {
    std::int64_t after;
    What what;
  };
  struct Case {
    const char* name;
    std::int64_t lastSuccessAgo;  // 0: never backed up
    std::vector<Step> steps;
    std::vector<std::string> want;
    stv::NoticeTimes notices = {};  // as stored before, times relative to the start
  };
  const std::string F = trouble_notices_test::kFailing, N = trouble_notices_test::kNoBackup,
                    R = trouble_notices_test::kRecovered;
  const std::vector<Step> threeFails = {{0, Fail}, {0, Fail}, {0, Fail}};
  auto then = [](std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"failing, however often, once a day",
       kHour,
       then(threeFails, {{kHour, Fail}, {kDay - kHour - 1, Fail}, {1, Fail}, {1, Fail}}),
       {F, F}},
      {"no backup, at every tick, once a day",
       3 * kDay - 60,
       {{0, Tick}, {60, Tick}, {30, Tick}, {kDay - 31, Tick}, {1, Tick}, {30, Tick}},
       {N, N}},
      {"the kinds count apart", 4 * kDay, then(threeFails, {{0, Tick}, {kHour, Tick}}), {F, N}},
      {"recovery once a day, and held back it is not said later",
       4 * kDay,
       then({{0, Tick}, {0, Succeed}}, then(threeFails, {{kHour, Succeed}, {kDay, Succeed}})),
       {N, R, F}},
      {"no recovery without trouble told", kHour, {{0, Fail}, {0, Fail}, {0, Succeed}}, {}},
      {"a notice stamped by a clock more than a day ahead holds nothing back",
       kHour,
       threeFails,
       {F},
       {2 * kDay, 0, 0, 0, false}},
      {"but one stamped less than a day ahead does", kHour, threeFails, {}, {kDay - 1, 0, 0, 0, false}},
      {"never backed up: the days count from when backup was first seen on",
       0,
       {{0, Tick}, {3 * kDay - 1, Tick}, {1, Tick}},
       {N}},
      {"never backed up, switched off and on: from when it was switched on again",
       0,
       {{0, Tick},
        {2 * kDay, Off},
        {0, Tick},
        {kHour, On},
        {0, Tick},
        {2 * kDay, Tick},
        {kDay - kHour, Tick},
        {kHour, Tick}},
       {N}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t start = now();
    const std::size_t toldBefore = told().size();
    stv::NoticeTimes stored = c.notices;
    for (std::int64_t* t : {&stored.FailingAt, &stored.NoBackupAt, &stored.RecoveredAt, &stored.OnSince}) {
      if (*t != 0) *t += start;
    }
    arrange([&](State& s) {
      s.Config.Enabled = true;
      s.FailCount = 0;
      s.LastSuccess = c.lastSuccessAgo == 0 ? 0 : start - c.lastSuccessAgo;
      s.Notices = stored;
    });
    for (const Step& step : c.steps) {
      advance(step.after);
      switch (step.what) {
        case Fail:
          fail();
          break;
        case Succeed:
          succeed();
          break;
        case Tick:
          tick();
          break;
        case Off:
        case On:
          arrange([&](State& s) { s.Config.Enabled = step.what == On; });
          break;
      }
    }
    const std::vector<std::string> all = told();
    EXPECT_THAT(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(toldBefore), all.end()),
                ElementsAreArray(c.want));
    // Apart from the next case's.
    advance(10 * kDay);
  }
}

TEST_F(Notices, NoneWhileBackupIsOffOrHasNoFolders) {
  struct Case {
    const char* name;
    bool enabled;
    bool folders;
  };
  const Case cases[] = {{"backup off", false, true}, {"no folders", true, false}, {"neither", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::int64_t lastSuccessAgo : {std::int64_t{0}, 5 * kDay}) {
      const stv::NoticeTimes before{1, 2, 3, 0, true};  // trouble told long ago, never recovered
      arrange([&](State& s) {
        s.Config.Enabled = c.enabled;
        s.Config.Folders = c.folders ? std::vector<std::string>{"/Users/me/Documents"} : std::vector<std::string>{};
        s.LastSuccess = lastSuccessAgo == 0 ? 0 : now() - lastSuccessAgo;
        s.FailCount = 0;
        s.Notices = before;
      });
      for (int i = 0; i < 4; i++) fail();
      advance(4 * kDay);
      tick();
      succeed();
      tick();
      EXPECT_TRUE(told().empty());
      EXPECT_TRUE(st->get().Notices == before) << "nothing recorded either";
    }
  }
}

TEST_F(Notices, ASlowOrFailingNotificationHoldsNothingUp) {
  const auto at = [&](const char* name) { return stv::test::shQuote(dir / name); };
  {
    // A notice that is shown until the test lets it go.
    tools.addScript("osascript",
                    "echo $$ > " + at("shown.pid") + "\nwhile [ ! -e " + at("go") + " ]; do /bin/sleep 0.05; done");
    stv::TroubleNotices waiting{*st, log, {stv::Context::background(time), 60s}};
    records.tellEndsTo(&waiting);
    for (int i = 0; i < 3; i++) fail();
    ASSERT_TRUE(trouble_notices_test::waitFor([&] { return std::filesystem::exists(dir / "shown.pid"); }));
    const pid_t shownBy = std::stoi(stv::test::readText(dir / "shown.pid"));
    EXPECT_EQ(::kill(shownBy, 0), 0) << "the backup's end came back while the notice is shown";
    EXPECT_EQ(st->get().FailCount, 3);
    stv::test::writeText(dir / "go", "");
  }
  // A notice that never ends is stopped at the limit, and the next one is shown after it.
  tools.addScript("osascript", "[ -e " + at("hung") + " ] && exit 0\n: > " + at("hung") + "\nexec /bin/sleep 600");
  stv::TroubleNotices bounded{*st, log, {stv::Context::background(time), 1s}};
  records.tellEndsTo(&bounded);
  advance(kDay);
  fail();
  advance(3 * kDay);
  bounded.scheduleLook(now());
  EXPECT_THAT(shownTexts(), ElementsAre(shown(trouble_notices_test::kFailing), shown(trouble_notices_test::kFailing),
                                        shown(trouble_notices_test::kNoBackup)));
  EXPECT_TRUE(trouble_notices_test::waitFor(
      [&] { return stv::test::readText(dir / "agent.log").find("could not be shown") != std::string::npos; }));
}

// The platform call and its Linux stand-in: what the agent hands to osascript, the stand-in keeps.
TEST(NotificationStandIn, KeepsTheTitleAndTheTextAsGiven) {
  TempDir d;
  stv::test::ScopedEnv path("PATH", std::string(STV_SOURCE_DIR) + "/platform/linux:/usr/bin:/bin");
  stv::test::ScopedEnv file("STV_STANDIN_NOTIFICATIONS", d / "notifications");
  const std::string text = "Backups \"work\" again: a\\b";
  ASSERT_TRUE(stv::showNotification(text, 20s));
  EXPECT_EQ(stv::test::readText(d / "notifications"), "Stavenor Backup: " + text + "\n");
}

// The agent's own parts tell the notices of a backup's end and of the schedule's looks.
class AgentNotices : public stv::test::AgentTest {
 protected:
  FakeTools tools;
};

TEST_F(AgentNotices, BackupsEndsAndTheScheduleTellThem) {
  tools.addScript("osascript", "exit 0");
  enroll();
  arrange([](State& s) {
    s.Config.Enabled = true;
    s.Config.Folders = {"/Users/me/Documents"};
  });
  stv::AgentParts& p = agent->parts();
  for (int i = 0; i < 3; i++) p.runner().records().backupFailed();
  EXPECT_TRUE(trouble_notices_test::waitFor([&] { return tools.runs().size() == 3; })) << tools.runs().size();
  EXPECT_EQ(tools.runs().back(), "end run] [" + trouble_notices_test::kFailing + "]");

  // Busy, the schedule looks at nothing; idle, it tells of the days without a backup.
  const std::int64_t now = std::time(nullptr);
  arrange([&](State& s) { s.LastSuccess = now - 4 * kDay; });
  const stv::Context job = startJob();
  (void)job;
  p.schedule().checkOnce(now);
  EXPECT_EQ(p.state().get().Notices.NoBackupAt, 0);
  endJob();
  p.schedule().checkOnce(now);
  EXPECT_EQ(p.state().get().Notices.NoBackupAt, now);
  EXPECT_TRUE(trouble_notices_test::waitFor([&] { return tools.runs().size() == 6; })) << tools.runs().size();
  EXPECT_EQ(tools.runs().back(), "end run] [" + trouble_notices_test::kNoBackup + "]");
}
