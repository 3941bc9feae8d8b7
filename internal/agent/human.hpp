#pragma once
// Byte counts as short texts for people: "12 B", "1.5 KB", "1024.0 KB", "3.2 GB".
#include <cstdint>
#include <string>

namespace stv {

std::string human(std::int64_t n);

}  // namespace stv
