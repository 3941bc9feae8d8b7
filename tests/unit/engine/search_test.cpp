// Searching the backup by name: the text as a literal part of the engine's filter, matching names
// ignoring case, folders told once, the bound of matches, and the window's route against the
// scripted fake engine, which filters nothing, so that the agent's own matching is what is seen.
#include "agent/engine/search.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "child_processes.hpp"
#include "fake_engine.hpp"
#include "restore_window_fixture.hpp"

using namespace std::chrono_literals;
using stv::backupEntry;
using stv::json::Value;
using stv::test::FakeEngine;
using stv::test::RestoreWindowTest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// A search turns the typed text into escaped filter patterns for the engine, then matches the
// names in the engine's listing once more itself and collects files and folders as rows. The first
// tests call those steps directly, with listings built in memory by record and listingOf and read
// back through matches. The WindowSearch tests go through the window's HTTP route or the runner:
// each scripts the fake engine's lsjson first, then asks, then looks at the answer, the recorded
// arguments and the child processes left. Where a search is to be stopped midway, the test waits
// until the engine's run is recorded before it cancels or hangs up.
std::vector<std::string> keysOf(const std::vector<backupEntry>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Key);
  return out;
}

std::string record(const std::string& path, std::int64_t size = 1) {
  return nlohmann::json{{"Path", path},
                        {"Name", path.substr(path.rfind('/') + 1)},
                        {"Size", size},
                        {"ModTime", "2026-12-01T10:00:00.5Z"},
                        {"IsDir", false}}
      .dump();
}

std::string listingOf(const std::vector<std::string>& paths) {
  std::string out = "[\n";
  // The comma goes before each record but the first, so the array stays valid JSON for one path as
  // for thousands.
  for (std::size_t i = 0; i < paths.size(); i++) out += (i ? ",\n" : "") + record(paths[i]);
  return out + "\n]\n";
}

// Collects what readMatches hands over for the folder data/u/. The callback returns true
// throughout, so the listing is read to its end; readable, when given, receives whether the text
// was a listing.
std::vector<backupEntry> matches(const std::string& listing, const std::string& text, bool* readable = nullptr) {
  std::istringstream in(listing);
  std::vector<backupEntry> rows;
  const bool ok = stv::readMatches(in, "data/u/", text, [&](backupEntry e) {
    rows.push_back(std::move(e));
    return true;
  });
  if (readable) *readable = ok;
  return rows;
}

}  // namespace

// Star, question mark, brackets, braces and the backslash itself each get a backslash. Dots,
// dashes, blanks, round brackets and letters outside ASCII pass unchanged, so "{{.*}}" gains five
// backslashes and its dot none.
TEST(SearchText, EveryFilterCharacterIsLiteralAndTheRestStandsAsItIs) {
  const struct {
    const char* text;
    const char* literal;
  } cases[] = {
      {"report", "report"},
      {"a*b", "a\\*b"},
      {"a?b", "a\\?b"},
      {"[x]", "\\[x\\]"},
      {"{a,b}", "\\{a,b\\}"},
      {"{{.*}}", "\\{\\{.\\*\\}\\}"},
      {"back\\slash", "back\\\\slash"},
      {"-dash", "-dash"},
      {"ä (1).txt", "ä (1).txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(stv::filterLiteral(c.text), c.literal) << c.text;
}

TEST(SearchText, TheWindowsTextIsRefusedWhenEmptyTooLongOrNoPartOfAName) {
  const struct {
    // A std::string, not a char pointer, so that the case with a zero byte keeps all three of its
    // bytes.
    std::string text;
    bool refused;
  } cases[] = {
      {"", true},
      {std::string(200, 'a'), false},
      {std::string(201, 'a'), true},
      {"a/b", true},
      {"a\nb", true},
      {std::string("a\0b", 3), true},
      {"\xff\xfe", true},  // not UTF-8: the engine's filter would not take it
      {"-v", false},       // data, never an option
      {"--include=*", false},
      {"Ärger", false},
  };
  // An empty answer means the text is accepted; otherwise the answer is the sentence shown to the
  // user.
  for (const auto& c : cases) EXPECT_EQ(!stv::searchTextProblem(c.text).empty(), c.refused) << c.text;
  EXPECT_EQ(stv::searchTextProblem(""), "Enter part of a name to search for.");
}

// Letter case is ignored beyond ASCII too, in Latin, Greek and Cyrillic. A star in the text is an
// ordinary character here, so it is found in "a*b" but not in "ab", and an empty text is held by a
// name.
TEST(SearchText, NamesHoldTheTextInAnyLetterCaseTheEngineFolds) {
  const struct {
    const char* name;
    const char* text;
    bool holds;
  } cases[] = {
      {"Annual REPORT.pdf", "report", true},
      {"report", "REPORT", true},
      {"repor", "report", false},
      {"ÄRGER.txt", "ärger", true},
      {"Łódź", "ŁÓDŹ", true},
      {"ΣΟΦΙΑ", "σοφια", true},
      {"Москва", "МОСКВА", true},
      {"a*b", "*", true},
      {"ab", "*", false},
      {"x", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(stv::nameHolds(c.name, c.text), c.holds) << c.name << " / " << c.text;
}

TEST(SearchMatches, FoldersAreToldOnceByTheirOwnNameAndFilesByTheirs) {
  // Photos matches at beach.jpg and is not told again for city.jpg. photo-list.txt is told beside
  // its folder because its own name matches, while x.txt and z.txt only lie under docs/photo,
  // which is told once.
  const std::string listing =
      listingOf({"Photos/2024/beach.jpg", "Photos/2024/city.jpg", "Photos/photo-list.txt", "docs/a.txt",
                 "docs/photo/x.txt", "docs/photo/y/z.txt", "photo.png", "other/b.txt"});
  auto rows = matches(listing, "PHOTO");
  EXPECT_THAT(keysOf(rows),
              ElementsAre("data/u/Photos/", "data/u/Photos/photo-list.txt", "data/u/docs/photo/", "data/u/photo.png"));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_TRUE(rows[0].Dir);
  EXPECT_EQ(rows[0].Name, "Photos");
  EXPECT_EQ(rows[0].Size, 0);
  EXPECT_FALSE(rows[1].Dir);
  EXPECT_EQ(rows[1].Name, "photo-list.txt");
  // 2026-12-01T10:00:00.5Z in Unix seconds, the half second dropped.
  EXPECT_EQ(rows[1].Modified, 1796119200);
  EXPECT_EQ(rows[2].Name, "photo");

  // A folder holding the text in the middle of a path, and a file within it that holds it too.
  EXPECT_THAT(keysOf(matches(listingOf({"a/b2024c/d/2024.txt", "a/b2024c/e.txt"}), "2024")),
              ElementsAre("data/u/a/b2024c/", "data/u/a/b2024c/d/2024.txt"));
}

TEST(SearchMatches, RecordsOfFoldersAndNonListingsAreTold) {
  bool readable = false;
  // The folder's own record and the file inside it both lead to photo/, which must still come
  // once. a.txt does not hold the text in its own name, and the null element is passed over
  // without spoiling the listing.
  const std::string withDirs =
      R"([{"Path":"photo","Name":"photo","IsDir":true},{"path":"photo/a.txt","size":3,"isdir":false},null])";
  auto rows = matches(withDirs, "photo", &readable);
  EXPECT_TRUE(readable);
  EXPECT_THAT(keysOf(rows), ElementsAre("data/u/photo/"));
  // A bare null counts as a listing without entries, just like an empty array.
  for (const char* text : {"null", "[]"}) {
    EXPECT_TRUE(matches(text, "a", &readable).empty());
    EXPECT_TRUE(readable) << text;
  }
  // Nothing at all, an object, an array cut off and plain text are not listings; this has to stay
  // distinct from a listing without a match.
  for (const char* text : {"", "{}", "[{\"Path\":\"a\"", "not json"}) {
    matches(text, "a", &readable);
    EXPECT_FALSE(readable) << text;
  }
}

namespace {

class WindowSearch : public RestoreWindowTest {
 protected:
  // Whether the engine's listing has begun.
  bool searching() const {
    try {
      return !fake.runsOf("lsjson").empty();
    } catch (const std::exception&) {
      return false;  // its record is still being written
    }
  }

  // Keeps the order of the answer, which the tests compare too. Both callers check for status 200
  // first, since a refusal need not have entries.
  static std::vector<std::string> keysIn(const Value& answer) {
    std::vector<std::string> out;
    for (const auto& e : answer["entries"]) out.push_back(e["key"].get<std::string>());
    return out;
  }
};

}  // namespace

TEST_F(WindowSearch, TheTextReachesTheEngineOnlyInsideItsFilterPatterns) {
  const std::string tricky = "-x*?[]{}\\";
  fake.script("lsjson", "cat " + fileOf(listingOf({"a/-x*?[]{}\\.txt", "a/-x.txt"}), "listing.json") + "\n");
  std::string query = "/api/restore/search?prefix=data/a/&q=";
  // Each byte is percent-encoded, the dash as %2D, so no character of the text can act as part of
  // the URL.
  for (unsigned char ch : tricky) query += fmt::format("%{:02X}", ch);
  auto a = get(query);
  ASSERT_EQ(a.status, 200) << a.body;
  Value r = jsonOf(a);
  EXPECT_EQ(r["searched"], "data/a/");
  EXPECT_EQ(r["more"], false);
  EXPECT_THAT(keysIn(r), ElementsAre("data/a/a/-x*?[]{}\\.txt"));
  auto argv = lastListing();
  const std::string pattern = "*-x\\*\\?\\[\\]\\{\\}\\\\*";
  EXPECT_THAT(argv, ElementsAre("lsjson", "stv:bkt/pc-7/data/a", "-R", "--fast-list", "--files-only", "--no-mimetype",
                                "--ignore-case", "--include=" + pattern, "--include=" + pattern + "/**"));
}

TEST_F(WindowSearch, RefusedTextsAndFoldersNeverRunTheEngine) {
  // A missing q is treated like an empty one. Of the folders, one climbs out through "..", the
  // other lacks the closing slash.
  const struct {
    std::string query;
    std::string text;
  } cases[] = {
      {"", "Enter part of a name to search for."},
      {"?q=", "Enter part of a name to search for."},
      {"?q=" + std::string(201, 'a'), "That is too long to search for. Enter a shorter part of the name."},
      {"?q=a%2Fb", "A name holds no \"/\". Enter part of one name."},
      {"?q=a%00b", "That cannot be searched for. Enter part of a name as it is written."},
      {"?q=a&prefix=data/../x/", "That folder is not valid."},
      {"?q=a&prefix=data/x", "That folder is not valid."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(get("/api/restore/search" + c.query)), c.text) << c.query;
  }
  EXPECT_TRUE(fake.runsOf("lsjson").empty());
  // The query that follows is valid in itself, so the setting alone is what refuses it.
  arrange([](stv::State& s) { s.Config.AllowLocalRestore = false; });
  EXPECT_EQ(refusal(get("/api/restore/search?q=a")),
            "Restoring from this computer is switched off. Ask your administrator.");
  EXPECT_TRUE(fake.runsOf("lsjson").empty());
}

TEST_F(WindowSearch, AsOfAMomentTheFolderIsSearchedAtThatMoment) {
  fake.script("lsjson", "out []\n");
  auto a = get("/api/restore/search?q=a&at=1765000000");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(jsonOf(a)["versioned"], true);
  auto argv = lastListing();
  // Guards the index and the end() - 2 below, which would reach outside a shorter list.
  ASSERT_GE(argv.size(), 3u);
  // Without a prefix the whole of data/ is searched.
  EXPECT_EQ(argv[1], "stv:bkt/pc-7/data/");
  // 1765000000 as a UTC time. The option and its value come last.
  EXPECT_THAT(std::vector<std::string>(argv.end() - 2, argv.end()),
              ElementsAre("--s3-version-at", "2025-12-06T05:46:40Z"));
}

TEST_F(WindowSearch, AFolderNotInStorageHoldsNoMatch) {
  // The output is a cut-off array and the exit status is 3. This failure is still answered as an
  // empty result, because a folder without backups is no fault for the user.
  fake.script("lsjson", "out [\nerr Failed to lsjson: directory not found\nexit 3\n");
  auto a = get("/api/restore/search?q=a");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(jsonOf(a)["entries"].empty());
}

// The engine, its listing given, would wait ten minutes: a search that did not stop it would not end.
TEST_F(WindowSearch, TheFirst500MatchesComeAndMoreSaysWhetherOthersFollow) {
  // 500 matches with nothing after them must not claim more; the 501st is what makes the
  // difference.
  const struct {
    int matching;
    bool more;
  } cases[] = {{499, false}, {500, false}, {501, true}, {2000, true}};
  for (const auto& c : cases) {
    std::vector<std::string> paths, wanted;
    for (int i = 0; i < c.matching; i++) {
      paths.push_back(fmt::format("d/skip-{:04}.txt", i));  // not a match: the engine filters nothing here
      paths.push_back(fmt::format("d/Match-{:04}.txt", i));
      if (i < 500) wanted.push_back(fmt::format("data/d/Match-{:04}.txt", i));
    }
    const std::string file = fileOf(listingOf(paths), "listing.json");
    // With more to come the engine is left sleeping, as the answer is known at match 501. Without,
    // it has to end, because only the end of the listing shows that nothing follows.
    fake.script("lsjson", "cat " + file + (c.more ? "\nsleep 600000\n" : "\n"));
    auto a = get("/api/restore/search?q=match");
    ASSERT_EQ(a.status, 200) << a.body;
    Value r = jsonOf(a);
    EXPECT_EQ(r["more"], c.more) << c.matching;
    EXPECT_THAT(keysIn(r), ElementsAreArray(wanted)) << c.matching;
    // Checked right after the answer, without waiting: the engine has to be gone by the time the
    // answer is given.
    EXPECT_EQ(stv::test::runningChildren(), 0) << c.matching;
  }
}

TEST_F(WindowSearch, ASearchNobodyWaitsForStopsItsEngine) {
  fake.script("lsjson", "out [" + record("x/match.txt") + ",\nsleep 600000\n");
  // A child context, so cancelling it stops this search and leaves bg usable for the fixture.
  const stv::Context asked = bg.child();
  std::tuple<stv::SearchResult, bool, stv::Error> got;
  // Goes straight to the runner, as the test needs the context in hand. got is written on this
  // thread and read after the join.
  std::thread search([&] { got = agent->parts().runner().searchBackup(asked, {"data/", "match", 0}); });
  while (!searching()) std::this_thread::sleep_for(10ms);
  asked.cancel();
  search.join();
  EXPECT_EQ(std::get<stv::Error>(got).message(), "The search was stopped.");
  EXPECT_EQ(stv::test::runningChildren(), 0);
}

TEST_F(WindowSearch, AWindowThatHangsUpStopsTheEngine) {
  fake.script("lsjson", "out [" + record("x/match.txt") + ",\nsleep 600000\n");
  {
    // Lives in its own block: leaving the block drops the connection with the answer still
    // outstanding.
    stv::test::RawConn conn(port);
    ASSERT_TRUE(conn.send(stv::test::rawRequest("GET", at("/api/restore/search?q=match"), authed())));
    while (!searching()) std::this_thread::sleep_for(10ms);
  }
  // Far longer than stopping takes, far shorter than the engine would wait.
  for (int i = 0; i < 600 && stv::test::runningChildren() > 0; i++) std::this_thread::sleep_for(100ms);
  // The loop above gives up after 600 × 100 ms = 60 s, so an engine left running fails here
  // instead of hanging the test.
  EXPECT_EQ(stv::test::runningChildren(), 0);
}
