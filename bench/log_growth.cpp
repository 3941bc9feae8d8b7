// How big agent.log gets over many backups: what each job and the polls around it write, once into
// a log that is never moved aside and once into one moved aside at the agent's limit.
// bench_log_growth [JOBS [OUTAGE_EVERY]]: JOBS backups (10000), one lost and regained server every
// OUTAGE_EVERY jobs (1; 0 for none).
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>  // mkdtemp on macOS

#include <chrono>
#include <climits>
#include <filesystem>
#include <string>

#include "agent/core/timing.hpp"
#include "base/log.hpp"

namespace {

std::uintmax_t sizeOr0(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

struct Run {
  std::uintmax_t current = 0, previous = 0;
  double nsPerLine = 0;
};

Run run(const std::string& dir, long long limit, long jobs, long outageEvery) {
  const std::string path = dir + "/agent.log";
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".1");
  long lines = 0;
  auto start = std::chrono::steady_clock::now();
  {
    stv::Logger log;
    if (auto err = log.open(path, limit)) {
      fmt::print(stderr, "{}\n", err.message());
      exit(1);
    }
    for (long j = 0; j < jobs; j++) {
      if (outageEvery > 0 && j % outageEvery == 0) {
        log.line("server not reachable: request failed: Couldn't connect to server");
        log.line("server reachable again");
        lines += 2;
      }
      log.logf("backup started (schedule), {} folder(s)", 1 + j % 3);
      log.logf("backup success: Backed up {} files ({:.1f} MB).", 10 + j % 90, 0.1 * static_cast<double>(j % 500));
      lines += 2;
    }
  }
  auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  return {sizeOr0(path), sizeOr0(path + ".1"), ns / static_cast<double>(lines)};
}

}  // namespace

int main(int argc, char** argv) {
  long jobs = argc > 1 ? std::atol(argv[1]) : 10000;
  long outageEvery = argc > 2 ? std::atol(argv[2]) : 1;
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/stv-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl.data());

  Run unbounded = run(dir, LLONG_MAX, jobs, outageEvery);
  Run bounded = run(dir, stv::kLogCutBytes, jobs, outageEvery);
  fmt::print("{} jobs, a lost and regained server every {} job(s)\n", jobs, outageEvery);
  fmt::print("never moved aside:   agent.log {} bytes, {:.0f} ns a line\n", unbounded.current, unbounded.nsPerLine);
  fmt::print("moved aside at {}: agent.log {} + agent.log.1 {} = {} bytes on disk, {:.0f} ns a line\n",
             stv::kLogCutBytes, bounded.current, bounded.previous, bounded.current + bounded.previous,
             bounded.nsPerLine);
  std::filesystem::remove_all(dir);
}
