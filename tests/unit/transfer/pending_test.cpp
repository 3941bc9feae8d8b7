/*
 * Runs the pass that uploads files which had been open in a program, against a scripted engine,
 * and compares what is left in the state's Pending list, the engine's copyto runs and the reports.
 * queue() adds an entry and, if given content, makes the file; pendingPass() then drops entries it
 * has copied, whose file is gone or which have waited too long, and leaves the others for a later
 * pass. canRead(), tested first, tells the cases apart by its two answers.
 */
#include "agent/transfer/pending.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "job_fixture.hpp"

using namespace std::chrono_literals;
using stv::JobReport;
using stv::PendingFile;
using stv::State;
using stv::test::JobFixture;
using stv::test::writeText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(CanRead, ReadableAndGone) {
  stv::test::TempDir dir;
  writeText(dir / "empty", "");
  writeText(dir / "full", "content");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    // Both false means the path is there but cannot be read now, which is a reason to wait and not
    // to drop it.
    bool readable, gone;
  };
  const Case cases[] = {
      {dir / "full", true, false},    {dir / "empty", true, false},
      {dir / "missing", false, true}, {dir / "no-folder/missing", false, true},
      {dir.path(), false, false},    // opens, but reading fails: not gone
      {dir / "fifo", false, false},  // a pipe nobody writes to must not block
  };
  for (const auto& c : cases) {
    auto [readable, gone] = stv::canRead(c.path);
    EXPECT_EQ(readable, c.readable) << c.path;
    EXPECT_EQ(gone, c.gone) << c.path;
  }
}

namespace {

class OpenFiles : public JobFixture {
 protected:
  void SetUp() override {
    JobFixture::SetUp();
    // Unless a test scripts something else, each copy reports 12 bytes and one file whatever the
    // real size, which is where the byte counts in the messages come from.
    fake.script("copyto", stats(12, 1));
  }

  // A queued file under the test directory; content empty means the file is not created.
  PendingFile queue(const std::string& name, const char* content, std::int64_t since = 0) {
    // Without a time the entry is one minute old, far from the age at which entries are dropped.
    PendingFile p{dir / ("src/" + name), "data/k/" + name, since ? since : now() - 60};
    // A null pointer makes no file; an empty string makes an empty one, which is still uploaded.
    if (content) writeText(p.Path, content);
    arrange([&](State& s) { s.Pending.push_back(p); });
    return p;
  }

  std::vector<std::string> pendingKeys() const {
    std::vector<std::string> keys;
    for (const auto& p : agent->parts().state().get().Pending) keys.push_back(p.Key);
    return keys;
  }
};

}  // namespace

TEST_F(OpenFiles, APassUploadsReadableFilesAndDropsGoneAndOldOnes) {
  auto a = queue("a.doc", "12 bytes....");
  queue("deleted.doc", nullptr);
  // Dropped for its age although it could be read, so it is in neither the copies nor the
  // remaining keys.
  queue("old.doc", "readable but waiting for 15 days", now() - 15 * 86400);
  auto b = queue("empty.txt", "");
  ASSERT_FALSE(stv::makeDirs(dir / "src/folder.app", 0755));
  queue("folder.app", nullptr);  // cannot be read now: stays

  agent->parts().runner().pendingPass(bg);

  auto copies = fake.runsOf("copyto");
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0], (std::vector<std::string>{"copyto", a.Path, "stv:stv-bucket/pc-1/data/k/a.doc", "--retries", "1",
                                                 "--metadata"}));
  EXPECT_EQ(copies[1][1], b.Path);
  EXPECT_EQ(pendingKeys(), std::vector<std::string>{"data/k/folder.app"});
  EXPECT_TRUE(agent->parts().wake().pending());

  auto all = reports();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Status, "running");
  JobReport r = all[1];
  EXPECT_EQ(r.Type, "backup");
  EXPECT_EQ(r.Trigger, "queue");
  EXPECT_EQ(r.ID, all[0].ID);
  EXPECT_EQ(r.Status, "success");
  EXPECT_EQ(r.Files, 2);
  EXPECT_EQ(r.Bytes, 24);
  EXPECT_EQ(r.StoredBytes, -1);
  EXPECT_EQ(r.Message, "Backed up 2 files that had been open in a program (24 B).");
  State s = agent->parts().state().get();
  ASSERT_EQ(s.History.size(), 1u);
  EXPECT_EQ(s.History[0].Message, r.Message);
  EXPECT_EQ(s.InProgress, "");
  EXPECT_EQ(s.LastRun, 0) << "an open-file pass is not a scheduled backup";
  EXPECT_FALSE(agent->parts().jobs().busy());
  EXPECT_THAT(log(), HasSubstr("queued files uploaded: 2"));
}

TEST_F(OpenFiles, OneFileIsCountedInTheSingular) {
  queue("only.doc", "x");
  agent->parts().runner().pendingPass(bg);
  EXPECT_EQ(finalReport().Message, "Backed up 1 file that had been open in a program (12 B).");
}

TEST_F(OpenFiles, TwoHundredPerPassTheRestInTheNext) {
  // The padded numbers make name order and queue order the same: f000 to f199 go first, f200 to
  // f249 stay.
  for (int i = 0; i < 250; i++) queue(fmt::format("f{:03}", i), "x");
  agent->parts().runner().pendingPass(bg);
  auto first = fake.runsOf("copyto");
  ASSERT_EQ(first.size(), 200u);
  EXPECT_EQ(first.front()[1], dir / "src/f000");
  EXPECT_EQ(first.back()[1], dir / "src/f199");
  auto left = pendingKeys();
  ASSERT_EQ(left.size(), 50u);
  EXPECT_EQ(left.front(), "data/k/f200");
  fake.forgetRuns();
  agent->parts().runner().pendingPass(bg);
  EXPECT_EQ(fake.runsOf("copyto").size(), 50u);
  EXPECT_TRUE(pendingKeys().empty());
}

TEST_F(OpenFiles, WhenEveryCopyFailsThePassIsCancelledAndTheFilesWait) {
  queue("a.doc", "x");
  queue("b.doc", "y");
  fake.script("copyto", "err 2026/01/01 Failed to copy: busy\nexit 1\n");
  agent->parts().runner().pendingPass(bg);
  EXPECT_EQ(fake.runsOf("copyto").size(), 2u);
  JobReport r = finalReport();
  EXPECT_EQ(r.Status, "cancelled");
  EXPECT_EQ(r.Message, "The waiting files are still in use.");
  // A pass that uploaded nothing leaves no entry in the history, though it did send its reports.
  EXPECT_TRUE(agent->parts().state().get().History.empty());
  EXPECT_EQ(pendingKeys().size(), 2u);
}

TEST_F(OpenFiles, NoPassWhileNotEnrolledBusyOrWithoutCredentials) {
  queue("a.doc", "x");
  queue("gone.doc", nullptr);

  arrange([](State& s) { s.Secret.clear(); });
  agent->parts().runner().pendingPass(bg);
  enroll();
  auto other = agent->parts().runner().begin(
      bg, JobReport{"job-w", "restore", "admin", "running", "", 1, 0, 0, 0, 0, "", "", -1});
  agent->parts().runner().pendingPass(bg);
  EXPECT_TRUE(fake.runsOf("copyto").empty());
  // Even gone.doc is still there: both passes ended before dropping anything from the queue.
  EXPECT_EQ(pendingKeys().size(), 2u);
  other.second(nullptr);

  // Without credentials the readable file waits; the gone one still leaves.
  agent->parts().link().dropCreds();
  // Counted before the pass, since the other job has already reported; a pass with nothing to copy
  // must not even report a start.
  std::size_t before = reports().size();
  agent->parts().runner().pendingPass(bg);
  EXPECT_TRUE(fake.runsOf("copyto").empty());
  EXPECT_EQ(reports().size(), before);
  EXPECT_EQ(pendingKeys(), std::vector<std::string>{"data/k/a.doc"});
}

TEST_F(OpenFiles, EntriesQueuedDuringAPassStay) {
  queue("a.doc", "x");
  // The copy takes long enough for another entry to be queued while the pass is running.
  fake.script("copyto", "sleep 400\n" + stats(1, 1));
  std::thread pass([&] { agent->parts().runner().pendingPass(bg); });
  auto until = stv::Clock::now() + 5s;
  while (!agent->parts().jobs().busy() && stv::Clock::now() < until) std::this_thread::sleep_for(5ms);
  arrange([&](State& s) { s.Pending.push_back({dir / "src/new.doc", "data/k/new.doc", now()}); });
  pass.join();
  // The pass has to remove its own entries from the present list; writing back the list it started
  // with would lose new.doc.
  EXPECT_EQ(pendingKeys(), std::vector<std::string>{"data/k/new.doc"});
}

TEST_F(OpenFiles, ACancelStopsTheRemainingFiles) {
  queue("a.doc", "x");
  queue("b.doc", "y");
  // Twenty seconds are far longer than the test should take, so an early end comes from the
  // cancel.
  fake.script("copyto", "sleep 20000\n");
  std::thread pass([&] { agent->parts().runner().pendingPass(bg); });
  auto until = stv::Clock::now() + 5s;
  while (fake.runsOf("copyto").empty() && stv::Clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(agent->parts().jobs().busy());
  agent->parts().jobs().cancelAll();
  pass.join();
  // b.doc is not tried after the cancel, and both entries stay, the interrupted one too.
  EXPECT_EQ(fake.runsOf("copyto").size(), 1u);
  EXPECT_EQ(finalReport().Status, "cancelled");
  EXPECT_EQ(pendingKeys().size(), 2u);
}

TEST_F(OpenFiles, TheLoopLooksAtTheQueueByItself) {
  // Copied by value, because makeAgent() below replaces the agent whose session holds them.
  const stv::Storage held = *session().creds;
  options.timing.pendingEvery = 50ms;
  makeAgent();
  giveCreds(held);
  queue("a.doc", "x");
  auto stop = bg.child();
  std::thread loop([&] { agent->parts().runner().pendingLoop(stop); });
  auto until = stv::Clock::now() + 5s;
  while (!pendingKeys().empty() && stv::Clock::now() < until) std::this_thread::sleep_for(10ms);
  stop.cancel();
  loop.join();
  EXPECT_TRUE(pendingKeys().empty());
  EXPECT_EQ(finalReport().Status, "success");
}
