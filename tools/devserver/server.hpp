#pragma once
// The development management server: the stored model behind the agent and admin APIs on one
// HTTP listener.
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "devserver/faults.hpp"
#include "devserver/model.hpp"
#include "devserver/options.hpp"

namespace stv::dev {

struct Services;

class DevServer {
 public:
  explicit DevServer(Options opts, NowFn now = unixNow);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Prepares the data folder, reads what was stored and starts listening.
  Error start();
  // Answers held polls, stops listening and waits for the handlers; safe to call twice.
  void stop();

  int port() const { return port_; }
  std::string url() const;
  const std::string& adminToken() const { return token_; }

 private:
  void configure();
  void logAccess();

  Options opts_;
  Logger log_;
  Model model_;
  Faults faults_;
  std::string token_;
  Context stop_ = Context::background();
  std::unique_ptr<Services> services_;
  httplib::Server http_;
  std::thread listener_;
  int port_ = 0;
  int listenFd_ = -1;
};

}  // namespace stv::dev
