// The self-update end to end: the installed agent runs as a service under the launchctl stand-in,
// the development server offers a newer build of the same sources, and the agent replaces itself
// and comes back as that version, or refuses a false offer and keeps running as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "agent/install/service.hpp"
#include "agent_e2e.hpp"
#include "base/sha256.hpp"
#include "standin_launchd.hpp"
#include "text_search.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using stv::kServiceLabel;
using stv::test::Computer;
using stv::test::DevServerFixture;
using stv::test::eventually;
using stv::test::modeOf;
using stv::test::occurrences;
using stv::test::readText;
using stv::test::StandInLaunchd;
using stv::test::TempDir;

namespace {

const std::string kDownload = "/dl/agent/darwin-amd64";
const std::string kQuestion = "/api/agent/update";

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class UpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(STV_AGENT_EXE, exe);
    ::chmod(exe.c_str(), 0755);
    stv::test::writeText(plist(), stv::servicePlist(exe, computer.dir / "service.log", serviceSettings()));
    launchd.set("HOME=" + home.path());
    launchd.set("STV_AGENT_DIR=" + computer.dir.path());
    launchd.set("STV_SERVER=" + dev.url());
    launchd.set("STV_UPDATE_FIRST=200ms");
    launchd.unset("STV_SERVICE");  // the property list alone sets it
    launchd.unset("STV_NO_UPDATE");
  }
  void TearDown() override { launchd.run({"bootout", target()}); }

  std::string target() const { return launchd.domain() + "/" + kServiceLabel; }
  // What the app puts into the service's definition: the service sees no other environment.
  stv::EnvList serviceSettings() const {
    return {{"STV_AGENT_DIR", computer.dir.path()}, {"STV_SERVER", dev.url()}, {"STV_UPDATE_FIRST", "200ms"}};
  }
  std::string plist() const { return home / "Library/LaunchAgents/com.stavenor.backup.plist"; }

  pid_t startService() {
    auto b = launchd.run({"bootstrap", launchd.domain(), plist()});
    EXPECT_TRUE(b.status.success()) << b.err;
    return launchd.programPid(kServiceLabel).value_or(-1);
  }
  void stopService() { EXPECT_TRUE(launchd.run({"bootout", target()}).status.success()); }

  void offer(const std::string& version, const std::string& url = "", const std::string& sha = "",
             const std::string& file = STV_AGENT_NEXT_EXE) {
    json body = {{"version", version}, {"file", file}, {"url", url}, {"sha256", sha}};
    auto a = dev.admin().post("/admin/update", body.dump());
    ASSERT_EQ(a.status, 200) << a.body;
  }
  // A harmless fault whose use shows that the agent made count requests of path.
  void mark(const std::string& path, int count = 1) {
    auto a = dev.admin().post("/admin/faults", json{{"path", path}, {"delay_ms", 1}, {"count", count}}.dump());
    ASSERT_EQ(a.status, 200) << a.body;
  }
  bool used(const std::string& path) {
    const json doc = dev.admin().get("/admin/faults").json();
    for (const auto& f : doc["faults"]) {
      if (f["path"] == path) return false;
    }
    return true;
  }
  std::string reportedVersion() {
    return dev.admin().get("/admin/computers/" + computer.id).json()["state"].value("version", "");
  }

  DevServerFixture dev;
  Computer computer{dev, "Update Mac"};
  TempDir home;
  std::string exe = computer.dir / "stavenor-agent";
  StandInLaunchd launchd{stv::test::engineSafeEnvironment()};
  std::string oldBuild = readText(STV_AGENT_EXE);
  std::string newBuild = readText(STV_AGENT_NEXT_EXE);
};

TEST_F(UpdateE2E, ARefusedOfferLeavesTheRunningAgentAsItWas) {
  const std::string digest = stv::sha256Hex(newBuild);
  const std::string hostPort = "127.0.0.1:" + std::to_string(dev.port());
  struct Case {
    const char* what;
    std::string version, url, sha;
    bool cutShort;
    bool downloads;  // the agent fetches the file, then refuses it
  };
  const Case cases[] = {
      {"wrong digest", STV_NEXT_VERSION, "", stv::sha256Hex("another build"), false, true},
      {"upper-case digest", STV_NEXT_VERSION, "", upper(digest), false, true},
      {"download cut short", STV_NEXT_VERSION, "", "", true, true},
      {"another host", STV_NEXT_VERSION, "http://localhost:" + std::to_string(dev.port()) + kDownload, "", false,
       false},
      {"another scheme", STV_NEXT_VERSION, "https://" + hostPort + kDownload, "", false, false},
      {"not newer", "1.0.0", "", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    offer(c.version, c.url, c.sha);
    mark(kQuestion);
    if (c.cutShort) {
      ASSERT_EQ(dev.admin().post("/admin/faults", json{{"path", kDownload}, {"short_body", true}}.dump()).status, 200);
    } else {
      mark(kDownload);
    }
    const size_t refusals = occurrences(computer.log(), "update: unexpected end of data");
    pid_t pid = startService();
    ASSERT_GT(pid, 0);

    ASSERT_TRUE(eventually([&] { return used(kQuestion); }, 15s)) << "the service asks for an update";
    if (c.downloads) {
      EXPECT_TRUE(
          eventually([&] { return occurrences(computer.log(), "update: unexpected end of data") > refusals; }, 15s))
          << computer.log();
    } else {
      std::this_thread::sleep_for(700ms);  // time enough for a download that must not come
      EXPECT_EQ(occurrences(computer.log(), "update: "), occurrences(computer.log(), "update: unexpected end of data"))
          << computer.log();
    }
    EXPECT_EQ(used(kDownload), c.downloads);
    EXPECT_EQ(readText(exe), oldBuild);
    EXPECT_FALSE(std::filesystem::exists(exe + ".new"));
    EXPECT_FALSE(std::filesystem::exists(exe + ".old"));
    EXPECT_EQ(launchd.programPid(kServiceLabel), pid) << "not restarted";
    EXPECT_EQ(::kill(pid, 0), 0);
    stopService();
    dev.admin().del("/admin/faults");
  }
}

TEST_F(UpdateE2E, TheAppInstallsTheServiceWhichReplacesItselfAndComesBackAsTheNewVersion) {
  offer(STV_NEXT_VERSION);
  std::filesystem::remove(plist());
  std::filesystem::remove(exe);
  // Opened as a person opens the app: it installs the service, which then updates itself.
  launchd.unset("DISPLAY");
  launchd.unset("WAYLAND_DISPLAY");
  // The old agent asks and updates; the new one asks again. Counted rather than timed: the app may
  // still be waiting for the window when the update is done.
  mark(kQuestion, 2);
  auto app = launchd.exec({STV_AGENT_EXE});
  ASSERT_TRUE(app.status.success()) << app.out << app.err;
  EXPECT_EQ(app.out.rfind("Open http://127.0.0.1:", 0), 0u) << app.out;
  EXPECT_EQ(readText(plist()), stv::servicePlist(exe, computer.dir / "service.log", serviceSettings()));
  ASSERT_TRUE(launchd.programPid(kServiceLabel));

  // The old agent exits once; started again, it runs the new one on trial, which takes its place
  // once it has polled.
  const std::string supervisorLog = launchd.state() + "/" + kServiceLabel + ".log";
  ASSERT_TRUE(eventually([&] { return reportedVersion() == STV_NEXT_VERSION; }, 30s))
      << computer.log() << readText(supervisorLog);
  // Taking the old one's place ends with this line, after the rename and the trial's removal.
  const std::string confirmed = std::string("update: ") + STV_NEXT_VERSION + " started and answered";
  ASSERT_TRUE(eventually([&] { return computer.log().find(confirmed) != std::string::npos; }, 15s)) << computer.log();
  EXPECT_EQ(readText(exe), newBuild);
  EXPECT_EQ(occurrences(readText(supervisorLog), " exited"), 1u) << readText(supervisorLog);
  EXPECT_EQ(modeOf(exe), 0755);
  EXPECT_EQ(readText(exe + ".old"), oldBuild);
  EXPECT_FALSE(std::filesystem::exists(exe + ".new"));
  const std::string log = computer.log();
  EXPECT_NE(log.find(std::string("updated 1.0.0 -> ") + STV_NEXT_VERSION + "; restarting"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("Stavenor Backup ") + STV_NEXT_VERSION + " starting"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(computer.dir / "update-trial.json"));

  // The new agent asks again, finds nothing newer than itself and keeps running.
  ASSERT_TRUE(eventually([&] { return used(kQuestion); }, 15s));
  auto second = launchd.programPid(kServiceLabel);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(launchd.programPid(kServiceLabel), second);
  EXPECT_EQ(occurrences(readText(supervisorLog), " exited"), 1u) << readText(supervisorLog);
  EXPECT_EQ(readText(exe), newBuild);
  EXPECT_EQ(readText(exe + ".old"), oldBuild);
}

TEST_F(UpdateE2E, AReleaseThatCannotStartIsTriedAFewTimesThenSetAsideAndNotFetchedAgain) {
  offer(STV_CRASHING_VERSION, "", "", STV_CRASHING_EXE);
  mark(kDownload);
  startService();
  const std::string supervisorLog = launchd.state() + "/" + kServiceLabel + ".log";
  const std::string setAside = std::string("update: ") + STV_CRASHING_VERSION +
                               " did not start 3 times; it is set aside and this version keeps running";
  ASSERT_TRUE(eventually([&] { return computer.log().find(setAside) != std::string::npos; }, 60s))
      << computer.log() << readText(supervisorLog);
  EXPECT_TRUE(used(kDownload));
  // One exit to update, then three failed starts of the new release; the old agent runs on.
  EXPECT_EQ(occurrences(readText(supervisorLog), " exited"), 4u) << readText(supervisorLog);
  EXPECT_EQ(readText(exe), oldBuild);
  EXPECT_FALSE(std::filesystem::exists(exe + ".new"));
  auto running = launchd.programPid(kServiceLabel);
  ASSERT_TRUE(running);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(*running) + "/exe"), exe);

  // Started afresh, the agent asks again and leaves the same offer alone.
  mark(kQuestion);
  mark(kDownload);
  ::kill(*running, SIGKILL);
  ASSERT_TRUE(eventually([&] { return used(kQuestion); }, 15s)) << computer.log();
  std::this_thread::sleep_for(700ms);  // time enough for a download that must not come
  EXPECT_FALSE(used(kDownload));
  EXPECT_EQ(readText(exe), oldBuild);
}

}  // namespace
