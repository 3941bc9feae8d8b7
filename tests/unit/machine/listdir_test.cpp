/*
 * Checks the folder listing offered for choosing folders, run against real temporary trees. A full
 * path gives its visible subfolders, an empty path gives the volumes followed by the home folders,
 * and problems are reported in the Error field of the result instead of being thrown. The
 * permission test needs a user whom mode bits can stop, so under root it lists from a forked child
 * and gets the result back as JSON through a pipe.
 */
#include "agent/machine/listdir.hpp"

#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>

#include "agent/machine/fs_unix.hpp"
#include "fake_tools.hpp"
#include "temp_dir.hpp"

using stv::DirEntry;
using stv::ListDirResult;
using stv::test::TempDir;

namespace fs = std::filesystem;

namespace {

// Keeps the order of the rows, so callers can compare sorting as well as content.
std::vector<std::string> names(const std::vector<DirEntry>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Name);
  return out;
}

// Runs listDir(path) in a child process with the rights of the unprivileged user "nobody".
// nullopt when the child could not drop its privileges.
std::optional<ListDirResult> listDirAsNobody(const std::string& path) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  // Dropping root cannot be undone, so it is done in a child and the test process keeps its
  // rights.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups or its group id. Exit code 2 marks this failure.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    std::string out = stv::json::encode(stv::listDir(path));
    // A short write ends in exit code 3, so the parent does not take cut-off JSON for a result.
    ssize_t n = ::write(fds[1], out.data(), out.size());
    ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 3);
  }
  ::close(fds[1]);
  // The parent has just closed its own write end; otherwise the read loop would never see the end
  // of the data. It also reads everything before waitpid, because a child with more output than
  // the pipe holds would block in write while the parent waited for it to exit.
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Exit codes 2 and 3, and death by a signal, all end up here as "no result".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  ListDirResult r;
  if (stv::json::decode(text, r)) return std::nullopt;
  return r;
}

}  // namespace

TEST(ListDir, ShowsVisibleRealFoldersOnlySortedWithoutRegardToCase) {
  TempDir t;
  // Five of these six are visible. The hidden one, the file and the three links made below must
  // all be left out, even the link that leads to a real folder.
  for (const char* d : {"b", "A", ".hidden", "c d", "Zed", "a"}) fs::create_directory(t / d);
  stv::test::writeText(t / "file.txt", "x");
  fs::create_directory_symlink(t / "A", t / "link-to-A");
  fs::create_symlink(t / "file.txt", t / "link-to-file");
  fs::create_symlink(t / "missing", t / "dangling");

  ListDirResult r = stv::listDir(t.path());
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Path, t.path());
  EXPECT_EQ(r.Parent, fs::path(t.path()).parent_path().string());
  auto got = names(r.Entries);
  ASSERT_EQ(got.size(), 5u);
  // "A" and "a" compare equal without case; their order is free.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.begin() + 2), (std::set<std::string>{"A", "a"}));
  // Plain byte order would put "Zed" before "b".
  EXPECT_EQ(std::vector<std::string>(got.begin() + 2, got.end()), (std::vector<std::string>{"b", "c d", "Zed"}));
  for (const auto& e : r.Entries) {
    EXPECT_EQ(e.Path, t.path() + "/" + e.Name);
    EXPECT_TRUE(e.Dir);
    EXPECT_EQ(e.Size, 0);
  }
}

TEST(ListDir, CleansThePathAndFillsTheParent) {
  TempDir t;
  fs::create_directories(t / "x/y");
  struct Case {
    std::string in, path, parent;
  };
  // In the first row "//x/./y/../" loses the double slash and the dot, and "y" is cancelled by
  // "..", which leaves "/x". Going up from the root stays at the root, and the root has an empty
  // parent.
  const Case cases[] = {
      {t.path() + "//x/./y/../", t.path() + "/x", t.path()},
      {t.path() + "/x/y/", t.path() + "/x/y", t.path() + "/x"},
      {"/", "/", ""},
      {"/../../..", "/", ""},
      {"//", "/", ""},
  };
  for (const auto& c : cases) {
    ListDirResult r = stv::listDir(c.in);
    EXPECT_EQ(r.Path, c.path) << c.in;
    EXPECT_EQ(r.Parent, c.parent) << c.in;
    EXPECT_EQ(r.Error, "") << c.in;
  }
  auto root = names(stv::listDir("/").Entries);
  EXPECT_NE(std::find(root.begin(), root.end(), "tmp"), root.end());
  EXPECT_NE(std::find(root.begin(), root.end(), "usr"), root.end());
}

TEST(ListDir, ReportsProblemsInsideTheListing) {
  TempDir t;
  stv::test::writeText(t / "file.txt", "x");
  struct Case {
    std::string in, path, parent, error;
  };
  // A path that is not full comes back unchanged and without a parent. The last row holds a NUL
  // byte, so its length of 9 is given explicitly; it must fail as a whole and not be opened as
  // "/tmp", where a C string would end.
  const Case cases[] = {
      {"Users", "Users", "", "That is not a full path."},
      {"../etc", "../etc", "", "That is not a full path."},
      {t / "missing/", t / "missing", t.path(), "This folder cannot be opened."},
      {t / "file.txt", t / "file.txt", t.path(), "This folder cannot be opened."},
      {std::string("/tmp\0/etc", 9), std::string("/tmp\0/etc", 9), std::string("/tmp\0", 5),
       "This folder cannot be opened."},
  };
  for (const auto& c : cases) {
    ListDirResult r = stv::listDir(c.in);
    EXPECT_EQ(r.Path, c.path) << c.in;
    EXPECT_EQ(r.Parent, c.parent) << c.in;
    EXPECT_EQ(r.Error, c.error) << c.in;
    EXPECT_TRUE(r.Entries.empty()) << c.in;
  }
  // The entries are a list even when there are none.
  EXPECT_NE(stv::json::encode(stv::listDir("Users")).find("\"entries\":[]"), std::string::npos);
}

TEST(ListDir, TakesTheFirst3000InNameOrderThenSortsThemWithoutCase) {
  TempDir t;
  // In byte order every "C…" comes before every "b…"; without case the "b…" come first.
  for (int i = 0; i < 2500; i++) {
    ASSERT_EQ(::mkdir((t / fmt::format("b{:04}", i)).c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((t / fmt::format("C{:04}", i)).c_str(), 0755), 0);
  }
  // Of the 5000 folders, byte order takes all 2500 "C" names and then b0000 to b0499, which makes
  // 3000. Only after that cut are they sorted without case, which moves the 500 "b" names to the
  // front. Sorting before cutting would have kept all the "b" names instead.
  std::vector<std::string> want;
  for (int i = 0; i < 500; i++) want.push_back(fmt::format("b{:04}", i));
  for (int i = 0; i < 2500; i++) want.push_back(fmt::format("C{:04}", i));
  EXPECT_EQ(names(stv::listDir(t.path()).Entries), want);
}

TEST(ListDir, FolderWithoutReadPermission) {
  TempDir t;
  fs::create_directories(t / "locked/inside");
  fs::create_directories(t / "open/inside");
  // The other user has to pass through the temporary folder to reach either subfolder, or "open"
  // would fail as well.
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((t / "locked").c_str(), 0700), 0);

  std::optional<ListDirResult> locked, open;
  if (::geteuid() == 0) {
    // Mode bits do not stop root: look as an unprivileged user.
    locked = listDirAsNobody(t / "locked/");
    open = listDirAsNobody(t / "open");
    if (!locked || !open) GTEST_SKIP() << "running as root and cannot switch to uid 65534";
  } else {
    // Here the test owns the folder, so mode 0700 would still let it in; only mode 0 blocks the
    // owner.
    ASSERT_EQ(::chmod((t / "locked").c_str(), 0), 0);
    locked = stv::listDir(t / "locked/");
    open = stv::listDir(t / "open");
  }
  EXPECT_EQ(locked->Error, "This folder cannot be opened (no permission).");
  EXPECT_EQ(locked->Path, t / "locked");
  EXPECT_EQ(locked->Parent, t.path());
  EXPECT_TRUE(locked->Entries.empty());
  EXPECT_EQ(open->Error, "");
  EXPECT_EQ(names(open->Entries), std::vector<std::string>{"inside"});
}

TEST(ListDir, TopLevelIsVolumesThenHomeFolders) {
  TempDir home;
  fs::create_directory(home / "Desktop");
  fs::create_directory(home / "Documents");
  // Takes the name of a home folder but is a file, so it must not appear in the top level.
  stv::test::writeText(home / "Downloads", "a file, not a folder");
  fs::create_directory(home / "photos");
  fs::create_directory_symlink(home / "photos", home / "Pictures");
  fs::create_directory(home / "Music");

  // The number of volumes depends on the machine, so it is measured first and used as the offset
  // where the home rows begin.
  const size_t volumes = stv::listVolumes().size();
  {
    stv::test::ScopedEnv h("HOME", home.path());
    ListDirResult r = stv::listDir("");
    EXPECT_EQ(r.Path, "");
    EXPECT_EQ(r.Parent, "");
    EXPECT_EQ(r.Error, "");
    // The four extra rows are the home folder, Desktop, Documents and Pictures. Pictures is a link
    // to a folder and is accepted here, although a normal listing leaves links out; "photos" and
    // "Music" are real folders but are not offered.
    ASSERT_EQ(r.Entries.size(), volumes + 4);
    const DirEntry& boot = r.Entries[0];
    EXPECT_EQ(boot.Name, "Macintosh HD (/)");
    EXPECT_EQ(boot.Path, "/");
    EXPECT_GT(boot.Total, 0);
    EXPECT_GT(boot.Free, 0);
    EXPECT_GE(boot.Total, boot.Free);
    std::vector<std::string> tail;
    for (size_t i = volumes; i < r.Entries.size(); i++) {
      tail.push_back(r.Entries[i].Name + "=" + r.Entries[i].Path);
      EXPECT_TRUE(r.Entries[i].Dir);
      EXPECT_EQ(r.Entries[i].Total, 0);
    }
    EXPECT_EQ(tail, (std::vector<std::string>{"Home folder=" + home.path(), "Desktop=" + home / "Desktop",
                                              "Documents=" + home / "Documents", "Pictures=" + home / "Pictures"}));
    // Folder rows carry no sizes in JSON; volume rows do.
    EXPECT_EQ(stv::json::encode(r.Entries.back()).find("total"), std::string::npos);
    EXPECT_NE(stv::json::encode(boot).find("\"total\":"), std::string::npos);
  }
  {
    // With "/" as home there are no home rows at all, only volumes.
    stv::test::ScopedEnv h("HOME", "/");
    EXPECT_EQ(stv::rootEntries().size(), volumes);
  }
}

TEST(Volumes, BootVolumeFirstThenRealFoldersInNameOrder) {
  TempDir t;
  for (const char* d : {"zeta", "Backup", "Alpha Disk"}) fs::create_directory(t / d);
  // A link to "/" must not show the boot volume a second time.
  fs::create_directory_symlink("/", t / "Macintosh HD");
  stv::test::writeText(t / "file", "x");

  auto vols = stv::listVolumesIn(t.path());
  std::vector<std::string> got;
  for (const auto& v : vols) got.push_back(v.Label + "=" + v.Path);
  EXPECT_EQ(got, (std::vector<std::string>{"Macintosh HD (/)=/", "Alpha Disk=" + t / "Alpha Disk",
                                           "Backup=" + t / "Backup", "zeta=" + t / "zeta"}));
  for (const auto& v : vols) {
    EXPECT_GT(v.Total, 0) << v.Path;
    EXPECT_GE(v.Total, v.Free) << v.Path;
    EXPECT_EQ(v.Serial, "");
  }
  // The boot volume does not depend on the scanned folder, so it remains when that folder is
  // missing.
  EXPECT_EQ(stv::listVolumesIn(t / "missing").size(), 1u);
}

TEST(Volumes, DiskSpaceOfAMissingPathIsZero) {
  EXPECT_EQ(stv::diskSpace("/no/such/place"), std::make_pair(std::int64_t{0}, std::int64_t{0}));
  auto [total, free] = stv::diskSpace("/");
  EXPECT_GT(total, 0);
  EXPECT_GT(free, 0);
  EXPECT_GE(total, free);
}
