#include "agent/machine/sysinfo.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "agent/core/settings.hpp"
#include "base/context.hpp"
#include "fake_tools.hpp"

using stv::netInterface;
using namespace std::chrono_literals;
using stv::test::FakeTools;
using stv::test::ScopedEnv;
using Strings = std::vector<std::string>;

namespace {

// Three separate runs in this order are expected, even when the earlier ones fail.
const Strings kSwVersRuns = {"sw_vers [-productName]", "sw_vers [-productVersion]", "sw_vers [-buildVersion]"};

// A sw_vers that answers each question with the given text, or fails for "!fail".
std::string swVersScript(const std::string& name, const std::string& version, const std::string& build) {
  // printf adds no newline of its own, so any white space in the answer comes from the test case.
  auto answer = [](const std::string& a) {
    return a == "!fail" ? std::string("exit 1") : "printf '%s' " + stv::test::shQuote(a);
  };
  return "case \"$1\" in\n -productName) " + answer(name) + ";;\n -productVersion) " + answer(version) +
         ";;\n -buildVersion) " + answer(build) + ";;\nesac";
}

netInterface netIf(std::string name, std::vector<unsigned char> hw, bool loopback = false) {
  return netInterface{std::move(name), std::move(hw), loopback};
}

}  // namespace

TEST(SystemInfo, CmdOutTrimsOutputAndGivesNothingOnFailure) {
  FakeTools tools;
  // Joins its arguments with single blanks, so "a b" and "c" come out as "a b c"; the recorded run
  // below shows that they were still two arguments. The blanks, newline and tab around them must
  // be trimmed, and the text on the error stream must not be mixed in.
  tools.addScript("talk", "printf '  %s\\n\\t' \"$*\"; echo 'noise' >&2");
  tools.addScript("fail", "echo partial; exit 2");
  EXPECT_EQ(stv::cmdOut("talk", {"a b", "c"}), "a b c");
  EXPECT_EQ(tools.runs(), Strings{"talk [a b] [c]"});
  EXPECT_EQ(stv::cmdOut("fail", {}), "");
  EXPECT_EQ(stv::cmdOut("absent", {"x"}), "");
}

TEST(SystemInfo, AHungToolCountsAsFailedAfterItsTimeLimit) {
  FakeTools tools;
  // The second one leaves a child behind that keeps the output pipe open.
  tools.addScript("hang", "echo partial; exec /bin/sleep 60");
  tools.addScript("hang-with-child", "echo partial; /bin/sleep 60; echo never");
  const auto limit = 500ms;
  for (const char* name : {"hang", "hang-with-child"}) {
    auto t0 = stv::Clock::now();
    EXPECT_EQ(stv::cmdOut(name, {}, limit), "") << name;
    auto took = stv::Clock::now() - t0;
    EXPECT_GE(took, limit) << name;
    EXPECT_LT(took, limit + 30s) << name << ": the sleep would last a minute";
  }
}

TEST(SystemInfo, OsNameAndVersionFromSwVers) {
  struct Case {
    std::string name, version, build, wantName, wantVersion;
  };
  // The build goes in brackets after the version and is left out, brackets included, when it is
  // missing or blank. An empty or failed name falls back to "macOS", while a failed version has no
  // fallback and stays empty.
  const Case cases[] = {
      {"macOS", "14.2.1", "23C71", "macOS", "14.2.1 (23C71)"},
      {"Mac OS X\n", " 10.15.7 \n", "19H2026\n", "Mac OS X", "10.15.7 (19H2026)"},
      {"macOS", "14.2.1", "!fail", "macOS", "14.2.1"},
      {"macOS", "14.2.1", "  \n", "macOS", "14.2.1"},
      {"", "14.0", "23A344", "macOS", "14.0 (23A344)"},
      {"!fail", "!fail", "!fail", "macOS", ""},
  };
  for (const auto& c : cases) {
    FakeTools tools;
    tools.addScript("sw_vers", swVersScript(c.name, c.version, c.build));
    EXPECT_EQ(stv::osNameVersion(), std::make_pair(c.wantName, c.wantVersion)) << c.name << "/" << c.build;
    EXPECT_EQ(tools.runs(), kSwVersRuns);
  }
  FakeTools none;
  EXPECT_EQ(stv::osNameVersion(), std::make_pair(std::string("macOS"), std::string()));
}

TEST(SystemInfo, KeptPartIsComputedOnceAndAddressesAfresh) {
  FakeTools tools;
  tools.addScript("sw_vers", swVersScript("macOS", "14.2.1", "23C71"));
  ScopedEnv macs("STV_TEST_MACS", "AA:AA:AA:AA:AA:AA");
  stv::SystemInfo first = stv::systemInfo(stv::readSettings().testMacs);
  EXPECT_EQ(first.OSName, "macOS");
  EXPECT_EQ(first.OSVersion, "14.2.1 (23C71)");
  EXPECT_EQ(first.MACs, Strings{"aa:aa:aa:aa:aa:aa"});
  EXPECT_TRUE(first.Model.starts_with("Apple")) << first.Model;
  EXPECT_GT(first.RAM, 0);
  EXPECT_FALSE(first.CPU.empty());

  // From here the tool would answer differently. The old name and version, and a record that still
  // holds only the first three runs, show that it was not asked again; the changed addresses show
  // that the variable was read again.
  tools.addScript("sw_vers", swVersScript("Other", "1", "2"));
  ScopedEnv other("STV_TEST_MACS", "bb:bb:bb:bb:bb:bb");
  stv::SystemInfo second = stv::systemInfo(stv::readSettings().testMacs);
  EXPECT_EQ(second.OSName, "macOS");
  EXPECT_EQ(second.OSVersion, "14.2.1 (23C71)");
  EXPECT_EQ(second.MACs, Strings{"bb:bb:bb:bb:bb:bb"});
  EXPECT_EQ(tools.runs(), kSwVersRuns);
}

TEST(SystemInfo, KernelValuesAreTidied) {
  std::string model = stv::machineModel(), cpu = stv::cpuModel();
  // Inner runs of blanks, tabs and line breaks must be gone as well as those at the ends, whatever
  // this machine reports.
  for (const std::string& s : {model, cpu}) {
    EXPECT_EQ(s.find("  "), std::string::npos) << s;
    EXPECT_EQ(s.find_first_of("\t\n"), std::string::npos) << s;
    EXPECT_FALSE(s.empty());
    EXPECT_NE(s.front(), ' ');
    EXPECT_NE(s.back(), ' ');
  }
  EXPECT_TRUE(model == "Apple" || model.starts_with("Apple ")) << model;
}

TEST(MacAddresses, TestVariableReplacesTheScan) {
  // The entries kept here are 17 characters long and come back in lower case. One digit less or a
  // leading blank drops an entry, while dashes pass as well as colons. A variable that is set but
  // empty gives no addresses and does not start a scan.
  const std::pair<std::string, Strings> cases[] = {
      {"AA:BB:CC:DD:EE:FF,x,00:11:22:33:44:55", {"aa:bb:cc:dd:ee:ff", "00:11:22:33:44:55"}},
      {"", {}},
      {"abc,,aa:bb:cc:dd:ee:f", {}},
      {"aa-bb-cc-dd-ee-ff,AA:BB:CC:DD:EE:FF,", {"aa-bb-cc-dd-ee-ff", "aa:bb:cc:dd:ee:ff"}},
      {" aa:bb:cc:dd:ee:ff", {}},
  };
  for (const auto& [value, want] : cases) {
    ScopedEnv v("STV_TEST_MACS", value);
    EXPECT_EQ(stv::macAddresses(stv::readSettings().testMacs), want) << value;
  }
}

TEST(MacAddresses, GlobalAddressesWinOverLocalOnes) {
  // What separates local from global is the bit 0x02 in the first byte: it is set in 0x0a and
  // 0x02, and clear in 0xa4 and 0x00.
  const auto lo = netIf("lo0", {0, 0, 0, 0, 0, 0}, true);
  const auto local1 = netIf("en1", {0x0a, 0, 0, 0, 0, 2});
  const auto local2 = netIf("en2", {0x02, 0xff, 0, 0, 0, 1});
  const auto global1 = netIf("en0", {0xa4, 0x83, 0xe7, 0x1b, 0x2c, 0x3d});
  const auto global2 = netIf("en3", {0x00, 0x1c, 0x42, 0, 0, 9});
  struct Case {
    std::string what;
    std::vector<netInterface> in;
    Strings want;
  };
  // Local addresses are used only when no global one is left, and results are sorted. The
  // interfaces to be excluded by name, by length or by the loopback flag carry a first byte that
  // counts as global, so a single one let through would push out or join the expected address.
  // "Docker0" shows that names are compared without regard to case.
  const Case cases[] = {
      {"only local, sorted", {local1, lo, local2}, {"02:ff:00:00:00:01", "0a:00:00:00:00:02"}},
      {"global present", {local1, global1, local2, global2}, {"00:1c:42:00:00:09", "a4:83:e7:1b:2c:3d"}},
      {"nothing qualifies", {lo}, {}},
      {"excluded names",
       {netIf("utun0", {0, 1, 2, 3, 4, 5}), netIf("awdl0", {0, 1, 2, 3, 4, 6}), netIf("llw0", {0, 1, 2, 3, 4, 7}),
        netIf("Docker0", {0, 1, 2, 3, 4, 8}), netIf("br-3f2a", {0, 1, 2, 3, 4, 9}),
        netIf("vEthernet (WSL)", {0, 1, 2, 3, 5, 0}), netIf("bridge0", {0, 1, 2, 3, 5, 1}),
        netIf("ap1", {0, 1, 2, 3, 5, 2}), netIf("anpi0", {0, 1, 2, 3, 5, 3}), local1},
       {"0a:00:00:00:00:02"}},
      {"not six bytes", {netIf("fw0", {0, 1, 2, 3, 4, 5, 6, 7}), netIf("gif0", {}), global2}, {"00:1c:42:00:00:09"}},
      {"loopback flag, any name", {netIf("en9", {0, 1, 2, 3, 4, 5}, true), local2}, {"02:ff:00:00:00:01"}},
  };
  for (const auto& c : cases) EXPECT_EQ(stv::pickMacs(c.in), c.want) << c.what;
}

TEST(MacAddresses, WithoutTheTestVariableTheInterfacesAreScanned) {
  // nullopt removes the variable, which differs from setting it to an empty text: only now are the
  // interfaces scanned.
  ScopedEnv unset("STV_TEST_MACS", std::nullopt);
  auto interfaces = stv::listInterfaces();
  ASSERT_TRUE(interfaces);
  EXPECT_EQ(stv::macAddresses(stv::readSettings().testMacs), stv::pickMacs(*interfaces));
#ifdef __linux__
  // Every interface the kernel shows, with its address and loopback type.
  namespace fs = std::filesystem;
  size_t seen = 0;
  for (const auto& e : fs::directory_iterator("/sys/class/net")) {
    std::string name = e.path().filename(), addr, type;
    std::ifstream(e.path() / "address") >> addr;
    std::ifstream(e.path() / "type") >> type;
    auto it =
        std::find_if(interfaces->begin(), interfaces->end(), [&](const netInterface& i) { return i.name == name; });
    ASSERT_NE(it, interfaces->end()) << name;
    // Rebuilds the kernel's notation, two lower-case digits for each byte with colons between. An
    // interface without an address gives an empty text on both sides.
    std::string hex;
    for (unsigned char b : it->hw) hex += fmt::format("{}{:02x}", hex.empty() ? "" : ":", b);
    EXPECT_EQ(hex, addr) << name;
    EXPECT_EQ(it->loopback, type == "772") << name;
    seen++;
  }
  // The loop shows that no kernel entry is missing from the list; equal counts show that the list
  // has nothing extra.
  EXPECT_EQ(seen, interfaces->size());
#endif
}

#ifdef __linux__
TEST(SystemInfo, LinuxStandInAnswersFromOsRelease) {
  std::ifstream f("/etc/os-release");
  std::string line, name, version;
  while (std::getline(f, line)) {
    // Values in this file may be quoted or bare, so quotes are removed only when the first
    // character is one.
    auto unquote = [](std::string v) { return v.size() >= 2 && v.front() == '"' ? v.substr(1, v.size() - 2) : v; };
    if (line.starts_with("NAME=")) name = unquote(line.substr(5));
    if (line.starts_with("VERSION_ID=")) version = unquote(line.substr(11));
  }
  if (name.empty()) GTEST_SKIP() << "no NAME in /etc/os-release";
  ScopedEnv path("PATH", std::string(STV_SOURCE_DIR) + "/platform/linux:/usr/bin:/bin");
  auto [gotName, gotVersion] = stv::osNameVersion();
  EXPECT_EQ(gotName, name);
  // Only the start is compared because a build may follow in brackets. Without a VERSION_ID line
  // the expected text is empty, and any answer passes.
  EXPECT_TRUE(gotVersion.starts_with(version)) << gotVersion;
}
#endif
