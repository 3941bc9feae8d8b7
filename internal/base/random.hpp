#pragma once
#include <cstddef>
#include <string>

namespace stv {

// n bytes from the system's cryptographic source as 2n lowercase hex digits.
std::string randomHex(std::size_t nBytes);

// Fills out with n bytes from the system's cryptographic source; throws when there is none.
void randomBytes(unsigned char* out, std::size_t n);

}  // namespace stv
