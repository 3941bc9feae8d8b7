#include <stdlib.h>

#include "base/random.hpp"

namespace stv {

// arc4random_buf draws on the kernel's random source and cannot fail, so unlike OpenSSL's there is
// nothing to report.
void randomBytes(unsigned char* out, std::size_t n) { ::arc4random_buf(out, n); }

}  // namespace stv
