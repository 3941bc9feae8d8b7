#pragma once
// The two plain downloads: the engine program and the offered agent executable.
#include <httplib.h>

#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/log.hpp"

namespace stv::dev {

inline constexpr const char* kUpdateFile = "agent-update.bin";

// Streams the file at path with its length; false when it cannot be opened.
bool serveFile(const std::string& path, httplib::Response& res);

// Copies src to dst (0755, replaced atomically) and gives the SHA-256 of the bytes copied. A failure
// is an Error::http with a sentence (400 when src cannot be read, 500 when dst cannot be written);
// its cause goes to log.
std::pair<std::string, Error> copyWithDigest(const std::string& src, const std::string& dst, const Logger& log);

}  // namespace stv::dev
