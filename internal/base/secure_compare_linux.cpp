/*
 * Differing lengths return early, since CRYPTO_memcmp takes one length for both sides.
 */
#include <openssl/crypto.h>

#include "base/secure_compare.hpp"

namespace stv {

bool constantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace stv
