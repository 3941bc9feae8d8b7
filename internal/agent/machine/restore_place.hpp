#pragma once
// Putting restored files in place. The engine writes by path and follows any link it meets, so it
// writes only into a private folder the agent made; the agent then moves each entry to its place
// through opened folders, where a link at a name is replaced, never followed.
#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/machine/restore_target.hpp"
#include "base/error.hpp"

namespace stv {

// What the restore makes of a stored mode: never writable by group or others, no setuid, setgid
// or sticky bit, so that no other user can change or run as the user what was restored.
inline mode_t restoredMode(mode_t stored) { return stored & 0755; }

// A private folder (0700) inside an opened folder, removed with everything left in it when the
// object ends, also after a failure or a stop. Its name marks it as the restore's own.
class StagingFolder {
 public:
  // Staging folders of an agent that was killed are removed from dir first: they were never put
  // in place, and a new restore never writes into one it did not make.
  static std::pair<std::unique_ptr<StagingFolder>, Error> make(int dir, const std::string& dirPath,
                                                               uid_t uid = ::geteuid());
  ~StagingFolder();
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  StagingFolder(OwnedFd parent, OwnedFd fd, std::string name, std::string path)
      : parent_(std::move(parent)), fd_(std::move(fd)), name_(std::move(name)), path_(std::move(path)) {}
  OwnedFd parent_, fd_;
  std::string name_, path_;
};

inline constexpr const char* kStagingPrefix = ".stavenor-restore-";

struct PlaceResult {
  // One sentence for each entry that could not be put in place; it stays where it was.
  std::vector<std::string> refused;
  // Links that stood where the backup has a folder and were replaced by it.
  int linksReplaced = 0;
};

// Moves every entry of the folder from into the folder to (shown to the user as toPath): modes
// made restoredMode, a folder merged into the user's folder of that name or put in place of a
// link, a file put in place of whatever non-folder stands at its name. A folder of another user,
// one that others may change, or a file where the backup has a folder (and the reverse) are refused.
PlaceResult placeEntries(int from, int to, const std::string& toPath, uid_t uid = ::geteuid());

// Removes name inside dir with everything in it, without following links.
bool removeTree(int dir, const std::string& name);

}  // namespace stv
