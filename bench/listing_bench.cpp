// The backup listing over long engine listings:
//   BM_ListingPeakMemory/N   N entries with long names (some 300 bytes each), printed by a stand-in
//                            engine (cat), through listBackup: the rows given, the listing's size,
//                            and how far the process's peak resident memory rises above its size
//                            before the run
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>  // mkdtemp on macOS

#include <filesystem>
#include <fstream>
#include <string>

#include "agent/agent.hpp"

namespace {

std::string makeDir() {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/stv-bench-XXXXXX";
  return mkdtemp(tmpl.data());
}

// A stand-in engine that writes file to its standard output, whatever its arguments.
std::string catEngine(const std::string& dir, const std::string& file) {
  std::string path = dir + "/engine.sh";
  std::ofstream(path) << "#!/bin/sh\nexec cat '" << file << "'\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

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

void BM_ListingPeakMemory(benchmark::State& state) {
  std::string dir = makeDir();
  std::string file = dir + "/listing.json";
  {
    std::ofstream out(file);
    for (std::int64_t i = 0; i < state.range(0); i++) {
      std::string name = fmt::format("Quarterly figures for the northern region, final draft {:06} (reviewed).xlsx", i);
      out << (i ? ",\n" : "[\n")
          << fmt::format(R"({{"Path":"Reports/{0}","Name":"{0}","Size":{1},"ModTime":"2026-01-02T03:04:05.123456789Z",)"
                         R"("IsDir":{2},"Tier":"STANDARD"}})",
                         name, i * 1009, i % 10 == 0 ? "true" : "false");
    }
    out << "\n]\n";
  }
  ::setenv("STV_ENGINE", catEngine(dir, file).c_str(), 1);
  stv::Settings settings;
  settings.dataDir = dir;
  settings.engine = stv::readSettings().engine;
  auto agent = std::make_unique<stv::Agent>(stv::AgentOptions{settings, {}, {}});
  stv::Storage s;
  s.Provider = "Other";
  s.Bucket = "bench-bucket";
  s.Prefix = "pc";
  {
    stv::PollResp answer;  // the credentials as a poll answer brings them
    answer.Storage = s;
    (void)agent->parts().link().applyAnswer(answer, agent->parts().link().identity());
  }
  std::size_t rows = 0;
  resetPeakRss();
  long before = statusKiB("VmRSS");
  for (auto _ : state) {
    auto [r, versioned, err] = agent->parts().runner().listBackup(stv::Context::background(), "data/", 0);
    if (err) fmt::print(stderr, "listBackup: {}\n", err.message());
    rows = r.size();
  }
  state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024;
  state.counters["peak_growth_MiB"] = static_cast<double>(statusKiB("VmHWM") - before) / 1024;
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(file)) / (1 << 20);
  ::unsetenv("STV_ENGINE");
  std::filesystem::remove_all(dir);
}

}  // namespace

// Below and far above 16 MiB of listing.
BENCHMARK(BM_ListingPeakMemory)->Arg(50'000)->Arg(150'000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
