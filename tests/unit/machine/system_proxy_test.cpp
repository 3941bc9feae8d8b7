// macOS's proxy settings as scutil prints them, and the route the agent takes from them and its
// environment.
#include "agent/machine/system_proxy.hpp"

#include <gtest/gtest.h>

#include <map>

#include "agent/machine/net_route.hpp"

namespace {

// What a Mac prints with an HTTPS proxy, exceptions and a per-interface scope naming another proxy.
const std::string kMac =
    "<dictionary> {\n"
    "  ExceptionsList : <array> {\n"
    "    0 : *.local\n"
    "    1 : 169.254/16\n"
    "    2 : intranet.example.com\n"
    "  }\n"
    "  FTPPassive : 1\n"
    "  HTTPEnable : 1\n"
    "  HTTPPort : 8080\n"
    "  HTTPProxy : plain.example.com\n"
    "  HTTPSEnable : 1\n"
    "  HTTPSPort : 3128\n"
    "  HTTPSProxy : proxy.example.com\n"
    "  __SCOPED__ : <dictionary> {\n"
    "    en0 : <dictionary> {\n"
    "      HTTPSEnable : 1\n"
    "      HTTPSPort : 9999\n"
    "      HTTPSProxy : scoped.example.com\n"
    "    }\n"
    "  }\n"
    "}\n";

std::string dict(const std::string& body) { return "<dictionary> {\n" + body + "}\n"; }

struct ScutilCase {
  std::string name, text;
  stv::SystemProxy want;
};

}  // namespace

TEST(SystemProxy, ReadsTheTopLevelHttpsProxyAndItsExceptions) {
  const std::vector<ScutilCase> cases = {
      {"a Mac's settings", kMac, {"http://proxy.example.com:3128", ".local,169.254/16,intranet.example.com", false}},
      {"no proxy", dict("  HTTPEnable : 0\n  HTTPSEnable : 0\n"), {}},
      {"the stand-in's empty answer", "<dictionary> {\n}\n", {}},
      {"nothing at all", "", {}},
      {"turned off", dict("  HTTPSEnable : 0\n  HTTPSPort : 3128\n  HTTPSProxy : p.example\n"), {}},
      {"no port", dict("  HTTPSEnable : 1\n  HTTPSProxy : p.example\n"), {}},
      {"only a plain HTTP proxy", dict("  HTTPEnable : 1\n  HTTPPort : 80\n  HTTPProxy : p.example\n"), {}},
      {"only in a scope",
       dict("  __SCOPED__ : <dictionary> {\n    en0 : <dictionary> {\n      HTTPSEnable : 1\n"
            "      HTTPSPort : 1\n      HTTPSProxy : p.example\n    }\n  }\n"),
       {}},
      {"auto-configuration only",
       dict("  ProxyAutoConfigEnable : 1\n  ProxyAutoConfigURLString : http://wpad/wpad.dat\n"),
       {"", "", true}},
      {"auto-configuration beside an HTTPS proxy",
       dict("  HTTPSEnable : 1\n  HTTPSPort : 8443\n  HTTPSProxy : 10.0.0.1\n  ProxyAutoConfigEnable : 1\n"),
       {"http://10.0.0.1:8443", "", false}},
      {"an IPv6 address",
       dict("  HTTPSEnable : 1\n  HTTPSPort : 3128\n  HTTPSProxy : fd00::1\n"),
       {"http://[fd00::1]:3128", "", false}},
      {"a host carrying a user and a path",
       dict("  HTTPSEnable : 1\n  HTTPSPort : 3128\n  HTTPSProxy : user:pw@evil.example/x\n"),
       {}},
      {"a port out of range", dict("  HTTPSEnable : 1\n  HTTPSPort : 65536\n  HTTPSProxy : p.example\n"), {}},
      {"exceptions that would add list items",
       dict("  ExceptionsList : <array> {\n    0 : a.example,b.example\n    1 : c example\n    2 : ok.example\n  }\n"
            "  HTTPSEnable : 1\n  HTTPSPort : 3128\n  HTTPSProxy : p.example\n"),
       {"http://p.example:3128", "ok.example", false}},
      {"Windows line ends",
       "<dictionary> {\r\n  HTTPSEnable : 1\r\n  HTTPSPort : 3128\r\n  HTTPSProxy : p.example\r\n}\r\n",
       {"http://p.example:3128", "", false}},
      {"unbalanced braces",
       "}\n}\n<dictionary> {\n  HTTPSEnable : 1\n  HTTPSPort : 1\n  HTTPSProxy : p\n",
       {"http://p:1", "", false}},
  };
  for (const auto& c : cases) {
    const stv::SystemProxy got = stv::parseScutilProxy(c.text);
    EXPECT_EQ(got.https, c.want.https) << c.name;
    EXPECT_EQ(got.noProxy, c.want.noProxy) << c.name;
    EXPECT_EQ(got.autoConfigOnly, c.want.autoConfigOnly) << c.name;
  }
}

TEST(SystemProxy, ReadsOnlyUpToABound) {
  const std::string padding(100 * 1024, ' ');
  const std::string text = "<dictionary> {\n" + padding + "\n  HTTPSEnable : 1\n  HTTPSPort : 1\n  HTTPSProxy : p\n}\n";
  EXPECT_EQ(stv::parseScutilProxy(text).https, "");
  EXPECT_EQ(stv::parseScutilProxy(dict("  HTTPSEnable : 1\n  HTTPSPort : 1\n  HTTPSProxy : p\n")).https, "http://p:1");
}

namespace {

struct RouteCase {
  std::string name;
  std::map<std::string, std::string> env;
  stv::NetRoute want;
  bool systemAsked;
};

}  // namespace

TEST(NetRoute, VariablesFirstThenTheSystemsProxy) {
  const stv::SystemProxy system{"http://sys.example:3128", ".local", false};
  const std::vector<RouteCase> cases = {
      {"nothing set", {}, {"http://sys.example:3128", ".local", "", "", false}, true},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "http://u:p@env.example:1"}}, {}, false},
      {"https_proxy", {{"https_proxy", "http://env.example:1"}}, {}, false},
      {"HTTP_PROXY", {{"HTTP_PROXY", "http://env.example:1"}}, {}, false},
      {"all_proxy", {{"all_proxy", "socks5://env.example:1"}}, {}, false},
      {"only no_proxy",
       {{"no_proxy", "corp.example"}},
       {"http://sys.example:3128", "corp.example", "", "", false},
       true},
      {"STV_CA_FILE",
       {{"STV_CA_FILE", "/ca.pem"}, {"CURL_CA_BUNDLE", "/b.pem"}, {"HTTPS_PROXY", "http://e:1"}},
       {"", "", "/ca.pem", "/ca.pem", false},
       false},
      {"CURL_CA_BUNDLE before SSL_CERT_FILE",
       {{"CURL_CA_BUNDLE", "/b.pem"}, {"SSL_CERT_FILE", "/s.pem"}},
       {"http://sys.example:3128", ".local", "/b.pem", "", false},
       true},
      {"SSL_CERT_FILE",
       {{"SSL_CERT_FILE", "/s.pem"}, {"https_proxy", "http://e:1"}},
       {"", "", "/s.pem", "", false},
       false},
  };
  for (const auto& c : cases) {
    bool asked = false;
    const stv::NetRoute got = stv::netRouteFrom(
        [&](const char* name) {
          auto it = c.env.find(name);
          return it == c.env.end() ? std::string() : it->second;
        },
        [&] {
          asked = true;
          return system;
        });
    EXPECT_EQ(got.proxy, c.want.proxy) << c.name;
    EXPECT_EQ(got.noProxy, c.want.noProxy) << c.name;
    EXPECT_EQ(got.serverCaFile, c.want.serverCaFile) << c.name;
    EXPECT_EQ(got.engineCaFile, c.want.engineCaFile) << c.name;
    EXPECT_EQ(asked, c.systemAsked) << c.name;
  }
}

TEST(NetRoute, AnAutoConfigurationAloneIsNoProxy) {
  const stv::NetRoute got = stv::netRouteFrom([](const char*) { return std::string(); },
                                              [] {
                                                return stv::SystemProxy{"", "", true};
                                              });
  EXPECT_TRUE(got.autoConfigOnly);
  EXPECT_EQ(got.proxy, "");
}
