#pragma once
// Where a restore may write. The engine follows links, so a folder swapped for a link, or one that
// belongs to someone else, would send restored files to a place the user never chose.
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "base/error.hpp"

namespace stv {

// A sentence for the user when a part of the full path that already exists is a link, or belongs
// to neither uid nor root. Links and folders owned by root are the system's (/tmp on macOS) and
// pass; parts not made yet pass too, as the engine creates them below the last part checked.
Error checkRestoreTarget(const std::string& path, uid_t uid = ::geteuid());

}  // namespace stv
