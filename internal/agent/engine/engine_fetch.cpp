// The engine program: fetched from the management server on first use, kept in the data directory.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "agent/engine/engine_runner.hpp"
#include "base/durable_file.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"

namespace stv {

namespace {

// Downloads url beside program and renames it into place when complete.
Error download(const Context& ctx, const std::string& url, const std::string& program, Clock::duration timeout) {
  HttpClient client(std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  bool head = false;
  long status = 0;
  std::int64_t announced = -1, written = 0;
  std::optional<DurableFile> file;
  Error createErr, writeErr;
  bool writeFailed = false;

  HttpRequest req;
  req.url = url;
  req.onHead = [&](long st, std::int64_t length) {
    head = true;
    status = st;
    announced = length;
    if (st != 200) return false;
    // One agent runs per data folder and the fetch lock is held: a partial file here was cut off.
    removeLeftoverTemps(program);
    ::unlink((program + ".part").c_str());  // where earlier versions kept theirs
    auto [f, err] = DurableFile::create(program, 0755);
    if (err) {
      createErr = err;
      return false;
    }
    file.emplace(std::move(f));
    return true;
  };
  req.onBody = [&](std::string_view chunk) {
    if (!file || (writeErr = file->write(chunk))) {
      writeFailed = true;
      return false;
    }
    written += static_cast<std::int64_t>(chunk.size());
    return true;
  };
  HttpResponse resp;
  Error sendErr = client.send(ctx, req, resp);

  if (!head) {
    return Error::fail("The backup engine could not be downloaded. Check the internet connection.").because(sendErr);
  }
  if (status != 200)
    return Error::fail(fmt::format("The backup engine is not available for this system yet ({}).", status));
  if (createErr) return createErr;
  // On disk before the rename: after a power cut a full-size file of zeros would pass the size
  // check forever. An incomplete file goes with `file`.
  Error syncErr;
  bool complete = !sendErr && !writeFailed && written >= kEngineMinBytes && (announced <= 0 || written == announced) &&
                  !(syncErr = file->sync());
  if (!complete) {
    Error why = sendErr    ? sendErr
                : writeErr ? writeErr
                : syncErr  ? syncErr
                : written < kEngineMinBytes
                    ? Error::fail(fmt::format("{} bytes arrived, fewer than an engine has", written))
                    : Error::fail(fmt::format("{} of the {} bytes announced arrived", written, announced));
    return Error::fail("The backup engine download was interrupted. It will be tried again.").because(std::move(why));
  }
  return file->commit();
}

}  // namespace

std::string EngineRunner::program() const { return joinPath(joinPath(dataDir_, "engine"), "stavenor-engine"); }

std::pair<std::string, Error> EngineRunner::path(const Context& ctx) {
  if (!override_.empty()) return {override_, Error{}};
  MutexLock lk(fetchMu_);
  const std::string program = this->program();
  struct stat sb;
  if (::stat(program.c_str(), &sb) == 0 && sb.st_size > kEngineMinBytes) return {program, Error{}};
  if (auto err = makeDirs(dirName(program), 0755)) return {"", err};
  log_.line("downloading the transfer engine");
  if (auto err = download(ctx, fmt::format("{}/dl/engine/{}-{}", server_, kOSName, kArchName), program,
                          timing_.engineDownloadTimeout))
    return {"", err};
  return {program, Error{}};
}

}  // namespace stv
