// A client's proxy: every request goes through it but those to the excepted hosts and the direct ones.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include "base/http_client.hpp"

namespace {

// Answers every GET and records its target as sent: absolute when it came as to a proxy.
class TargetRecorder {
 public:
  TargetRecorder() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      targets_.push_back(req.target);
      res.set_content("ok", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TargetRecorder() {
    server_.stop();
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> targets() {
    std::lock_guard lk(mu_);
    return targets_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> targets_;
};

}  // namespace

TEST(HttpOptions, TheProxyCarriesAllButExceptedHostsAndDirectRequests) {
  TargetRecorder peer;
  const std::string self = "http://" + peer.address();
  struct Case {
    std::string noProxy, url;
    bool direct;
    std::string target;
  };
  const Case cases[] = {
      {"", "http://stavenor.invalid/a", false, "http://stavenor.invalid/a"},
      {"", self + "/b", false, self + "/b"},
      {"other.example,127.0.0.1", self + "/c", false, "/c"},
      {"", self + "/d", true, "/d"},
      {"stavenor.invalid", "http://sub.stavenor.invalid/e", false, ""},
  };
  for (const auto& c : cases) {
    stv::HttpClient client(std::chrono::seconds(10), {"http://" + peer.address(), c.noProxy, ""});
    stv::HttpRequest req;
    req.url = c.url;
    req.direct = c.direct;
    stv::HttpResponse resp;
    const auto before = peer.targets().size();
    const stv::Error err = client.send(stv::Context::background(), req, resp);
    if (c.target.empty()) {
      EXPECT_TRUE(err) << c.url << ": an excepted host is reached directly, and this one has no address";
      EXPECT_EQ(peer.targets().size(), before) << c.url;
      continue;
    }
    ASSERT_FALSE(err) << c.url << ": " << err.message();
    EXPECT_EQ(resp.status, 200) << c.url;
    ASSERT_EQ(peer.targets().size(), before + 1) << c.url;
    EXPECT_EQ(peer.targets().back(), c.target) << c.url;
  }
}
