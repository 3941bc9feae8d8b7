#pragma once
// A server link on its own, as the agent builds one: a state store in a temporary directory, a
// FakeServer at the address, the log in a file and every wait shrunk.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/server/server_link.hpp"
#include "agent_fixture.hpp"
#include "base/files.hpp"

namespace stv::test {

class LinkTest : public ::testing::Test {
 protected:
  explicit LinkTest(double timeScale = 0.01) : timing(scaledTiming(timeScale)), timeScale_(timeScale) {}

  void SetUp() override { ASSERT_FALSE(log.open(joinPath(dir.path(), "agent.log"), kLogCutBytes)); }

  Clock::duration scaled(double seconds) const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds * timeScale_));
  }

  TempDir dir;
  FakeServer server;
  std::string address = server.url();
  HttpClient http{kHttpTimeout};
  std::unique_ptr<store> st = loadStore(dir.path());
  Logger log;
  Timing timing;
  JobTracker jobs;
  ServerLink link{address, http, *st, log, timing, jobs};
  Context bg = Context::background();

 private:
  double timeScale_;
};

}  // namespace stv::test
