#pragma once
// Mounted volumes and their free and total space.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "shared/types.hpp"

namespace stv {

// (total bytes, bytes free for unprivileged users) of the file system holding path; (0, 0) when
// it cannot be queried.
std::pair<std::int64_t, std::int64_t> diskSpace(const std::string& path);

// The boot volume "/", then the folders directly under "/Volumes" in name order.
std::vector<Volume> listVolumes();

// The boot volume followed by the mounted volumes found in volumesDir (symbolic links skipped).
std::vector<Volume> listVolumesIn(const std::string& volumesDir);

}  // namespace stv
