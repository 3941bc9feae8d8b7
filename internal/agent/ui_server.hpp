#pragma once
// The window server: its port and token, ui.json, the route table and the serving task.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"

namespace httplib {
struct Response;
}

namespace stv {

class Agent;
class LoopbackServer;
struct UIRequest;

struct UIOptions {
  int firstPort = 47615;
  int portCount = 20;
  Clock::duration headTimeout = std::chrono::seconds(10);
  // The library's keep-alive wait between two requests of a connection.
  Clock::duration idle = std::chrono::seconds(5);
};

class UIServer {
 public:
  explicit UIServer(Agent& agent);
  // Stops serving and waits for the running handlers.
  ~UIServer();
  UIServer(const UIServer&) = delete;
  UIServer& operator=(const UIServer&) = delete;

  // Listens on the first free port, writes ui.json and serves in a task of its own.
  Error start(const UIOptions& opts);

  int port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  void routes();
  void dispatch(const UIRequest& req, httplib::Response& res);
  Agent& agent_;
  Context stop_ = Context::background();
  std::unique_ptr<LoopbackServer> http_;
  std::thread serving_;
  int port_ = 0;
  std::string token_;
};

}  // namespace stv
