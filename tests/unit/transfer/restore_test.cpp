// The restore run against the scripted fake engine and a fake management server.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "agent/agent.hpp"
#include "agent/engine/engine.hpp"
#include "agent/machine/restore_place.hpp"
#include "agent_fixture.hpp"
#include "fake_engine.hpp"
#include "temp_dir.hpp"

using namespace std::chrono_literals;
using stv::RestoreParams;
using stv::test::AgentTest;
using stv::test::FakeEngine;
using stv::test::FakeServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

using Args = std::vector<std::string>;

// One statistics line of the engine's log.
std::string stats(std::int64_t bytes, std::int64_t files) {
  // Doubled braces stand for single ones in the output. Argument 0 fills both bytes and
  // totalBytes, so the run counts as finished: stats(10, 1) gives 10 of 10 bytes and one file.
  return fmt::format(
      R"(err {{"level":"notice","msg":"stats","stats":{{"bytes":{0},"totalBytes":{0},"transfers":{1},"errors":0,"fatalError":false,"speed":5}}}})",
      bytes, files);
}

// The object is left out when empty, since the agent tells a retry notice from an error about a
// file by the missing field.
std::string errorLine(const std::string& object, const std::string& msg) {
  nlohmann::json j{{"level", "error"}, {"msg", msg}};
  if (!object.empty()) j["object"] = object;
  return "err " + j.dump();
}

// restore() runs one whole restore on the calling thread; afterwards copyRuns() shows what the
// engine was asked to do and reports() what the server was told. s is a local copy of the
// credentials: a change in it reaches the agent with the next setCreds().
class Restore : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    enroll();
    server.on("POST", "/api/agent/job", FakeServer::reply(200, "{}"));
    s.Provider = "Other";
    s.Bucket = "bkt";
    s.Prefix = "pc-7";
    s.AccessKey = "AK-restore";
    s.SecretKey = "SK-restore";
    setCreds();
    transfers = std::to_string(stv::engineTuning().transfers);
    // The storage says it keeps versions; without this answer a restore as of an earlier moment
    // would depend on what s.Versioned says.
    fake.script("backend", "out \"Enabled\"\n");
  }

  void setCreds() { giveCreds(s); }

  // The agent makes the folders a restore needs, so the places the cases name ("/r", "/Users/ann")
  // are made below a temporary folder (root) unless rooted is off; unrooted() reads them back.
  void restore(std::vector<std::string> items, std::string dest = "/r", std::int64_t at = 0,
               const stv::Context* stop = nullptr) {
    auto p = std::make_shared<RestoreParams>();
    if (rooted) {
      for (auto& item : items) {
        // With an empty dest an item goes back to its own path, so the temporary folder has to be
        // put into the item: "data/Users/ann/x.txt" becomes "data", root, "/Users/ann/x.txt". The
        // bare "data/" is 5 characters long and stays as it is, because it stands for the whole
        // backup.
        if (dest.empty() && item.size() > 5 && item.starts_with("data/")) item = "data" + root.path() + item.substr(4);
      }
      if (dest.starts_with('/')) dest = root.path() + dest;
    }
    p->Items = std::move(items);
    p->Dest = std::move(dest);
    p->At = at;
    agent->parts().runner().runRestore(stop ? *stop : bg, stv::Trigger::Admin, "cmd-9", p);
  }

  std::string unrooted(std::string text) const {
    // The search goes on from the place of the last cut, where the rest of the text has moved up;
    // a path that occurs several times is removed each time.
    for (auto at = text.find(root.path()); at != std::string::npos; at = text.find(root.path(), at)) {
      text.erase(at, root.path().size());
    }
    return text;
  }

  // The engine's own arguments of every copy run (the storage probe and the log options left out),
  // as the places they are for: the engine writes into a staging folder inside the folder that
  // receives the item and compares with that folder itself.
  std::vector<Args> copyRuns() const {
    std::vector<Args> out;
    for (const auto& argv : fake.runs()) {
      // Ten words precede the verb of a copy run, while the probes carry theirs at index 3;
      // shorter runs are passed over before argv[3] is read.
      if (argv.size() <= 10 || argv[3] == "lsf" || argv[3] == "backend") continue;
      Args a(argv.begin() + 10, argv.end());
      for (auto& arg : a) arg = unrooted(arg);
      // Index 2 is the target. A target without a staging folder fails the test here and is
      // skipped, since the cuts below need the position.
      auto staged = a[2].find(std::string("/") + stv::kStagingPrefix);
      EXPECT_NE(staged, std::string::npos) << a[2];
      if (staged == std::string::npos) continue;
      // Cuts the staging folder out of the path: "/r/", the staging name and "/Documents" become
      // "/r/Documents". When nothing follows the staging name, the item fills the folder itself
      // and "/r" is left.
      auto end = a[2].find('/', staged + 1);
      std::string folder = a[2].substr(0, staged);
      a[2] = folder + (end == std::string::npos ? "" : a[2].substr(end));
      auto compare = std::find(a.begin(), a.end(), "--compare-dest");
      EXPECT_TRUE(compare != a.end() && compare + 1 != a.end() && compare[1] == (folder.empty() ? "/" : folder))
          << fmt::format("{}", fmt::join(a, " "));
      // Checked above and taken out here, so that the rest can be compared with copyArgs() word
      // for word.
      if (compare != a.end() && compare + 1 != a.end()) a.erase(compare, compare + 2);
      out.push_back(std::move(a));
    }
    return out;
  }

  std::vector<nlohmann::json> reports() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : server.requests()) {
      if (r.path == "/api/agent/job") out.push_back(nlohmann::json::parse(r.body));
    }
    return out;
  }

  nlohmann::json finalReport() const {
    auto all = reports();
    EXPECT_FALSE(all.empty());
    return all.empty() ? nlohmann::json::object() : all.back();
  }

  // One copy's arguments: the fixed ones, extra, then those that give the kept modes back.
  Args copyArgs(const std::string& verb, const std::string& key, const std::string& target,
                const Args& extra = {}) const {
    Args a{verb, "stv:bkt/pc-7/" + key, target, "--transfers", transfers, "--retries",
           "2",  "--low-level-retries", "10"};
    a.insert(a.end(), extra.begin(), extra.end());
    // The kept metadata would also bring back the old owner; setting uid and gid gives the files
    // to the user running the agent and leaves the modes as stored.
    a.insert(a.end(), {"--metadata", "--metadata-set", fmt::format("uid={}", ::geteuid()), "--metadata-set",
                       fmt::format("gid={}", ::getegid())});
    return a;
  }

  FakeEngine fake;
  stv::Storage s;
  std::string transfers;
  stv::test::TempDir root;
  // Off for the test of links and foreign folders, which names real paths itself.
  bool rooted = true;
};

}  // namespace

TEST_F(Restore, CopiesFoldersAndFilesAndAsksForTheMomentGiven) {
  struct Case {
    bool versioned;
    std::int64_t at;
    Args extra;
  };
  // 1765000000 is 20428 days and 20800 seconds after the start of 1970, which is 05:46:40 on 6
  // December 2025. With at 0 no moment is passed on, even where the storage keeps versions.
  const Case cases[] = {
      {false, 0, {}},
      {true, 0, {}},
      {true, 1765000000, {"--s3-version-at", "2025-12-06T05:46:40Z"}},
  };
  for (const auto& c : cases) {
    // "only copy" ties the lines below it to copy runs, so the probe made before them is not
    // answered with statistics.
    fake.script(std::string("only copy\n") + stats(10, 1) + "\n");
    std::size_t before = copyRuns().size();
    s.Versioned = c.versioned;
    setCreds();
    restore({"data/Users/ann/Documents/", "data/Users/ann/notes.txt"}, "/restore/here", c.at);
    auto runs = copyRuns();
    ASSERT_EQ(runs.size(), before + 2);
    // The slash at the end of an item marks a folder: its name is added to the destination and its
    // content copied with copy; a file goes by copyto.
    Args folder = copyArgs("copy", "data/Users/ann/Documents", "/restore/here/Documents", c.extra);
    // As of a moment one file is copied from its folder, narrowed to its name.
    Args moment = {"--include", "/notes.txt"};
    moment.insert(moment.end(), c.extra.begin(), c.extra.end());
    Args file = c.extra.empty() ? copyArgs("copyto", "data/Users/ann/notes.txt", "/restore/here/notes.txt")
                                : copyArgs("copy", "data/Users/ann", "/restore/here", moment);
    EXPECT_EQ(runs[before], folder) << c.versioned << " " << c.at;
    EXPECT_EQ(runs[before + 1], file) << c.versioned << " " << c.at;
  }
  // Storage keys only in the engine's environment, never in its arguments.
  for (const auto& argv : fake.runs()) {
    for (const auto& a : argv) EXPECT_THAT(a, ::testing::Not(HasSubstr("SK-restore")));
  }
  EXPECT_THAT(fake.lastRun().env, ::testing::Contains("RCLONE_CONFIG_STV_SECRET_ACCESS_KEY=SK-restore"));
}

// A target is the destination and the item's last name. Items sharing that name get their whole
// path below "data/" instead, as /r/Users/a/Documents and /r/Users/b/Documents; x.txt in the same
// request shares its name with nobody and keeps the short form. An empty destination means the
// original paths.
TEST_F(Restore, TargetsKeepItemsWithEqualNamesApart) {
  struct Case {
    std::vector<std::string> items;
    std::string dest;
    std::vector<std::pair<std::string, std::string>> verbAndTarget;
  };
  const Case cases[] = {
      {{"data/Users/a/Documents/", "data/Users/b/Documents/"},
       "/r",
       {{"copy", "/r/Users/a/Documents"}, {"copy", "/r/Users/b/Documents"}}},
      {{"data/Users/a/Documents/"}, "/r", {{"copy", "/r/Documents"}}},
      // Names are compared without letter case.
      {{"data/Users/a/Documents/", "data/Users/b/DOCUMENTS", "data/Users/b/x.txt"},
       "/r/",
       {{"copy", "/r/Users/a/Documents"}, {"copyto", "/r/Users/b/DOCUMENTS"}, {"copyto", "/r/x.txt"}}},
      // The whole backup into a folder.
      {{"data/"}, "/r/", {{"copy", "/r"}}},
      {{"data/Users/ann/Documents/", "data/Users/ann/a b.txt"},
       "",
       {{"copy", "/Users/ann/Documents"}, {"copyto", "/Users/ann/a b.txt"}}},
  };
  for (const auto& c : cases) {
    fake.script("only copy\n" + stats(1, 1) + "\n");
    std::size_t before = copyRuns().size();
    restore(c.items, c.dest);
    auto runs = copyRuns();
    ASSERT_EQ(runs.size(), before + c.verbAndTarget.size()) << c.items.front();
    for (std::size_t i = 0; i < c.verbAndTarget.size(); i++) {
      EXPECT_EQ(runs[before + i][0], c.verbAndTarget[i].first) << c.items[i];
      EXPECT_EQ(runs[before + i][2], c.verbAndTarget[i].second) << c.items[i];
    }
  }
}

TEST_F(Restore, OneFileAsOfAMomentIsNarrowedToItsOwnNameWhateverCharactersItHas) {
  s.Versioned = true;
  setCreds();
  const std::pair<std::string, std::string> cases[] = {
      {"plain.txt", "/plain.txt"},     {"a*b?.txt", "/a\\*b\\?.txt"}, {"[x]{y}\\z", "/\\[x\\]\\{y\\}\\\\z"},
      {"{{.*}}", "/\\{\\{.\\*\\}\\}"}, {"--dry-run", "/--dry-run"},
  };
  for (const auto& [name, pattern] : cases) {
    fake.script("only copy\n" + stats(1, 1) + "\n");
    std::size_t before = copyRuns().size();
    restore({"data/Users/ann/" + name}, "/r", 1765000000);
    auto runs = copyRuns();
    ASSERT_EQ(runs.size(), before + 1) << name;
    EXPECT_EQ(runs[before], copyArgs("copy", "data/Users/ann", "/r",
                                     {"--include", pattern, "--s3-version-at", "2025-12-06T05:46:40Z"}))
        << name;
  }
}

// The storage's own answer decides, whatever the server said; the server's word only where the
// storage cannot be asked.
TEST_F(Restore, AMomentIsRefusedWhenTheStorageItselfKeepsNoVersionsAskedOncePerCredentials) {
  const struct {
    // A key of its own for each case: the storage's answer is remembered per credentials, so a
    // repeated key would get the answer of an earlier case.
    const char* access;
    bool serverSaysVersioned;
    const char* answer;
    std::string status;
  } cases[] = {{"AK-1", true, "out \"Unversioned\"", "failed"}, {"AK-2", true, "out \"Suspended\"", "failed"},
               {"AK-3", true, "out \"Enabled\"", "success"},    {"AK-4", false, "out \"Unversioned\"", "failed"},
               {"AK-5", false, "out \"Enabled\"", "success"},   {"AK-6", false, "exit 1", "failed"}};
  for (const auto& c : cases) {
    s.AccessKey = c.access;
    s.Versioned = c.serverSaysVersioned;
    setCreds();
    fake.script("backend", std::string(c.answer) + "\n");
    fake.script("only copy\n" + stats(1, 1) + "\n");
    fake.forgetRuns();
    // The second round shows whether the answer was remembered: one backend run for two restores,
    // or two where the first asking failed.
    for (int i = 0; i < 2; i++) {
      restore({"data/Users/ann/notes.txt"}, "/r", 1765000000);
      auto r = finalReport();
      EXPECT_EQ(r["status"], c.status) << c.answer;
      if (c.status == "failed") {
        EXPECT_EQ(r["message"],
                  "The cloud storage keeps no earlier versions, so nothing can be restored as of an earlier moment.");
      }
    }
    // One that could not be asked is asked again.
    EXPECT_EQ(fake.runsOf("backend").size(), c.access == std::string("AK-6") ? 2u : 1u) << c.answer;
    const auto copies = copyRuns();
    EXPECT_EQ(copies.size(), c.status == "success" ? 2u : 0u) << c.answer;
    // The flag has to be there even where the server said the storage keeps no versions, as with
    // AK-5.
    for (const auto& argv : copies) EXPECT_THAT(argv, ::testing::Contains("--s3-version-at")) << c.answer;
  }
  // A restore of the newest copies does not ask.
  s.AccessKey = "AK-7";
  setCreds();
  fake.forgetRuns();
  restore({"data/Users/ann/notes.txt"}, "/r", 0);
  EXPECT_EQ(fake.runsOf("backend").size(), 0u);
  EXPECT_EQ(copyRuns().size(), 1u);
}

TEST_F(Restore, StatusesAndSentences) {
  struct Case {
    const char* name;
    std::vector<std::string> items;
    std::string dest;
    std::string script;
    std::string status;
    std::string message;
    std::int64_t errors, files, bytes;
  };
  const std::vector<std::string> three = {"data/a.txt", "data/b.txt", "data/c.txt"};
  // A script answers the copy runs of all items, so the sums follow from their number: with three
  // items and stats(100, 1), the failing b.txt still reported its statistics, which gives 3 files,
  // 300 bytes and one error. An error line without "only" comes from each of the three runs and
  // counts 3. A copy that moved nothing is followed by a --dry-run: if that finds a file, the
  // destination already matches; if not, the item is not in the backup.
  const Case cases[] = {
      {"one file home",
       {"data/Users/ann/x.txt"},
       "",
       stats(10, 1),
       "success",
       "Restored 1 file (10 B) to the original location.",
       0,
       1,
       10},
      {"files into a folder",
       {"data/Users/ann/"},
       "/r",
       stats(2048, 2),
       "success",
       "Restored 2 files (2.0 KB) to /r.",
       0,
       2,
       2048},
      {"already there",
       {"data/Users/ann/"},
       "/r",
       stats(0, 0) + "\nonly --dry-run\n" + stats(3, 1),
       "success",
       "The files at the destination already match the backup; nothing needed to be copied.",
       0,
       0,
       0},
      {"one of three fails", three, "/r",
       stats(100, 1) + "\nonly b.txt\n" + errorLine("b.txt", "Failed to copy: boom") + "\nexit 1", "warning",
       "Restored 3 files (300 B) to /r. 1 item could not be restored; see the details.", 1, 3, 300},
      {"two errors in a good run",
       {"data/Users/"},
       "/r",
       stats(5, 1) + "\n" + errorLine("x", "one") + "\n" + errorLine("y", "two"),
       "warning",
       "Restored 1 file (5 B) to /r. 2 items could not be restored; see the details.",
       2,
       1,
       5},
      {"all fail", three, "/r", errorLine("b.txt", "Failed to copy: boom") + "\nexit 1", "failed",
       "b.txt Failed to copy: boom", 3, 0, 0},
      {"fails without a word", {"data/a.txt"}, "/r", "exit 1", "failed", "Nothing could be restored.", 0, 0, 0},
      {"one file not in the backup",
       {"data/Users/ann/x.txt"},
       "",
       stats(0, 0),
       "failed",
       "/Users/ann/x.txt is not in the backup.",
       1,
       0,
       0},
      {"a folder with nothing, one file matching",
       {"data/Users/ann/", "data/Users/bob.txt"},
       "/r",
       stats(0, 0) + "\nonly --dry-run\n" + stats(3, 1) + "\nonly Users/ann\n" + stats(0, 0),
       "warning",
       "Restored 0 files (0 B) to /r. 1 item could not be restored; see the details.",
       1,
       0,
       0},
      {"whole backup home", {"data/"}, "", stats(1, 1), "failed", "empty path", 1, 0, 0},
  };
  for (const auto& c : cases) {
    fake.script("only copy\n" + c.script + "\n");
    restore(c.items, c.dest);
    auto r = finalReport();
    EXPECT_EQ(r["status"], c.status) << c.name;
    EXPECT_EQ(unrooted(r["message"]), c.message) << c.name;
    EXPECT_EQ(r["errors"], c.errors) << c.name;
    EXPECT_EQ(r["files"], c.files) << c.name;
    EXPECT_EQ(r["bytes"], c.bytes) << c.name;
    EXPECT_EQ(r["type"], "restore") << c.name;
    EXPECT_EQ(r["trigger"], "admin") << c.name;
    EXPECT_EQ(r["command_id"], "cmd-9") << c.name;
    EXPECT_EQ(r["stored_bytes"], -1) << c.name;
    EXPECT_GE(r["finished_at"].get<std::int64_t>(), r["started_at"].get<std::int64_t>()) << c.name;
    // The status and sentence sent to the server, kept in the history and written to the log must
    // be the same.
    auto history = agent->parts().state().get().History;
    ASSERT_FALSE(history.empty()) << c.name;
    EXPECT_EQ(history.front().Status, c.status) << c.name;
    EXPECT_EQ(unrooted(history.front().Message), c.message) << c.name;
    EXPECT_THAT(unrooted(log()), HasSubstr("restore " + c.status + ": " + c.message)) << c.name;
    EXPECT_FALSE(agent->parts().jobs().busy()) << c.name;
    EXPECT_EQ(agent->parts().state().get().InProgress, "") << c.name;
  }
  // Each of these ran: a "running" report then a final one, both for the same job.
  auto all = reports();
  // Holds for the refused "whole backup home" too, since it fails at its item and not before the
  // start.
  ASSERT_EQ(all.size(), 2 * std::size(cases));
  EXPECT_EQ(all[0]["status"], "running");
  EXPECT_EQ(all[0]["id"], all[1]["id"]);
  EXPECT_NE(all[1]["id"], all[3]["id"]);
}

TEST_F(Restore, ErrorLinesKeepTwentyAndCountAllButRetryNotices) {
  std::string script = "only copy\n" + stats(50, 2) + "\n";
  for (int i = 0; i < 25; i++)
    script += errorLine(fmt::format("f{}", i), fmt::format("Failed to copy: bad {}  ", i)) + "\n";
  // Retry notices name no object; the same words about an object are a real error.
  script += errorLine("", "Attempt 1/3 failed with 25 errors and: bad 0") + "\n";
  script += errorLine("", "Attempt 2/3 failed with 25 errors and: bad 0") + "\n";
  script += errorLine("g", "Attempt to open failed") + "\n";
  script += "err 2026/01/02 03:04:05 Failed to copy with 26 errors: last error was: bad 24\n";
  fake.script(script);
  restore({"data/Users/ann/"});
  auto r = finalReport();
  // 25 numbered errors, the one about g and the plain last line make 27; the two retry notices
  // repeat errors already counted and add nothing.
  EXPECT_EQ(r["errors"], 27);
  EXPECT_EQ(r["status"], "warning");
  EXPECT_THAT(r["message"].get<std::string>(), HasSubstr(" 27 items could not be restored; see the details."));
  std::vector<std::string> want;
  // The first twenty are kept, not the last, and the two blanks at the end of each message are
  // cut.
  for (int i = 0; i < 20; i++) want.push_back(fmt::format("f{} Failed to copy: bad {}", i, i));
  EXPECT_EQ(r["log"], fmt::format("{}", fmt::join(want, "\n")));
}

TEST_F(Restore, TheLogAndFailureSentenceHideTheStorage) {
  fake.script("only copy\n" + errorLine("a.txt", "Failed to copy: GET https://bkt.s3.example/pc-7/a.txt denied") +
              "\nexit 1\n");
  // The endpoint is put into the credentials, from which the agent can know what to hide; the file
  // name and the start of the sentence stay readable.
  s.Endpoint = "https://bkt.s3.example";
  setCreds();
  restore({"data/a.txt"});
  auto r = finalReport();
  EXPECT_EQ(r["status"], "failed");
  for (const char* key : {"message", "log"}) {
    EXPECT_THAT(r[key].get<std::string>(), HasSubstr("a.txt Failed to copy:")) << key;
    EXPECT_THAT(r[key].get<std::string>(), ::testing::Not(HasSubstr("s3.example"))) << key;
  }
}

TEST_F(Restore, StoppingDuringTheSecondOfThreeItemsSkipsTheThird) {
  // Each copy reports 100 bytes; the one for b.txt then sleeps, which leaves time to stop it in
  // the middle.
  fake.script("only copy\n" + stats(100, 1) + "\nonly b.txt\nsleep 30000\n");
  std::thread run([&] { restore({"data/a.txt", "data/b.txt", "data/c.txt"}, "/r"); });
  // Wait until the second item's engine has reported its first statistics.
  bool seen = false;
  for (int i = 0; i < 500 && !seen; i++) {
    auto p = agent->parts().jobs().progress();
    // 100 bytes of the finished first item and 100 of the running second; at 100 the stop could
    // still fall into the first.
    if (p && p->Bytes == 200) {
      EXPECT_EQ(p->Files, 2);
      agent->parts().jobs().cancelAll();
      seen = true;
    }
    std::this_thread::sleep_for(10ms);
  }
  run.join();
  ASSERT_TRUE(seen);
  auto runs = copyRuns();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1][1], "stv:bkt/pc-7/data/b.txt");
  auto r = finalReport();
  EXPECT_EQ(r["status"], "cancelled");
  // The stopped item's statistics count as well, so the sentence says 2 files although b.txt was
  // cut off.
  EXPECT_EQ(unrooted(r["message"]), "Stopped. Restored 2 files (200 B) to /r.");
  EXPECT_EQ(agent->parts().state().get().History.front().Status, "cancelled");
}

TEST_F(Restore, TheAgentsShutdownIsNotAStopByTheUser) {
  fake.script("only copy\nsleep 30000\n");
  auto stop = bg.child();
  std::thread run([&] { restore({"data/a.txt"}, "/r", 0, &stop); });
  for (int i = 0; i < 500 && !agent->parts().jobs().busy(); i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(agent->parts().jobs().busy());
  // Cancels the context the restore was begun under and not the job itself by cancelAll(); the
  // status "cancelled" is kept for the latter.
  stop.cancel();
  run.join();
  auto r = finalReport();
  EXPECT_NE(r["status"], "cancelled");
  EXPECT_NE(r["status"], "running");
}

TEST_F(Restore, RequestsThatEndBeforeTheyStart) {
  // Incomplete: reported, not remembered, nothing run.
  agent->parts().runner().runRestore(bg, stv::Trigger::Admin, "cmd-1", nullptr);
  restore({}, "/r");
  auto all = reports();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& r : all) {
    EXPECT_EQ(r["status"], "failed");
    EXPECT_EQ(r["message"], "The restore request was incomplete.");
  }
  EXPECT_EQ(all[0]["command_id"], "cmd-1");
  EXPECT_TRUE(agent->parts().state().get().History.empty());
  EXPECT_FALSE(fake.ran());

  // Storage that does not answer: no "running" report, no copy.
  fake.script("only lsf\nerr 2026/01/02 Failed to lsf: connection refused\nexit 1\n");
  // The probe (lsf) is answered with an error, and it runs before the job is begun, which is why
  // the one new report is the final one.
  restore({"data/a.txt"});
  all = reports();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2]["status"], "failed");
  EXPECT_EQ(all[2]["message"], "Cloud storage cannot be reached right now. Start the restore again in a few minutes.");
  EXPECT_TRUE(copyRuns().empty());
  ASSERT_EQ(agent->parts().state().get().History.size(), 1u);

  // No credentials: the refresh poll's refusal is the message.
  agent->parts().link().dropCreds();
  server.on("POST", "/api/agent/poll", FakeServer::reply(503, R"({"error":"Down for maintenance."})"));
  restore({"data/a.txt"});
  all = reports();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3]["status"], "failed");
  // Asks the same way the restore did, so the expected sentence comes from the agent and need not
  // be spelled out here.
  auto [none, credsErr] = agent->parts().runner().readCreds(bg);
  ASSERT_TRUE(credsErr);
  EXPECT_EQ(all[3]["message"], credsErr.message());
  EXPECT_EQ(agent->parts().state().get().History.size(), 2u);
  EXPECT_TRUE(copyRuns().empty());
}

TEST_F(Restore, UnsafeDestinationsAreRefusedBeforeTheEngineRuns) {
  // Words with a leading dash could be taken for options and remote:bucket for a storage. The
  // length 8 is given so that the string keeps its zero byte; without it the text would end at
  // /tmp/a and be a good destination.
  const std::string dests[] = {"relative/folder", "-rf",       "--config=/tmp/x",          "remote:bucket",
                               "/tmp/a\nb",       "/tmp/a\rb", std::string("/tmp/a\0b", 8)};
  for (const auto& d : dests) {
    restore({"data/a.txt"}, d);
    auto r = finalReport();
    EXPECT_EQ(r["status"], "failed") << d;
    EXPECT_EQ(r["message"], "The restore destination must be the full path of a folder.") << d;
  }
  EXPECT_FALSE(fake.ran());
  for (const auto& r : reports()) EXPECT_NE(r["status"], "running");
  EXPECT_EQ(agent->parts().state().get().History.size(), std::size(dests));
}

TEST_F(Restore, ItemsThatCouldLeaveTheirFolderAreCountedErrors) {
  fake.script("only copy\n" + stats(3, 1) + "\n");
  // Of the five, data/ok.txt can be restored. The others have a "..", lack the "data/" in front,
  // have a "." part or a line break; each counts one error and the rest of the request goes on.
  restore({"data/Users/../../etc/", "data/ok.txt", "Users/ann/", "data/a/./b", "data/x\n.txt"}, "/r");
  auto runs = copyRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], copyArgs("copyto", "data/ok.txt", "/r/ok.txt"));
  auto r = finalReport();
  EXPECT_EQ(r["status"], "warning");
  EXPECT_EQ(r["errors"], 4);

  // To the original place the same item alone fails with a sentence and runs nothing.
  restore({"data/Users/ann/../../../etc/passwd"}, "");
  EXPECT_EQ(copyRuns().size(), 1u);
  EXPECT_EQ(finalReport()["status"], "failed");
  EXPECT_EQ(finalReport()["message"], "An item that is not a valid backup path was skipped.");
}

TEST_F(Restore, TargetsThroughALinkOrSomeoneElsesFolderAreCountedErrors) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a link to another user";
  // The items and destinations below name real paths under place; another folder put in front
  // would lead elsewhere.
  rooted = false;
  stv::test::TempDir place;
  ASSERT_EQ(::mkdir((place / "docs").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((place / "elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((place / "theirs").c_str(), 0700), 0);
  // Links the agent's user made (root's are the system's own and pass) and a folder of another user.
  ASSERT_EQ(::symlink("../elsewhere", (place / "docs/private").c_str()), 0);
  // lchown changes the link itself; chown would follow it and change the folder elsewhere, and the
  // link would still be root's and pass.
  ASSERT_EQ(::lchown((place / "docs/private").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::symlink(place.path().c_str(), (place / "dest").c_str()), 0);
  ASSERT_EQ(::lchown((place / "dest").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((place / "theirs").c_str(), 65534, 65534), 0);
  const std::string key = "data" + place.path();
  const struct {
    const char* name;
    std::vector<std::string> items;
    std::string dest;
    std::string refused;  // the target named in the sentence
    std::string part;     // the part of it that was refused
    std::string why;
    std::size_t copies;  // engine runs for the items that were fine
  } cases[] = {
      {"original place through a link",
       {key + "/docs/private/", key + "/docs/ok.txt"},
       "",
       place / "docs/private",
       "it",
       "is a link to another place",
       1},
      {"below a linked folder",
       {key + "/docs/private/a.txt", key + "/docs/ok.txt"},
       "",
       place / "docs/private/a.txt",
       place / "docs/private",
       "is a link to another place",
       1},
      {"into a linked folder",
       {"data/Users/ann/private/"},
       place / "dest",
       place / "dest/private",
       place / "dest",
       "is a link to another place",
       0},
      {"into another user's folder",
       {"data/Users/ann/private/"},
       place / "theirs",
       place / "theirs/private",
       place / "theirs",
       "belongs to another user",
       0},
  };
  for (const auto& c : cases) {
    fake.script("only copy\n" + stats(3, 1) + "\n");
    fake.forgetRuns();
    restore(c.items, c.dest);
    const std::string sentence = fmt::format("Nothing can be restored to {} because {} {}.", c.refused, c.part, c.why);
    auto runs = copyRuns();
    // A refused item does not stop the others: in the first two cases docs/ok.txt is still copied.
    ASSERT_EQ(runs.size(), c.copies) << c.name;
    if (c.copies > 0) {
      EXPECT_EQ(runs[0][2], place / "docs/ok.txt") << c.name;
    }
    auto r = finalReport();
    EXPECT_EQ(r["status"], c.copies > 0 ? "warning" : "failed") << c.name;
    EXPECT_EQ(r["errors"], 1) << c.name;
    EXPECT_EQ(r["log"], sentence) << c.name;
    if (c.copies == 0) {
      // With nothing restored the reason becomes the job's message; otherwise it stands in the log
      // alone.
      EXPECT_EQ(r["message"], sentence) << c.name;
    }
  }
}

TEST_F(Restore, ProgressCountsTheFilesFoundAfterThoseOfEarlierItems) {
  fake.script(
      "only copy\n" + stats(100, 1) +
      "\nonly second-item\n"
      R"(err {"level":"notice","msg":"stats","stats":{"bytes":50,"totalBytes":300,"transfers":1,"totalTransfers":3,"speed":25}})"
      "\nsleep 30000\n");
  std::thread run([&] { restore({"data/first-item/", "data/second-item/"}, "/r"); });
  std::optional<stv::Progress> seen;
  for (int i = 0; i < 3000 && !seen; i++) {
    auto p = agent->parts().jobs().progress();
    // 150 bytes, 100 of the first item and 50 of the second, can only be seen once the second has
    // reported.
    if (p && p->Bytes == 150) seen = p;
    std::this_thread::sleep_for(10ms);
  }
  agent->parts().jobs().cancelAll();
  run.join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Type, "restore");
  // Totals grow by what is found: 100 + 300 bytes and 1 + 3 files, with 1 + 1 files done. Speed is
  // the present item's own and not a sum, as 5 and 25 would give 30.
  EXPECT_EQ(seen->TotalBytes, 400);
  EXPECT_EQ(seen->Files, 2);
  EXPECT_EQ(seen->TotalFiles, 4);
  EXPECT_EQ(seen->Speed, 25);
}

TEST_F(Restore, TheFilesNotRestoredAreKeptWithTheJobAtTheirPlaces) {
  // The run for Docs names locked.txt twice, as after a second attempt, and nnn.txt once; the run
  // for notes.txt fails by itself.
  fake.script("only ann/Docs\n" + stats(10, 1) + "\n" +
              errorLine("sub/locked.txt", "Failed to copy: open /x/.stv-staging/sub/locked.txt: permission denied") +
              "\n" + errorLine("", "Attempt 1/3 failed with 1 errors and: denied") + "\n" +
              errorLine("sub/locked.txt", "Failed to copy: permission denied") + "\n" +
              errorLine("nnn.txt", "Failed to copy: open nnn.txt: file name too long") + "\nexit 1\nall\n" +
              "only ann/notes.txt\n" + errorLine("notes.txt", "Failed to copy: write: no space left on device") +
              "\nexit 1\n");
  restore({"data/Users/ann/Docs/", "data/Users/ann/notes.txt"}, "/r");
  auto r = finalReport();
  EXPECT_EQ(r["status"], "failed");
  const stv::LocalJob job = agent->parts().state().get().History.front();
  EXPECT_EQ(job.ID, r["id"]);
  using problem = std::pair<std::string, std::string>;
  std::vector<problem> problems;
  // A problem's path is the place the file should have got, target folder and object together, and
  // not the staging path named in the engine's message. locked.txt is listed once for its two
  // errors.
  for (const auto& p : job.Problems) problems.emplace_back(unrooted(p.Path), p.Reason);
  EXPECT_THAT(
      problems,
      ElementsAre(problem{"/r/Docs/sub/locked.txt", "Permission denied: Stavenor may not write it there."},
                  problem{"/r/Docs/nnn.txt", "Its name is too long."}, problem{"/r/notes.txt", "The disk is full."}));
  EXPECT_EQ(job.ProblemCount, 3);
}
