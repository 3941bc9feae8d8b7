/*
 * Checks how the agent carries out the commands that arrive in a poll answer. Each test scripts an
 * answer, runs one poll on its own thread and then looks at the job queue, at the running job's
 * cancellation or at the results posted back. Jobs are queued by the time the poll returns, but
 * listings are posted from elsewhere and have to be waited for. The agent is enrolled in SetUp,
 * before the first poll.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/agent.hpp"
#include "agent_fixture.hpp"
#include "poll_server.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using stv::test::AgentTest;
using stv::test::PollServer;

namespace {

// Gathers what the agent posts to the result path. The handler runs on the server's threads, so
// bodies is touched only under mu, and cv wakes a test waiting for more.
class CommandsTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    enroll();
    server.on("POST", "/api/agent/result", [r = results_](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lk(r->mu);
        // With exceptions turned off, a body that is not JSON is stored as a discarded value
        // instead of throwing inside the handler.
        r->bodies.push_back(json::parse(req.body, nullptr, false));
      }
      r->cv.notify_all();
      res.set_content("{}", "application/json");
    });
  }

  // Sends one poll whose answer carries these commands.
  void poll(const json& commands) {
    // The answer has to be scripted before pollOnce asks for it.
    polls.script(200, json{{"commands", commands}}.dump());
    ASSERT_FALSE(agent->parts().poll().pollOnce(bg, false, false));
  }

  // Returns once n bodies are there or the timeout has passed. A timeout is not reported: callers
  // get a copy of what has arrived and must check its size.
  std::vector<json> waitResults(size_t n, std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lk(results_->mu);
    results_->cv.wait_for(lk, timeout, [&] { return results_->bodies.size() >= n; });
    return results_->bodies;
  }

  PollServer polls{server};

 private:
  // Shared with the handler, which may outlive the test body.
  struct Results {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<json> bodies;
  };
  std::shared_ptr<Results> results_ = std::make_shared<Results>();
};

}  // namespace

// Four commands give three jobs: c1, c3 and c4. c2 is dropped because c1's backup is still queued,
// whereas restores do not displace each other.
TEST_F(CommandsTest, BackupAndRestoreCommandsQueueAdminJobs) {
  poll(json::array({
      {{"id", "c1"}, {"type", "backup_now"}},
      {{"id", "c2"}, {"type", "backup_now"}},
      {{"id", "c3"}, {"type", "restore"}, {"params", {{"items", {"data/Users-kim/a.txt"}}, {"dest", "/tmp/x"}}}},
      {{"id", "c4"}, {"type", "restore"}, {"params", {{"items", {"data/b"}}, {"at", 1765000000}}}},
  }));
  auto jobs = queuedJobs();
  ASSERT_EQ(jobs.size(), 3u) << "the second backup waits behind nothing: it is dropped";
  EXPECT_EQ(jobs[0].typ, stv::JobKind::Backup);
  EXPECT_EQ(jobs[0].trigger, stv::Trigger::Admin);
  EXPECT_EQ(jobs[0].commandID, "c1");
  // A backup carries no restore request; the field is set for restore jobs only.
  EXPECT_FALSE(jobs[0].restore);
  EXPECT_EQ(jobs[1].typ, stv::JobKind::Restore);
  EXPECT_EQ(jobs[1].commandID, "c3");
  ASSERT_TRUE(jobs[1].restore);
  EXPECT_EQ(jobs[1].restore->Items, std::vector<std::string>{"data/Users-kim/a.txt"});
  EXPECT_EQ(jobs[1].restore->Dest, "/tmp/x");
  EXPECT_EQ(jobs[2].restore->At, 1765000000);
}

TEST_F(CommandsTest, CancelStopsTheRunningJobOnly) {
  poll(json::array({{{"id", "c0"}, {"type", "cancel"}}}));  // no job: nothing to do
  std::atomic<int> cancels{0};
  startJob().onCancel([&] { cancels++; });
  // Parameters mean nothing to a cancel, so unexpected ones must not make it fail.
  poll(json::array({{{"id", "c1"}, {"type", "cancel"}, {"params", {{"ignored", true}}}}}));
  EXPECT_EQ(cancels, 1);
  EXPECT_TRUE(queuedJobs().empty());
}

// Of fifteen entries only ok and ok2 may have an effect. The numeric id spoils an otherwise valid
// backup, which would have been first in the queue had it been accepted. Restores need an object
// of parameters with items as an array, and types are matched with their case, so BACKUP_NOW is
// unknown.
TEST_F(CommandsTest, MalformedOrUnknownCommandsAreSkippedAndTheRestStillRun) {
  poll(json::array({
      "not an object",
      42,
      nullptr,
      {{"id", 7}, {"type", "backup_now"}},
      {{"id", "r1"}, {"type", "restore"}},
      {{"id", "r2"}, {"type", "restore"}, {"params", "data/x"}},
      {{"id", "r3"}, {"type", "restore"}, {"params", json::array({"data/x"})}},
      {{"id", "r4"}, {"type", "restore"}, {"params", {{"items", "data/x"}}}},
      {{"id", "r5"}, {"type", "restore"}, {"params", {{"source", {{"expires_at", "soon"}}}}}},
      {{"id", "l1"}, {"type", "list_dir"}, {"params", {{"path", 5}}}},
      {{"id", "l2"}, {"type", "list_dir"}},
      {{"id", "u1"}, {"type", "format_disk"}, {"params", {{"path", "/"}}}},
      {{"id", "u2"}, {"type", "BACKUP_NOW"}},
      {{"id", "ok"}, {"type", "backup_now"}},
      {{"id", "ok2"}, {"type", "restore"}, {"params", {{"items", {"data/y"}}}}},
  }));
  auto jobs = queuedJobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].commandID, "ok");
  EXPECT_EQ(jobs[1].commandID, "ok2");
  // Listings are posted after the poll returns, so a wrong one needs time to show up. The 1 ms
  // wait that follows merely takes what is there.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(waitResults(1, 1ms).empty()) << "no listing for malformed list_dir parameters";
}

TEST_F(CommandsTest, ListDirPostsTheListingWithItsRequestId) {
  stv::test::writeText(dir / "tree/b/f", "");
  stv::test::writeText(dir / "tree/A/f", "");
  stv::test::writeText(dir / "tree/.hidden/f", "");
  stv::test::writeText(dir / "tree/file.txt", "x");
  const std::string tree = dir / "tree";
  poll(json::array({
      {{"id", "c1"}, {"type", "list_dir"}, {"params", {{"req_id", "r-1"}, {"path", tree}}}},
      {{"id", "c2"}, {"type", "list_dir"}, {"params", {{"req_id", "r-2"}, {"path", tree + "/A/../../tree/./b/"}}}},
      {{"id", "c3"}, {"type", "list_dir"}, {"params", {{"req_id", "r-3"}, {"path", "Users"}}}},
      {{"id", "c4"}, {"type", "list_dir"}, {"params", {{"req_id", "r-4"}, {"path", ""}}}},
  }));
  auto results = waitResults(4);
  ASSERT_EQ(results.size(), 4u);
  std::map<std::string, json> byReq;
  // Results are filed by request id, so the checks do not depend on the order in which the four
  // listings arrive.
  for (const auto& r : results) byReq[r.value("req_id", "")] = r;

  const json& root = byReq["r-1"];
  EXPECT_EQ(root.at("path"), tree);
  EXPECT_EQ(root.at("parent"), dir.path());
  // Only A and b are listed: the hidden folder and the plain file are left out.
  ASSERT_EQ(root.at("entries").size(), 2u);
  EXPECT_EQ(root.at("entries")[0].at("name"), "A");
  EXPECT_EQ(root.at("entries")[1].at("path"), tree + "/b");

  // From tree/A, two steps up lead to tree's parent, then down again into tree and b; the trailing
  // slash goes as well.
  EXPECT_EQ(byReq["r-2"].at("path"), tree + "/b") << "dot-dot parts are resolved before listing";
  EXPECT_EQ(byReq["r-3"].at("error"), "That is not a full path.");
  EXPECT_EQ(byReq["r-3"].at("path"), "Users");
  // An empty path is not an error like the relative "Users": it lists the starting points, with
  // the root first.
  EXPECT_EQ(byReq["r-4"].at("entries")[0].at("path"), "/");

  for (const auto& r : server.requests()) {
    if (r.path == "/api/agent/result") {
      EXPECT_EQ(r.header("Authorization"), "Bearer comp-1.s3cret");
    }
  }
}

TEST_F(CommandsTest, ASlowResultPostDoesNotHoldUpThePollAndGivesUpAtItsDeadline) {
  auto posts = std::make_shared<std::atomic<int>>(0);
  // Takes the place of the handler from SetUp. The counter is shared because the handler may still
  // be stalled when the test body ends.
  server.on("POST", "/api/agent/result", [this, posts](const httplib::Request&, httplib::Response& res) {
    (*posts)++;
    server.stall(2s);
    res.set_content("{}", "application/json");
  });
  auto t0 = stv::Clock::now();
  poll(json::array({{{"id", "c1"}, {"type", "list_dir"}, {"params", {{"req_id", "r"}, {"path", "/"}}}}}));
  EXPECT_LT(stv::Clock::now() - t0, 1s) << "the result's post takes two seconds";
  // Waits up to half a second for the post to have begun. Without this, the teardown below could
  // be timed with no request under way.
  for (int i = 0; i < 100 && *posts == 0; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(*posts, 1);
  // The agent's teardown waits for the task, which ends at its 20-second (scaled) deadline.
  auto t1 = stv::Clock::now();
  agent.reset();
  // The extra second allows for the rest of the teardown on top of the task's own deadline.
  EXPECT_LT(stv::Clock::now() - t1, scaled(20) + 1s);
}

TEST_F(CommandsTest, FloodsOfCommandsAndHugeParametersAreSurvived) {
  json commands = json::array();
  // The remainder of i by 4 picks the type, giving 500 each of backups, restores, listings and
  // unknown commands.
  for (int i = 0; i < 2000; i++) {
    std::string id = fmt::format("c{}", i);
    switch (i % 4) {
      case 0:
        commands.push_back({{"id", id}, {"type", "backup_now"}});
        break;
      case 1:
        commands.push_back({{"id", id}, {"type", "restore"}, {"params", {{"items", {"data/x"}}}}});
        break;
      case 2:
        commands.push_back({{"id", id}, {"type", "list_dir"}, {"params", {{"req_id", id}, {"path", "/"}}}});
        break;
      default:
        commands.push_back({{"id", id}, {"type", "mystery"}, {"params", json::array({1, 2, 3})}});
        break;
    }
  }
  json items = json::array();
  for (int i = 0; i < 50000; i++) items.push_back("data/Users-kim/Documents/file-" + std::to_string(i) + ".txt");
  commands.push_back({{"id", "huge"}, {"type", "restore"}, {"params", {{"items", items}}}});
  // The path is a slash and 1048576 letters, far longer than any real folder name, and still has
  // to be handled as an ordinary request.
  commands.push_back({{"id", "long"},
                      {"type", "list_dir"},
                      {"params", {{"req_id", "long"}, {"path", "/" + std::string(1 << 20, 'a')}}}});
  poll(commands);

  auto jobs = queuedJobs();
  // At most 502 jobs could be queued: one backup, as repeats are dropped, and 501 restores
  // including the huge one. The queue must hold exactly its capacity, with the backup that came
  // first still at its head.
  ASSERT_EQ(jobs.size(), stv::kJobQueueCapacity);
  EXPECT_EQ(jobs[0].typ, stv::JobKind::Backup);
  auto results = waitResults(20, 3s);
  EXPECT_GE(results.size(), 20u);
  // The flood asks for 500 listings and "long" for one more, so a much higher count would mean
  // repeated posts. The lower bound is just 20 because waitResults returns as soon as that many
  // are in.
  EXPECT_LE(results.size(), 502u);
  // The agent polls on as before.
  ASSERT_FALSE(agent->parts().poll().pollOnce(bg, false, false));
}
