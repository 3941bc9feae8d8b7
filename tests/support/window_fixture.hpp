#pragma once
// An agent whose window server runs on free test ports, with requests made as the page makes them.
#include <gtest/gtest.h>

#include <string>

#include "agent_fixture.hpp"
#include "base/json.hpp"
#include "raw_http.hpp"

namespace stv::test {

class WindowTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    startWindow();
  }

  void startWindow() {
    options.ui.firstPort = freePorts(5);
    options.ui.portCount = 5;
    makeAgent();
    auto err = agent->startUI();
    ASSERT_FALSE(err) << err.message();
    port = agent->uiPort();
    token = agent->uiToken();
    base = agent->uiBase();
    session = agent->uiSession();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  // A window path ("/api/state") where this run serves it.
  std::string at(const std::string& path) const { return base + path.substr(1); }

  // Host and cookie of the page, then extra.
  HeaderList authed(const HeaderList& extra = {}) const {
    HeaderList h{{"Host", host()}, {"Cookie", "stv_ui=" + session}};
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  }

  RawAnswer get(const std::string& target) const { return rawExchange(port, rawRequest("GET", at(target), authed())); }

  // A POST as the page sends it: same Origin, JSON body.
  RawAnswer post(const std::string& target, const std::string& body = "") const {
    return rawExchange(port, rawRequest("POST", at(target), authed({{"Origin", "http://" + host()}}), body));
  }

  static json::Value jsonOf(const RawAnswer& a) { return json::parse(a.body).value_or(json::Value()); }

  // The refusal text of a 400 answer; "" (and a failed check) for anything else.
  static std::string refusal(const RawAnswer& a) {
    EXPECT_EQ(a.status, 400) << a.body;
    auto j = jsonOf(a);
    return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
  }

  int port = 0;
  std::string token;
  std::string base;
  std::string session;
};

}  // namespace stv::test
