/*
 * Makes job identifiers from ten random bytes, two hex digits each.
 */
#include "agent/jobs/jobs.hpp"

#include "base/random.hpp"

namespace stv {

std::string newJobID() { return randomHex(10); }

}  // namespace stv
