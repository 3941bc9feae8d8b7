// The engine layer with the real engine (Debian's rclone) against a real S3 server (s3rver).
#include "agent/engine/engine.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include "agent/core/settings.hpp"
#include "agent/engine/engine_runner.hpp"
#include "s3_server.hpp"
#include "temp_dir.hpp"

using namespace std::chrono_literals;
using stv::Clock;
using stv::Context;
using stv::test::S3Server;
using stv::test::TempDir;
using stv::test::writeText;

namespace {

// GoogleTest builds a new fixture for each test, so the server, the folders and the collected
// statistics start fresh. The runner is optional because it can only be built once SetUp has
// prepared the environment. It is declared after log and timing, so it is destroyed before them.
class RealEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // rclone's S3 backend fails on every command when this is set.
    ::unsetenv("AWS_CA_BUNDLE");
    ::setenv("STV_ENGINE", "rclone", 1);
    // The settings are read only after STV_ENGINE is set above; read earlier, they would not name
    // this engine.
    makeRunner(stv::readSettings().engine);  // STV_ENGINE names the engine, as the agent reads it
    s = s3.storage("pc-1");
  }
  // The environment belongs to the whole process, so a value left behind would reach tests that
  // run later in it.
  void TearDown() override { ::unsetenv("STV_ENGINE"); }

  // emplace destroys any earlier runner and builds the new one in place. A test can therefore
  // switch to a wrapper script midway while keeping the same data folder and storage.
  void makeRunner(const std::string& override) {
    runner.emplace(data.path(), override, "http://127.0.0.1:1", log, timing);
  }

  // Runs the engine on the fixture's storage. An engine that exits nonzero, hits its time limit or
  // is cancelled must still come back without an error here; tests read those outcomes from the
  // result. The statistics pile up across runs, so a test that looks at its second run clears them
  // first.
  stv::engineResult run(const std::vector<std::string>& args, const Context& ctx = Context::background()) {
    auto [r, err] = runner->run(ctx, s, args, [&](const stv::engineProgress& p) {
      progress.push_back({p.bytes, p.files});
      seen.push_back(p);
    });
    EXPECT_FALSE(err) << err.message();
    return r;
  }

  // A file of n random bytes (so nothing compresses or deduplicates it).
  static void randomFile(const std::string& path, size_t n) {
    std::string b(n, '\0');
    // The fixed seed makes the content the same on each run, and two files of the same length hold
    // the same bytes.
    std::mt19937 gen(7);
    for (auto& c : b) c = static_cast<char>(gen());
    writeText(path, b);
  }

  S3Server s3;
  TempDir data, src;
  stv::Logger log;
  stv::Timing timing;
  std::optional<stv::EngineRunner> runner;
  stv::Storage s;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  std::vector<stv::engineProgress> seen;
};

}  // namespace

TEST_F(RealEngine, SyncUploadsOnceAndTheProbesSeeIt) {
  // 300 files in nested folders, some folders holding only folders.
  std::int64_t total = 0;
  // File i has i * 37 + 1 bytes, from 1 byte for the first to 11,064 for the last, so no file is
  // empty and no two share a size. The total comes to 1,659,750 bytes.
  for (int i = 0; i < 300; i++) {
    std::string path = src / fmt::format("d{}/only-dirs/e{}/f{}.txt", i % 4, i % 5, i);
    std::string text(static_cast<size_t>(i * 37 + 1), static_cast<char>('a' + i % 26));
    writeText(path, text);
    total += static_cast<std::int64_t>(text.size());
  }
  std::string remote = stv::remotePath(s, "data/k1");

  auto first = run({"sync", src.path(), remote});
  EXPECT_EQ(first.exit, 0);
  EXPECT_EQ(first.files, 300);
  EXPECT_EQ(first.bytes, total);
  EXPECT_FALSE(first.timedOut);
  // The streamed message is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(first.errLines.empty()) << first.errLines.front().Msg;
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(total, std::int64_t{300}));
  // The run recorded its storage for clean.
  EXPECT_EQ(runner->clean(s.Endpoint + "/" + s.Bucket), "Stavenor storage/Stavenor storage");

  // Without this, the check that the second run reported progress would pass on the first run's
  // entries. A run with nothing to send must still report.
  progress.clear();
  auto second = run({"sync", src.path(), remote});
  EXPECT_EQ(second.exit, 0);
  EXPECT_EQ(second.files, 0);
  EXPECT_EQ(second.bytes, 0);
  EXPECT_FALSE(progress.empty());

  EXPECT_EQ(runner->storedSize(Context::background(), s), total);
  EXPECT_TRUE(runner->reachable(Context::background(), s));
  // A prefix nobody has written to yet counts as reachable with size 0, which differs from the -1
  // of a failed query.
  stv::Storage fresh = s;
  fresh.Prefix = "pc-new";
  EXPECT_TRUE(runner->reachable(Context::background(), fresh));
  EXPECT_EQ(runner->storedSize(Context::background(), fresh), 0);
}

TEST_F(RealEngine, UnreadableFileBecomesAnErrorLineAboutIt) {
  writeText(src / "ok.txt", "fine");
  writeText(src / "sub/locked.txt", "secret");
  ASSERT_EQ(::chmod((src / "sub/locked.txt").c_str(), 0), 0);
  TempDir bin;
  if (::geteuid() == 0) {
    // Root reads any file: run the engine as nobody, who then needs to reach what it uses.
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "running as root without setpriv";
    // The wrapper passes its arguments on unchanged and replaces itself with the engine through
    // exec, so the runner sees the engine's own exit code.
    writeText(bin / "engine",
              "#!/bin/sh\nexec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/rclone \"$@\"\n");
    writeText(data / "engine.conf", "");
    for (const auto& p :
         {bin.path(), bin / "engine", data.path(), data / "engine.conf", src.path(), src / "sub", src / "ok.txt"}) {
      // Configuration and text files become 0644, folders and the script 0755. The locked file is
      // left out on purpose and keeps mode 0, while its folder is opened so that the engine can
      // still find it.
      ASSERT_EQ(::chmod(p.c_str(), p.ends_with(".conf") || p.ends_with(".txt") ? 0644 : 0755), 0) << p;
    }
    makeRunner(bin / "engine");
  }
  auto r = run({"sync", src.path(), stv::remotePath(s, "data/k2")});
  // One bad file makes the exit code 1 but does not stop the others: ok.txt is still uploaded and
  // counted.
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.files, 1);
  auto locked = std::find_if(r.errLines.begin(), r.errLines.end(),
                             [](const stv::engineLine& l) { return l.Object == "sub/locked.txt"; });
  ASSERT_NE(locked, r.errLines.end());
  EXPECT_EQ(locked->Level, "error");
  EXPECT_THAT(locked->Msg, ::testing::HasSubstr("permission denied"));
  // A refused permission must not be taken for a file that another program holds open.
  EXPECT_FALSE(stv::isOpenFileError(locked->Msg));
}

TEST_F(RealEngine, AnUnreadableFileAndAPipeAreProblemsOnceWithTheirReasons) {
  writeText(src / "ok.txt", "fine");
  writeText(src / "sub/locked.txt", "secret");
  ASSERT_EQ(::chmod((src / "sub/locked.txt").c_str(), 0), 0);
  // A pipe has no content to copy, so it must be reported as not regular instead of being read.
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0644), 0);
  TempDir bin;
  if (::geteuid() == 0) {
    // Root reads any file: run the engine as nobody, who then needs to reach what it uses.
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "running as root without setpriv";
    writeText(bin / "engine",
              "#!/bin/sh\nexec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/rclone \"$@\"\n");
    writeText(data / "engine.conf", "");
    for (const auto& p :
         {bin.path(), bin / "engine", data.path(), data / "engine.conf", src.path(), src / "sub", src / "ok.txt"}) {
      ASSERT_EQ(::chmod(p.c_str(), p.ends_with(".conf") || p.ends_with(".txt") ? 0644 : 0755), 0) << p;
    }
    makeRunner(bin / "engine");
  }
  // Every attempt names both again.
  auto r = run({"sync", src.path(), stv::remotePath(s, "data/k5"), "--retries", "2"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.files, 1);
  std::vector<std::pair<std::string, stv::problemKind>> problems;
  for (const auto& p : r.problems) problems.emplace_back(p.object, p.kind);
  // The order in which the engine meets the two files is not fixed, so only the set is compared.
  // Two attempts name two files each, yet each file may appear once.
  EXPECT_THAT(problems,
              ::testing::UnorderedElementsAre(
                  std::pair<std::string, stv::problemKind>{"sub/locked.txt", stv::problemKind::PermissionDenied},
                  std::pair<std::string, stv::problemKind>{"pipe", stv::problemKind::NotRegular}));
  EXPECT_EQ(r.problemCount, 2);
}

TEST_F(RealEngine, ACopyFromStorageGivesItsTotalsWhileItRuns) {
  for (const char* name : {"a.bin", "b.bin", "c/d.bin"}) randomFile(src / name, 1 << 20);
  ASSERT_EQ(run({"copy", src.path(), stv::remotePath(s, "data/k6")}).exit, 0);
  TempDir dst;
  // Drops the upload's statistics, which could otherwise satisfy the search below.
  seen.clear();
  // Slowed down so that statistics come while the files arrive, as in a restore of large files.
  auto r = run({"copy", stv::remotePath(s, "data/k6"), dst.path(), "--bwlimit", "512K"});
  ASSERT_EQ(r.exit, 0);
  EXPECT_EQ(r.files, 3);
  // Looks for a moment in the middle of the transfer. The three files make 3 MiB, about six
  // seconds at 512 KiB/s, and the totals must already be complete then.
  auto during = std::find_if(seen.begin(), seen.end(),
                             [](const stv::engineProgress& p) { return p.bytes > 0 && p.bytes < p.totalBytes; });
  ASSERT_NE(during, seen.end()) << seen.size() << " statistics lines";
  EXPECT_EQ(during->totalBytes, 3 << 20);
  EXPECT_EQ(during->totalFiles, 3);
  EXPECT_GT(during->speed, 0);
  EXPECT_EQ(seen.back().bytes, 3 << 20);
  EXPECT_EQ(seen.back().files, 3);
  EXPECT_EQ(seen.back().totalFiles, 3);
}

TEST_F(RealEngine, DurationLimitSetsTimedOut) {
  randomFile(src / "big.bin", 3 << 20);
  // At 200 KiB/s the 3 MiB would need about 15 seconds, so the one-second limit strikes long
  // before the end.
  auto r = run({"sync", src.path(), stv::remotePath(s, "data/k3"), "--bwlimit", "200K", "--max-duration", "1s"});
  EXPECT_TRUE(r.timedOut);
  EXPECT_TRUE(r.exit == 7 || r.exit == 10) << r.exit;  // 7 before rclone 1.64, 10 since
  EXPECT_TRUE(r.fatal);
}

TEST_F(RealEngine, CancelEndsARunningSyncPromptly) {
  // 4 MiB at 100 KiB/s takes about 40 seconds, so the sync is still running when it is cancelled
  // after 1.5 seconds.
  randomFile(src / "big.bin", 4 << 20);
  Context ctx = Context::background().child();
  Clock::time_point cancelledAt;
  std::thread canceller([&] {
    std::this_thread::sleep_for(1500ms);
    cancelledAt = Clock::now();
    ctx.cancel();
  });
  auto r = run({"sync", src.path(), stv::remotePath(s, "data/k4"), "--bwlimit", "100K"}, ctx);
  auto ended = Clock::now();
  // The join comes before cancelledAt is read, since the other thread writes it without a lock.
  // The end time is taken earlier so that the join does not count.
  canceller.join();
  // An interrupted engine stops by itself well before the 20-second kill.
  EXPECT_LT(ended - cancelledAt, 10s);
  EXPECT_NE(r.exit, 0);
  // A cancelled run must stay distinguishable from one that reached its duration limit.
  EXPECT_FALSE(r.timedOut);
}

TEST_F(RealEngine, NotReachableForAnUnknownKeyOrAStoppedServer) {
  // Shows that the storage answers with the right key, so the refusal below can only come from the
  // changed key.
  EXPECT_TRUE(runner->reachable(Context::background(), s));
  stv::Storage stranger = s;
  stranger.AccessKey = "NOT-A-KEY";
  EXPECT_FALSE(runner->reachable(Context::background(), stranger));
  EXPECT_EQ(runner->storedSize(Context::background(), stranger), -1);

  s3.stop();
  auto t0 = Clock::now();
  EXPECT_FALSE(runner->reachable(Context::background(), s));
  // A dead server has to be given up on within a bounded time, not retried at length.
  EXPECT_LT(Clock::now() - t0, 30s);
}
