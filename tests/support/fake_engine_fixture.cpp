/*
 * Steers the fake engine through environment variables and files in a temporary folder: scripts go
 * in, and the recorded runs are parsed back out. The variables belong to the whole process, so two
 * objects alive at once would overwrite each other's.
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "fake_engine.hpp"

namespace stv::test {

FakeEngine::FakeEngine() {
  ::setenv("STV_ENGINE", STV_FAKE_ENGINE, 1);
  ::setenv("FAKE_ENGINE_SCRIPT", (dir_ / "script").c_str(), 1);
  ::setenv("FAKE_ENGINE_RECORD", (dir_ / "record.json").c_str(), 1);
  script("");
}

FakeEngine::~FakeEngine() {
  ::unsetenv("STV_ENGINE");
  ::unsetenv("FAKE_ENGINE_SCRIPT");
  ::unsetenv("FAKE_ENGINE_RECORD");
}

void FakeEngine::script(const std::string& text) { writeText(dir_ / "script", text); }

// This file takes the place of the common script for that command, and stays in force when
// script(text) is called later.
void FakeEngine::script(const std::string& command, const std::string& text) {
  writeText(dir_ / ("script." + command), text);
}

std::vector<std::vector<std::string>> FakeEngine::runs() const {
  std::vector<std::vector<std::string>> out;
  if (modeOf(dir_ / "record.json.all") < 0) return out;
  std::istringstream in(readText(dir_ / "record.json.all"));
  for (std::string line; std::getline(in, line);)
    out.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
  return out;
}

// Empties runs() and runsOf() only; ran() and lastRun() read record.json, which stays.
void FakeEngine::forgetRuns() { std::filesystem::remove(dir_ / "record.json.all"); }

std::vector<std::vector<std::string>> FakeEngine::runsOf(const std::string& command) const {
  std::vector<std::vector<std::string>> out;
  for (const auto& argv : runs()) {
    // Asked for "sync", the argv "engine --config c sync a" gives "sync a"; runs without that
    // argument are left out.
    auto at = std::find(argv.begin(), argv.end(), command);
    if (at != argv.end()) out.emplace_back(at, argv.end());
  }
  return out;
}

bool FakeEngine::ran() const { return modeOf(dir_ / "record.json") >= 0; }

FakeEngine::Run FakeEngine::lastRun() const {
  auto doc = nlohmann::json::parse(readText(dir_ / "record.json"));
  return Run{doc["argv"].get<std::vector<std::string>>(), doc["env"].get<std::vector<std::string>>()};
}

}  // namespace stv::test
