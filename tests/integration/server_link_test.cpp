// The built agent against a fake management server: it records a cut-off job, polls under its
// identity and ends promptly on SIGTERM while a long poll is held open.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "fake_server.hpp"
#include "temp_dir.hpp"

// Seeds a state file, answers polls in-process and spawns the built agent with this process's
// environment, so the agent's folder and server address must be set before the spawn. The poll
// handler runs beside the test and holds its answer until the agent has been reaped. The checks
// then compare the recorded requests, the rewritten state and the log.
extern char** environ;

using namespace std::chrono_literals;
using stv::test::FakeServer;
using stv::test::TempDir;

TEST(ServerLink, EnrolledAgentRecordsTheCutOffJobPollsAndStopsDuringALongPoll) {
  TempDir d;
  stv::test::writeText(d / "secure/state.json",
                       R"({"computer_id":"comp-1","secret":"s3cret","last_run":1765000000,"in_progress":"backup"})");
  FakeServer server;
  std::atomic<bool> release{false};
  server.on("POST", "/api/agent/poll", [&](const httplib::Request& req, httplib::Response& res) {
    // With exceptions off, a malformed body parses to a discarded value, fails is_object and is
    // answered at once.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_object() && body.value("wait", false)) {
      // The hold lasts at most 1000 × 10 ms, about 10 s, far beyond the 1 s allowed for the exit
      // below.
      for (int i = 0; i < 1000 && !release; i++) std::this_thread::sleep_for(10ms);
    }
    res.set_content(R"({"computer_name":"Mac of Kim","org_name":"Acme"})", "application/json");
  });
  ::setenv("STV_AGENT_DIR", d.path().c_str(), 1);
  ::setenv("STV_SERVER", server.url().c_str(), 1);
  std::string exe = STV_AGENT_EXE;
  std::vector<char*> argv{exe.data(), const_cast<char*>("run"), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);

  // A short poll first (the agent starts offline), then a long poll that the server holds.
  ASSERT_TRUE(server.waitForRequests(2, 5000));
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto took = std::chrono::steady_clock::now() - t0;
  // Set after waitpid has returned, so the held answer cannot be what let the agent end.
  release = true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_LT(took, 1s);

  auto reqs = server.requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer comp-1.s3cret");
  // Each default is the opposite of the expected value, so a request without the field fails too.
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body).value("wait", true), false);
  EXPECT_EQ(nlohmann::json::parse(reqs[1].body).value("wait", false), true);

  auto state = nlohmann::json::parse(stv::test::readText(d / "secure/state.json"));
  // The seeded job name is cleared and becomes a failed history entry.
  EXPECT_EQ(state.at("in_progress"), "");
  EXPECT_EQ(state.at("fail_count"), 1);
  EXPECT_EQ(state.at("computer_name"), "Mac of Kim");
  EXPECT_EQ(state.at("history").at(0).at("status"), "failed");
  std::string log = stv::test::readText(d / "agent.log");
  EXPECT_NE(log.find("the last backup was cut off (shutdown, crash or power loss)"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
}
