#pragma once
// End-to-end setting: s3rver, the development server and an enrolled agent data folder, with the
// real engine; the agent runs as the built executable or, where its waits must be shrunk, in process.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/state.hpp"
#include "agent/window/ui_info.hpp"
#include "base/subprocess.hpp"
#include "devserver_fixture.hpp"
#include "raw_http.hpp"
#include "state_writer.hpp"
#include "temp_dir.hpp"
#include "window_session.hpp"

namespace stv::test {

inline constexpr const char* kRealEngine = "/usr/bin/rclone";

// Waits up to limit for ok() to hold; gives whether it did.
template <class F>
bool eventually(F ok, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The engine run on the test bucket as the remote "s3x:", to look at what is stored; rc 0 expected.
inline Captured onBucket(const S3Server& s3, const std::vector<std::string>& args) {
  TempDir conf;
  writeText(conf / "empty.conf", "");
  SpawnOptions o;
  o.argv = {kRealEngine, "--config", conf / "empty.conf"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = engineSafeEnvironment();
  for (auto& e : s3.remoteEnv("S3X")) o.env.push_back(e);
  auto [c, err] = runCaptured(Context::background().withTimeout(std::chrono::seconds(60)), o);
  EXPECT_FALSE(err);
  return c;
}

// The keys stored below prefix in the bucket, sorted.
inline std::vector<std::string> storedKeys(const S3Server& s3, const std::string& prefix) {
  auto c = onBucket(s3, {"lsf", "-R", "--files-only", "s3x:" + s3.bucket() + "/" + prefix});
  EXPECT_TRUE(c.status.success()) << c.err;
  std::vector<std::string> keys;
  std::istringstream in(c.out);
  for (std::string l; std::getline(in, l);) keys.push_back(l);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Whether the bucket below prefix holds exactly the files of folder, byte for byte (by checksum);
// otherwise the engine's account of the differences.
inline ::testing::AssertionResult bucketMatches(const S3Server& s3, const std::string& prefix,
                                                const std::string& folder) {
  auto c = onBucket(s3, {"check", folder, "s3x:" + s3.bucket() + "/" + prefix});
  if (c.status.success()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << c.err;
}

// The processes whose parent is pid (the engine runs of an agent).
inline std::vector<pid_t> childPids(pid_t pid) {
  std::vector<pid_t> children;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) children.push_back(std::stoi(name));
  }
  return children;
}

// One computer known to the development server, with its identity written into a data folder.
struct Computer {
  TempDir dir;
  std::string id;

  Computer(DevServerFixture& dev, const std::string& name) {
    AgentClient c(dev.url());
    auto a = c.enroll(dev.admin().createCode(name));
    if (a.status != 200) throw std::runtime_error("enrol: " + a.body);
    id = c.computerID();
    auto st = loadStore(dir.path());
    stv::test::StateWriter::update(*st, [&](State& s) {
      s.ComputerID = c.computerID();
      s.Secret = c.secret();
    });
  }
  State state() const { return loadStore(dir.path())->get(); }
  std::string stateFile() const { return dir / "secure/state.json"; }
  std::string log() const { return readText(dir / "agent.log"); }
};

// The built agent executable ("run"), stopped with SIGTERM when the object ends.
class AgentProcess {
 public:
  // launcher, when given, starts the agent (such as prlimit with its arguments).
  AgentProcess(const Computer& c, const std::string& server, const std::string& engine = kRealEngine,
               const std::vector<std::string>& launcher = {}) {
    SpawnOptions o;
    o.argv = launcher;
    o.argv.insert(o.argv.end(), {STV_AGENT_EXE, "run"});
    o.env = engineSafeEnvironment();
    setEnv(o.env, "STV_AGENT_DIR=" + c.dir.path());
    setEnv(o.env, "STV_SERVER=" + server);
    setEnv(o.env, "STV_ENGINE=" + engine);
    setEnv(o.env, "STV_NO_UPDATE=1");
    auto [p, err] = Subprocess::start(o);
    if (err) throw std::runtime_error("agent: " + err.message());
    proc_ = std::move(p);
  }
  ~AgentProcess() {
    if (!proc_) return;
    ::kill(proc_->pid(), SIGTERM);
    proc_->wait(Context::background());
  }
  pid_t pid() const { return proc_->pid(); }
  // SIGKILL to the agent and its engine children, as a power loss would end them.
  void killHard() {
    std::vector<pid_t> children = childPids(proc_->pid());
    ::kill(proc_->pid(), SIGKILL);
    for (pid_t c : children) ::kill(c, SIGKILL);
    proc_->wait(Context::background());
    proc_.reset();
  }

 private:
  static void setEnv(std::vector<std::string>& env, const std::string& entry) {
    auto name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    env.push_back(entry);
  }
  std::unique_ptr<Subprocess> proc_;
};

// Gives the computer settings through the admin API.
inline void setSettings(AdminClient& admin, const std::string& computerID, const json::Value& config) {
  auto a = admin.post("/admin/computers/" + computerID + "/config", json::Value{{"config", config}}.dump());
  EXPECT_EQ(a.status, 200) << a.body;
}

// The job the server ordered with commandID, once its status is not notStatus; null when that did
// not happen within limit.
inline json::Value jobOfCommand(AdminClient& admin, const std::string& computerID, const std::string& commandID,
                                const std::string& notStatus = "running",
                                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  json::Value found;
  eventually(
      [&] {
        const json::Value doc = admin.get("/admin/computers/" + computerID + "/jobs").json();
        if (!doc.is_object() || !doc["jobs"].is_array()) return false;
        for (const auto& j : doc["jobs"]) {
          if (j.value("command_id", "") == commandID && j.value("status", "") != notStatus) {
            found = j;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

// A request to the window of the agent whose data folder is dir, as its page sends it, once the
// window is up; status 0 when it never was.
inline RawAnswer windowRequest(const std::string& dir, const std::string& method, const std::string& target,
                               const std::string& body = "") {
  uiInfoRead ui;
  if (!eventually([&] { return (ui = readUIInfo(dir)).ok; })) return {};
  std::string host = "127.0.0.1:" + std::to_string(ui.port);
  WindowSession w;
  if (!eventually([&] { return !(w = windowSession(ui.port, ui.token)).base.empty(); })) return {};
  HeaderList h{{"Host", host}, {"Cookie", w.cookie}};
  if (method == "POST") h.emplace_back("Origin", "http://" + host);
  return rawExchange(ui.port, rawRequest(method, w.at(target), h, body));
}

inline int windowPost(const Computer& c, const std::string& target, const std::string& body) {
  return windowRequest(c.dir.path(), "POST", target, body).status;
}

// What the window shows (its state snapshot); null when it does not answer.
inline json::Value windowState(const Computer& c) {
  return json::parse(windowRequest(c.dir.path(), "GET", "/api/state").body).value_or(json::Value());
}

}  // namespace stv::test
