// The reachability and size questions, against the scripted fake engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "agent/core/settings.hpp"
#include "agent/engine/engine_runner.hpp"
#include "fake_engine.hpp"
#include "temp_dir.hpp"

using namespace std::chrono_literals;
using stv::Clock;
using stv::Context;
using stv::test::FakeEngine;
using stv::test::TempDir;
using ::testing::ElementsAre;

namespace {

class Probes : public ::testing::Test {
 protected:
  // The storage has no endpoint or session token, since these questions are answered by a script
  // and need just enough to build the path and the credentials.
  void SetUp() override {
    makeRunner(stv::readSettings().engine);  // STV_ENGINE names the engine, as the agent reads it
    s.Provider = "Other";
    s.Bucket = "bkt";
    s.Prefix = "pc-7";
    s.AccessKey = "AK-probe";
    s.SecretKey = "SK-probe";
  }
  // Here the temporary folder itself is the data folder, so engine.conf would lie directly in it.
  // The loopback address keeps a download from reaching a real server.
  void makeRunner(const std::string& override) {
    runner.emplace(dir.path(), override, "http://127.0.0.1:1", log, timing);
  }

  TempDir dir;
  FakeEngine fake;
  stv::Logger log;
  stv::Timing timing;
  std::optional<stv::EngineRunner> runner;
  stv::Storage s;
};

}  // namespace

// The default script lets the probe succeed, and then the recorded run is checked. The short
// timeouts and the single tries keep an unreachable storage from holding up the answer.
TEST_F(Probes, ReachableListsTheTopLevelWithOneRetry) {
  auto ok = runner->reachable(Context::background(), s);
  EXPECT_TRUE(ok);
  auto run = fake.lastRun();
  EXPECT_THAT(run.argv,
              ElementsAre(STV_FAKE_ENGINE, "--config", dir / "engine.conf", "lsf", "--max-depth", "1", "stv:bkt/pc-7/",
                          "--contimeout", "10s", "--timeout", "20s", "--retries", "1", "--low-level-retries", "1"));
  // The retry limit is the last entry of the environment, after the storage's own.
  EXPECT_EQ(run.env.back(), "RCLONE_CONFIG_STV_MAX_RETRIES=1");
  EXPECT_NE(std::find(run.env.begin(), run.env.end(), "RCLONE_CONFIG_STV_SECRET_ACCESS_KEY=SK-probe"), run.env.end());
  // Probes neither make the configuration file nor change what clean hides.
  EXPECT_EQ(stv::test::modeOf(dir / "engine.conf"), -1);
  EXPECT_EQ(runner->clean("bkt/pc-7"), "bkt/pc-7");
}

TEST_F(Probes, ReachableAnswers) {
  struct Case {
    const char* script;
    bool reachable;
  };
  // A missing folder still proves that the storage answered, so "directory not found" counts as
  // reachable on either output stream and with status 3 or 1. The text decides and not the status:
  // exit 3 without it is false. Refused credentials are false as well.
  const Case cases[] = {
      {"exit 0", true},
      {"err 2026/01/01 ERROR : : error listing: directory not found\nexit 3", true},
      {"out directory not found\nexit 1", true},
      {"err 2026/01/01 Failed to lsf: InvalidAccessKeyId: The AWS Access Key Id does not exist\nexit 1", false},
      {"exit 3", false},
      {"signal 9", false},
  };
  for (const auto& c : cases) {
    fake.script(std::string(c.script) + "\n");
    EXPECT_EQ(runner->reachable(Context::background(), s), c.reachable) << c.script;
  }
  // An engine that cannot be started gives the ordinary negative answers, false and -1, and no
  // separate error.
  makeRunner(dir / "no-engine");
  EXPECT_FALSE(runner->reachable(Context::background(), s));
  EXPECT_EQ(runner->storedSize(Context::background(), s), -1);
}

TEST_F(Probes, ReachableEndsWithItsCaller) {
  fake.script("sleep 30000\n");
  auto t0 = Clock::now();
  // The caller's 200 ms limit must cut the probe short, well before the script's sleep or the
  // engine's own timeouts end it.
  EXPECT_FALSE(runner->reachable(Context::background().withTimeout(200ms), s));
  EXPECT_LT(Clock::now() - t0, 5s);
}

TEST_F(Probes, StoredSizeCountsVersionsOnlyWhenKept) {
  fake.script(R"(out {"count":340,"bytes":261420526,"sizeless":0})");
  EXPECT_EQ(runner->storedSize(Context::background(), s), 261420526);
  EXPECT_THAT(fake.lastRun().argv,
              ElementsAre(STV_FAKE_ENGINE, "--config", dir / "engine.conf", "size", "--json", "stv:bkt/pc-7/"));
  // The same question on a versioned storage gains one option, placed before the path. Without it
  // the size covers the current files alone.
  s.Versioned = true;
  runner->storedSize(Context::background(), s);
  EXPECT_THAT(fake.lastRun().argv, ElementsAre(STV_FAKE_ENGINE, "--config", dir / "engine.conf", "size", "--json",
                                               "--s3-versions", "stv:bkt/pc-7/"));
}

TEST_F(Probes, StoredSizeAnswers) {
  struct Case {
    const char* script;
    std::int64_t size;
  };
  // The key is matched in any case, and an object without it counts as 0 bytes. Output that is not
  // an object, or a size that is not a number, gives -1, which keeps "unknown" apart from "empty".
  // A message on stderr does not disturb the answer, while a failing exit status discards even a
  // well-formed one.
  const Case cases[] = {
      {R"(out {"count":1,"bytes":42})", 42},
      {R"(out {"BYTES":43})", 43},
      {R"(out {"count":0})", 0},
      {"out not json", -1},
      {"out [1,2]", -1},
      {R"(out {"bytes":"many"})", -1},
      {"err stdout stays clean\nout {\"bytes\":44}", 44},
      {"out {\"bytes\":42}\nexit 1", -1},
  };
  for (const auto& c : cases) {
    fake.script(std::string(c.script) + "\n");
    EXPECT_EQ(runner->storedSize(Context::background(), s), c.size) << c.script;
  }
}
