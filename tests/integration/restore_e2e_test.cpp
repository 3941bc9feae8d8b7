// Restores end to end: the development server's admin API queues a restore command for the built
// agent process, which runs it with the real engine (Debian's rclone) against s3rver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "agent/agent.hpp"
#include "agent/engine/engine.hpp"
#include "agent/engine/engine_runner.hpp"
#include "agent/transfer/backup.hpp"
#include "agent_e2e.hpp"
#include "devserver_fixture.hpp"
#include "temp_dir.hpp"
#include "test_data.hpp"

using namespace std::chrono_literals;
using stv::Context;
using stv::test::AgentProcess;
using stv::test::Computer;
using stv::test::DevServerFixture;
using stv::test::randomBytes;
using stv::test::readText;
using stv::test::TempDir;
using stv::test::writeText;

namespace {

class RestoreE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("AWS_CA_BUNDLE");
    computer = std::make_unique<Computer>(ds, "e2e");
    id = computer->id;
    agent = std::make_unique<AgentProcess>(*computer, ds.url());
  }

  // Puts the folder into the bucket where a backup of it goes, with the real engine: as a backup
  // does now, or as a plain copy, as backups did before they kept the modes.
  std::string backUp(const std::string& folder, bool asABackup = true) {
    stv::Logger log;
    stv::Timing timing;
    stv::EngineRunner uploader(engineDir.path(), stv::test::kRealEngine, "", log, timing);
    stv::Storage s = ds.s3().storage("computers/" + id);
    std::string key = "data" + folder;  // the folder key of an absolute path is the path without "/"
    writeText(engineDir / "excludes.txt", "");
    auto args = asABackup ? stv::syncArgs(folder, stv::remotePath(s, key), engineDir / "excludes.txt", 4, 0)
                          : std::vector<std::string>{"copy", folder, stv::remotePath(s, key)};
    auto [r, runErr] = uploader.run(Context::background(), s, args);
    EXPECT_FALSE(runErr) << runErr.message();
    EXPECT_EQ(r.exit, 0);
    return key + "/";
  }

  // Queues a restore through the admin API and waits for its final report.
  stv::json::Value restore(const stv::json::Value& params) {
    auto cmd = ds.admin().command(id, "restore", params);
    for (int i = 0; i < 600; i++) {
      auto jobs = ds.admin().get("/admin/computers/" + id + "/jobs").json();
      for (const auto& j : jobs.value("jobs", stv::json::Value::array())) {
        if (j.value("command_id", "") == cmd.value("id", "") && j.value("status", "") != "running") return j;
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no final report for " << params.dump();
    return {};
  }

  DevServerFixture ds;
  TempDir engineDir, src, dst;
  std::unique_ptr<Computer> computer;
  std::string id;
  std::unique_ptr<AgentProcess> agent;
};

}  // namespace

TEST_F(RestoreE2E, AServerRestoreBringsFilesBackIntoAFolderAndToTheirPlace) {
  const std::map<std::string, std::string> files = {
      {"a.txt", "hello"},
      {"sub/deep/b.bin", randomBytes(3 * 1024 * 1024 + 17, 1)},
      {"sub/c d.txt", "with a space"},
      {"only/dirs/here/e.txt", randomBytes(4096, 2)},
  };
  for (const auto& [name, data] : files) writeText(src / name, data);
  std::string item = backUp(src.path());

  // Into another folder: the folder lands under its own name.
  auto j = restore({{"items", {item}}, {"dest", dst.path()}, {"at", 0}});
  std::string name = src.path().substr(src.path().rfind('/') + 1);
  EXPECT_EQ(j.value("status", ""), "success") << j.dump();
  EXPECT_EQ(j.value("files", 0), 4);
  EXPECT_EQ(j.value("message", ""), "Restored 4 files (3.0 MB) to " + dst.path() + ".");
  for (const auto& [rel, data] : files) EXPECT_EQ(readText(dst / (name + "/" + rel)), data) << rel;

  // To the original place: a changed and a deleted file come back; the rest already matched.
  writeText(src / "a.txt", "changed");
  ASSERT_EQ(::unlink((src / "sub/deep/b.bin").c_str()), 0);
  j = restore({{"items", {item}}, {"dest", ""}, {"at", 0}});
  EXPECT_EQ(j.value("status", ""), "success") << j.dump();
  EXPECT_EQ(j.value("files", 0), 2);
  EXPECT_THAT(j.value("message", ""), ::testing::EndsWith(" to the original location."));
  for (const auto& [rel, data] : files) EXPECT_EQ(readText(src / rel), data) << rel;

  // A single file into a folder: by its name.
  j = restore({{"items", {item + "sub/c d.txt"}}, {"dest", dst / "one"}, {"at", 0}});
  EXPECT_EQ(j.value("status", ""), "success") << j.dump();
  EXPECT_EQ(readText(dst / "one/c d.txt"), "with a space");

  // The history entry follows the final report.
  ASSERT_TRUE(stv::test::eventually([&] { return computer->state().History.size() == 3; }));
  EXPECT_EQ(computer->state().History[0].Type, "restore");
}

TEST_F(RestoreE2E, AnUnsafeDestinationEndsAsAFailedJobWithoutTouchingAnything) {
  writeText(src / "a.txt", "hello");
  std::string item = backUp(src.path());
  for (const char* dest : {"-v", "relative/place", "/tmp/x\nline"}) {
    auto j = restore({{"items", {item}}, {"dest", dest}, {"at", 0}});
    EXPECT_EQ(j.value("status", ""), "failed") << dest;
    EXPECT_EQ(j.value("message", ""), "The restore destination must be the full path of a folder.") << dest;
  }
  EXPECT_TRUE(stv::test::eventually([&] { return computer->state().History.size() == 3; }));
}

TEST_F(RestoreE2E, PrivateFilesComeBackNoMoreOpenThanTheyWere) {
  const std::map<std::string, int> modes = {
      {"private", 0700}, {"private/secret.txt", 0600}, {"private/open.txt", 0644}};
  const struct {
    const char* name;
    bool asABackup;  // false: backed up before modes were kept
    bool toItsPlace;
    std::map<std::string, int> want;
  } cases[] = {
      {"into a folder", true, false, {{"private", 0700}, {"private/secret.txt", 0600}, {"private/open.txt", 0644}}},
      {"to its place", true, true, {{"private", 0700}, {"private/secret.txt", 0600}, {"private/open.txt", 0644}}},
      {"an old backup into a folder",
       false,
       false,
       {{"private", 0700}, {"private/secret.txt", 0600}, {"private/open.txt", 0600}}},
      {"an old backup to its place",
       false,
       true,
       {{"private", 0700}, {"private/secret.txt", 0600}, {"private/open.txt", 0600}}},
  };
  for (const auto& c : cases) {
    TempDir home, into;
    writeText(home / "private/secret.txt", "mine");
    writeText(home / "private/open.txt", "anyone's");
    for (const auto& [rel, mode] : modes) ASSERT_EQ(::chmod((home / rel).c_str(), mode), 0) << rel;
    std::string item = backUp(home / "private", c.asABackup);
    if (c.toItsPlace) std::filesystem::remove_all(home / "private");
    auto j = restore({{"items", {item}}, {"dest", c.toItsPlace ? "" : into.path()}, {"at", 0}});
    EXPECT_EQ(j.value("status", ""), "success") << c.name << ": " << j.dump();
    const TempDir& back = c.toItsPlace ? home : into;
    for (const auto& [rel, mode] : c.want) {
      EXPECT_EQ(stv::test::modeOf(back / rel), mode) << c.name << ": " << rel;
      EXPECT_EQ(stv::test::modeOf(back / rel) & ~modes.at(rel), 0) << c.name << ": " << rel << " is more open";
    }
    EXPECT_EQ(readText(back / "private/secret.txt"), "mine") << c.name;
  }
}

TEST_F(RestoreE2E, ARestoreToItsPlaceDoesNotWriteThroughALink) {
  writeText(src / "docs/private/a.txt", "secret");
  std::string item = backUp(src / "docs/private");
  std::filesystem::remove_all(src / "docs/private");
  ASSERT_EQ(::mkdir((src / "elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("../elsewhere", (src / "docs/private").c_str()), 0);
  // The agent runs as root here, whose links pass as the system's: this one is another user's.
  ASSERT_EQ(::lchown((src / "docs/private").c_str(), 65534, 65534), 0);
  auto j = restore({{"items", {item}}, {"dest", ""}, {"at", 0}});
  EXPECT_EQ(j.value("status", ""), "failed") << j.dump();
  // The temporary folder's name holds the bucket's, which reports hide: the sentence is matched around it.
  EXPECT_THAT(j.value("message", ""), ::testing::AllOf(::testing::StartsWith("Nothing can be restored to /tmp/"),
                                                       ::testing::EndsWith("/docs/private because it is a link to "
                                                                           "another place.")));
  EXPECT_TRUE(std::filesystem::is_empty(src / "elsewhere"));
}
