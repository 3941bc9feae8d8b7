// update (fsync included) and get of a state with 5,000 pending files and 30 history entries.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>  // mkdtemp on macOS

#include <filesystem>
#include <string>

#include "../tests/support/state_writer.hpp"
#include "agent/core/state.hpp"

namespace {

std::string makeDir() {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/stv-bench-XXXXXX";
  // mkdtemp writes the unique name over the six X's in place, so it needs tmpl's own writable
  // buffer; the result is copied out before tmpl goes.
  return mkdtemp(tmpl.data());
}

// Fills the state in a single update, so the setup costs one encoding and one durable write
// instead of one per entry.
std::unique_ptr<stv::store> fullStore(const std::string& dir) {
  auto st = stv::loadStore(dir);
  stv::test::StateWriter::update(*st, [](stv::State& s) {
    s.ComputerID = "c0ffee";
    s.Secret = "secret";
    s.Config.Folders = {"/Users/me/Documents", "/Users/me/Pictures"};
    for (int i = 0; i < 5000; i++) {
      std::string rel = "Projects/2026/report-" + std::to_string(i) + ".xlsx";
      s.Pending.push_back({"/Users/me/Documents/" + rel, "data/Users-me-Documents/" + rel, 1765000000 + i});
    }
    for (int i = 0; i < 30; i++) {
      // Each entry goes in at the front, so the one with i = 29 ends up first.
      stv::addToHistory(s, {"backup", "success", 1765000000 + i, 1765000100 + i, 123456789, 4321,
                            "Backed up 4,321 files (117.7 MB)."});
    }
  });
  return st;
}

void BM_Update(benchmark::State& state) {
  std::string dir = makeDir();
  auto st = fullStore(dir);
  std::int64_t n = 0;
  // Only this loop is timed. Changing one integer still encodes and writes the whole state, so the
  // result follows the state's size, not the change's.
  for (auto _ : state) stv::test::StateWriter::update(*st, [&](stv::State& s) { s.ConfigRev = ++n; });
  std::filesystem::remove_all(dir);
}

void BM_Get(benchmark::State& state) {
  std::string dir = makeDir();
  auto st = fullStore(dir);
  // get returns a full copy made under the store's lock; DoNotOptimize keeps the compiler from
  // dropping the unused copy.
  for (auto _ : state) benchmark::DoNotOptimize(st->get());
  std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_Update)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Get)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
