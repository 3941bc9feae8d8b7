// The versions of one file: the engine's filter with the name literal, the listing read into the newest
// versions of that file alone, the names a version restored beside the file takes, the window's routes
// against the scripted fake engine, and the restore run's engine command for one version.
#include "agent/engine/file_versions.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "agent/machine/paths.hpp"
#include "agent/machine/restore_place.hpp"
#include "fake_engine.hpp"
#include "restore_window_fixture.hpp"

using namespace std::chrono_literals;
using stv::fileVersion;
using stv::json::Value;
using stv::test::FakeEngine;
using stv::test::FakeServer;
using stv::test::RestoreWindowTest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// The stamp an older version carries in its name, as a glob of digit classes. Because each place
// accepts a digit and nothing else, report-vacation.pdf does not match. The groups of 4, 2, 2, 6
// and 3 digits must stay in step with what stampOf builds.
constexpr const char* kStamp =
    "-v[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]-[0-9][0-9][0-9][0-9][0-9][0-9]-[0-9][0-9][0-9]";

// A record of the engine's listing with versions and metadata; btime "" leaves the metadata out.
nlohmann::json record(const std::string& name, std::int64_t size, const std::string& btime,
                      const std::string& modTime = "2027-01-02T08:00:00.25Z", bool dir = false) {
  // Path and Name are equal because the listing covers a single folder, not a tree.
  nlohmann::json r{{"Path", name}, {"Name", name}, {"Size", size}, {"ModTime", modTime}, {"IsDir", dir}};
  if (!btime.empty()) r["Metadata"] = {{"btime", btime}, {"mtime", modTime}, {"content-type", "x/y"}};
  return r;
}

// An empty optional means the text is no listing at all, which differs from a listing that holds
// no versions.
std::optional<stv::FileVersions> read(const std::string& text, const std::string& name,
                                      std::size_t limit = stv::kMaxFileVersions) {
  std::istringstream in(text);
  return stv::readFileVersions(in, name, limit);
}

// A version as "id size" with " current" for the current one.
std::vector<std::string> shown(const std::vector<fileVersion>& rows) {
  std::vector<std::string> out;
  // Putting the id, size and current mark in one string lets a test compare order and content at
  // once, and makes a mismatch readable.
  for (const auto& r : rows) out.push_back(fmt::format("{} {}{}", r.ID, r.Size, r.Current ? " current" : ""));
  return out;
}

// The moment of a version name's stamp, as the engine writes it.
std::string stampOf(std::int64_t ms) {
  const std::string m = stv::versionMoment(ms);  // YYYY-MM-DDTHH:MM:SS.mmm999999Z
  // Cuts the fields out by position and drops the colons. 1798000000123 is 2026-12-23T04:26:40.123
  // UTC, so the stamp is -v2026-12-23-042640-123. The digits after the millisecond are left out.
  return "-v" + m.substr(0, 10) + "-" + m.substr(11, 2) + m.substr(14, 2) + m.substr(17, 2) + "-" + m.substr(20, 3);
}

// Switches the process to another time zone for as long as the object lives. It must be a named
// local, since a temporary would put the old zone back at once, and the setting is shared by the
// whole process.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // Copied into a string before setenv runs, because the pointer from getenv may no longer hold
    // the old text afterwards.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    // If TZ was not set before, it is removed again instead of being set to an empty text, which
    // the C library does not treat the same as no TZ.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace

// Two filters come out for a name: the file as it is now, and the name with a stamp before its
// extension. The leading slash ties both to the listed folder itself. Glob characters in the name,
// the backslash included, get a backslash, while the brackets of the stamp must stay bare to work
// as digit classes. A name like --dry-run sits inside the --include= argument, so it cannot be
// read as an option.
TEST(FileVersionFilters, OnlyTheFilesOwnNamesPassAndEveryCharacterOfTheNameIsLiteral) {
  const struct {
    std::string name;
    std::string current;
    // The split is at the last dot, so archive.tar.gz gives archive.tar and .gz. For .bashrc that
    // leaves nothing in front, and the stamp comes right after the slash.
    std::string older;  // the stamp between the two parts
    std::string olderExt;
  } cases[] = {
      {"report.pdf", "/report.pdf", "/report", ".pdf"},
      {"archive.tar.gz", "/archive.tar.gz", "/archive.tar", ".gz"},
      {"Makefile", "/Makefile", "/Makefile", ""},
      {".bashrc", "/.bashrc", "/", ".bashrc"},
      {"odd[1]*?{x}\\.txt", "/odd\\[1\\]\\*\\?\\{x\\}\\\\.txt", "/odd\\[1\\]\\*\\?\\{x\\}\\\\", ".txt"},
      {"--dry-run", "/--dry-run", "/--dry-run", ""},
      {"a.{b}", "/a.\\{b\\}", "/a", ".\\{b\\}"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(stv::versionFilters(c.name),
                ElementsAre("--include=" + c.current, "--include=" + c.older + kStamp + c.olderExt))
        << c.name;
  }
}

TEST(FileVersionListing, TheFilesVersionsComeNewestFirstAndOtherNamesArePassedOver) {
  // Three moments about 100 seconds apart, in milliseconds. The first two go into version names,
  // while t3 is what the current file's btime 04:30:00.789 must give.
  const std::int64_t t1 = 1798000000123, t2 = 1798000100456, t3 = 1798000200789;
  // The records come out of order, so the newest-first answer is the reader's sorting. The names
  // to be passed over are dated a day later than the real versions: if one slipped through, it
  // would take the first row. Among them are a stamp with four time digits where six belong, and a
  // folder with the file's own name.
  nlohmann::json listing = nlohmann::json::array({
      record("report" + stampOf(t1) + ".pdf", 11, "2026-12-23T04:26:40.123Z"),
      record("report.pdf", 13, "2026-12-23T04:30:00.789Z", "2026-12-23T04:29:59Z"),
      // the storage's moment may have more or fewer digits than the name's
      record("report" + stampOf(t2) + ".pdf", 12, "2026-12-23T04:28:20.456789Z"),
      // names the filter would let through, or near ones, that are not this file's versions
      record("report-vacation.pdf", 1, "2026-12-24T12:00:00Z"),
      record("report" + stampOf(t2) + ".txt", 2, "2026-12-24T12:00:00Z"),
      record("xreport" + stampOf(t2) + ".pdf", 3, "2026-12-24T12:00:00Z"),
      record("report-v2026-12-24-1228-456.pdf", 4, "2026-12-24T12:00:00Z"),
      record("report.pdf", 0, "2026-12-24T12:00:00Z", "", true),
  });
  auto v = read(listing.dump(), "report.pdf");
  ASSERT_TRUE(v);
  // t2 also checks that the storage's .456789 is cut to 456 milliseconds, which agrees with the
  // stamp in the name.
  EXPECT_THAT(shown(v->rows),
              ElementsAre(fmt::format("{} 13 current", t3), fmt::format("{} 12", t2), fmt::format("{} 11", t1)));
  EXPECT_FALSE(v->more);
  // ID is in milliseconds and At in whole seconds: 1798000200789 gives 1798000200.
  EXPECT_EQ(v->rows[0].At, t3 / 1000);
  // Modified follows the file's own time, 04:29:59, and not the moment it was stored,
  // 04:30:00.789.
  EXPECT_EQ(v->rows[0].Modified, 1798000199);
  EXPECT_EQ(v->rows[1].Modified, 1798876800);  // 2027-01-02T08:00:00.25Z
}

TEST(FileVersionListing, DotfilesNamesWithoutExtensionAndAMissingStorageMomentAreRead) {
  const std::int64_t t1 = 1798000000123, t2 = 1798000100456;
  // The older name is written out by hand to pin where the stamp goes: in front of all of .bashrc,
  // after all of Makefile, and before .txt in the third. The brackets and star of that last name
  // must be compared as plain characters.
  const struct {
    std::string name;
    std::string older;
  } cases[] = {
      {".bashrc", stampOf(t1) + ".bashrc"},
      {"Makefile", "Makefile" + stampOf(t1)},
      {"odd[1]*.txt", "odd[1]*" + stampOf(t1) + ".txt"},
  };
  for (const auto& c : cases) {
    // Without the storage's moment, an older version's name still tells it; the current one has none.
    nlohmann::json listing = nlohmann::json::array({
        record(c.older, 5, ""),
        record(c.name, 6, "2026-12-23T04:28:20.456Z"),
        record(c.name + "x", 7, "2026-12-24T12:29:00Z"),
    });
    auto v = read(listing.dump(), c.name);
    ASSERT_TRUE(v) << c.name;
    EXPECT_THAT(shown(v->rows), ElementsAre(fmt::format("{} 6 current", t2), fmt::format("{} 5", t1))) << c.name;
  }
}

// 100 versions fit and more stays false; with 101 the oldest drops out and more becomes true. The
// count of 2500 checks that the newest are picked from the whole listing and not from its first
// hundred records.
TEST(FileVersionListing, TheNewestOfManyAreKeptAndMoreSaysOlderOnesExist) {
  for (std::size_t count : {99u, 100u, 101u, 2500u}) {
    nlohmann::json listing = nlohmann::json::array();
    // oldest first, then shuffled by a stride, so that order in the answer is the reader's own
    const std::int64_t base = 1798000000000;
    for (std::size_t i = 0; i < count; i++) {
      // 7919 is prime and larger than the counts used, so i * 7919 modulo count hits each number
      // below count exactly once and no two versions share a moment. With count 100 the first
      // records lie 0, 19 and 38 seconds after base.
      const std::int64_t ms = base + static_cast<std::int64_t>((i * 7919) % count) * 1000;
      listing.push_back(record("a" + stampOf(ms) + ".txt", static_cast<std::int64_t>(i), ""));
    }
    auto v = read(listing.dump(), "a.txt");
    ASSERT_TRUE(v) << count;
    ASSERT_EQ(v->rows.size(), std::min<std::size_t>(count, 100)) << count;
    EXPECT_EQ(v->more, count > 100) << count;
    for (std::size_t i = 0; i < v->rows.size(); i++) {
      // Counts back from the newest. With 101 versions, row 0 is 100 seconds after base and row 99
      // is 1 second after it; the one at base itself is cut off.
      EXPECT_EQ(v->rows[i].ID, base + static_cast<std::int64_t>(count - 1 - i) * 1000) << count << " row " << i;
    }
  }
}

// "null" and a null inside the array are taken as nothing there, but any other element that is not
// an object spoils the listing.
TEST(FileVersionListing, NullIsNoVersionsAndOtherTextsAreNoListing) {
  for (const char* text : {"null", "[]", "[null]", "[\n]\n"}) {
    auto v = read(text, "a.txt");
    ASSERT_TRUE(v) << text;
    EXPECT_TRUE(v->rows.empty()) << text;
  }
  // The lone "[" stands for output that was cut short. It must not pass for an empty listing, or a
  // broken run would look like a file without versions.
  for (const char* text : {"", "{}", "[", "[[1]]", "[1]", "\"a.txt\"", "not json"}) {
    EXPECT_FALSE(read(text, "a.txt")) << text;
  }
}

// The fraction is read as a decimal, so .1 is 100 milliseconds, and digits past the third are cut,
// not rounded: .962999999 stays 962. An offset is taken off, so 07:25:58+01:00 is 06:25:58 UTC. A
// dot without digits, a space in place of the T and an empty text give no value.
TEST(FileVersionMoments, MillisecondsAreReadAndTheMomentAskedCoversTheWholeMillisecond) {
  const struct {
    const char* text;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"2027-01-05T06:25:58.962Z", 1799130358962},      {"2027-01-05T06:25:58.1Z", 1799130358100},
      {"2027-01-05T06:25:58Z", 1799130358000},          {"2027-01-05T06:25:58.962999999Z", 1799130358962},
      {"2027-01-05T07:25:58.962+01:00", 1799130358962}, {"2027-01-05T06:25:58.Z", std::nullopt},
      {"2027-01-05 06:25:58Z", std::nullopt},           {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stv::rfc3339Millis(c.text), c.ms) << c.text;
  // Ends in 999999 so that a version stored at, say, .962456 still lies before the moment asked
  // for. Reading the text back gives the same millisecond, as the table above shows for this very
  // value.
  EXPECT_EQ(stv::versionMoment(1799130358962), "2027-01-05T06:25:58.962999999Z");
  // A small millisecond keeps its leading zeros; without them 7 would read as 700.
  EXPECT_EQ(stv::versionMoment(1799130358007), "2027-01-05T06:25:58.007999999Z");
}

// The date is cut to the minute, so 12:10:58 becomes 12.10 and two versions from the same minute
// get the same text; the number tells them apart. It appears from 2 on. Without a moment the name
// gets no date, but a number can still follow.
TEST(FileVersionNames, TheDateInTheComputersZoneGoesBeforeTheExtensionAndNumbersAfterIt) {
  LocalZone zone("Asia/Kathmandu");      // +05:45: a moment taken as UTC would show 5.45 hours off
  const std::int64_t at = 1799130358;    // 2027-01-05 06:25:58 UTC = 12:10:58 there
  const std::int64_t jan3 = 1798965900;  // 2027-01-03 08:45 UTC = 14:30 there
  // A name whose one dot comes first has no extension here: .bashrc takes the date at its end,
  // although in version stamps the whole of .bashrc counts as the extension. A dot at the very
  // end, as in "notes.", starts no extension either.
  const struct {
    std::string name;
    std::optional<std::int64_t> at;
    int n;
    std::string want;
  } cases[] = {
      {"report.pdf", at, 1, "report (5 Jan 2027 12.10).pdf"},
      {"report.pdf", jan3, 1, "report (3 Jan 2027 14.30).pdf"},
      {"report.pdf", at, 2, "report (5 Jan 2027 12.10) 2.pdf"},
      {"report.pdf", at, 13, "report (5 Jan 2027 12.10) 13.pdf"},
      {"report.pdf", std::nullopt, 1, "report.pdf"},
      {"report.pdf", std::nullopt, 2, "report 2.pdf"},
      {"archive.tar.gz", at, 1, "archive.tar (5 Jan 2027 12.10).gz"},
      {"Makefile", at, 2, "Makefile (5 Jan 2027 12.10) 2"},
      {".bashrc", at, 1, ".bashrc (5 Jan 2027 12.10)"},
      {".config.json", at, 1, ".config (5 Jan 2027 12.10).json"},
      {"notes.", at, 1, "notes. (5 Jan 2027 12.10)"},
      {"a (1).txt", at, 1, "a (1) (5 Jan 2027 12.10).txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(stv::versionFileName(c.name, c.at, c.n), c.want) << c.name << " " << c.n;
}

// The limit is in bytes. The added text takes 21 and .pdf takes 4, which leaves at most 230 of 255
// for the stem. A stem of 200 is kept whole (225 in all), while 232 would make 257 and has to be
// cut.
TEST(FileVersionNames, ALongNameIsCutBeforeItsExtensionWithinAFileNamesLengthAndNotInsideACharacter) {
  LocalZone zone("UTC");
  const std::string added = " (5 Jan 2027 06.25) 2";
  // As the name grows by two bytes a step, 233 ends up as 234 bytes.
  for (std::size_t stem : {200u, 232u, 233u, 234u, 300u}) {
    // "é" is two bytes: the cut may fall inside one.
    std::string name;
    while (name.size() < stem) name += "é";
    const std::string got = stv::versionFileName(name + ".pdf", 1799130358, 2);
    EXPECT_LE(got.size(), 255u) << stem;
    EXPECT_TRUE(got.ends_with(added + ".pdf")) << got;
    // Takes the added text and the four bytes of .pdf off the end, leaving what survived of the
    // original stem.
    const std::string cut = got.substr(0, got.size() - added.size() - 4);
    EXPECT_TRUE(name.starts_with(cut)) << stem;
    // Two bytes per character and a match with the start of name mean that an even length cannot
    // end in half a character.
    EXPECT_EQ(cut.size() % 2, 0u) << "whole characters only: " << stem;
    if (name.size() + added.size() + 4 <= 255) {
      EXPECT_EQ(cut, name) << stem;
    }
  }
}

// The empty item list is still written, as [], with the version in a field of its own beside it.
TEST(FileVersionRequest, AVersionTravelsWithoutItemsSoThatAnAgentThatKnowsNoneFindsItIncomplete) {
  stv::RestoreParams p{{}, "", 0, std::nullopt, stv::RestoreVersion{"data/Users/a/r.pdf", 1799130358962, true}};
  const std::string text = stv::json::encode(p);
  auto doc = stv::json::parse(text).value_or(Value());
  EXPECT_EQ(doc["items"], Value::array());
  // Comparing the whole object fixes the three field names and also fails if a further field
  // appears.
  EXPECT_EQ(doc["version"], (Value{{"key", "data/Users/a/r.pdf"}, {"at_ms", 1799130358962}, {"replace", true}}));
  stv::RestoreParams back;
  // decode returns a value that tests true on failure, so false means the text was read.
  ASSERT_FALSE(stv::json::decode(text, back));
  ASSERT_TRUE(back.Version);
  EXPECT_EQ(back.Version->Key, "data/Users/a/r.pdf");
  EXPECT_EQ(back.Version->AtMs, 1799130358962);
  EXPECT_TRUE(back.Version->Replace);
  // An older request has no version, and one without is written without it.
  stv::RestoreParams old;
  ASSERT_FALSE(stv::json::decode(R"({"items":["data/a"],"dest":"","at":0})", old));
  EXPECT_FALSE(old.Version);
  // Checks that the key is absent altogether; a "version" written as null would fail.
  EXPECT_FALSE(stv::json::parse(stv::json::encode(old)).value_or(Value()).contains("version"));
}

namespace {

// Adds an answer for the agent's job call to the shared window fixture. The base SetUp has to run
// first, because the server it registers with belongs to that fixture.
class WindowVersions : public RestoreWindowTest {
 protected:
  void SetUp() override {
    RestoreWindowTest::SetUp();
    server.on("POST", "/api/agent/job", FakeServer::reply(200, "{}"));
  }

  // Encodes every byte, the slash included (it becomes %2F), so names with ?, [ or a backslash
  // reach the route unchanged. The loop variable is unsigned so that bytes of 0x80 and above do
  // not turn negative and print a minus sign.
  static std::string escaped(const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += fmt::format("%{:02X}", c);
    return out;
  }
};

}  // namespace

// The name starts with a dash and is full of glob characters, the worst case for a command line.
// The folder goes to the engine as the path to list, and the name appears in the two filters
// alone.
TEST_F(WindowVersions, AFilesVersionsAreListedFromItsFolderWithTheNameOnlyInTheFilters) {
  const std::string name = "-x*?[]{}\\.txt";
  const std::int64_t t1 = 1798000000123;
  nlohmann::json listing = nlohmann::json::array({
      record("-x*?[]{}\\" + stampOf(t1) + ".txt", 4, "2026-12-23T04:26:40.123Z"),
      record(name, 9, "2026-12-23T04:30:00.5Z", "2026-12-23T04:29:59Z"),
      record("-x.txt", 1, "2026-12-24T12:31:00Z"),
  });
  // The fake engine prints a prepared listing whatever it is asked, so -x.txt has to be dropped by
  // the reader and not by the filters.
  fake.script("lsjson", "cat " + fileOf(listing.dump(), "listing.json") + "\n");
  auto a = get("/api/restore/versions?key=" + escaped("data/u/" + name));
  ASSERT_EQ(a.status, 200) << a.body;
  Value r = jsonOf(a);
  EXPECT_EQ(r["key"], "data/u/" + name);
  EXPECT_EQ(r["more"], false);
  EXPECT_EQ(r["versioned"], true);
  // "modified" and "at" are independent: the older version was stored in December yet carries a
  // modification time in January, and both pass through as they are.
  EXPECT_EQ(r["versions"],
            (Value::array({
                {{"id", 1798000200500}, {"at", 1798000200}, {"size", 9}, {"modified", 1798000199}, {"current", true}},
                {{"id", t1}, {"at", t1 / 1000}, {"size", 4}, {"modified", 1798876800}, {"current", false}},
            })));
  auto runs = fake.runsOf("lsjson");
  ASSERT_EQ(runs.size(), 1u);
  std::vector<std::string> want = {"lsjson",       "stv:bkt/pc-7/data/u/", "--s3-versions",
                                   "--files-only", "--no-mimetype",        "-M"};
  for (const auto& f : stv::versionFilters(name)) want.push_back(f);
  // Compares the complete command, order included, so an extra or missing option fails the test.
  EXPECT_THAT(runs[0], ElementsAreArray(want));
}

// A key must name a file below data/. The bare root, with or without its slash, a path ending in a
// slash, one with .., one outside data and one holding a line break (%0A) are all refused with the
// same sentence.
TEST_F(WindowVersions, RefusedKeysNeverRunTheEngine) {
  const struct {
    std::string query;
    std::string text;
  } cases[] = {
      {"", "That file is not valid."},
      {"?key=data/", "That file is not valid."},
      {"?key=data", "That file is not valid."},
      {"?key=data/u/folder/", "That file is not valid."},
      {"?key=data/../x", "That file is not valid."},
      {"?key=other/a.txt", "That file is not valid."},
      {"?key=data/a%0Ab", "That file is not valid."},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(get("/api/restore/versions" + c.query)), c.text) << c.query;
  arrange([](stv::State& s) { s.Config.AllowLocalRestore = false; });
  // The key is a valid one here, so the refusal can come from the switch alone.
  EXPECT_EQ(refusal(get("/api/restore/versions?key=data/a.txt")),
            "Restoring from this computer is switched off. Ask your administrator.");
  // Asked once at the end, which covers the bad keys as well as the switched-off case.
  EXPECT_TRUE(fake.runsOf("lsjson").empty());
}

TEST_F(WindowVersions, StorageWithoutVersionsSaysSoInItsOwnSentence) {
  const std::string sentence =
      "The cloud storage keeps no earlier versions of files, so only the latest copy can be restored.";
  // The server says so, or the storage itself answers that it keeps none.
  storage.Versioned = false;
  giveCreds(storage);
  EXPECT_EQ(refusal(get("/api/restore/versions?key=data/a.txt")), sentence);
  // Now the server claims there are versions, and the storage's own "Suspended" has to win over
  // that claim.
  storage.Versioned = true;
  storage.AccessKey = "AK-2";
  giveCreds(storage);
  fake.script("backend", "out \"Suspended\"\n");
  EXPECT_EQ(refusal(get("/api/restore/versions?key=data/a.txt")), sentence);
  // Covers both requests: neither way of learning that there are no versions may go on to a
  // listing.
  EXPECT_TRUE(fake.runsOf("lsjson").empty());
}

TEST_F(WindowVersions, AFolderNotInStorageHoldsNoVersionsAndAFailedListingSaysWhy) {
  // A bare "[" is not a listing, as the reader's own test shows, so the empty answer here has to
  // come from how the run ended and not from its output.
  fake.script("lsjson", "out [\nerr Failed to lsjson: directory not found\nexit 3\n");
  auto a = get("/api/restore/versions?key=data/u/a.txt");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(jsonOf(a)["versions"], Value::array());
  // Another failure must not look like an empty result. It gets the sentence that points to the
  // connection.
  fake.script("lsjson", "err Failed to lsjson: something else\nexit 1\n");
  EXPECT_EQ(refusal(get("/api/restore/versions?key=data/u/a.txt")),
            "The versions of this file could not be read. Check the internet connection and try again.");
  // Here the engine reports no error but prints something that is no listing, so the sentence
  // leaves out the advice about the connection.
  fake.script("lsjson", "out {\"not\": \"a listing\"}\n");
  EXPECT_EQ(refusal(get("/api/restore/versions?key=data/u/a.txt")), "The versions of this file could not be read.");
}

TEST_F(WindowVersions, ARestoreOfAVersionIsCheckedThenQueuedWithoutItems) {
  // The refused requests come first and the two good ones last. A missing version and a negative
  // one are treated alike, and a destination, when given, must be a full path.
  const struct {
    const char* name;
    nlohmann::json body;
    std::string text;  // refusal, or "" when queued
  } cases[] = {
      {"not an object", nlohmann::json::array(), "The request could not be read."},
      {"a folder", {{"key", "data/u/"}, {"version", 5}}, "That file is not valid."},
      {"outside data", {{"key", "other/a"}, {"version", 5}}, "That file is not valid."},
      {"dot dot", {{"key", "data/u/../a"}, {"version", 5}}, "That file is not valid."},
      {"no version", {{"key", "data/u/a.txt"}}, "That version is not valid."},
      {"a negative version", {{"key", "data/u/a.txt"}, {"version", -1}}, "That version is not valid."},
      {"a relative folder",
       {{"key", "data/u/a.txt"}, {"version", 5}, {"dest", "Restored"}},
       "Enter the full path of the folder to restore into, for example /Users/Shared/Restored."},
      {"beside the file", {{"key", "data/u/a.txt"}, {"version", 1798000000123}}, ""},
      {"into a folder, replacing",
       {{"key", "data/u/a.txt"}, {"version", 7}, {"dest", " /Users/a/R "}, {"replace", true}},
       ""},
  };
  for (const auto& c : cases) {
    auto a = post("/api/restore/version", c.body.dump());
    if (!c.text.empty()) {
      EXPECT_EQ(refusal(a), c.text) << c.name;
      // A refused request must leave the queue untouched, not merely answer with an error.
      EXPECT_EQ(agent->parts().jobs().waiting(), 0u) << c.name;
      continue;
    }
    ASSERT_EQ(a.status, 200) << c.name << ": " << a.body;
    // Takes the job out of the queue, so the next case finds its own and not this one. The timeout
    // makes a job that never arrives fail the test instead of blocking it.
    auto job = agent->parts().jobs().next(bg.withTimeout(1s));
    ASSERT_TRUE(job && job->restore) << c.name;
    EXPECT_EQ(job->typ, stv::JobKind::Restore) << c.name;
    EXPECT_EQ(job->trigger, stv::Trigger::Manual) << c.name;
    EXPECT_TRUE(job->restore->Items.empty()) << c.name;
    // The spaces around the destination are trimmed: " /Users/a/R " is queued as /Users/a/R.
    // Without a destination it stays empty, the case of a restore beside the file.
    EXPECT_EQ(job->restore->Dest, std::string(c.body.value("dest", "")) == "" ? "" : "/Users/a/R") << c.name;
    ASSERT_TRUE(job->restore->Version) << c.name;
    EXPECT_EQ(job->restore->Version->Key, "data/u/a.txt") << c.name;
    // The id shown in the version list is the moment itself in milliseconds, and it goes into the
    // job unchanged.
    EXPECT_EQ(job->restore->Version->AtMs, c.body["version"].get<std::int64_t>()) << c.name;
    // Replacing must be asked for; left out, it is false.
    EXPECT_EQ(job->restore->Version->Replace, c.body.value("replace", false)) << c.name;
  }
  arrange([](stv::State& s) { s.Config.AllowLocalRestore = false; });
  EXPECT_EQ(refusal(post("/api/restore/version", R"({"key":"data/u/a.txt","version":5})")),
            "Restoring from this computer is switched off. Ask your administrator.");
}

// The engine reads the version out of a listing of its folder narrowed to its name, as of the last
// instant of its millisecond, into a private folder beside the file; one that is no longer there
// leaves nothing behind and says so.
TEST_F(WindowVersions, TheRunAsksForThatVersionAloneAndAVersionGoneIsNoSuccess) {
  // Needed for the message checked below: the moment is 06:25:58 UTC, and the history has to show
  // 12:10:58 in local time.
  LocalZone zone("Asia/Kathmandu");
  const std::string folder = dir / "Docs";
  std::filesystem::create_directories(folder);
  stv::test::writeText(folder + "/r[1].pdf", "current");
  // The key is derived from the real path in the test's own folder, so the run leads back to the
  // file just written there.
  const std::string key = "data/" + stv::pathToKey("darwin", folder + "/r[1].pdf").first;
  auto p = std::make_shared<stv::RestoreParams>();
  p->Version = stv::RestoreVersion{key, 1799130358962, false};
  // Calls the runner directly, past the window's route and the queue, so what follows is the work
  // of the run alone.
  agent->parts().runner().runRestore(bg, stv::Trigger::Manual, "", p);

  auto copies = fake.runsOf("copy");
  ASSERT_EQ(copies.size(), 1u);
  const auto& a = copies[0];
  ASSERT_GE(a.size(), 3u);
  // The source is the key cut after its last slash, here the folder of r[1].pdf. The file's name
  // goes into the filter with its brackets escaped and without a stamp, since the moment in
  // --s3-version-at selects the version.
  EXPECT_EQ(a[1], "stv:bkt/pc-7/" + key.substr(0, key.rfind('/') + 1));
  EXPECT_TRUE(a[2].starts_with(folder + "/" + stv::kStagingPrefix)) << a[2];
  EXPECT_THAT(std::vector<std::string>(a.begin() + 3, a.begin() + 13),
              ElementsAre("--transfers", ::testing::_, "--retries", "2", "--low-level-retries", "10", "--include",
                          "/r\\[1\\].pdf", "--s3-version-at", "2027-01-05T06:25:58.962999999Z"));
  EXPECT_EQ(std::find(a.begin(), a.end(), "--compare-dest"), a.end()) << "the file there is another version";

  const auto h = agent->parts().state().get().History;
  ASSERT_FALSE(h.empty());
  // The run must count as failed when the version does not turn up, and the message names the file
  // by its path on this computer, not by its key.
  EXPECT_EQ(h[0].Status, "failed");
  EXPECT_EQ(h[0].Message,
            "The version of " + folder + "/r[1].pdf from 2027-01-05 12:10:58 is no longer in the backup.");
  // Lists what is really in the folder: the staging folder must be gone, and the existing file
  // must be the one entry left, with its old content.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
  EXPECT_THAT(names, ElementsAre("r[1].pdf"));
  EXPECT_EQ(stv::test::readText(folder + "/r[1].pdf"), "current");
}

// The storage's own answer decides, whatever the server said.
TEST_F(WindowVersions, AVersionOnStorageWithoutVersionsIsRefusedBeforeTheEngineCopies) {
  // The runner has to ask for itself, because this call does not pass through the window's check.
  // Versions may also have been switched off after a job was queued.
  fake.script("backend", "out \"Suspended\"\n");
  auto p = std::make_shared<stv::RestoreParams>();
  p->Version = stv::RestoreVersion{"data/u/a.txt", 1799130358962, false};
  agent->parts().runner().runRestore(bg, stv::Trigger::Manual, "", p);
  EXPECT_TRUE(fake.runsOf("copy").empty());
  const auto h = agent->parts().state().get().History;
  ASSERT_FALSE(h.empty());
  // The refusal ends up in the history, with a different sentence from the window's.
  EXPECT_EQ(h[0].Message,
            "The cloud storage keeps no earlier versions, so nothing can be restored as of an earlier moment.");
}
