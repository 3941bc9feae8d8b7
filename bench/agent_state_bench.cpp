// agentState built and encoded as JSON, as every poll does: with a typical state, and with a
// full open-file queue (5,000 entries, all copied out of the store).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>  // mkdtemp on macOS

#include <filesystem>
#include <string>

#include "../tests/support/state_writer.hpp"
#include "agent/agent.hpp"

namespace {

std::unique_ptr<stv::Agent> makeAgent(int pending) {
  // mkdtemp fills in the X's in place, so the template must be a writable string. setenv copies
  // the result, which therefore outlives tmpl.
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/stv-bench-XXXXXX";
  ::setenv("STV_AGENT_DIR", mkdtemp(tmpl.data()), 1);
  ::setenv("STV_SERVER", "http://127.0.0.1:9", 1);
  auto [agent, err] = stv::New();
  if (err) std::abort();
  stv::test::StateWriter::update(agent->parts().state(), [&](stv::State& s) {
    s.ComputerID = "c0ffee";
    s.Secret = "secret";
    s.Config.Enabled = true;
    s.Config.Folders = {"/Users/me/Documents", "/Users/me/Pictures", "/Volumes/Photos/Library"};
    s.LastRun = 1765000000;
    s.Volumes = {{"/Volumes/Photos/Library", "SER-1"}};
    for (int i = 0; i < pending; i++) {
      std::string rel = "Projects/2026/report-" + std::to_string(i) + ".xlsx";
      // For i = 2 the path ends in "report-2.xlsx" and the time is 1765000002, so no two entries
      // are alike.
      s.Pending.push_back({"/Users/me/Documents/" + rel, "data/Users-me-Documents/" + rel, 1765000000 + i});
    }
    for (int i = 0; i < 30; i++) {
      stv::addToHistory(s, {"backup", "success", 1765000000 + i, 1765000100 + i, 123456789, 4321, "Backed up."});
    }
  });
  agent->parts().jobs().setNotes({"The folder /Users/me/Old is missing."});
  agent->parts().jobs().start(stv::Context::background(), stv::Progress{"0123456789abcdef0123", "backup", 1 << 20,
                                                                        1 << 30, 12, 1e6, "a.txt", 1765000000});
  (void)agent->parts().self().describe();  // the platform queries that run once per process
  // A structured binding is not moved implicitly on return, and a unique_ptr cannot be copied, so
  // the move must be spelled out.
  return std::move(agent);
}

void run(benchmark::State& state, int pending) {
  auto agent = makeAgent(pending);
  // Copied while the agent exists, because the directory is removed only after the agent is gone.
  std::string dir = agent->parts().dir();
  // Only describing and encoding are timed; filling the state happens before the loop.
  // DoNotOptimize keeps the unused result from being optimized away.
  for (auto _ : state) benchmark::DoNotOptimize(stv::json::encode(agent->parts().self().describe()));
  // Destroyed first, so that the agent no longer uses its directory when that is deleted.
  agent.reset();
  std::filesystem::remove_all(dir);
}

void BM_AgentStateTypical(benchmark::State& state) { run(state, 3); }
void BM_AgentStateFullQueue(benchmark::State& state) { run(state, 5000); }

}  // namespace

// Each repetition calls the function anew, with its own agent and directory; only aggregates such
// as mean and median are printed.
BENCHMARK(BM_AgentStateTypical)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_AgentStateFullQueue)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
