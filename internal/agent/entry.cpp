#include "agent/entry.hpp"

#include <signal.h>

#include <cstdio>
#include <thread>

#include "agent/agent.hpp"

namespace stv {

namespace {

// A context cancelled by SIGINT or SIGTERM. The signals are blocked in every thread and taken
// by one waiting thread, so no handler runs at an arbitrary point.
Context stopOnSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Context stop = Context::background();
  std::thread([set, stop] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    stop.cancel();
  }).detach();
  return stop;
}

int agentMode() {
  // Before any thread starts, so that every thread inherits the blocked signals.
  Context stop = stopOnSignals();
  auto [agent, err] = New();
  if (err) return 1;
  // Loops may still use the agent after Run returns; it lives until the process ends.
  Agent* running = agent.release();
  running->Run(stop);
  return 0;
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  // A peer closing a pipe or socket must give an error, not end the process.
  signal(SIGPIPE, SIG_IGN);
  if (!args.empty() && (args[0] == "run" || args[0] == "service")) return agentMode();
  std::fputs("usage: stavenor-agent run|service\n", stderr);
  return 2;
}

}  // namespace stv
