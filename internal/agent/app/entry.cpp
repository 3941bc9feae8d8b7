#include "agent/app/entry.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "agent/agent.hpp"
#include "agent/core/version.hpp"
#include "agent/install/app_window.hpp"
#include "agent/install/self_update.hpp"
#include "agent/install/service.hpp"
#include "agent/install/update_trial.hpp"
#include "agent/window/ui_info.hpp"
#include "base/fd_limit.hpp"
#include "base/thread_name.hpp"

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
    nameThisThread("stv-signals");
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    stop.cancel();
  }).detach();
  return stop;
}

// The service started as the previous version of an agent on trial runs the new one in its
// place; the blocked signals carry over and are taken by the new one's waiting thread.
void runTrialInstead(AgentParts& agent, const std::vector<std::string>& args, const Context& stop) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  TrialStart trial = trialAtStart(agent.dir(), kAgentVersion, now, agent.log());
  if (!trial.installedExe.empty()) agent.updater().seams().exePath = trial.installedExe;
  // Asked to stop meanwhile: the signal was taken here and would not reach the new program.
  if (trial.runInstead.empty() || stop.done()) return;
  std::vector<char*> argv{trial.runInstead.data()};
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(trial.runInstead.c_str(), argv.data());
  giveUpTrial(agent.dir(), "could not be started (" + errnoError("exec", errno).message() + ")", agent.log());
}

int agentMode(const std::vector<std::string>& args) {
  // Before any thread starts, so that every thread inherits the blocked signals.
  Context stop = stopOnSignals();
  raiseOpenFileLimit();
  auto [agent, err] = New();
  if (err) return 1;
  if (agent->parts().settings().service) runTrialInstead(agent->parts(), args, stop);
  // Loops may still use the agent after Run returns; it lives until the process ends.
  Agent* running = agent.release();
  (void)running->Run(stop);  // never fails: it returns when stop ends
  return 0;
}

int uninstallMode() {
  uninstall();
  std::puts("Stavenor Backup was removed from this Mac. Backups already stored are kept.");
  return 0;
}

// The app a person opens: (re)installs an agent that does not answer, then opens its window.
int appMode() {
  struct stat st {};
  const bool installed = ::stat(installedBinary().c_str(), &st) == 0;
  const bool answering = !WindowURL(std::chrono::seconds(1)).second;
  if (!answering || !installed) {
    if (auto err = install()) {
      alert("Stavenor Backup could not be installed: " + err.message());
      return 1;
    }
  }
  if (!openWindow()) return 0;
  alert("Stavenor Backup is installed but its window could not be opened. Try opening the app again.");
  return 1;
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  // A peer closing a pipe or socket must give an error, not end the process.
  signal(SIGPIPE, SIG_IGN);
  const std::string first = args.empty() ? "" : args[0];
  if (first == "run" || first == "service") return agentMode(args);
  if (first == "uninstall") return uninstallMode();
  return appMode();
}

}  // namespace stv
