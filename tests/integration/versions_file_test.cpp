// The versions of one file, end to end: the built agent, the development server handing out
// credentials for storage that keeps versions, the real engine, and as storage s3rver with the
// project's versioning and Ceph's RGW. A file backed up three times lists its three versions, and the
// middle one comes back beside the current file under a name that says its date.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>

#include "agent/machine/paths.hpp"
#include "agent_e2e.hpp"
#include "test_data.hpp"

using namespace std::chrono_literals;
using stv::json::Value;
using stv::test::AgentProcess;
using stv::test::Computer;
using stv::test::DevServerFixture;
using stv::test::queryEscape;
using stv::test::randomBytes;
using stv::test::S3Server;
using stv::test::writeText;

namespace {

// "report (3 Jan 2027 14.05)" for a moment, in the zone the test gives the agent.
std::string versionDatedStem(const std::string& stem, std::int64_t at) {
  std::time_t t = static_cast<std::time_t>(at);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char month[8];
  std::strftime(month, sizeof month, "%b", &tm);
  char clock[8];
  std::strftime(clock, sizeof clock, "%H.%M", &tm);
  return stem + " (" + std::to_string(tm.tm_mday) + " " + month + " " + std::to_string(tm.tm_year + 1900) + " " +
         clock + ")";
}

class FileVersionsE2E : public ::testing::TestWithParam<S3Server::Implementation> {
 protected:
  void SetUp() override {
    ::unsetenv("AWS_CA_BUNDLE");
    // Far from UTC and not by whole hours: a date written in UTC shows as hours off.
    ::setenv("TZ", "Asia/Kathmandu", 1);
    ::tzset();
    stv::test::setSettings(dev.admin(), c.id,
                           Value{{"enabled", false}, {"folders", {docs}}, {"allow_local_restore", true}});
    agent = std::make_unique<AgentProcess>(c, dev.url());
  }
  void TearDown() override {
    agent.reset();
    ::unsetenv("TZ");
    ::tzset();
  }

  void backUp() {
    Value job = stv::test::jobOfCommand(dev.admin(), c.id, dev.admin().command(c.id, "backup_now").value("id", ""),
                                        "running", 120s);
    EXPECT_EQ(job.value("status", ""), "success") << job.dump() << c.log();
  }

  // Restores a version from the window; gives the job as the history keeps it.
  stv::LocalJob restoreVersion(const Value& body) {
    const auto before = c.state().History.size();
    EXPECT_EQ(stv::test::windowPost(c, "/api/restore/version", body.dump()), 200);
    EXPECT_TRUE(stv::test::eventually([&] { return c.state().History.size() > before; }, 120s)) << c.log();
    return c.state().History.at(0);
  }

  DevServerFixture dev{{"--versioned", "--poll-hold", "2"}, GetParam(), S3Server::Versions::Kept};
  Computer c{dev, "FileVersions"};
  std::string docs = c.dir / "Docs";
  std::unique_ptr<AgentProcess> agent;
};

std::string versionsStorageName(const ::testing::TestParamInfo<S3Server::Implementation>& info) {
  return info.param == S3Server::Implementation::Rgw ? "Rgw" : "S3rver";
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Storage, FileVersionsE2E,
                         ::testing::Values(S3Server::Implementation::S3rver, S3Server::Implementation::Rgw),
                         versionsStorageName);

TEST_P(FileVersionsE2E, AFileBackedUpThreeTimesListsItsVersionsAndTheMiddleOneComesBackBesideIt) {
  const std::string file = docs + "/report.pdf";
  const std::string contents[] = {randomBytes(1000, 1), randomBytes(2000, 2), randomBytes(3000, 3)};
  for (const auto& content : contents) {
    writeText(file, content);
    backUp();
  }
  // A neighbour whose name the filter would match as a pattern, and another file of the folder.
  writeText(docs + "/report-vacation.pdf", "not a version");
  writeText(docs + "/other.pdf", "another file");
  backUp();
  const auto currentTime = std::filesystem::last_write_time(file);
  const std::int64_t currentModified =
      std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(currentTime)).time_since_epoch().count();

  const std::string key = "data/" + stv::pathToKey("darwin", file).first;
  auto a = stv::test::windowRequest(c.dir.path(), "GET", "/api/restore/versions?key=" + queryEscape(key));
  ASSERT_EQ(a.status, 200) << a.body;
  Value r = stv::json::parse(a.body).value_or(Value());
  EXPECT_EQ(r.value("key", ""), key);
  EXPECT_FALSE(r.value("more", true));
  const Value versions = r.value("versions", Value::array());
  ASSERT_EQ(versions.size(), 3u) << a.body;
  const std::int64_t sizes[] = {3000, 2000, 1000};
  for (std::size_t i = 0; i < 3; i++) {
    EXPECT_EQ(versions[i].value("size", -1), sizes[i]) << i;
    EXPECT_EQ(versions[i].value("current", false), i == 0) << i;
    EXPECT_EQ(versions[i].value("at", 0), versions[i].value("id", std::int64_t{0}) / 1000) << i;
    if (i > 0) {
      EXPECT_LT(versions[i].value("id", std::int64_t{0}), versions[i - 1].value("id", std::int64_t{0}));
    }
  }
  EXPECT_EQ(versions[0].value("modified", std::int64_t{0}), currentModified);
  const Value& middle = versions[1];

  // Twice: the second finds the dated name taken and adds a number.
  const std::string stem = docs + "/" + versionDatedStem("report", middle.value("at", std::int64_t{0}));
  for (const std::string& want : {stem + ".pdf", stem + " 2.pdf"}) {
    stv::LocalJob job = restoreVersion(Value{{"key", key}, {"version", middle.value("id", std::int64_t{0})}});
    EXPECT_EQ(job.Type, "restore");
    EXPECT_EQ(job.Status, "success") << job.Message << c.log();
    EXPECT_THAT(job.Message, ::testing::StartsWith("Restored 1 file (2.0 KB) as "));
    EXPECT_THAT(job.Message, ::testing::EndsWith(want.substr(docs.size() - 5) + "."));
    ASSERT_TRUE(std::filesystem::exists(want)) << want;
    EXPECT_TRUE(stv::test::readText(want) == contents[1]) << want;
    EXPECT_EQ(std::filesystem::status(want).permissions() &
                  (std::filesystem::perms::group_write | std::filesystem::perms::others_write),
              std::filesystem::perms::none);
  }
  EXPECT_TRUE(stv::test::readText(file) == contents[2]) << "the current file is untouched";
  EXPECT_EQ(std::filesystem::last_write_time(file), currentTime);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(docs)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  const std::string dated = stem.substr(docs.size() + 1);
  EXPECT_THAT(names, ::testing::ElementsAre("other.pdf", dated + " 2.pdf", dated + ".pdf", "report-vacation.pdf",
                                            "report.pdf"));

  // Into a chosen folder under the file's own name: the oldest version.
  stv::test::TempDir into;
  stv::LocalJob job =
      restoreVersion(Value{{"key", key}, {"version", versions[2].value("id", std::int64_t{0})}, {"dest", into.path()}});
  EXPECT_EQ(job.Status, "success") << job.Message;
  EXPECT_TRUE(stv::test::readText(into / "report.pdf") == contents[0]);
}
