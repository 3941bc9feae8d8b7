/*
 * Draws raw bytes through randomBytes, whose exception passes to the caller, and spells them as
 * hex.
 */
#include "base/random.hpp"

#include <vector>

#include "base/text.hpp"

namespace stv {

std::string randomHex(std::size_t nBytes) {
  std::vector<unsigned char> buf(nBytes);
  randomBytes(buf.data(), nBytes);
  return lowerHex(buf.data(), buf.size());
}

}  // namespace stv
