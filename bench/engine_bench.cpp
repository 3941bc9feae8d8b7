// The engine log reader and clean:
//   BM_PeakMemory   a log holding a 4 MiB JSON line and a longer line, through engine(): how far
//                   the process's peak resident memory rises above its size before the run
//   BM_LogReader    1 M typical engine JSON lines (statistics, errors, notices) from a file,
//                   fed through a pipe by a stand-in engine (cat), through engine()
//   BM_Clean4MiB    clean on a 4 MiB text full of names to hide
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>  // mkdtemp on macOS

#include <filesystem>
#include <fstream>
#include <string>

#include "agent/core/settings.hpp"
#include "agent/engine/engine_runner.hpp"

namespace {

std::string makeDir() {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/stv-bench-XXXXXX";
  return mkdtemp(tmpl.data());
}

std::string statsLine(int i) {
  return fmt::format(
      R"({{"level":"warning","msg":"\nTransferred:   \t   {0} KiB / 1.2 GiB, 12%, 4.1 MiB/s, ETA 4m\nChecks: 10 / 10, 100%\nTransferred: {1} / 900, 1%\nElapsed time: 3.0s\n","source":"accounting/stats.go:482","stats":{{"bytes":{0},"checks":10,"deletedDirs":0,"deletes":0,"elapsedTime":3.001,"errors":{2},"eta":240,"fatalError":false,"renames":0,"retryError":false,"speed":4299161.6,"totalBytes":1288490188,"totalChecks":10,"totalTransfers":900,"transferTime":2.9,"transfers":{1},"transferring":[{{"bytes":1048576,"eta":2,"group":"global_stats","name":"Projects/2026/report-{1}.xlsx","percentage":40,"size":2621440,"speed":1048576,"speedAvg":1048576}}]}},"time":"2026-12-15T05:35:15.779105+00:00"}})",
      i * 4096, i, i % 50);
}

std::string errorLine(int i) {
  return fmt::format(
      R"({{"level":"error","msg":"Failed to copy: failed to open source object: open /Users/me/Documents/Projects/2026/locked-{0}.txt: permission denied","object":"Projects/2026/locked-{0}.txt","objectType":"*local.Object","source":"operations/operations.go:538","time":"2026-12-15T05:35:15.741095+00:00"}})",
      i);
}

std::string noticeLine(int i) {
  return fmt::format(
      R"({{"level":"warning","msg":"Can't follow symlink without -L/--copy-links","object":"Links/link-{}","objectType":"*local.Object","source":"local/local.go:1025","time":"2026-12-15T05:35:15.741095+00:00"}})",
      i);
}

// A stand-in engine that writes file to its standard error, whatever its arguments.
std::string catEngine(const std::string& dir, const std::string& file) {
  std::string path = dir + "/engine.sh";
  std::ofstream(path) << "#!/bin/sh\nexec cat '" << file << "' >&2\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// Runs the engine that STV_ENGINE names, as the agent reads it.
struct Run {
  stv::Logger log;
  stv::Timing timing;
  stv::EngineRunner runner;
  stv::Storage storage;
  explicit Run(const std::string& dir) : runner(dir, stv::readSettings().engine, "", log, timing) {
    storage.Provider = "Other";
    storage.Bucket = "bench-bucket";
    storage.Prefix = "pc";
  }
  stv::engineResult go(std::int64_t& progressCalls) {
    auto [r, err] = runner.run(stv::Context::background(), storage, {"sync"},
                               [&](auto, auto, auto, const std::string&, double) { progressCalls++; });
    if (err) fmt::print(stderr, "engine: {}\n", err.message());
    return r;
  }
};

// A field of /proc/self/status in KiB (Linux).
long statusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Starts a new peak resident size measurement from the current size (Linux).
void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_PeakMemory(benchmark::State& state) {
  std::string dir = makeDir();
  std::string file = dir + "/log.jsonl";
  {
    std::ofstream out(file);
    std::string filler(4 * 1024 * 1024 - 40, 'm');
    out << R"({"level":"notice","msg":")" << filler << "\"}\n";  // about 4 MiB of JSON: decoded
    out << std::string(6 * 1024 * 1024, 'x') << '\n';            // beyond 4 MiB: dropped
    for (int i = 0; i < 40000; i++) out << (i % 2 ? statsLine(i) : errorLine(i)) << '\n';
  }
  ::setenv("STV_ENGINE", catEngine(dir, file).c_str(), 1);
  Run run(dir);
  std::int64_t calls = 0;
  stv::engineResult r;
  resetPeakRss();
  long before = statusKiB("VmRSS");
  for (auto _ : state) r = run.go(calls);
  state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024;
  state.counters["peak_growth_MiB"] = static_cast<double>(statusKiB("VmHWM") - before) / 1024;
  state.counters["err_lines"] = static_cast<double>(r.errLines.size());
  state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(file)) / (1 << 20);
  ::unsetenv("STV_ENGINE");
  std::filesystem::remove_all(dir);
}

void BM_LogReader(benchmark::State& state) {
  std::string dir = makeDir();
  std::string file = dir + "/log.jsonl";
  {
    std::ofstream out(file);
    for (int i = 0; i < 1000000; i++) {
      int kind = i % 10;
      out << (kind < 5 ? statsLine(i) : kind < 9 ? errorLine(i) : noticeLine(i)) << '\n';
    }
  }
  auto size = static_cast<std::int64_t>(std::filesystem::file_size(file));
  ::setenv("STV_ENGINE", catEngine(dir, file).c_str(), 1);
  Run run(dir);
  std::int64_t calls = 0;
  stv::engineResult r;
  for (auto _ : state) r = run.go(calls);
  state.SetBytesProcessed(size * state.iterations());
  state.counters["lines"] = 1e6;
  state.counters["file_MiB"] = static_cast<double>(size) / (1 << 20);
  state.counters["progress_calls"] = static_cast<double>(calls / state.iterations());
  state.counters["err_lines"] = static_cast<double>(r.errLines.size());
  ::unsetenv("STV_ENGINE");
  std::filesystem::remove_all(dir);
}

void BM_Clean4MiB(benchmark::State& state) {
  stv::Logger log;
  stv::Timing timing;
  stv::EngineRunner runner("", "", "", log, timing);
  stv::Storage s;
  s.Endpoint = "https://objects.example-cloud.net";
  s.Bucket = "acme-backups";
  runner.hideStorage(&s);
  std::string text;
  while (text.size() < (4u << 20)) {
    text +=
        "PUT https://objects.example-cloud.net/acme-backups/pc/data/file.txt via rclone: 403 Forbidden at "
        "s3.eu-central-2.wasabisys.com; ";
  }
  for (auto _ : state) benchmark::DoNotOptimize(runner.clean(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}

}  // namespace

BENCHMARK(BM_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogReader)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Clean4MiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
