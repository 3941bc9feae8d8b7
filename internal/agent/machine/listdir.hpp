#pragma once
// The folder browser: volumes and common home folders at the top, then the sub-folders of any
// absolute path. Folders only; problems are reported inside the listing.
#include <string>
#include <vector>

#include "shared/types.hpp"

namespace stv {

inline constexpr std::size_t kMaxListRows = 3000;

// The top level: volumes, then the home folder and those of its common folders that exist.
std::vector<DirEntry> rootEntries();

// The top level for an empty path, else the sub-folders of the cleaned absolute path.
ListDirResult listDir(const std::string& path);

}  // namespace stv
