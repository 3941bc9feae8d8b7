#pragma once
// The handshake a browser makes with a running agent's window: the token (or a launch token) for
// the cookie and the path the window is served under in that run.
#include <string>

#include "raw_http.hpp"

namespace stv::test {

struct WindowSession {
  std::string base;    // "/HEX/", empty when the handshake failed
  std::string cookie;  // "stv_ui=VALUE"
  // A window path ("/api/state") where this run serves it.
  std::string at(const std::string& path) const { return base + path.substr(1); }
};

inline WindowSession windowSession(int port, const std::string& token) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  RawAnswer a = rawExchange(port, rawRequest("GET", "/?t=" + token, {{"Host", host}}));
  const std::string set = a.header("Set-Cookie");
  if (a.status != 303 || set.empty()) return {};
  return {a.header("Location"), set.substr(0, set.find(';'))};
}

}  // namespace stv::test
