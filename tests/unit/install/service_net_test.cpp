// The service definition carries the proxy variables and the CA file of the app that installs it:
// launchd gives the service none of the app's environment.
#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/install/service.hpp"
#include "fake_tools.hpp"

using stv::test::ScopedEnv;

TEST(ServiceDefinition, CarriesTheProxyVariablesAndTheCaFileThatAreSet) {
  ScopedEnv dir("STV_AGENT_DIR", "/data");
  ScopedEnv https("HTTPS_PROXY", "http://u:p&q@proxy.example:3128");
  ScopedEnv httpsLower("https_proxy", std::nullopt);
  ScopedEnv http("HTTP_PROXY", std::nullopt);
  ScopedEnv httpLower("http_proxy", "http://plain.example:80");
  ScopedEnv all("ALL_PROXY", "");
  ScopedEnv allLower("all_proxy", std::nullopt);
  ScopedEnv noProxy("NO_PROXY", "<local>,.corp");
  ScopedEnv noProxyLower("no_proxy", std::nullopt);
  ScopedEnv ca("STV_CA_FILE", "certs/../ca.pem");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string base = std::string(cwd) == "/" ? "" : cwd;

  const stv::EnvList carried = stv::carriedSettings(stv::readSettings());
  const stv::EnvList want = {{"STV_AGENT_DIR", "/data"},
                             {"STV_CA_FILE", base + "/ca.pem"},
                             {"HTTPS_PROXY", "http://u:p&q@proxy.example:3128"},
                             {"http_proxy", "http://plain.example:80"},
                             {"NO_PROXY", "<local>,.corp"}};
  EXPECT_EQ(carried, want);
  EXPECT_NE(stv::servicePlist("/a", "/l", carried)
                .find("<key>STV_CA_FILE</key><string>" + base +
                      "/ca.pem</string>"
                      "<key>HTTPS_PROXY</key><string>http://u:p&amp;q@proxy.example:3128</string>"
                      "<key>http_proxy</key><string>http://plain.example:80</string>"
                      "<key>NO_PROXY</key><string>&lt;local&gt;,.corp</string></dict>"),
            std::string::npos);
}
