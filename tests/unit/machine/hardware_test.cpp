/*
 * Checks how a machine identifier is made from the output of ioreg: the raw UUID is cut out of the
 * text, then tidied and hashed into 32 hex digits, while placeholder values give an empty string.
 * FakeTools takes the place of the real command and records its runs, so the tests compare both
 * the answer and the exact call. The value of hardwareID() is kept for the whole process, so the
 * test that counts its runs must be the first to ask for it.
 */
#include "agent/machine/hardware.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fake_tools.hpp"

using stv::test::FakeTools;

namespace {

// Recorded runs show each argument in its own brackets, so this also fixes how the arguments are
// split.
const std::string kIoregRun = "ioreg [-rd1] [-c] [IOPlatformExpertDevice]";

// The other quoted properties around the UUID make sure that it is picked by name and not by
// position.
std::string ioregBlock(const std::string& uuid) {
  return "+-o Mac-1  <class IOPlatformExpertDevice, id 0x100000110, registered, matched, active, busy 0>\n"
         "  {\n"
         "    \"IOPlatformSerialNumber\" = \"C02XYZ\"\n"
         "    \"IOPlatformUUID\" = \"" +
         uuid +
         "\"\n"
         "    \"model\" = <\"MacBookPro16,1\">\n"
         "  }\n";
}

// sha256("quendlat-mx:" + the lower-cased UUID), first 16 bytes, computed independently.
const std::string kRealUUID = "564D8A3E-1C2B-4F5A-9E7D-0123456789AB";
const std::string kRealID = "e21312fce107c91412da967a0ce7adf1";

}  // namespace

TEST(HardwareID, PlaceholderUUIDsGiveNoIdentifier) {
  // The first three rows differ only in letter case and surrounding white space, so they share one
  // identifier. A value made only of zeros and f's is refused even when it is long enough, as the
  // 20-character row shows.
  const std::pair<std::string, std::string> cases[] = {
      {kRealUUID, kRealID},
      {"564d8a3e-1c2b-4f5a-9e7d-0123456789ab", kRealID},
      {"  564d8a3e-1c2b-4f5a-9E7D-0123456789ab\n", kRealID},
      {"00000000-0000-0000-0000-000000000000", ""},
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", ""},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", ""},
      {"0000000000000000ffff", ""},
      {"To Be Filled By O.E.M.", ""},
      {"tO bE fILLED by o.e.m. 12345678", ""},
      {"03000200-0400-0500-0006-000700080009", ""},
      {"0123456789abcde", ""},  // 15 characters
      {"", ""},
  };
  for (const auto& [uuid, want] : cases) EXPECT_EQ(stv::hardwareIDOf(uuid), want) << uuid;
  // 16 characters are enough, and a placeholder only counts as a whole.
  EXPECT_EQ(stv::hardwareIDOf("0123456789abcdef").size(), 32u);
  // Only the last digit differs from the refused value above: "a" instead of "9".
  EXPECT_EQ(stv::hardwareIDOf("03000200-0400-0500-0006-00070008000a").size(), 32u);
  EXPECT_EQ(stv::hardwareIDOf("00000000-0000-0000-0000-000000000001").size(), 32u);
}

TEST(HardwareID, RawIDComesFromIoregByName) {
  struct Case {
    std::string what, out;
    int code;
    std::string want;
  };
  // A failing exit code discards output that is otherwise good. The match is strict about spacing:
  // a line without blanks around the equals sign gives nothing.
  const Case cases[] = {
      {"typical", ioregBlock(kRealUUID), 0, kRealUUID},
      {"first of two", ioregBlock("AAAA-1") + ioregBlock("BBBB-2"), 0, "AAAA-1"},
      {"placeholder kept raw", ioregBlock("To Be Filled By O.E.M."), 0, "To Be Filled By O.E.M."},
      {"failing tool", ioregBlock(kRealUUID), 1, ""},
      {"no uuid line", "+-o Mac  <class IOPlatformExpertDevice>\n  {\n  }\n", 0, ""},
      {"other spacing", "\"IOPlatformUUID\"=\"" + kRealUUID + "\"", 0, ""},
      {"empty value", "\"IOPlatformUUID\" = \"\"", 0, ""},
      {"no output", "", 0, ""},
  };
  for (const auto& c : cases) {
    FakeTools tools;
    tools.add("ioreg", c.out, c.code);
    EXPECT_EQ(stv::rawHardwareID(), c.want) << c.what;
    // One run in each round shows that the raw value is read again on every call, unlike
    // hardwareID().
    EXPECT_EQ(tools.runs(), std::vector<std::string>{kIoregRun}) << c.what;
  }
  FakeTools none;
  EXPECT_EQ(stv::rawHardwareID(), "");
}

TEST(HardwareID, ComputedOnceForAllCallers) {
  FakeTools tools;
  tools.add("ioreg", ioregBlock(kRealUUID));
  std::vector<std::string> seen(8);
  std::vector<std::thread> callers;
  // The vector has its full size before the threads start, so each thread writes to its own
  // element and no reference moves.
  for (auto& s : seen) callers.emplace_back([&s] { s = stv::hardwareID(); });
  for (auto& t : callers) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, kRealID);

  // The tool would now give another UUID. The old identifier and a single recorded run show that
  // neither the eight threads nor this later call started ioreg again.
  tools.add("ioreg", ioregBlock("11111111-2222-3333-4444-555555555555"));
  EXPECT_EQ(stv::hardwareID(), kRealID);
  EXPECT_EQ(tools.runs(), std::vector<std::string>{kIoregRun});
}

#ifdef __linux__
TEST(HardwareID, LinuxStandInDerivesTheUUIDFromTheMachineID) {
  std::ifstream f("/etc/machine-id");
  std::string id;
  if (!(f >> id) || id.size() != 32) GTEST_SKIP() << "no /etc/machine-id on this machine";
  for (auto& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The 32 digits are grouped 8-4-4-4-12, as in a UUID.
  std::string want =
      id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" + id.substr(20);
  // The project's own folder comes first in PATH, so its ioreg is found before any other.
  stv::test::ScopedEnv path("PATH", std::string(STV_SOURCE_DIR) + "/platform/linux:/usr/bin:/bin");
  std::string raw = stv::rawHardwareID();
  EXPECT_EQ(raw, want);
  EXPECT_EQ(stv::hardwareIDOf(raw).size(), 32u);
}
#endif
