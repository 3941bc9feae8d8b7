// Running the engine and reading its log, against the scripted fake engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "agent/core/settings.hpp"
#include "agent/engine/engine.hpp"
#include "agent/engine/engine_runner.hpp"
#include "fake_engine.hpp"
#include "temp_dir.hpp"

using namespace std::chrono_literals;
using stv::Clock;
using stv::Context;
using stv::test::FakeEngine;
using stv::test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The values are distinctive enough to be searched for as substrings in arguments and messages.
stv::Storage storage() {
  stv::Storage s;
  s.Provider = "Other";
  s.Endpoint = "https://objects.example-cloud.net";
  s.Region = "eu-2";
  s.Bucket = "acme-backups";
  s.Prefix = "pc-42";
  s.AccessKey = "AKEXAMPLEACCESS";
  s.SecretKey = "secret/Example+Key";
  s.SessionToken = "tok-SESSION-123";
  return s;
}

struct Call {
  std::int64_t bytes, total, transfers;
  std::string name;
  double speed;
  // Compares every field, the speed exactly; that works here because 12.5 and 0 have exact binary
  // forms.
  bool operator==(const Call&) const = default;
};

// Lets the test library print a Call readably when a comparison fails.
std::ostream& operator<<(std::ostream& o, const Call& c) {
  return o << "{" << c.bytes << "," << c.total << "," << c.transfers << "," << c.name << "," << c.speed << "}";
}

class Engine : public ::testing::Test {
 protected:
  // STV_ENGINE names the engine, as the agent reads it at the start.
  void SetUp() override { makeRunner(stv::readSettings().engine); }
  // Nothing is expected to listen at this address, so a runner with an empty override, which has
  // to download its engine, fails to get one.
  void makeRunner(const std::string& override) { runner.emplace(dataDir, override, "http://127.0.0.1:1", log, timing); }

  // Runs the engine and records each progress report. An error from the runner fails the test
  // here, so tests that expect one call runner->run() themselves. Reports add up over several runs
  // in one test, as calls is not cleared.
  stv::engineResult run(const std::vector<std::string>& args = {"sync", "/src", "stv:b/p/data/k"},
                        const Context& ctx = Context::background()) {
    auto [r, err] = runner->run(ctx, storage(), args, [&](auto b, auto t, auto n, const std::string& name, double sp) {
      calls.push_back({b, t, n, name, sp});
      // Progress must arrive on the thread that called run(); that is why calls is filled without
      // a lock.
      EXPECT_EQ(std::this_thread::get_id(), testThread);
      if (onProgress) onProgress();
    });
    EXPECT_FALSE(err) << err.message();
    return r;
  }

  TempDir dir;
  // Initialised from dir, so it must be declared after it. The folder itself is not made here; the
  // runner has to create it.
  const std::string dataDir = dir / "data";
  FakeEngine fake;
  stv::Logger log;
  stv::Timing timing;
  std::optional<stv::EngineRunner> runner;
  std::vector<Call> calls;
  // Called after each progress report.
  std::function<void()> onProgress;
  std::thread::id testThread = std::this_thread::get_id();
};

}  // namespace

TEST_F(Engine, CredentialsGoOnlyIntoTheEnvironment) {
  ::setenv("RCLONE_CONFIG_STV_ENDPOINT", "https://stale.example", 1);
  run({"sync", "/Users/me/Documents", "stv:acme-backups/pc-42/data/k1", "--max-duration", "1h"});
  ::unsetenv("RCLONE_CONFIG_STV_ENDPOINT");
  auto got = fake.lastRun();
  std::string conf = dataDir + "/engine.conf";
  // The whole list is compared in order: the runner's own options come first, then the caller's
  // arguments unchanged.
  EXPECT_THAT(got.argv, ElementsAre(STV_FAKE_ENGINE, "--config", conf, "--use-json-log", "--log-level", "NOTICE",
                                    "--stats", "3s", "--stats-log-level", "NOTICE", "sync", "/Users/me/Documents",
                                    "stv:acme-backups/pc-42/data/k1", "--max-duration", "1h"));
  auto s = storage();
  // Arguments can be read by other users in a process listing, so no secret may appear even as
  // part of one.
  for (const auto& a : got.argv) {
    for (const auto& secret : {s.AccessKey, s.SecretKey, s.SessionToken}) EXPECT_THAT(a, Not(HasSubstr(secret)));
  }
  auto count = [&](const std::string& entry) { return std::count(got.env.begin(), got.env.end(), entry); };
  EXPECT_EQ(count("RCLONE_CONFIG_STV_ACCESS_KEY_ID=AKEXAMPLEACCESS"), 1);
  EXPECT_EQ(count("RCLONE_CONFIG_STV_SECRET_ACCESS_KEY=secret/Example+Key"), 1);
  EXPECT_EQ(count("RCLONE_CONFIG_STV_SESSION_TOKEN=tok-SESSION-123"), 1);
  // The storage's endpoint replaces the one inherited from this process.
  auto endpoints = std::count_if(got.env.begin(), got.env.end(),
                                 [](const std::string& e) { return e.rfind("RCLONE_CONFIG_STV_ENDPOINT=", 0) == 0; });
  // Counts by name alone. The exact match below would still give 1 if the stale entry had been
  // left beside the new one.
  EXPECT_EQ(endpoints, 1);
  EXPECT_EQ(count("RCLONE_CONFIG_STV_ENDPOINT=https://objects.example-cloud.net"), 1);

  // The configuration file is created empty and readable by its owner only; the storage settings
  // reach the engine through the environment.
  EXPECT_EQ(stv::test::readText(conf), "");
  EXPECT_EQ(stv::test::modeOf(conf), 0600);
  EXPECT_EQ(stv::test::modeOf(dataDir), 0755);
}

TEST_F(Engine, ExistingConfigurationFileIsLeftAlone) {
  std::string conf = dataDir + "/engine.conf";
  stv::test::writeText(conf, "[kept]\n");
  run();
  EXPECT_EQ(stv::test::readText(conf), "[kept]\n");
  // A new file would get 0600, so the unchanged 0644 shows that the mode is left alone as well as
  // the content.
  EXPECT_EQ(stv::test::modeOf(conf), 0644);
}

TEST_F(Engine, LogLinesBecomeTheResult) {
  // Only the exact levels "error" and "critical" become error lines, so "ERROR" and the notice
  // vanish. Text that is not a JSON object of the expected shape is kept whole as an error,
  // trimmed of spaces, and an empty line is skipped.
  fake.script(R"(err {"level":"notice","msg":"starting"}
err {"level":"error","msg":"Failed to copy: permission denied","object":"sub/locked.txt","objectType":"*local.Object","source":"x.go:1"}
err {"level":"error","msg":"not deleting files as there were IO errors","object":"S3 bucket b path p","objectType":"*s3.Fs"}
err {"level":"error","msg":"object type of another type","object":"x","objectType":{"a":[1]}}
err {"level":"ERROR","msg":"levels are compared exactly"}
err {"level":"critical","msg":"bad"}
err
err    panic: runtime error   
err {"level":"warning","msg":"","stats":{"bytes":100,"totalBytes":300,"transfers":1,"errors":1,"fatalError":false,"speed":12.5,"eta":null,"transferring":[{"name":"a.txt","size":9},{"name":"b.txt"}]}}
err {"level":"warning","msg":"","stats":{"bytes":300,"totalBytes":300,"transfers":3,"errors":2,"fatalError":true,"speed":0,"transferring":[]}}
err [1,2]
err {"level":5,"msg":"wrong type"}
err null
exit 1
)");
  auto r = run();
  EXPECT_EQ(r.exit, 1);
  // Statistics are running totals, so the last ones replace the earlier: 300 bytes, not 100 + 300.
  EXPECT_EQ(r.bytes, 300);
  EXPECT_EQ(r.files, 3);
  EXPECT_EQ(r.errors, 2);
  EXPECT_TRUE(r.fatal);
  EXPECT_FALSE(r.timedOut);
  // The name reported is that of the first file in transfer, "a.txt" and not "b.txt", or empty
  // when the list is.
  EXPECT_THAT(calls, ElementsAre(Call{100, 300, 1, "a.txt", 12.5}, Call{300, 300, 3, "", 0}));

  std::vector<std::string> got;
  for (const auto& l : r.errLines) {
    EXPECT_FALSE(l.Stats);
    got.push_back(l.Level + "|" + l.Msg + "|" + l.Object);
  }
  // The engine's lines about a whole source or destination are general lines.
  EXPECT_THAT(got, ElementsAre("error|Failed to copy: permission denied|sub/locked.txt",
                               "error|not deleting files as there were IO errors|",
                               "error|object type of another type|x", "critical|bad|", "error|panic: runtime error|",
                               "error|[1,2]|", R"(error|{"level":5,"msg":"wrong type"}|)", "error|null|"));
}

TEST_F(Engine, TimeLimitIsSeenInMessagesAndExitCode) {
  struct Case {
    std::string script;
    bool timedOut;
    size_t errLines;
  };
  // The message counts at either level, but only the error level adds an error line. The fourth
  // script, with a shorter text and statistics, does not count. Exit code 10 is enough without any
  // message, while 7 is an ordinary failure.
  const Case cases[] = {
      {R"(err {"level":"notice","msg":"max transfer duration reached as set by --max-duration"})", true, 0},
      {R"(err {"level":"error","msg":"max transfer duration reached as set by --max-duration"})", true, 1},
      {R"(err {"level":"error","msg":"Transfer session deadline exceeded"})", true, 1},
      {R"(err {"level":"notice","msg":"max transfer duration reached","stats":{"bytes":1}})", false, 0},
      {"exit 10", true, 0},
      {"exit 7", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    fake.script(c.script + "\n");
    auto r = run();
    EXPECT_EQ(r.timedOut, c.timedOut);
    EXPECT_EQ(r.errLines.size(), c.errLines);
  }
}

TEST_F(Engine, KeepsTheFirst300ErrorLinesAndStillReadsTheRest) {
  // Past 300 error lines, statistics (however their key is spelt) and time limits still count.
  fake.script(R"(err {"level":"error","msg":"first"}
repeat 303 {"level":"error","msg":"middle"}
err {"level":"error","msg":"last"}
err {"level":"notice","msg":"","STATS":{"errors":305,"bytes":1}}
err {"level":"notice","msg":"","\u0073tats":{"errors":305,"bytes":2}}
err {"level":"notice","msg":"Transfer session deadline exceeded"}
)");
  auto r = run();
  // The script writes 1 + 303 + 1 = 305 error lines. The 300 kept are "first" and 299 times
  // "middle", so "last" is not among them.
  ASSERT_EQ(r.errLines.size(), 300u);
  EXPECT_EQ(r.errLines.front().Msg, "first");
  EXPECT_EQ(r.errLines.back().Msg, "middle");
  EXPECT_EQ(r.errors, 305);
  // Both spellings of the key are read, "STATS" and the one with an escaped letter, so there are
  // two reports and the later one's 2 bytes stand.
  EXPECT_EQ(r.bytes, 2);
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_TRUE(r.timedOut);
}

TEST_F(Engine, OverlongLineIsDroppedAndTheRestStillRead) {
  // 4 MiB of text is still one line, of which the first 64 KiB are kept; one byte more is dropped.
  // The engine must never block on a full pipe meanwhile, and what follows is still read.
  fake.script(R"(fill 4194304
err
fill 4194305
err
err {"level":"error","msg":"after"}
err {"level":"notice","msg":"","stats":{"bytes":7}}
)");
  // The time limit turns an engine stuck on a full pipe into a failed check of the exit code
  // instead of a test that hangs.
  auto r = run({"sync"}, Context::background().withTimeout(60s));
  EXPECT_EQ(r.exit, 0);
  // Two lines remain of three: 4194304 bytes are exactly 4 MiB and pass, shortened; 4194305 are
  // one too many and leave no entry at all.
  ASSERT_EQ(r.errLines.size(), 2u);
  EXPECT_EQ(r.errLines[0].Msg, std::string(stv::kKeptMessageBytes, 'x'));
  EXPECT_EQ(r.errLines[1].Msg, "after");
  EXPECT_EQ(r.bytes, 7);
}

// A process killed by a signal has no exit code, so -1 stands for it. The second run shows that
// the same runner then reports ordinary codes again.
TEST_F(Engine, EndedBySignalGivesMinusOne) {
  fake.script("signal 9\n");
  EXPECT_EQ(run().exit, -1);
  fake.script("exit 3\n");
  EXPECT_EQ(run().exit, 3);
}

TEST_F(Engine, CancelInterruptsAndKillsAnEngineThatIgnoresIt) {
  // Cancelled once the engine's first statistics show that it runs (and the second time, that it
  // ignores SIGINT already): a fixed delay raced the engine's start on a loaded machine.
  const std::string stats = R"(err {"level":"notice","msg":"","stats":{"bytes":5}})";
  Context ctx = Context::background().child();
  // Cancels from inside the progress callback, so on the very thread that is reading the engine's
  // output.
  onProgress = [&] { ctx.cancel(); };
  fake.script(stats + "\nsleep 30000\n");
  auto t0 = Clock::now();
  auto r = run({"sync"}, ctx);
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_EQ(r.exit, -1);
  // What was reported before the cancellation stays in the result.
  EXPECT_EQ(r.bytes, 5);

  runner->setGrace(500ms);
  Context second = Context::background().child();
  Clock::time_point cancelled;
  onProgress = [&] {
    // Taken before cancel(), so the measured time covers the whole grace period and cannot fall
    // short of it.
    cancelled = Clock::now();
    second.cancel();
  };
  fake.script("ignore-int\n" + stats + "\nsleep 30000\n");
  auto r2 = run({"sync"}, second);
  auto took = Clock::now() - cancelled;
  EXPECT_EQ(r2.exit, -1);
  // The lower bound shows that the engine got its full 500 ms after the interrupt, the upper one
  // that it was then killed and its long sleep not waited for.
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 5s);
}

TEST_F(Engine, ProgramThatCannotStartOrBeFetchedIsAnError) {
  // An override is not checked when the path is asked for, so a missing program is noticed only
  // when it is started.
  makeRunner(dir / "missing-engine");
  auto [r, err] = runner->run(Context::background(), storage(), {"sync"}, {});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), ::testing::StartsWith("The backup engine could not start: "));

  // Without an override the engine has to be downloaded, and run() hands on the download's error
  // text as it is.
  makeRunner("");
  auto [r2, err2] = runner->run(Context::background(), storage(), {"sync"}, {});
  EXPECT_EQ(err2.message(), "The backup engine could not be downloaded. Check the internet connection.");
}

TEST_F(Engine, ErrorTextsThatReachCallersAreCleaned) {
  runner->hideStorage(nullptr);
  // One line is JSON and one plain text, so messages from both ways of reading the log go through
  // clean().
  fake.script(
      R"(err {"level":"error","msg":"PUT https://objects.example-cloud.net/acme-backups/pc-42/data/x: 403 Forbidden"}
err 2026/01/01 Failed to sync: dial tcp objects.example-cloud.net:443: rclone gave up on acme-backups
)");
  auto r = run();
  ASSERT_EQ(r.errLines.size(), 2u);
  for (const auto& l : r.errLines) {
    std::string shown = runner->clean(l.Msg);
    for (const char* hidden : {"example-cloud", "acme-backups", "rclone"}) EXPECT_THAT(shown, Not(HasSubstr(hidden)));
  }
  // The endpoint goes together with its scheme, then the bucket name, each replaced by the same
  // neutral words. The prefix "pc-42" and the rest of the path stay readable.
  EXPECT_EQ(runner->clean(r.errLines[0].Msg), "PUT Stavenor storage/Stavenor storage/pc-42/data/x: 403 Forbidden");
}
