#pragma once
#include <chrono>
#include <ctime>
#include <optional>
#include <string_view>

namespace stv {

// A Retry-After header's wait: delay-seconds, or an HTTP date (IMF-fixdate) taken against now
// (a date already past waits nothing). Nothing for anything else.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value, std::time_t now);

}  // namespace stv
