// The working stand-ins for the macOS programs in platform/linux: launchctl keeps a property list's
// program running, open, osascript and xattr do their small parts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent_e2e.hpp"
#include "agent/service.hpp"
#include "standin_launchd.hpp"

using namespace std::chrono_literals;
using stv::test::eventually;
using stv::test::readText;
using stv::test::StandInLaunchd;
using stv::test::TempDir;
using stv::test::writeText;

namespace {

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 && readText("/proc/" + std::to_string(pid) + "/stat").find(") Z") == std::string::npos; }

class LaunchctlStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder name with the characters the property list must escape.
    folder = dir / "Stavenor & <Co>";
    std::filesystem::create_directories(folder);
    program = folder + "/prog";
    // Records each start; ends with status 3 while the stop file exists, else runs until stopped,
    // with a child of its own that must go with it.
    writeText(program, "#!/bin/sh\n"
                       "echo \"$$ $* STV_SERVICE=$STV_SERVICE\" >> '" + dir / "starts" + "'\n"
                       "echo \"to stderr $$\" >&2\n"
                       "echo \"to stdout $$\"\n"
                       "[ -e '" + dir / "exit3" + "' ] && exit 3\n"
                       "sleep 60 &\n"
                       "echo $! > '" + dir / "grandchild" + "'\n"
                       "wait\n");
    ::chmod(program.c_str(), 0755);
    plist = dir / "com.stavenor.backup.plist";
    writeText(plist, stv::servicePlist(program, folder + "/service.log"));
  }

  std::vector<std::string> starts() const {
    std::vector<std::string> lines;
    std::istringstream in(readText(dir / "starts"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::string target() const { return launchd.domain() + "/" + kLabel; }

  static constexpr const char* kLabel = stv::kServiceLabel;
  TempDir dir;
  std::string folder, program, plist;
  StandInLaunchd launchd{stv::currentEnvironment()};
};

TEST_F(LaunchctlStandIn, BootstrapStartsTheProgramAndKeepsItAliveUntilBootout) {
  auto b = launchd.run({"bootstrap", launchd.domain(), plist});
  ASSERT_TRUE(b.status.success()) << b.err;
  auto first = launchd.programPid(kLabel);
  ASSERT_TRUE(first);
  ASSERT_TRUE(eventually([&] { return starts().size() == 1; }, 5s));
  EXPECT_EQ(starts()[0], std::to_string(*first) + " service STV_SERVICE=1");
  EXPECT_TRUE(eventually([&] { return readText(folder + "/service.log").find("to stderr") != std::string::npos; }, 5s));
  EXPECT_EQ(readText(folder + "/service.log").find("to stdout"), std::string::npos);

  auto again = launchd.run({"bootstrap", launchd.domain(), plist});
  EXPECT_FALSE(again.status.success()) << "a loaded service is not started twice";

  // Killed: started again, and standard error is appended to.
  ::kill(*first, SIGKILL);
  ASSERT_TRUE(eventually([&] { return starts().size() == 2; }, 5s));
  auto second = launchd.programPid(kLabel);
  EXPECT_NE(second, first);
  EXPECT_TRUE(eventually([&] { return readText(folder + "/service.log").find("to stderr " + std::to_string(*second)) != std::string::npos; }, 5s));
  EXPECT_NE(readText(folder + "/service.log").find("to stderr " + std::to_string(*first)), std::string::npos);

  // An exit with a status is restarted the same way.
  writeText(dir / "exit3", "");
  std::filesystem::remove(dir / "grandchild");
  ::kill(*second, SIGKILL);
  ASSERT_TRUE(eventually([&] { return starts().size() >= 4; }, 5s)) << "restarted after exit 3 as well";
  std::filesystem::remove(dir / "exit3");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / "grandchild"); }, 5s));
  auto running = launchd.programPid(kLabel);
  pid_t grandchild = std::stoi(readText(dir / "grandchild"));

  auto out = launchd.run({"print", target()});
  EXPECT_TRUE(out.status.success());
  EXPECT_NE(out.out.find("pid = " + std::to_string(*running)), std::string::npos) << out.out;

  auto o = launchd.run({"bootout", target()});
  EXPECT_TRUE(o.status.success()) << o.err;
  EXPECT_FALSE(launchd.loaded(kLabel));
  EXPECT_TRUE(eventually([&] { return !alive(*running) && !alive(grandchild); }, 5s)) << "the whole group stops";
  auto count = starts().size();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(starts().size(), count) << "nothing is restarted after bootout";
  EXPECT_FALSE(launchd.run({"print", target()}).status.success());
}

TEST_F(LaunchctlStandIn, LoadWBehavesLikeBootstrap) {
  auto l = launchd.run({"load", "-w", plist});
  ASSERT_TRUE(l.status.success()) << l.err;
  ASSERT_TRUE(eventually([&] { return starts().size() == 1; }, 5s));
  EXPECT_EQ(starts()[0].substr(starts()[0].find(' ')), " service STV_SERVICE=1");
  EXPECT_TRUE(launchd.run({"bootout", target()}).status.success());
}

TEST_F(LaunchctlStandIn, RefusesWhatLaunchdWouldRefuse) {
  const std::string other = "gui/" + std::to_string(::getuid() + 1);
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"another user's domain", {"bootstrap", other, plist}},
      {"a missing property list", {"bootstrap", launchd.domain(), dir / "none.plist"}},
      {"load without -w", {"load", plist}},
      {"bootout of a service not loaded", {"bootout", target()}},
      {"bootout in another user's domain", {"bootout", other + "/" + kLabel}},
      {"an unknown command", {"kickstart", target()}},
  };
  for (const auto& c : cases) {
    auto r = launchd.run(c.args);
    EXPECT_FALSE(r.status.success()) << c.what;
    EXPECT_FALSE(r.err.empty()) << c.what;
  }
  EXPECT_TRUE(starts().empty());
  EXPECT_FALSE(launchd.loaded(kLabel));
}

TEST_F(LaunchctlStandIn, GivesUpWhenTheProgramIsGone) {
  ASSERT_TRUE(launchd.run({"bootstrap", launchd.domain(), plist}).status.success());
  ASSERT_TRUE(eventually([&] { return starts().size() == 1; }, 5s));
  auto pid = launchd.programPid(kLabel);
  std::filesystem::remove(program);
  ::kill(*pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !launchd.loaded(kLabel); }, 5s));
  EXPECT_EQ(starts().size(), 1u);
}

TEST(OtherStandIns, DoTheirSmallParts) {
  StandInLaunchd tools(stv::currentEnvironment());
  tools.unset("DISPLAY");
  tools.unset("WAYLAND_DISPLAY");
  const std::string url = "http://127.0.0.1:47615/ui?token=abc";

  auto app = tools.run({"-na", "Google Chrome", "--args", "--app=" + url, "--window-size=1020,700"}, "open");
  EXPECT_TRUE(app.status.success());
  EXPECT_NE(app.out.find(url), std::string::npos) << app.out;
  auto plain = tools.run({url}, "open");
  EXPECT_TRUE(plain.status.success());
  EXPECT_NE(plain.out.find(url), std::string::npos);

  // The message as an argument of the script, with characters that would break a literal.
  const std::string msg = "Could not \"install\": a\\b";
  auto dlg = tools.run({"-e", "on run argv\ndisplay dialog (item 1 of argv)\nend run", msg}, "osascript");
  EXPECT_TRUE(dlg.status.success());
  EXPECT_EQ(dlg.err, msg + "\n");
  auto literal = tools.run({"-e", "display dialog \"Disk full\" with title \"Stavenor Backup\""}, "osascript");
  EXPECT_EQ(literal.err, "Disk full\n");

  TempDir d;
  writeText(d / "f", "x");
  auto x = tools.run({"-d", "com.apple.quarantine", d / "f"}, "xattr");
  EXPECT_TRUE(x.status.success());
  EXPECT_EQ(readText(d / "f"), "x");
}

}  // namespace
