#pragma once
// The development server run inside the test process (so that the sanitizers see it), with a
// clock the test moves and clients for both APIs. Header-only: used by tests linking stv_devserver.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "devserver/server.hpp"
#include "devserver_fixture.hpp"
#include "temp_dir.hpp"

namespace stv::test {

class InProcessDevServer : public ::testing::Test {
 protected:
  static constexpr std::int64_t kStart = 1'800'000'000;
  static constexpr std::int64_t kLifetime = 7200;

  // Storage is configured with made-up keys; polls are held for 2 seconds.
  dev::Options options() const {
    dev::Options o;
    o.dataDir = dir / "server";
    o.port = 0;
    o.pollHold = std::chrono::seconds(2);
    o.storage.Endpoint = "http://127.0.0.1:9";
    o.storage.Bucket = "bkt";
    o.storage.AccessKey = "AK";
    o.storage.SecretKey = "SK";
    o.storage.LifetimeSeconds = kLifetime;
    o.storage.Versioned = true;
    return o;
  }

  void SetUp() override { start(options()); }
  void TearDown() override { stopServer(); }

  void start(dev::Options o) {
    server = std::make_unique<dev::DevServer>(std::move(o), [this] { return now.load(); });
    auto err = server->start();
    ASSERT_FALSE(err) << err.message();
    admin = std::make_unique<AdminClient>(server->url(), server->adminToken());
  }

  void stopServer() {
    admin.reset();  // an idle kept-alive connection would hold the server's stop up
    if (server) server->stop();
    server.reset();
  }

  void restart(dev::Options o) {
    stopServer();
    start(std::move(o));
  }

  // A fresh computer enrolled with a new code.
  std::unique_ptr<AgentClient> enrolled(const std::string& name = "") {
    auto agent = std::make_unique<AgentClient>(server->url());
    auto a = agent->enroll(admin->createCode(name));
    EXPECT_EQ(a.status, 200) << a.body;
    return agent;
  }

  std::string dataFile() const { return dir / "server/devserver.json"; }

  TempDir dir;
  std::atomic<std::int64_t> now{kStart};
  std::unique_ptr<dev::DevServer> server;
  std::unique_ptr<AdminClient> admin;
};

}  // namespace stv::test
