#pragma once
// One-time launch tokens. The app opens the window with an address in the browser's command line,
// which every local user can read in a process list; the lasting window token must not stand
// there. The app leaves a token for one use in the data directory instead, and the entry page
// trades it once for the window cookie.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace stv {

inline constexpr auto kLaunchTokenLife = std::chrono::seconds(60);

// Keeps a new launch token in dir (owner-only, replacing an earlier one) and gives it.
std::pair<std::string, Error> newLaunchToken(const std::string& dir);

// Whether t is the launch token kept in dir, made within kLaunchTokenLife; it is used up by a match.
bool takeLaunchToken(const std::string& dir, std::string_view t);

// The window address with its t parameter replaced by launchToken.
std::string launchAddress(const std::string& windowAddress, const std::string& launchToken);

}  // namespace stv
