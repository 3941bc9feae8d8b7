#include "base/durable_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/disk_sync.hpp"
#include "base/files.hpp"
#include "base/random.hpp"

namespace stv {

namespace {

// "NAME.tmp-" + 12 hex digits: unique per writer, and recognisable as a leftover.
constexpr std::string_view kTempMark = ".tmp-";

std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::pair<DurableFile, Error> DurableFile::create(const std::string& path, mode_t mode) {
  // O_EXCL fails on a name already taken, so a new random one is tried, nine attempts at most (0
  // to 8); another error ends the loop at once. The failed object carries an empty temporary name,
  // so its destructor cannot unlink a file that someone else owns.
  for (int attempt = 0;; ++attempt) {
    std::string temp = path + std::string(kTempMark) + randomHex(6);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      ::fchmod(fd, mode);  // the umask may have narrowed it
      return {DurableFile(path, temp, fd), Error{}};
    }
    if (errno != EEXIST || attempt == 8) return {DurableFile(path, "", -1), errnoError("create " + temp, errno)};
  }
}

DurableFile::DurableFile(DurableFile&& other) noexcept
    : path_(std::move(other.path_)), temp_(std::move(other.temp_)), fd_(std::exchange(other.fd_, -1)) {
  // A moved-from string may keep its text, and the old object's destructor would then unlink the
  // file the new one is writing.
  other.temp_.clear();
}

DurableFile& DurableFile::operator=(DurableFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    temp_ = std::exchange(other.temp_, {});
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DurableFile::~DurableFile() { discard(); }

void DurableFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

Error DurableFile::write(std::string_view data) {
  if (fd_ < 0) return Error::fail("write " + path_ + ": the file is closed");
  if (!writeAll(fd_, data)) return errnoError("write " + temp_, errno);
  return {};
}

Error DurableFile::sync() {
  if (fd_ < 0) return Error::fail("write " + path_ + ": the file is closed");
  if (!syncToDisk(fd_)) return errnoError("write " + temp_, errno);
  return {};
}

Error DurableFile::commit() {
  if (fd_ < 0) return Error::fail("write " + path_ + ": the file is closed");
  Error err;
  if (!syncToDisk(fd_)) err = errnoError("write " + temp_, errno);
  if (::close(std::exchange(fd_, -1)) != 0 && !err) err = errnoError("write " + temp_, errno);
  if (!err && ::rename(temp_.c_str(), path_.c_str()) != 0) err = errnoError("rename " + temp_, errno);
  if (err) {
    discard();
    return err;
  }
  temp_.clear();
  syncDir(dirName(path_));
  return {};
}

void removeLeftoverTemps(const std::string& path) {
  const std::string dir = dirName(path), prefix = baseName(path) + std::string(kTempMark);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with(prefix)) ::unlink(joinPath(dir, std::string(name)).c_str());
  }
  ::closedir(d);
}

Error writeFileDurably(const std::string& path, std::string_view data, mode_t mode) {
  auto [file, err] = DurableFile::create(path, mode);
  if (err) return err;
  if (auto e = file.write(data)) return e;
  return file.commit();
}

}  // namespace stv
