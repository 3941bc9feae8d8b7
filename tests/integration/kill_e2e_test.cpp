// The built agent ended by SIGKILL, as a power loss ends it, at random moments of backups and
// restores against the development server, s3rver and the real engine. After every kill the state
// file decodes and the job is recorded exactly once; afterwards one backup makes the bucket equal
// to the folder again. STV_KILL_ROUNDS sets the number of kills (CI default below).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "agent/agent.hpp"
#include "agent/machine/paths.hpp"
#include "agent_e2e.hpp"
#include "state_writer.hpp"

using namespace std::chrono_literals;
using stv::State;
using stv::json::Value;
using stv::test::AgentProcess;
using stv::test::Computer;
using stv::test::DevServerFixture;
using stv::test::eventually;
using stv::test::readText;
using stv::test::windowPost;
using stv::test::writeText;

namespace {

constexpr int kCIRounds = 200;

int rounds() {
  const char* v = std::getenv("STV_KILL_ROUNDS");
  return v && std::atoi(v) > 0 ? std::atoi(v) : kCIRounds;
}

class KillE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("AWS_CA_BUNDLE");
    writeText(docs + "/seed.txt", "first");
    auto a = dev.admin().post(
        "/admin/computers/" + c.id + "/config",
        Value{{"config", {{"enabled", false}, {"folders", {docs}}, {"allow_local_restore", true}}}}.dump());
    ASSERT_EQ(a.status, 200) << a.body;
  }

  std::string prefix() const { return "computers/" + c.id + "/data/" + key(); }
  std::string key() const { return stv::pathToKey("darwin", docs).first; }

  // The newest job the server has heard of (its running report or its final one); {} when none.
  Value newestJob() {
    auto doc = dev.admin().get("/admin/computers/" + c.id + "/jobs").json();
    if (!doc.is_object() || !doc["jobs"].is_array() || doc["jobs"].empty()) return Value::object();
    return doc["jobs"][0];
  }

  // The state file as the agent left it, decoded strictly.
  State stateOnDisk() {
    State s;
    auto err = stv::json::decode(readText(c.stateFile()), s);
    EXPECT_FALSE(err) << err.message() << "\n" << readText(c.stateFile());
    return s;
  }

  // What the next start makes of the state: the same recovery the executable runs first.
  State recovered() {
    ::setenv("STV_AGENT_DIR", c.dir.path().c_str(), 1);
    auto [agent, err] = stv::New();
    EXPECT_FALSE(err);
    agent->parts().runner().records().recoverInterrupted(agent->parts().log());
    State s = agent->parts().state().get();
    // Each round counts its own entries.
    stv::test::StateWriter::update(agent->parts().state(), [](State& x) { x.History.clear(); });
    ::unsetenv("STV_AGENT_DIR");
    return s;
  }

  // Starts a job through the agent's window: a backup, or a restore of the whole folder.
  void startJob(bool restore) {
    ASSERT_TRUE(eventually([&] { return !c.state().Config.Folders.empty(); })) << "the settings arrive";
    int status = restore ? windowPost(c, "/api/restore",
                                      Value{{"items", {"data/" + key() + "/"}}, {"dest", c.dir / "Restored"}}.dump())
                         : windowPost(c, "/api/backup", "");
    ASSERT_EQ(status, 200) << c.log();
  }

  // Runs one job to its end without interruption; gives how long it took.
  std::chrono::milliseconds wholeJob(bool restore) {
    std::filesystem::remove(c.dir / "ui.json");
    AgentProcess agent(c, dev.url());
    auto t0 = std::chrono::steady_clock::now();
    startJob(restore);
    EXPECT_TRUE(eventually([&] { return !c.state().History.empty() && c.state().InProgress.empty(); }, 60s)) << c.log();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(c.state().History.front().Status, "success") << c.state().History.front().Message;
    recovered();
    return std::chrono::duration_cast<std::chrono::milliseconds>(took);
  }

  // Some of the folder changes, so that every backup has something to send.
  void changeFolder(int round, std::mt19937& rng) {
    std::string data(std::uniform_int_distribution<int>(1, 400000)(rng), '\0');
    for (auto& ch : data) ch = static_cast<char>(rng());
    writeText(docs + "/r" + std::to_string(round % 12) + ".bin", data);
    if (round % 5 == 4) std::filesystem::remove(docs + "/r" + std::to_string((round + 6) % 12) + ".bin");
  }

  DevServerFixture dev{{"--poll-hold", "2"}};
  Computer c{dev, "Killed"};
  std::string docs = c.dir / "Docs";
};

}  // namespace

// The final report refused by a failing server is retried for seconds after the job has ended;
// a power loss then must neither lose the job nor record it twice.
TEST_F(KillE2E, AKillWhileTheFinalReportIsRetriedKeepsTheJobRecordedOnce) {
  std::filesystem::remove(c.dir / "ui.json");
  AgentProcess agent(c, dev.url());
  auto f = dev.admin().post(
      "/admin/faults",
      Value{{"path", "/api/agent/job"}, {"count", 4}, {"status", 500}, {"error", "Maintenance."}}.dump());
  ASSERT_EQ(f.status, 200) << f.body;
  startJob(false);
  // The running report and the final report's first attempt have been refused.
  auto remaining = [&] {
    auto doc = dev.admin().get("/admin/faults").json();
    return doc["faults"].empty() ? 0 : doc["faults"][0].value("count", 0);
  };
  ASSERT_TRUE(eventually([&] { return remaining() <= 2; }, 60s)) << c.log();
  agent.killHard();

  State atKill = stateOnDisk();
  State after = recovered();
  ASSERT_EQ(after.History.size(), 1u) << "in progress at the kill: '" << atKill.InProgress << "'";
  EXPECT_EQ(after.History[0].Status, "success") << after.History[0].Message;
  EXPECT_EQ(after.InProgress, "");
}

TEST_F(KillE2E, KilledAtRandomMomentsTheStateStaysWholeAndTheNextBackupCatchesUp) {
  std::random_device seedSource;
  const unsigned seed = seedSource();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // The backup first, so that the restore has something to bring back: a restore of nothing fails.
  const auto backupTook = wholeJob(false);
  const auto restoreTook = wholeJob(true);
  const auto span = std::max(backupTook, restoreTook) * 3 / 2;

  const int n = rounds();
  int cut = 0, recorded = 0;
  for (int round = 0; round < n; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool restore = round % 3 == 2;
    if (!restore) changeFolder(round, rng);
    const Value before = newestJob();
    std::filesystem::remove(c.dir / "ui.json");
    {
      AgentProcess agent(c, dev.url());
      startJob(restore);
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<long>(0, static_cast<long>(span.count()))(rng)));
      agent.killHard();
    }
    State atKill = stateOnDisk();
    State after = recovered();
    const Value job = newestJob();
    const bool began = job.value("id", "") != before.value("id", "");
    ASSERT_LE(atKill.History.size(), 1u);
    EXPECT_EQ(after.History.size(), atKill.History.size() + (atKill.InProgress.empty() ? 0 : 1));
    EXPECT_EQ(after.InProgress, "");
    if (began) {
      // The server heard of the job: it is in the history exactly once, as the server knows it
      // when the final report arrived.
      ASSERT_EQ(after.History.size(), 1u) << job.dump();
      EXPECT_EQ(after.History[0].Type, restore ? "restore" : "backup");
      if (job.value("status", "") != "running") {
        EXPECT_EQ(after.History[0].Status, job.value("status", ""));
      }
    }
    cut += !atKill.InProgress.empty();
    recorded += static_cast<int>(after.History.size());
  }
  std::printf("%d kills: %d jobs cut off, %d recorded\n", n, cut, recorded);

  std::filesystem::remove(c.dir / "ui.json");
  AgentProcess agent(c, dev.url());
  startJob(false);
  ASSERT_TRUE(eventually([&] { return !c.state().History.empty() && c.state().InProgress.empty(); }, 60s)) << c.log();
  EXPECT_EQ(c.state().History.front().Status, "success") << c.state().History.front().Message;
  EXPECT_TRUE(bucketMatches(dev.s3(), prefix(), docs));
}
