#pragma once

namespace stv {

// Flushes what was written to fd (a file's data, or a folder's entries) onto the disk, so that it
// survives a power cut; false (errno set) when that failed.
bool syncToDisk(int fd);

}  // namespace stv
