// An engine that dies or misbehaves under the built agent: killed in the middle of a real sync, or
// (scripted) writing garbage, 4 MiB lines and 10,000 error lines. The agent's memory stays bounded,
// the job gets the right status, and the next backup completes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "agent/machine/paths.hpp"
#include "agent_e2e.hpp"
#include "fake_engine.hpp"

using namespace std::chrono_literals;
using stv::json::Value;
using stv::test::AgentProcess;
using stv::test::Computer;
using stv::test::DevServerFixture;
using stv::test::eventually;
using stv::test::windowState;
using stv::test::writeText;

namespace {

// The peak resident memory of a process, in bytes.
std::int64_t peakMemory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

class EngineFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("AWS_CA_BUNDLE");
    writeText(docs + "/big.bin", std::string(4 << 20, 'k'));
    writeText(docs + "/note.txt", "note");
  }
  Value backupNow() {
    return stv::test::jobOfCommand(dev.admin(), c.id, dev.admin().command(c.id, "backup_now").value("id", ""),
                                   "running", 60s);
  }
  std::string prefix() const { return "computers/" + c.id + "/data/" + stv::pathToKey("darwin", docs).first; }

  DevServerFixture dev{{"--poll-hold", "2"}};
  Computer c{dev, "Engine"};
  std::string docs = c.dir / "Docs";
};

}  // namespace

TEST_F(EngineFaults, AnEngineKilledDuringASyncFailsTheFolderAndTheNextBackupCompletesIt) {
  stv::test::setSettings(dev.admin(), c.id, {{"enabled", false}, {"folders", {docs}}, {"bwlimit_kbps", 256}});
  AgentProcess agent(c, dev.url());
  const std::string id = dev.admin().command(c.id, "backup_now").value("id", "");
  ASSERT_TRUE(eventually(
      [&] {
        Value p = windowState(c)["progress"];
        return p.is_object() && p.value("bytes", 0) > 0;
      },
      30s))
      << c.log();
  const auto engines = stv::test::childPids(agent.pid());
  ASSERT_EQ(engines.size(), 1u);
  ::kill(engines[0], SIGKILL);

  Value job = stv::test::jobOfCommand(dev.admin(), c.id, id, "running", 60s);
  EXPECT_EQ(job.value("status", ""), "failed") << job.dump();
  // The end of the path only: the test bucket's name also occurs in temporary paths, and is hidden there too.
  EXPECT_THAT(job.value("message", ""),
              ::testing::EndsWith("/Docs: the backup stopped unexpectedly before this folder was complete."));
  EXPECT_EQ(c.state().FailCount, 1);

  stv::test::setSettings(dev.admin(), c.id, {{"enabled", false}, {"folders", {docs}}});
  ASSERT_TRUE(eventually([&] { return c.state().Config.BwLimitKbps == 0; })) << c.log();
  job = backupNow();
  EXPECT_EQ(job.value("status", ""), "success") << job.dump();
  EXPECT_EQ(c.state().FailCount, 0);
  EXPECT_TRUE(bucketMatches(dev.s3(), prefix(), docs));
}

TEST_F(EngineFaults, GarbageHugeLinesAndTenThousandErrorsKeepTheAgentSmallAndFailTheJob) {
  stv::test::FakeEngine fake;
  // Huge lines first, while the agent still keeps error lines.
  std::string script = "err \x01\x02 not {JSON at all\nerr {\"level\":\"error\",\"msg\":\n";
  for (int i = 0; i < 30; i++) script += "fill 4194304\nerr\n";
  script += "repeat 10000 {\"level\":\"error\",\"msg\":\"Failed to copy: no\",\"object\":\"f.txt\"}\nexit 1\n";
  fake.script("sync", script);
  stv::test::setSettings(dev.admin(), c.id, {{"enabled", false}, {"folders", {docs}}});
  AgentProcess agent(c, dev.url(), STV_FAKE_ENGINE);
  ASSERT_TRUE(eventually([&] { return !c.state().Config.Folders.empty(); })) << c.log();
  const std::int64_t before = peakMemory(agent.pid());

  Value job = backupNow();
  ASSERT_FALSE(job.is_null()) << c.log();
  const std::int64_t grown = peakMemory(agent.pid()) - before;
  std::printf("agent peak memory grew by %lld KiB\n", static_cast<long long>(grown / 1024));
  EXPECT_LT(grown, 32 << 20) << "the engine wrote 120 MiB of lines";
  EXPECT_EQ(job.value("status", ""), "failed") << job.value("message", "").substr(0, 200);
  // Twenty lines kept, each cut short; before, the report carried 18 whole 4 MiB lines, the server
  // refused it as too large and the job stayed "running" there.
  EXPECT_LT(job.value("log", "").size(), 64u << 10);
  EXPECT_LT(job.value("message", "").size(), 4u << 10);
  EXPECT_EQ(c.state().History.front().Status, "failed");
  EXPECT_EQ(::kill(agent.pid(), 0), 0) << "still running";

  // The agent goes on: with a sane engine again the next backup completes.
  fake.script("sync", "");
  EXPECT_EQ(backupNow().value("status", ""), "success");
}
