// Restoring from the window: the gate, one level of the backup through the engine, and the restore
// request's checks before a job is queued.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "fake_engine.hpp"
#include "restore_window_fixture.hpp"
#include "temp_dir.hpp"

using namespace std::chrono_literals;
using stv::State;
using stv::json::Value;
using stv::test::FakeEngine;
using stv::test::readText;
using stv::test::RestoreWindowTest;

namespace {

constexpr const char* kSwitchedOff = "Restoring from this computer is switched off. Ask your administrator.";

class WindowRestore : public RestoreWindowTest {
 protected:
  // Dumping through the JSON library escapes control characters, so a line break or NUL in an item
  // or folder reaches the server inside the value instead of breaking the request's syntax.
  std::string body(const std::vector<std::string>& items, const std::string& dest, std::int64_t at) const {
    return nlohmann::json{{"items", items}, {"dest", dest}, {"at", at}}.dump();
  }
};

// Gives n different keys that are valid in themselves, f0 and f1 for n = 2, so that a refusal of a
// long list can only be about its length.
std::vector<std::string> keys(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back("data/Users/ann/f" + std::to_string(i));
  return out;
}

}  // namespace

TEST_F(WindowRestore, SwitchedOffRefusesBothOperationsEvenForGoodRequests) {
  // Both requests below are otherwise acceptable, so the switch alone can be what refuses them.
  allow(false);
  EXPECT_EQ(refusal(get("/api/restore/list?prefix=data/")), kSwitchedOff);
  EXPECT_EQ(refusal(post("/api/restore", body({"data/Users/ann/a.txt"}, "", 0))), kSwitchedOff);
  EXPECT_FALSE(fake.ran());
  EXPECT_EQ(agent->parts().jobs().waiting(), 0u);
}

TEST_F(WindowRestore, ListingChecksThePrefixAndReadsTheMoment) {
  // Scripts are set per engine subcommand: lsjson answers the listing itself, lsf the extra
  // question asked for a moment.
  fake.script("lsjson", R"(out [{"Path":"Users","Name":"Users","Size":-1,"IsDir":true}])"
                        "\n");
  // As of a moment, the folder is confirmed to have held a file then.
  fake.script("lsf", "out Users/a.txt\n");
  // The expected remote is the prefix under stv:bkt/pc-7 without its trailing slash, except for a
  // moment. A moment that is no number, or that does not fit 64 bits like the one of twenty nines,
  // is ignored and the newest state is listed. A bad prefix, in contrast, refuses the request.
  // Only the first of two prefixes is looked at.
  const struct {
    const char* name;
    std::string query;
    std::string text;    // refusal, or "" for a listing
    std::string remote;  // what the engine lists
    bool moment;         // whether the engine was asked for an earlier state
  } cases[] = {
      {"no prefix", "", "", "stv:bkt/pc-7/data", false},
      {"empty prefix", "?prefix=", "", "stv:bkt/pc-7/data", false},
      {"a folder", "?prefix=data/Users/", "", "stv:bkt/pc-7/data/Users", false},
      {"first of two", "?prefix=data/Users/&prefix=other/", "", "stv:bkt/pc-7/data/Users", false},
      // As of a moment a folder's location, so that the engine looks for no file of that name.
      {"a moment", "?prefix=data/&at=1765000000", "", "stv:bkt/pc-7/data/", true},
      {"a moment that is not a number", "?prefix=data/&at=yesterday", "", "stv:bkt/pc-7/data", false},
      {"a moment too large", "?prefix=data/&at=99999999999999999999", "", "stv:bkt/pc-7/data", false},
      {"no trailing slash", "?prefix=data/Users", "That folder is not valid.", "", false},
      {"dot dot", "?prefix=data/../x/", "That folder is not valid.", "", false},
      {"encoded dot dot", "?prefix=data/%2E%2E/x/", "That folder is not valid.", "", false},
      {"outside data", "?prefix=other/", "That folder is not valid.", "", false},
      {"NUL", "?prefix=data/a%00b/", "That folder is not valid.", "", false},
      {"line break", "?prefix=data/a%0Ab/", "That folder is not valid.", "", false},
      {"too long", "?prefix=data/" + std::string(2000, 'a') + "/", "That folder is not valid.", "", false},
  };
  for (const auto& c : cases) {
    // Each case must start from an empty record, or lastListing() and the check for no runs would
    // see the engine calls of the case before.
    fake.forgetRuns();
    auto a = get("/api/restore/list" + c.query);
    if (!c.text.empty()) {
      EXPECT_EQ(refusal(a), c.text) << c.name;
      // The prefix is checked before anything is started, so not even the question about versions
      // reaches the engine.
      EXPECT_TRUE(fake.runs().empty()) << c.name;
      continue;
    }
    ASSERT_EQ(a.status, 200) << c.name << ": " << a.body;
    Value r = jsonOf(a);
    EXPECT_EQ(r["versioned"], true) << c.name;
    EXPECT_EQ(r["entries"].size(), 1u) << c.name;
    auto argv = lastListing();
    ASSERT_GE(argv.size(), 2u) << c.name;
    EXPECT_EQ(argv[1], c.remote) << c.name;
    EXPECT_EQ(std::find(argv.begin(), argv.end(), "--s3-version-at") != argv.end(), c.moment) << c.name;
  }
  // A folder's key is the listed prefix, its name and a slash: "data/Users/" and the scripted
  // entry "Users" give "data/Users/Users/". Such a key can be sent back as the next prefix, which
  // has to end in a slash.
  Value r = jsonOf(get("/api/restore/list?prefix=data/Users/"));
  EXPECT_EQ(r["prefix"], "data/Users/");
  EXPECT_EQ(r["entries"][0]["key"], "data/Users/Users/");
}

TEST_F(WindowRestore, StorageThatKeepsNoVersionsListsTheNewestAndRefusesAMoment) {
  // Suspended versioning counts as keeping no versions: the newest state can still be listed, an
  // earlier one cannot.
  fake.script("backend", "out \"Suspended\"\n");
  fake.script("lsjson", R"(out [{"Path":"Users","Name":"Users","Size":-1,"IsDir":true}])"
                        "\n");
  auto a = get("/api/restore/list?prefix=data/");
  ASSERT_EQ(a.status, 200) << a.body;
  Value r = jsonOf(a);
  EXPECT_EQ(r["versioned"], false);
  EXPECT_EQ(r["entries"].size(), 1u);
  EXPECT_EQ(refusal(get("/api/restore/list?prefix=data/&at=1765000000")),
            "The cloud storage keeps no earlier versions, so the backup cannot be shown as of an earlier moment.");
  // Two requests were made, but the one with a moment was refused before any listing began. The
  // single backend run shows that the answer about versions is kept from the first request and
  // used for the second.
  EXPECT_EQ(fake.runsOf("lsjson").size(), 1u);
  EXPECT_EQ(fake.runsOf("backend").size(), 1u);
}

// Two failures get different sentences: an engine that exits with an error suggests a look at the
// connection, while output that is cut off in the middle of its JSON only says that the backup
// could not be read.
TEST_F(WindowRestore, AListingThatFailsShowsItsSentence) {
  const struct {
    const char* name;
    std::string script;
    std::string text;
  } cases[] = {
      {"storage unreachable", "err Failed to lsjson: connection refused\nexit 1\n",
       "The backup could not be read. Check the internet connection and try again."},
      {"unreadable listing", "out [{\"Name\":\n", "The backup could not be read."},
  };
  for (const auto& c : cases) {
    fake.script(c.script);
    EXPECT_EQ(refusal(get("/api/restore/list?prefix=data/")), c.text) << c.name;
  }
  // A folder not backed up yet is an empty listing, not an error.
  fake.script("err directory not found\nexit 3\n");
  auto a = get("/api/restore/list?prefix=data/Users/");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(jsonOf(a)["entries"], Value::array());
}

TEST_F(WindowRestore, AListingOutOfTimeSaysSoInItsOwnWords) {
  // The limit has to be in the options before startWindow() is called, and the storage credentials
  // are given again afterwards. The engine then sleeps 30 s against a limit of 300 ms, so the
  // listing can end in time only by being cut off.
  options.timing.listingTimeout = 300ms;
  startWindow();
  giveCreds(storage);
  fake.script("sleep 30000\n");
  EXPECT_EQ(refusal(get("/api/restore/list?prefix=data/")),
            "This folder of the backup is taking too long to read. Try again, or open a folder inside it.");
}

TEST_F(WindowRestore, RestoreRequestsAreCheckedThenQueuedAsAManualRestore) {
  // Read once so that the requests and the expected values use the same second. The hour's
  // distance in the rows below keeps the future moment in the future however slowly the test runs.
  const std::int64_t now = std::time(nullptr);
  const struct {
    const char* name;
    std::vector<std::string> items;
    // The row with a NUL passes the length 8 explicitly. Without it the string would end at
    // "/tmp/x", which is a full path, and the case would test nothing.
    std::string dest;
    std::int64_t at;
    std::string text;  // refusal, or "" when queued
    std::string wantDest;
    // 0 stands for the newest state. A moment in the future or below zero is not refused but
    // turned into 0.
    std::int64_t wantAt;
  } cases[] = {
      {"no items", {}, "", 0, "Tick the files or folders to restore.", "", 0},
      {"501 items", keys(501), "", 0, "Tick the files or folders to restore.", "", 0},
      {"an item outside data", {"data/Users/a", "other/b"}, "", 0, "One of the selected items is not valid.", "", 0},
      {"an item with dot dot", {"data/Users/../../etc"}, "", 0, "One of the selected items is not valid.", "", 0},
      {"an item with a line break", {"data/a\nb"}, "", 0, "One of the selected items is not valid.", "", 0},
      {"a relative folder",
       {"data/Users/a"},
       "Restored",
       0,
       "Enter the full path of the folder to restore into, for example /Users/Shared/Restored.",
       "",
       0},
      {"a folder with NUL",
       {"data/Users/a"},
       std::string("/tmp/x\0y", 8),
       0,
       "Enter the full path of the folder to restore into, for example /Users/Shared/Restored.",
       "",
       0},
      {"500 items to their place", keys(500), "", 0, "", "", 0},
      {"a folder in spaces", {"data/Users/a"}, "  /Users/a/Restored \t", 0, "", "/Users/a/Restored", 0},
      {"only spaces", {"data/Users/a"}, "   ", 0, "", "", 0},
      {"an earlier moment", {"data/Users/a"}, "", now - 3600, "", "", now - 3600},
      {"a future moment", {"data/Users/a"}, "", now + 3600, "", "", 0},
      {"a negative moment", {"data/Users/a"}, "", -5, "", "", 0},
  };
  for (const auto& c : cases) {
    auto a = post("/api/restore", body(c.items, c.dest, c.at));
    if (!c.text.empty()) {
      EXPECT_EQ(refusal(a), c.text) << c.name;
      // A refused request must leave nothing behind in the queue, or the next accepted case would
      // take out the wrong job.
      EXPECT_EQ(agent->parts().jobs().waiting(), 0u) << c.name;
      continue;
    }
    ASSERT_EQ(a.status, 200) << c.name << ": " << a.body;
    // Taking the job out also empties the queue again for the cases that follow. The wait is
    // bounded to a second, so a job that was not queued fails the case instead of hanging the
    // test.
    auto job = agent->parts().jobs().next(bg.withTimeout(1s));
    ASSERT_TRUE(job && job->restore) << c.name;
    EXPECT_EQ(job->typ, stv::JobKind::Restore) << c.name;
    EXPECT_EQ(job->trigger, stv::Trigger::Manual) << c.name;
    EXPECT_EQ(job->commandID, "") << c.name;
    // The items arrive unchanged and in the order they were sent, also for the full 500, the
    // largest number accepted.
    EXPECT_EQ(job->restore->Items, c.items) << c.name;
    EXPECT_EQ(job->restore->Dest, c.wantDest) << c.name;
    EXPECT_EQ(job->restore->At, c.wantAt) << c.name;
    EXPECT_FALSE(job->restore->Source) << c.name;
  }
}

TEST_F(WindowRestore, ARestoreWhileAJobRunsIsRefused) {
  startJob();
  EXPECT_EQ(refusal(post("/api/restore", body({"data/Users/a"}, "", 0))),
            "A job is running. Wait until it has finished.");
  EXPECT_EQ(agent->parts().jobs().waiting(), 0u);
}

TEST_F(WindowRestore, AFolderThatIsALinkOrSomeoneElsesIsRefusedBeforeQueueing) {
  // Only root may give a file to another user, so the test is skipped for anybody else.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
  stv::test::TempDir place;
  ASSERT_EQ(::mkdir((place / "theirs").c_str(), 0700), 0);
  ASSERT_EQ(::chown((place / "theirs").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::symlink(place.path().c_str(), (place / "link").c_str()), 0);
  // lchown changes the owner of the link itself. chown would follow it and hand over the temporary
  // directory that it points to.
  ASSERT_EQ(::lchown((place / "link").c_str(), 65534, 65534), 0);
  // In the second row the folder "sub" does not exist and the link is only a part of the path on
  // the way to it. The sentence then names the link as the reason, not the folder that was asked
  // for.
  const struct {
    std::string dest;
    std::string text;
  } cases[] = {
      {place / "link", "Nothing can be restored to " + place / "link" + " because it is a link to another place."},
      {place / "link/sub", "Nothing can be restored to " + place / "link/sub" + " because " + place / "link" +
                               " is a link to another place."},
      {place / "theirs", "Nothing can be restored to " + place / "theirs" + " because it belongs to another user."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(post("/api/restore", body({"data/Users/a"}, c.dest, 0))), c.text) << c.dest;
    EXPECT_EQ(agent->parts().jobs().waiting(), 0u) << c.dest;
  }
}

TEST_F(WindowRestore, AThirdListingAtOnceIsRefusedWithoutRunningTheEngine) {
  // Four seconds keep both listings running while the third one is asked for and refused.
  fake.script("sleep 4000\nout []\n");
  std::vector<std::thread> slow;
  // Sized before the threads start: each writes only its own element and the vector does not grow
  // meanwhile, so no lock is needed. The values are read after the joins.
  std::vector<int> statuses(2);
  for (int i = 0; i < 2; i++) {
    slow.emplace_back([&, i] { statuses[i] = get("/api/restore/list?prefix=data/").status; });
  }
  // Each listing may first ask the storage whether it keeps versions.
  for (int i = 0; i < 1000 && fake.runsOf("lsjson").size() < 2; i++) std::this_thread::sleep_for(10ms);
  // The wait above lasts up to 10 s. Unless both listings have reached the engine, the third could
  // still find a free place and the refusal below would prove nothing.
  ASSERT_EQ(fake.runsOf("lsjson").size(), 2u);
  // Counted once both listings are under way, including any questions about versions they asked.
  // If the third request started any engine run, the number would rise.
  const auto runs = fake.runs().size();
  EXPECT_EQ(refusal(get("/api/restore/list?prefix=data/Users/")),
            "Other folders of the backup are still being read. Wait a moment and try again.");
  EXPECT_EQ(fake.runs().size(), runs);
  for (auto& t : slow) t.join();
  EXPECT_EQ(statuses, (std::vector<int>{200, 200}));
  // The places are given back once the listings end.
  fake.script("out []\n");
  EXPECT_EQ(get("/api/restore/list?prefix=data/").status, 200);
}
