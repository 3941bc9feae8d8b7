#pragma once
// The window server: its port and token, ui.json, the route table and the serving task.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "agent/window/ui_limits.hpp"
#include "base/error.hpp"

namespace stv {

class LoopbackServer;
class WindowBackend;
struct HttpReply;
struct UIRequest;

struct UIOptions {
  int firstPort = 47615;
  int portCount = 20;
  ListenerLimits limits;
};

class UIServer {
 public:
  // Serves the window over backend, which it keeps.
  explicit UIServer(std::unique_ptr<WindowBackend> backend);
  // Stops serving and waits for the running handlers.
  ~UIServer();
  UIServer(const UIServer&) = delete;
  UIServer& operator=(const UIServer&) = delete;

  // Listens on the first free port, writes ui.json and serves in a task of its own.
  Error start(const UIOptions& opts);

  int port() const { return port_; }
  // The lasting token of ui.json: it opens the window, and is never sent back as a cookie.
  const std::string& token() const { return token_; }
  // Where this run serves the window ("/" + random hex + "/"): the cookie is scoped to it, so no
  // other port of the machine ever receives it.
  const std::string& base() const { return base_; }
  // The cookie's value: made at start, never written down, so it ends with this run.
  const std::string& session() const { return session_; }

 private:
  void routes();
  void dispatch(const UIRequest& req, HttpReply& res);
  std::unique_ptr<WindowBackend> backend_;
  std::unique_ptr<LoopbackServer> http_;
  std::thread serving_;
  int port_ = 0;
  std::string token_;
  std::string base_;
  std::string session_;
};

}  // namespace stv
