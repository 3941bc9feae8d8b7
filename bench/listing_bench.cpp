// The backup listing over long engine listings:
//   BM_ListingPeakMemory/N   N entries with long names (some 300 bytes each), printed by a stand-in
//                            engine (cat), through listBackup: the rows given, the listing's size,
//                            and how far the process's peak resident memory rises above its size
//                            before the run
// A folder of many files on a real S3 server, named by STV_BENCH_S3_ENDPOINT, STV_BENCH_S3_BUCKET,
// STV_BENCH_S3_AREA (the storage prefix) and STV_BENCH_S3_FOLDER (a backup key ending in "/"), with
// s3rver's keys, through rclone (skipped when they are not set):
//   BM_ListingPagesOnS3      the window's way, page by page (5,000 rows at most each): the time to the
//                            first page and its rows, the time to the last, all rows and the pages
//   BM_ListingOneLevelOnS3   the listing of one level alone, as every listing was before pages (its
//                            90 s limit lifted): the time until the engine has given the whole folder
//   BM_SearchOnS3/q          a search by name through searchBackup, below data/ (q 0 to 2) or below
//                            STV_BENCH_S3_FOLDER (q 3), for "report" (q 0 and 3: a few names, the
//                            whole area read), "file" (q 1: most names, stopped after 500) and
//                            "dir-05" (q 2: folders only): the time to the answer, its rows, more, and
//                            how far peak resident memory rises; made for an area of data/dir-NNN/sub-N/
//                            file-N.txt (100,000 keys) with a report-NNN.txt in every tenth sub-0/
// Storage that keeps versions, with rclone and s3rver with the test versioning (its files on
// /dev/shm when there is one), started here; two areas, of 10 and of 100 versions of each of 1,000
// files in data/F/ (some minutes to fill):
//   BM_VersionedListing/V/asOf/parent  all pages of data/F/ (parent 0) or of data/, which holds
//                            only F/ (parent 1), the latest (asOf 0) or as of a moment after the
//                            last version (asOf 1), as the window asks them: the time to the first
//                            page, to the last, the rows and the pages
//   BM_VersionedBackup/V/later  a backup of one unchanged file into the area of V versions per file
//                            (10,000 or 100,000 versions stored), through runBackup: later 0 counts
//                            the stored size as the first backup of a day does, later 1 is one after
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>  // mkdtemp on macOS

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "agent/agent.hpp"
#include "base/subprocess.hpp"

// Declared by no header on macOS.
extern char** environ;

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
    stv::ListingAsk ask;
    ask.prefix = "data/";
    auto [page, versioned, err] = agent->parts().runner().listBackup(stv::Context::background(), ask);
    if (err) fmt::print(stderr, "listBackup: {}\n", err.message());
    rows = page.rows.size();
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
  std::size_t rows = 0, pages = 0, firstRows = 0;
  for (auto _ : state) {
    stv::ListingAsk ask;
    ask.prefix = f->folder;
    rows = pages = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
      auto [page, versioned, err] = agent->parts().runner().listBackup(stv::Context::background(), ask);
      if (err) return state.SkipWithError(err.message().c_str());
      if (pages++ == 0) {
        first = secondsSince(t0);
        firstRows = page.rows.size();
      }
      rows += page.rows.size();
      if (page.next.empty()) break;
      ask.after = page.next;
    }
    all = secondsSince(t0);
  }
  state.counters["first_page_s"] = first;
  state.counters["first_page_rows"] = static_cast<double>(firstRows);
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

void BM_SearchOnS3(benchmark::State& state) {
  auto f = benchFolder();
  if (!f) return state.SkipWithError("STV_BENCH_S3_* not set");
  const char* texts[] = {"report", "file", "dir-05", "report"};
  const std::string dir = makeDir();
  auto agent = agentOn(*f, dir, stv::Timing{});
  stv::SearchAsk ask{state.range(0) == 3 ? f->folder : "data/", texts[state.range(0)], 0};
  double answered = 0;
  stv::SearchResult found;
  resetPeakRss();
  const long before = statusKiB("VmRSS");
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto [r, versioned, err] = agent->parts().runner().searchBackup(stv::Context::background(), ask);
    if (err) return state.SkipWithError(err.message().c_str());
    answered = secondsSince(t0);
    found = std::move(r);
  }
  state.counters["answer_s"] = answered;
  state.counters["rows"] = static_cast<double>(found.rows.size());
  state.counters["more"] = found.more ? 1 : 0;
  state.counters["peak_growth_MiB"] = static_cast<double>(statusKiB("VmHWM") - before) / 1024;
  agent.reset();
  ::unsetenv("STV_ENGINE");
  std::filesystem::remove_all(dir);
}

}  // namespace

// ---- storage that keeps versions
namespace {

const std::string kSourceDir = std::filesystem::path(__FILE__).parent_path().parent_path().string();

// This process's environment without what breaks the engine, and a remote named name on port.
std::vector<std::string> remoteEnv(const std::string& name, int port) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    if (std::string_view(*e).rfind("AWS_CA_BUNDLE=", 0) != 0) env.emplace_back(*e);
  }
  const std::string p = "RCLONE_CONFIG_" + name + "_";
  for (const std::string kv :
       {"TYPE=s3", "PROVIDER=Other", "ACCESS_KEY_ID=S3RVER", "SECRET_ACCESS_KEY=S3RVER", "FORCE_PATH_STYLE=true"}) {
    env.push_back(p + kv);
  }
  env.push_back(p + "ENDPOINT=http://127.0.0.1:" + std::to_string(port));
  return env;
}

// The versioned s3rver of the benchmarks below, each area filled once.
class versionedStorage {
 public:
  static versionedStorage& get() {
    static versionedStorage s;
    return s;
  }
  ~versionedStorage() {
    if (server_) ::kill(server_->pid(), SIGTERM);
    std::filesystem::remove_all(dir_);
  }
  int port() const { return port_; }
  // The area "pc-V" with V versions of each of 1,000 files in data/F/.
  void fill(int versions) {
    if (filled_.count(versions)) return;
    const std::string files = dir_ + "/files";
    std::filesystem::create_directories(files + "/F");
    for (int i = 0; i < 1000; i++) std::ofstream(fmt::format("{}/F/f{:04}.txt", files, i)) << "v " << i;
    const std::string conf = dir_ + "/empty.conf";
    std::ofstream(conf).flush();
    const auto t0 = std::chrono::steady_clock::now();
    for (int round = 0; round < versions; round++) {
      stv::SpawnOptions o;
      o.argv = {"rclone",
                "--config",
                conf,
                "copy",
                files,
                fmt::format("bench:bench/pc-{}/data", versions),
                "--transfers",
                "32",
                "--checkers",
                "32",
                "--no-check-dest"};
      o.env = remoteEnv("BENCH", port_);
      o.searchPath = true;
      auto [c, err] = stv::runCaptured(stv::Context::background(), o);
      if (err || !c.status.success()) fmt::print(stderr, "filling: {} {}\n", err.message(), c.err);
    }
    fmt::print(stderr, "area pc-{}: {} versions stored in {:.0f} s\n", versions, versions * 1000,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    filled_.insert(versions);
  }

 private:
  versionedStorage() {
    const std::string base =
        std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
    std::string tmpl = base + "/stv-bench-versions-XXXXXX";
    dir_ = mkdtemp(tmpl.data());
    std::filesystem::create_directories(dir_ + "/s3");
    stv::SpawnOptions o;
    o.argv = {"node",
              kSourceDir + "/tests/node/versioned-s3rver.js",
              "-d",
              dir_ + "/s3",
              "-a",
              "127.0.0.1",
              "-p",
              "0",
              "--configure-bucket",
              "bench",
              "--no-vhost-buckets",
              "-s"};
    o.env = remoteEnv("UNUSED", 0);
    o.searchPath = true;
    o.pipeStdout = true;
    auto [p, err] = stv::Subprocess::start(o);
    if (err) throw std::runtime_error("s3rver: " + err.message());
    server_ = std::move(p);
    std::string out;
    const std::string marker = "listening on 127.0.0.1:";
    while (port_ == 0) {
      pollfd fd{server_->stdoutFd(), POLLIN, 0};
      char buf[4096];
      ssize_t n = ::poll(&fd, 1, 30000) > 0 ? ::read(server_->stdoutFd(), buf, sizeof buf) : 0;
      if (n <= 0) throw std::runtime_error("s3rver did not start: " + out);
      out.append(buf, static_cast<std::size_t>(n));
      auto at = out.find(marker);
      if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
        port_ = std::stoi(out.substr(at + marker.size()));
      }
    }
    std::thread([fd = server_->stdoutFd()] {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    }).detach();
  }

  std::string dir_;
  std::unique_ptr<stv::Subprocess> server_;
  int port_ = 0;
  std::set<int> filled_;
};

// An agent with the real engine and credentials for the area of versions versions per file, backing
// up folders.
std::unique_ptr<stv::Agent> versionedAgent(const std::string& dataDir, int versions,
                                           const std::vector<std::string>& folders = {}) {
  ::unsetenv("AWS_CA_BUNDLE");
  ::setenv("STV_ENGINE", "rclone", 1);
  stv::Settings settings = stv::readSettings();
  settings.dataDir = dataDir;
  settings.server = "http://127.0.0.1:1";
  stv::Timing timing;
  // No server answers here: its reports are not what is timed.
  timing.reportBudget = std::chrono::milliseconds(100);
  timing.reportPause = std::chrono::milliseconds(1);
  auto agent = std::make_unique<stv::Agent>(stv::AgentOptions{settings, timing, {}});
  auto& parts = agent->parts();
  stv::PollResp answer;  // as a poll answer brings them
  stv::Storage s;
  s.Provider = "Other";
  s.Endpoint = "http://127.0.0.1:" + std::to_string(versionedStorage::get().port());
  s.Bucket = "bench";
  s.Prefix = fmt::format("pc-{}", versions);
  s.AccessKey = "S3RVER";  // s3rver's own test keys
  s.SecretKey = "S3RVER";
  s.Versioned = true;
  s.ExpiresAt = std::time(nullptr) + 86400;
  answer.Storage = s;
  (void)parts.link().applyAnswer(answer, parts.link().identity());
  if (!folders.empty()) {
    stv::PollResp withSettings;
    withSettings.ConfigRev = 1;
    withSettings.Config = stv::DefaultConfig();
    withSettings.Config->Folders = folders;
    (void)parts.storedSettings().applyFromServer(withSettings, parts.link().identity(), {});
  }
  return agent;
}

void BM_VersionedListing(benchmark::State& state) {
  const int versions = static_cast<int>(state.range(0));
  const bool asOf = state.range(1) != 0, parent = state.range(2) != 0;
  versionedStorage::get().fill(versions);
  const std::string dir = makeDir();
  auto agent = versionedAgent(dir, versions);
  const std::int64_t at = asOf ? std::time(nullptr) + 1 : 0;
  double first = 0, all = 0;
  std::size_t rows = 0, pages = 0;
  for (auto _ : state) {
    stv::ListingAsk ask;
    ask.prefix = parent ? "data/" : "data/F/";
    ask.at = at;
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
  state.counters["pages"] = static_cast<double>(pages);
  state.counters["rows"] = static_cast<double>(rows);
  std::filesystem::remove_all(dir);
}

void BM_VersionedBackup(benchmark::State& state) {
  const int versions = static_cast<int>(state.range(0));
  const bool later = state.range(1) != 0;
  versionedStorage::get().fill(versions);
  const std::string dir = makeDir();
  std::filesystem::create_directories(dir + "/Docs");
  std::ofstream(dir + "/Docs/one.txt") << "unchanged";
  auto agent = versionedAgent(dir + "/agent", versions, {dir + "/Docs"});
  auto& runner = agent->parts().runner();
  auto backup = [&] {
    runner.runBackup(stv::Context::background(), stv::jobReq{stv::JobKind::Backup, stv::Trigger::Manual, "", nullptr});
    auto s = agent->parts().state().get();
    if (s.History.empty() || s.History.front().Status != "success") {
      state.SkipWithError(s.History.empty() ? "no backup" : s.History.front().Message.c_str());
    }
    return s.Stored.Bytes;
  };
  std::int64_t stored = backup();  // the file stored and the size counted
  for (auto _ : state) {
    if (!later) {
      state.PauseTiming();
      runner.records().storedCounted("", -1, 0);  // as on the first backup of a day
      state.ResumeTiming();
    }
    stored = backup();
  }
  state.counters["stored_bytes"] = static_cast<double>(stored);
  std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_ListingPagesOnS3)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ListingOneLevelOnS3)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SearchOnS3)->DenseRange(0, 3)->Iterations(3)->UseRealTime()->Unit(benchmark::kSecond);
// Below and far above 16 MiB of listing.
BENCHMARK(BM_ListingPeakMemory)->Arg(50'000)->Arg(150'000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VersionedListing)
    ->ArgNames({"versions", "asOf", "parent"})
    ->Args({10, 0, 0})
    ->Args({10, 1, 0})
    ->Args({10, 1, 1})
    ->Args({100, 0, 0})
    ->Args({100, 1, 0})
    ->Args({100, 1, 1})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VersionedBackup)
    ->ArgNames({"versions", "later"})
    ->Args({10, 0})
    ->Args({10, 1})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
