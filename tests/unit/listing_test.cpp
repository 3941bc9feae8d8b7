// The backup listing against the scripted fake engine: command line, rows, order, cut and failures.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "agent/agent.hpp"
#include "agent_fixture.hpp"
#include "fake_engine.hpp"

using namespace std::chrono_literals;
using stv::backupEntry;
using stv::Clock;
using stv::test::AgentTest;
using stv::test::FakeEngine;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Fixture with an agent that already holds storage credentials and a scripted engine in place of
// the real one. The member s is only a template: after changing it, a test must call setCreds, or
// the agent goes on with the earlier copy.
class Listing : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    s.Provider = "Other";
    s.Bucket = "bkt";
    s.Prefix = "pc-7";
    s.AccessKey = "AK-list";
    s.SecretKey = "SK-list";
    setCreds();
  }

  void setCreds() {
    // The agent's credentials are guarded by its mutex. A new const object replaces the old one as
    // a whole, so a holder of the old pointer keeps an unchanged set.
    std::lock_guard lk(agent->mu);
    agent->creds = std::make_shared<const stv::Storage>(s);
  }

  // The engine prints records as its JSON listing and ends well.
  void listingIs(const nlohmann::json& records) { fake.script("out " + records.dump() + "\n"); }

  static std::vector<std::string> names(const std::vector<backupEntry>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.Name);
    return out;
  }

  FakeEngine fake;
  stv::Storage s;
};

}  // namespace

TEST_F(Listing, AsksForOneFolderAndAMomentOnlyWhenStorageKeepsVersions) {
  struct Case {
    bool versioned;
    std::int64_t at;
    std::vector<std::string> extra;
  };
  // The version argument needs both a bucket that keeps versions and a moment other than 0. A
  // moment without versions is dropped silently, and the caller can tell from the returned flag.
  const Case cases[] = {
      {false, 0, {}},
      {false, 1765000000, {}},
      {true, 0, {}},
      {true, 1765000000, {"--s3-version-at", "2025-12-06T05:46:40Z"}},
  };
  listingIs(nlohmann::json::array());
  for (const auto& c : cases) {
    s.Versioned = c.versioned;
    setCreds();
    auto [rows, versioned, err] = agent->listBackup(bg, "data/Users/ann/", c.at);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(versioned, c.versioned);
    // The remote path is bucket, prefix and key joined by slashes, with the trailing slash of the
    // folder key removed. Comparing the whole argument list also proves that no key or secret was
    // added to the command line.
    std::vector<std::string> want = {
        STV_FAKE_ENGINE, "--config", dir / "engine.conf", "lsjson", "stv:bkt/pc-7/data/Users/ann", "--no-mimetype"};
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    auto run = fake.lastRun();
    EXPECT_EQ(run.argv, want) << c.versioned << " " << c.at;
    // The keys travel in the environment only.
    EXPECT_THAT(run.env, ::testing::Contains("RCLONE_CONFIG_STV_SECRET_ACCESS_KEY=SK-list"));
  }
}

TEST_F(Listing, RowsCarryFullKeysAndSortFoldersFirstByNameIgnoringCase) {
  // The records mix spellings on purpose: field names match in any case, and unknown fields such
  // as Tier are ignored. Plain byte order would put Zeta before alpha and Beta.txt before
  // apple.bin.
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
  auto [rows, versioned, err] = agent->listBackup(bg, "data/Users/ann/", 0);
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(versioned);
  EXPECT_THAT(names(rows), ElementsAre("alpha", "Zeta", "apple.bin", "Beta.txt"));
  ASSERT_EQ(rows.size(), 4u);
  // A key is the requested folder plus the name, with a slash at the end for folders. Folders
  // report size and time as 0 even if the engine gave values, and a time that cannot be read,
  // "yesterday", becomes 0 as well. For Beta.txt, 03:04:05 at +01:00 is 02:04:05 UTC, which gives
  // 1767319445 with the fraction dropped.
  EXPECT_EQ(stv::json::encode(rows),
            R"([{"key":"data/Users/ann/alpha/","name":"alpha","dir":true,"size":0,"modified":0},)"
            R"({"key":"data/Users/ann/Zeta/","name":"Zeta","dir":true,"size":0,"modified":0},)"
            R"({"key":"data/Users/ann/apple.bin","name":"apple.bin","dir":false,"size":7,"modified":0},)"
            R"({"key":"data/Users/ann/Beta.txt","name":"Beta.txt","dir":false,"size":1234,"modified":1767319445}])");
}

TEST_F(Listing, ALargeFolderIsCutAfterSortingSoEveryFolderStays) {
  // 2,000 folders and 4,000 files, interleaved and in reverse name order.
  nlohmann::json records = nlohmann::json::array();
  // Every third number is a folder. The records run downwards, so cutting to 5,000 before sorting
  // would lose the numbers 0 to 999 and 334 folders with them.
  for (int i = 5999; i >= 0; i--) {
    bool dir = i % 3 == 0;
    records.push_back({{"Name", fmt::format("{}{:05}", dir ? "d" : "f", i)}, {"Size", i}, {"IsDir", dir}});
  }
  listingIs(records);
  auto [rows, versioned, err] = agent->listBackup(bg, "data/", 0);
  ASSERT_FALSE(err) << err.message();
  // All 2,000 folders fit within the limit of 5,000 rows and leave room for 3,000 files.
  ASSERT_EQ(rows.size(), 5000u);
  for (std::size_t i = 0; i < 2000; i++) ASSERT_EQ(rows[i].Name, fmt::format("d{:05}", i * 3)) << i;
  EXPECT_FALSE(rows[2000].Dir);
  EXPECT_EQ(rows[2000].Name, "f00001");
  EXPECT_EQ(rows[2000].Key, "data/f00001");
  EXPECT_EQ(rows.back().Name, "f04499");  // the 3,000th file in name order
}

TEST_F(Listing, EngineFailures) {
  const char* unreachable = "The backup could not be read. Check the internet connection and try again.";
  const char* unreadable = "The backup could not be read.";
  struct Case {
    const char* script;
    const char* error;  // nullptr: an empty listing without error
  };
  // A missing directory counts as an empty listing when the engine exits with 3; the same text
  // followed by a signal is still an error. A failing exit discards rows already printed, since
  // the listing may be incomplete. The shorter message is for an engine that ended well but whose
  // output is not an array of proper records.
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
  // Set to true so that a returned flag can be told from a default of false.
  s.Versioned = true;
  setCreds();
  for (const auto& c : cases) {
    fake.script(std::string(c.script) + "\n");
    auto [rows, versioned, err] = agent->listBackup(bg, "data/", 0);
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
  // The scripted sleep far exceeds the 300 ms limit, so returning within 5 seconds means that the
  // engine was not waited out.
  fake.script("sleep 30000\n");
  auto t0 = Clock::now();
  auto [rows, versioned, err] = agent->listBackup(bg.withTimeout(300ms), "data/", 0);
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_EQ(err.message(), "The backup could not be read. Check the internet connection and try again.");
}

TEST_F(Listing, NoCredentialsOrNoEngineProgram) {
  {
    std::lock_guard lk(agent->mu);
    // Without credentials the listing has to get them from the server, whose poll answers 503
    // here. It must fail before the engine starts, and the flag stays false because nothing is
    // known about the storage.
    agent->creds.reset();
  }
  enroll();
  server.on("POST", "/api/agent/poll", stv::test::FakeServer::reply(503, R"({"error":"down for maintenance"})"));
  auto [rows, versioned, err] = agent->listBackup(bg, "data/", 0);
  EXPECT_TRUE(err);
  EXPECT_FALSE(versioned);
  EXPECT_FALSE(fake.ran());

  s.Versioned = true;
  setCreds();
  // Without STV_ENGINE the program comes from the server, which has none to give.
  ::unsetenv("STV_ENGINE");
  auto [rows2, versioned2, err2] = agent->listBackup(bg, "data/", 0);
  EXPECT_TRUE(err2);
  // A missing engine program needs its own message, because advice to check the connection would
  // mislead. The credentials were present this time, so the flag is true despite the error.
  EXPECT_NE(err2.message(), "The backup could not be read. Check the internet connection and try again.");
  EXPECT_TRUE(versioned2);
  EXPECT_FALSE(fake.ran());
}

TEST(Rfc3339, Moments) {
  struct Case {
    const char* text;
    // Empty for text that is not a valid moment. A number could not serve as the error mark, since
    // -1 is a valid result, one second before 1970.
    std::optional<std::int64_t> seconds;
  };
  // The offset is subtracted to reach UTC: 23:16:40 at -06:30 is 05:46:40 on the next day.
  // Fractions are cut off, not rounded, so .999999999 stays in the same second. The calendar is
  // checked too, so February 29 passes in 2024 and fails in 2023.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2025-12-06T05:46:40Z", 1765000000},
      {"2025-12-06T05:46:40.999999999Z", 1765000000},
      {"2025-12-06T06:46:40+01:00", 1765000000},
      {"2025-12-05T23:16:40-06:30", 1765000000},
      {"2024-02-29T12:00:00Z", 1709208000},
      {"1969-12-31T23:59:59Z", -1},
      {"2023-02-29T12:00:00Z", std::nullopt},
      {"2025-12-06 05:46:40Z", std::nullopt},
      {"2025-12-06T05:46:40", std::nullopt},
      {"2025-12-06T05:46:40.Z", std::nullopt},
      {"2025-12-06T24:00:00Z", std::nullopt},
      {"2025-13-06T05:46:40Z", std::nullopt},
      {"2025-12-06T05:46:40+0100", std::nullopt},
      {"2025-12-06T05:46:40Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stv::rfc3339Seconds(c.text), c.seconds) << c.text;
}
