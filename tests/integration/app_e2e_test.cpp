// The app role with the built executable and the working stand-ins of platform/linux: opened with
// no argument it installs itself, launchd keeps it running as the service, the printed address
// opens its window once, and uninstall takes the service away.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "agent/service.hpp"
#include "agent/ui_info.hpp"
#include "agent_e2e.hpp"
#include "raw_http.hpp"
#include "standin_launchd.hpp"

using namespace std::chrono_literals;
using stv::test::eventually;
using stv::test::rawExchange;
using stv::test::rawRequest;
using stv::test::readText;
using stv::test::StandInLaunchd;
using stv::test::TempDir;

namespace {

class AppE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home / "Downloads");
    std::filesystem::copy_file(STV_AGENT_EXE, app);
    ::chmod(app.c_str(), 0755);
    launchd.set("HOME=" + home.path());
    launchd.set("STV_SERVER=http://127.0.0.1:1");  // no server: the agent waits offline
    launchd.set("STV_NO_UPDATE=1");
    for (const char* name : {"STV_AGENT_DIR", "STV_SERVICE", "DISPLAY", "WAYLAND_DISPLAY"}) launchd.unset(name);
  }

  // Opens the app (or runs program with args) and gives the window address it printed.
  std::string open(const std::string& program, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = launchd.exec(argv);
    EXPECT_TRUE(r.status.success()) << r.out << r.err;
    std::smatch m;
    static const std::regex printed("^Open (http://127\\.0\\.0\\.1:[0-9]+/\\?t=[0-9a-f]{40}) in a browser\n$");
    EXPECT_TRUE(std::regex_match(r.out, m, printed)) << r.out << r.err;
    return m.empty() ? "" : m[1].str();
  }

  std::optional<pid_t> service() const { return launchd.programPid(stv::kServiceLabel); }
  std::string installed() const { return data + "/stavenor-agent"; }

  TempDir home;
  std::string app = home / "Downloads/stavenor-agent";
  std::string data = home / "Library/Application Support/Stavenor";
  std::string plist = home / "Library/LaunchAgents/com.stavenor.backup.plist";
  StandInLaunchd launchd{stv::test::engineSafeEnvironment()};
};

ino_t inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(AppE2E, OpeningTheAppInstallsTheServiceAndOpensItsWindowOnce) {
  const std::string address = open(app);
  ASSERT_FALSE(address.empty());
  ASSERT_TRUE(service());
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(*service()) + "/exe"), installed());
  EXPECT_EQ(readText(installed()), readText(app));
  EXPECT_EQ(readText(plist), stv::servicePlist(installed(), data + "/service.log"));

  const auto ui = stv::readUIInfo(data);
  ASSERT_TRUE(ui.ok);
  const std::string prefix = "http://127.0.0.1:" + std::to_string(ui.port) + "/?t=";
  ASSERT_EQ(address.rfind(prefix, 0), 0u) << address;
  EXPECT_EQ(address.find(ui.token), std::string::npos) << "the lasting token stays out of the command line";

  const stv::test::HeaderList host{{"Host", "127.0.0.1:" + std::to_string(ui.port)}};
  const auto target = address.substr(address.find("/?t="));
  auto first = rawExchange(ui.port, rawRequest("GET", target, host));
  EXPECT_EQ(first.status, 303);
  const std::string cookie = first.header("Set-Cookie").substr(0, first.header("Set-Cookie").find(';'));
  EXPECT_EQ(cookie.rfind("stv_ui=", 0), 0u) << first.header("Set-Cookie");
  EXPECT_EQ(cookie.find(ui.token), std::string::npos) << "the lasting token is never a cookie";
  EXPECT_EQ(rawExchange(ui.port, rawRequest("GET", target, host)).header("Set-Cookie"), "") << "used once";
  const std::string base = first.header("Location");
  auto state = rawExchange(ui.port, rawRequest("GET", base + "api/state", {host[0], {"Cookie", cookie}}));
  EXPECT_EQ(state.status, 200) << state.body;

  // Opened again while the service answers: the window opens, the service is left alone.
  const pid_t running = *service();
  EXPECT_FALSE(open(app).empty());
  EXPECT_EQ(service(), running);
}

TEST_F(AppE2E, AServiceThatDoesNotAnswerIsStartedAgainAndUninstallRemovesIt) {
  ASSERT_FALSE(open(app).empty());
  const pid_t first = service().value_or(-1);
  ASSERT_TRUE(launchd.run({"bootout", launchd.domain() + "/" + stv::kServiceLabel}).status.success());
  EXPECT_TRUE(eventually([&] { return ::kill(first, 0) != 0; }, 20s));
  // Another test's agent may take the freed port; ui.json must point where nothing answers.
  const auto ui = stv::readUIInfo(data);
  ASSERT_TRUE(ui.ok);
  ASSERT_FALSE(stv::writeUIInfo(data, stv::test::freePorts(1), ui.token));

  // The installed executable opened as the app: nothing is copied, the service comes back.
  const ino_t before = inode(installed());
  std::filesystem::remove(plist);
  EXPECT_FALSE(open(installed()).empty());
  EXPECT_EQ(inode(installed()), before);
  EXPECT_EQ(readText(plist), stv::servicePlist(installed(), data + "/service.log"));
  ASSERT_TRUE(service());
  EXPECT_NE(service(), first);

  const pid_t second = *service();
  auto r = launchd.exec({installed(), "uninstall"});
  EXPECT_TRUE(r.status.success()) << r.err;
  EXPECT_EQ(r.out, "Stavenor Backup was removed from this Mac. Backups already stored are kept.\n");
  EXPECT_FALSE(launchd.loaded(stv::kServiceLabel));
  EXPECT_TRUE(eventually([&] { return ::kill(second, 0) != 0; }, 20s));
  EXPECT_FALSE(std::filesystem::exists(plist));
  EXPECT_TRUE(std::filesystem::exists(installed()));
  EXPECT_TRUE(std::filesystem::exists(data + "/agent.log"));
}

}  // namespace
