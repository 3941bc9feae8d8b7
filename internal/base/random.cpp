#include "base/random.hpp"

#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace stv {

std::string randomHex(std::size_t nBytes) {
  std::vector<unsigned char> buf(nBytes);
  if (RAND_bytes(buf.data(), static_cast<int>(nBytes)) != 1) {
    // Identifiers and tokens must never be guessable; running on without randomness is worse.
    throw std::runtime_error("no cryptographic random source");
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(nBytes * 2);
  for (unsigned char b : buf) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

}  // namespace stv
