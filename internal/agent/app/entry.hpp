#pragma once
#include <string>
#include <vector>

namespace stv {

// The executable's roles, chosen by the first argument; returns the exit status.
int Main(const std::vector<std::string>& args);

}  // namespace stv
