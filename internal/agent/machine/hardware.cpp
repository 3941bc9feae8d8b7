/*
 * Derives a stable machine identifier: the UUID is cut out of ioreg's text, trimmed and
 * lower-cased, checked against placeholders, then hashed behind a fixed prefix. Changing the
 * prefix, the normalising or the cut length gives existing machines new identifiers.
 */
#include "agent/machine/hardware.hpp"

#include <re2/re2.h>

#include "agent/machine/sysinfo.hpp"
#include "base/sha256.hpp"

namespace stv {

namespace {

// Fixed in every installation, so that identifiers stay comparable across installations.
constexpr std::string_view kHardwarePrefix = "quendlat-mx:";

std::string trimmedLower(std::string_view s) {
  constexpr std::string_view space = " \t\n\r\v\f";
  auto b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return "";
  std::string out(s.substr(b, s.find_last_not_of(space) - b + 1));
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Firmware placeholders that many machines share.
bool placeholder(const std::string& uuid) {
  return uuid.size() < 16 || uuid.find_first_not_of("0f-") == std::string::npos ||
         uuid.find("to be filled") != std::string::npos || uuid == "03000200-0400-0500-0006-000700080009";
}

}  // namespace

std::string rawHardwareID() {
  static const RE2 uuidLine("\"IOPlatformUUID\" = \"([^\"]+)\"");
  std::string out = cmdOut("ioreg", {"-rd1", "-c", "IOPlatformExpertDevice"});
  std::string uuid;
  if (!RE2::PartialMatch(out, uuidLine, &uuid)) return "";
  return uuid;
}

std::string hardwareIDOf(std::string_view rawUUID) {
  std::string uuid = trimmedLower(rawUUID);
  // The check follows the lower-casing because its patterns are written in lower case.
  if (placeholder(uuid)) return "";
  std::string input(kHardwarePrefix);
  input += uuid;
  // Keeps the first 32 of the 64 hex digits.
  return sha256Hex(input).substr(0, 32);
}

std::string hardwareID() {
  // Initialised on the first call, so ioreg runs once per process; an empty result is kept too.
  static const std::string id = hardwareIDOf(rawHardwareID());
  return id;
}

}  // namespace stv
