// The agent built from this repository against the development server: enrolment, polls,
// settings, credentials, commands and reports, first in-process, then as the built executable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include "agent/agent.hpp"
#include "agent/jobs/jobs.hpp"
#include "base/subprocess.hpp"
#include "devserver_fixture.hpp"

using namespace std::chrono_literals;
using stv::json::Value;
using stv::test::DevServerFixture;

namespace {

// Waits up to 30 seconds for pred.
bool eventually(const std::function<bool()>& pred) {
  auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

Value firstJob(stv::test::AdminClient& admin, const std::string& id) {
  Value jobs = admin.get("/admin/computers/" + id + "/jobs").json()["jobs"];
  return jobs.is_array() && !jobs.empty() ? jobs[0] : Value();
}

TEST(DevServerWithAgent, EnrolPollSettingsCommandsAndReports) {
  // A short hold, so that the poll carrying a job's progress follows the held one soon.
  DevServerFixture srv({"--poll-hold", "3"});
  auto& admin = srv.admin();
  stv::test::TempDir agentDir, home;
  ASSERT_EQ(::mkdir((home / "Documents").c_str(), 0755), 0);
  ::setenv("STV_AGENT_DIR", agentDir.path().c_str(), 1);
  ::setenv("STV_SERVER", srv.url().c_str(), 1);
  std::string id;
  {
    stv::AgentOptions options{stv::readSettings(), {}, {}};
    options.settings.engine = "rclone";  // for the backup command below
    auto [agent, err] = stv::New(options);
    ASSERT_FALSE(err) << err.message();
    stv::Context stop = stv::Context::background().child();
    std::thread run([&, a = agent.get()] { (void)a->Run(stop); });  // Run never fails

    ASSERT_FALSE(agent->Connect(admin.createCode("Agent Mac")));
    id = agent->parts().state().get().ComputerID;
    EXPECT_TRUE(eventually([a = agent.get()] {
      auto s = a->parts().state().get();
      return s.ComputerName == "Agent Mac" && s.OrgName == "Local development" && s.ConfigRev == 1;
    }));
    Value view = admin.get("/admin/computers/" + id).json();
    EXPECT_EQ(view["online"], true);
    EXPECT_EQ(view["state"]["os"], "darwin");
    EXPECT_EQ(view["state"]["version"], "1.0.0");

    // Settings reach the agent while its poll is held.
    Value settings = {{"config", {{"enabled", true}, {"folders", {home.path()}}, {"mode", "interval"}}},
                      {"place", "Lab"}};
    ASSERT_EQ(admin.post("/admin/computers/" + id + "/config", settings.dump()).status, 200);
    EXPECT_TRUE(eventually([&, a = agent.get()] {
      auto s = a->parts().state().get();
      return s.ConfigRev == 2 && s.Config.Folders == std::vector<std::string>{home.path()} && s.Place == "Lab" &&
             s.Config.Mode == "interval";
    }));

    auto [creds, credsErr] = agent->parts().runner().freshCreds(stv::Context::background());
    ASSERT_FALSE(credsErr) << credsErr.message();
    EXPECT_EQ(creds.Prefix, "computers/" + id);
    EXPECT_EQ(creds.Endpoint, srv.s3().endpoint());
    EXPECT_EQ(creds.Bucket, srv.s3().bucket());

    // A backup command becomes a job of the agent's worker, reported with the command's identity.
    std::string commandID = admin.command(id, "backup_now")["id"];
    Value done;
    EXPECT_TRUE(eventually([&] {
      done = firstJob(admin, id);
      return done.is_object() && done["status"] != "running";
    })) << done.dump();
    EXPECT_EQ(done["type"], "backup");
    EXPECT_EQ(done["trigger"], "admin");
    EXPECT_EQ(done["command_id"], commandID);
    EXPECT_EQ(done["status"], "success") << done.dump();

    stop.cancel();
    run.join();
  }

  // The built executable goes on with the stored identity.
  stv::SpawnOptions o;
  o.argv = {STV_AGENT_EXE, "run"};
  o.env = stv::currentEnvironment();
  auto [proc, err] = stv::Subprocess::start(o);
  ASSERT_FALSE(err) << err.message();
  // The stopped agent's last long poll is still held by the server for up to the 3 s hold; a
  // command queued now would leave with that answer and never reach anyone.
  std::this_thread::sleep_for(4s);

  std::string reqID = admin.command(id, "list_dir", {{"path", home.path()}})["params"]["req_id"];
  stv::test::Answer listing;
  EXPECT_TRUE(eventually([&] {
    listing = admin.get("/admin/computers/" + id + "/listings/" + reqID);
    return listing.status == 200;
  })) << listing.body;
  Value entries = listing.json()["entries"];
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["name"], "Documents");

  // Removing the computer disconnects the agent: its stored identity is emptied.
  ASSERT_EQ(admin.del("/admin/computers/" + id).status, 200);
  EXPECT_TRUE(eventually([&] {
    Value state = stv::json::parse(stv::test::readText(agentDir / "secure/state.json")).value_or(Value());
    return state.is_object() && state["computer_id"] == "" && state["computer_name"] == "Agent Mac";
  }));

  stv::Context ended = stv::Context::background().child();
  ended.cancel();
  EXPECT_TRUE(proc->wait(ended, 10s).success());
}

}  // namespace
