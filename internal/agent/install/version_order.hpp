#pragma once
#include <string_view>

namespace stv {

// True when version a is newer than b: dotted parts compared as decimal numbers, a part that is not
// a number (or is missing) counting as 0.
bool newer(std::string_view a, std::string_view b);

}  // namespace stv
