/*
 * Runs whole backups against a scripted engine and scripted server answers, then checks what comes
 * out: the report sent, the state kept, the queue of open files and the command lines the engine
 * received. The fixture tests share one order: choose folders with configure or arrange, script
 * the engine, call backup(), then read finalReport(), the agent's state and the recorded runs.
 * Tests that loop over cases keep one agent for the whole loop, so each case must first put back
 * the state its checks depend on. Two tests need no agent and call the summary and folder-check
 * functions directly.
 */
#include "agent/transfer/backup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "agent/engine/engine.hpp"
#include "job_fixture.hpp"

using namespace std::chrono_literals;
using stv::backupTotals;
using stv::JobReport;
using stv::State;
using stv::test::JobFixture;
using stv::test::readText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

class Backup : public JobFixture {};

// Splits the report's log for counting and indexing. Empty text gives no lines at all, while text
// ending in a newline gives an extra empty last one: "a\n" becomes "a" and "". A count that is
// exact therefore also shows that the log has no trailing newline.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // The bound includes text.size(), so the position just after a final newline is still visited;
  // substr accepts that position and returns an empty string.
  while (at <= text.size() && !text.empty()) {
    auto nl = text.find('\n', at);
    out.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

}  // namespace

TEST(BackupSummary, SentencesAndStatuses) {
  struct Case {
    backupTotals t;
    const char* status;
    const char* message;
  };
  // The order of the numbers matters, as five of them share one type. totals(1, 12, 1, 1, 2,
  // false) reads as 1 file of 12 B, 1 failed item, 1 folder finished and 2 open files, and gives
  // the two-sentence warning below.
  auto totals = [](std::int64_t n, std::int64_t b, std::int64_t e, std::int64_t f, std::int64_t p, bool cancelled,
                   std::string first = "") { return backupTotals{n, b, e, f, p, cancelled, std::move(first)}; };
  // The cases fix the order of the decisions. Cancelled wins over everything, even with errors and
  // open files present. Otherwise no finished folder means failed, with the first error as message
  // or a general sentence when there is none. With a finished folder, errors or open files make a
  // warning, and neither makes a success. Sizes count in 1024s: 1536 becomes 1.5 KB. Singular and
  // plural wording is covered on both sides.
  const Case cases[] = {
      {totals(3, 1536, 0, 1, 0, false), "success", "Backed up 3 files (1.5 KB)."},
      {totals(1, 12, 1, 1, 2, false), "warning",
       "Backed up 1 file (12 B). 2 files are open in a program and will be backed up as soon as they are closed. "
       "1 item could not be backed up; see the details."},
      {totals(4, 4096, 0, 2, 1, false), "warning",
       "Backed up 4 files (4.0 KB). 1 file is open in a program and will be backed up as soon as it is closed."},
      {totals(2, 10, 3, 1, 0, false), "warning",
       "Backed up 2 files (10 B). 3 items could not be backed up; see the details."},
      {totals(0, 0, 0, 1, 0, false), "success", "Everything is already backed up; nothing changed."},
      {totals(0, 0, 0, 1, 1, false), "warning",
       "No files were uploaded. 1 file is open in a program and will be backed up as soon as it is closed."},
      {totals(0, 0, 1, 0, 0, false, "a.txt: permission denied"), "failed", "a.txt: permission denied"},
      {totals(0, 0, 0, 0, 0, false), "failed", "The backup could not run."},
      // Files uploaded in earlier attempts do not make a folder that never finished a success.
      {totals(200, 2000, 0, 0, 0, false), "failed", "The backup could not run."},
      {totals(0, 0, 0, 0, 0, true), "cancelled",
       "Stopped before any file finished uploading. The next backup continues from here."},
      {totals(0, 0, 2, 1, 3, true), "cancelled",
       "Stopped before any file finished uploading. The next backup continues from here."},
      {totals(2, 2048, 1, 0, 0, true), "cancelled", "Stopped. Backed up 2 files (2.0 KB)."},
  };
  for (const auto& c : cases) {
    auto o = stv::summarize(c.t);
    EXPECT_EQ(stv::outcomeName(o.status), c.status) << c.message;
    EXPECT_EQ(o.message, c.message);
  }
}

// Checks the complete command line rather than single flags, because a dropped or added argument
// changes what the engine copies or deletes without any visible error. Runs once without and once
// with a bandwidth limit.
TEST_F(Backup, SyncsEachDistinctFolderWithTheExactArguments) {
  std::string home = folder("Users/a");
  folder("Users/a/Docs");
  // Taken from the engine's tuning instead of written out as a number, so the expectation follows
  // if the tuning changes.
  std::string transfers = std::to_string(stv::engineTuning().transfers);
  for (std::int64_t bw : {0, 500}) {
    // Three configured folders lead to one sync: Docs lies inside home and would be copied twice,
    // and the last one was never created.
    configure({home, home + "/Docs", dir / "gone"}, bw);
    fake.script("sync", stats(0, 0));
    backup();
    auto syncs = fake.runsOf("sync");
    ASSERT_EQ(syncs.size(), 1u) << "a folder inside another is synchronised with it; a missing one not at all";
    std::vector<std::string> want{"sync",
                                  home,
                                  "stv:stv-bucket/pc-1/data/" + key(home),
                                  "--exclude-from",
                                  dir / "excludes.txt",
                                  "--skip-links",
                                  "--transfers",
                                  transfers,
                                  "--checkers",
                                  "8",
                                  "--retries",
                                  "2",
                                  "--retries-sleep",
                                  "10s",
                                  "--low-level-retries",
                                  "10",
                                  "--max-duration",
                                  "10h",
                                  "--contimeout",
                                  "20s",
                                  "--timeout",
                                  "2m"};
    // A limit of 0 means unlimited, and then the flag must be absent altogether. A limit of 500
    // becomes "500k", placed before --metadata, which comes last either way; comparing vectors
    // makes that position part of the check.
    if (bw) {
      want.push_back("--bwlimit");
      want.push_back("500k");
    }
    want.push_back("--metadata");
    EXPECT_EQ(syncs[0], want) << "bwlimit " << bw;
    // What the run asks of storage before and after: the probe first, the stored size last.
    auto all = fake.runs();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_THAT(all[0], ::testing::Contains("lsf"));
    EXPECT_THAT(all[2], ::testing::Contains("size"));
    JobReport r = finalReport();
    // One folder finished and one was missing, which is the warning case of the summary even
    // though the engine itself reported nothing wrong.
    EXPECT_EQ(r.Status, "warning");
    EXPECT_EQ(r.Log, (dir / "gone") + " is not available (disk not connected or folder removed)");
    // The recorded runs pile up across the loop; without this the second pass would find two syncs
    // and six runs in all.
    fake.forgetRuns();
  }
  // The nested folder is left out, the missing one still counts.
  EXPECT_THAT(log(), HasSubstr("backup started (manual), 2 folder(s)"));
}

// The order and the exact text are fixed, one pattern per line with a newline after the last. The
// mode is checked too, since the patterns can reveal names of the user's folders.
TEST_F(Backup, ExcludesFileHoldsTheBuiltInsThenTheConfiguredPatternsOwnerOnly) {
  arrange([&](State& s) {
    s.Config.Folders = {folder("src")};
    s.Config.Excludes = {"*.tmp", "node_modules/**"};
  });
  fake.script("sync", stats(0, 0));
  backup();
  EXPECT_EQ(readText(dir / "excludes.txt"),
            ".DS_Store\n.Trash/**\n.Trashes/**\n.Spotlight-V100/**\n.fseventsd/**\n.DocumentRevisions-V100/**\n"
            "Library/Caches/**\n*.tmp\nnode_modules/**\n");
  EXPECT_EQ(stv::test::modeOf(dir / "excludes.txt"), 0600);
}

// The whole run on one folder: what the engine says becomes the report, the state and the queue.
TEST_F(Backup, EngineOutcomesBecomeReportStateAndQueue) {
  std::string src = folder("src");
  std::string k = key(src);
  // Expected results per script. The fields move together: a folder that finishes resets the fail
  // count to 0 and has its stored size read, while a failed run raises the count from 2 to 3 and
  // reports -1 for a size that was not counted.
  struct Case {
    const char* name;
    std::string script;
    const char* status;
    std::string message;
    std::int64_t errors;
    std::int64_t failCount;  // starting from 2
    std::int64_t stored;
    std::size_t pending;
    bool withMissingFolder = false;
  };
  // In the third case Errors is 3: two distinct open files plus the missing folder. The repeated
  // a/open1.doc counts once, and the closing "Attempt 3/3" line names no file and counts for
  // nothing. The message still says 1 item, because it tells open files apart from real failures.
  // The same "Attempt" wording does count when it comes with a file, as the case with f.txt shows.
  const Case cases[] = {
      {"three files", stats(1536, 3) + "exit 0\n", "success", "Backed up 3 files (1.5 KB).", 0, 0, 4096, 0},
      {"nothing changed", stats(0, 0), "success", "Everything is already backed up; nothing changed.", 0, 0, 4096, 0},
      // Open files alone do not fail a folder, even with the engine's non-zero exit.
      {"open files and a missing folder",
       stats(12, 1) + errLine("Failed to copy: open x: resource busy", "a/open1.doc") +
           errLine("Failed to copy: open x: resource busy", "open2.xls") +
           errLine("Failed to copy: open x: resource busy", "a/open1.doc") +
           errLine("Attempt 3/3 failed with 3 errors and: resource busy") + "exit 1\n",
       "warning",
       "Backed up 1 file (12 B). 2 files are open in a program and will be backed up as soon as they are closed. 1 "
       "item could not be backed up; see the details.",
       3, 0, 4096, 2, true},
      {"a file error beside a finished file", stats(12, 1) + errLine("Failed to copy: bad", "b.txt") + "exit 1\n",
       "failed", "b.txt: Failed to copy: bad", 1, 3, -1, 0},
      {"only open files, non-zero exit", errLine("text file busy", "x.bin") + "exit 1\n", "warning",
       "No files were uploaded. 1 file is open in a program and will be backed up as soon as it is closed.", 1, 0, 4096,
       1},
      {"one unreadable file", errLine("Failed to copy: permission denied", "sub/locked.txt") + "exit 1\n", "failed",
       "sub/locked.txt: Failed to copy: permission denied", 1, 3, -1, 0},
      // As the engine writes them: its summary lines name the destination as their object.
      {"one unreadable file beside a copied one",
       stats(2, 1) +
           R"(err {"level":"error","msg":"Failed to copy: permission denied","object":"locked.txt","objectType":"*local.Object"})"
           "\n" +
           R"(err {"level":"error","msg":"not deleting files as there were IO errors","object":"S3 bucket b path p","objectType":"*s3.Fs"})"
           "\n" +
           R"(err {"level":"error","msg":"not deleting directories as there were IO errors","object":"S3 bucket b path p","objectType":"*s3.Fs"})"
           "\n" +
           "exit 1\n",
       "failed", "locked.txt: Failed to copy: permission denied", 1, 3, -1, 0},
      {"a fatal run without file errors", stats(0, 0, true) + "err 2026/01/01 Failed to sync: boom\nexit 7\n", "failed",
       "The backup could not run.", 0, 3, -1, 0},
      {"a file error mentioning attempts still counts", errLine("Attempt 2/3 failed", "f.txt") + "exit 1\n", "failed",
       "f.txt: Attempt 2/3 failed", 1, 3, -1, 0},
      // Killed from outside without a word, as under memory pressure.
      {"an engine ended by a signal", "signal 9\n", "failed",
       src + ": the backup stopped unexpectedly before this folder was complete.", 1, 3, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.withMissingFolder) {
      configure({src, dir / "gone"});
    } else {
      configure({src});
    }
    // Clears what the previous case left behind. Starting FailCount at 2 tells a reset (0) from an
    // increase (3), and LastSuccess at 0 shows whether this run set it.
    arrange([](State& s) {
      s.FailCount = 2;
      s.Pending.clear();
      s.LastSuccess = 0;
    });
    fake.script("sync", c.script);
    std::int64_t t0 = now();
    backup();
    JobReport r = finalReport();
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Message, c.message);
    EXPECT_EQ(r.Errors, c.errors);
    EXPECT_EQ(r.StoredBytes, c.stored);
    EXPECT_EQ(r.Trigger, "manual");
    EXPECT_EQ(r.CommandID, "cmd-1");
    EXPECT_GE(r.FinishedAt, r.StartedAt);
    State s = agent->parts().state().get();
    EXPECT_EQ(s.FailCount, c.failCount);
    // The stored size serves as the sign of success here: it is 0 or more exactly in the cases
    // where a folder finished, including warnings, and only those may move LastSuccess.
    EXPECT_EQ(s.LastSuccess != 0, c.stored >= 0);
    EXPECT_GE(s.LastRun, t0);
    // An InProgress left set would describe a job that is no longer running, so it must be empty
    // however the run ended.
    EXPECT_EQ(s.InProgress, "");
    ASSERT_FALSE(s.History.empty());
    EXPECT_EQ(s.History.front().Status, c.status);
    EXPECT_EQ(s.History.front().Message, c.message);
    ASSERT_EQ(s.Pending.size(), c.pending);
    // Only the case with two open files gets here. Entries keep the order in which the engine
    // first named them. Each holds the local path for reading the file later and the storage key,
    // built as "data/", the folder's key and the path inside the folder, so that a later upload
    // lands where the sync would have put it.
    if (c.pending == 2) {
      EXPECT_EQ(s.Pending[0].Path, src + "/a/open1.doc");
      EXPECT_EQ(s.Pending[0].Key, "data/" + k + "/a/open1.doc");
      EXPECT_GE(s.Pending[0].Since, t0);
      EXPECT_EQ(s.Pending[1].Key, "data/" + k + "/open2.xls");
      EXPECT_EQ(r.Log, (dir / "gone") + " is not available (disk not connected or folder removed)");
    }
    EXPECT_FALSE(agent->parts().jobs().busy());
  }
  EXPECT_THAT(log(), HasSubstr("backup warning: Backed up 1 file (12 B)."));
}

// Two separate limits: the log stops at 20 lines, while the error count goes on to the 300 lines
// kept from the engine. With 25 lines the report says 26 errors and with 400 it says 301, the
// extra one being the refused "/".
TEST_F(Backup, ErrorLinesKeepTwentyLogLinesAndCountWhatTheEngineKept) {
  std::string src = folder("src");
  struct Case {
    int engineLines;
    std::int64_t errors;  // plus the whole disk
  };
  for (Case c : {Case{25, 25}, Case{400, 300}}) {
    configure({"/", src});
    fake.script("sync", stats(5, 1) + "repeat " + std::to_string(c.engineLines) +
                            R"( {"level":"error","msg":"Failed to copy: no","object":"f.txt"})" + "\nexit 1\n");
    backup();
    JobReport r = finalReport();
    auto log = lines(r.Log);
    // The refused "/" takes the first line, so 19 places are left for the engine's lines, however
    // many there were.
    ASSERT_EQ(log.size(), 20u) << c.engineLines;
    EXPECT_EQ(log[0], "the whole disk (/) cannot be selected; choose folders inside it");
    EXPECT_EQ(log[19], "f.txt: Failed to copy: no");
    EXPECT_EQ(r.Errors, c.errors + 1);
    // File errors and a non-zero exit: the folder did not succeed, so the first log line is the message.
    EXPECT_EQ(r.Status, "failed");
    EXPECT_EQ(r.Message, log[0]);
  }
}

// The first error of a failed run becomes its message, so raw engine text reaches both Message and
// Log. The scripted line carries the storage address, the bucket and the engine's name, and each
// must be gone from both texts.
TEST_F(Backup, StorageTextsAreCleanedFromMessageAndLog) {
  std::string src = folder("src");
  configure({src});
  fake.script("sync",
              errLine("Failed to copy: PUT http://127.0.0.1:9/stv-bucket/pc-1/x rclone failed", "x") + "exit 1\n");
  backup();
  JobReport r = finalReport();
  EXPECT_EQ(r.Status, "failed");
  for (const std::string& text : {r.Message, r.Log}) {
    EXPECT_THAT(text, ::testing::Not(HasSubstr("127.0.0.1:9"))) << text;
    EXPECT_THAT(text, ::testing::Not(HasSubstr("stv-bucket"))) << text;
    EXPECT_THAT(text, ::testing::Not(HasSubstr("rclone"))) << text;
  }
}

TEST_F(Backup, TimeLimitStartsNewAttemptsWithFreshCredentialsUpToTwoHundred) {
  std::string src = folder("src");
  configure({src});
  // Credentials too short-lived for writing, so every attempt asks the server for new ones.
  {
    // Works on a copy and hands it back with 60 seconds left; the other fields stay valid, so the
    // short lifetime is the only reason to ask for new credentials.
    stv::Storage s = *session().creds;
    s.ExpiresAt = now() + 60;
    giveCreds(s);
  }
  // Each answer has its own access key, AK-1 to AK-200, which lets the last run show which answer
  // it used. These too expire in 60 seconds, so no attempt can live on the credentials of the one
  // before.
  for (int i = 1; i <= 200; i++) {
    polls.script(200, R"({"config_rev":0,"storage":{"provider":"Other","endpoint":"http://127.0.0.1:9","bucket":"bkt",)"
                      R"("prefix":"pc-1","access_key":"AK-)" +
                          std::to_string(i) + R"(","secret_key":"SK","expires_at":)" + std::to_string(now() + 60) +
                          "}}");
  }
  // The engine says it stopped at its time limit and exits with 7. Those two lines must be read as
  // "go on from here" and not as errors, or the run would end after its first attempt and Errors
  // would not be 0.
  fake.script("sync", stats(10, 1) + errLine("max transfer duration reached as set by --max-duration") +
                          errLine("Fatal error received - not attempting retries") + "exit 7\n");
  backup();
  EXPECT_EQ(fake.runsOf("sync").size(), 200u);
  // Attempt n runs with the nth answer (the run's start asked for the first); none after the last.
  EXPECT_EQ(polls.polls().size(), 200u);
  auto env = fake.lastRun().env;
  EXPECT_THAT(env, ::testing::Contains("RCLONE_CONFIG_STV_ACCESS_KEY_ID=AK-200"));
  JobReport r = finalReport();
  // Totals add up over the attempts: 200 runs of 1 file and 10 bytes each. They do not make the
  // run a success, since no attempt completed the folder.
  EXPECT_EQ(r.Files, 200);
  EXPECT_EQ(r.Bytes, 2000);
  // The folder never finished: neither a success nor an error.
  EXPECT_EQ(r.Errors, 0);
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Message, "The backup could not run.");
}

// A user's stop is no failure: it must end the engine promptly, keep the second folder from
// starting and leave the fail count alone, neither raised nor reset.
TEST_F(Backup, AStopDuringTheRunIsCancelledAndLeavesFailCount) {
  std::string src = folder("src");
  struct Case {
    std::string before;
    std::int64_t filesSeen;  // progress shown before the stop
    const char* message;
  };
  const Case cases[] = {
      {"", 0, "Stopped before any file finished uploading. The next backup continues from here."},
      {stats(2048, 2), 2, "Stopped. Backed up 2 files (2.0 KB)."},
  };
  for (const auto& c : cases) {
    configure({src, folder("other")});
    arrange([](State& s) { s.FailCount = 2; });
    fake.script("sync", c.before + "sleep 20000\n");
    // backup() returns only when the run is over, so it needs its own thread while this one waits
    // for progress and then stops it.
    std::thread run([&] { backup(); });
    // One deadline for both waits below, so a run that never starts or never reports progress ends
    // the waiting after 10 seconds in total.
    auto until = stv::Clock::now() + 10s;
    while (!agent->parts().jobs().busy() && stv::Clock::now() < until) std::this_thread::sleep_for(5ms);
    // Stop only once the engine runs and has told what it did so far.
    auto engineUnderWay = [&] {
      auto p = agent->parts().jobs().progress();
      // Waiting for the exact file count is what makes the message predictable: a stop before the
      // engine's figures arrived would give the "before any file" sentence in the second case too.
      return fake.runsOf("sync").size() == 1 && p && p->Files == c.filesSeen;
    };
    while (!engineUnderWay() && stv::Clock::now() < until) std::this_thread::sleep_for(5ms);
    // Taken after the waiting, so the 5 seconds measure only the time from the stop to the end of
    // the run. The scripted sleep is far longer, so a stop that did not reach the engine would
    // show.
    auto t0 = stv::Clock::now();
    ASSERT_TRUE(agent->parts().jobs().busy());
    agent->parts().jobs().cancelAll();
    run.join();
    EXPECT_LT(stv::Clock::now() - t0, 5s);
    JobReport r = finalReport();
    EXPECT_EQ(r.Status, "cancelled");
    EXPECT_EQ(r.Message, c.message);
    EXPECT_EQ(fake.runsOf("sync").size(), 1u) << "the second folder must not start";
    State s = agent->parts().state().get();
    EXPECT_EQ(s.FailCount, 2);
    EXPECT_EQ(s.History.front().Status, "cancelled");
    EXPECT_EQ(s.InProgress, "");
    // The wait above asks for exactly one sync. With the first case's run still recorded, the
    // second case would see two and wait until the deadline.
    fake.forgetRuns();
  }
}

// Runs that end before any folder is synchronised. Who started the run decides whether the user
// hears of it: with nothing selected or a block in place, manual and server-started runs report a
// failure, while scheduled and retried ones end silently. Storage that cannot be used is reported
// even for a scheduled run.
TEST_F(Backup, EarlyEndsBeforeTheJobStarts) {
  std::string src = folder("src");
  struct Case {
    const char* name;
    std::vector<std::string> folders;
    stv::Trigger trigger;
    const char* blocked;  // sets the agent's block and drops its credentials
    const char* probe;    // script of the storage probe
    const char* message;  // empty: ends silently
    bool credsKept;
  };
  const Case cases[] = {
      {"nothing selected, by hand",
       {"/", "relative/path"},
       stv::Trigger::Manual,
       "",
       "exit 0\n",
       "Nothing is selected for backup yet.",
       true},
      {"nothing selected, scheduled", {"/"}, stv::Trigger::Schedule, "", "exit 0\n", "", true},
      {"blocked, retried",
       {src},
       stv::Trigger::Retry,
       "Backups are paused by your administrator.",
       "exit 0\n",
       "",
       false},
      {"blocked, by the server",
       {src},
       stv::Trigger::Admin,
       "Backups are paused by your administrator.",
       "exit 0\n",
       "Backups are paused by your administrator.",
       false},
      {"storage unreachable",
       {src},
       stv::Trigger::Schedule,
       "",
       "err 2026/01/01 Failed to lsf: connection refused\nexit 1\n",
       "Cloud storage cannot be reached right now. Stavenor tries again automatically.",
       false},
      // Waiting never helps there; the server's clock was not heard here, so no amount.
      {"clock refused",
       {src},
       stv::Trigger::Schedule,
       "",
       "err 2026/01/01 ERROR : : error listing: RequestTimeTooSkewed: The difference between the request time and "
       "the current time is too large.\nexit 1\n",
       "The cloud storage refuses this computer because its clock is wrong. Set the correct date and time on this "
       "Mac; Stavenor then goes on by itself.",
       false},
  };
  // Fetched before the loop because each case drops the session's credentials, and the cases that
  // are not blocked get these back.
  const auto held = session().creds;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = reports().size();
    configure(c.folders);
    arrange([](State& s) {
      s.FailCount = 0;
      s.LastRun = 0;
      s.History.clear();
    });
    {
      // Old credentials go first, so that what the session holds afterwards comes from this case's
      // answer alone: storage access, or a block without any.
      agent->parts().link().dropCreds();
      stv::PollResp answer;
      if (!*c.blocked) answer.Storage = *held;
      answer.Blocked = *c.blocked ? "paused" : "";
      answer.BlockedText = c.blocked;
      answered(answer);
    }
    // The run may ask the server again when it has no credentials; the answer then has to repeat
    // the block, or the case would no longer test one.
    if (*c.blocked) polls.script(200, std::string(R"({"blocked":"paused","blocked_text":")") + c.blocked + "\"}");
    fake.script("lsf", c.probe);
    backup(c.trigger);
    State s = agent->parts().state().get();
    // LastRun moves even when the run ends silently.
    EXPECT_GT(s.LastRun, 0);
    EXPECT_TRUE(fake.runsOf("sync").empty());
    EXPECT_EQ(s.InProgress, "");
    EXPECT_FALSE(agent->parts().jobs().busy());
    // Having nothing selected says nothing about the credentials, so they stay. A probe refused by
    // the storage drops them, so the next run has to obtain new ones. In the blocked cases there
    // were none to keep.
    EXPECT_EQ(session().creds != nullptr, c.credsKept);
    auto all = reports();
    // A silent end leaves no trace except LastRun: no report, no history entry and no higher fail
    // count.
    if (!*c.message) {
      EXPECT_EQ(all.size(), before) << "a silent end sends nothing";
      EXPECT_TRUE(s.History.empty());
      EXPECT_EQ(s.FailCount, 0);
      continue;
    }
    ASSERT_EQ(all.size(), before + 1) << "no running report before the job starts";
    EXPECT_EQ(all.back().Status, "failed");
    EXPECT_EQ(all.back().Message, c.message);
    EXPECT_EQ(all.back().Bytes, 0);
    EXPECT_EQ(all.back().Log, "");
    EXPECT_EQ(s.FailCount, 1);
    ASSERT_EQ(s.History.size(), 1u);
    EXPECT_THAT(log(), HasSubstr(std::string("backup failed: ") + c.message));
  }
}

// Missing folders count one error each, but the message names only the first in configured order.
// The engine is not asked to sync at all.
TEST_F(Backup, EveryFolderMissingFailsWithTheFirstOne) {
  configure({dir / "one", dir / "two"});
  backup();
  JobReport r = finalReport();
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Message, (dir / "one") + " is not available (disk not connected or folder removed)");
  EXPECT_EQ(r.Errors, 2);
  EXPECT_TRUE(fake.runsOf("sync").empty());
}

// The mount point of an unplugged disk can remain as an ordinary folder. Syncing that empty folder
// would look as if all files had been deleted, so the check compares the disk folder's device with
// that of its parent and does not settle for the path existing.
TEST(BackupSource, AFolderOnADiskThatIsNotMountedIsNotAvailable) {
  stv::test::TempDir d;
  // Under this stand-in for /Volumes, every disk folder is on the parent's device: unplugged.
  std::string volumes = d / "Volumes";
  ASSERT_EQ(::mkdir(volumes.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((volumes + "/Backup Disk").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((volumes + "/Backup Disk/Photos").c_str(), 0755), 0);
  // The same Photos folder is refused with the Volumes folder as root and accepted with another
  // root, so the device rule applies only below the given root. Elsewhere existence is enough, and
  // the missing path fails even there.
  struct Case {
    std::string path, root;
    bool available;
  } cases[] = {
      {volumes + "/Backup Disk/Photos", volumes, false},
      {volumes + "/Backup Disk", volumes, false},
      {volumes + "/Backup Disk/Photos", d / "elsewhere", true},  // not on a disk at all
      {volumes + "/Missing/Photos", d / "elsewhere", false},
      // /proc is a file system of its own below "/": a mounted disk.
      {"/proc/self", "/", true},
  };
  for (const auto& c : cases) {
    auto [src, err] = stv::resolveSourceIn(c.path, c.root);
    EXPECT_EQ(!err, c.available) << c.path;
    if (err) {
      EXPECT_EQ(err.message(), c.path + " is not available (disk not connected or folder removed)");
    } else {
      // The path comes back exactly as given. /proc/self is a symbolic link, so this also shows
      // that links are not resolved.
      EXPECT_EQ(src.path, c.path);
    }
  }
}

TEST_F(Backup, OpenFilesJoinTheQueueOnceAndNotBeyondItsLimit) {
  std::string src = folder("src");
  configure({src});
  // Fills the queue to 5000 entries: 4999 unrelated ones and then one for a file the engine will
  // name again. Putting it last lets back() find it after the run, as long as nothing was
  // appended.
  arrange([&](State& s) {
    for (int i = 0; i < 4999; i++) s.Pending.push_back({"/p/" + std::to_string(i), "data/p/" + std::to_string(i), 1});
    s.Pending.push_back({src + "/known", "data/" + key(src) + "/known", 7});
  });
  // "known" is already waiting and must not be added again or lose its time; "new1" finds the
  // queue full. Naming it twice shows that Errors counts distinct files, 2 and not 3.
  fake.script("sync", errLine("resource busy", "known") + errLine("resource busy", "new1") +
                          errLine("resource busy", "new1") + "exit 1\n");
  backup();
  State s = agent->parts().state().get();
  ASSERT_EQ(s.Pending.size(), 5000u);
  EXPECT_EQ(s.Pending.back().Since, 7) << "an entry already waiting keeps its time";
  JobReport r = finalReport();
  EXPECT_EQ(r.Errors, 2) << "two distinct open files, even though the queue took neither";
}

// Counting the stored size means listing everything, old versions included. With versions kept,
// the last count is therefore reused for a day and each run's uploaded bytes are added to it;
// without versions it is counted anew every time and the kept value is left alone.
TEST_F(Backup, StorageKeepingVersionsIsCountedAtMostOnceADayAndAddedToBetween) {
  configure({folder("src")});
  auto creds = [&](bool versioned, const std::string& prefix) {
    stv::Storage s;
    s.Provider = "Other";
    s.Endpoint = "http://127.0.0.1:9";
    s.Bucket = "stv-bucket";
    s.Prefix = prefix;
    s.AccessKey = "AK-0";
    s.SecretKey = "SK-0";
    s.Versioned = versioned;
    giveCreds(s);
  };
  // The area's name as the agent keeps it, and another's.
  creds(true, "pc-other");
  // Two real runs, one per prefix, to learn the area names from the state instead of repeating
  // here how they are built.
  backup();
  const std::string other = agent->parts().state().get().Stored.Area;
  creds(true, "pc-1");
  backup();
  const std::string area = agent->parts().state().get().Stored.Area;
  ASSERT_FALSE(area.empty());
  ASSERT_NE(area, other);

  const std::string good = stats(12, 1) + "exit 0\n";
  const std::string failing = stats(12, 1) + errLine("Failed to copy: bad", "b.txt") + "exit 1\n";
  const std::string sizeAnswer = R"(out {"count":3,"bytes":4096,"sizeless":0})"
                                 "\n";
  struct Case {
    const char* name;
    bool versioned;
    stv::StoredCount before;  // counted_at as seconds before now
    bool failedSync;
    std::string size;
    std::int64_t reported;
    std::size_t counts;       // size runs
    std::int64_t bytesAfter;  // kept in the state
    bool countedNow;          // else the count's time is kept
  };
  // An hour-old count of 10000 plus the 12 bytes just uploaded gives 10012 without a size run. A
  // failed backup adds its 12 bytes to the kept value as well, since they are in storage, yet
  // reports -1. A count from another area, older than a day or dated in the future is not trusted
  // and is replaced by 4096. A count that fails leaves the kept value as it was.
  const Case cases[] = {
      {"nothing counted yet", true, {"", -1, 0}, false, sizeAnswer, 4096, 1, 4096, true},
      {"counted an hour ago", true, {area, 10000, 3600}, false, sizeAnswer, 10012, 0, 10012, false},
      {"counted over a day ago", true, {area, 10000, 86400 + 60}, false, sizeAnswer, 4096, 1, 4096, true},
      {"counted in another area", true, {other, 10000, 3600}, false, sizeAnswer, 4096, 1, 4096, true},
      {"counted later than now (the clock was set back)",
       true,
       {area, 10000, -3600},
       false,
       sizeAnswer,
       4096,
       1,
       4096,
       true},
      {"the count fails", true, {"", -1, 0}, false, "exit 1\n", -1, 1, -1, false},
      {"a failed backup's uploads are added", true, {area, 10000, 3600}, true, sizeAnswer, -1, 0, 10012, false},
      {"without versions counted every time, nothing kept",
       false,
       {area, 10000, 3600},
       false,
       sizeAnswer,
       4096,
       1,
       10000,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    creds(c.versioned, "pc-1");
    const std::int64_t t0 = now();
    // Turns the age in the table into a time: 3600 becomes an hour ago, and -3600 an hour ahead,
    // as after the clock was set back.
    const stv::StoredCount before{c.before.Area, c.before.Bytes, t0 - c.before.CountedAt};
    arrange([&](State& s) { s.Stored = before; });
    fake.script("sync", c.failedSync ? failing : good);
    fake.script("size", c.size);
    // Drops the runs of the previous case, so the number of size runs below belongs to this backup
    // only.
    fake.forgetRuns();
    backup();
    EXPECT_EQ(finalReport().StoredBytes, c.reported);
    EXPECT_EQ(fake.runsOf("size").size(), c.counts);
    const stv::StoredCount after = agent->parts().state().get().Stored;
    EXPECT_EQ(after.Bytes, c.bytesAfter);
    if (c.countedNow) {
      EXPECT_EQ(after.Area, area);
      EXPECT_GE(after.CountedAt, t0);
    } else {
      EXPECT_EQ(after.Area, before.Area);
      EXPECT_EQ(after.CountedAt, before.CountedAt);
    }
  }
}

// The local history keeps which files were left out and why, in plain words, bounded both in
// entries and in bytes. ProblemCount stays the full number: with 250 files in the second folder it
// is 252 although the list is cut.
TEST_F(Backup, TheFilesNotBackedUpAreKeptWithTheJobWithinTheirBounds) {
  std::string a = folder("first-folder"), b = folder("second-folder");
  struct Case {
    const char* name;
    int manyFiles;          // in folder b, after two problems in folder a
    std::size_t nameBytes;  // of each of them
    std::size_t kept;       // 0: as many as fit in the entry's bytes
  };
  const Case cases[] = {
      {"a few", 3, 10, 5},
      {"more than a hundred", 250, 10, stv::kMaxJobProblems},
      {"long names", 50, 1000, 0},
  };
  for (const auto& c : cases) {
    configure({a, b});
    const std::string locked = errLine("Failed to copy: open x: permission denied", "sub/locked.txt");
    std::string bScript = "only second-folder\n" + stats(5, 1);
    for (int i = 0; i < c.manyFiles; i++) {
      // Pads every name to exactly nameBytes characters while keeping it unique: file 12 at 10
      // bytes is eight n's followed by "12". Equal lengths are also what the byte check below
      // relies on.
      bScript += errLine("Failed to copy: file name too long",
                         std::string(c.nameBytes - std::to_string(i).size(), 'n') + std::to_string(i));
    }
    // Each attempt names the same files again.
    const std::string pipe = R"(err {"level":"warning","msg":"Can't transfer non file/directory","object":"pipe"})"
                             "\n";
    // The "only" lines limit the commands after them to the run whose arguments name that folder,
    // and "all" lifts the limit, so one script serves both folders. The first folder names its two
    // files in two attempts, and they must still count as two problems.
    fake.script("sync", "only first-folder\n" + locked + pipe +
                            errLine("Attempt 1/3 failed with 1 errors and: denied") + locked + pipe + "exit 1\nall\n" +
                            bScript + "exit 1\n");
    backup();
    JobReport r = finalReport();
    const stv::LocalJob job = agent->parts().state().get().History.front();
    EXPECT_EQ(job.ID, r.ID) << c.name;
    EXPECT_EQ(job.ProblemCount, 2 + c.manyFiles) << c.name;
    if (c.kept > 0) {
      ASSERT_EQ(job.Problems.size(), c.kept) << c.name;
    } else {
      // Long names fill the entry's bytes before its hundred places.
      std::size_t bytes = 0;
      for (const auto& p : job.Problems) bytes += p.Path.size() + p.Reason.size();
      const std::size_t next = job.Problems.back().Path.size() + job.Problems.back().Reason.size();
      EXPECT_LE(bytes, stv::kMaxJobProblemBytes);
      // The entries at the end have the same size, so the last one stands for the first that was
      // left out. If one more would still have fitted, the list was cut too early.
      EXPECT_GT(bytes + next, stv::kMaxJobProblemBytes);
      ASSERT_GT(job.Problems.size(), 2u);
      // 52 would be all of them, the 2 from the first folder and the 50 long names, and would mean
      // the byte limit never applied.
      EXPECT_LT(job.Problems.size(), 52u);
    }
    EXPECT_EQ(job.Problems[0].Path, a + "/sub/locked.txt") << c.name;
    EXPECT_EQ(job.Problems[0].Reason, "Permission denied: Stavenor may not read it.") << c.name;
    EXPECT_EQ(job.Problems[1].Path, a + "/pipe") << c.name;
    // The engine reports the pipe only as a warning, but the file is missing from the backup all
    // the same and so belongs in the list.
    EXPECT_EQ(job.Problems[1].Reason, "It is not a regular file (a pipe, socket or device), so it is not copied.");
    EXPECT_THAT(job.Problems[2].Path, ::testing::StartsWith(b + "/nnn")) << c.name;
    EXPECT_EQ(job.Problems.back().Reason, "Its name is too long.") << c.name;
    // The server's report stays as it was: its log holds the engine's lines for the administrator.
    EXPECT_THAT(r.Log, HasSubstr("sub/locked.txt: Failed to copy: open x: permission denied")) << c.name;
  }
}
