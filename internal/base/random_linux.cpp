#include <openssl/rand.h>

#include <stdexcept>

#include "base/random.hpp"

namespace stv {

void randomBytes(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    // Identifiers and tokens must never be guessable; running on without randomness is worse.
    throw std::runtime_error("no cryptographic random source");
  }
}

}  // namespace stv
