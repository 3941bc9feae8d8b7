// Each test case starts with the environment its test program started with: a case that sets a
// variable (the agent's data folder, its server, a proxy) and leaves it set cannot change what a
// later case reads, whatever the order the cases run in.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>

extern char** environ;

namespace {

std::map<std::string, std::string> currentVariables() {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; e++) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return vars;
}

class EnvironmentGuard : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    for (const auto& [name, value] : currentVariables()) {
      if (!atStart_.count(name)) ::unsetenv(name.c_str());
    }
    for (const auto& [name, value] : atStart_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  const std::map<std::string, std::string> atStart_ = currentVariables();
};

const bool kGuarded = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new EnvironmentGuard);
  return true;
}();

}  // namespace
