#pragma once
// File helpers: whole-file reads, directories, paths. A file replaced in one step: durable_file.hpp.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace stv {

// Reads the whole file; nullopt when it cannot be read.
std::optional<std::string> readFile(const std::string& path);

// Writes all of data to fd, going on after interruptions; false on a failed or empty write.
bool writeAll(int fd, std::string_view data);

// Flushes a directory's entries (a rename into it) to disk; failures are ignored.
void syncDir(const std::string& dir);

// Whether something is at path; a link counts as itself, whether or not its target exists.
bool entryExists(const std::string& path);

// mkdir -p: missing parents are created with mode as well.
Error makeDirs(const std::string& path, mode_t mode);

std::string joinPath(const std::string& a, const std::string& b);
std::string dirName(const std::string& path);

// Lexical cleaning: repeated "/" collapsed, "." parts dropped, ".." resolved against the part before
// it (never above the root of a rooted path), no trailing "/". "" becomes ".".
std::string cleanPath(const std::string& path);

}  // namespace stv
