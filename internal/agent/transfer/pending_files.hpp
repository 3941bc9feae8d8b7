#pragma once
// The files a backup found open in another program, as kept in the state file, and their only
// writer.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "agent/core/state.hpp"

namespace stv {

class PendingFiles {
 public:
  explicit PendingFiles(store& st) : st_(st) {}
  PendingFiles(const PendingFiles&) = delete;
  PendingFiles& operator=(const PendingFiles&) = delete;

  std::vector<PendingFile> list() const;
  // Adds the files not waiting yet, up to kMaxPending in all; gives how many distinct ones were found.
  std::int64_t add(const std::vector<PendingFile>& found);
  // Drops the files with these keys; those added meanwhile stay.
  void drop(const std::set<std::string>& keys);

 private:
  store& st_;
};

}  // namespace stv
