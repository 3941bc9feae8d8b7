#pragma once
#include <cstddef>
#include <string>

namespace stv {

// n bytes from the system's cryptographic source as 2n lowercase hex digits.
std::string randomHex(std::size_t nBytes);

}  // namespace stv
