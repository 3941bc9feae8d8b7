// The app role with the built executable and the working stand-ins of platform/linux: opened with
// no argument it installs itself, launchd keeps it running as the service, the printed address
// opens its window once, and uninstall takes the service away.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "agent/core/version.hpp"
#include "agent/install/installed_version.hpp"
#include "agent/install/service.hpp"
#include "agent/window/ui_info.hpp"
#include "agent_e2e.hpp"
#include "base/subprocess.hpp"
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
    // Inherited values would change the outcome: STV_AGENT_DIR, for one, moves the data folder
    // away from the path the tests look at.
    for (const char* name : {"STV_AGENT_DIR", "STV_SERVICE", "DISPLAY", "WAYLAND_DISPLAY"}) launchd.unset(name);
  }

  // Opens the app (or runs program with args) and gives the window address it printed.
  std::string open(const std::string& program, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = launchd.exec(argv);
    // EXPECT and not ASSERT, because gtest's ASSERT macros need a void function. A failure is
    // recorded and the caller goes on, possibly with an empty address.
    EXPECT_TRUE(r.status.success()) << r.out << r.err;
    std::smatch m;
    // regex_match has to cover the whole output, so one extra line, or a token of 39 digits, makes
    // the match fail and open() return an empty string.
    static const std::regex printed("^Open (http://127\\.0\\.0\\.1:[0-9]+/\\?t=[0-9a-f]{40}) in a browser\n$");
    EXPECT_TRUE(std::regex_match(r.out, m, printed)) << r.out << r.err;
    return m.empty() ? "" : m[1].str();
  }

  // Empty while launchd has no running process for the label, so the tests assert it before they
  // dereference it.
  std::optional<pid_t> service() const { return launchd.programPid(stv::kServiceLabel); }
  // The app's settings reach the service through its definition.
  std::string definition() const {
    // The two values repeat those of SetUp, and plist is compared with this text as a whole: a
    // setting changed in one place must be changed in the other.
    return stv::servicePlist(installed(), data + "/service.log",
                             {{"STV_SERVER", "http://127.0.0.1:1"}, {"STV_NO_UPDATE", "1"}});
  }
  // The result is dropped on purpose: after an app was killed early there may be no loaded service
  // to take away.
  void bootout() const { launchd.run({"bootout", launchd.domain() + "/" + stv::kServiceLabel}); }
  std::string installed() const { return data + "/stavenor-agent"; }

  TempDir home;
  std::string app = home / "Downloads/stavenor-agent";
  std::string data = home / "Library/Application Support/Stavenor";
  std::string plist = home / "Library/LaunchAgents/com.stavenor.backup.plist";
  StandInLaunchd launchd{stv::test::engineSafeEnvironment()};
};

// Tells a replaced file from an untouched one even when the bytes are equal, since a new file put
// in its place has another inode. A missing file gives 0.
ino_t inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(AppE2E, OpeningTheAppInstallsTheServiceAndOpensItsWindowOnce) {
  const std::string address = open(app);
  ASSERT_FALSE(address.empty());
  ASSERT_TRUE(service());
  // The copy in Downloads has the same bytes, so only the link in /proc shows that the service
  // runs from the installed path.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(*service()) + "/exe"), installed());
  EXPECT_EQ(readText(installed()), readText(app));
  EXPECT_EQ(readText(plist), definition());

  const auto ui = stv::readUIInfo(data);
  ASSERT_TRUE(ui.ok);
  const std::string prefix = "http://127.0.0.1:" + std::to_string(ui.port) + "/?t=";
  // rfind with position 0 looks at the very start only, which makes it a "starts with" test.
  ASSERT_EQ(address.rfind(prefix, 0), 0u) << address;
  EXPECT_EQ(address.find(ui.token), std::string::npos) << "the lasting token stays out of the command line";

  const stv::test::HeaderList host{{"Host", "127.0.0.1:" + std::to_string(ui.port)}};
  const auto target = address.substr(address.find("/?t="));
  auto first = rawExchange(ui.port, rawRequest("GET", target, host));
  EXPECT_EQ(first.status, 303);
  // Keeps the name and value and drops the attributes: "stv_ui=ab; Path=/" becomes "stv_ui=ab",
  // the form a Cookie header needs.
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
  // An equal process id shows that the second opening did not restart the service.
  EXPECT_EQ(service(), running);
}

TEST_F(AppE2E, AServiceThatDoesNotAnswerIsStartedAgainAndUninstallRemovesIt) {
  ASSERT_FALSE(open(app).empty());
  const pid_t first = service().value_or(-1);
  ASSERT_TRUE(launchd.run({"bootout", launchd.domain() + "/" + stv::kServiceLabel}).status.success());
  // Signal 0 delivers nothing and fails once the process is gone. The wait comes before ui.json is
  // rewritten, so that the old agent can no longer answer or write.
  EXPECT_TRUE(eventually([&] { return ::kill(first, 0) != 0; }, 20s));
  // Another test's agent may take the freed port; ui.json must point where nothing answers.
  const auto ui = stv::readUIInfo(data);
  ASSERT_TRUE(ui.ok);
  // The token stays as it was and only the port changes, to one that was just free.
  ASSERT_FALSE(stv::writeUIInfo(data, stv::test::freePorts(1), ui.token));

  // The installed executable opened as the app: nothing is copied, the service comes back.
  const ino_t before = inode(installed());
  // With the definition removed, the comparison below can only pass if opening the app wrote it
  // again.
  std::filesystem::remove(plist);
  EXPECT_FALSE(open(installed()).empty());
  EXPECT_EQ(inode(installed()), before);
  EXPECT_EQ(readText(plist), definition());
  ASSERT_TRUE(service());
  EXPECT_NE(service(), first);

  const pid_t second = *service();
  auto r = launchd.exec({installed(), "uninstall"});
  EXPECT_TRUE(r.status.success()) << r.err;
  EXPECT_EQ(r.out, "Stavenor Backup was removed from this Mac. Backups already stored are kept.\n");
  EXPECT_FALSE(launchd.loaded(stv::kServiceLabel));
  EXPECT_TRUE(eventually([&] { return ::kill(second, 0) != 0; }, 20s));
  EXPECT_FALSE(std::filesystem::exists(plist));
  // The executable and the log are expected to outlive the uninstall.
  EXPECT_TRUE(std::filesystem::exists(installed()));
  EXPECT_TRUE(std::filesystem::exists(data + "/agent.log"));
}

// Looks at the folder's direct entries for names with ".tmp-" in them, the unfinished copies of an
// install. The folder must exist, or the iterator throws.
std::vector<std::string> leftovers(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.path().filename().string().find(".tmp-") != std::string::npos) found.push_back(e.path());
  }
  return found;
}

TEST_F(AppE2E, TwoAppsOpenedAtOnceInstallOneWholeAgent) {
  // Both are started before either is waited for, so that their installs can overlap.
  auto [first, err1] = stv::Subprocess::start(launchd.options({app}));
  auto [second, err2] = stv::Subprocess::start(launchd.options({app}));
  ASSERT_FALSE(err1 || err2);
  EXPECT_TRUE(first->wait(stv::Context::background()).success());
  EXPECT_TRUE(second->wait(stv::Context::background()).success());
  EXPECT_EQ(readText(installed()), readText(app));
  EXPECT_EQ(stv::versionOfExecutable(installed()), stv::kAgentVersion);
  ASSERT_TRUE(service());
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(*service()) + "/exe"), installed());
  EXPECT_TRUE(leftovers(data).empty());
}

TEST_F(AppE2E, AnAppKilledAtEachStepOfItsInstallLeavesAWholeAgentAndTheNextOneCompletes) {
  // An agent from before versions were marked: always replaced.
  const std::string older = "#!/bin/sh\nexit 1\n";
  stv::test::writeText(installed(), older);
  ::chmod(installed().c_str(), 0755);
  const std::string appBytes = readText(app);
  auto exists = [](const std::string& p) { return std::filesystem::exists(p); };
  const ino_t olderInode = inode(installed());
  // Each round kills an app at the first sight of one step: the lock taken, the copy begun, the
  // copy in place, the definition written. A step seen late only moves the kill later.
  const std::vector<std::pair<const char*, std::function<bool()>>> steps = {
      {"lock", [&] { return exists(data + "/install.lock"); }},
      {"copy", [&] { return !leftovers(data).empty(); }},
      {"in place", [&] { return inode(installed()) != olderInode; }},
      {"definition", [&] { return exists(plist); }},
  };
  // The rounds share one home, so each app starts from whatever the killed one before it left
  // behind, apart from the definition and the service.
  for (const auto& [what, reached] : steps) {
    SCOPED_TRACE(what);
    std::filesystem::remove(plist);
    auto [running, err] = stv::Subprocess::start(launchd.options({app}));
    ASSERT_FALSE(err);
    // Polls without sleeping to kill close to the step. The loop also ends when the app finishes
    // first: an unreaped child still accepts signal 0, but its stat line then reads like "4321
    // (name) Z".
    while (!reached() && ::kill(running->pid(), 0) == 0 &&
           readText("/proc/" + std::to_string(running->pid()) + "/stat").find(") Z") == std::string::npos) {
    }
    ::kill(running->pid(), SIGKILL);
    // Reaps the killed child; its exit status says nothing here.
    running->wait(stv::Context::background());
    const std::string now = readText(installed());
    EXPECT_TRUE(now == older || now == appBytes) << "a part of an executable: " << now.size() << " bytes";
    if (now == appBytes) {
      // The mode matters as much as the bytes: an executable in place without its execute bits
      // could not be started by launchd. The mask drops the file type, so 0100755 gives 0755.
      struct stat st {};
      ASSERT_EQ(::stat(installed().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777u, 0755u);
    }
    // The app may have loaded the service before it was killed, and the next round has to begin
    // without it.
    bootout();
  }
  EXPECT_FALSE(open(app).empty());
  EXPECT_EQ(readText(installed()), appBytes);
  EXPECT_EQ(readText(plist), definition());
  EXPECT_TRUE(leftovers(data).empty()) << "the next install clears what a killed one left";
}

TEST_F(AppE2E, AnOlderAppStartsTheNewerInstalledAgentAndNeverReplacesIt) {
  std::filesystem::create_directories(data);
  std::filesystem::copy_file(STV_AGENT_NEXT_EXE, installed());
  ::chmod(installed().c_str(), 0755);
  // The bytes are kept from before the older app runs, to show afterwards that it left them alone.
  const std::string newer = readText(installed());
  EXPECT_FALSE(open(app).empty());
  EXPECT_EQ(readText(installed()), newer);
  ASSERT_TRUE(service());
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(*service()) + "/exe"), installed());
  EXPECT_EQ(stv::versionOfExecutable(installed()), STV_NEXT_VERSION);
}

}  // namespace
