#pragma once
#include <string>
#include <string_view>

namespace stv {

// The SHA-256 digest of data as 64 lower-case hex digits.
std::string sha256Hex(std::string_view data);

}  // namespace stv
