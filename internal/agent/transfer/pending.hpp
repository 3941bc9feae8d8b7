#pragma once
// The open-file queue: files a backup found open in another program, uploaded once readable.
#include <cstdint>
#include <string>
#include <utility>

namespace stv {

inline constexpr std::size_t kMaxReadyPerPass = 200;
inline constexpr std::int64_t kMaxPendingAge = 1209600;  // 14 days

// {readable, gone}: gone only when the file does not exist.
std::pair<bool, bool> canRead(const std::string& path);

}  // namespace stv
