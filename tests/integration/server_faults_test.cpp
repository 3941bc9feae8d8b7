// A failing management server end to end: the development server's fault injection, or the server
// gone, against an agent with real storage and engine. The agent runs in process so that its waits
// (back-off, schedule, the 75-second request bound) can be shrunk; what it shows is read from its
// window, as the page reads it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <thread>

#include "agent/agent.hpp"
#include "agent/machine/paths.hpp"
#include "agent_e2e.hpp"
#include "agent_fixture.hpp"
#include "state_writer.hpp"

using namespace std::chrono_literals;
using stv::Clock;
using stv::State;
using stv::json::Value;
using stv::test::Computer;
using stv::test::DevServerFixture;
using stv::test::eventually;
using stv::test::windowPost;
using stv::test::windowState;
using stv::test::writeText;

namespace {

constexpr double kScale = 0.04;
const char* const kOffline = "No connection to Stavenor. Trying again.";

// Takes the server's port while it is down and drops every connection unanswered, as a front whose
// server has gone does; notes when each one came.
class DroppingPort {
 public:
  explicit DroppingPort(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);  // macOS has no SOCK_CLOEXEC
    ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      ADD_FAILURE() << "port " << port << " could not be taken";
    }
    thread_ = std::thread([this] {
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        {
          std::lock_guard lk(mu_);
          seen_.push_back(Clock::now());
        }
        ::close(c);
      }
    });
  }
  ~DroppingPort() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::vector<Clock::time_point> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  int fd_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Clock::time_point> seen_;
};

class ServerFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("AWS_CA_BUNDLE");
    writeText(docs + "/a.txt", "alpha");
    writeText(docs + "/sub/b.txt", std::string(50000, 'b'));
  }
  void TearDown() override { stopAgent(); }

  void startAgent(Clock::duration requestTimeout = stv::kHttpTimeout) {
    ::setenv("STV_AGENT_DIR", c.dir.path().c_str(), 1);
    ::setenv("STV_SERVER", dev.url().c_str(), 1);
    ::setenv("STV_ENGINE", stv::test::kRealEngine, 1);
    stv::AgentOptions options{stv::readSettings(), stv::test::scaledTiming(kScale), {}};
    options.randomUnit = [] { return 1.0; };  // each back-off at its ceiling
    options.timing.requestTimeout = requestTimeout;
    options.ui.firstPort = stv::test::freePorts(3);
    options.ui.portCount = 3;
    auto [a, err] = stv::New(options);
    ASSERT_FALSE(err);
    agent = std::move(a);
    run = std::thread([this] { (void)agent->Run(stop); });  // Run never fails
  }
  void stopAgent() {
    stop.cancel();
    if (run.joinable()) run.join();
    agent.reset();
    for (const char* v : {"STV_AGENT_DIR", "STV_SERVER", "STV_ENGINE"}) ::unsetenv(v);
  }

  void settings(const Value& config) {
    auto a = dev.admin().post("/admin/computers/" + c.id + "/config", Value{{"config", config}}.dump());
    ASSERT_EQ(a.status, 200) << a.body;
  }
  void fault(const Value& rule) {
    auto a = dev.admin().post("/admin/faults", rule.dump());
    ASSERT_EQ(a.status, 200) << a.body;
  }
  // How many requests the faults still waiting for path will answer.
  int faultsLeft(const std::string& path) {
    int n = 0;
    const Value doc = dev.admin().get("/admin/faults").json();
    for (const auto& f : doc["faults"]) {
      if (f["path"] == path) n += f.value("count", 0);
    }
    return n;
  }
  Value jobs() {
    const Value doc = dev.admin().get("/admin/computers/" + c.id + "/jobs").json();
    return doc.is_object() && doc["jobs"].is_array() ? doc["jobs"] : Value::array();
  }

  // Whether the window shows the given members with these values.
  bool shows(const Value& expected) {
    Value s = windowState(c);
    if (!s.is_object()) return false;
    for (const auto& [k, v] : expected.items()) {
      if (!s.contains(k) || s[k] != v) return false;
    }
    return true;
  }

  Clock::duration scaled(double seconds) const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds * kScale));
  }
  std::string prefix() const { return "computers/" + c.id + "/data/" + stv::pathToKey("darwin", docs).first; }

  DevServerFixture dev{{"--poll-hold", "1"}};
  Computer c{dev, "Faults"};
  std::string docs = c.dir / "Docs";
  std::unique_ptr<stv::Agent> agent;
  stv::Context stop = stv::Context::background().child();
  std::thread run;
};

}  // namespace

// Down for a while and back: the back-off doubles from 5 s, the window says the agent is offline, and
// the daily backup that fell due meanwhile runs once when the server answers again.
TEST_F(ServerFaults, DownForAWhileBacksOffShowsOfflineAndRunsTheMissedBackupOnceWhenBack) {
  const Value config = {{"enabled", true}, {"folders", {docs}}, {"mode", "interval"}, {"interval_hours", 24}};
  settings(config);
  // The computer knew its settings; its last backup was 25 hours ago, so one fell due while it was away.
  const std::int64_t dayAgo = std::time(nullptr) - 25 * 3600;
  stv::test::StateWriter::update(*stv::loadStore(c.dir.path()), [&](State& s) {
    (void)stv::json::decodeValue(config, s.Config);
    s.LastRun = s.LastSuccess = dayAgo;
  });
  dev.stop();
  std::vector<Clock::time_point> tries;
  {
    DroppingPort down(dev.port());
    startAgent();
    ASSERT_TRUE(eventually([&] { return down.seen().size() >= 6; }, 60s)) << down.seen().size();
    tries = down.seen();
    EXPECT_TRUE(shows({{"online", false}, {"last_error", kOffline}, {"connected", true}})) << windowState(c).dump();
    EXPECT_LE(windowState(c).value("next_run", std::int64_t{0}), std::time(nullptr)) << "due while away";
    EXPECT_TRUE(c.state().History.empty()) << "no backup while the server is away";
  }
  const double waits[] = {5, 10, 20, 40, 80};
  for (size_t i = 0; i + 1 < tries.size() && i < 5; i++) {
    auto gap = tries[i + 1] - tries[i];
    EXPECT_GE(gap, scaled(waits[i])) << "wait " << i;
    EXPECT_LE(gap, scaled(waits[i]) * 3 / 2 + 300ms) << "wait " << i;
  }

  dev.start();
  ASSERT_TRUE(eventually([&] { return shows({{"online", true}, {"last_error", ""}}); }, 30s)) << windowState(c).dump();
  Value done;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& j : jobs()) {
          if (j.value("status", "") != "running") done = j;
        }
        return !done.is_null();
      },
      60s))
      << c.log();
  EXPECT_EQ(done.value("trigger", ""), "schedule");
  EXPECT_EQ(done.value("status", ""), "success") << done.dump();
  // Done once: the next one is a day away, and no other job was started.
  EXPECT_TRUE(
      eventually([&] { return windowState(c).value("next_run", std::int64_t{0}) > std::time(nullptr) + 23 * 3600; }));
  std::this_thread::sleep_for(scaled(30) * 3);  // three looks of the schedule
  EXPECT_EQ(jobs().size(), 1u) << jobs().dump();
  EXPECT_EQ(c.state().History.size(), 1u);
  EXPECT_TRUE(bucketMatches(dev.s3(), prefix(), docs));
}

// Refusals, broken answers and a server that never answers: each shows in the window while it
// lasts, the agent keeps polling through it, and afterwards it is online and backs up again.
TEST_F(ServerFaults, StormsOfRefusalsAndBrokenAnswersShowWhileTheyLastAndPass) {
  settings({{"enabled", false}, {"folders", {docs}}});
  const std::string poll = "/api/agent/poll";
  // Past the 1-second hold of a long poll, and well below the 8 seconds the silent server takes.
  startAgent(4s);
  ASSERT_TRUE(eventually([&] { return shows({{"online", true}, {"computer", "Faults"}}); }, 30s)) << c.log();

  struct Case {
    const char* what;
    Value rule;
    Value during;
    std::string refusal;  // what the window answers to "back up now" meanwhile; "" when it queues it
  };
  const std::string suspended = "This computer is suspended until the invoice is paid.";
  const Case cases[] = {
      {"500s with a sentence",
       {{"count", 4}, {"status", 500}, {"error", "The server is being maintained."}},
       {{"online", true}, {"last_error", ""}, {"blocked", ""}},
       ""},
      {"403 storm",
       {{"count", 4}, {"status", 403}, {"error", suspended}},
       {{"blocked", "refused"}, {"blocked_text", suspended}},
       suspended},
      {"broken JSON", {{"count", 3}, {"broken_body", true}}, {{"online", false}, {"last_error", kOffline}}, ""},
      {"an answer that never comes",
       {{"count", 2}, {"delay_ms", 8000}},
       {{"online", false}, {"last_error", kOffline}},
       ""},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    Value rule = cs.rule;
    rule["path"] = poll;
    fault(rule);
    const int count = rule["count"];
    ASSERT_TRUE(eventually([&] { return faultsLeft(poll) < count; }, 30s)) << "the storm has begun";
    ASSERT_TRUE(eventually([&] { return shows(cs.during); }, 30s)) << windowState(c).dump();
    if (!cs.refusal.empty()) {
      auto a = stv::test::windowRequest(c.dir.path(), "POST", "/api/backup");
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(stv::json::parse(a.body).value_or(Value()).value("error", ""), cs.refusal);
    }
    ASSERT_TRUE(eventually([&] { return faultsLeft(poll) == 0; }, 60s)) << "the agent keeps polling";
    ASSERT_TRUE(eventually(
        [&] {
          return shows({{"online", true}, {"last_error", ""}, {"blocked", ""}});
        },
        30s))
        << windowState(c).dump();
  }

  ASSERT_EQ(windowPost(c, "/api/backup", ""), 200);
  ASSERT_TRUE(eventually([&] { return !c.state().History.empty(); }, 60s)) << c.log();
  EXPECT_EQ(c.state().History.front().Status, "success") << c.state().History.front().Message;
  EXPECT_TRUE(bucketMatches(dev.s3(), prefix(), docs));
}

// A 410 means the computer was removed: the first one disconnects it and the agent stops calling,
// however many more the server had in store; a new connection code brings it back.
TEST_F(ServerFaults, A410StormDisconnectsOnceAndANewCodeReconnects) {
  startAgent();
  ASSERT_TRUE(eventually([&] { return shows({{"online", true}}); }, 30s)) << c.log();
  fault({{"path", "/api/agent/poll"}, {"count", 5}, {"status", 410}, {"error", "This computer was removed."}});
  ASSERT_TRUE(eventually(
      [&] {
        return shows({{"connected", false}, {"revoked", true}, {"online", false}});
      },
      30s))
      << windowState(c).dump();
  EXPECT_EQ(c.state().ComputerID, "");
  EXPECT_NE(c.log().find("disconnected by the server: This computer was removed."), std::string::npos) << c.log();
  std::this_thread::sleep_for(scaled(3) * 4);  // four of the unconnected agent's waits
  EXPECT_EQ(faultsLeft("/api/agent/poll"), 4) << "no call after the first 410";

  ASSERT_EQ(dev.admin().del("/admin/faults").status, 200);
  const std::string code = dev.admin().createCode("Faults again");
  auto a = stv::test::windowRequest(c.dir.path(), "POST", "/api/connect", Value{{"code", code}}.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(eventually(
      [&] {
        return shows({{"connected", true}, {"revoked", false}, {"online", true}, {"computer", "Faults again"}});
      },
      30s))
      << windowState(c).dump();
}

// A command whose answer was cut on the way is sent again until the agent names it as taken, and
// runs once however often it comes.
TEST_F(ServerFaults, ACommandInAnAnswerCutOnTheWayRunsOnce) {
  settings({{"enabled", false}, {"folders", {docs}}});
  const std::string id = dev.admin().command(c.id, "backup_now").value("id", "");
  // The first poll's answer carries the command and ends in the middle; so do two more.
  fault({{"path", "/api/agent/poll"}, {"count", 3}, {"short_body", true}});
  startAgent();
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& j : jobs()) {
          if (j.value("command_id", "") == id && j.value("status", "") != "running") return true;
        }
        return false;
      },
      60s))
      << c.log();
  EXPECT_EQ(faultsLeft("/api/agent/poll"), 0);
  // Several polls later still one run of it, and the server's queue is empty.
  const auto polled = c.state().ReceivedCommands;
  ASSERT_TRUE(eventually([&] { return shows({{"online", true}}); }, 30s));
  std::this_thread::sleep_for(scaled(60));
  int runs = 0;
  for (const auto& j : jobs()) runs += j.value("command_id", "") == id;
  EXPECT_EQ(runs, 1) << jobs().dump();
  EXPECT_EQ(c.state().History.size(), 1u);
  EXPECT_EQ(dev.admin().get("/admin/computers/" + c.id).json().value("queued_commands", -1), 0);
  EXPECT_NE(std::find(polled.begin(), polled.end(), id), polled.end());
}

// A finished job's report that the server did not take while the link was down is kept and sent
// when the server answers again: the job does not stay "running" there.
TEST_F(ServerFaults, AFinishedJobsReportLostOnTheLinkArrivesLater) {
  settings({{"enabled", false}, {"folders", {docs}}});
  startAgent();
  ASSERT_TRUE(eventually([&] { return shows({{"online", true}}); }, 30s)) << c.log();
  // Every report fails for a while: the start report and the three tries of the final one.
  fault({{"path", "/api/agent/job"}, {"count", 6}, {"status", 503}, {"error", "Back in a moment."}});
  ASSERT_EQ(windowPost(c, "/api/backup", ""), 200);
  ASSERT_TRUE(eventually([&] { return !c.state().History.empty(); }, 60s)) << c.log();
  ASSERT_TRUE(eventually(
      [&] {
        const Value all = jobs();
        return all.size() == 1 && all[0].value("status", "") == "success";
      },
      60s))
      << jobs().dump() << c.log();
  // Taken off the list once the server's answer is in.
  EXPECT_TRUE(eventually([&] { return c.state().UnsentReports.empty(); }, 30s));
}
