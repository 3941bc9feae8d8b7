#pragma once
// The system inventory sent to the server: system name and version, model, processor, memory and
// network hardware addresses. Nothing here fails: what cannot be found is left empty.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/types.hpp"

namespace stv {

inline constexpr auto kToolTimeout = std::chrono::seconds(5);

// Standard output of a program found through PATH, white space trimmed; empty when it cannot start,
// ends with a failure status or takes longer than limit. Standard error is discarded.
std::string cmdOut(const std::string& name, const std::vector<std::string>& args,
                   std::chrono::steady_clock::duration limit = kToolTimeout);

// (name, version with " (build)" when there is one), from sw_vers.
std::pair<std::string, std::string> osNameVersion();
std::string machineModel();
std::string cpuModel();
std::int64_t totalRAM();

// The given addresses (Settings::testMacs) when given, even as none, else the hardware addresses of the
// physical interfaces.
std::vector<std::string> macAddresses(const std::optional<std::string>& given);

// The inventory: all but the addresses computed once per process, the addresses afresh.
SystemInfo systemInfo(const std::optional<std::string>& givenMacs);

struct netInterface {
  std::string name;
  std::vector<unsigned char> hw;  // hardware address; empty when the interface has none
  bool loopback = false;
};

// The system's network interfaces; nullopt when they cannot be listed.
std::optional<std::vector<netInterface>> listInterfaces();

// The addresses to report: globally administered ones when there are any, else the local ones.
std::vector<std::string> pickMacs(const std::vector<netInterface>& interfaces);

}  // namespace stv
