#pragma once
// Points STV_ENGINE at the scripted fake engine for as long as the object lives.
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace stv::test {

class FakeEngine {
 public:
  FakeEngine();
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  // The commands the next runs play (see fake_engine.cpp).
  void script(const std::string& text);
  // The script for runs of one engine command ("sync", "size", ...), in place of the common one.
  void script(const std::string& command, const std::string& text);

  struct Run {
    std::vector<std::string> argv;
    std::vector<std::string> env;
  };
  bool ran() const;
  // What the latest run was started with.
  Run lastRun() const;
  // The argv of every run so far, oldest first.
  std::vector<std::vector<std::string>> runs() const;
  // The runs of one engine command, argv from the command on.
  std::vector<std::vector<std::string>> runsOf(const std::string& command) const;
  void forgetRuns();

 private:
  TempDir dir_;
};

}  // namespace stv::test
