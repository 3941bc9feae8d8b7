#include <string.h>

#include "base/secure_compare.hpp"

namespace stv {

// libSystem's own constant-time comparison: a Mac has no OpenSSL to take CRYPTO_memcmp from.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::timingsafe_bcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace stv
