#pragma once
// The one agent of the process: its parts, the loops that run them, and the window.
#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "agent/agent_parts.hpp"
#include "agent/window/ui_server.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace stv {

class Agent {
 public:
  explicit Agent(AgentOptions options) : parts_(std::move(options)) {}
  // Stops the window first (its handlers use the parts), then the loops.
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Starts the window and the loops, and runs until stop ends; never fails.
  Error Run(const Context& stop);

  // Starts the window server; an error when no port is free.
  Error startUI();
  int uiPort() const;
  std::string uiToken() const;
  // The path the window is served under in this run, and the cookie value that admits a browser.
  std::string uiBase() const;
  std::string uiSession() const;

  // Connects the computer with a connection code; the error is a sentence for the user.
  Error Connect(const std::string& code) { return parts_.poll().connect(code); }

  // The components, for the process around the agent (the update trial) and for tests.
  AgentParts& parts() { return parts_; }

 private:
  friend std::pair<std::unique_ptr<Agent>, Error> New(AgentOptions options);
  void stopLoops();

  AgentParts parts_;
  std::unique_ptr<UIServer> ui_;
  // Non-zero once ui_ is set; others may look while Run starts the window.
  std::atomic<int> uiPort_{0};
};

// Builds the agent: makes its data folder, opens the log there (cut when above 5 MiB), loads the state.
std::pair<std::unique_ptr<Agent>, Error> New(AgentOptions options);
// The same from the environment as the process started, with the real waits and ports.
std::pair<std::unique_ptr<Agent>, Error> New();

}  // namespace stv
