#pragma once
// Runs the launchctl stand-in of platform/linux with its state in a folder of the test's own, and
// boots out whatever is still loaded there when the object ends.
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/subprocess.hpp"
#include "temp_dir.hpp"

namespace stv::test {

inline std::string platformTools() { return std::string(STV_SOURCE_DIR) + "/platform/linux"; }

class StandInLaunchd {
 public:
  // env: the environment launchctl is called with; the stand-ins come first on its PATH.
  explicit StandInLaunchd(std::vector<std::string> env) : env_(std::move(env)) {
    std::string path = platformTools();
    for (auto& e : env_) {
      if (e.rfind("PATH=", 0) == 0) path.append(":").append(e, 5);
    }
    set("PATH=" + path);
    set("STV_LAUNCHD_DIR=" + state());
    set("STV_LAUNCHD_THROTTLE=0.1");
  }
  ~StandInLaunchd() {
    if (!std::filesystem::exists(state())) return;
    for (const auto& e : std::filesystem::directory_iterator(state())) {
      if (e.path().extension() == ".pid") run({"bootout", domain() + "/" + e.path().stem().string()});
    }
  }
  StandInLaunchd(const StandInLaunchd&) = delete;
  StandInLaunchd& operator=(const StandInLaunchd&) = delete;

  // Replaces or adds NAME=value in launchctl's environment.
  void set(const std::string& entry) {
    auto name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env_, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    env_.push_back(entry);
  }
  void unset(const std::string& name) {
    std::erase_if(env_, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
  }

  static std::string domain() { return "gui/" + std::to_string(::getuid()); }
  std::string state() const { return dir_ / "launchd"; }

  // Runs a tool of platform/linux (launchctl unless named) with args.
  Captured run(const std::vector<std::string>& args, const std::string& tool = "launchctl") const {
    std::vector<std::string> argv{platformTools() + "/" + tool};
    argv.insert(argv.end(), args.begin(), args.end());
    return exec(argv);
  }

  // Runs any program in launchctl's environment, as a person at this Mac would.
  Captured exec(const std::vector<std::string>& argv) const {
    auto [c, err] = runCaptured(Context::background(), options(argv));
    if (err) c.err = err.message();
    return c;
  }

  // What starts argv in launchctl's environment, its output piped.
  SpawnOptions options(const std::vector<std::string>& argv) const {
    SpawnOptions o;
    o.argv = argv;
    o.env = env_;
    o.pipeStdout = o.pipeStderr = true;
    return o;
  }

  // The pid of label's program as the supervisor recorded it.
  std::optional<pid_t> programPid(const std::string& label) const {
    auto text = readText(state() + "/" + label + ".child");
    if (text.empty()) return std::nullopt;
    return static_cast<pid_t>(std::stol(text));
  }
  bool loaded(const std::string& label) const { return std::filesystem::exists(state() + "/" + label + ".pid"); }

 private:
  TempDir dir_;
  std::vector<std::string> env_;
};

}  // namespace stv::test
