#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json.hpp"
#include "link_fixture.hpp"
#include "state_writer.hpp"

using namespace std::chrono_literals;
using stv::Clock;
using stv::JobReport;
using stv::test::FakeServer;
using stv::test::LinkTest;

namespace {

class ReportTest : public LinkTest {
 protected:
  // By default the budget is 1.5 s and the pauses 150 ms.
  explicit ReportTest(double timeScale = 0.05) : LinkTest(timeScale) {}

  JobReport finalReport(const std::string& status = "failed") {
    JobReport r;
    r.ID = "0123456789abcdef0123";
    r.Type = "backup";
    r.Trigger = "schedule";
    r.Status = status;
    r.StartedAt = 100;
    r.FinishedAt = 160;
    return r;
  }

  size_t jobPosts() const {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == "/api/agent/job";
    return n;
  }
};

// Pauses long enough that a slow first connection under the sanitizers on a busy machine cannot
// pass for one more of them.
class ReportPauses : public ReportTest {
 protected:
  ReportPauses() : ReportTest(0.2) {}  // budget 6 s, pauses 600 ms
};

}  // namespace

TEST_F(ReportPauses, AttemptsAndPausesByKindOfReportAndKindOfFailure) {
  struct Case {
    const char* name;
    std::string status;
    bool reachable;   // false: nothing listens at the server's address
    int answerCode;   // when reachable
    size_t attempts;  // counted on the server when reachable
    int pauses;
  };
  const Case cases[] = {
      {"start report refused", "running", true, 500, 1, 0},
      {"final report refused", "failed", true, 500, 3, 2},
      {"final report accepted", "success", true, 200, 1, 0},
      {"cancelled report refused", "cancelled", true, 403, 3, 2},
      {"start report, no server", "running", false, 0, 0, 0},
      {"final report, no server", "warning", false, 0, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("POST", "/api/agent/job", FakeServer::reply(c.answerCode, "{}"));
    address = c.reachable ? server.url() : "http://127.0.0.1:1";
    size_t before = jobPosts();
    stv::test::StateWriter::update(*st, [](stv::State& s) { s.UnsentReports.clear(); });  // each case on its own
    auto t0 = Clock::now();
    link.report(finalReport(c.status));
    auto took = Clock::now() - t0;
    if (c.reachable) {
      EXPECT_EQ(jobPosts() - before, c.attempts);
    }
    EXPECT_GE(took, c.pauses * scaled(3));
    EXPECT_LT(took, c.pauses * scaled(3) + scaled(2.5));  // less than one more pause
  }
}

TEST_F(ReportTest, ASlowServerCannotStretchTheReportBeyondItsBudget) {
  // Each answer takes 40% of the budget: two attempts fit, the third never starts.
  server.on("POST", "/api/agent/job", [&](const httplib::Request&, httplib::Response& res) {
    server.stall(std::chrono::duration_cast<std::chrono::milliseconds>(scaled(12)));
    res.status = 500;
  });
  auto t0 = Clock::now();
  link.report(finalReport());
  auto took = Clock::now() - t0;
  EXPECT_EQ(jobPosts(), 2u);
  EXPECT_GE(took, scaled(30) - 5ms);
  EXPECT_LT(took, scaled(30) + scaled(6));  // a third attempt would take scaled(12) more
}

TEST_F(ReportTest, ASecondAttemptThatSucceedsEndsTheRetries) {
  std::atomic<int> n{0};
  server.on("POST", "/api/agent/job", [&](const httplib::Request&, httplib::Response& res) {
    res.status = ++n == 1 ? 502 : 200;
    res.set_content("{}", "application/json");
  });
  link.report(finalReport("success"));
  EXPECT_EQ(jobPosts(), 2u);
}

// A final report the server did not take stays in the state, also for the next process, and goes
// before newer ones once the server answers; one refused as such is dropped.
TEST_F(ReportTest, AFinalReportNotTakenIsKeptAndSentInOrderWhenTheServerAnswers) {
  std::atomic<int> status{503};
  server.on("POST", "/api/agent/job", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status.load();
    res.set_content("{}", "application/json");
  });
  JobReport first = finalReport("failed"), refused = finalReport("success"), last = finalReport("warning");
  first.ID = "first";
  refused.ID = "refused";
  last.ID = "last";
  link.report(first);
  ASSERT_EQ(stv::loadStore(dir.path())->get().UnsentReports.size(), 1u) << "kept in the state file";
  link.report(refused);
  EXPECT_TRUE(link.hasUnsentReports());

  server.on("POST", "/api/agent/job", [&](const httplib::Request& req, httplib::Response& res) {
    res.status = req.body.find(R"("id":"refused")") != std::string::npos ? 400 : 200;
    res.set_content("{}", "application/json");
  });
  const size_t before = server.requests().size();
  link.report(last);
  EXPECT_FALSE(link.hasUnsentReports());
  std::vector<std::string> order;
  const auto reqs = server.requests();
  for (size_t i = before; i < reqs.size(); i++) {
    order.push_back(stv::json::parse(reqs[i].body).value_or(stv::json::Value()).value("id", ""));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"first", "refused", "last"}));
  const std::string logged = stv::test::readText(dir / "agent.log");
  EXPECT_NE(logged.find("job report refused refused by the server"), std::string::npos) << logged;
}

TEST_F(ReportTest, TheBodyLeavesOutAnEmptyCommandAndCarriesStoredBytes) {
  server.on("POST", "/api/agent/job", FakeServer::reply(200, ""));
  JobReport start = finalReport("running");
  start.FinishedAt = 0;
  link.report(start);
  JobReport admin = finalReport("success");
  admin.CommandID = "cmd-1";
  admin.StoredBytes = 5000;
  admin.Message = "Backed up 3 files.";
  link.report(admin);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body,
            R"({"id":"0123456789abcdef0123","type":"backup","trigger":"schedule","status":"running","started_at":100,)"
            R"("finished_at":0,"bytes":0,"files":0,"errors":0,"message":"","log":"","stored_bytes":-1})");
  EXPECT_NE(reqs[1].body.find(R"("status":"success","command_id":"cmd-1","started_at":100)"), std::string::npos);
  EXPECT_NE(reqs[1].body.find(R"("stored_bytes":5000})"), std::string::npos);
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
}
