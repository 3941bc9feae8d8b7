#pragma once
// Where a restore may write. The engine follows links, so a folder swapped for a link, or one that
// belongs to someone else, would send restored files to a place the user never chose.
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "base/error.hpp"

namespace stv {

// A restore destination comes from outside: it must name a folder by its full path, as one path (no
// NUL or line break), so that neither the engine nor the path joining can read it as an option, a
// remote or a relative place.
bool isFullFolderPath(const std::string& dest);

// A sentence for the user when a part of the full path that already exists is a link, or belongs
// to neither uid nor root. Links and folders owned by root are the system's (/tmp on macOS) and
// pass; parts not made yet pass too, as the engine creates them below the last part checked.
Error checkRestoreTarget(const std::string& path, uid_t uid = ::geteuid());

}  // namespace stv
