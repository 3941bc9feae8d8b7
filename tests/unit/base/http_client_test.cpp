#include "base/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using stv::Context;
using stv::HttpClient;
using stv::HttpRequest;
using stv::HttpResponse;

namespace {

// Echoes the request's X-Id header and records the client port of every request.
class EchoServer {
 public:
  EchoServer() {
    // httplib closes a connection after this many requests. The first test sends 5 + 6 * 40 = 245,
    // so the server never forces a reconnect through this limit.
    server_.set_keep_alive_max_count(1000);
    server_.Get("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // Handlers run on the server's worker threads while the test reads the list from its own.
        std::lock_guard lk(mu_);
        ports_.push_back(req.remote_port);
      }
      res.set_content(req.get_header_value("X-Id"), "text/plain");
    });
    // Binding before the thread starts means the port is known when url() is called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~EchoServer() {
    // Must come before join, since the thread stays inside listen_after_bind until the server
    // stops.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/echo"; }
  std::vector<int> ports() {
    std::lock_guard lk(mu_);
    return ports_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> ports_;
};

HttpRequest get(const std::string& url, const std::string& id) {
  HttpRequest r;
  r.url = url;
  r.headers = {{"X-Id", id}};
  return r;
}

}  // namespace

TEST(HttpClient, OneThreadKeepsItsConnectionAndThreadsAtOnceAllGetTheirOwnAnswers) {
  EchoServer server;
  HttpClient client(std::chrono::seconds(20));
  Context ctx = Context::background();
  for (int i = 0; i < 5; i++) {
    HttpResponse resp;
    ASSERT_FALSE(client.send(ctx, get(server.url(), std::to_string(i)), resp));
    EXPECT_EQ(resp.body, std::to_string(i));
  }
  auto ports = server.ports();
  // A new connection would normally come from another local port, so one distinct port over five
  // requests means one connection.
  EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), 1u) << "idle polls should not reconnect every time";

  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; i++) {
        // Unique per thread and request, such as "3-17", so an answer handed to the wrong caller
        // cannot match.
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        HttpResponse resp;
        if (client.send(ctx, get(server.url(), id), resp) || resp.body != id) wrong++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST(HttpClient, AHeaderValueWithAControlCharacterIsNeverSent) {
  EchoServer server;
  HttpClient client(std::chrono::seconds(20));
  for (const std::string& value :
       {std::string("a\r\nX-Injected: 1"), std::string("a\0b", 3), std::string("a\nb"), std::string("a\x7f")}) {
    HttpResponse resp;
    EXPECT_TRUE(client.send(Context::background(), get(server.url(), value), resp));
  }
  EXPECT_TRUE(server.ports().empty());
  HttpResponse resp;
  EXPECT_FALSE(client.send(Context::background(), get(server.url(), "tab\tis fine"), resp));
  EXPECT_EQ(resp.body, "tab\tis fine");
}

namespace {

// A port nothing listens on: the echo server's, once it has gone.
int closedPort() {
  std::string url;
  {
    EchoServer gone;
    url = gone.url();
  }
  return std::stoi(url.substr(url.rfind(':') + 1));
}

}  // namespace

// The sentence stays curl's account as before; below it are curl's code and the system's reason.
TEST(HttpClient, ARefusedConnectionKeepsCurlsCodeAndTheSystemsReason) {
  const std::string address = "http://127.0.0.1:" + std::to_string(closedPort());
  HttpClient client(std::chrono::seconds(20));
  HttpResponse resp;
  stv::Error err = client.send(Context::background(), get(address + "/x", "1"), resp);
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.isHttp());
  EXPECT_TRUE(err.message().starts_with("request failed: Failed to connect to 127.0.0.1 port")) << err.message();
  EXPECT_EQ(err.cause().message(), "curl error 7");
  EXPECT_EQ(err.cause().cause().message(), std::strerror(ECONNREFUSED));
  EXPECT_EQ(err.detail(), err.message() + ": curl error 7: " + std::strerror(ECONNREFUSED));
}

// curl quotes a proxy it cannot use as it was given: a user name and password in it never reach
// the error, whether the proxy came from the options or from the environment.
TEST(HttpClient, AProxysPasswordNeverReachesTheError) {
  const std::string target = "http://127.0.0.1:" + std::to_string(closedPort()) + "/x";
  struct Case {
    const char* name;
    std::string proxy;     // the client's option
    std::string envProxy;  // http_proxy
    std::string shown;     // what the message still shows of it
  };
  const std::vector<Case> cases = {
      {"unknown scheme", "foo://user:s3cret@127.0.0.1:1", "", "'foo://***@127.0.0.1:1'"},
      {"a space in the user name", "http://us er:s3cret@[bad", "", "'http://***@[bad'"},
      {"an at sign in the password", "foo://user:s3c@ret@127.0.0.1:1", "", "'foo://***@127.0.0.1:1'"},
      {"from the environment", "", "foo://user:s3cret@127.0.0.1:1", "'foo://***@127.0.0.1:1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.envProxy.empty()) ::setenv("http_proxy", c.envProxy.c_str(), 1);
    HttpClient client(std::chrono::seconds(20), stv::HttpOptions{c.proxy, "", ""});
    HttpResponse resp;
    stv::Error err = client.send(Context::background(), get(target, "1"), resp);
    ::unsetenv("http_proxy");
    ASSERT_TRUE(err);
    EXPECT_THAT(err.detail(), ::testing::HasSubstr(c.shown));
    EXPECT_THAT(err.detail(), ::testing::Not(::testing::HasSubstr("s3c")));
  }
}
