/*
 * Turns the text printed by scutil into a proxy URL and a list of exceptions. The parser goes line
 * by line and tracks the nesting of braces, so that it knows whether an entry belongs to the top
 * level or to the exceptions list. Accepted values collect in Fields, each checked for its
 * characters and length first, and the result is built only after the last line, since the entries
 * it combines may come in any order.
 */
#include "agent/machine/system_proxy.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "agent/machine/outside_tool.hpp"

namespace stv {

namespace {

// scutil's answer is a few hundred bytes; more is not a proxy setting.
constexpr std::size_t kMaxText = 64 * 1024;
// Bounds the exceptions kept; those after the 256th are dropped and the parsing goes on.
constexpr std::size_t kMaxExceptions = 256;
constexpr std::size_t kMaxValue = 255;
constexpr auto kScutilLimit = std::chrono::seconds(10);

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == ':';
}

// Only what a host name or address is made of: nothing that could add a user, a path or a list item.
bool isHost(std::string_view s) {
  return !s.empty() && s.size() <= kMaxValue && std::all_of(s.begin(), s.end(), isHostChar);
}

// A host, a domain ("*.x" or ".x") or an address range ("10.0.0.0/8"); never a list separator.
bool isException(std::string_view s) {
  return !s.empty() && s.size() <= kMaxValue &&
         std::all_of(s.begin(), s.end(), [](char c) { return isHostChar(c) || c == '*' || c == '/'; });
}

// At most five digits are let through, so stoi cannot overflow; the range check then refuses 0 and
// 65536 to 99999.
bool isPort(std::string_view s) {
  if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const int port = std::stoi(std::string(s));
  return port >= 1 && port <= 65535;
}

struct Fields {
  bool httpsOn = false;
  std::string host;
  std::string port;
  bool autoConfigOn = false;
  std::vector<std::string> exceptions;
};

// A host or port that fails its check leaves the field as it was, normally empty, and proxyURL
// then gives no proxy.
void takeEntry(Fields& f, std::string_view key, std::string_view value) {
  if (key == "HTTPSEnable") f.httpsOn = value == "1";
  if (key == "HTTPSProxy" && isHost(value)) f.host = value;
  if (key == "HTTPSPort" && isPort(value)) f.port = value;
  if (key == "ProxyAutoConfigEnable") f.autoConfigOn = value == "1";
}

void takeException(Fields& f, std::string_view value) {
  if (f.exceptions.size() >= kMaxExceptions || !isException(value)) return;
  // "*.example.com" is kept as ".example.com"; other forms stay as they are.
  f.exceptions.emplace_back(value.starts_with("*.") ? value.substr(1) : value);
}

std::string proxyURL(const Fields& f) {
  if (!f.httpsOn || f.host.empty() || f.port.empty()) return "";
  const bool ipv6 = f.host.find(':') != std::string::npos;
  return "http://" + (ipv6 ? "[" + f.host + "]" : f.host) + ":" + f.port;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

}  // namespace

// Traced on a typical answer: "<dictionary> {" makes depth 1, where "HTTPSPort : 8080" is taken;
// "ExceptionsList : <array> {" makes depth 2, where "0 : *.local" adds ".local"; "}" goes back to
// 1.
SystemProxy parseScutilProxy(std::string_view text) {
  text = text.substr(0, kMaxText);
  Fields f;
  int depth = 0;
  bool inExceptions = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    // A last line without a line break takes all that is left, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line == "}") {
      // Held at 0, so a surplus closing brace cannot make the depth negative and shift the levels
      // after it.
      depth = std::max(depth - 1, 0);
      if (depth < 2) inExceptions = false;
      continue;
    }
    // Split at the first colon with a space on both sides, so the colons inside an IPv6 address
    // stay in the value.
    const auto colon = line.find(" : ");
    const bool opens = line.ends_with("{");
    if (colon == std::string_view::npos) {
      // The outer "<dictionary> {" alone opens the top level.
      if (opens) depth++;
      continue;
    }
    const std::string_view key = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 3));
    if (opens) {
      depth++;
      // Any other block opened here clears the flag, so the entries of a nested dictionary at
      // depth 2 are not read as exceptions.
      inExceptions = depth == 2 && key == "ExceptionsList" && value == "<array> {";
      continue;
    }
    if (depth == 1) takeEntry(f, key, value);
    if (depth == 2 && inExceptions) takeException(f, value);
  }
  SystemProxy p;
  p.https = proxyURL(f);
  // Exceptions mean something only beside a proxy, so without one they are left out.
  p.noProxy = p.https.empty() ? "" : joined(f.exceptions);
  p.autoConfigOnly = f.autoConfigOn && p.https.empty();
  return p;
}

SystemProxy readSystemProxy() {
  ToolRun run = runTool({"scutil", "--proxy"}, ToolOutput::kept, kScutilLimit);
  if (!run.ok) return {};
  return parseScutilProxy(run.output);
}

}  // namespace stv
