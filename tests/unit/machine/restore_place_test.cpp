// Putting restored entries in place through opened folders: links replaced, never followed; what
// belongs to someone else or would lose the user's data refused; modes narrowed.
#include "agent/machine/restore_place.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "agent/machine/restore_target.hpp"
#include "temp_dir.hpp"

using stv::test::modeOf;
using stv::test::readText;
using stv::test::TempDir;
using stv::test::writeText;

namespace {

constexpr uid_t kSomeoneElse = 4242;

stv::OwnedFd openDir(const std::string& path) { return stv::OwnedFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY)); }

bool isALink(const std::string& path) {
  struct stat sb;
  return ::lstat(path.c_str(), &sb) == 0 && S_ISLNK(sb.st_mode);
}

void setMode(const std::string& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }
void setOwner(const std::string& path, uid_t uid) { ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path; }

}  // namespace

TEST(RestorePlace, EntriesGoInPlaceThroughOpenedFoldersOnly) {
  const bool root = ::geteuid() == 0;
  // staged: what the engine wrote; dest: the folder that receives it; elsewhere: where a link points.
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void(const std::string& staged, const std::string& dest, const std::string& elsewhere)> make;
    std::vector<std::string> refused;  // the places refused, below dest
    int linksReplaced;
    std::function<void(const std::string& dest)> check;
  };
  const Case cases[] = {
      {"a new folder and file",
       false,
       [](auto& staged, auto&, auto&) {
         writeText(staged + "/docs/a.txt", "a");
         writeText(staged + "/top.txt", "t");
       },
       {},
       0,
       [](auto& dest) {
         EXPECT_EQ(readText(dest + "/docs/a.txt"), "a");
         EXPECT_EQ(readText(dest + "/top.txt"), "t");
       }},
      {"merged into the user's folder, a file replaced",
       false,
       [](auto& staged, auto& dest, auto&) {
         writeText(staged + "/docs/a.txt", "new");
         writeText(dest + "/docs/a.txt", "old");
         writeText(dest + "/docs/mine.txt", "kept");
       },
       {},
       0,
       [](auto& dest) {
         EXPECT_EQ(readText(dest + "/docs/a.txt"), "new");
         EXPECT_EQ(readText(dest + "/docs/mine.txt"), "kept");
       }},
      {"a link at a folder's place",
       false,
       [](auto& staged, auto& dest, auto& elsewhere) {
         writeText(staged + "/docs/private/a.txt", "secret");
         std::filesystem::create_directories(dest + "/docs");
         ASSERT_EQ(::symlink(elsewhere.c_str(), (dest + "/docs/private").c_str()), 0);
       },
       {},
       1,
       [](auto& dest) {
         EXPECT_FALSE(isALink(dest + "/docs/private"));
         EXPECT_EQ(readText(dest + "/docs/private/a.txt"), "secret");
       }},
      {"a link at a file's name",
       false,
       [](auto& staged, auto& dest, auto& elsewhere) {
         writeText(staged + "/a.txt", "mine");
         writeText(elsewhere + "/target.txt", "theirs");
         ASSERT_EQ(::symlink((elsewhere + "/target.txt").c_str(), (dest + "/a.txt").c_str()), 0);
       },
       {},
       0,
       [](auto& dest) {
         EXPECT_FALSE(isALink(dest + "/a.txt"));
         EXPECT_EQ(readText(dest + "/a.txt"), "mine");
       }},
      {"a file where the backup has a folder",
       false,
       [](auto& staged, auto& dest, auto&) {
         writeText(staged + "/docs/a.txt", "a");
         writeText(dest + "/docs", "the user's file");
       },
       {"/docs is a file where the backup has a folder"},
       0,
       [](auto& dest) { EXPECT_EQ(readText(dest + "/docs"), "the user's file"); }},
      {"a folder where the backup has a file",
       false,
       [](auto& staged, auto& dest, auto&) {
         writeText(staged + "/a.txt", "a");
         writeText(dest + "/a.txt/inside.txt", "the user's");
       },
       {"/a.txt is a folder where the backup has a file"},
       0,
       [](auto& dest) { EXPECT_EQ(readText(dest + "/a.txt/inside.txt"), "the user's"); }},
      {"a folder others may change",
       false,
       [](auto& staged, auto& dest, auto&) {
         writeText(staged + "/open/a.txt", "a");
         std::filesystem::create_directories(dest + "/open");
         setMode(dest + "/open", 0777);
       },
       {"/open can be changed by other users"},
       0,
       [](auto& dest) { EXPECT_TRUE(std::filesystem::is_empty(dest + "/open")); }},
      {"another user's folder",
       true,
       [](auto& staged, auto& dest, auto&) {
         writeText(staged + "/theirs/a.txt", "a");
         std::filesystem::create_directories(dest + "/theirs");
         setOwner(dest + "/theirs", kSomeoneElse);
       },
       {"/theirs belongs to another user"},
       0,
       [](auto& dest) { EXPECT_TRUE(std::filesystem::is_empty(dest + "/theirs")); }},
      {"another user's entry in a sticky folder",
       true,
       [](auto& staged, auto& dest, auto&) {
         writeText(staged + "/shared/a.txt", "mine");
         writeText(dest + "/shared/a.txt", "theirs");
         setOwner(dest + "/shared/a.txt", kSomeoneElse);
         setMode(dest + "/shared", 01777);
       },
       {"/shared/a.txt belongs to another user"},
       0,
       [](auto& dest) { EXPECT_EQ(readText(dest + "/shared/a.txt"), "theirs"); }},
  };
  for (const auto& c : cases) {
    if (c.needsRoot && !root) continue;
    SCOPED_TRACE(c.name);
    TempDir staged, dest, elsewhere;
    c.make(staged.path(), dest.path(), elsewhere.path());
    auto from = openDir(staged.path());
    auto to = openDir(dest.path());
    auto r = stv::placeEntries(from.get(), to.get(), dest.path(), ::geteuid());
    std::vector<std::string> want;
    for (const auto& place : c.refused) {
      const std::string p = place.substr(0, place.find(' '));
      want.push_back("Nothing can be restored to " + dest.path() + p + " because it" + place.substr(p.size()) + ".");
    }
    EXPECT_EQ(r.refused, want);
    EXPECT_EQ(r.linksReplaced, c.linksReplaced);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()) || readText(elsewhere / "target.txt") == "theirs")
        << "written through a link";
    c.check(dest.path());
  }
}

TEST(RestorePlace, ModesAreNeverWiderThanOwnerWriteAndEveryoneRead) {
  const struct {
    const char* name;
    mode_t stored, placed;
  } files[] = {
      {"setuid", 04777, 0755}, {"setgid", 02775, 0755}, {"sticky", 01644, 0644}, {"shared", 0666, 0644},
      {"script", 0755, 0755},  {"private", 0700, 0700}, {"secret", 0600, 0600},  {"unreadable", 0200, 0200},
  };
  TempDir staged, dest;
  for (const auto& f : files) {
    writeText(staged / (std::string("in/") + f.name), f.name);
    setMode(staged / (std::string("in/") + f.name), f.stored);
  }
  setMode(staged / "in", 02777);
  auto from = openDir(staged.path());
  auto to = openDir(dest.path());
  auto r = stv::placeEntries(from.get(), to.get(), dest.path(), ::geteuid());
  EXPECT_TRUE(r.refused.empty()) << r.refused.front();
  EXPECT_EQ(modeOf(dest / "in"), 0755);
  for (const auto& f : files)
    EXPECT_EQ(modeOf(dest / (std::string("in/") + f.name)), static_cast<int>(f.placed)) << f.name;
}

TEST(RestorePlace, AStagingFolderIsPrivateGoesAwayAndClearsOnesLeftBehind) {
  TempDir dest;
  ASSERT_EQ(::mkdir((dest / ".stavenor-restore-0123456789abcdef").c_str(), 0700), 0);
  writeText(dest / ".stavenor-restore-0123456789abcdef/sub/half.bin", "cut off");
  writeText(dest / "mine.txt", "kept");
  auto fd = openDir(dest.path());
  std::string made;
  {
    auto [staging, err] = stv::StagingFolder::make(fd.get(), dest.path());
    ASSERT_FALSE(err) << err.message();
    made = staging->path();
    EXPECT_THAT(made, ::testing::StartsWith(dest / ".stavenor-restore-"));
    EXPECT_EQ(modeOf(made), 0700);
    EXPECT_FALSE(std::filesystem::exists(dest / ".stavenor-restore-0123456789abcdef"));
    writeText(made + "/left/over.txt", "x");
    setMode(made + "/left", 0500);
  }
  EXPECT_FALSE(std::filesystem::exists(made));
  EXPECT_EQ(readText(dest / "mine.txt"), "kept");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dest.path()), {}), 1);
}

TEST(RestorePlace, TheFolderToRestoreIntoIsMadePartByPartAndChecked) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "open").c_str(), 0777), 0);
  setMode(dir / "open", 0777);
  ASSERT_EQ(::mkdir((dir / "shared").c_str(), 0777), 0);
  setMode(dir / "shared", 01777);
  ASSERT_EQ(::symlink("shared", (dir / "mylink").c_str()), 0);
  // Root's links are the system's and are followed: as root, the link is handed to a user.
  if (::geteuid() == 0) setOwner(dir / "mylink", kSomeoneElse);
  const struct {
    const char* name;
    std::string folder;
    std::string refusal;  // "" when it is opened
  } cases[] = {
      {"missing parts are made", dir / "a/b/c", ""},
      {"inside a sticky shared folder", dir / "shared/Restored", ""},
      {"inside a folder others may change", dir / "open/Restored",
       "Nothing can be restored to " + dir.path() + "/open/Restored/x because " + dir.path() +
           "/open can be changed by other users."},
      {"through a user's link", dir / "mylink/Restored",
       "Nothing can be restored to " + dir.path() + "/mylink/Restored/x because " + dir.path() +
           "/mylink is a link to another place."},
  };
  for (const auto& c : cases) {
    auto [opened, err] = stv::openRestoreFolder(c.folder, c.folder + "/x");
    EXPECT_EQ(err.message(), c.refusal) << c.name;
    if (!c.refusal.empty()) {
      EXPECT_FALSE(opened.dir) << c.name;
      continue;
    }
    ASSERT_TRUE(opened.dir) << c.name;
    EXPECT_EQ(opened.path, c.folder) << c.name;
    struct stat sb;
    ASSERT_EQ(::fstat(opened.dir.get(), &sb), 0);
    EXPECT_EQ(sb.st_uid, ::geteuid()) << c.name;
    EXPECT_EQ(static_cast<int>(sb.st_mode & 07777), 0700) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "open/Restored"));
  EXPECT_FALSE(std::filesystem::exists(dir / "shared/Restored/x"));
}
