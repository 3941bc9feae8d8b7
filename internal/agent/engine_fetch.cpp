// The engine program: fetched from the management server on first use, kept in the data directory.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "agent/agent.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"

namespace stv {

namespace {

// Downloads url to part and renames it to program when complete.
Error download(const Context& ctx, const std::string& url, const std::string& program) {
  HttpClient client(std::chrono::minutes(30));
  const std::string part = program + ".part";
  bool head = false;
  long status = 0;
  std::int64_t announced = -1, written = 0;
  int fd = -1;
  Error createErr;
  bool writeFailed = false;

  HttpRequest req;
  req.url = url;
  req.onHead = [&](long st, std::int64_t length) {
    head = true;
    status = st;
    announced = length;
    if (st != 200) return false;
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) {
      createErr = errnoError("create " + part, errno);
      return false;
    }
    // A partial file left from before keeps its old mode; the program must be executable.
    ::fchmod(fd, 0755);
    return true;
  };
  req.onBody = [&](std::string_view chunk) {
    if (fd < 0 || !writeAll(fd, chunk)) {
      writeFailed = true;
      return false;
    }
    written += static_cast<std::int64_t>(chunk.size());
    return true;
  };
  HttpResponse resp;
  Error sendErr = client.send(ctx, req, resp);

  if (!head) return Error::fail("The backup engine could not be downloaded. Check the internet connection.");
  if (status != 200)
    return Error::fail(fmt::format("The backup engine is not available for this system yet ({}).", status));
  if (createErr) return createErr;
  // On disk before the rename: after a power cut a full-size file of zeros would pass the size
  // check forever.
  bool synced = ::fsync(fd) == 0;
  bool closed = ::close(fd) == 0;
  bool complete = !sendErr && !writeFailed && synced && closed && written >= kEngineMinBytes &&
                  (announced <= 0 || written == announced);
  if (!complete) {
    ::unlink(part.c_str());
    return Error::fail("The backup engine download was interrupted. It will be tried again.");
  }
  if (::rename(part.c_str(), program.c_str()) != 0) return errnoError("rename " + part, errno);
  syncDir(dirName(program));
  return {};
}

}  // namespace

std::string Agent::engineProgram() const { return joinPath(joinPath(dir, "engine"), "stavenor-engine"); }

std::pair<std::string, Error> Agent::enginePath(const Context& ctx) {
  if (const char* v = std::getenv("STV_ENGINE"); v && *v) return {v, Error{}};
  std::lock_guard lk(engineMu);
  const std::string program = engineProgram();
  struct stat sb;
  if (::stat(program.c_str(), &sb) == 0 && sb.st_size > kEngineMinBytes) return {program, Error{}};
  if (auto err = makeDirs(dirName(program), 0755)) return {"", err};
  logf.line("downloading the transfer engine");
  if (auto err = download(ctx, fmt::format("{}/dl/engine/{}-{}", server, kOSName, kArchName), program))
    return {"", err};
  return {program, Error{}};
}

}  // namespace stv
