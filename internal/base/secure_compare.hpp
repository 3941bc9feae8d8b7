#pragma once
#include <string_view>

namespace stv {

// Whether a and b hold the same bytes, in a time that depends on their lengths only, not on where
// they differ: for comparing a secret with what a caller offers.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace stv
