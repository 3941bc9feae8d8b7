// The built development server as a process, with s3rver as its storage.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "base/subprocess.hpp"
#include "devserver_fixture.hpp"

using namespace std::chrono_literals;
using stv::json::Value;
using stv::test::AgentClient;
using stv::test::DevServerFixture;

namespace {

// The local address (hex, as /proc/net/tcp writes it) of the socket listening on port.
std::string listeningAddress(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  // The first line of the table holds the column headings, so it is dropped before the loop.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    f >> slot >> local >> remote >> state;
    // The local field is address and port in hex around a colon: in "0100007F:1F90" the colon is
    // at 8, and 1F90 read in base 16 is port 8080. State 0A is LISTEN, so connections already open
    // on the same port are passed over.
    auto colon = local.find(':');
    if (state == "0A" && std::stoi(local.substr(colon + 1), nullptr, 16) == port) return local.substr(0, colon);
  }
  // With no listener the result is empty, which equals no address a test expects.
  return "";
}

// Runs rclone with the remote "stv" made from storage credentials, as the agent configures it.
stv::Captured rclone(const Value& storage, const std::vector<std::string>& args, const std::string& conf) {
  stv::SpawnOptions o;
  // One attempt at both levels makes a refused request fail at once instead of being repeated.
  o.argv = {"rclone", "--config", conf, "--low-level-retries", "1", "--retries", "1"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // The whole environment is passed on except AWS_CA_BUNDLE, because rclone's S3 backend fails on
  // every command when it is set.
  for (const auto& e : stv::currentEnvironment()) {
    if (!e.starts_with("AWS_CA_BUNDLE=")) o.env.push_back(e);
  }
  // rclone takes a remote's options from variables named RCLONE_CONFIG_, remote, option, so "stv"
  // needs no entry in the config file: storage["region"] becomes RCLONE_CONFIG_STV_REGION.
  for (const auto& [name, key] : std::vector<std::pair<std::string, std::string>>{{"PROVIDER", "provider"},
                                                                                  {"ACCESS_KEY_ID", "access_key"},
                                                                                  {"SECRET_ACCESS_KEY", "secret_key"},
                                                                                  {"ENDPOINT", "endpoint"},
                                                                                  {"REGION", "region"}}) {
    o.env.push_back("RCLONE_CONFIG_STV_" + name + "=" + storage[key].get<std::string>());
  }
  o.env.push_back("RCLONE_CONFIG_STV_TYPE=s3");
  // Otherwise rclone may check for the bucket, or try to create it, before an upload.
  o.env.push_back("RCLONE_CONFIG_STV_NO_CHECK_BUCKET=true");
  // The bucket goes into the path of the URL, so no host name made of bucket and endpoint has to
  // resolve.
  o.env.push_back("RCLONE_CONFIG_STV_FORCE_PATH_STYLE=true");
  o.searchPath = true;
  o.pipeStdout = o.pipeStderr = true;
  auto [out, err] = stv::runCaptured(stv::Context::background().withTimeout(60s), o);
  // A failure to run the program is recorded here without ending the test; rclone's own exit
  // status is left for the caller to check.
  EXPECT_FALSE(err) << err.message();
  return out;
}

TEST(DevServerProcess, IssuedCredentialsReachTheComputersPlaceInTheStorage) {
  DevServerFixture srv;
  AgentClient agent(srv.url());
  ASSERT_EQ(agent.enroll(srv.admin().createCode()).status, 200);
  auto a = agent.poll(0, false, true);
  ASSERT_EQ(a.status, 200) << a.body;
  Value storage = a.json()["storage"];
  EXPECT_EQ(storage["bucket"], srv.s3().bucket());
  EXPECT_EQ(storage["endpoint"], srv.s3().endpoint());

  stv::test::TempDir local;
  stv::test::writeText(local / "hello.txt", "hello");
  stv::test::writeText(local / "engine.conf", "");
  // Bucket "b" and prefix "computers/7" give "stv:b/computers/7", under which both commands below
  // work.
  std::string place = "stv:" + storage["bucket"].get<std::string>() + "/" + storage["prefix"].get<std::string>();
  auto up = rclone(storage, {"copyto", local / "hello.txt", place + "/data/hello.txt"}, local / "engine.conf");
  ASSERT_TRUE(up.status.success()) << up.err;
  auto ls = rclone(storage, {"lsf", place + "/data/"}, local / "engine.conf");
  ASSERT_TRUE(ls.status.success()) << ls.err;
  // lsf prints one name per line, so the exact match also proves that nothing else lies in the
  // folder.
  EXPECT_EQ(ls.out, "hello.txt\n");
}

TEST(DevServerProcess, ListensOnLoopbackStopsPromptlyWithAHeldPollAndKeepsItsDataAcrossRestarts) {
  DevServerFixture srv;
  // The kernel prints the address as one 32-bit word, so on a little-endian machine the bytes 7F
  // 00 00 01 appear reversed. A server open on every interface would give 00000000.
  EXPECT_EQ(listeningAddress(srv.port()), "0100007F");  // 127.0.0.1
  EXPECT_EQ(stv::test::modeOf(srv.dataDir() + "/admin-token"), 0600);
  AgentClient agent(srv.url());
  ASSERT_EQ(agent.enroll(srv.admin().createCode("Kept")).status, 200);
  ASSERT_EQ(agent.poll(0, false).status, 200);
  ASSERT_EQ(
      srv.admin().post("/admin/computers/" + agent.computerID() + "/config", R"({"config":{"folders":["/k"]}})").status,
      200);
  ASSERT_EQ(agent.poll(2, false).status, 200);

  // The poll blocks on its own thread. It must still be unanswered after 300 ms, otherwise the
  // stop below would not meet an open request.
  auto held = std::async(std::launch::async, [&] { return agent.poll(2, true); });
  ASSERT_EQ(held.wait_for(300ms), std::future_status::timeout);
  auto started = std::chrono::steady_clock::now();
  stv::ExitStatus st = srv.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);  // well inside the 25-second hold
  EXPECT_TRUE(st.success()) << "exited " << st.exited << " code " << st.code << " signal " << st.signal;
  // The stopping server has to answer the held poll with a 200, not just drop its connection.
  ASSERT_EQ(held.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(held.get().status, 200);

  std::string token = srv.adminToken();
  srv.start();
  EXPECT_EQ(srv.adminToken(), token);
  // The client is built from the URL read after the restart and takes over the first client's id
  // and secret. No new code is redeemed, so the answer can only come from data kept on disk.
  AgentClient again(srv.url());
  again.setIdentity(agent.computerID(), agent.secret());
  Value r = again.poll(0, false).json();
  EXPECT_EQ(r["computer_name"], "Kept");
  EXPECT_EQ(r["config"]["folders"], Value({"/k"}));
}

}  // namespace
