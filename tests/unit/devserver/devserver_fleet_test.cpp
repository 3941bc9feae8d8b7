// The development server holding a fleet's long polls at once.
#include <gtest/gtest.h>

#include <future>

#include "devserver_inprocess.hpp"
#include "raw_http.hpp"

using namespace std::chrono_literals;
using stv::json::Value;

namespace {

class DevServerFleet : public stv::test::InProcessDevServer {};

// Well above any fixed pool of handler threads a server might have had, well below 1024 open files
// for both ends of every connection.
constexpr int kHeldPolls = 300;

TEST_F(DevServerFleet, AdminRequestsAndEnrolmentsAreAnsweredWhileHundredsOfPollsAreHeld) {
  auto o = options();
  o.pollHold = 10min;  // none ends by itself while the test runs
  restart(o);
  std::vector<std::unique_ptr<stv::test::AgentClient>> agents;
  for (int i = 0; i < kHeldPolls; i++) {
    agents.push_back(enrolled());
    ASSERT_EQ(agents.back()->poll(0, false).status, 200);
  }
  // From here a computer counts as online only once its held poll has reached the server.
  now += stv::dev::kOnlineSeconds + 1;
  std::vector<std::unique_ptr<stv::test::RawConn>> held;
  for (const auto& a : agents) {
    held.push_back(std::make_unique<stv::test::RawConn>(server->port()));
    ASSERT_TRUE(held.back()->send(stv::test::rawRequest(
        "POST", "/api/agent/poll", {{"Authorization", "Bearer " + a->computerID() + "." + a->secret()}},
        R"({"config_rev":1,"wait":true})")));
  }
  auto onlineCount = [&] {
    auto a = admin->get("/admin/computers");
    if (a.status != 200) return -1;  // no answer: the polls hold every handler
    int n = 0;
    const Value list = a.json();
    for (const auto& c : list["computers"]) n += c["online"] == true;
    return n;
  };
  int online = 0;
  for (int i = 0; i < 600 && online >= 0 && online < kHeldPolls; i++) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    online = onlineCount();
  }
  ASSERT_EQ(online, kHeldPolls);

  auto answered = std::async(std::launch::async, [&] {
    std::string code = admin->createCode("Late Mac");
    stv::test::AgentClient late(server->url());
    return late.enroll(code).status;
  });
  ASSERT_EQ(answered.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(answered.get(), 200);
  for (auto& c : held) {
    EXPECT_EQ(c->readAll(1ms), "");
    EXPECT_FALSE(c->closed());
  }

  stopServer();  // answers every held poll
  for (auto& c : held) EXPECT_EQ(stv::test::parseAnswer(c->readAll(30s)).status, 200);
}

}  // namespace
