#include "agent/self_description.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <vector>

#include "agent/core/timing.hpp"
#include "agent/core/version.hpp"
#include "agent/jobs/schedule.hpp"
#include "agent/machine/fs_unix.hpp"
#include "agent/machine/hardware.hpp"
#include "agent/machine/sysinfo.hpp"

namespace stv {

namespace {

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::optional<std::string> loginName() {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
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
  if (upper.find("SYSTEM") != std::string::npos) return "";
  auto slash = login->rfind('\\');
  return slash == std::string::npos ? *login : login->substr(slash + 1);
}

AgentState SelfDescription::describe() const {
  AgentState a;
  a.Hostname = hostName();
  a.OS = kOSName;
  a.Arch = kArchName;
  a.Version = kAgentVersion;
  a.Username = reportedUserName(loginName());
  // Gathered before any lock: the first call runs platform tools, and no lock waits on a child.
  a.HardwareID = hardwareID();
  a.Volumes = listVolumes();
  a.System = systemInfo(settings_.testMacs);
  auto jobs = jobs_.view();
  a.Notes = std::move(jobs.notes);
  a.Progress = std::move(jobs.progress);
  State s = st_.get();
  a.NextRun = nextRun(s, std::time(nullptr), LocalZone{}, settings_.retryDelay);
  a.PendingOpen = static_cast<std::int64_t>(s.Pending.size());
  a.FolderVolumes = std::move(s.Volumes);
  return a;
}

}  // namespace stv
