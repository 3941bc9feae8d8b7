#pragma once
// The version of an agent executable, read from its bytes: the app compares it with its own before
// it replaces an installed agent, which it never runs for that.
#include <string>

namespace stv {

// The version an executable file carries; "" when it cannot be read or carries none.
std::string versionOfExecutable(const std::string& path);

}  // namespace stv
