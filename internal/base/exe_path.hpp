#pragma once
// The full path of the running executable.
#include <optional>
#include <string>

namespace stv {

// nullopt when the system does not tell it. A relative answer is taken against the working
// directory the process started in, without a leading "./".
std::optional<std::string> executablePath();

// What the system reports for the running executable, possibly relative (per platform file).
std::optional<std::string> systemExecutablePath();

// path made absolute against the working directory at start (helper of executablePath).
std::string absoluteFromStart(const std::string& path);

}  // namespace stv
