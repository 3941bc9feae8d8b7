// A scripted stand-in for the transfer engine. It records its argv and environment as JSON to the
// file named by FAKE_ENGINE_RECORD (and its argv as one more line of that name + ".all"), then
// plays the script in the file FAKE_ENGINE_SCRIPT, or in FAKE_ENGINE_SCRIPT + "." + the engine
// command ("sync", "lsf", "size", "copyto", ...) when that file exists, one command per line:
//   err TEXT        TEXT and a line end on standard error
//   out TEXT        TEXT and a line end on standard output
//   cat FILE        the bytes of FILE on standard output
//   repeat N TEXT   N lines of TEXT on standard error
//   fill N          N bytes "x" on standard error, no line end
//   sleep MS        pause
//   ignore-int      ignore SIGINT from now on
//   signal N        raise signal N
//   exit N          end with status N (the end of the script ends with 0)
//   only TEXT       the following lines play only when an argument contains TEXT
//   all             the following lines play in every run again
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

void writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) std::_Exit(120);
    done += static_cast<size_t>(n);
  }
}

void record(int argc, char** argv) {
  const char* path = std::getenv("FAKE_ENGINE_RECORD");
  if (!path || !*path) return;
  nlohmann::json r;
  r["argv"] = nlohmann::json::array();
  for (int i = 0; i < argc; i++) r["argv"].push_back(argv[i]);
  r["env"] = nlohmann::json::array();
  for (char** e = environ; *e; e++) r["env"].push_back(*e);
  std::ofstream(path) << r.dump();
  std::ofstream(std::string(path) + ".all", std::ios::app) << r["argv"].dump() << "\n";
}

// The engine command: the first argument after the fixed ones that is not an option.
std::string command(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--config" || a == "--log-level" || a == "--stats" || a == "--stats-log-level") {
      i++;
    } else if (a.rfind("--", 0) != 0) {
      return a;
    }
  }
  return "";
}

bool anyArgContains(int argc, char** argv, const std::string& text) {
  for (int i = 1; i < argc; i++) {
    if (std::string(argv[i]).find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  record(argc, argv);
  const char* scriptPath = std::getenv("FAKE_ENGINE_SCRIPT");
  if (!scriptPath || !*scriptPath) return 0;
  std::ifstream script(std::string(scriptPath) + "." + command(argc, argv));
  if (!script) script.open(scriptPath);
  std::string line;
  bool playing = true;
  while (std::getline(script, line)) {
    auto space = line.find(' ');
    std::string cmd = line.substr(0, space);
    std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (cmd == "only") {
      playing = anyArgContains(argc, argv, arg);
    } else if (cmd == "all") {
      playing = true;
    } else if (!playing) {
      continue;
    } else if (cmd == "err") {
      writeAll(2, arg + "\n");
    } else if (cmd == "out") {
      writeAll(1, arg + "\n");
    } else if (cmd == "cat") {
      std::ifstream in(arg, std::ios::binary);
      std::string chunk(1 << 16, '\0');
      while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
        writeAll(1, chunk.substr(0, static_cast<size_t>(in.gcount())));
      }
    } else if (cmd == "repeat") {
      std::istringstream in(arg);
      long n = 0;
      in >> n;
      std::string text;
      std::getline(in >> std::ws, text);
      for (long i = 0; i < n; i++) writeAll(2, text + "\n");
    } else if (cmd == "fill") {
      writeAll(2, std::string(std::stoul(arg), 'x'));
    } else if (cmd == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(arg)));
    } else if (cmd == "ignore-int") {
      ::signal(SIGINT, SIG_IGN);
    } else if (cmd == "signal") {
      ::raise(std::stoi(arg));
    } else if (cmd == "exit") {
      return std::stoi(arg);
    }
  }
  return 0;
}
