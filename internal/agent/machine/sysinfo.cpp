/*
 * Gathers the facts about the computer for the server's inventory from sw_vers, sysctl and the
 * list of network interfaces. systemInfo ties them together: its first call runs the lookups that
 * start programs and keeps their answers, while the hardware addresses are read again each time.
 * Those come from the caller's text or from the interfaces, filtered by name and then by kind of
 * address. A failed lookup gives an empty value, zero or a fallback name, not an error.
 */
#include "agent/machine/sysinfo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <sstream>
#include <string_view>

#include "base/subprocess.hpp"
#include "base/sysctl.hpp"
#include "base/text.hpp"

namespace stv {

namespace {

// Virtual, tunnel, bridge and wireless-direct interfaces do not identify the machine.
constexpr std::array<std::string_view, 23> kExcludedInterfaces = {
    "virtual",   "vmware", "vethernet", "hyper-v",   "docker",       "veth", "br-",       "virbr",
    "tun",       "tap",    "loopback",  "bluetooth", "wi-fi direct", "vpn",  "tailscale", "zerotier",
    "wireguard", "utun",   "awdl",      "llw",       "bridge",       "anpi", "ap1"};

// A listed word counts anywhere in the name, in either case: "utun3" is dropped already for "tun",
// while "en0" stays.
bool excluded(const std::string& name) {
  std::string n = lower(name);
  return std::any_of(kExcludedInterfaces.begin(), kExcludedInterfaces.end(),
                     [&](std::string_view w) { return n.find(w) != std::string::npos; });
}

// Splits at commas and keeps the pieces of 17 characters, the length of "aa:bb:cc:dd:ee:ff", in
// lower case and in the given order; an empty text gives an empty list.
std::vector<std::string> testMacs(std::string_view rest) {
  std::vector<std::string> out;
  for (;;) {
    auto comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    if (piece.size() == 17) out.push_back(lower(piece));
    if (comma == std::string_view::npos) return out;
    rest.remove_prefix(comma + 1);
  }
}

struct kept {
  std::string osName, osVersion, model, cpu;
  std::int64_t ram = 0;
};

}  // namespace

std::string cmdOut(const std::string& name, const std::vector<std::string>& args,
                   std::chrono::steady_clock::duration limit) {
  SpawnOptions o;
  o.argv.push_back(name);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = currentEnvironment();
  o.searchPath = true;
  // A hung tool must not hold up the identity, and with it every poll: it counts as failed.
  auto [c, err] = runCaptured(Context::background().withTimeout(limit), std::move(o), std::chrono::seconds(1));
  if (err || !c.status.success()) return "";
  return std::string(trimSpace(c.out));
}

std::pair<std::string, std::string> osNameVersion() {
  std::string name = cmdOut("sw_vers", {"-productName"});
  std::string version = cmdOut("sw_vers", {"-productVersion"});
  std::string build = cmdOut("sw_vers", {"-buildVersion"});
  if (name.empty()) name = "macOS";
  // For example "14.5" and "23F79" become "14.5 (23F79)".
  if (!build.empty()) version += " (" + build + ")";
  return {name, version};
}

// The trim matters when the model is unknown: the result is then "Apple" without a trailing space.
std::string machineModel() { return std::string(trimSpace("Apple " + sysctlString("hw.model").value_or(""))); }

// Reading word by word and joining again turns runs of spaces in the brand string into single
// ones.
std::string cpuModel() {
  std::istringstream words(sysctlString("machdep.cpu.brand_string").value_or(""));
  std::string out, w;
  while (words >> w) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::int64_t totalRAM() { return sysctlInt64("hw.memsize").value_or(0); }

// Bit value 2 of the first byte marks a locally administered address: 0x3e has it and goes to
// local, 0x3c does not and goes to global.
std::vector<std::string> pickMacs(const std::vector<netInterface>& interfaces) {
  std::vector<std::string> global, local;
  for (const auto& i : interfaces) {
    if (i.hw.size() != 6 || i.loopback || excluded(i.name)) continue;
    const auto& h = i.hw;
    std::string mac = fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", h[0], h[1], h[2], h[3], h[4], h[5]);
    ((h[0] & 2) ? local : global).push_back(std::move(mac));
  }
  auto& out = global.empty() ? local : global;
  // Sorted so that the result does not depend on the order in which the system lists its
  // interfaces.
  std::sort(out.begin(), out.end());
  // out is a reference, so without the move the vector would be copied.
  return std::move(out);
}

std::vector<std::string> macAddresses(const std::optional<std::string>& given) {
  if (given) return testMacs(*given);
  auto interfaces = listInterfaces();
  if (!interfaces) return {};
  return pickMacs(*interfaces);
}

SystemInfo systemInfo(const std::optional<std::string>& givenMacs) {
  // A static local is initialised once even when threads call together; a value left empty by a
  // failed lookup stays so for the life of the process.
  static const kept k = [] {
    kept v;
    std::tie(v.osName, v.osVersion) = osNameVersion();
    v.model = machineModel();
    v.cpu = cpuModel();
    v.ram = totalRAM();
    return v;
  }();
  return SystemInfo{.OSName = k.osName,
                    .OSVersion = k.osVersion,
                    .Model = k.model,
                    .CPU = k.cpu,
                    .RAM = k.ram,
                    .MACs = macAddresses(givenMacs)};
}

}  // namespace stv
