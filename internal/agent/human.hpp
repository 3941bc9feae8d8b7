#pragma once
// Counts and byte counts as short texts for people.
#include <cstdint>
#include <string>

namespace stv {

// "12 B", "1.5 KB", "1024.0 KB", "3.2 GB".
std::string human(std::int64_t n);
// "1 file", "0 files", "3 files": n and word, with an "s" unless n is 1.
std::string plural(std::int64_t n, const std::string& word);

}  // namespace stv
