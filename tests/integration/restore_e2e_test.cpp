// Restores end to end: the development server's admin API queues a restore command for the built
// agent process, which runs it with the real engine (Debian's rclone) against s3rver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "agent/agent.hpp"
#include "agent/engine.hpp"
#include "agent_e2e.hpp"
#include "devserver_fixture.hpp"
#include "temp_dir.hpp"

using namespace std::chrono_literals;
using stv::Context;
using stv::test::AgentProcess;
using stv::test::Computer;
using stv::test::DevServerFixture;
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

  // Puts the folder into the bucket where a backup of it goes, with the real engine.
  std::string backUp(const std::string& folder) {
    ::setenv("STV_ENGINE", stv::test::kRealEngine, 1);
    stv::Agent uploader;
    uploader.dir = engineDir.path();
    stv::Storage s = ds.s3().storage("computers/" + id);
    std::string key = "data" + folder;  // the folder key of an absolute path is the path without "/"
    auto [r, runErr] = uploader.engine(Context::background(), s, {"copy", folder, stv::remotePath(s, key)});
    ::unsetenv("STV_ENGINE");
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

  static std::string randomBytes(std::size_t n, unsigned seed) {
    std::string b(n, '\0');
    std::mt19937 gen(seed);
    for (auto& c : b) c = static_cast<char>(gen());
    return b;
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
