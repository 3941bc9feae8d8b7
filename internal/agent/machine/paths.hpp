#pragma once
// Folder keys: the storage layout "data/" + key mirrors each backed-up folder's full local path.
// The system name is an argument because keys written by Windows computers must be recognised.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/machine/fs_unix.hpp"
#include "base/error.hpp"
#include "shared/types.hpp"

namespace stv {

// The folder key of a local folder, or an error sentence for the user.
std::pair<std::string, Error> pathToKey(std::string_view sys, const std::string& path);

// The local folder of a folder key (without "data/"), or an error sentence for the user.
std::pair<std::string, Error> keyToPath(std::string_view sys, const std::string& key);

// "C:\" for a Windows drive path; empty for any other path or system.
std::string driveOf(std::string_view sys, const std::string& path);

// The configured folders that have a key and lie inside no other one, shortest key first.
std::vector<std::string> dedupeFolders(std::string_view sys, const std::vector<std::string>& folders);

// Whether a storage key from the window stays below "data/" and is safe to hand to the engine.
bool validBackupKey(std::string_view key);

// A Windows drive path moved to the volume that now carries the drive's serial (folderVolumes maps
// folders to serials); any other path unchanged. connected is asked only for a drive path.
std::string remapDrive(std::string_view sys, const std::string& path,
                       const std::map<std::string, std::string>& folderVolumes,
                       const std::function<std::vector<Volume>()>& connected = listVolumes);

}  // namespace stv
