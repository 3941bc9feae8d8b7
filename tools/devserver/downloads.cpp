#include "devserver/downloads.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "devserver/http_util.hpp"

namespace stv::dev {

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

bool serveFile(const std::string& path, httplib::Response& res) {
  auto file = std::make_shared<Fd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (file->fd < 0 || ::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  res.status = 200;
  res.set_content_provider(static_cast<size_t>(st.st_size), "application/octet-stream",
                           [file](size_t offset, size_t length, httplib::DataSink& sink) {
                             std::vector<char> buf(std::min<size_t>(length, 256 * 1024));
                             ssize_t n = ::pread(file->fd, buf.data(), buf.size(), static_cast<off_t>(offset));
                             if (n <= 0) return false;  // the file shrank: the answer ends short
                             return sink.write(buf.data(), static_cast<size_t>(n));
                           });
  return true;
}

std::pair<std::string, Error> copyWithDigest(const std::string& src, const std::string& dst, const Logger& log) {
  std::string tmp = dst + ".tmp";
  bool created = false;
  auto refuse = [&](bool unreadable, const char* doing, const std::string& path) {
    int err = errno;
    if (created) ::unlink(tmp.c_str());
    log.logf("update offer refused: {}", errnoError(doing + path, err).message());
    return std::pair<std::string, Error>{"", unreadable ? Error::http(400, "The update file could not be read.")
                                                        : Error::http(500, "The update file could not be stored.")};
  };
  // Non-blocking, so that a FIFO named as the file cannot hold the handler; only a file is taken.
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.fd < 0) return refuse(true, "open ", src);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return refuse(true, "stat ", src);
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return refuse(true, "open (not a regular file) ", src);
  }
  ::unlink(tmp.c_str());
  Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
  if (out.fd < 0) return refuse(false, "create ", tmp);
  created = true;

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(true, "read ", src);
    if (n > 0 && !writeAll(out.fd, buf.data(), static_cast<size_t>(n))) return refuse(false, "write ", tmp);
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
  }
  if (::fsync(out.fd) != 0 || std::rename(tmp.c_str(), dst.c_str()) != 0) return refuse(false, "replace ", dst);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  return {hexOf(digest, len), {}};
}

}  // namespace stv::dev
