// The working stand-ins for the macOS programs in platform/linux: launchctl keeps a property list's
// program running as launchd would, open and osascript do their small parts.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "agent/install/service.hpp"
#include "agent_e2e.hpp"
#include "standin_launchd.hpp"
#include "text_search.hpp"

using namespace std::chrono_literals;
using stv::test::eventually;
using stv::test::occurrences;
using stv::test::readText;
using stv::test::StandInLaunchd;
using stv::test::TempDir;
using stv::test::writeText;

namespace {

// Signal 0 only asks whether the process exists, and a zombie still does. In /proc the state
// letter follows the name's closing bracket, so ") Z" marks one that has ended but was not yet
// reaped; it counts as dead.
bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0 && readText("/proc/" + std::to_string(pid) + "/stat").find(") Z") == std::string::npos;
}

// Escapes in a single pass over the input, so the ampersand of an inserted entity is not escaped
// again: "a & <b>" becomes "a &amp; &lt;b&gt;".
std::string xml(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// A property list with the keys a case needs; a key left empty is left out.
struct Keys {
  // The default is the label the fixture asks about, so a case sets another only to test the label
  // itself. Designated initializers must name the members in the order they are declared here.
  std::string label = stv::kServiceLabel;
  std::string program = {};
  std::vector<std::pair<std::string, std::string>> env = {};
  // Three states each: unset leaves the key out, while false writes it as <false/>. The tests tell
  // the two apart.
  std::optional<bool> keepAlive = {}, runAtLoad = {};
};

// ProgramArguments is written in every case and holds the program alone, without the "service"
// argument that servicePlist adds. The closing lines matter: RefusesKeysItDoesNotImitate searches
// for them to insert its keys.
std::string plistText(const Keys& k) {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  if (!k.label.empty()) s += "\t<key>Label</key>\n\t<string>" + xml(k.label) + "</string>\n";
  s += "\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>" + xml(k.program) + "</string>\n\t</array>\n";
  if (!k.env.empty()) {
    s += "\t<key>EnvironmentVariables</key>\n\t<dict>\n";
    for (const auto& [name, value] : k.env)
      s += "\t\t<key>" + xml(name) + "</key>\n\t\t<string>" + xml(value) + "</string>\n";
    s += "\t</dict>\n";
  }
  if (k.keepAlive) s += std::string("\t<key>KeepAlive</key>\n\t") + (*k.keepAlive ? "<true/>" : "<false/>") + "\n";
  if (k.runAtLoad) s += std::string("\t<key>RunAtLoad</key>\n\t") + (*k.runAtLoad ? "<true/>" : "<false/>") + "\n";
  return s + "</dict>\n</plist>\n";
}

// Each test gets its own folder, script, property list and set of tools. What the script did is
// read from the files it writes (starts, grandchild), what the supervisor did from print and its
// log; both lag behind the launchctl call, hence the many waits.
class LaunchctlStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder name with the characters the property list must escape.
    folder = dir / "Stavenor & <Co>";
    std::filesystem::create_directories(folder);
    program = folder + "/prog";
    // Records each start; ends with status 3 while the stop file exists, else runs until stopped,
    // with a child of its own that must go with it.
    writeText(program,
              "#!/bin/sh\n"
              "echo \"$$ $* STV_SERVICE=$STV_SERVICE\" >> '" +
                  dir / "starts" +
                  "'\n"
                  "echo \"to stderr $$\" >&2\n"
                  "echo \"to stdout $$\"\n"
                  "[ -e '" +
                  dir / "exit3" +
                  "' ] && exit 3\n"
                  "sleep 60 &\n"
                  "echo $! > '" +
                  dir / "grandchild" +
                  "'\n"
                  "wait\n");
    ::chmod(program.c_str(), 0755);
    plist = dir / "com.stavenor.backup.plist";
    // The property list the agent itself installs. Tests that need other keys overwrite this file
    // before they bootstrap.
    writeText(plist, stv::servicePlist(program, folder + "/service.log"));
  }

  // One line for each start, beginning with the program's pid; empty when it never ran. Tests with
  // several cases remove the file at the top of each, so that the counts are that case's own.
  std::vector<std::string> starts() const {
    std::vector<std::string> lines;
    std::istringstream in(readText(dir / "starts"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // The form bootout, kickstart and print take; bootstrap takes the domain alone and finds the
  // label in the property list.
  std::string target() const { return launchd.domain() + "/" + kLabel; }
  std::string supervisorLog() const { return readText(launchd.state() + "/" + kLabel + ".log"); }
  // Both streams, so that a failed assertion also shows why print itself was refused.
  std::string printText() const {
    auto p = launchd.run({"print", target()});
    return p.out + p.err;
  }
  // print's "name = value" lines.
  std::map<std::string, std::string> printed() const {
    // Split at the first " = " with the indent removed: "\tlast exit code = 78" gives "last exit
    // code" and "78". Other lines are skipped. A name that was not printed reads as "" through the
    // map's index operator.
    std::map<std::string, std::string> fields;
    std::istringstream in(launchd.run({"print", target()}).out);
    for (std::string line; std::getline(in, line);) {
      // A line that starts with " = " has no name; without the second check the length at - from
      // would wrap around.
      const auto from = line.find_first_not_of(" \t"), at = line.find(" = ");
      if (at != std::string::npos && from < at) fields[line.substr(from, at - from)] = line.substr(at + 3);
    }
    return fields;
  }

  static constexpr const char* kLabel = stv::kServiceLabel;
  TempDir dir;
  std::string folder, program, plist;
  // Declared last and therefore destroyed first, while the folder with the program and the
  // property list still exists.
  StandInLaunchd launchd{stv::currentEnvironment()};
};

TEST_F(LaunchctlStandIn, BootstrapStartsTheProgramAndKeepsItAliveUntilBootout) {
  auto b = launchd.run({"bootstrap", launchd.domain(), plist});
  ASSERT_TRUE(b.status.success()) << b.err;
  // Asked for without waiting: when bootstrap returns, the program must already have a pid.
  auto first = launchd.programPid(kLabel);
  ASSERT_TRUE(first);
  ASSERT_TRUE(eventually([&] { return starts().size() == 1; }, 5s));
  // The script's own $$ equals the pid the supervisor reports, so the program is started directly
  // and not through a shell in between.
  EXPECT_EQ(starts()[0], std::to_string(*first) + " service STV_SERVICE=1");
  EXPECT_TRUE(eventually([&] { return readText(folder + "/service.log").find("to stderr") != std::string::npos; }, 5s));
  EXPECT_EQ(readText(folder + "/service.log").find("to stdout"), std::string::npos);

  auto again = launchd.run({"bootstrap", launchd.domain(), plist});
  EXPECT_FALSE(again.status.success()) << "a loaded service is not started twice";

  // Killed: started again, and standard error is appended to.
  ::kill(*first, SIGKILL);
  ASSERT_TRUE(eventually([&] { return starts().size() == 2; }, 5s));
  // Read only after the second start is recorded; before that the answer could still be the killed
  // process.
  auto second = launchd.programPid(kLabel);
  EXPECT_NE(second, first);
  EXPECT_TRUE(eventually(
      [&] {
        return readText(folder + "/service.log").find("to stderr " + std::to_string(*second)) != std::string::npos;
      },
      5s));
  EXPECT_NE(readText(folder + "/service.log").find("to stderr " + std::to_string(*first)), std::string::npos);

  // An exit with a status is restarted the same way.
  writeText(dir / "exit3", "");
  // From here on each start ends at the exit3 check, before the script writes this file. Its
  // return further down therefore marks a start that got past the check.
  std::filesystem::remove(dir / "grandchild");
  ::kill(*second, SIGKILL);
  // Two starts are behind us; the third follows the kill and ends with status 3, the fourth
  // follows that exit. More may come while the file exists, hence "at least".
  ASSERT_TRUE(eventually([&] { return starts().size() >= 4; }, 5s)) << "restarted after exit 3 as well";
  std::filesystem::remove(dir / "exit3");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / "grandchild"); }, 5s));
  // Only now is the pid stable: a start that ended with status 3 would already be gone again.
  auto running = launchd.programPid(kLabel);
  pid_t grandchild = std::stoi(readText(dir / "grandchild"));

  auto out = launchd.run({"print", target()});
  EXPECT_TRUE(out.status.success());
  EXPECT_NE(out.out.find("pid = " + std::to_string(*running)), std::string::npos) << out.out;

  auto o = launchd.run({"bootout", target()});
  EXPECT_TRUE(o.status.success()) << o.err;
  EXPECT_FALSE(launchd.loaded(kLabel));
  // The script's sleep does not end just because its parent does, so it tells a signal to the
  // whole group from one to the program alone.
  EXPECT_TRUE(eventually([&] { return !alive(*running) && !alive(grandchild); }, 5s)) << "the whole group stops";
  auto count = starts().size();
  // Long enough for a wrong restart to show in the file.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(starts().size(), count) << "nothing is restarted after bootout";
  EXPECT_FALSE(launchd.run({"print", target()}).status.success());
}

TEST_F(LaunchctlStandIn, LoadWithOrWithoutWBehavesLikeBootstrap) {
  // Each round ends with bootout, as the second form would otherwise meet a service that is still
  // loaded.
  for (const auto& args : {std::vector<std::string>{"load", "-w", plist}, std::vector<std::string>{"load", plist}}) {
    SCOPED_TRACE(args.size() == 3 ? "load -w" : "load");
    std::filesystem::remove(dir / "starts");
    auto l = launchd.run(args);
    ASSERT_TRUE(l.status.success()) << l.err;
    ASSERT_TRUE(eventually([&] { return starts().size() == 1; }));
    // Cut at the first space, which drops the pid and leaves the arguments and the variable.
    EXPECT_EQ(starts()[0].substr(starts()[0].find(' ')), " service STV_SERVICE=1");
    EXPECT_FALSE(launchd.run(args).status.success()) << "a loaded service is not loaded twice";
    EXPECT_TRUE(launchd.run({"bootout", target()}).status.success());
  }
}

TEST_F(LaunchctlStandIn, RefusesWhatLaunchdWouldRefuse) {
  // Any uid but the caller's will do; the user need not exist.
  const std::string other = "gui/" + std::to_string(::getuid() + 1);
  // An empty label leaves the key out altogether.
  writeText(dir / "nolabel.plist", plistText({.label = "", .program = program}));
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"another user's domain", {"bootstrap", other, plist}},
      {"a missing property list", {"bootstrap", launchd.domain(), dir / "none.plist"}},
      {"a property list without a label", {"bootstrap", launchd.domain(), dir / "nolabel.plist"}},
      {"bootout of a service not loaded", {"bootout", target()}},
      {"bootout in another user's domain", {"bootout", other + "/" + kLabel}},
      {"kickstart of a service not loaded", {"kickstart", target()}},
      {"kickstart -k of a service not loaded", {"kickstart", "-k", target()}},
      {"kickstart in another user's domain", {"kickstart", other + "/" + kLabel}},
      {"print of a service not loaded", {"print", target()}},
      {"an unknown command", {"frobnicate", target()}},
  };
  // A refusal needs both a failing status and a reason on standard error.
  for (const auto& c : cases) {
    auto r = launchd.run(c.args);
    EXPECT_FALSE(r.status.success()) << c.what;
    EXPECT_FALSE(r.err.empty()) << c.what;
  }
  // Compared whole, uid and newline included, so the wording is fixed by this test.
  EXPECT_EQ(launchd.run({"kickstart", target()}).err, "Could not find service \"" + std::string(kLabel) +
                                                          "\" in domain for user gui: " + std::to_string(::getuid()) +
                                                          "\n");
  // Checked after all the cases: none of the refused calls may have started or loaded anything.
  EXPECT_TRUE(starts().empty());
  EXPECT_FALSE(launchd.loaded(kLabel));
}

// Keys launchd takes that the stand-in would follow wrongly are refused rather than run differently.
TEST_F(LaunchctlStandIn, RefusesKeysItDoesNotImitate) {
  const std::string keys = plistText({.program = program});
  // The first member is also the start of the expected message, as in "Program: not imitated", so
  // it cannot be reworded on its own.
  const std::pair<const char*, std::string> cases[] = {
      {"KeepAlive as a dictionary", "<key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>"},
      {"Program", "<key>Program</key><string>" + xml(program) + "</string>"},
  };
  for (const auto& [what, key] : cases) {
    SCOPED_TRACE(what);
    // A fresh copy for each case, so the added keys do not pile up. The key goes in just before
    // the end of the outer dictionary.
    std::string text = keys;
    text.insert(text.find("</dict>\n</plist>"), key + "\n");
    writeText(plist, text);
    auto b = launchd.run({"bootstrap", launchd.domain(), plist});
    EXPECT_FALSE(b.status.success());
    EXPECT_NE(b.err.find(std::string(what) + ": not imitated"), std::string::npos) << b.err;
    EXPECT_FALSE(launchd.loaded(kLabel));
  }
}

// launchd's environment for a user agent, whatever launchctl was called with, and "/" to work in.
TEST_F(LaunchctlStandIn, TheProgramGetsLaunchdsEnvironmentAndWorkingDirectory) {
  // The entry may be overwritten by a later getpwuid; the cases below keep copies of its strings.
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const std::string path = stv::test::platformTools() + ":/usr/bin:/bin:/usr/sbin:/sbin";
  // The environment the program was started with, untouched by a shell.
  writeText(program,
            "#!/bin/sh\n"
            "tr '\\0' '\\n' < /proc/$$/environ > '" +
                dir / "env" +
                "'\n"
                "pwd -P > '" +
                dir / "pwd.tmp" + "' && mv '" + dir / "pwd.tmp" + "' '" + dir / "pwd" +
                "'\n"
                "exec sleep 60\n");
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    // callerSets holds "NAME=value" entries, callerLacks bare names. Both change what launchctl is
    // called with, not what the property list says.
    std::vector<std::string> callerSets, callerLacks;
    // The program's complete environment, not a part of it: one variable too many fails the case.
    // In the first case that covers STV_AGENT_DIR, STV_SERVER and LANG, which the caller has and
    // the program must not get.
    Env plistEnv, expected;
  };
  const Case cases[] = {
      {"a session with variables of its own, which stay with it",
       {"HOME=/Users/ann", "USER=ann", "LOGNAME=ann", "SHELL=/bin/zsh", "TMPDIR=/var/folders/q1/T/",
        "STV_AGENT_DIR=/Users/ann/elsewhere", "STV_SERVER=http://127.0.0.1:1", "LANG=C.UTF-8"},
       {},
       {{"STV_SERVICE", "1"}, {"NOTE", "a & <b> = \"c\""}},
       {{"HOME", "/Users/ann"},
        {"USER", "ann"},
        {"LOGNAME", "ann"},
        {"SHELL", "/bin/zsh"},
        {"TMPDIR", "/var/folders/q1/T/"},
        {"PATH", path},
        {"STV_SERVICE", "1"},
        {"NOTE", "a & <b> = \"c\""}}},
      {"a caller without the user's variables: the user database and /tmp",
       {},
       {"HOME", "USER", "LOGNAME", "SHELL", "TMPDIR"},
       {},
       {{"HOME", pw->pw_dir},
        {"USER", pw->pw_name},
        {"LOGNAME", pw->pw_name},
        {"SHELL", pw->pw_shell},
        {"TMPDIR", "/tmp"},
        {"PATH", path}}},
      {"the property list's variables win",
       {"HOME=/Users/ann", "USER=ann", "LOGNAME=ann", "SHELL=/bin/zsh", "TMPDIR=/var/folders/q1/T/"},
       {},
       {{"PATH", "/usr/bin:/bin"}, {"TMPDIR", "/private/tmp"}},
       {{"HOME", "/Users/ann"},
        {"USER", "ann"},
        {"LOGNAME", "ann"},
        {"SHELL", "/bin/zsh"},
        {"TMPDIR", "/private/tmp"},
        {"PATH", "/usr/bin:/bin"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One for each case, because set and unset would otherwise carry over into the next.
    StandInLaunchd caller(stv::currentEnvironment());
    for (const auto& e : c.callerSets) caller.set(e);
    for (const auto& name : c.callerLacks) caller.unset(name);
    // Without RunAtLoad the program would be loaded but not started, and the wait below would run
    // out.
    writeText(plist, plistText({.program = program, .env = {c.plistEnv.begin(), c.plistEnv.end()}, .runAtLoad = true}));
    // The script writes env first and moves pwd into place last, so once pwd exists both are
    // complete. One left from the case before would end the wait too early.
    std::filesystem::remove(dir / "pwd");

    auto b = caller.run({"bootstrap", caller.domain(), plist});
    ASSERT_TRUE(b.status.success()) << b.err;
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / "pwd"); }));
    EXPECT_EQ(readText(dir / "pwd"), "/\n");
    // Names first: a value that should not have arrived is not printed (it may be a secret).
    Env got;
    std::set<std::string> names, expectedNames;
    std::istringstream in(readText(dir / "env"));
    // The script turned the NUL after each variable into a newline; this works as long as no value
    // contains a newline itself.
    for (std::string line; std::getline(in, line);) {
      const std::string name = line.substr(0, line.find('='));
      names.insert(name);
      if (c.expected.count(name)) got[name] = line.substr(line.find('=') + 1);
    }
    for (const auto& [name, value] : c.expected) expectedNames.insert(name);
    // Names and values are compared apart: an unexpected variable shows up by name only, a wrong
    // value in the second check.
    EXPECT_EQ(names, expectedNames);
    EXPECT_EQ(got, c.expected);
    EXPECT_TRUE(caller.run({"bootout", caller.domain() + "/" + kLabel}).status.success());
  }
}

// KeepAlive and RunAtLoad as the property list says, false when it says nothing.
TEST_F(LaunchctlStandIn, StartsAndRestartsAsThePropertyListSays) {
  struct Case {
    const char* what;
    std::optional<bool> keepAlive, runAtLoad;
  };
  const Case cases[] = {
      {"neither key: launchd's defaults", std::nullopt, std::nullopt},
      {"both false", false, false},
      {"KeepAlive only", true, false},
      {"RunAtLoad only", false, true},
      {"both true", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // What the case should do, with a missing key read as false. The property list below is
    // written from the optionals instead, so that a missing key really is missing.
    const bool keepAlive = c.keepAlive.value_or(false), runAtLoad = c.runAtLoad.value_or(false);
    writeText(plist, plistText({.program = program, .keepAlive = c.keepAlive, .runAtLoad = c.runAtLoad}));
    std::filesystem::remove(dir / "starts");

    auto b = launchd.run({"bootstrap", launchd.domain(), plist});
    ASSERT_TRUE(b.status.success()) << b.err;
    EXPECT_TRUE(launchd.loaded(kLabel));
    if (runAtLoad) {
      EXPECT_EQ(printed()["state"], "running") << printText();
    } else {
      auto p = printed();
      EXPECT_EQ(p["state"], "not running") << printText();
      EXPECT_EQ(p["runs"], "0") << "loaded, not started";
      // Brings the case to the same point as RunAtLoad does, one start and running, so that the
      // checks below hold for all five.
      auto k = launchd.run({"kickstart", target()});
      ASSERT_TRUE(k.status.success()) << k.err;
      EXPECT_EQ(printed()["state"], "running") << printText();
    }
    ASSERT_TRUE(eventually([&] { return starts().size() == 1; }));
    const pid_t first = launchd.programPid(kLabel).value_or(-1);
    EXPECT_EQ(printed()["pid"], std::to_string(first));

    ::kill(first, SIGKILL);
    if (keepAlive) {
      EXPECT_TRUE(eventually([&] {
        // "runs" counts starts: 1 before the kill and 2 after the restart. Both fields are taken
        // from one print, so they belong to the same moment.
        auto p = printed();
        return p["runs"] == "2" && p["state"] == "running";
      })) << printText();
      EXPECT_NE(launchd.programPid(kLabel), first);
      EXPECT_TRUE(eventually([&] { return starts().size() == 2; }));
    } else {
      // The end of the program does not unload the service; only bootout does.
      EXPECT_TRUE(eventually([&] { return printed()["state"] == "not running"; })) << printText();
      EXPECT_EQ(printed()["runs"], "1") << "not started again";
      EXPECT_TRUE(launchd.loaded(kLabel)) << "loaded until bootout";
      EXPECT_EQ(starts().size(), 1u);
    }
    auto o = launchd.run({"bootout", target()});
    EXPECT_TRUE(o.status.success()) << o.err;
    EXPECT_FALSE(launchd.loaded(kLabel));
  }
}

// As launchd, bootstrap takes a program it cannot run; each spawn fails, logged, until it can.
TEST_F(LaunchctlStandIn, AProgramThatCannotRunIsLoadedAndStartsOnceItCan) {
  struct Case {
    const char* what;
    // mend undoes spoil exactly, so the next case starts from a program that works.
    std::function<void()> spoil, mend;
    // The system's text for the failed spawn, as it appears in the supervisor's log.
    const char* reason;
  };
  const Case cases[] = {
      {"missing", [&] { std::filesystem::rename(program, program + ".away"); },
       [&] { std::filesystem::rename(program + ".away", program); }, "No such file or directory"},
      {"not executable", [&] { ::chmod(program.c_str(), 0644); }, [&] { ::chmod(program.c_str(), 0755); },
       "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir / "starts");
    // Removed while no supervisor is running, so the failures counted below belong to this case.
    std::filesystem::remove(launchd.state() + "/" + kLabel + ".log");
    c.spoil();
    auto b = launchd.run({"bootstrap", launchd.domain(), plist});
    ASSERT_TRUE(b.status.success()) << b.err;
    EXPECT_TRUE(launchd.loaded(kLabel));
    const std::string failure = "could not spawn " + program + ": " + c.reason;
    // A second entry shows that the spawn is tried again and not given up after the first failure.
    EXPECT_TRUE(eventually([&] { return occurrences(supervisorLog(), failure) >= 2; })) << supervisorLog();
    EXPECT_NE(printed()["state"], "running") << printText();
    // A failed spawn leaves an exit code in print although the program never ran.
    EXPECT_EQ(printed()["last exit code"], "78") << printText();
    EXPECT_TRUE(starts().empty());

    c.mend();
    // No launchctl call comes in between: the supervisor's own next try must succeed, and the
    // program then stays up with a single start.
    EXPECT_TRUE(eventually([&] { return starts().size() == 1 && printed()["state"] == "running"; })) << supervisorLog();
    EXPECT_TRUE(launchd.run({"bootout", target()}).status.success());
  }
}

// No test leaves a supervisor behind: one whose state folder is gone ends, even with nothing to run.
TEST_F(LaunchctlStandIn, ASupervisorEndsWithItsStateFolder) {
  struct Case {
    const char* what;
    Keys keys;
  };
  // One supervisor is kept busy by failing spawns, the other has nothing to wait for. Both have to
  // notice that the folder is gone.
  const Case cases[] = {
      {"retrying a missing program", {.program = dir / "missing", .keepAlive = true, .runAtLoad = true}},
      {"loaded, never started", {.program = program, .keepAlive = true, .runAtLoad = false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeText(plist, plistText(c.keys));
    auto b = launchd.run({"bootstrap", launchd.domain(), plist});
    ASSERT_TRUE(b.status.success()) << b.err;
    // Read before the folder goes, since the pid file is in it.
    const pid_t supervisor = std::stoi(readText(launchd.state() + "/" + kLabel + ".pid"));
    ASSERT_TRUE(alive(supervisor));
    // The only sign the supervisor gets, as no bootout is sent. The next case's bootstrap must
    // also cope with the missing folder.
    std::filesystem::remove_all(launchd.state());
    EXPECT_TRUE(eventually([&] { return !alive(supervisor); }));
    EXPECT_TRUE(starts().empty());
  }
}

TEST_F(LaunchctlStandIn, KickstartStartsTheProgramOrWithKRestartsItAtOnce) {
  // Ignores SIGTERM, with its child, while the stubborn file exists: -k must end it with SIGKILL.
  writeText(program,
            "#!/bin/sh\n"
            "[ -e '" +
                dir / "stubborn" +
                "' ] && trap '' TERM\n"
                "echo \"$$\" >> '" +
                dir / "starts" +
                "'\n"
                "sleep 60 &\n"
                "echo $! > '" +
                dir / "grandchild" +
                "'\n"
                "wait\n");
  // Set on launchd itself, so that every call below runs with it, bootstrap included.
  launchd.set("STV_LAUNCHD_EXIT_TIMEOUT=1");
  struct Case {
    const char* what;
    bool kill, runningBefore, stubborn;
  };
  const Case cases[] = {
      {"-k while running", true, true, false},
      {"-k while running, SIGTERM ignored", true, true, true},
      {"-k while not running", true, false, false},
      {"without -k while running: nothing to do", false, true, false},
      {"without -k while not running", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir / "starts");
    std::filesystem::remove(dir / "grandchild");
    // Must exist before bootstrap, because the script looks for it only once, at its start. An
    // ignored signal stays ignored in the child, so the sleep resists SIGTERM as well.
    if (c.stubborn) writeText(dir / "stubborn", "");
    // RunAtLoad sets up whether the program runs beforehand. KeepAlive is off, so a new start can
    // only come from kickstart.
    writeText(plist, plistText({.program = program, .keepAlive = false, .runAtLoad = c.runningBefore}));
    auto b = launchd.run({"bootstrap", launchd.domain(), plist});
    ASSERT_TRUE(b.status.success()) << b.err;
    std::optional<pid_t> before, grandchild;
    if (c.runningBefore) {
      // The script writes grandchild after setting its trap, so by now a stubborn program does
      // ignore SIGTERM.
      ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / "grandchild") && starts().size() == 1; }));
      before = launchd.programPid(kLabel);
      grandchild = std::stoi(readText(dir / "grandchild"));
    }
    const std::string runs = printed()["runs"];
    ASSERT_FALSE(runs.empty()) << printText();

    std::vector<std::string> args{"kickstart"};
    if (c.kill) args.push_back("-k");
    args.push_back(target());
    auto k = launchd.run(args);
    ASSERT_TRUE(k.status.success()) << k.err;

    // With -k there is a new start in each case, without it only when nothing was running.
    const bool started = c.kill || !c.runningBefore;
    // Read without waiting: when kickstart returns, the program must already be running and
    // counted. For -k while running, "runs" goes from 1 to 2; without -k it stays 1.
    auto p = printed();
    EXPECT_EQ(p["state"], "running") << printText();
    EXPECT_EQ(p["runs"], std::to_string(std::stoi(runs) + (started ? 1 : 0))) << printText();
    const pid_t now = launchd.programPid(kLabel).value_or(-1);
    EXPECT_EQ(p["pid"], std::to_string(now));
    EXPECT_TRUE(alive(now));
    if (before) {
      // A new pid after a restart, the same one when there was nothing to do.
      EXPECT_EQ(now != *before, started);
      if (started) {
        EXPECT_TRUE(eventually([&] { return !alive(*before) && !alive(*grandchild); })) << "the old group is gone";
      }
    }
    // One line for the start at load and one for kickstart's: two for -k while running, one in the
    // cases where only one of them happened.
    EXPECT_TRUE(eventually([&] { return starts().size() == (started ? 1u : 0u) + (c.runningBefore ? 1u : 0u); }));
    std::filesystem::remove(dir / "stubborn");
    EXPECT_TRUE(launchd.run({"bootout", target()}).status.success());
  }
}

TEST(OtherStandIns, DoTheirSmallParts) {
  StandInLaunchd tools(stv::currentEnvironment());
  // Both are removed so that the result does not depend on whether the tests run in a session with
  // a display.
  tools.unset("DISPLAY");
  tools.unset("WAYLAND_DISPLAY");
  const std::string url = "http://127.0.0.1:47615/ui?token=abc";

  // The second argument names the tool; left out, as in the tests above, it is launchctl. Here the
  // address is inside the --app argument and must still be found.
  auto app = tools.run({"-na", "Google Chrome", "--args", "--app=" + url, "--window-size=1020,700"}, "open");
  EXPECT_TRUE(app.status.success());
  EXPECT_NE(app.out.find(url), std::string::npos) << app.out;
  auto plain = tools.run({url}, "open");
  EXPECT_TRUE(plain.status.success());
  EXPECT_NE(plain.out.find(url), std::string::npos);

  // The message as an argument of the script, with characters that would break a literal.
  const std::string msg = "Could not \"install\": a\\b";
  // The message travels as an argument and not as script text, so its quotes and its backslash
  // must come back unchanged.
  auto dlg = tools.run({"-e", "on run argv\ndisplay dialog (item 1 of argv)\nend run", msg}, "osascript");
  EXPECT_TRUE(dlg.status.success());
  EXPECT_EQ(dlg.err, msg + "\n");
  // Written into the script instead, only the dialog's text is expected, without quotes or title.
  auto literal = tools.run({"-e", "display dialog \"Disk full\" with title \"Stavenor Backup\""}, "osascript");
  EXPECT_EQ(literal.err, "Disk full\n");
}

}  // namespace
