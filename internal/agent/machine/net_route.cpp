/*
 * Settles certificate files and proxy from two lookups passed in, which netRoute binds to the real
 * environment and system settings.
 */
#include "agent/machine/net_route.hpp"

#include <cstdlib>

namespace stv {

namespace {

// A variable set to an empty string counts as unset, so the search moves on.
std::string firstSet(const std::function<std::string(const char*)>& env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (std::string value = env(name); !value.empty()) return value;
  }
  return "";
}

}  // namespace

NetRoute netRouteFrom(const std::function<std::string(const char*)>& env, const std::function<SystemProxy()>& system) {
  NetRoute r;
  r.engineCaFile = env("STV_CA_FILE");
  r.serverCaFile = firstSet(env, {"STV_CA_FILE", "CURL_CA_BUNDLE", "SSL_CERT_FILE"});
  // Both certificate files are already filled in, so this early return keeps them.
  if (!firstSet(env, {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}).empty()) {
    return r;
  }
  const SystemProxy p = system();
  r.autoConfigOnly = p.autoConfigOnly;
  if (p.https.empty()) return r;
  r.proxy = p.https;
  // The lists are not merged: a NO_PROXY value drops all the system's exceptions.
  const std::string given = firstSet(env, {"NO_PROXY", "no_proxy"});
  r.noProxy = given.empty() ? p.noProxy : given;
  return r;
}

const NetRoute& netRoute() {
  static const NetRoute route = netRouteFrom(
      [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
      },
      readSystemProxy);
  return route;
}

}  // namespace stv
