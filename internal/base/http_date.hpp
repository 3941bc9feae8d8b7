#pragma once
#include <ctime>
#include <optional>
#include <string_view>

namespace stv {

// An HTTP date in the one form senders must use (IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"),
// as Unix seconds; nothing for anything else.
std::optional<std::time_t> parseHttpDate(std::string_view value);

}  // namespace stv
