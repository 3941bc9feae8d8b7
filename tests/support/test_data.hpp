#pragma once
// Small pieces of test data: bytes that do not compress, and a text as a URL query value.
#include <cctype>
#include <cstddef>
#include <random>
#include <string>

namespace stv::test {

// n bytes, the same for the same seed.
inline std::string randomBytes(std::size_t n, unsigned seed) {
  std::string b(n, '\0');
  std::mt19937 gen(seed);
  for (auto& c : b) c = static_cast<char>(gen());
  return b;
}

// s percent-encoded for a query, "/" kept.
inline std::string queryEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace stv::test
