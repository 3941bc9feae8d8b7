// The backup listing over long engine listings:
//   BM_ListingPeakMemory/N   N entries with long names (some 300 bytes each), printed by a stand-in
//                            engine (cat), through listBackup: the rows given, the listing's size,
//                            and how far the process's peak resident memory rises above its size
//                            before the run
// A folder of many files on a real S3 server, named by STV_BENCH_S3_ENDPOINT, STV_BENCH_S3_BUCKET,
// STV_BENCH_S3_AREA (the storage prefix) and STV_BENCH_S3_FOLDER (a backup key ending in "/"), with
// s3rver's keys, through rclone (skipped when they are not set):
//   BM_ListingPagesOnS3      the window's way, page by page (5,000 rows at most each): the time to the
//                            first page and to the last, the rows and the pages
//   BM_ListingOneLevelOnS3   the listing of one level alone, as every listing was before pages (its
//                            90 s limit lifted): the time until the engine has given the whole folder
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>  // mkdtemp on macOS

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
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

struct s3Folder {
  stv::Storage storage;
  std::string folder;
};

std::optional<s3Folder> benchFolder() {
  const char* endpoint = std::getenv("STV_BENCH_S3_ENDPOINT");
  const char* bucket = std::getenv("STV_BENCH_S3_BUCKET");
  const char* area = std::getenv("STV_BENCH_S3_AREA");
  const char* folder = std::getenv("STV_BENCH_S3_FOLDER");
  if (!endpoint || !bucket || !area || !folder) return std::nullopt;
  s3Folder f;
  f.storage.Provider = "Other";
  f.storage.Endpoint = endpoint;
  f.storage.Region = "us-east-1";
  f.storage.Bucket = bucket;
  f.storage.Prefix = area;
  f.storage.AccessKey = "S3RVER";  // s3rver's own test keys
  f.storage.SecretKey = "S3RVER";
  f.folder = folder;
  return f;
}

// An agent that runs Debian's rclone on the storage of f.
std::unique_ptr<stv::Agent> agentOn(const s3Folder& f, const std::string& dir, const stv::Timing& timing) {
  ::unsetenv("AWS_CA_BUNDLE");  // breaks every S3 command of rclone
  ::setenv("STV_ENGINE", "rclone", 1);
  stv::Settings settings;
  settings.dataDir = dir;
  settings.engine = stv::readSettings().engine;
  auto agent = std::make_unique<stv::Agent>(stv::AgentOptions{settings, timing, {}});
  stv::PollResp answer;  // the credentials as a poll answer brings them
  answer.Storage = f.storage;
  (void)agent->parts().link().applyAnswer(answer, agent->parts().link().identity());
  return agent;
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ListingPagesOnS3(benchmark::State& state) {
  auto f = benchFolder();
  if (!f) return state.SkipWithError("STV_BENCH_S3_* not set");
  const std::string dir = makeDir();
  auto agent = agentOn(*f, dir, stv::Timing{});
  double first = 0, all = 0;
  std::size_t rows = 0, pages = 0;
  for (auto _ : state) {
    stv::ListingAsk ask;
    ask.prefix = f->folder;
    rows = pages = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
      auto [page, versioned, err] = agent->parts().runner().listBackup(stv::Context::background(), ask);
      if (err) return state.SkipWithError(err.message().c_str());
      if (pages++ == 0) first = secondsSince(t0);
      rows += page.rows.size();
      if (page.next.empty()) break;
      ask.after = page.next;
    }
    all = secondsSince(t0);
  }
  state.counters["first_page_s"] = first;
  state.counters["all_s"] = all;
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["pages"] = static_cast<double>(pages);
  agent.reset();
  ::unsetenv("STV_ENGINE");
  std::filesystem::remove_all(dir);
}

void BM_ListingOneLevelOnS3(benchmark::State& state) {
  auto f = benchFolder();
  if (!f) return state.SkipWithError("STV_BENCH_S3_* not set");
  const std::string dir = makeDir();
  stv::Timing timing;
  timing.listingTimeout = std::chrono::minutes(30);
  auto agent = agentOn(*f, dir, timing);
  double whole = 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto [r, err] = agent->parts().engine().list(stv::Context::background(), f->storage, f->folder, 0);
    if (err) return state.SkipWithError(err.message().c_str());
    whole = secondsSince(t0);
    rows = r.size();
  }
  state.counters["whole_s"] = whole;
  state.counters["rows_kept"] = static_cast<double>(rows);
  agent.reset();
  ::unsetenv("STV_ENGINE");
  std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_ListingPagesOnS3)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ListingOneLevelOnS3)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
// Below and far above 16 MiB of listing.
BENCHMARK(BM_ListingPeakMemory)->Arg(50'000)->Arg(150'000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
