#pragma once
// Recording stand-ins for programs that the agent runs by name through PATH, and scoped
// environment variables.
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace stv::test {

// Sets (or with nullopt unsets) an environment variable until the object goes away.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A folder that alone makes up PATH while the object lives. Every program added to it records
// each run as one line "name [arg1] [arg2] ..." before doing its part.
class FakeTools {
 public:
  FakeTools();
  const std::string& dir() const { return dir_.path(); }
  // The program prints out and exits with code.
  void add(const std::string& name, const std::string& out, int code = 0);
  // The program runs body (sh, builtins only: PATH holds nothing else) with the arguments in "$@".
  void addScript(const std::string& name, const std::string& body);
  std::vector<std::string> runs() const;
  void clearRuns() const;

 private:
  TempDir dir_;
  ScopedEnv path_;
};

// text as one single-quoted sh word.
std::string shQuote(const std::string& text);

}  // namespace stv::test
