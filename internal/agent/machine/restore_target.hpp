#pragma once
// Where a restore may write. The engine follows links, so a folder swapped for a link, or one that
// belongs to someone else, would send restored files to a place the user never chose.
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/owned_fd.hpp"

namespace stv {

// A restore destination comes from outside: it must name a folder by its full path, as one path (no
// NUL or line break), so that neither the engine nor the path joining can read it as an option, a
// remote or a relative place.
bool isFullFolderPath(const std::string& dest);

// A sentence for the user when a part of the full path that already exists is a link, belongs to
// neither uid nor root, or is a folder that other users may change (writable by them without the
// sticky bit, which would let them swap what is inside). Root's links are the system's (/tmp on
// macOS) and are followed, under the same rules. Parts not made yet pass: openRestoreFolder makes them.
Error checkRestoreTarget(const std::string& path, uid_t uid = ::geteuid());

// The folder a restore writes into, opened part by part from "/" without following any link but
// root's, each part checked as checkRestoreTarget does on the opened descriptor before the next is
// looked up; missing parts are made (0700) by the agent, so no other user can put anything in their
// place. path is the folder as reached (root's links resolved), which no other user can redirect.
struct RestoreFolder {
  OwnedFd dir;
  std::string path;
};
// Sentences name target, the place the restore was asked to write (folder or a file inside it).
std::pair<RestoreFolder, Error> openRestoreFolder(const std::string& folder, const std::string& target,
                                                  uid_t uid = ::geteuid());

// Whether a folder with this owner and mode is one only uid (or root) can change the entries of.
bool folderIsSafe(uid_t owner, mode_t mode, uid_t uid);

}  // namespace stv
