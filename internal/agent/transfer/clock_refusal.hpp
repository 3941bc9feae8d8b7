#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace stv {

// The sentence for storage that refuses the computer's clock, saying how far off it is when the
// server's clock told (ahead in seconds, behind when negative).
std::string clockRefusal(std::optional<std::int64_t> ahead);

}  // namespace stv
