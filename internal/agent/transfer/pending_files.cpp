/*
 * Copies the state's Pending list out for readers, and edits it in place within a single update
 * per call, telling entries apart by Key alone.
 */
#include "agent/transfer/pending_files.hpp"

#include <algorithm>

namespace stv {

std::vector<PendingFile> PendingFiles::list() const {
  std::vector<PendingFile> files;
  st_.view([&](const State& s) { files = s.Pending; });
  return files;
}

std::int64_t PendingFiles::add(const std::vector<PendingFile>& found) {
  std::vector<PendingFile> unique;
  std::set<std::string> seen;
  for (const auto& p : found) {
    if (seen.insert(p.Key).second) unique.push_back(p);
  }
  if (!unique.empty()) {
    st_.update([&](State& s) {
      std::set<std::string> pending;
      // Read inside the update, so the check sees the list being changed; a Key already waiting
      // keeps its older entry.
      for (const auto& p : s.Pending) pending.insert(p.Key);
      for (const auto& p : unique) {
        if (pending.count(p.Key)) continue;
        if (s.Pending.size() >= kMaxPending) break;
        s.Pending.push_back(p);
      }
    });
  }
  // Waiting files and those beyond the cap count too: keys A, A, B give 2 even when nothing was
  // added.
  return static_cast<std::int64_t>(unique.size());
}

void PendingFiles::drop(const std::set<std::string>& keys) {
  if (keys.empty()) return;
  st_.update([&](State& s) { std::erase_if(s.Pending, [&](const PendingFile& p) { return keys.count(p.Key) > 0; }); });
}

}  // namespace stv
