#pragma once
// Child processes of this test process still running (neither reaped nor zombies), read from /proc;
// only those whose program name holds `named` when it is given.
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace stv::test {

inline int runningChildren(std::string_view named = {}) {
  int n = 0;
  DIR* d = ::opendir("/proc");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold spaces, so read after its closing parenthesis.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    if (!named.empty() && line.substr(open + 1, close - open - 1).find(named) == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && state != 'Z') n++;
  }
  if (d) ::closedir(d);
  return n;
}

}  // namespace stv::test
