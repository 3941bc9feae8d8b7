/*
 * Writes small sh programs into a temporary folder that replaces PATH, so that programs looked up
 * by name are found there. Each program appends its name and arguments to runs.log, which runs()
 * reads back, and then runs its body.
 */
#include "fake_tools.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace stv::test {

// Only the pointer to name is kept, so the text must outlive the object; a literal does.
ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_, old_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

std::string shQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quote, adds an escaped quote and opens a new one: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// path_ saves the old PATH before the folder takes its place. Being declared after dir_, it is
// destroyed first and restores PATH while the folder still exists.
FakeTools::FakeTools() : path_("PATH", std::nullopt) { ::setenv("PATH", dir_.path().c_str(), 1); }

void FakeTools::add(const std::string& name, const std::string& out, int code) {
  addScript(name, "printf '%s' " + shQuote(out) + "\nexit " + std::to_string(code));
}

void FakeTools::addScript(const std::string& name, const std::string& body) {
  std::string path = dir_ / name;
  writeText(path, "#!/bin/sh\n{ printf '%s' " + shQuote(name) +
                      "; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >>" + shQuote(dir_ / "runs.log") +
                      "\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

std::vector<std::string> FakeTools::runs() const {
  std::ifstream f(dir_ / "runs.log");
  std::vector<std::string> out;
  // Entries are split at line ends, so an argument containing one spreads its run over several
  // entries.
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

void FakeTools::clearRuns() const { std::remove((dir_ / "runs.log").c_str()); }

}  // namespace stv::test
