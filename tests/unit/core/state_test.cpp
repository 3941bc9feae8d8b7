/*
 * Takes the state file through its whole cycle in temporary folders. loadStore prepares the secure
 * directory and reads what is there, StateWriter::update changes the state in memory and writes
 * secure/state.json, and a second loadStore on the same folder shows what reached the disk. The
 * second load matters because get on the first store answers from memory, even after a failed
 * write. Reading is lenient: what cannot be decoded falls back to defaults, so some tests decode
 * the file directly to notice damage.
 */
#include "agent/core/state.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "base/files.hpp"
#include "state_writer.hpp"
#include "temp_dir.hpp"

using stv::State;
using stv::test::TempDir;

namespace {

std::string statePath(const TempDir& d) { return d / "secure/state.json"; }

}  // namespace

TEST(Store, FirstStartHasDefaultsAndWritesNothingUntilAChange) {
  TempDir d;
  auto st = stv::loadStore(d.path());
  State s = st->get();
  EXPECT_EQ(stv::json::encode(s.Config), stv::json::encode(stv::DefaultConfig()));
  EXPECT_TRUE(s.Volumes.empty());
  EXPECT_TRUE(s.History.empty());
  EXPECT_EQ(stv::test::modeOf(d / "secure"), 0700);
  // modeOf gives -1 for a missing file, so loading alone creates the directory but no state file.
  EXPECT_EQ(stv::test::modeOf(statePath(d)), -1);
  stv::test::StateWriter::update(*st, [](State& s) { s.ComputerID = "c1"; });
  EXPECT_EQ(stv::test::modeOf(statePath(d)), 0600);
  // No temporary file of the state file may remain once the update has returned.
  EXPECT_EQ(stv::test::tempsOf(statePath(d)), std::vector<std::string>{});
}

TEST(Store, WritesOneSpaceIndentNoTrailingNewlineAndReadsItBack) {
  TempDir d;
  auto st = stv::loadStore(d.path());
  stv::test::StateWriter::update(*st, [](State& s) {
    s.ComputerID = "c1";
    s.Secret = "sec";
    s.Volumes["/Users/a"] = "SER-1";
    s.Pending.push_back({"/Users/a/x.doc", "data/k/x.doc", 100});
  });
  std::string text = stv::test::readText(statePath(d));
  // rfind with position 0 can match only at the start, which makes this a prefix test. It fixes
  // the member order as well as the indent.
  EXPECT_EQ(text.rfind("{\n \"computer_id\": \"c1\",\n \"secret\": \"sec\",", 0), 0u) << text;
  EXPECT_EQ(text.back(), '}');
  auto again = stv::loadStore(d.path());
  State s = again->get();
  EXPECT_EQ(s.Volumes.at("/Users/a"), "SER-1");
  ASSERT_EQ(s.Pending.size(), 1u);
  EXPECT_EQ(s.Pending[0].Key, "data/k/x.doc");
}

TEST(Store, MovesTheOlderLocationButPrefersSecure) {
  TempDir onlyOld;
  stv::test::writeText(onlyOld / "state.json", R"({"computer_id":"old"})");
  EXPECT_EQ(stv::loadStore(onlyOld.path())->get().ComputerID, "old");
  EXPECT_EQ(stv::test::modeOf(onlyOld / "state.json"), -1);
  // The bytes are moved unchanged: loading does not rewrite them in the indented form an update
  // produces.
  EXPECT_EQ(stv::test::readText(statePath(onlyOld)), R"({"computer_id":"old"})");

  TempDir both;
  stv::test::writeText(both / "state.json", R"({"computer_id":"old"})");
  stv::test::writeText(statePath(both), R"({"computer_id":"new"})");
  EXPECT_EQ(stv::loadStore(both.path())->get().ComputerID, "new");
  // The older file is left as it was when a secure one exists, neither merged nor removed.
  EXPECT_EQ(stv::test::readText(both / "state.json"), R"({"computer_id":"old"})");
}

TEST(Store, ExistingWideSecureDirectoryIsNarrowed) {
  TempDir d;
  // The umask can take bits away from the mode given to mkdir, so the chmod that follows is what
  // makes the directory 0755 before the load.
  ASSERT_EQ(::mkdir((d / "secure").c_str(), 0755), 0);
  ::chmod((d / "secure").c_str(), 0755);
  stv::loadStore(d.path());
  EXPECT_EQ(stv::test::modeOf(d / "secure"), 0700);
}

TEST(Store, ConfigIsNormalisedAndMissingKeysKeepDefaults) {
  TempDir d;
  stv::test::writeText(statePath(d), R"({"config":{"mode":"weekly","interval_hours":0,"enabled":true}})");
  State s = stv::loadStore(d.path())->get();
  // The invalid mode and hours are repaired, the absent daily_time comes from the defaults, and
  // the valid enabled flag survives both steps.
  EXPECT_EQ(s.Config.Mode, "daily");
  EXPECT_EQ(s.Config.IntervalHours, 6);
  EXPECT_EQ(s.Config.DailyTime, "13:00");
  EXPECT_TRUE(s.Config.Enabled);
}

TEST(Store, BadFilesLoadAsDefaultsWithoutACrash) {
  std::string garbage(16 * 1024, '\0');
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (auto& c : garbage) c = static_cast<char>(rng());
  for (const std::string& content :
       {std::string(""), std::string(R"({"computer_id":"c1","secr)"), std::string("not json at all"), garbage}) {
    TempDir d;
    stv::test::writeText(statePath(d), content);
    State s = stv::loadStore(d.path())->get();
    // The cut-off document holds a complete computer_id before the break, yet nothing of it is
    // kept. Text that does not parse is dropped whole, unlike the wrongly typed members in the
    // next test.
    EXPECT_EQ(s.ComputerID, "");
    EXPECT_EQ(s.Config.DailyTime, "13:00");
  }
}

TEST(Store, WrongMemberTypesKeepEveryMemberThatDecodes) {
  TempDir d;
  // This text parses, but config, history, volumes and fail_count have the wrong type. Each falls
  // back alone, and the text "2" is not converted to a number, so FailCount stays 0.
  stv::test::writeText(statePath(d), R"({"computer_id":"c1","secret":"s1","config":5,"history":{},"volumes":[],)"
                                     R"("pending":[{"path":"/a","key":"data/k/a","since":3}],"fail_count":"2"})");
  State s = stv::loadStore(d.path())->get();
  EXPECT_EQ(s.ComputerID, "c1");
  EXPECT_EQ(s.Secret, "s1");
  EXPECT_EQ(s.Config.Mode, "daily");
  EXPECT_TRUE(s.History.empty());
  EXPECT_TRUE(s.Volumes.empty());
  EXPECT_EQ(s.FailCount, 0);
  ASSERT_EQ(s.Pending.size(), 1u);
}

TEST(Store, TheStoredCountReadsFromNewerAndOlderFiles) {
  struct Case {
    const char* name;
    const char* text;
    stv::StoredCount want;
  };
  // Bytes is -1 when the file gives no usable count, which keeps that apart from a count of 0. The
  // last case shows that the fallback also works inside the nested object: the area is kept
  // although bytes is unreadable.
  const Case cases[] = {
      {"written before the count was kept", R"({"computer_id":"c1"})", {"", -1, 0}},
      {"as written now",
       R"({"computer_id":"c1","stored_count":{"area":"a1","bytes":123,"counted_at":1700000000}})",
       {"a1", 123, 1700000000}},
      // What an older agent relies on to read this file: members it does not know are passed over.
      {"by a later agent",
       R"({"computer_id":"c1","stored_count":{"area":"a1","bytes":5,"counted_at":9,"later":[1]},"later":{"x":1}})",
       {"a1", 5, 9}},
      {"a count of the wrong type",
       R"({"computer_id":"c1","stored_count":{"area":"a1","bytes":"many"}})",
       {"a1", -1, 0}},
  };
  for (const auto& c : cases) {
    TempDir d;
    stv::test::writeText(statePath(d), c.text);
    State s = stv::loadStore(d.path())->get();
    EXPECT_EQ(s.ComputerID, "c1") << c.name;
    EXPECT_EQ(s.Stored.Area, c.want.Area) << c.name;
    EXPECT_EQ(s.Stored.Bytes, c.want.Bytes) << c.name;
    EXPECT_EQ(s.Stored.CountedAt, c.want.CountedAt) << c.name;
  }
}

TEST(Store, TheNoticeTimesReadFromNewerAndOlderFiles) {
  struct Case {
    const char* name;
    const char* text;
    stv::NoticeTimes want;
  };
  const Case cases[] = {
      {"written before notices were kept", R"({"computer_id":"c1","fail_count":4})", {}},
      {"as written now",
       R"({"computer_id":"c1","notices":{"failing_at":11,"no_backup_at":12,"recovered_at":13,"on_since":14,)"
       R"("trouble_told":true}})",
       {11, 12, 13, 14, true}},
      // What an older agent relies on to read this file: members it does not know are passed over.
      {"by a later agent",
       R"({"computer_id":"c1","notices":{"failing_at":5,"later_at":6},"later":[1]})",
       {5, 0, 0, 0, false}},
      {"a time of the wrong type",
       R"({"computer_id":"c1","notices":{"failing_at":"today","no_backup_at":7}})",
       {0, 7, 0, 0, false}},
  };
  for (const auto& c : cases) {
    TempDir d;
    stv::test::writeText(statePath(d), c.text);
    State s = stv::loadStore(d.path())->get();
    EXPECT_EQ(s.ComputerID, "c1") << c.name;
    // Comparing the encoded forms covers the times and the flag in one check and prints both texts
    // on failure.
    EXPECT_EQ(stv::json::encode(s.Notices), stv::json::encode(c.want)) << c.name;
  }
  // Written and read back whole.
  TempDir d;
  const stv::NoticeTimes n{21, 22, 23, 24, true};
  // The temporary store lives until the end of this full expression, so the update finishes before
  // it is destroyed.
  stv::test::StateWriter::update(*stv::loadStore(d.path()), [&](State& s) { s.Notices = n; });
  EXPECT_TRUE(stv::loadStore(d.path())->get().Notices == n) << stv::test::readText(statePath(d));
}

TEST(Store, HistoryKeepsNewestThirty) {
  State s;
  // Entries numbered 1 to 31 are each put at the front. The list then runs from 31 down to 2, and
  // entry 1 has dropped off the back.
  for (int i = 1; i <= 31; i++) stv::addToHistory(s, stv::LocalJob{"backup", "success", i, i, 0, 0, ""});
  ASSERT_EQ(s.History.size(), 30u);
  EXPECT_EQ(s.History.front().Started, 31);
  EXPECT_EQ(s.History.back().Started, 2);
}

TEST(Store, GetReturnsAnIndependentCopy) {
  TempDir d;
  auto st = stv::loadStore(d.path());
  State copy = st->get();
  // The copy is changed in a nested list, a list and a map, so a container shared with the store
  // would show in the next get.
  copy.Config.Folders.push_back("/x");
  copy.History.push_back({});
  copy.Volumes["/x"] = "v";
  State fresh = st->get();
  EXPECT_TRUE(fresh.Config.Folders.empty());
  EXPECT_TRUE(fresh.History.empty());
  EXPECT_TRUE(fresh.Volumes.empty());
}

TEST(Store, WriteFailureKeepsChangeInMemoryAndOldFileIntact) {
  TempDir d;
  auto st = stv::loadStore(d.path());
  stv::test::StateWriter::update(*st, [](State& s) { s.ComputerID = "first"; });
  {
    // A file size limit below the state's makes the write fail, even for root.
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // Only the soft limit is lowered. A process without privileges cannot raise its hard limit
    // again, and the restore below would fail.
    rlimit small = before;
    small.rlim_cur = 8;
    // Writing past the limit raises SIGXFSZ, which ends the process by default. When it is
    // ignored, the write returns an error instead.
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    stv::test::StateWriter::update(*st, [](State& s) { s.ComputerID = "second"; });
    // The limit holds for the whole process, so it is lifted before the checks and before any
    // other test writes a file.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    ::signal(SIGXFSZ, oldHandler);
  }
  EXPECT_EQ(st->get().ComputerID, "second");
  EXPECT_EQ(stv::loadStore(d.path())->get().ComputerID, "first");
  EXPECT_EQ(stv::test::tempsOf(statePath(d)), std::vector<std::string>{});
}

// A process killed at any moment of an update leaves a state.json that decodes completely.
TEST(Store, KilledWriterNeverLeavesAPartialFile) {
  TempDir d;
  std::mt19937 rng(12345);
  for (int round = 0; round < 60; round++) {
    // The child writes to this pipe after its first update. Without that signal an early kill
    // could come before any file exists, and the read at the end of the round would fail.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      auto st = stv::loadStore(d.path());
      // The loop has no exit, so the forked child never returns into the test framework; the kill
      // ends it.
      for (std::int64_t i = 1;; i++) {
        stv::test::StateWriter::update(*st, [i](State& s) {
          s.ConfigRev = i;
          // Ties the contents to the revision: for i = 53 there are 1003 entries, each with Since
          // 53. A mixture of two updates would break these relations, and the varying length helps
          // to expose the tail of a longer, older file.
          s.Pending.assign(1000 + static_cast<size_t>(i % 50), stv::PendingFile{"/Users/me/file", "data/k/file", i});
        });
        if (i == 1) (void)!::write(ready[1], "x", 1);
      }
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);  // one complete update is on disk
    ::close(ready[0]);
    // A pause of less than 20 ms, different from round to round, lets the kill land at varying
    // points of an update.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ::kill(pid, SIGKILL);
    // Waiting for the child after the kill makes sure that it has ended, and can write no more,
    // before the file is read.
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto text = stv::readFile(statePath(d));
    ASSERT_TRUE(text) << "round " << round;
    State s;
    // Decoded directly, because loadStore would turn a damaged file into defaults and hide the
    // damage.
    ASSERT_FALSE(stv::json::decode(*text, s)) << "round " << round;
    ASSERT_GT(s.ConfigRev, 0);
    ASSERT_EQ(s.Pending.size(), 1000 + static_cast<size_t>(s.ConfigRev % 50));
    for (const auto& p : s.Pending) ASSERT_EQ(p.Since, s.ConfigRev);
  }
}

TEST(Store, ConcurrentChangesLeaveTheLatestStateOnDisk) {
  TempDir d;
  auto st = stv::loadStore(d.path());
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; t++) {
    // Four threads with 50 increments each must give 200. Fewer in memory would mean that changes
    // overlapped; fewer only on disk would mean that an older state was written last.
    writers.emplace_back([&] {
      for (int i = 0; i < 50; i++) stv::test::StateWriter::update(*st, [](State& s) { s.FailCount++; });
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(st->get().FailCount, 200);
  EXPECT_EQ(stv::loadStore(d.path())->get().FailCount, 200);
}

TEST(Store, AJobsProblemsReadFromNewerAndOlderFiles) {
  struct Case {
    const char* name;
    const char* text;
    std::string id;
    std::vector<std::pair<std::string, std::string>> problems;
    std::int64_t count;
  };
  const Case cases[] = {
      {"written before problems were kept",
       R"({"computer_id":"c1","history":[{"type":"backup","status":"warning","started":1,"finished":2,"bytes":3,"files":4,"message":"m"}]})",
       "",
       {},
       0},
      {"as written now",
       R"({"computer_id":"c1","history":[{"type":"backup","status":"warning","started":1,"finished":2,"bytes":3,"files":4,"message":"m",)"
       R"("id":"j1","problems":[{"path":"/a/b","reason":"It could not be read."}],"problem_count":7}]})",
       "j1",
       {{"/a/b", "It could not be read."}},
       7},
      {"by a later agent",
       R"({"computer_id":"c1","history":[{"type":"backup","status":"warning","started":1,"finished":2,"bytes":3,"files":4,"message":"m",)"
       R"("id":"j1","problems":[{"path":"/a/b","reason":"r","code":9}],"problem_count":1,"later":true}]})",
       "j1",
       {{"/a/b", "r"}},
       1},
  };
  for (const auto& c : cases) {
    TempDir d;
    stv::test::writeText(statePath(d), c.text);
    State s = stv::loadStore(d.path())->get();
    ASSERT_EQ(s.History.size(), 1u) << c.name;
    const stv::LocalJob& j = s.History[0];
    EXPECT_EQ(j.Message, "m") << c.name;
    EXPECT_EQ(j.ID, c.id) << c.name;
    std::vector<std::pair<std::string, std::string>> problems;
    for (const auto& p : j.Problems) problems.emplace_back(p.Path, p.Reason);
    EXPECT_EQ(problems, c.problems) << c.name;
    // The count is read as a value of its own and can exceed the list: 7 problems against one
    // listed in the second case.
    EXPECT_EQ(j.ProblemCount, c.count) << c.name;
  }
}

TEST(Store, AnEntryWithoutProblemsIsWrittenAsOlderAgentsWroteIt) {
  State s;
  stv::addToHistory(s, stv::LocalJob{"restore", "success", 1, 2, 3, 4, "m"});
  // With no ID, no problems and a count of 0, these three members are left out altogether instead
  // of being written empty.
  EXPECT_EQ(stv::json::encode(s.History[0]),
            R"({"type":"restore","status":"success","started":1,"finished":2,"bytes":3,"files":4,"message":"m"})");
  stv::LocalJob j{"backup", "warning", 1, 2, 3, 4, "m"};
  j.ID = "j2";
  j.Problems = {{"/x", "Its name is too long."}};
  j.ProblemCount = 3;
  State back;
  // The encoded entry is wrapped in a history array, so it is read back in the place it has in a
  // state document.
  ASSERT_FALSE(stv::json::decode(R"({"history":[)" + stv::json::encode(j) + "]}", back));
  ASSERT_EQ(back.History.size(), 1u);
  EXPECT_EQ(back.History[0].ID, "j2");
  ASSERT_EQ(back.History[0].Problems.size(), 1u);
  EXPECT_EQ(back.History[0].Problems[0].Reason, "Its name is too long.");
  EXPECT_EQ(back.History[0].ProblemCount, 3);
}
