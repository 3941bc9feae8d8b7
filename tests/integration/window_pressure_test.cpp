// The window under pressure from other programs, with the built agent, the development server,
// s3rver and the real engine: whatever crowds the window's port, backups go on and are reported.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "agent/machine/paths.hpp"
#include "agent_e2e.hpp"
#include "base/fd_limit.hpp"

using namespace std::chrono_literals;
using stv::test::AgentProcess;
using stv::test::Computer;
using stv::test::DevServerFixture;
using stv::test::RawConn;
using stv::test::writeText;

TEST(WindowPressure, WithAMacsDescriptorLimitHundredsOfIdleSocketsLeaveBackupsAndTheirReportsAlone) {
  ::unsetenv("AWS_CA_BUNDLE");
  stv::raiseOpenFileLimit();
  DevServerFixture dev;
  Computer c(dev, "Crowded");
  const std::string docs = c.dir / "Docs";
  for (int i = 0; i < 20; i++) writeText(docs + "/" + std::to_string(i) + ".txt", std::string(1000, 'a' + i % 26));
  stv::test::setSettings(dev.admin(), c.id, {{"enabled", false}, {"folders", {docs}}});
  // macOS gives a program 256 descriptors; here the agent cannot raise that either.
  AgentProcess agent(c, dev.url(), stv::test::kRealEngine, {"/usr/bin/prlimit", "--nofile=256:256", "--"});
  stv::uiInfoRead ui;
  ASSERT_TRUE(stv::test::eventually([&] { return (ui = stv::readUIInfo(c.dir.path())).ok; })) << c.log();
  ASSERT_TRUE(stv::test::eventually([&] { return c.state().Config.Folders.size() == 1; })) << c.log();

  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 400; i++) idle.push_back(std::make_unique<RawConn>(ui.port));

  const std::string command = dev.admin().command(c.id, "backup_now").value("id", "");
  const stv::json::Value job = stv::test::jobOfCommand(dev.admin(), c.id, command, "running", 90s);
  ASSERT_FALSE(job.is_null()) << "the report never reached the server\n" << c.log();
  EXPECT_EQ(job.value("status", ""), "success") << job.dump();
  EXPECT_TRUE(bucketMatches(dev.s3(), "computers/" + c.id + "/data/" + stv::pathToKey("darwin", docs).first, docs));
  // A person's browser still gets in.
  EXPECT_TRUE(stv::test::windowState(c).is_object());
}
