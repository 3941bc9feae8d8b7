#pragma once
// An agent in a temporary data directory that talks to a FakeServer, with every wait shrunk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "fake_server.hpp"
#include "manual_time.hpp"
#include "raw_http.hpp"
#include "state_writer.hpp"
#include "temp_dir.hpp"

namespace stv::test {

// The real waits times factor (0.01 turns the 80-second back-off into 0.8 s).
inline Timing scaledTiming(double factor) {
  auto scale = [factor](Clock::duration d) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(d) * factor);
  };
  Timing t;
  for (Clock::duration* d :
       {&t.notEnrolledWait, &t.busyPollPause, &t.backoffFirst, &t.backoffDoubleBelow, &t.pollFloor, &t.retryAfterMax,
        &t.startSplay, &t.scheduleFirstCheck, &t.scheduleEvery, &t.enrollDeadline, &t.refreshPollDeadline,
        &t.listDirResultDeadline, &t.reportBudget, &t.reportPause, &t.pendingEvery, &t.connectNamePause}) {
    *d = scale(*d);
  }
  return t;
}

class AgentTest : public ::testing::Test {
 protected:
  explicit AgentTest(double timeScale = 0.01) : timeScale_(timeScale) {}

  void SetUp() override {
    ::setenv("STV_AGENT_DIR", dir.path().c_str(), 1);
    ::setenv("STV_SERVER", server.url().c_str(), 1);
    options.settings = readSettings();
    options.timing = scaledTiming(timeScale_);
    // A Run starts the window: away from the ports of a real agent.
    options.ui.firstPort = freePorts(3);
    options.ui.portCount = 3;
    makeAgent();
  }

  // A new agent from options, over the same data folder: a test changes options, then makes one.
  void makeAgent() {
    direct_.reset();
    agent.reset();
    auto [a, err] = New(options);
    ASSERT_FALSE(err) << err.message();
    agent = std::move(a);
  }

  // The agent goes first: its loops and tasks end before anything they talk to.
  void TearDown() override {
    direct_.reset();
    agent.reset();
  }

  // A job runner over the agent's parts whose credential refresh polls at once, on the calling
  // thread: it stands in for the poll loop, which these tests do not run.
  JobRunner& directRunner() {
    if (!direct_) {
      AgentParts& p = agent->parts();
      direct_ =
          std::make_unique<JobRunner>(p.dir(), p.state(), p.log(), p.wake(), p.timing(), p.jobs(), p.engine(), p.link(),
                                      [&p](const Context& ctx) { return p.poll().pollOnce(ctx, false, true); });
    }
    return *direct_;
  }

  // Sets up the stored state as a test needs it.
  void arrange(const std::function<void(State&)>& change) { StateWriter::update(agent->parts().state(), change); }

  void enroll(const std::string& id = "comp-1", const std::string& secret = "s3cret") {
    arrange([&](State& s) {
      s.ComputerID = id;
      s.Secret = secret;
    });
  }

  // The session as a poll answer for the current identity leaves it, as the poll applies one.
  void answered(const PollResp& answer) {
    ASSERT_TRUE(agent->parts().link().applyAnswer(answer, agent->parts().link().identity()));
  }
  // Storage credentials as a poll answer brings them.
  void giveCreds(const Storage& s) {
    PollResp answer;
    answer.Storage = s;
    answered(answer);
  }
  Session session() const { return agent->parts().link().session(); }

  // A job marked running as the worker marks one; its context tells whether it was stopped.
  Context startJob(const std::string& id = "test-job") {
    Progress p;
    p.JobID = id;
    p.Type = "backup";
    return agent->parts().jobs().start(bg, p).first;
  }
  void endJob(const std::string& id = "test-job") { agent->parts().jobs().end(id); }

  std::string log() const { return readText(dir / "agent.log"); }

  // Takes every queued job. Each take gets a fresh wait: a deadline already past when a slow
  // (sanitised, loaded) test reaches the queue would take nothing.
  std::vector<jobReq> queuedJobs() {
    std::vector<jobReq> out;
    while (auto r = agent->parts().jobs().next(bg.withTimeout(std::chrono::milliseconds(200)))) out.push_back(*r);
    return out;
  }

  // A scaled duration of the real seconds given.
  Clock::duration scaled(double seconds) const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds * timeScale_));
  }

  TempDir dir;
  FakeServer server;
  AgentOptions options;
  std::unique_ptr<Agent> agent;
  Context bg = Context::background();
  // Time that moves only when the test moves it, for the loops a test starts below timed.
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>();
  Context timed = Context::background(time);

 private:
  double timeScale_;
  std::unique_ptr<JobRunner> direct_;
};

}  // namespace stv::test
