#pragma once
// The system's half of sha256.hpp (sha256_linux.cpp, sha256_darwin.cpp): digests as bytes, which
// sha256.cpp writes as hex.
#include <array>
#include <string_view>

namespace stv::sha256_bytes {

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view data);
Digest hmacSha256(std::string_view key, std::string_view data);

}  // namespace stv::sha256_bytes
