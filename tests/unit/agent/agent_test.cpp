/*
 * Covers an agent's life from its environment settings through New and Run to shutdown. The tests
 * that call New set STV_AGENT_DIR first, because the data directory comes from that variable and
 * the environment is shared by the whole process. Those that call Run do so on a second thread,
 * cancel its context from the test and join before looking at the outcome.
 */
#include "agent/agent.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "agent_fixture.hpp"
#include "state_writer.hpp"
#include "temp_dir.hpp"

using namespace std::chrono_literals;
using stv::test::AgentTest;
using stv::test::TempDir;

TEST(AgentSetup, DataDirAndServerFromTheEnvironment) {
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("STV_AGENT_DIR", "", 1);
  // An empty STV_AGENT_DIR counts as unset, so the path is built from HOME.
  EXPECT_EQ(stv::DataDir(), "/home/someone/Library/Application Support/Stavenor");
  ::setenv("STV_AGENT_DIR", "/data/here", 1);
  EXPECT_EQ(stv::DataDir(), "/data/here");

  ::setenv("STV_SERVER", "", 1);
  EXPECT_EQ(stv::serverBaseURL(), stv::kDefaultServer);
  for (const char* v : {"https://s.example", "https://s.example/", "https://s.example//"}) {
    ::setenv("STV_SERVER", v, 1);
    // However many slashes end the address, they are all cut, so paths can be appended to one
    // form.
    EXPECT_EQ(stv::serverBaseURL(), "https://s.example") << v;
  }
}

TEST(AgentSetup, NewFailsWhenTheDataDirectoryCannotBeMade) {
  TempDir d;
  // A regular file stands where a parent folder is needed, so creating file/sub must fail.
  stv::test::writeText(d / "file", "x");
  ::setenv("STV_AGENT_DIR", (d / "file/sub").c_str(), 1);
  auto [agent, err] = stv::New();
  EXPECT_TRUE(err);
  EXPECT_EQ(agent, nullptr);
}

TEST(AgentSetup, NewMakesDirectoriesAndReadsState) {
  TempDir d;
  std::string dir = d / "nested/data";
  stv::test::writeText(dir + "/secure/state.json",
                       R"({"computer_id":"c","secret":"s","config":{"allow_local_restore":true}})");
  ::setenv("STV_AGENT_DIR", dir.c_str(), 1);
  // The usual umask: the directory's mode must not depend on a narrower one of whoever runs the tests.
  mode_t oldMask = ::umask(022);
  auto [agent, err] = stv::New();
  ::umask(oldMask);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(stv::test::modeOf(dir), 0755);
  // writeText has already made both directories under the runner's umask. With the usual 022,
  // secure starts out as 0755, so 0700 here shows that New tightens a directory it finds in place.
  EXPECT_EQ(stv::test::modeOf(dir + "/secure"), 0700);
  EXPECT_TRUE(agent->parts().link().enrolled());
  EXPECT_TRUE(agent->parts().state().get().Config.AllowLocalRestore);
  stv::test::StateWriter::update(agent->parts().state(), [](stv::State& s) { s.Secret.clear(); });
  // Losing the secret alone ends the enrolment, though computer_id is still stored, and the link
  // sees the change without a reload.
  EXPECT_FALSE(agent->parts().link().enrolled());
}

TEST(AgentSetup, OnlyTheStartingAgentRemovesATemporaryLeftBesideItsState) {
  TempDir d;
  ::setenv("STV_AGENT_DIR", d.path().c_str(), 1);
  const std::string state = d / "secure/state.json";
  stv::test::writeText(state + ".tmp-0123456789ab", "a write cut off");
  (void)stv::loadStore(d.path());
  EXPECT_EQ(stv::test::tempsOf(state), std::vector<std::string>{"state.json.tmp-0123456789ab"})
      << "a reader of the state leaves the writer's file alone";
  auto [agent, err] = stv::New();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(stv::test::tempsOf(state), std::vector<std::string>{});
}

TEST(AgentRun, StopCancelsTheRunningJobOnceAndReturns) {
  TempDir d;
  ::setenv("STV_AGENT_DIR", d.path().c_str(), 1);
  ::setenv("STV_SERVER", "http://127.0.0.1:9/", 1);
  auto [agent, err] = stv::New();
  ASSERT_FALSE(err);
  std::atomic<int> cancels{0};
  stv::Progress job;
  job.JobID = "job-1";
  // The job hangs from the background context, not from stop, so its cancellation has to come from
  // Run's own shutdown and not from a parent context.
  agent->parts().jobs().start(stv::Context::background(), job).first.onCancel([&] { cancels++; });
  stv::Context stop = stv::Context::background().child();
  stv::Error ran;
  // The thread borrows the agent and writes ran by reference; join must come before ran is read
  // and before the agent is destroyed.
  std::thread runner([&stop, &ran, a = agent.get()] { ran = a->Run(stop); });
  std::this_thread::sleep_for(20ms);
  stop.cancel();
  runner.join();
  EXPECT_EQ(cancels, 1);
  EXPECT_FALSE(ran) << ran.message();
  std::string log = stv::test::readText(d / "agent.log");
  // The newline right after the port proves that the slash at the end of STV_SERVER was removed.
  EXPECT_NE(log.find("Stavenor Backup 1.0.0 starting (darwin/amd64), server http://127.0.0.1:9\n"), std::string::npos)
      << log;
}

TEST(AgentRun, KickLeavesExactlyOnePendingSignal) {
  TempDir d;
  stv::Settings settings;
  settings.dataDir = d.path();
  stv::Agent a{{settings, {}, {}}};
  a.parts().wake().kick();
  a.parts().wake().kick();
  stv::Context ctx = stv::Context::background();
  // The first wait takes the one signal left by both kicks; the second finds none and returns
  // false after its 10 ms.
  EXPECT_TRUE(a.parts().wake().wait(ctx, 1s));
  EXPECT_FALSE(a.parts().wake().wait(ctx, 10ms));
}

// Each loop of a running agent is a thread of its own name, as a sample or a crash report shows them.
TEST_F(AgentTest, TheLoopsRunOnNamedThreads) {
  // Reads the name of each thread of this process from /proc. The kernel ends comm with a newline,
  // which is cut so that the names compare equal.
  auto names = [] {
    std::set<std::string> found;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
      std::string name = stv::test::readText(t.path() / "comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      found.insert(name);
    }
    return found;
  };
  auto stop = bg.child();
  std::thread run([&] { (void)agent->Run(stop); });
  // (The update loop of an agent not started as the service ends at once.)
  const std::set<std::string> want = {"stv-jobs",       "stv-poll",   "stv-schedule",
                                      "stv-open-files", "stv-window", "stv-window-1"};
  bool all = false;
  // Threads name themselves at their own pace, so this looks up to 500 times, 10 ms apart, for
  // about five seconds. std::includes needs sorted ranges, which the sets provide.
  for (int i = 0; i < 500 && !all; i++) {
    const auto got = names();
    all = std::includes(got.begin(), got.end(), want.begin(), want.end());
    if (!all) std::this_thread::sleep_for(10ms);
  }
  // Collected before the stop, since ended threads vanish from /proc and the failure message would
  // lack them.
  std::string seen;
  for (const auto& n : names()) seen += n + " ";
  stop.cancel();
  run.join();
  EXPECT_TRUE(all) << "named: " << seen;
}
