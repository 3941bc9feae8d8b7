#pragma once
// The admin token: made once at random, kept owner-only in the data folder.
#include <string>
#include <utility>

#include "base/error.hpp"

namespace stv::dev {

inline constexpr const char* kAdminTokenFile = "admin-token";

// The token kept in dir, or a new one written there.
std::pair<std::string, Error> loadOrCreateAdminToken(const std::string& dir);

}  // namespace stv::dev
