// What every state report costs from this side: the inventory (kept part cached, addresses
// scanned afresh), the volume list, and a large folder listing for the browser.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>  // mkdtemp on macOS

#include <filesystem>
#include <string>

#include "agent/machine/fs_unix.hpp"
#include "agent/machine/listdir.hpp"
#include "agent/machine/sysinfo.hpp"

namespace {

void BM_SystemInfo(benchmark::State& state) {
  stv::systemInfo(std::nullopt);  // the first call runs the external programs
  for (auto _ : state) benchmark::DoNotOptimize(stv::systemInfo(std::nullopt));
}
BENCHMARK(BM_SystemInfo);

void BM_ListVolumes(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(stv::listVolumes());
}
BENCHMARK(BM_ListVolumes);

void BM_ListDir5000Folders(benchmark::State& state) {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/stv-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl.data());
  for (int i = 0; i < 5000; i++) ::mkdir((dir + "/Folder " + std::to_string(i)).c_str(), 0755);
  for (auto _ : state) benchmark::DoNotOptimize(stv::listDir(dir));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ListDir5000Folders)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
