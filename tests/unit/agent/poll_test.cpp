/*
 * Drives the agent's poll loop against a scripted server and checks what each poll sends, how long
 * the loop waits before the next one, and what an answer does to the live session and the stored
 * state. Tests queue answers with polls.script before the poll that is to take them; a poll beyond
 * the queue gets the server's ordinary good answer. One fixture runs the loop on real time with
 * shortened waits, a second on a clock that the test moves, so that waits can be checked exactly,
 * and a third calls pollOnce itself with no loop running. A running loop is stopped before the
 * fixture under it is taken down.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "agent/agent.hpp"
#include "agent_fixture.hpp"
#include "http_date_text.hpp"
#include "poll_server.hpp"
#include "text_search.hpp"

using namespace std::chrono_literals;
using stv::Clock;
using stv::State;
using stv::test::AgentTest;
using stv::test::occurrences;
using stv::test::PollServer;
using stv::test::SeenPoll;

namespace {

using ms = std::chrono::milliseconds;

// Cut to whole milliseconds, and negative if b was seen before a, so pass the earlier poll first.
ms gap(const SeenPoll& a, const SeenPoll& b) { return std::chrono::duration_cast<ms>(b.at - a.at); }

template <class F>
bool eventuallyTrue(F ok) {
  for (int i = 0; i < 500 && !ok(); i++) std::this_thread::sleep_for(10ms);
  return ok();
}

// Runs the loop on real time with its waits scaled down: at 0.01 the first back-off of 5 s lasts
// about 50 ms. Waits that a test writes into options.timing itself are not scaled.
class PollLoopTest : public AgentTest {
 protected:
  // Each random wait at its ceiling, unless a test draws otherwise.
  explicit PollLoopTest(double timeScale = 0.01) : AgentTest(timeScale) {
    // Set in the constructor, so the agent that SetUp makes already has it. A test that changes
    // options later has to call makeAgent() for the change to count.
    options.randomUnit = [] { return 1.0; };
  }
  // The loop still uses the agent and the server, so it has to end before the base class takes
  // them down.
  void TearDown() override {
    stopLoop();
    AgentTest::TearDown();
  }

  // On the real clock, or below timed on the time the test moves.
  void startLoop(const stv::Context& parent) {
    // A child context lets stopLoop end the loop alone; parent stays usable, for instance for a
    // later pollOnce(bg, ...).
    stop_ = parent.child();
    agent->parts().poll().start(stop_);
  }
  void startLoop() { startLoop(bg); }
  void stopLoop() {
    // Cancelled before stop(), so that a loop in the middle of a wait or a held poll is told to
    // leave it. Tests may call stopLoop themselves, and TearDown then calls it a second time.
    stop_.cancel();
    // There is no agent if SetUp ended before making one.
    if (agent) agent->parts().poll().stop();
  }
  bool isOnline() { return session().online; }

  // Built on the server of the base fixture, and as a member of the derived class it is destroyed
  // before that server.
  PollServer polls{server};

 private:
  stv::Context stop_ = stv::Context::background();
};

// The real waits, on time the test moves: each back-off is seen to the millisecond.
class BackOffTest : public PollLoopTest {
 protected:
  BackOffTest() : PollLoopTest(1.0) {}

  // Starts the loop and waits for its first poll's answer.
  void startMoved() {
    startLoop(timed);
    // A failed ASSERT in this helper leaves only the helper; the calling test goes on.
    ASSERT_EQ(polls.waitFor(1).size(), 1u);
    // The server sees a poll before the agent has dealt with its answer. Time may move only once
    // the loop has begun its next wait, or that wait would be counted from a later moment and end
    // late.
    ASSERT_TRUE(time->settle(1));
  }
  // The next poll comes once time has moved on by exactly d since the last one's answer.
  void expectNextPollAfter(double seconds, const std::string& what) {
    const auto d = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // Taken before time moves, so that a poll that comes too early is counted against it.
    const std::size_t n = polls.polls().size();
    // For a wait of 2.5 s this moves 2,499 ms, at which the count must be unchanged; the last
    // millisecond below must then bring the poll.
    ASSERT_TRUE(time->step(d - 1ms, 1)) << what;
    EXPECT_EQ(polls.polls().size(), n) << what << ": not a moment before";
    // Here time only moves, and the poll is awaited on the server first. The settle after it waits
    // until the loop is in its next wait, so calls of this helper can follow one another directly.
    time->advance(1ms);
    ASSERT_EQ(polls.waitFor(n + 1).size(), n + 1) << what;
    ASSERT_TRUE(time->settle(1)) << what;
  }
  // Moves time on a second at a time until the next poll; gives the seconds it took (0: none
  // within limit).
  int secondsToNextPoll(int limit) {
    const std::size_t n = polls.polls().size();
    for (int s = 1; s <= limit; s++) {
      // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. The
      // result is rounded up to whole seconds: a wait of 3.2 s gives 4.
      EXPECT_TRUE(time->step(1s, 1));
      if (polls.polls().size() > n) return s;
    }
    return 0;
  }
};

}  // namespace

TEST_F(PollLoopTest, FirstPollIsShortThenLongPollsFollowAtOnce) {
  enroll();
  startLoop();
  auto seen = polls.waitFor(4);
  stopLoop();
  // At least four: the loop runs freely on real time and may have sent another before it was
  // looked at.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_FALSE(seen[0].wait) << "the agent starts offline";
  EXPECT_FALSE(seen[0].needCreds);
  for (size_t i = 1; i < 4; i++) {
    EXPECT_TRUE(seen[i].wait);
    EXPECT_FALSE(seen[i].needCreds);
    // Only the server's hold separates long polls.
    EXPECT_LT(gap(seen[i - 1], seen[i]), polls.hold() + 500ms);
  }
  // The header joins the computer's ID and its secret, as enrolled, with a dot.
  EXPECT_EQ(seen[0].authorization, "Bearer comp-1.s3cret");
  EXPECT_EQ(seen[0].state.value("os", ""), "darwin");
  EXPECT_TRUE(isOnline());
}

TEST_F(BackOffTest, BackOffDoublesUpToEightyAndOneSuccessResetsIt) {
  enroll();
  // Eight answers are scripted for nine polls: polls 1 to 6 fail, poll 7 succeeds, poll 8 fails
  // and poll 9 gets the ordinary answer.
  for (int i = 0; i < 6; i++) polls.script(500, R"({"error":"down"})");
  polls.script(200, "{}");
  polls.script(500, "{}");
  startMoved();
  // The ceiling starts at 5 and doubles with each failure in a row. The sixth would give 160 and
  // is held at 80.
  const double waits[] = {5, 10, 20, 40, 80, 80};
  for (int i = 0; i < 6; i++) expectNextPollAfter(waits[i], "wait " + std::to_string(i));
  // Poll 7 succeeded: poll 8 follows after the floor between polls, as a long poll; its failure
  // waits 5 again.
  expectNextPollAfter(1, "after the success");
  expectNextPollAfter(5, "after the next failure");
  stopLoop();
  auto seen = polls.polls();
  ASSERT_GE(seen.size(), 9u);
  EXPECT_FALSE(seen[6].wait) << "refusals leave the agent offline";
  EXPECT_TRUE(seen[7].wait);
}

// A server, or a balancer before it, that answers every long poll at once with nothing gets the
// next one after a back-off whose ceiling doubles, not in a loop of full state reports.
TEST_F(BackOffTest, LongPollsAnsweredAtOnceWithNothingAreBackedOffFrom) {
  enroll();
  // With no hold, a long poll that has nothing to report is answered at once, so the server no
  // longer spaces the polls.
  polls.setHold(0ms);
  startMoved();
  // The first poll is short, and an empty answer to a short poll is ordinary, so only the floor of
  // 1 s follows it. The back-off starts with poll 2, the first long one.
  expectNextPollAfter(1, "the floor between polls");
  const double waits[] = {5, 10, 20, 40};
  for (int i = 0; i < 4; i++) expectNextPollAfter(waits[i], "wait " + std::to_string(i));
  stopLoop();
  auto seen = polls.polls();
  ASSERT_GE(seen.size(), 6u);
  EXPECT_FALSE(seen[0].wait);
  // Backing off here does not mean offline: the polls stay long.
  for (int i = 1; i < 6; i++) EXPECT_TRUE(seen[i].wait) << i;
}

// Full jitter: each back-off is drawn below its ceiling, never below the floor between polls.
TEST_F(BackOffTest, BackOffsAreDrawnBelowTheirCeilingAndAboveTheFloor) {
  const double draws[] = {0.5, 0.0, 0.25, 1.0};
  // The counter is held by pointer because a std::atomic cannot be copied, and copies of the
  // lambda must go on drawing from one sequence.
  auto next = std::make_shared<std::atomic<int>>(0);
  options.randomUnit = [next, draws] { return draws[next->fetch_add(1) % 4]; };
  // The agent made in SetUp was built with the old randomUnit; the new draws need a new agent.
  makeAgent();
  enroll();
  for (int i = 0; i < 4; i++) polls.script(500, R"({"error":"down"})");
  startMoved();
  // The ceiling doubles with each failure, whatever was drawn: the third wait is a quarter of 20
  // although the second draw was 0.
  const double waits[] = {2.5, 1, 5, 40};  // 5 × 0.5, the floor, 20 × 0.25, 40 × 1
  for (int i = 0; i < 4; i++) expectNextPollAfter(waits[i], "wait " + std::to_string(i));
}

// Retry-After on 429 and 503, as seconds or a date, is the next wait (unscaled: it is the
// server's); on another status it is a plain back-off.
TEST_F(BackOffTest, RetryAfterOfABusyServerIsTheNextWait) {
  enroll();
  // time() drops the fraction of the second, so the date lies between 3 and 4 s ahead at this
  // point.
  const std::string date = stv::test::httpDate(::time(nullptr) + 4);
  polls.script(503, R"({"error":"busy"})", {{"Retry-After", "2"}});
  polls.script(429, "{}", {{"Retry-After", date}});
  polls.script(500, "{}", {{"Retry-After", "30"}});
  startMoved();
  expectNextPollAfter(2, "Retry-After in seconds");
  // Moving the test's clock by 2 s takes hardly any real time, so the date is still ahead when the
  // 429 is answered. What is left of it, rounded up to whole seconds, is 3 or 4.
  const int untilDate = secondsToNextPoll(10);
  EXPECT_GE(untilDate, 3) << "the date was 4 s ahead when written, to the second";
  EXPECT_LE(untilDate, 4);
  // This is the third failure in a row, so a plain back-off is at most 20 s, which a limit below
  // 30 tells apart from the header's 30.
  const int plain = secondsToNextPoll(80);
  EXPECT_GT(plain, 0);
  EXPECT_LT(plain, 30) << "a 500's Retry-After is not the wait: a plain back-off is";
}

// Offline, each change of cause is one log line, not one per failed poll; coming back is one more.
TEST_F(BackOffTest, TheLogSaysWhyThePollsFailOncePerCause) {
  enroll();
  // Polls 1 to 3 fail with one cause and polls 4 and 5 with another, so each cause gives one line.
  // Poll 6 succeeds and gives the third; waiting for poll 7 makes sure that the answer to poll 6
  // has been dealt with.
  for (int i = 0; i < 3; i++) polls.script(503, R"({"error":"busy"})");
  for (int i = 0; i < 2; i++) polls.script(200, "not JSON");
  startMoved();
  // Each move past the longest back-off brings one more poll.
  while (polls.polls().size() < 7) ASSERT_TRUE(time->step(80s, 1));
  stopLoop();
  const std::string text = log();
  EXPECT_EQ(occurrences(text, "server not reachable: the server answered 503"), 1u) << text;
  EXPECT_EQ(occurrences(text, "server still not reachable: "), 1u) << text;
  EXPECT_EQ(occurrences(text, "server reachable again"), 1u) << text;
  EXPECT_LT(text.find("answered 503"), text.find("still not reachable")) << text;
}

TEST_F(PollLoopTest, LostConnectionGoesOfflineWithASentenceAndSuccessClearsIt) {
  enroll();
  polls.script(200, "{}");
  polls.script(200, "this is not JSON");
  startLoop();
  polls.waitFor(2);
  // waitFor returns when the second request has arrived, before the agent has read its answer, so
  // the session is watched for up to 200 ms. The looks are close together because offline lasts
  // only for the scaled back-off.
  for (int i = 0; i < 100 && isOnline(); i++) std::this_thread::sleep_for(2ms);
  {
    const stv::Session s = session();
    EXPECT_FALSE(s.online);
    // An answer that cannot be read counts as no connection, although the server did answer with
    // 200.
    EXPECT_EQ(s.lastError, "No connection to Stavenor. Trying again.");
  }
  auto seen = polls.waitFor(3);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_FALSE(seen[2].wait) << "offline: a short poll";
  for (int i = 0; i < 100 && !isOnline(); i++) std::this_thread::sleep_for(2ms);
  const stv::Session s = session();
  EXPECT_TRUE(s.online);
  EXPECT_EQ(s.lastError, "");
}

TEST_F(PollLoopTest, ADeeplyNestedAnswerIsUnreadableNotACrash) {
  enroll();
  // Valid JSON, 140,000 levels deep: copying it level by level would overflow the stack.
  const std::string deep = std::string(140000, '[') + std::string(140000, ']');
  // The brackets are all closed after the nested part, so the text is well-formed and only its
  // depth can be the reason to turn it away.
  polls.script(200, R"({"commands":[{"id":"c1","type":"restore","params":{"items":)" + deep + "}}]}");
  startLoop();
  // A stack overflow would end the whole test program, so a second poll is itself the proof that
  // the answer was survived.
  auto seen = polls.waitFor(2);
  ASSERT_GE(seen.size(), 2u) << "the loop goes on polling";
  EXPECT_FALSE(seen[1].wait) << "an unreadable answer leaves the agent offline";
}

TEST_F(PollLoopTest, AWakeSignalCutsTheBackOffShort) {
  // A real 5 s, since it is set after the scaling: far enough from the 2 s bound below to tell a
  // cut wait from one that ran out.
  options.timing.backoffFirst = 5s;
  makeAgent();
  enroll();
  polls.script(500, "{}");
  startLoop();
  polls.waitFor(1);
  // Gives the agent time to take the answer and start its back-off, so that the kick meets a wait
  // in progress.
  std::this_thread::sleep_for(50ms);
  auto kicked = Clock::now();
  agent->parts().wake().kick();
  auto seen = polls.waitFor(2, 4s);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_LT(seen[1].at - kicked, 2s) << "the back-off would last 5 s";
}

TEST_F(PollLoopTest, NotEnrolledWaitsAndAWakeSignalStartsPollingAtOnce) {
  options.timing.notEnrolledWait = 5s;
  makeAgent();
  startLoop();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(polls.polls().empty());
  // Enrolling does not end the wait by itself; the kick after it does, and by then there is an
  // identity to poll with.
  enroll();
  auto kicked = Clock::now();
  agent->parts().wake().kick();
  auto seen = polls.waitFor(1, 4s);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_LT(seen[0].at - kicked, 2s) << "the wait would last 5 s";
}

TEST_F(BackOffTest, NotEnrolledRechecksAfterItsWait) {
  const Clock::duration wait = agent->parts().timing().notEnrolledWait;
  // Not startMoved: an agent without an identity sends no first poll to wait for, only a wait to
  // settle on.
  startLoop(timed);
  ASSERT_TRUE(time->settle(1));
  // The rest of the wait is taken below as a difference, so that the parts add up exactly even if
  // it does not divide by three.
  ASSERT_TRUE(time->step(wait / 3, 1));
  enroll();
  // The first wait ends at its end, after enrolling; not a second full wait later.
  ASSERT_TRUE(time->step(wait - wait / 3 - 1ms, 1));
  EXPECT_TRUE(polls.polls().empty());
  time->advance(1ms);
  EXPECT_EQ(polls.waitFor(1).size(), 1u);
}

TEST_F(BackOffTest, DuringAJobShortPollsEveryFourSecondsAndWakeSignalsDoNotHurryThem) {
  enroll();
  startJob();
  startMoved();
  // Sent during the pause after the first poll. The first check below would find a poll too early
  // if the loop heeded it.
  agent->parts().wake().kick();
  for (int i = 1; i < 4; i++) expectNextPollAfter(4, "poll " + std::to_string(i));
  stopLoop();
  const auto seen = polls.polls();
  ASSERT_GE(seen.size(), 4u);
  // Short even though the first answer has put the agent online: while a job runs, online alone
  // does not make a poll long.
  for (size_t i = 0; i < 4; i++) EXPECT_FALSE(seen[i].wait) << i;
}

TEST_F(BackOffTest, AJobsEndCutsThePauseOfItsPollsShort) {
  enroll();
  startJob();
  startMoved();
  const std::size_t n = polls.polls().size();
  // One of the four seconds has passed, so any poll after this cut the pause short.
  ASSERT_TRUE(time->step(1s, 1));
  EXPECT_EQ(polls.polls().size(), n) << "the job still runs";
  endJob();
  // Kicked after the job has ended, because during a job the pause does not heed the signal. Time
  // is not moved again, so nothing but the signal can bring the next poll.
  agent->parts().wake().kick();
  EXPECT_EQ(polls.waitFor(n + 1).size(), n + 1) << "the next poll comes without the rest of the pause";
  stopLoop();
}

TEST_F(PollLoopTest, RefusalBlocksCancelsTheJobDropsCredentialsUntilASuccessfulPoll) {
  options.timing.busyPollPause = 10ms;
  makeAgent();
  enroll();
  std::atomic<int> cancels{0};
  startJob().onCancel([&] { cancels++; });
  // Credentials held, while offline.
  giveCreds({});
  // giveCreds leaves the session online, so the connection is marked as lost afterwards; this
  // keeps the credentials, and the refusal can then be seen to drop them and to leave online as it
  // was.
  agent->parts().link().lostConnection();
  polls.script(403, R"({"error":"Backups for this computer are paused."})");
  ASSERT_TRUE(agent->parts().poll().pollOnce(bg, false, false).isHttp());
  {
    const stv::Session s = session();
    EXPECT_EQ(s.blocked, "refused");
    EXPECT_EQ(s.blockedText, "Backups for this computer are paused.");
    EXPECT_FALSE(s.creds);
    EXPECT_FALSE(s.online) << "a refusal does not change online";
  }
  // The job's cancel handler has already run when pollOnce returns.
  EXPECT_EQ(cancels, 1);
  // A block the server states is kept; an answer without one lifts it.
  polls.script(200, R"({"blocked":"quota","blocked_text":"Storage quota reached."})");
  // An answer that states a block is still a successful poll, hence no error.
  ASSERT_FALSE(agent->parts().poll().pollOnce(bg, false, false));
  {
    const stv::Session s = session();
    EXPECT_EQ(s.blocked, "quota");
    EXPECT_EQ(s.blockedText, "Storage quota reached.");
  }
  ASSERT_FALSE(agent->parts().poll().pollOnce(bg, false, false));
  const stv::Session s = session();
  EXPECT_EQ(s.blocked, "");
  EXPECT_EQ(s.blockedText, "");
  EXPECT_TRUE(s.online);
}

TEST_F(PollLoopTest, RemovalForgetsTheIdentityAndTheLoopStopsPolling) {
  arrange([](State& s) {
    s.ComputerID = "comp-1";
    s.Secret = "s3cret";
    s.ComputerName = "Mac of Kim";
    s.ConfigRev = 4;
    s.History = {stv::LocalJob{"backup", "success", 1, 2, 3, 4, "kept"}};
  });
  std::atomic<int> cancels{0};
  startJob().onCancel([&] { cancels++; });
  giveCreds({});
  // Online beforehand, so that offline at the end is the work of the removal; unlike a refusal, it
  // does change online.
  ASSERT_TRUE(session().online);
  polls.script(410, R"({"error":"This computer was removed."})");
  startLoop();
  polls.waitFor(1);
  // Leaves room for further polls, had the loop gone on.
  std::this_thread::sleep_for(scaled(20));
  stopLoop();
  EXPECT_EQ(polls.polls().size(), 1u) << "not enrolled any more: no further polls";
  // Read afresh from the directory, so this checks what was written and not only what the agent
  // holds. Only the identity is cleared; name, revision and history stay.
  State s = stv::loadStore(dir.path())->get();
  EXPECT_EQ(s.ComputerID, "");
  EXPECT_EQ(s.Secret, "");
  EXPECT_EQ(s.ComputerName, "Mac of Kim");
  EXPECT_EQ(s.ConfigRev, 4);
  EXPECT_EQ(s.History.size(), 1u);
  {
    const stv::Session live = session();
    EXPECT_TRUE(live.revoked);
    EXPECT_FALSE(live.online);
    EXPECT_FALSE(live.creds);
  }
  EXPECT_EQ(cancels, 1);
  EXPECT_NE(log().find("disconnected by the server: This computer was removed.\n"), std::string::npos) << log();
  EXPECT_EQ(log().find("s3cret"), std::string::npos);
}

namespace {
// Each poll here is a direct call of pollOnce on the test's own thread, so its effects can be
// checked as soon as it returns and no poll comes in between.
class PollAnswerTest : public PollLoopTest {
 protected:
  void SetUp() override {
    PollLoopTest::SetUp();
    enroll();
  }
  bool stateFileExists() const { return stv::test::modeOf(agent->parts().state().path()) != -1; }
};
}  // namespace

TEST_F(PollAnswerTest, SettingsAreAdoptedNormalisedWithTheirRevisionAndPlace) {
  // Values out of range are replaced and not refused: excludes null becomes an empty list, mode
  // weekly becomes daily, 25:00 becomes 13:00, an interval of 0 becomes 6 and a limit of -3
  // becomes 0.
  polls.script(200, R"({"config_rev":7,"place":"Berlin office","computer_name":"Mac of Kim","org_name":"Acme",
    "config":{"enabled":true,"folders":["/Users/kim/Documents"],"excludes":null,"mode":"weekly","daily_time":"25:00",
              "interval_hours":0,"bwlimit_kbps":-3,"allow_local_restore":true}})");
  ASSERT_FALSE(agent->parts().poll().pollOnce(bg, false, false));
  State s = stv::loadStore(dir.path())->get();
  EXPECT_EQ(s.ConfigRev, 7);
  EXPECT_EQ(s.Place, "Berlin office");
  EXPECT_EQ(s.ComputerName, "Mac of Kim");
  EXPECT_EQ(s.OrgName, "Acme");
  EXPECT_EQ(stv::json::encode(s.Config),
            R"({"enabled":true,"folders":["/Users/kim/Documents"],"excludes":[],"mode":"daily","daily_time":"13:00",)"
            R"("interval_hours":6,"bwlimit_kbps":0,"allow_local_restore":true})");

  // Without settings, neither a new revision nor a new place is taken.
  polls.script(200, R"({"config_rev":9,"place":"Elsewhere","computer_name":"Mac of Kim","org_name":"Acme"})");
  ASSERT_FALSE(agent->parts().poll().pollOnce(bg, false, false));
  s = agent->parts().state().get();
  EXPECT_EQ(s.ConfigRev, 7);
  EXPECT_EQ(s.Place, "Berlin office");

  // The poll answered with revision 9 had been sent before that answer came; only a later poll can
  // show that 9 was not taken up.
  ASSERT_FALSE(agent->parts().poll().pollOnce(bg, false, false));
  EXPECT_EQ(polls.polls().back().configRev, 7) << "the stored revision is reported";
}

TEST_F(PollAnswerTest, UnchangedNamesWithoutSettingsWriteNothing) {
  polls.script(200, R"({"computer_name":"Mac of Kim","org_name":"Acme"})");
  ASSERT_FALSE(agent->parts().poll().pollOnce(bg, false, false));
  ASSERT_EQ(agent->parts().state().get().ComputerName, "Mac of Kim");
  ::unlink(agent->parts().state().path().c_str());
  // The state file has just been deleted, so a write would bring it back. Revision and place come
  // without settings here and are no reason to write either.
  polls.script(200, R"({"computer_name":"Mac of Kim","org_name":"Acme","config_rev":3,"place":"P"})");
  ASSERT_FALSE(agent->parts().poll().pollOnce(bg, false, false));
  EXPECT_FALSE(stateFileExists());
  // A renamed computer is written; so is an empty name that comes with settings.
  polls.script(200, R"({"computer_name":"Kim's Mac","org_name":"Acme"})");
  ASSERT_FALSE(agent->parts().poll().pollOnce(bg, false, false));
  EXPECT_EQ(stv::loadStore(dir.path())->get().ComputerName, "Kim's Mac");
  // The computer's name is left out, which reads as an empty name.
  polls.script(200, R"({"org_name":"Acme","config":{"enabled":true}})");
  ASSERT_FALSE(agent->parts().poll().pollOnce(bg, false, false));
  EXPECT_EQ(agent->parts().state().get().ComputerName, "");
}

TEST_F(PollAnswerTest, CredentialsArrivePersistAndAreDroppedWhenThePrefixMoves) {
  auto held = [&] { return session().creds; };
  polls.script(200, R"({"storage":{"bucket":"b","prefix":"org/c1","access_key":"AK","secret_key":"SK"}})");
  ASSERT_FALSE(agent->parts().poll().pollOnce(bg, false, false));
  auto first = held();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->AccessKey, "AK");
  // No prefix, an empty one and the one already held all mean that nothing has moved.
  for (const char* body : {R"({})", R"({"prefix":""})", R"({"prefix":"org/c1"})"}) {
    polls.script(200, body);
    ASSERT_FALSE(agent->parts().poll().pollOnce(bg, false, false));
    EXPECT_EQ(held(), first) << body;
  }
  // A new prefix without new storage: the keys held belong to the old place and must not be used
  // for this one.
  polls.script(200, R"({"prefix":"org/c2"})");
  ASSERT_FALSE(agent->parts().poll().pollOnce(bg, false, false));
  EXPECT_FALSE(held());
  EXPECT_EQ(first->Prefix, "org/c1") << "a job keeps the record it was given";
  EXPECT_EQ(stv::test::readText(agent->parts().state().path()).find("SK"), std::string::npos) << "never on disk";
}

TEST_F(PollAnswerTest, MalformedAnswersChangeNothingAndCountAsLostConnection) {
  arrange([](State& s) {
    s.ComputerName = "Mac";
    s.ConfigRev = 2;
    s.Config.Folders = {"/Users/kim"};
  });
  const std::string before = stv::test::readText(agent->parts().state().path());
  // One bad member spoils the whole answer. Several of these pair it with a good one, such as the
  // name Other or revision 9, which must not be taken either.
  const char* bodies[] = {
      "",
      "[1,2]",
      R"("text")",
      R"({"computer_name":5})",
      R"({"blocked":true,"computer_name":"Other"})",
      R"({"config":{"folders":"/"},"config_rev":9})",
      R"({"config":"daily","config_rev":9})",
      R"({"config_rev":"9","config":{}})",
      R"({"storage":"abc"})",
      R"({"storage":{"expires_at":"soon"}})",
      R"({"folder_volumes":[1]})",
      R"({"commands":5,"computer_name":"Other"})",
      R"({"commands":{"id":"x","type":"backup_now"}})",
      R"({"computer_name":"Other")",
  };
  for (const char* body : bodies) {
    polls.script(200, body);
    auto err = agent->parts().poll().pollOnce(bg, false, false);
    EXPECT_TRUE(err) << body;
    // An error, but not one of HTTP: the status was 200, and only the body could not be used.
    EXPECT_FALSE(err.isHttp()) << body;
  }
  // Compared as text, so any change to the stored file would show.
  EXPECT_EQ(stv::test::readText(agent->parts().state().path()), before);
  EXPECT_EQ(agent->parts().jobs().waiting(), 0u);
  const stv::Session s = session();
  EXPECT_FALSE(s.creds);
  EXPECT_EQ(s.blocked, "");
}

TEST_F(PollAnswerTest, StorageWithMissingMembersIsHeldAsGiven) {
  // A missing member is not a malformed one: it takes its empty value, while a member of the wrong
  // type makes the answer unreadable.
  polls.script(200, R"({"storage":{"bucket":"b"}})");
  ASSERT_FALSE(agent->parts().poll().pollOnce(bg, false, false));
  const auto creds = session().creds;
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->Bucket, "b");
  EXPECT_EQ(creds->AccessKey, "");
  EXPECT_EQ(creds->ExpiresAt, 0);
}

TEST_F(PollAnswerTest, EveryPollSendsTheStateRecordAndItsFlags) {
  arrange([](State& s) { s.ConfigRev = 12; });
  ASSERT_FALSE(agent->parts().poll().pollOnce(bg, true, true));
  // at() throws when no poll arrived, where an index would read past the end.
  auto p = polls.polls().at(0);
  EXPECT_TRUE(p.wait);
  EXPECT_TRUE(p.needCreds);
  EXPECT_EQ(p.configRev, 12);
  EXPECT_EQ(p.state.value("version", ""), "1.0.0");
  EXPECT_EQ(p.state.at("volumes").at(0).value("path", ""), "/");
}

TEST_F(PollLoopTest, RunStartsThePollLoop) {
  enroll();
  auto stop = bg.child();
  // Run returns only after its context is cancelled, so it needs a thread of its own, and cancel
  // has to come before join.
  std::thread run([&] { (void)agent->Run(stop); });  // Run never fails
  auto seen = polls.waitFor(1, 2s);
  stop.cancel();
  run.join();
  EXPECT_GE(seen.size(), 1u);
}

// A job's request for credentials is the poll loop's to make: it cuts the held poll short, and the
// job waits for that poll's answer.
TEST_F(PollLoopTest, AJobsCredentialsComeFromTheLoopWhichCutsItsHeldPollShort) {
  enroll();
  polls.setHold(2000ms);
  startLoop();
  auto seen = polls.waitFor(2);
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_TRUE(seen[1].wait) << "the loop holds a long poll";
  // Queued while the second poll is held, so the third takes it, the one that the request below
  // brings about.
  polls.script(200, R"({"storage":{"bucket":"fresh","prefix":"p","access_key":"AK","secret_key":"SK"}})");
  const auto t0 = Clock::now();
  // Blocks until the loop's poll is answered. The 5 s limit only keeps a failing test from
  // hanging; the bound that matters is the 2 s hold below.
  auto err = agent->parts().poll().fetchCreds(bg.withTimeout(5s));
  EXPECT_LT(Clock::now() - t0, polls.hold()) << "not after the held poll's end";
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(session().creds);
  EXPECT_EQ(session().creds->Bucket, "fresh");
  seen = polls.polls();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_TRUE(seen[2].needCreds);
  EXPECT_FALSE(seen[2].wait);
}

TEST_F(PollLoopTest, WithoutTheLoopARequestForCredentialsEndsWithItsContext) {
  enroll();
  // fetchCreds sends nothing itself but asks the loop and waits, so with no loop running only the
  // timeout ends it.
  auto err = agent->parts().poll().fetchCreds(bg.withTimeout(50ms));
  EXPECT_TRUE(err);
  EXPECT_TRUE(polls.polls().empty());
}
