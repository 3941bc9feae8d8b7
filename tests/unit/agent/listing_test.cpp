// The backup listing against the scripted fake engine: command line, rows, order, cut, failures, and
// listings far longer than any buffer.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "agent/agent.hpp"
#include "agent_fixture.hpp"
#include "fake_engine.hpp"
#include "first_page.hpp"

using namespace std::chrono_literals;
using stv::backupEntry;
using stv::Clock;
using stv::test::AgentTest;
using stv::test::FakeEngine;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Every page of a folder, asked as the window asks them: the rows of all, the pages, and the last.
struct Paged {
  std::vector<backupEntry> rows;
  std::size_t pages = 0;
  stv::ListingPage last;  // without its rows
  stv::Error err;
};

class Listing : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    s.Provider = "Other";
    s.Bucket = "bkt";
    s.Prefix = "pc-7";
    s.AccessKey = "AK-list";
    s.SecretKey = "SK-list";
    readWholeAlways();
    fake.script("backend", "out \"Enabled\"\n");
  }

  // Hands the agent the storage as it stands now. Tests that change s, such as its Versioned flag,
  // call this again before listing.
  void setCreds() { giveCreds(s); }

  // The engine prints records as its JSON listing and ends well.
  void listingIs(const nlohmann::json& records) { fake.script("out " + records.dump() + "\n"); }

  static std::vector<std::string> names(const std::vector<backupEntry>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.Name);
    return out;
  }

  // A first page may wait as long as it takes for the folder read whole, and each page for all its
  // rows, so that on a loaded machine a test of the whole listing does not become one of the tree nor
  // a page come short; the tests of those waits set them.
  void readWholeAlways() {
    options.timing.listingWholeWait = std::chrono::minutes(10);
    options.timing.listingPageWait = std::chrono::minutes(10);
    makeAgent();
    setCreds();
  }

  Paged allPages(const std::string& prefix, std::size_t size) {
    Paged out;
    stv::ListingAsk ask;
    ask.prefix = prefix;
    ask.size = size;
    for (;;) {
      auto [page, versioned, err] = agent->parts().runner().listBackup(bg, ask);
      if (err) {
        out.err = err;
        return out;
      }
      EXPECT_LE(page.rows.size(), size) << "page " << out.pages;
      out.pages++;
      std::move(page.rows.begin(), page.rows.end(), std::back_inserter(out.rows));
      page.rows.clear();
      out.last = page;
      if (page.next.empty()) return out;
      ask.after = page.next;
    }
  }

  FakeEngine fake;
  stv::Storage s;
};

// What a long listing should give, one row as text.
std::string described(const std::string& name, bool dir, const std::string& key, std::int64_t size,
                      std::int64_t modified) {
  // Rows are compared as text, so a mismatch prints all five fields at once.
  return fmt::format("{} dir={} key={} size={} modified={}", name, dir, key, size, modified);
}

std::string described(const backupEntry& e) { return described(e.Name, e.Dir, e.Key, e.Size, e.Modified); }

struct LongEntry {
  bool dir;
  std::string lowered;  // the name in lower case
  std::string row;      // described
};

// Writes the engine's listing of 120,000 entries with long names (some 40 MB) to path, in scrambled
// order, and gives them in that order. Names come in pairs that differ only in letter case; 3,000
// of the entries are folders. As a tree (a recursive listing of files), a folder is a file in it.
std::vector<LongEntry> writeLongListing(const std::string& path, const std::string& prefix, bool tree = false) {
  constexpr std::int64_t kEntries = 120'000;
  constexpr std::int64_t kJan1st2026 = 1767225600;
  const char* const kinds[] = {"alpha", "Beta", "gaMMa"};
  const std::string filler = "-quarterly-figures-for-the-northern-region-final-draft-with-comments-from-review";
  std::ofstream out(path, std::ios::binary);
  std::vector<LongEntry> entries;
  for (std::int64_t i = 0; i < kEntries; i++) {
    std::int64_t j = i * 7919 % kEntries, pair = j / 2;
    bool dir = pair % 40 == 0;
    std::string kind = kinds[pair % 3];
    if (j % 2) std::transform(kind.begin(), kind.end(), kind.begin(), ::toupper);
    std::string name = fmt::format("{}-{:05}{}", kind, pair, filler);
    int day = 1 + static_cast<int>(j % 28), hour = static_cast<int>(j % 24), minute = static_cast<int>(j % 60),
        second = static_cast<int>(j / 60 % 60);
    nlohmann::json rec = {
        {"Path", tree ? (dir ? name + "/inner.bin" : name) : "sub/" + name},
        {"Name", tree && dir ? "inner.bin" : name},
        {"Size", dir ? -1 : j * 100'003},
        {"ModTime", fmt::format("2026-01-{:02}T{:02}:{:02}:{:02}.123456789Z", day, hour, minute, second)},
        {"IsDir", dir && !tree},
        {"Tier", "STANDARD"},
        {"Hashes", {{"md5", fmt::format("{:032x}", j)}, {"parts", {1, {{"n", nullptr}}}}}},
    };
    out << (i ? ",\n" : "[\n") << rec.dump();
    std::int64_t modified = kJan1st2026 + (day - 1) * 86400 + hour * 3600 + minute * 60 + second;
    std::string lowered = name;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), ::tolower);
    entries.push_back({dir, lowered,
                       dir ? described(name, true, prefix + name + "/", 0, 0)
                           : described(name, false, prefix + name, j * 100'003, modified)});
  }
  out << "\n]\n";
  return entries;
}

}  // namespace

TEST_F(Listing, AsksForOneFolderAndAMomentOnlyWhenStorageKeepsVersions) {
  struct Case {
    bool versioned;
    std::int64_t at;
    const char* location;  // as of a moment a folder's, so that the engine looks for no file of that name
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {false, 0, "stv:bkt/pc-7/data/Users/ann", {}},
      {false, 1765000000, "stv:bkt/pc-7/data/Users/ann", {}},
      {true, 0, "stv:bkt/pc-7/data/Users/ann", {}},
      {true, 1765000000, "stv:bkt/pc-7/data/Users/ann/", {"--s3-version-at", "2025-12-06T05:46:40Z"}},
  };
  listingIs(nlohmann::json::array());
  for (const auto& c : cases) {
    s.Versioned = c.versioned;
    setCreds();
    auto [rows, versioned, err] = stv::test::firstPage(agent->parts().runner(), bg, "data/Users/ann/", c.at);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(versioned, c.versioned);
    std::vector<std::string> want = {STV_FAKE_ENGINE, "--config", dir / "engine.conf",
                                     "lsjson",        c.location, "--no-mimetype"};
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    auto run = fake.lastRun();
    EXPECT_EQ(run.argv, want) << c.versioned << " " << c.at;
    // The keys travel in the environment only.
    EXPECT_THAT(run.env, ::testing::Contains("RCLONE_CONFIG_STV_SECRET_ACCESS_KEY=SK-list"));
  }
}

TEST_F(Listing, AsOfAMomentFoldersAreShownMarkedFromTheOneListing) {
  const nlohmann::json listing = {{{"Name", "kept"}, {"IsDir", true}},
                                  {{"Name", "made later"}, {"IsDir", true}},
                                  {{"Name", "a.txt"}, {"IsDir", false}, {"Size", 1}}};
  struct Case {
    const char* name;
    bool versioned;
    std::int64_t at;
    const char* encoded;
  };
  const Case cases[] = {
      {"as of a moment", true, 1765000000,
       R"([{"key":"k/kept/","name":"kept","dir":true,"size":0,"modified":0,"maybe_empty":true},)"
       R"({"key":"k/made later/","name":"made later","dir":true,"size":0,"modified":0,"maybe_empty":true},)"
       R"({"key":"k/a.txt","name":"a.txt","dir":false,"size":1,"modified":0}])"},
      {"the latest state", true, 0,
       R"([{"key":"k/kept/","name":"kept","dir":true,"size":0,"modified":0},)"
       R"({"key":"k/made later/","name":"made later","dir":true,"size":0,"modified":0},)"
       R"({"key":"k/a.txt","name":"a.txt","dir":false,"size":1,"modified":0}])"},
      {"no versions", false, 1765000000,
       R"([{"key":"k/kept/","name":"kept","dir":true,"size":0,"modified":0},)"
       R"({"key":"k/made later/","name":"made later","dir":true,"size":0,"modified":0},)"
       R"({"key":"k/a.txt","name":"a.txt","dir":false,"size":1,"modified":0}])"},
  };
  listingIs(listing);
  for (const auto& c : cases) {
    s.Versioned = c.versioned;
    setCreds();
    fake.forgetRuns();
    auto [rows, versioned, err] = stv::test::firstPage(agent->parts().runner(), bg, "k/", c.at);
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(stv::json::encode(rows), c.encoded) << c.name;
    // One engine run: no listing below the folders.
    EXPECT_EQ(fake.runs().size() - fake.runsOf("backend").size(), 1u) << c.name;
    EXPECT_EQ(fake.runsOf("lsjson").size(), 1u) << c.name;
  }
}

TEST_F(Listing, RowsCarryFullKeysAndSortFoldersFirstByNameIgnoringCase) {
  listingIs(nlohmann::json::array({
      {{"Path", "Zeta"}, {"Name", "Zeta"}, {"Size", -1}, {"ModTime", "2026-01-02T03:04:05Z"}, {"IsDir", true}},
      {{"Path", "Beta.txt"},
       {"Name", "Beta.txt"},
       {"Size", 1234},
       {"ModTime", "2026-01-02T03:04:05.123456789+01:00"},
       {"IsDir", false},
       {"Tier", "STANDARD"}},
      {{"name", "alpha"}, {"size", 0}, {"modtime", "2026-01-02T03:04:05Z"}, {"isdir", true}},
      {{"Name", "apple.bin"}, {"Size", 7}, {"ModTime", "yesterday"}, {"IsDir", false}},
  }));
  auto [rows, versioned, err] = stv::test::firstPage(agent->parts().runner(), bg, "data/Users/ann/", 0);
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(versioned);
  EXPECT_THAT(names(rows), ElementsAre("alpha", "Zeta", "apple.bin", "Beta.txt"));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(stv::json::encode(rows),
            R"([{"key":"data/Users/ann/alpha/","name":"alpha","dir":true,"size":0,"modified":0},)"
            R"({"key":"data/Users/ann/Zeta/","name":"Zeta","dir":true,"size":0,"modified":0},)"
            R"({"key":"data/Users/ann/apple.bin","name":"apple.bin","dir":false,"size":7,"modified":0},)"
            R"({"key":"data/Users/ann/Beta.txt","name":"Beta.txt","dir":false,"size":1234,"modified":1767319445}])");
}

TEST_F(Listing, AFolderReadWholeComesInSortedPagesWithNothingLeftOut) {
  // 2,000 folders and 4,000 files, interleaved and in reverse name order.
  nlohmann::json records = nlohmann::json::array();
  for (int i = 5999; i >= 0; i--) {
    bool dir = i % 3 == 0;
    records.push_back({{"Name", fmt::format("{}{:05}", dir ? "d" : "f", i)}, {"Size", i}, {"IsDir", dir}});
  }
  listingIs(records);
  stv::ListingAsk ask;
  ask.prefix = "data/";
  auto [first, versioned, err] = agent->parts().runner().listBackup(bg, ask);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(first.rows.size(), 5000u);
  EXPECT_TRUE(first.byName);
  EXPECT_EQ(first.total, 6000);
  EXPECT_EQ(first.next, "n5000");
  for (std::size_t i = 0; i < 2000; i++) ASSERT_EQ(first.rows[i].Name, fmt::format("d{:05}", i * 3)) << i;
  EXPECT_EQ(first.rows[2000].Name, "f00001");
  EXPECT_EQ(first.rows[2000].Key, "data/f00001");

  // The rest, in pages of any size, from the rows kept: the engine is not asked again.
  for (std::size_t size : {std::size_t{5000}, std::size_t{700}}) {
    fake.forgetRuns();
    auto all = allPages("data/", size);
    ASSERT_FALSE(all.err) << all.err.message();
    EXPECT_EQ(fake.runsOf("lsjson").size(), 1u) << size;
    EXPECT_EQ(all.pages, (6000 + size - 1) / size);
    ASSERT_EQ(all.rows.size(), 6000u);
    for (std::size_t i = 0; i < 6000; i++) {
      const bool dir = i < 2000;
      ASSERT_EQ(all.rows[i].Name,
                fmt::format("{}{:05}", dir ? "d" : "f", dir ? i * 3 : (i - 2000) / 2 * 3 + (i - 2000) % 2 + 1))
          << size << " row " << i;
    }
    EXPECT_TRUE(all.last.byName);
    EXPECT_EQ(all.last.total, 6000);
  }
}

TEST_F(Listing, ListingsOfAnyLengthAreReadAsTheyArrive) {
  // Too long to keep whole: the folder is read again as a tree, its pages in the engine's order.
  const std::string whole = dir / "long.json", tree = dir / "tree.json";
  writeLongListing(whole, "data/big/");
  const auto want = writeLongListing(tree, "data/big/", true);
  ASSERT_GT(std::filesystem::file_size(tree), 32u << 20);
  const std::string scripts[] = {
      "only --fast-list\ncat " + tree + "\nexit 0\nall\ncat " + whole,
      // Error output, long enough to fill its pipe, before and after the listing.
      "only --fast-list\nfill 3000000\ncat " + tree + "\nerr done\nfill 3000000\nexit 0\nall\ncat " + whole,
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script.substr(16, 12));
    fake.script(script + "\n");
    auto all = allPages("data/big/", stv::kMaxBackupRows);
    ASSERT_FALSE(all.err) << all.err.message();
    EXPECT_EQ(all.pages, 24u);
    EXPECT_FALSE(all.last.byName);
    EXPECT_EQ(all.last.total, 120'000);
    ASSERT_EQ(all.rows.size(), want.size());
    for (std::size_t i = 0; i < want.size(); i++) ASSERT_EQ(described(all.rows[i]), want[i].row) << "row " << i;
  }
}

TEST_F(Listing, ALongListingThatBreaksOffOrComesFromAFailedRunGivesNoRows) {
  const char* unreachable = "The backup could not be read. Check the internet connection and try again.";
  const char* unreadable = "The backup could not be read.";
  namespace fs = std::filesystem;
  const std::string whole = dir / "whole.json", cut = dir / "cut.json", late = dir / "late.json",
                    trailing = dir / "trailing.json";
  writeLongListing(whole, "data/");
  for (const auto& copy : {cut, late, trailing}) fs::copy_file(whole, copy);
  fs::resize_file(cut, 20u << 20);
  fs::resize_file(late, fs::file_size(late) - 3);  // without the closing "\n]\n"
  std::ofstream(late, std::ios::app) << R"(,{"Name":"last","Size":"big","IsDir":false}])";
  std::ofstream(trailing, std::ios::app) << "[]";
  struct Case {
    std::string script;
    const char* error;  // nullptr: an empty listing without error
  };
  const Case cases[] = {
      {"cat " + cut, unreadable},
      {"cat " + late, unreadable},
      {"cat " + trailing, unreadable},
      {"cat " + whole + "\nexit 1", unreachable},
      {"cat " + cut + "\nsignal 9", unreachable},
      {"fill 100000\ncat " + whole + "\nerr ERROR : : error listing: directory not found\nexit 3", nullptr},
  };
  for (const auto& c : cases) {
    fake.script(c.script + "\n");
    auto [rows, versioned, err] = stv::test::firstPage(agent->parts().runner(), bg, "data/", 0);
    EXPECT_TRUE(rows.empty()) << c.script;
    if (c.error) {
      EXPECT_EQ(err.message(), c.error) << c.script;
    } else {
      EXPECT_FALSE(err) << c.script << ": " << err.message();
    }
  }
}

TEST_F(Listing, EngineFailures) {
  const char* unreachable = "The backup could not be read. Check the internet connection and try again.";
  const char* unreadable = "The backup could not be read.";
  struct Case {
    const char* script;
    const char* error;  // nullptr: an empty listing without error
  };
  const Case cases[] = {
      // A prefix (or the bucket) that does not exist yet, as the engine says it.
      {"err 2026/01/01 ERROR : : error listing: directory not found\nout [\nexit 3", nullptr},
      {"out []", nullptr},
      {"out null", nullptr},
      {"err 2026/01/01 Failed to lsjson: AccessDenied\nexit 1", unreachable},
      {"out [{\"Name\":\"a\",\"IsDir\":false}]\nexit 1", unreachable},
      {"err directory not found\nsignal 9", unreachable},
      {"out not json", unreadable},
      {"out {\"Name\":\"a\"}", unreadable},
      {"out [\"a\", \"b\"]", unreadable},
      {"out [{\"Name\":\"a\",\"Size\":\"big\"}]", unreadable},
  };
  s.Versioned = true;
  setCreds();
  for (const auto& c : cases) {
    fake.script(std::string(c.script) + "\n");
    auto [rows, versioned, err] = stv::test::firstPage(agent->parts().runner(), bg, "data/", 0);
    EXPECT_TRUE(rows.empty()) << c.script;
    EXPECT_TRUE(versioned) << "the flag comes with every answer that had credentials: " << c.script;
    if (c.error) {
      EXPECT_EQ(err.message(), c.error) << c.script;
    } else {
      EXPECT_FALSE(err) << c.script << ": " << err.message();
    }
  }
}

TEST_F(Listing, TheTimeLimitAndTheCallersEndStopTheEngine) {
  fake.script("sleep 30000\n");
  auto t0 = Clock::now();
  auto [rows, versioned, err] = stv::test::firstPage(agent->parts().runner(), bg.withTimeout(300ms), "data/", 0);
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_EQ(err.message(), "The backup could not be read. Check the internet connection and try again.");

  // The listing's own limit, for a folder read whole or as a tree, is said as such.
  const char* tooLong = "This folder of the backup is taking too long to read. Try again, or open a folder inside it.";
  for (auto wholeWait : {std::chrono::milliseconds(10'000), std::chrono::milliseconds(0)}) {
    options.timing.listingTimeout = 300ms;
    options.timing.listingWholeWait = wholeWait;
    makeAgent();
    setCreds();
    t0 = Clock::now();
    auto [rows2, versioned2, err2] = stv::test::firstPage(agent->parts().runner(), bg, "data/", 0);
    EXPECT_LT(Clock::now() - t0, 5s);
    EXPECT_EQ(err2.message(), tooLong) << wholeWait.count();
    EXPECT_EQ(fake.runsOf("lsjson").back().size() > 3, wholeWait.count() == 0) << "-R only for the tree";
  }
}

TEST_F(Listing, NoCredentialsOrNoEngineProgram) {
  agent->parts().link().dropCreds();
  enroll();
  server.on("POST", "/api/agent/poll", stv::test::FakeServer::reply(503, R"({"error":"down for maintenance"})"));
  auto [rows, versioned, err] = stv::test::firstPage(agent->parts().runner(), bg, "data/", 0);
  EXPECT_TRUE(err);
  EXPECT_FALSE(versioned);
  EXPECT_FALSE(fake.ran());

  s.Versioned = true;
  // Without STV_ENGINE the program comes from the server, which has none to give.
  options.settings.engine.clear();
  makeAgent();
  setCreds();
  auto [rows2, versioned2, err2] = stv::test::firstPage(agent->parts().runner(), bg, "data/", 0);
  EXPECT_TRUE(err2);
  EXPECT_NE(err2.message(), "The backup could not be read. Check the internet connection and try again.");
  EXPECT_TRUE(versioned2);
  EXPECT_FALSE(fake.ran());
}
