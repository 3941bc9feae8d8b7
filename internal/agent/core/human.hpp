#pragma once
// Counts, byte counts and overlong lines as short texts for people.
#include <cstdint>
#include <string>
#include <string_view>

namespace stv {

// "12 B", "1.5 KB", "1024.0 KB", "3.2 GB".
std::string human(std::int64_t n);
// "1 file", "0 files", "3 files": n and word, with an "s" unless n is 1.
std::string plural(std::int64_t n, const std::string& word);
// text, or its first 2,000 bytes (never half a UTF-8 character) and "…" when it is longer: an engine
// line may be 4 MiB, and twenty of those would make a job report larger than a server takes.
std::string shortened(std::string_view text);

}  // namespace stv
