#pragma once
// An enrolled agent with storage credentials, the scripted fake engine and a server that takes
// job reports and answers polls: the setting of every backup and open-file test.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "agent/machine/paths.hpp"
#include "agent_fixture.hpp"
#include "base/files.hpp"
#include "fake_engine.hpp"
#include "poll_server.hpp"

namespace stv::test {

class JobFixture : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    server.on("POST", "/api/agent/job", FakeServer::reply(200, "{}"));
    enroll();
    Storage s;
    s.Provider = "Other";
    s.Endpoint = "http://127.0.0.1:9";
    s.Bucket = "stv-bucket";
    s.Prefix = "pc-1";
    s.AccessKey = "AK-0";
    s.SecretKey = "SK-0";
    giveCreds(s);
    fake.script("size", R"(out {"count":3,"bytes":4096,"sizeless":0})"
                        "\n");
  }

  // A folder that exists, under the test's directory.
  std::string folder(const std::string& name) {
    std::string p = dir / name;
    EXPECT_FALSE(makeDirs(p, 0755));
    return p;
  }

  void configure(std::vector<std::string> folders, std::int64_t bwLimitKbps = 0) {
    arrange([&](State& s) {
      s.Config.Folders = std::move(folders);
      s.Config.BwLimitKbps = bwLimitKbps;
    });
  }

  static std::string key(const std::string& path) { return pathToKey("darwin", path).first; }

  // An engine statistics line.
  static std::string stats(std::int64_t bytes, std::int64_t files, bool fatal = false) {
    return "err " + std::string(R"({"level":"warning","msg":"stats","stats":{"bytes":)") + std::to_string(bytes) +
           R"(,"totalBytes":)" + std::to_string(bytes) + R"(,"transfers":)" + std::to_string(files) +
           R"(,"errors":0,"fatalError":)" + (fatal ? "true" : "false") + R"(,"speed":10}})" + "\n";
  }
  // An engine error line, about a file when object is not empty.
  static std::string errLine(const std::string& msg, const std::string& object = "") {
    std::string o = object.empty() ? "" : R"(,"object":")" + object + "\"";
    return R"(err {"level":"error","msg":")" + msg + "\"" + o + "}\n";
  }

  std::vector<JobReport> reports() const {
    std::vector<JobReport> out;
    for (const auto& r : server.requests()) {
      if (r.path != "/api/agent/job") continue;
      JobReport j;
      EXPECT_FALSE(json::decode(r.body, j)) << r.body;
      out.push_back(j);
    }
    return out;
  }
  JobReport finalReport() const {
    auto all = reports();
    if (all.empty()) {
      ADD_FAILURE() << "no job report";
      return {};
    }
    return all.back();
  }

  void backup(Trigger trigger = Trigger::Manual) {
    directRunner().runBackup(bg, jobReq{JobKind::Backup, trigger, "cmd-1", nullptr});
  }

  static std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

  FakeEngine fake;
  PollServer polls{server};
};

}  // namespace stv::test
