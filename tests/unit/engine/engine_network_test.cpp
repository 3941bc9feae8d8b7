// The proxy and certificate authorities the engine is given beside this process's environment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "agent/engine/engine.hpp"

namespace {

// rfind at position 0 matches only at the start, and the "=" keeps longer names with the same
// beginning out. All matches are returned, so a duplicate shows up.
std::vector<std::string> entriesOf(const std::vector<std::string>& env, const std::string& name) {
  std::vector<std::string> out;
  std::copy_if(env.begin(), env.end(), std::back_inserter(out),
               [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
  return out;
}

}  // namespace

TEST(EngineNetwork, TheSystemsProxyAndTheCaFileReplaceInheritedEntries) {
  ::setenv("HTTPS_PROXY", "http://inherited:1", 1);
  ::setenv("NO_PROXY", "inherited", 1);
  ::setenv("RCLONE_CA_CERT", "/inherited.pem", 1);
  struct Case {
    stv::EngineNetwork net;
    std::string proxy, noProxy, ca;
  };
  // An empty field leaves the inherited entry in place: in the second case only the proxy is
  // replaced, while NO_PROXY and the certificate file keep the values set above.
  const Case cases[] = {
      {{"http://sys:3128", ".local", "/ca.pem"},
       "HTTPS_PROXY=http://sys:3128",
       "NO_PROXY=.local",
       "RCLONE_CA_CERT=/ca.pem"},
      {{"http://sys:3128", "", ""},
       "HTTPS_PROXY=http://sys:3128",
       "NO_PROXY=inherited",
       "RCLONE_CA_CERT=/inherited.pem"},
      {{}, "HTTPS_PROXY=http://inherited:1", "NO_PROXY=inherited", "RCLONE_CA_CERT=/inherited.pem"},
  };
  for (const auto& c : cases) {
    const auto env = stv::engineEnv(stv::Storage{}, c.net);
    // Comparing with a list of one entry fails both when the variable is missing and when the
    // inherited entry remains beside the new one, which would leave the engine with two values.
    EXPECT_EQ(entriesOf(env, "HTTPS_PROXY"), std::vector<std::string>{c.proxy}) << c.net.proxy;
    EXPECT_EQ(entriesOf(env, "NO_PROXY"), std::vector<std::string>{c.noProxy}) << c.net.proxy;
    EXPECT_EQ(entriesOf(env, "RCLONE_CA_CERT"), std::vector<std::string>{c.ca}) << c.net.proxy;
  }
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("NO_PROXY");
  ::unsetenv("RCLONE_CA_CERT");
}
