#include "agent/server/retry_after.hpp"

#include <string>

#include "base/http_date.hpp"

namespace stv {

std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value, std::time_t now) {
  if (!value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos) {
    // Beyond nine digits (31 years) it is no wait a server means.
    if (value.size() > 9) return std::nullopt;
    return std::chrono::seconds(std::stoll(std::string(value)));
  }
  auto at = parseHttpDate(value);
  if (!at) return std::nullopt;
  return std::chrono::seconds(*at > now ? *at - now : 0);
}

}  // namespace stv
