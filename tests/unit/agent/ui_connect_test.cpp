// The window against the development management server: a real enrolment with a connection code,
// and settings that are stored only once that server has taken them.
#include <gtest/gtest.h>

#include <thread>

#include "agent/agent.hpp"
#include "agent_fixture.hpp"
#include "devserver_inprocess.hpp"
#include "raw_http.hpp"

using namespace std::chrono_literals;
using stv::json::Value;
using stv::test::rawExchange;
using stv::test::rawRequest;

namespace {

// Runs a whole agent with its window in a directory of its own, against a development server in
// the same process. Tests speak to the window over HTTP and compare what the agent stores with
// what the server holds.
class WindowWithDevServer : public stv::test::InProcessDevServer {
 protected:
  void SetUp() override {
    InProcessDevServer::SetUp();
    ::setenv("STV_AGENT_DIR", agentDir.path().c_str(), 1);
    ::setenv("STV_SERVER", server->url().c_str(), 1);
    // readSettings reads the environment, so the two variables above have to be set before it.
    stv::AgentOptions options{stv::readSettings(), stv::test::scaledTiming(0.01), {}};
    options.timing.connectNamePause = 150ms;
    // The window gets five free ports to choose from; uiPort() tells which one it took.
    options.ui.firstPort = stv::test::freePorts(5);
    options.ui.portCount = 5;
    auto [a, err] = stv::New(options);
    ASSERT_FALSE(err) << err.message();
    agent = std::move(a);
    runner = std::thread([this] { (void)agent->Run(stop); });  // Run never fails
    // uiPort() is 0 until the window listens, which happens on the runner thread; this waits up to
    // 2 s for it.
    for (int i = 0; i < 400 && agent->uiPort() == 0; i++) std::this_thread::sleep_for(5ms);
    ASSERT_NE(agent->uiPort(), 0);
  }

  // Run uses the agent, so its thread must have ended before the agent goes. The thread is not
  // joinable if SetUp failed before starting it.
  void TearDown() override {
    stop.cancel();
    if (runner.joinable()) runner.join();
    agent.reset();
    InProcessDevServer::TearDown();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(agent->uiPort()); }

  // Sends the window's session cookie and an Origin that matches the Host, as its own page would.
  // The path must begin with a slash, which is cut off because uiBase() already ends with one.
  stv::test::RawAnswer call(const std::string& method, const std::string& path, const std::string& body = "") {
    return rawExchange(
        agent->uiPort(),
        rawRequest(method, agent->uiBase() + path.substr(1),
                   {{"Host", host()}, {"Cookie", "stv_ui=" + agent->uiSession()}, {"Origin", "http://" + host()}},
                   body));
  }

  // A body that is not JSON becomes null, so the comparison in the test fails on it.
  static Value jsonOf(const stv::test::RawAnswer& a) { return stv::json::parse(a.body).value_or(Value()); }

  // A failed ASSERT leaves only this helper; callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as
  // well.
  void connect(const std::string& name) {
    auto a = call("POST", "/api/connect", Value({{"code", admin->createCode(name)}}).dump());
    ASSERT_EQ(a.status, 200) << a.body;
  }

  stv::test::TempDir agentDir;
  std::unique_ptr<stv::Agent> agent;
  stv::Context stop = stv::Context::background().child();
  std::thread runner;
};

}  // namespace

TEST_F(WindowWithDevServer, AConnectionCodeEnrolsTheComputerAndItsNameArrivesBeforeTheAnswer) {
  std::string code = admin->createCode("Studio Mac");
  // Typed in lower case with spaces around it: the server reads it as the same code.
  std::string typed = "  " + code + " ";
  // The cast to unsigned char is needed because tolower is undefined for negative values.
  for (auto& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto a = call("POST", "/api/connect", Value({{"code", typed}}).dump());
  ASSERT_EQ(a.status, 200) << a.body;

  // Asked once and without waiting: the name has to be there when the connect call returns.
  Value s = jsonOf(call("GET", "/api/state"));
  EXPECT_EQ(s["connected"], true);
  EXPECT_EQ(s["computer"], "Studio Mac");
  EXPECT_EQ(s["revoked"], false);
  Value list = admin->get("/admin/computers").json()["computers"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], agent->parts().state().get().ComputerID);

  // The code was used up: the server's own sentence comes back, and the identity stays.
  auto again = call("POST", "/api/connect", Value({{"code", code}}).dump());
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(jsonOf(again)["error"], "This connection code was already used. Ask your administrator for a new one.");
  EXPECT_EQ(agent->parts().state().get().ComputerID, list[0]["id"]);
}

TEST_F(WindowWithDevServer, SettingsAreStoredWithTheServersRevisionOrNotAtAll) {
  ASSERT_NO_FATAL_FAILURE(connect("Office Mac"));
  const std::string id = agent->parts().state().get().ComputerID;
  auto ok = call("POST", "/api/config",
                 R"({"enabled":true,"folders":["/Users/ann/Documents"],"mode":"interval","interval_hours":4})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  Value onServer = admin->get("/admin/computers/" + id).json();
  EXPECT_EQ(onServer["config"]["folders"], Value({"/Users/ann/Documents"}));
  EXPECT_EQ(onServer["config"]["interval_hours"], 4);
  stv::State s = agent->parts().state().get();
  // The revision stored is the server's own, not one counted by the agent.
  EXPECT_EQ(s.ConfigRev, onServer["config_rev"].get<std::int64_t>());
  EXPECT_EQ(s.Config.Folders, std::vector<std::string>{"/Users/ann/Documents"});
  EXPECT_EQ(s.Config.Mode, "interval");

  const std::string changed = R"({"enabled":true,"folders":["/Users/ann/Pictures"]})";
  // Each fault has a count of 1 and so meets only the next settings call. A refusal shows the
  // server's own sentence, an unreadable answer the agent's.
  const struct {
    const char* name;
    std::string fault;
    std::string text;
  } cases[] = {
      {"refused", R"({"path":"/api/agent/config","count":1,"status":409,"error":"Settings are locked."})",
       "Settings are locked."},
      {"broken answer", R"({"path":"/api/agent/config","count":1,"broken_body":true})",
       "The settings could not be saved because Stavenor cannot be reached. Check the internet connection and try "
       "again."},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(admin->post("/admin/faults", c.fault).status, 200) << c.name;
    auto a = call("POST", "/api/config", changed);
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(jsonOf(a)["error"], c.text) << c.name;
    stv::State now = agent->parts().state().get();
    EXPECT_EQ(now.Config.Folders, std::vector<std::string>{"/Users/ann/Documents"}) << c.name;
    EXPECT_EQ(now.ConfigRev, s.ConfigRev) << c.name;
  }
  // Neither attempt has changed the server's side, so both still agree on the first folder.
  EXPECT_EQ(admin->get("/admin/computers/" + id).json()["config"]["folders"], Value({"/Users/ann/Documents"}));
}
