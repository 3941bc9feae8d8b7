// The program's roles other than the agent itself: the app that installs or repairs the service and
// opens its window, and uninstall. launchctl, xattr, open and osascript are recording stand-ins,
// so every command line is checked argument by argument.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "agent/app/entry.hpp"
#include "agent/install/app_window.hpp"
#include "agent/install/service.hpp"
#include "agent/window/ui_info.hpp"
#include "agent/window/ui_launch.hpp"
#include "agent/window/ui_page.hpp"
#include "base/exe_path.hpp"
#include "base/file_lock.hpp"
#include "fake_tools.hpp"
#include "raw_http.hpp"

using namespace std::chrono_literals;
using stv::test::FakeTools;
using stv::test::modeOf;
using stv::test::readText;
using stv::test::ScopedEnv;
using stv::test::shQuote;
using stv::test::TempDir;
using stv::test::writeText;

namespace {

// Each test builds a Mac, a throw-away home with recording tools, puts it into a starting state,
// runs stv::Main as the program would and compares the recorded command lines, in order, with the
// expected ones. Main looks for an agent answering at the port in ui.json; failing that it
// installs or restarts the service, waits for the window to answer and opens it with a one-time
// launch token. OpenPort plays the answering agent. The app's settings and the environment belong
// to the whole process and are reset by Mac's construction, so a test has to change them after
// making its Mac.
const std::string kWindowToken(40, 'a');
const std::string kChrome = "Google Chrome", kEdge = "Microsoft Edge";
// Expected for three different failures: no launch token, a service that never answers, and no
// browser that opens.
const std::string kNotOpened =
    "Stavenor Backup is installed but its window could not be opened. Try opening the app again.";

// This test executable's own bytes, which the app copies when it installs itself.
std::string ownExecutable() {
#ifdef __linux__
  // On Linux this link leads to the running executable whatever path it was started by.
  return readText("/proc/self/exe");
#else
  return readText(stv::executablePath().value_or(""));
#endif
}

// A port on which a running agent's window answers, proving that it holds the window token.
class OpenPort {
 public:
  OpenPort() {
    // The reply is computed from the token and the caller's challenge c, so a fixed reply from
    // some other program on the port would not pass.
    http_.Get(stv::kIdentifyPath, [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(stv::windowProof(kWindowToken, req.get_param_value("c")), "text/plain");
    });
    // Bound before the thread starts, so the port is known and connections can queue even before
    // the server accepts them.
    port_ = http_.bind_to_any_port("127.0.0.1");
    // The constructor returns once the server runs; a stop before that would have no effect and
    // leave the destructor's join waiting.
    serving_ = std::thread([this] { http_.listen_after_bind(); });
    while (!http_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~OpenPort() {
    // Has to come before the join, because the thread's listen call returns only when the server
    // is stopped.
    http_.stop();
    serving_.join();
  }
  int port() const { return port_; }

 private:
  httplib::Server http_;
  std::thread serving_;
  int port_ = 0;
};

// Written into ui.json to stand for an agent that was installed but no longer answers.
int closedPort() { return stv::test::freePorts(1); }

std::string uiJSON(int port) { return "{\"port\":" + std::to_string(port) + ",\"token\":\"" + kWindowToken + "\"}"; }

// One Mac: a home folder whose name XML must escape, a data folder, /Applications and the tools.
// The launchctl stand-in "starts the agent" by writing AGENT_UI (when set) as the agent's ui.json (and a
// service it runs already answers once it is looked at);
// FAIL_BOOTSTRAP, FAIL_LOAD and FAIL_OPEN ("|"-separated browser names, "default") make them fail;
// LOADED makes "print" find the service; HANG ("|"-separated: bootout, a browser name) makes that
// run never end.
struct Mac {
  // Declared first because the paths below are built from it, and so destroyed last, after the
  // tools and the window server.
  TempDir root;
  std::string home = root / "A&B <C>";
  std::string data = home + "/Library/Application Support/Stavenor";
  std::string apps = root / "Applications";
  ScopedEnv homeEnv{"HOME", home};
  // Unset, so that the app falls back to the data folder under HOME whatever the environment of
  // the test run holds.
  ScopedEnv dataEnv{"STV_AGENT_DIR", std::nullopt};
  ScopedEnv agentUI{"AGENT_UI", std::nullopt};
  ScopedEnv failBootstrap{"FAIL_BOOTSTRAP", std::nullopt};
  ScopedEnv failLoad{"FAIL_LOAD", std::nullopt};
  ScopedEnv failOpen{"FAIL_OPEN", std::nullopt};
  ScopedEnv loaded{"LOADED", std::nullopt};
  ScopedEnv hang{"HANG", std::nullopt};
  FakeTools tools;
  OpenPort agentWindow;
  // What the app installs: a small stand-in for its own executable, which is large under the
  // sanitizers (the copy of the real one is seen in NotInstalledTheAppCopiesItself… and AppE2E).
  std::string program = root / "the app's agent";

  Mac() {
    std::filesystem::create_directories(apps);
    writeText(program, "the agent program of the app");
    // The settings are shared by all tests in the process. Without this reset a short limit set by
    // an earlier test would carry over into this one.
    stv::appSettings() = {};
    stv::appSettings().applications = apps;
    stv::appSettings().startWait = 3s;
    stv::appSettings().program = program;
    // HANG is compared with bars around both sides, so whole names match and an unset HANG matches
    // no command. exec lets the sleep take the shell's place, so stopping the process stops the
    // sleep. A print, bootstrap or load that succeeds falls through to the lines that write
    // ui.json; bootout leaves at exit 0 and writes nothing.
    tools.addScript(
        "launchctl",
        "case \"|$HANG|\" in *\"|$1|\"*) exec /bin/sleep 600 ;; esac\n"
        "case $1 in\n"
        "  print) [ -n \"$LOADED\" ] || { printf '%s' 'Could not find service'; exit 113; } ;;\n"
        "  bootstrap) [ -n \"$FAIL_BOOTSTRAP\" ] && { printf '%s' 'Bootstrap failed: 5: \"Input/output error\"'; exit "
        "5; } ;;\n"
        "  load) [ -n \"$FAIL_LOAD\" ] && { printf '%s' 'Load failed: \"service not found\"'; exit 1; } ;;\n"
        "  *) exit 0 ;;\n"
        "esac\n"
        "[ -n \"$AGENT_UI\" ] && printf '%s' \"$AGENT_UI\" > " +
            shQuote(data + "/ui.json") +
            "\n"
            "exit 0");
    // With -na the second argument is the browser's name; without it the address goes to the
    // default browser. The same bars let FAIL_OPEN name several browsers at once.
    tools.addScript("open",
                    "name=default; [ \"$1\" = -na ] && name=$2\n"
                    "case \"|$HANG|\" in *\"|$name|\"*) exec /bin/sleep 600 ;; esac\n"
                    "case \"|$FAIL_OPEN|\" in *\"|$name|\"*) exit 1 ;; esac");
    tools.addScript("xattr", "exit 0");
    tools.addScript("osascript", "exit 0");
  }

  // An empty .app folder is enough for the app to count the browser as present.
  void addBrowser(const std::string& name) { std::filesystem::create_directories(apps + "/" + name + ".app"); }
  // The service, once started, answers on its window port.
  void serviceAnswers() { ::setenv("AGENT_UI", uiJSON(agentWindow.port()).c_str(), 1); }
  // Already installed and running.
  void installedAndAnswering() {
    // The text differs from program's, so a test can tell whether the installed file was replaced.
    writeText(data + "/stavenor-agent", "the installed agent");
    writeText(data + "/ui.json", uiJSON(agentWindow.port()));
  }

  std::string plist() const { return home + "/Library/LaunchAgents/com.stavenor.backup.plist"; }
  std::string installed() const { return data + "/stavenor-agent"; }

  // The recorded runs, with a launch token in a window address replaced by LAUNCH once it is seen
  // to be one: 40 hex digits that the entry page would take instead of the window token.
  std::string runs() const {
    static const std::regex address("(http://127\\.0\\.0\\.1:[0-9]+/\\?t=)([0-9a-f]{40})");
    std::string out, seen;
    for (std::string run : tools.runs()) {
      std::smatch m;
      // An address that carries the lasting window token is left as it is, so it cannot equal the
      // expected LAUNCH line and the comparison fails.
      if (std::regex_search(run, m, address) && m[2] != kWindowToken) {
        // Copied before run is replaced, since the match refers to run's own characters.
        std::string token = m[2];
        run = std::regex_replace(run, address, "$1LAUNCH");
        // The first address proves that its token is valid and good for one use. A further one, as
        // when Edge is tried after Chrome, just has to carry the same token.
        if (seen.empty()) {
          EXPECT_TRUE(stv::takeLaunchToken(data, token)) << run;
          EXPECT_FALSE(stv::takeLaunchToken(data, token)) << "used once";
          seen = token;
        }
        EXPECT_EQ(token, seen) << "one launch token per opening";
      }
      out += run + "\n";
    }
    return out;
  }
  std::string window() const { return "http://127.0.0.1:" + std::to_string(agentWindow.port()) + "/?t=LAUNCH"; }
  // The log writes a run as the tool's name followed by each argument in brackets, so a name with
  // a blank, such as Google Chrome, shows as one argument.
  std::string appOpen(const std::string& browser) const {
    return "open [-na] [" + browser + "] [--args] [--app=" + window() + "] [--window-size=1020,700]";
  }
  std::string defaultOpen() const { return "open [" + window() + "]"; }
};

// The service is addressed in the GUI session of the current user. This is the first step of an
// install and the whole of an uninstall.
const std::string kBootout = "launchctl [bootout] [gui/" + std::to_string(::getuid()) + "/com.stavenor.backup]";

// The order counts: the old service is stopped before its executable is replaced, the quarantine
// mark is taken off the new copy, and then launchd is given the definition.
std::vector<std::string> installRuns(const Mac& mac) {
  return {kBootout, "xattr [-d] [com.apple.quarantine] [" + mac.installed() + "]",
          "launchctl [bootstrap] [gui/" + std::to_string(::getuid()) + "] [" + mac.plist() + "]"};
}

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The script is the same for all messages; the message follows it as a separate argument.
std::string alertRun(const std::string& message) {
  return "osascript [-e] [on run argv\n"
         "display dialog (item 1 of argv) with title \"Stavenor Backup\" buttons {\"OK\"} default button 1\n"
         "end run] [" +
         message + "]";
}

// The expected runs as the log has them, one line each (a dialog's script holds line feeds).
std::string lines(const std::vector<std::string>& runs) {
  std::string out;
  for (const auto& r : runs) out += r + "\n";
  return out;
}

TEST(AppRole, NotInstalledTheAppCopiesItselfWritesTheServiceAndOpensTheWindow) {
  Mac mac;
  mac.addBrowser(kChrome);
  mac.addBrowser(kEdge);
  mac.serviceAnswers();
  // Without a program set, the app copies the executable it runs as, here the test itself.
  stv::appSettings().program.clear();
  ASSERT_EQ(stv::Main({}), 0);
  // Edge is there too but is not tried, because Chrome opened.
  EXPECT_EQ(mac.runs(), lines(plus(installRuns(mac), {mac.appOpen(kChrome)})));

  EXPECT_EQ(readText(mac.installed()), ownExecutable());
  EXPECT_EQ(modeOf(mac.installed()), 0755);
  // The copy is written under this name first; none may be left once the install is done.
  EXPECT_FALSE(std::filesystem::exists(mac.installed() + ".new"));
  const std::string home = mac.root.path() + "/A&amp;B &lt;C&gt;";
  // Compared as a whole, so a key added, dropped or moved shows here. The folder's &, < and > must
  // appear escaped in both paths, or the file would not be valid XML.
  EXPECT_EQ(
      readText(mac.plist()),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key><string>com.stavenor.backup</string>\n"
      "\t<key>ProgramArguments</key><array><string>" +
          home +
          "/Library/Application Support/Stavenor/stavenor-agent</string><string>service</string></array>\n"
          "\t<key>EnvironmentVariables</key><dict><key>STV_SERVICE</key><string>1</string></dict>\n"
          "\t<key>RunAtLoad</key><true/>\n"
          "\t<key>KeepAlive</key><true/>\n"
          "\t<key>ProcessType</key><string>Background</string>\n"
          "\t<key>StandardErrorPath</key><string>" +
          home +
          "/Library/Application Support/Stavenor/service.log</string>\n"
          "</dict>\n"
          "</plist>\n");
  EXPECT_EQ(modeOf(mac.plist()), 0644);
  EXPECT_EQ(modeOf(mac.home + "/Library/LaunchAgents"), 0755);
  EXPECT_EQ(modeOf(mac.data), 0755);
}

TEST(AppRole, TheWindowOpensInChromeThenEdgeThenTheDefaultBrowser) {
  struct Case {
    std::vector<std::string> browsers;
    // The value for FAIL_OPEN: browser names joined by bars, or empty for none.
    const char* failing;
    std::vector<std::string> opened;  // "default" for the default browser
  };
  // A browser that is not installed is not tried at all, while one that fails is followed by the
  // next. With both failing, the log shows three attempts.
  const Case cases[] = {
      {{kChrome}, "", {kChrome}},
      {{kEdge}, "", {kEdge}},
      {{}, "", {"default"}},
      {{kChrome, kEdge}, kChrome.c_str(), {kChrome, kEdge}},
      {{kChrome, kEdge}, "Google Chrome|Microsoft Edge", {kChrome, kEdge, "default"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.browsers) + " failing " + c.failing);
    Mac mac;
    for (const auto& b : c.browsers) mac.addBrowser(b);
    ::setenv("FAIL_OPEN", c.failing, 1);
    mac.installedAndAnswering();
    std::vector<std::string> want;
    // Failed attempts are recorded as well, so the expected list holds each browser tried, not
    // just the one that opened.
    for (const auto& b : c.opened) want.push_back(b == "default" ? mac.defaultOpen() : mac.appOpen(b));
    EXPECT_EQ(stv::Main({}), 0);
    EXPECT_EQ(mac.runs(), lines(want)) << "an answering agent is not touched";
    EXPECT_EQ(readText(mac.installed()), "the installed agent");
  }
}

TEST(AppRole, AnyFirstArgumentButTheRolesIsTheApp) {
  // Roles are matched exactly: other letter case, a trailing blank or an empty argument all mean
  // the app. The second argument, "run", has no influence.
  for (const char* arg : {"Run", "--help", "SERVICE", "uninstall ", ""}) {
    SCOPED_TRACE(arg);
    Mac mac;
    mac.installedAndAnswering();
    EXPECT_EQ(stv::Main({arg, "run"}), 0);
    EXPECT_EQ(mac.runs(), lines({mac.defaultOpen()}));
  }
}

TEST(AppRole, AnInstalledAgentThatDoesNotAnswerIsReinstalledAndRestarted) {
  Mac mac;
  // This text carries no version mark, so it counts as older than the app and is replaced.
  writeText(mac.installed(), "an older agent");
  writeText(mac.data + "/ui.json", uiJSON(closedPort()));
  // A leftover under the temporary name must neither block the new copy nor end up as the
  // installed agent.
  writeText(mac.installed() + ".new", "left by a cut-off install");
  mac.serviceAnswers();
  EXPECT_EQ(stv::Main({}), 0);
  EXPECT_EQ(mac.runs(), lines(plus(installRuns(mac), {mac.defaultOpen()})));
  EXPECT_EQ(readText(mac.installed()), readText(mac.program));
  EXPECT_FALSE(std::filesystem::exists(mac.installed() + ".new"));
}

TEST(AppRole, WhenBootstrapFailsLoadStartsTheService) {
  Mac mac;
  // The address is written by whichever launchctl command succeeds, here load, so the window
  // answers only after the fallback.
  mac.serviceAnswers();
  ::setenv("FAIL_BOOTSTRAP", "1", 1);
  EXPECT_EQ(stv::Main({}), 0);
  EXPECT_EQ(mac.runs(),
            lines(plus(installRuns(mac), {"launchctl [load] [-w] [" + mac.plist() + "]", mac.defaultOpen()})));
}

// Bytes of an agent executable of version (without a version: an agent older than the mark).
std::string agentBuild(const std::string& version) {
  // The length is given because the text ends in a zero byte, which a plain literal would drop.
  // The version mark thus stands between two zero bytes, as a string constant does inside an
  // executable.
  std::string bytes("#!agent\0", 8);
  if (!version.empty()) bytes += "stavenor-agent-version=" + version + std::string(1, '\0');
  return bytes + "the rest";
}

TEST(AppRole, AnInstalledAgentAsNewOrNewerIsStartedAgainNeverReplaced) {
  struct Case {
    const char* version;  // "": carries none
    bool loaded;          // launchd runs it already
    bool replaced;
  };
  // 1.0.0 is kept and 0.9.9 replaced, as is an agent without a mark. "2" is newer although it has
  // a single part. A service already loaded does not save an older agent from being replaced.
  const Case cases[] = {
      {"1.0.0", false, false}, {"1.0.1", false, false}, {"2", true, false},    {"1.0.0", true, false},
      {"0.9.9", false, true},  {"", false, true},       {"0.9.9", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + (c.loaded ? " loaded" : ""));
    Mac mac;
    writeText(mac.installed(), agentBuild(c.version));
    // The port does not answer; otherwise the app would open the window at once and never compare
    // versions.
    writeText(mac.data + "/ui.json", uiJSON(closedPort()));
    if (c.loaded) ::setenv("LOADED", "1", 1);
    // With LOADED set, print succeeds and writes ui.json itself, so the running service answers
    // without being started again.
    mac.serviceAnswers();
    EXPECT_EQ(stv::Main({}), 0);
    const std::string print = "launchctl [print] [gui/" + std::to_string(::getuid()) + "/com.stavenor.backup]";
    const std::string bootstrap =
        "launchctl [bootstrap] [gui/" + std::to_string(::getuid()) + "] [" + mac.plist() + "]";
    // For 1.0.0 not loaded: print, bootstrap, open. For "2" loaded: print, open. For 0.9.9:
    // bootout, xattr, bootstrap, open, with no print before them.
    std::vector<std::string> want = c.replaced ? installRuns(mac) : std::vector<std::string>{print};
    if (!c.replaced && !c.loaded) want.push_back(bootstrap);
    want.push_back(mac.defaultOpen());
    EXPECT_EQ(mac.runs(), lines(want));
    EXPECT_EQ(readText(mac.installed()), c.replaced ? readText(mac.program) : agentBuild(c.version));
    EXPECT_EQ(readText(mac.plist()), stv::servicePlist(mac.installed(), mac.data + "/service.log"))
        << "the definition is written either way";
  }
}

TEST(AppRole, TheServiceIsGivenTheAppsDataFolderAndServer) {
  Mac mac;
  // The detour through x/.. must be gone from the definition, which names the plain data folder.
  ScopedEnv dataDir("STV_AGENT_DIR", mac.home + "/x/../data");
  ScopedEnv server("STV_SERVER", "http://127.0.0.1:9/");
  ScopedEnv noUpdate("STV_NO_UPDATE", "1");
  // Set for the app itself too; the definition must still hold the key just once.
  ScopedEnv service("STV_SERVICE", "1");
  // Nothing will answer in this test, so the wait is kept short. The status of Main is not checked
  // for the same reason.
  stv::appSettings().startWait = 300ms;
  stv::Main({});
  const std::string escapedHome = mac.root.path() + "/A&amp;B &lt;C&gt;";
  EXPECT_NE(readText(mac.plist())
                .find("\t<key>EnvironmentVariables</key><dict><key>STV_SERVICE</key><string>1</string>"
                      "<key>STV_AGENT_DIR</key><string>" +
                      escapedHome +
                      "/data</string>"
                      "<key>STV_SERVER</key><string>http://127.0.0.1:9/</string>"
                      "<key>STV_NO_UPDATE</key><string>1</string></dict>\n"),
            std::string::npos)
      << readText(mac.plist());
  EXPECT_EQ(readText(mac.home + "/data/stavenor-agent"), readText(mac.program));
}

TEST(AppRole, InstallsTakeTurnsUnderOneLock) {
  Mac mac;
  // The lock file lies in the data folder, which no install has made yet.
  std::filesystem::create_directories(mac.data);
  stv::appSettings().installLockWait = 200ms;
  {
    // held keeps the lock until the block ends, so the install after the block can get it.
    auto [held, err] = stv::FileLock::acquire(stv::Context::background(), mac.data + "/install.lock");
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(stv::Main({}), 1);
    // The dialog is the one command run: bootout comes after the lock, so a service that is
    // running is left alone.
    EXPECT_EQ(mac.runs(), lines({alertRun("Stavenor Backup could not be installed: the lock on " + mac.data +
                                          "/install.lock is held by another process")}));
    EXPECT_FALSE(std::filesystem::exists(mac.installed())) << "nothing is touched while another install runs";
  }
  // The dialog from the refused install would otherwise stand at the head of the next comparison.
  mac.tools.clearRuns();
  mac.serviceAnswers();
  EXPECT_EQ(stv::Main({}), 0);
  EXPECT_EQ(mac.runs(), lines(plus(installRuns(mac), {mac.defaultOpen()})));
}

TEST(AppRole, WithoutALaunchTokenTheWindowIsNotOpenedWithTheLastingOne) {
  Mac mac;
  mac.installedAndAnswering();
  // A folder in the place of the token file makes the write fail. The app then has to give up,
  // even though the agent answers and the window token is at hand.
  std::filesystem::create_directories(mac.data + "/launch-token");  // cannot be written
  EXPECT_EQ(stv::Main({}), 1);
  EXPECT_EQ(mac.runs(), lines({alertRun(kNotOpened)}));
}

TEST(AppRole, AToolThatHangsIsStoppedAndCountsAsFailed) {
  struct Case {
    const char* hanging;
    std::vector<std::string> browsers;
    bool installs;
  };
  // A bootout that hangs does not hold up the rest of the install, and a browser that hangs is
  // passed over for the next, just like one that fails.
  const Case cases[] = {
      {"bootout", {}, true},
      {"Google Chrome", {kChrome, kEdge}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hanging);
    Mac mac;
    stv::appSettings().toolLimit = 300ms;
    for (const auto& b : c.browsers) mac.addBrowser(b);
    if (c.installs) {
      mac.serviceAnswers();
    } else {
      mac.installedAndAnswering();
    }
    ::setenv("HANG", c.hanging, 1);
    EXPECT_EQ(stv::Main({}), 0);
    std::vector<std::string> want = c.installs ? plus(installRuns(mac), {mac.defaultOpen()})
                                               : std::vector<std::string>{mac.appOpen(kChrome), mac.appOpen(kEdge)};
    EXPECT_EQ(mac.runs(), lines(want));
  }
}

TEST(AppRole, FailuresAreShownInADialogAndEndWithStatus1) {
  Mac mac;
  ::setenv("FAIL_BOOTSTRAP", "1", 1);
  ::setenv("FAIL_LOAD", "1", 1);
  // bootstrap and then load fail, so the dialog gives both outputs, in that order.
  EXPECT_EQ(stv::Main({}), 1);
  // The launchctl outputs carry double quotes: the dialog shows single quotes in their place.
  EXPECT_EQ(mac.runs(),
            lines(plus(installRuns(mac), {"launchctl [load] [-w] [" + mac.plist() + "]",
                                          alertRun("Stavenor Backup could not be installed: could not start "
                                                   "the background service: Bootstrap failed: 5: "
                                                   "'Input/output error' Load failed: 'service not found'")})));

  // The service starts but its window never answers.
  Mac silent;
  // Making the second Mac cleared the two failures set above and restored the wait of 3 s, so this
  // shorter one has to follow it.
  stv::appSettings().startWait = 600ms;
  EXPECT_EQ(stv::Main({}), 1);
  // The install steps all succeed; what is missing is a ui.json to find the window by.
  EXPECT_EQ(silent.runs(), lines(plus(installRuns(silent), {alertRun(kNotOpened)})));

  // No browser opens.
  Mac noBrowser;
  noBrowser.installedAndAnswering();
  ::setenv("FAIL_OPEN", "default", 1);
  EXPECT_EQ(stv::Main({}), 1);
  EXPECT_EQ(noBrowser.runs(), lines({noBrowser.defaultOpen(), alertRun(kNotOpened)}));
}

TEST(AppRole, AnInstallThatCannotWriteShowsTheSystemsError) {
  Mac mac;
  // The data folder cannot be made beneath a file. This shows before launchctl is called, so the
  // log holds the dialog alone.
  writeText(mac.home + "/Library/Application Support", "a file where a folder belongs");
  EXPECT_EQ(stv::Main({}), 1);
  EXPECT_EQ(mac.runs(), lines({alertRun("Stavenor Backup could not be installed: " + mac.home +
                                        "/Library/Application Support is not a directory")}));
}

TEST(AppRole, UninstallStopsTheServiceRemovesItsDefinitionAndKeepsTheData) {
  Mac mac;
  writeText(mac.plist(), "the definition");
  // Stands for the user's settings and has to survive, as does the executable, which lies in the
  // same data folder.
  writeText(mac.data + "/secure/state.json", "{}");
  writeText(mac.installed(), "the installed agent");
  testing::internal::CaptureStdout();
  const int status = stv::Main({"uninstall"});
  // Empties the C output buffer, so the message is in the capture before it is read.
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Stavenor Backup was removed from this Mac. Backups already stored are kept.\n");
  EXPECT_EQ(status, 0);
  // Removing the definition needs no tool, and success is told on standard output, not in a
  // dialog.
  EXPECT_EQ(mac.runs(), lines({kBootout}));
  EXPECT_FALSE(std::filesystem::exists(mac.plist()));
  EXPECT_EQ(readText(mac.data + "/secure/state.json"), "{}");
  EXPECT_EQ(readText(mac.installed()), "the installed agent");
  // Nothing installed: the same outcome.
  EXPECT_EQ(stv::Main({"uninstall"}), 0);
}

TEST(AppRole, TheDialogsMessageIsTheScriptsArgumentAndNeverItsText) {
  Mac mac;
  // The text tries to close the script's string and run a command. It arrives as one argument with
  // its double quotes turned into single ones; the backslash stays.
  stv::alert("x\" & (do shell script \"touch /tmp/owned\") & \" \\ end");
  EXPECT_EQ(mac.runs(), lines({alertRun("x' & (do shell script 'touch /tmp/owned') & ' \\ end")}));
}

TEST(LaunchToken, IsTakenOnceAndOnlyWhileFresh) {
  TempDir dir;
  auto [token, err] = stv::newLaunchToken(dir.path());
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{40}")));
  EXPECT_EQ(modeOf(dir / "launch-token"), 0600);
  // The right length but a last character that is no hex digit, so it surely differs. A wrong
  // guess must not use up the token, which is still taken below.
  EXPECT_FALSE(stv::takeLaunchToken(dir.path(), token.substr(0, 39) + "x"));
  EXPECT_FALSE(stv::takeLaunchToken(dir.path(), ""));
  EXPECT_TRUE(stv::takeLaunchToken(dir.path(), token));
  EXPECT_FALSE(stv::takeLaunchToken(dir.path(), token));

  auto [stale, err2] = stv::newLaunchToken(dir.path());
  ASSERT_FALSE(err2);
  // A token's age is read from its file's time, so moving that back five seconds beyond the
  // lifetime makes it stale without waiting.
  const auto old = std::filesystem::file_time_type::clock::now() - stv::kLaunchTokenLife - 5s;
  std::filesystem::last_write_time(dir / "launch-token", old);
  EXPECT_FALSE(stv::takeLaunchToken(dir.path(), stale));
  EXPECT_FALSE(std::filesystem::exists(dir / "launch-token")) << "a stale token is removed when offered";

  // Both launches write the same file, so the second replaces the first. Offering the replaced
  // token must leave the newer one usable.
  auto [first, e1] = stv::newLaunchToken(dir.path());
  auto [second, e2] = stv::newLaunchToken(dir.path());
  EXPECT_FALSE(stv::takeLaunchToken(dir.path(), first)) << "a newer launch replaces an unused token";
  EXPECT_TRUE(stv::takeLaunchToken(dir.path(), second));
}

}  // namespace
