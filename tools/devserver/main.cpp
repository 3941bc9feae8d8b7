// stavenor-devserver: a local management server for development, demos and end-to-end tests.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "base/files.hpp"
#include "devserver/admin_token.hpp"
#include "devserver/options.hpp"
#include "devserver/server.hpp"

int main(int argc, char** argv) {
  using namespace stv::dev;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto [opts, err] = parseOptions(args, stv::envOrEmpty);
  if (err) {
    std::fprintf(stderr, "stavenor-devserver: %s\n%s", err.message().c_str(), kUsage);
    return 2;
  }

  // Signals are taken by sigwait below; every thread started from here on inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Every held poll is an open connection: a fleet needs more than the usual 1024.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  DevServer server(opts);
  if (auto startErr = server.start()) {
    std::fprintf(stderr, "stavenor-devserver: %s\n", startErr.message().c_str());
    return 1;
  }
  std::printf("stavenor-devserver listening on %s\n", server.url().c_str());
  std::printf("admin token: %s (kept in %s)\n", server.adminToken().c_str(),
              stv::joinPath(opts.dataDir, kAdminTokenFile).c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  server.stop();
  return 0;
}
