#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/app/entry.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = stv::Main(args);
  // Loops may still be running: end without static destructors racing them.
  std::fflush(nullptr);
  std::_Exit(status);
}
