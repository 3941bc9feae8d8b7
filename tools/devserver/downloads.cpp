#include "devserver/downloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/durable_file.hpp"
#include "base/owned_fd.hpp"
#include "base/sha256.hpp"
#include "devserver/http_util.hpp"

namespace stv::dev {

bool serveFile(const std::string& path, httplib::Response& res) {
  auto file = std::make_shared<OwnedFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!*file || ::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  res.status = 200;
  res.set_content_provider(static_cast<size_t>(st.st_size), "application/octet-stream",
                           [file](size_t offset, size_t length, httplib::DataSink& sink) {
                             std::vector<char> buf(std::min<size_t>(length, 256 * 1024));
                             ssize_t n = ::pread(file->get(), buf.data(), buf.size(), static_cast<off_t>(offset));
                             if (n <= 0) return false;  // the file shrank: the answer ends short
                             return sink.write(buf.data(), static_cast<size_t>(n));
                           });
  return true;
}

std::pair<std::string, Error> copyWithDigest(const std::string& src, const std::string& dst, const Logger& log) {
  auto refuse = [&](bool unreadable, const Error& why) {
    log.logf("update offer refused: {}", why.message());
    return std::pair<std::string, Error>{"", unreadable ? Error::http(400, "The update file could not be read.")
                                                        : Error::http(500, "The update file could not be stored.")};
  };
  auto unreadable = [&](const char* doing, const std::string& path) {
    return refuse(true, errnoError(doing + path, errno));
  };
  // Non-blocking, so that a FIFO named as the file cannot hold the handler; only a file is taken.
  OwnedFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in) return unreadable("open ", src);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return unreadable("stat ", src);
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return unreadable("open (not a regular file) ", src);
  }
  auto [out, createErr] = DurableFile::create(dst, 0755);
  if (createErr) return refuse(false, createErr);

  Sha256 digest;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable("read ", src);
    if (n == 0) break;
    if (auto err = out.write(std::string_view(buf.data(), static_cast<size_t>(n)))) return refuse(false, err);
    digest.add(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  if (auto err = out.commit()) return refuse(false, err);
  return {digest.hex(), {}};
}

}  // namespace stv::dev
