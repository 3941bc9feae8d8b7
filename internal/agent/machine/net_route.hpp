#pragma once
// How the agent reaches the network: the proxy and the certificate authorities, from the
// environment first, then from macOS's proxy settings.
#include <functional>
#include <string>

#include "agent/machine/system_proxy.hpp"

namespace stv {

// What the service definition carries beside the agent's own settings, when set.
inline constexpr const char* kNetVariables[] = {"STV_CA_FILE", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                                "ALL_PROXY",   "all_proxy",   "NO_PROXY",    "no_proxy"};

struct NetRoute {
  // The system's proxy when no variable names one; empty: libcurl and the engine read the
  // variables themselves.
  std::string proxy;
  // With proxy: the hosts reached directly (a NO_PROXY variable when set, else the system's exceptions).
  std::string noProxy;
  // For the server connection: STV_CA_FILE, else CURL_CA_BUNDLE, else SSL_CERT_FILE (libcurl reads
  // neither of the last two itself).
  std::string serverCaFile;
  // For the engine: STV_CA_FILE only, as the engine takes its system's trust otherwise.
  std::string engineCaFile;
  // The system names only a proxy auto-configuration file, which the agent cannot follow.
  bool autoConfigOnly = false;
};

// env returns a variable's value, empty when unset; system is asked only when no variable names a proxy.
NetRoute netRouteFrom(const std::function<std::string(const char*)>& env, const std::function<SystemProxy()>& system);

// This process's, worked out at the first call from its environment and "scutil --proxy".
const NetRoute& netRoute();

}  // namespace stv
