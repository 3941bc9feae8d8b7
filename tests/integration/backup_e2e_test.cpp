// Backups end to end: the built agent, the development server, s3rver and the real engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "agent/agent.hpp"
#include "agent/machine/paths.hpp"
#include "agent_e2e.hpp"
#include "agent_fixture.hpp"
#include "base/files.hpp"

using namespace std::chrono_literals;
using stv::State;
using stv::json::Value;
using stv::test::AgentProcess;
using stv::test::Computer;
using stv::test::DevServerFixture;
using stv::test::eventually;
using stv::test::writeText;
using ::testing::HasSubstr;

namespace {

// Drives the agent through the server's admin interface and judges it by the reported jobs, the
// keys in the bucket, and the agent's own state and log. A test creates a Computer, writes files,
// sends settings and starts an agent, then queues a command and waits in jobOf for the job that
// carries the command's id. Tests that send commands keep scheduled backups off, so that the
// schedule adds no jobs of its own. The server fixture is a member, so each test gets its own. The
// busy-file test runs the agent on a thread of the test process, where its timing can be set and
// its state read directly.
class BackupE2E : public ::testing::Test {
 protected:
  // This variable names a certificate bundle for AWS clients; one inherited from the machine could
  // affect the connections to the test's storage.
  void SetUp() override { ::unsetenv("AWS_CA_BUNDLE"); }

  void settings(const Computer& c, Value config) { stv::test::setSettings(dev.admin(), c.id, config); }
  std::string command(const Computer& c, const std::string& type, const Value& params = Value()) {
    // The id links the command to the job it causes. It is empty when the answer carries none.
    return dev.admin().command(c.id, type, params).value("id", "");
  }
  Value jobs(const Computer& c) {
    auto a = dev.admin().get("/admin/computers/" + c.id + "/jobs");
    auto doc = a.json();
    // An error answer or one of another shape becomes an empty array, so callers that poll simply
    // try again.
    return doc.is_object() && doc.contains("jobs") && doc["jobs"].is_array() ? doc["jobs"] : Value::array();
  }
  // By default the running report is passed over and the finished job is returned. With "none" as
  // notStatus the running report is accepted too, which tells a test that the job has begun.
  // Callers check for null, the result when no such job came in time.
  Value jobOf(const Computer& c, const std::string& commandID, const std::string& notStatus = "running",
              std::chrono::milliseconds limit = 30s) {
    return stv::test::jobOfCommand(dev.admin(), c.id, commandID, notStatus, limit);
  }
  // The count of waiting open files the computer last told the server; -1 before it told any.
  std::int64_t pendingOpen(const Computer& c) {
    auto doc = dev.admin().get("/admin/computers/" + c.id).json();
    // -1 keeps "nothing told yet" apart from a reported 0, so a wait for 0 cannot end too early.
    if (!doc.is_object() || !doc.contains("state") || !doc["state"].is_object()) return -1;
    return doc["state"].value("pending_open", std::int64_t{-1});
  }

  std::vector<std::string> stored(const std::string& prefix) { return stv::test::storedKeys(dev.s3(), prefix); }
  // The rules for "darwin" are named outright, so the key does not depend on the system the test
  // runs on.
  static std::string key(const std::string& path) { return stv::pathToKey("darwin", path).first; }

  // A folder with a large file that the bandwidth limit keeps uploading for a long while.
  std::string slowFolder(const Computer& c) {
    std::string f = c.dir / "big";
    EXPECT_FALSE(stv::makeDirs(f, 0755));
    // 8 << 20 is 8,388,608 bytes. Even if the limit of 64 means KiB a second, the upload takes 128
    // seconds, far longer than the tests need to cancel or kill it.
    std::ofstream(f + "/big.bin") << std::string(8 << 20, 'z');
    settings(c, Value{{"enabled", false}, {"folders", {f}}, {"bwlimit_kbps", 64}});
    return f;
  }

  // Short long-polls, so that what the agent tells the server arrives within seconds.
  DevServerFixture dev{{"--poll-hold", "2"}};
};

}  // namespace

TEST_F(BackupE2E, BackupNowStoresTheFoldersReportsAndSaysWhenNothingChanged) {
  Computer c(dev, "Studio");
  std::string docs = c.dir / "Docs";
  writeText(docs + "/a.txt", "hello");
  writeText(docs + "/nested/b.txt", "goodbye");
  std::string missing = c.dir / "Missing";
  // Three folders with two special cases: the second lies inside the first, and the third does not
  // exist.
  settings(c, Value{{"enabled", false}, {"folders", {docs, docs + "/nested", missing}}});
  AgentProcess agent(c, dev.url());

  auto first = jobOf(c, command(c, "backup_now"));
  ASSERT_FALSE(first.is_null()) << c.log();
  EXPECT_EQ(first.value("status", ""), "warning");
  // "hello" is 5 bytes and "goodbye" 7, together 12. The nested file counts once although its
  // folder was chosen twice, and the one item not backed up is the missing folder.
  EXPECT_EQ(first.value("message", ""), "Backed up 2 files (12 B). 1 item could not be backed up; see the details.");
  EXPECT_EQ(first.value("trigger", ""), "admin");
  EXPECT_EQ(first.value("files", 0), 2);
  // The default is a value the test never expects, so a report without the field fails instead of
  // passing by chance.
  EXPECT_EQ(first.value("stored_bytes", -2), 12);
  // Only the end of the path: the test bucket's name also occurs in temporary paths, and is hidden there too.
  EXPECT_THAT(first.value("log", ""), HasSubstr("/Missing is not available (disk not connected or folder removed)"));
  std::string prefix = "computers/" + c.id + "/data/" + key(docs);
  EXPECT_EQ(stored(prefix), (std::vector<std::string>{"a.txt", "nested/b.txt"}));
  // Three folders were set and two are counted, because the nested one is covered by its parent.
  EXPECT_THAT(c.log(), HasSubstr("backup started (admin), 2 folder(s)"));

  // Without the missing folder there is nothing left to warn about, so the second run can end as a
  // plain success.
  settings(c, Value{{"enabled", false}, {"folders", {docs}}});
  auto second = jobOf(c, command(c, "backup_now"));
  ASSERT_FALSE(second.is_null()) << c.log();
  EXPECT_EQ(second.value("status", ""), "success");
  EXPECT_EQ(second.value("message", ""), "Everything is already backed up; nothing changed.");
  // Still 12 although this run sent nothing: the figure is what is stored, not what was uploaded.
  EXPECT_EQ(second.value("stored_bytes", -2), 12);

  State s = c.state();
  ASSERT_GE(s.History.size(), 2u);
  // The history is newest first: entry 0 is the second run and entry 1 the one with the warning.
  EXPECT_EQ(s.History[0].Message, "Everything is already backed up; nothing changed.");
  EXPECT_EQ(s.History[1].Status, "warning");
  EXPECT_EQ(s.FailCount, 0);
  EXPECT_GT(s.LastSuccess, 0);
}

TEST_F(BackupE2E, CancelDuringALargeBackupGivesCancelled) {
  Computer c(dev, "Big");
  slowFolder(c);
  AgentProcess agent(c, dev.url());
  std::string id = command(c, "backup_now");
  // Waiting for the running report first makes sure that the cancel meets a backup in progress.
  ASSERT_FALSE(jobOf(c, id, "none").is_null()) << "the running report";
  std::this_thread::sleep_for(1s);  // the engine is uploading
  command(c, "cancel");
  // Looks up the backup's own id, since it is the backup's job that must end as cancelled, not one
  // of the cancel command.
  auto job = jobOf(c, id);
  ASSERT_FALSE(job.is_null()) << c.log();
  EXPECT_EQ(job.value("status", ""), "cancelled");
  EXPECT_EQ(job.value("message", ""),
            "Stopped before any file finished uploading. The next backup continues from here.");
  // The mark in the state file may be cleared a little after the job is reported, hence the wait.
  EXPECT_TRUE(eventually([&] { return c.state().InProgress.empty(); }));
}

TEST_F(BackupE2E, AnAgentKilledDuringABackupRecordsItAsCutOffAtTheNextStart) {
  Computer c(dev, "Killed");
  slowFolder(c);
  {
    // The inner block ends this agent's object before a second agent starts on the same computer's
    // data.
    AgentProcess agent(c, dev.url());
    std::string id = command(c, "backup_now");
    ASSERT_FALSE(jobOf(c, id, "none").is_null());
    // A killed agent writes nothing more, so the mark must already be on disk before the kill; the
    // next start has only that to go by.
    ASSERT_TRUE(eventually([&] { return c.state().InProgress == "backup"; }));
    agent.killHard();
  }
  EXPECT_EQ(c.state().InProgress, "backup");
  AgentProcess again(c, dev.url());
  ASSERT_TRUE(eventually([&] { return c.state().InProgress.empty(); })) << c.log();
  State s = c.state();
  ASSERT_FALSE(s.History.empty());
  EXPECT_EQ(s.History[0].Status, "failed");
  EXPECT_EQ(s.History[0].Message,
            "Stopped because the computer or Stavenor Backup shut down. The backup continues automatically; files "
            "already uploaded are not sent again.");
  // The cut-off run counts as a failure, unlike the run with a warning in the first test.
  EXPECT_EQ(s.FailCount, 1);
  EXPECT_THAT(c.log(), HasSubstr("the last backup was cut off (shutdown, crash or power loss)"));
}

// The worker's restore path: a server command brings the backed-up files back byte for byte.
TEST_F(BackupE2E, RestoreCommandsBringTheFilesBackIntoAFolderAndToTheOriginalPlace) {
  Computer c(dev, "Restore");
  std::string docs = c.dir / "Docs";
  writeText(docs + "/a.txt", "hello");
  writeText(docs + "/nested/b.txt", std::string(70000, 'b'));
  settings(c, Value{{"enabled", false}, {"folders", {docs}}});
  AgentProcess agent(c, dev.url());
  ASSERT_EQ(jobOf(c, command(c, "backup_now")).value("status", ""), "success") << c.log();
  // Items are named from below the computer's own prefix: the bucket key "computers/<id>/data/..."
  // is given here as "data/...". The final slash makes the item the whole folder.
  const std::string item = "data/" + key(docs) + "/";

  std::string into = c.dir / "Restored";
  auto job = jobOf(c, command(c, "restore", Value{{"items", {item}}, {"dest", into}}));
  ASSERT_EQ(job.value("status", ""), "success") << job.dump();
  EXPECT_EQ(job.value("type", ""), "restore");
  // Keyed by file name alone, so the check does not depend on which subfolders the restore creates
  // under the destination. That works because the two names differ.
  std::map<std::string, std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(into)) {
    if (e.is_regular_file()) found[e.path().filename()] = stv::test::readText(e.path());
  }
  EXPECT_EQ(found, (std::map<std::string, std::string>{{"a.txt", "hello"}, {"b.txt", std::string(70000, 'b')}}));

  // With the originals gone, what is read below can only have come from storage. The empty dest
  // then asks for the original place.
  std::filesystem::remove_all(docs);
  job = jobOf(c, command(c, "restore", Value{{"items", {item}}, {"dest", ""}}));
  ASSERT_EQ(job.value("status", ""), "success") << job.dump();
  EXPECT_EQ(stv::test::readText(docs + "/a.txt"), "hello");
  EXPECT_EQ(stv::test::readText(docs + "/nested/b.txt"), std::string(70000, 'b'));

  // A destination that is not a full path never reaches the engine.
  job = jobOf(c, command(c, "restore", Value{{"items", {item}}, {"dest", "--config=/tmp/x"}}));
  // Text that begins with dashes would read as an option on a command line. The refusal still ends
  // as a failed job, so whoever sent the command gets an answer.
  EXPECT_EQ(job.value("status", ""), "failed") << job.dump();
  // The job is reported before it is written to the history.
  EXPECT_TRUE(stv::test::eventually([&] { return c.state().History.front().Status == "failed"; }, 10s));
}

// Both computers are due at once; only the one the server does not block backs up.
TEST_F(BackupE2E, ABlockedComputerGetsNoScheduledBackups) {
  Computer blocked(dev, "Blocked"), free(dev, "Free");
  for (Computer* c : {&blocked, &free}) {
    std::string f = c->dir / "Docs";
    writeText(f + "/x.txt", "x");
    settings(*c, Value{{"enabled", true}, {"folders", {f}}, {"mode", "interval"}, {"interval_hours", 24}});
  }
  // The block is set before either agent starts, so the blocked one has no moment in which a
  // backup would be allowed.
  auto b = dev.admin().post("/admin/computers/" + blocked.id + "/block",
                            R"({"code":"suspended","text":"Backups are paused by your administrator."})");
  ASSERT_EQ(b.status, 200) << b.body;
  // The free computer is the clock of this test: once its scheduled backup has succeeded, the
  // other agent has had about the same time to start one.
  AgentProcess a1(blocked, dev.url()), a2(free, dev.url());
  // The schedule looks 20 seconds after the start.
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& j : jobs(free))
          if (j.value("trigger", "") == "schedule" && j.value("status", "") == "success") return true;
        return false;
      },
      40s))
      << free.log();
  // Checked from three sides: the jobs on the server, the agent's log and its saved history.
  EXPECT_TRUE(jobs(blocked).empty());
  EXPECT_THAT(blocked.log(), ::testing::Not(HasSubstr("backup started")));
  EXPECT_TRUE(blocked.state().History.empty());
}

// In process, so that the open-file loop's 90 seconds can be shrunk; storage, server and engine are real.
TEST_F(BackupE2E, AFileReportedBusyWaitsInTheQueueAndIsUploadedByTheOpenFileLoop) {
  Computer c(dev, "Busy");
  std::string docs = c.dir / "Docs";
  writeText(docs + "/ok.txt", "fine");
  writeText(docs + "/busy.doc", "held open");
  // The real engine, except that a sync leaves busy.doc out and reports it as held by a program.
  std::string wrapper = c.dir / "engine.sh";
  // The script looks for the word sync among its arguments. If found, it runs the engine without
  // busy.doc, prints an error line in the engine's JSON form and exits with 1. Any other command
  // goes to the engine unchanged through exec, so busy.doc can reach the bucket only by a command
  // that is not a sync.
  writeText(wrapper, std::string("#!/bin/sh\n") + "for a; do [ \"$a\" = sync ] && sync=1; done\n" +
                         "if [ -n \"$sync\" ]; then\n  " + stv::test::kRealEngine +
                         " \"$@\" --exclude busy.doc; rc=$?\n" +
                         "  echo '{\"level\":\"error\",\"msg\":\"Failed to copy: open busy.doc: resource busy\","
                         "\"object\":\"busy.doc\"}' >&2\n  exit 1\nfi\nexec " +
                         stv::test::kRealEngine + " \"$@\"\n");
  ::chmod(wrapper.c_str(), 0755);
  settings(c, Value{{"enabled", false}, {"folders", {docs}}});

  ::setenv("STV_AGENT_DIR", c.dir.path().c_str(), 1);
  ::setenv("STV_SERVER", dev.url().c_str(), 1);
  ::setenv("STV_ENGINE", wrapper.c_str(), 1);
  // readSettings takes in the three variables set above, so they have to be set before this line.
  stv::AgentOptions options{stv::readSettings(), stv::test::scaledTiming(0.02), {}};
  // Set apart from the scaled timings: the file has to be seen waiting before the loop uploads it.
  // 6 seconds leave room for those checks and still fit several times into the 20 second wait for
  // the queue's job.
  options.timing.pendingEvery = 6s;
  auto [agent, err] = stv::New(options);
  ASSERT_FALSE(err);
  auto stop = stv::Context::background().child();
  std::thread run([&stop, a = agent.get()] { (void)a->Run(stop); });  // Run never fails

  auto job = jobOf(c, command(c, "backup_now"));
  ASSERT_FALSE(job.is_null()) << c.log();
  EXPECT_EQ(job.value("status", ""), "warning");
  // The 4 bytes are the "fine" of ok.txt. The exit code 1 of the sync becomes a warning, not a
  // failure, because the only error was a file in use.
  EXPECT_EQ(job.value("message", ""),
            "Backed up 1 file (4 B). 1 file is open in a program and will be backed up as soon as it is closed.");
  State s = agent->parts().state().get();
  ASSERT_EQ(s.Pending.size(), 1u);
  EXPECT_EQ(s.Pending[0].Path, docs + "/busy.doc");
  std::string prefix = "computers/" + c.id + "/data/" + key(docs);
  EXPECT_EQ(s.Pending[0].Key, "data/" + key(docs) + "/busy.doc");
  EXPECT_TRUE(eventually([&] { return pendingOpen(c) == 1; }, 5s)) << dev.admin().get("/admin/computers/" + c.id).body;
  // Shows that busy.doc really was left out, so that its later appearance is the work of the loop.
  EXPECT_EQ(stored(prefix), std::vector<std::string>{"ok.txt"});

  Value queued;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& j : jobs(c))
          if (j.value("trigger", "") == "queue" && j.value("status", "") != "running") queued = j;
        // The value is filled in by the poll and checked after it; it stays null until a finished
        // job with the trigger "queue" appears.
        return !queued.is_null();
      },
      20s))
      << agent->parts().state().get().Pending.size();
  EXPECT_EQ(queued.value("status", ""), "success");
  // 9 bytes are the length of "held open", the content of busy.doc.
  EXPECT_EQ(queued.value("message", ""), "Backed up 1 file that had been open in a program (9 B).");
  EXPECT_EQ(stored(prefix), (std::vector<std::string>{"busy.doc", "ok.txt"}));
  EXPECT_TRUE(eventually([&] { return pendingOpen(c) == 0; }, 5s));
  EXPECT_TRUE(agent->parts().state().get().Pending.empty());
  // The order matters: the thread uses the agent through a plain pointer, so it must be told to
  // stop and be joined before the agent is destroyed.
  stop.cancel();
  run.join();
  agent.reset();
  // The environment belongs to the whole process, and later tests in it would otherwise pick up
  // this test's folder, server and wrapper.
  for (const char* v : {"STV_AGENT_DIR", "STV_SERVER", "STV_ENGINE"}) ::unsetenv(v);
}
