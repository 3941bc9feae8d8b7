// The agent's self-description for the server, and the folder-to-volume pairs it learns back.
#include "agent/agent_state.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <set>

#include "agent/agent.hpp"
#include "agent/jobs/schedule.hpp"
#include "agent/machine/fs_unix.hpp"
#include "agent/machine/hardware.hpp"
#include "agent/machine/sysinfo.hpp"

namespace stv {

namespace {

// Gathers what the agent tells the server about itself, and stores volume serials the server sends
// back for folders that lack one. agentState asks the machine first, then takes the jobs' view and
// a copy of the state, from which the next run, the queue's size and the folder pairs come.
// learnVolumes lets volumesToAdopt choose from such a copy and enters the state's update only when
// there is something to add.
std::string hostName() {
  char buf[256] = {};
  // The last byte of the zeroed buffer is held back, so a name cut short still ends in a NUL.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::optional<std::string> loginName() {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // A user without an entry gives status 0 and a null found, so both are checked.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_name) {
    return std::nullopt;
  }
  return std::string(pw.pw_name);
}

}  // namespace

std::string reportedUserName(const std::optional<std::string>& login) {
  if (!login) return "";
  std::string upper = *login;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // Tested on the whole login before the cut: "ACME\ecosystem" gives "", while "ACME\jo" gives
  // "jo".
  if (upper.find("SYSTEM") != std::string::npos) return "";
  auto slash = login->rfind('\\');
  return slash == std::string::npos ? *login : login->substr(slash + 1);
}

std::map<std::string, std::string> volumesToAdopt(const std::map<std::string, std::string>& known,
                                                  const std::map<std::string, std::string>& fromServer,
                                                  const std::vector<Volume>& mounted) {
  std::set<std::string> serials;
  for (const auto& v : mounted) {
    // Without this, a volume with no serial would match a pair whose serial is empty.
    if (!v.Serial.empty()) serials.insert(v.Serial);
  }
  std::map<std::string, std::string> adopt;
  for (const auto& [folder, serial] : fromServer) {
    if (!known.count(folder) && serials.count(serial)) adopt.emplace(folder, serial);
  }
  return adopt;
}

AgentState Agent::agentState() const {
  AgentState a;
  a.Hostname = hostName();
  a.OS = kOSName;
  a.Arch = kArchName;
  a.Version = kAgentVersion;
  a.Username = reportedUserName(loginName());
  // Gathered before any lock: the first call runs platform tools, and no lock waits on a child.
  a.HardwareID = hardwareID();
  a.Volumes = listVolumes();
  a.System = systemInfo(settings().testMacs);
  auto jobs = jobs_.view();
  a.Notes = std::move(jobs.notes);
  a.Progress = std::move(jobs.progress);
  State s = st_->get();
  a.NextRun = nextRun(s, std::time(nullptr), LocalZone{}, settings().retryDelay);
  a.PendingOpen = static_cast<std::int64_t>(s.Pending.size());
  // s is a private copy, so its pairs can be moved out, but only after nextRun has read it.
  a.FolderVolumes = std::move(s.Volumes);
  return a;
}

void Agent::learnVolumes(const std::map<std::string, std::string>& folderVolumes) {
  if (folderVolumes.empty()) return;
  auto adopt = volumesToAdopt(st_->get().Volumes, folderVolumes, listVolumes());
  if (adopt.empty()) return;
  // insert keeps a pair that appeared meanwhile: a known folder keeps its serial.
  st_->update([&](State& s) { s.Volumes.insert(adopt.begin(), adopt.end()); });
}

}  // namespace stv
