// Storage that goes away in the middle of a backup: the built agent, the development server, s3rver
// and the real engine. The job ends with a sentence that names neither the storage nor the engine,
// and once the storage is back the next backup leaves the bucket equal to the folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/machine/paths.hpp"
#include "agent_e2e.hpp"

using namespace std::chrono_literals;
using stv::json::Value;
using stv::test::AgentProcess;
using stv::test::Computer;
using stv::test::DevServerFixture;
using stv::test::eventually;
using stv::test::windowState;
using stv::test::writeText;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(StorageFaults, StorageStoppedDuringABackupFailsItCleanlyAndTheNextBackupCompletes) {
  ::unsetenv("AWS_CA_BUNDLE");
  DevServerFixture dev{{"--poll-hold", "2"}};
  Computer c(dev, "Storage");
  const std::string docs = c.dir / "Docs";
  writeText(docs + "/big.bin", std::string(4 << 20, 'z'));
  for (int i = 0; i < 10; i++) writeText(docs + "/small/" + std::to_string(i) + ".txt", std::to_string(i));
  stv::test::setSettings(dev.admin(), c.id, {{"enabled", false}, {"folders", {docs}}, {"bwlimit_kbps", 256}});
  // The engine's own retries stretch a failing run over minutes; here it gives up after one try.
  const std::string engine = c.dir / "engine.sh";
  writeText(engine,
            std::string("#!/bin/sh\nexec ") + stv::test::kRealEngine + " \"$@\" --retries 1 --low-level-retries 1\n");
  ::chmod(engine.c_str(), 0755);
  AgentProcess agent(c, dev.url(), engine);

  const std::string first = dev.admin().command(c.id, "backup_now").value("id", "");
  ASSERT_TRUE(eventually(
      [&] {
        Value p = windowState(c)["progress"];
        return p.is_object() && p.value("bytes", 0) > 0;
      },
      30s))
      << c.log();
  const std::string endpoint = dev.s3().endpoint();
  dev.s3().stop();

  Value job = stv::test::jobOfCommand(dev.admin(), c.id, first, "running", 90s);
  ASSERT_FALSE(job.is_null()) << c.log();
  EXPECT_THAT(job.value("status", ""), AnyOf("failed", "warning")) << job.dump();
  EXPECT_FALSE(job.value("message", "").empty());
  for (const std::string& text : {job.value("message", ""), job.value("log", "")}) {
    // "S3 bucket …" is how the engine names the destination in its summary lines, which are not errors.
    for (const std::string& hidden : {endpoint.substr(7), dev.s3().bucket(), std::string("rclone"),
                                      std::string("s3rver"), std::string("S3 bucket")}) {
      EXPECT_THAT(text, Not(HasSubstr(hidden))) << text;
    }
  }
  EXPECT_EQ(c.state().History.front().Message, job.value("message", ""));

  dev.s3().start();
  ASSERT_EQ(dev.s3().endpoint(), endpoint) << "back where the server's credentials point";
  stv::test::setSettings(dev.admin(), c.id, {{"enabled", false}, {"folders", {docs}}});
  ASSERT_TRUE(eventually([&] { return c.state().Config.BwLimitKbps == 0; }))
      << c.log() << dev.admin().get("/admin/computers/" + c.id).body;
  job = stv::test::jobOfCommand(dev.admin(), c.id, dev.admin().command(c.id, "backup_now").value("id", ""));
  EXPECT_EQ(job.value("status", ""), "success") << job.dump();
  EXPECT_TRUE(bucketMatches(dev.s3(), "computers/" + c.id + "/data/" + stv::pathToKey("darwin", docs).first, docs));
}
