/*
 * Checks the pure text rules that turn local paths into backup keys and back, for macOS, Linux and
 * Windows, with the system passed in as a string so that all of them can be tested on one machine.
 * Conversions return a pair of value and error, and the tables compare the exact messages. The
 * remaining tests cover reducing a selection to its outermost folders, refusing unsuitable keys,
 * and following a Windows volume whose drive letter has changed. Volumes are supplied by a
 * callback, so no real disk is needed.
 */
#include "agent/machine/paths.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"

using stv::Volume;

namespace {

// Comes from pathToKey when the path cleans down to "/"; the two texts below come from keyToPath
// when a key does not fit the target system.
const std::string kDiskErr = "the whole disk (/) cannot be selected; choose folders inside it";
const std::string kWinErr = "this backup comes from a Windows computer; choose a folder to restore into";
const std::string kOtherErr = "this backup comes from a different kind of system; choose a folder to restore into";

// Where a conversion fails, want is empty and err holds the full message.
struct Case {
  std::string sys, in, want, err;
};

}  // namespace

TEST(Paths, CleanPathResolvesLexically) {
  // At the root ".." has nowhere to go and is dropped, so "/a/b/../../.." ends at "/". A relative
  // path keeps what it cannot resolve: "a/../.." becomes "..". Names such as "a..b" are ordinary.
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},
      {"//Users//anna/", "/Users/anna"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../../..", "/"},
      {"/../x", "/x"},
      {"/a/../b/../c", "/c"},
      {"", "."},
      {"a/../..", ".."},
      {"a/./b/", "a/b"},
      {"/a..b/..c", "/a..b/..c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(stv::cleanPath(in), want) << in;
}

TEST(Paths, PathToKeyByOrigin) {
  // Windows paths may use either slash, and the drive letter becomes upper case. Unlike on macOS,
  // ".." is not resolved there: "e:\a\..\b" gives "E/a/../b". The Windows error texts show the
  // path after its slashes were turned, so "/Users/anna" is reported with backslashes.
  const Case cases[] = {
      {"darwin", "/Users/anna/Documents", "Users/anna/Documents", ""},
      {"darwin", "/Users/anna/", "Users/anna", ""},
      {"darwin", "/Users/anna/../bob", "Users/bob", ""},
      {"darwin", "//Users//anna", "Users/anna", ""},
      {"darwin", "/Users/Anna/./Docs", "Users/Anna/Docs", ""},
      {"darwin", "/", "", kDiskErr},
      {"darwin", "/..", "", kDiskErr},
      {"darwin", "///./", "", kDiskErr},
      {"darwin", "Documents", "", "not a full path: Documents"},
      {"darwin", "", "", "not a full path: "},
      {"darwin", "C:\\Data", "", "not a full path: C:\\Data"},
      {"linux", "/home/anna", "home/anna", ""},
      {"windows", "c:\\Users\\anna", "C/Users/anna", ""},
      {"windows", "c:/Users/anna/", "C/Users/anna", ""},
      {"windows", "d:\\", "D", ""},
      {"windows", "D:", "D", ""},
      {"windows", "e:\\a\\..\\b", "E/a/../b", ""},
      {"windows", "\\\\server\\share\\dir", "UNC/server/share/dir", ""},
      {"windows", "//server/share/", "UNC/server/share", ""},
      {"windows", "\\\\", "", "not a folder: \\\\"},
      {"windows", "//\\/", "", "not a folder: \\\\\\\\"},
      {"windows", "/Users/anna", "", "not a full path: \\Users\\anna"},
      {"windows", "1:\\x", "", "not a full path: 1:\\x"},
      {"windows", "", "", "not a full path: "},
  };
  for (const auto& c : cases) {
    auto [key, err] = stv::pathToKey(c.sys, c.in);
    EXPECT_EQ(key, c.want) << c.sys << " " << c.in;
    EXPECT_EQ(err.message(), c.err) << c.sys << " " << c.in;
    // The error must also test as true or false correctly, since callers may check only that and
    // not the text.
    EXPECT_EQ(bool(err), !c.err.empty()) << c.sys << " " << c.in;
  }
}

TEST(Paths, KeyToPathRecognisesWindowsKeys) {
  // On macOS a first part that is a single capital letter marks a Windows key, so "C/Users" is
  // refused while "c/notes" is an ordinary folder. A key starting with "UNC" stays an ordinary
  // path there. On Windows a UNC key needs both server and share, and a lower-case drive letter is
  // kept as it is.
  const Case cases[] = {
      {"darwin", "Users/anna", "/Users/anna", ""},
      {"darwin", "/Users/anna/", "/Users/anna", ""},
      {"darwin", "c/notes", "/c/notes", ""},
      {"darwin", "UNC/server/share", "/UNC/server/share", ""},
      {"darwin", "C/Users", "", kWinErr},
      {"darwin", "D", "", kWinErr},
      {"darwin", "", "", "empty path"},
      {"darwin", "/", "", "empty path"},
      {"darwin", "///", "", "empty path"},
      {"windows", "UNC/server/share", "\\\\server\\share", ""},
      {"windows", "UNC/server/share/a/b", "\\\\server\\share\\a\\b", ""},
      {"windows", "C/Users/anna", "C:\\Users\\anna", ""},
      {"windows", "d", "d:\\", ""},
      {"windows", "UNC/server", "", kOtherErr},
      {"windows", "Users/anna", "", kOtherErr},
      {"windows", "", "", "empty path"},
  };
  for (const auto& c : cases) {
    auto [path, err] = stv::keyToPath(c.sys, c.in);
    EXPECT_EQ(path, c.want) << c.sys << " " << c.in;
    EXPECT_EQ(err.message(), c.err) << c.sys << " " << c.in;
  }
}

TEST(Paths, KeysRoundTripOnBothSystems) {
  // Only tidy paths come back unchanged. A trailing slash or a lower-case drive letter would be
  // lost on the way to the key.
  for (const std::string p : {"/Users/anna/Documents", "/Volumes/Backup Disk/Photos 2020", "/a"}) {
    auto [key, err] = stv::pathToKey("darwin", p);
    ASSERT_FALSE(err) << p;
    EXPECT_EQ(stv::keyToPath("darwin", key).first, p);
  }
  for (const std::string p : {"C:\\Users\\anna", "\\\\srv\\share\\x", "D:\\"}) {
    auto [key, err] = stv::pathToKey("windows", p);
    ASSERT_FALSE(err) << p;
    EXPECT_EQ(stv::keyToPath("windows", key).first, p);
  }
}

TEST(Paths, DriveOfOnlyForWindowsDrivePaths) {
  // Only the letter and the colon count, so "z:x" still gives "Z:\".
  const Case cases[] = {
      {"windows", "c:\\Users", "C:\\", ""}, {"windows", "d:", "D:\\", ""},
      {"windows", "z:x", "Z:\\", ""},       {"windows", "c", "", ""},
      {"windows", "\\\\srv\\s", "", ""},    {"windows", "1:\\", "", ""},
      {"darwin", "C:\\Users", "", ""},      {"darwin", "/Users", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(stv::driveOf(c.sys, c.in), c.want) << c.sys << " " << c.in;
}

TEST(Paths, DedupeFoldersKeepsOutermostDistinctFolders) {
  using V = std::vector<std::string>;
  struct D {
    std::string sys;
    V in, want;
  };
  // Results run from shorter to longer paths, which is why "/Users/bob" precedes the folders of
  // "/Users/anna". Comparison uses the cleaned form, but the caller's spelling is returned:
  // "/x/y/" keeps its slash and also covers "/x/y" and "/x//y/z". "/Users/ann" does not cover
  // "/Users/anna", because a parent must end at a separator. The root and relative paths are
  // dropped.
  const D cases[] = {
      {"darwin", {"/Users/anna/Documents", "/Users/anna"}, {"/Users/anna"}},
      {"darwin", {"/Users/anna", "/Users/ann"}, {"/Users/ann", "/Users/anna"}},
      {"darwin", {"/", "/Users"}, {"/Users"}},
      {"darwin", {}, {}},
      {"darwin", {"relative", "/x/y/", "/x/y", "/x//y/z"}, {"/x/y/"}},
      {"darwin", {"/b/../a/c", "/a"}, {"/a"}},
      {"darwin",
       {"/Users/anna/Pictures", "/Users/anna/Music", "/Users/bob"},
       {"/Users/bob", "/Users/anna/Music", "/Users/anna/Pictures"}},
      {"windows", {"c:\\Users\\anna", "C:\\", "d:\\x"}, {"C:\\", "d:\\x"}},
      {"windows", {"\\\\srv\\share\\a", "//srv/share"}, {"//srv/share"}},
  };
  for (const auto& c : cases) EXPECT_EQ(stv::dedupeFolders(c.sys, c.in), c.want) << ::testing::PrintToString(c.in);

  // The same folder in other letter case is kept once, whichever spelling comes first.
  auto one = stv::dedupeFolders("darwin", {"/Users/Anna", "/users/anna"});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(one[0] == "/Users/Anna" || one[0] == "/users/anna");
  // Covering a subfolder ignores letter case too, and the outer folder wins although it came
  // second.
  EXPECT_EQ(stv::dedupeFolders("darwin", {"/users/anna/x", "/Users/Anna"}), std::vector<std::string>{"/Users/Anna"});
}

TEST(Paths, ValidBackupKeyRefusesEscapesAndControlCharacters) {
  // The prefix "data/" is required exactly, and parts equal to "." or ".." are refused wherever
  // they stand, while "..." and "a..b" pass. The longest key allowed is 2000 bytes: 5 for the
  // prefix plus 1995, so 1996 is one too many.
  const std::pair<std::string, bool> cases[] = {
      {"data/Users/anna/", true},
      {"data/", true},
      {"data/a..b", true},
      {"data//x", true},
      {"data/...", true},
      {"data", false},
      {"Data/x", false},
      {"/data/x", false},
      {"data/a/../b", false},
      {"data/./a", false},
      {"data/..", false},
      {"data/a/.", false},
      {"data/a\nb", false},
      {"data/a\rb", false},
      {std::string("data/a\0b", 8), false},
      {"data/" + std::string(1995, 'x'), true},
      {"data/" + std::string(1996, 'x'), false},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(stv::validBackupKey(key), want) << key.substr(0, 40);
}

TEST(Paths, RemapDriveFollowsTheVolumeSerial) {
  int asked = 0;
  // Counts its calls, so the test can tell whether the volumes were listed at all.
  auto connected = [&] {
    ++asked;
    return std::vector<Volume>{{"F:\\", "Backup", "AB12", 0, 0}, {"G:\\", "Photos", "CD34", 0, 0}};
  };
  // Maps a folder, as it was recorded, to the serial of the volume it was on.
  const std::map<std::string, std::string> map{
      {"D:\\Work", "AB12"}, {"E:\\Pics", "CD34"}, {"H:\\Old", ""}, {"K:\\Gone", "FFFF"}};

  // Not a drive path, or not on Windows: unchanged, and no volume listing is made.
  EXPECT_EQ(stv::remapDrive("darwin", "/Users/anna", map, connected), "/Users/anna");
  EXPECT_EQ(stv::remapDrive("darwin", "D:\\Work\\a", map, connected), "D:\\Work\\a");
  EXPECT_EQ(stv::remapDrive("windows", "\\\\srv\\share", map, connected), "\\\\srv\\share");
  EXPECT_EQ(asked, 0);

  // "d:\Work\report.doc" is on drive D, whose recorded serial AB12 now belongs to F:, so only the
  // drive changes. The match is by drive and not by folder: "D:\" alone moves to "F:\" too.
  // Without a serial, a connected volume or a record, the path stays as it was.
  const std::pair<std::string, std::string> cases[] = {
      {"d:\\Work\\report.doc", "F:\\Work\\report.doc"},
      {"D:\\", "F:\\"},
      {"D:", "F:\\"},
      {"E:\\Pics\\2020", "G:\\Pics\\2020"},
      {"H:\\Old\\x", "H:\\Old\\x"},    // no serial recorded
      {"K:\\Gone\\x", "K:\\Gone\\x"},  // volume not connected
      {"Z:\\x", "Z:\\x"},              // drive never recorded
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(stv::remapDrive("windows", in, map, connected), want) << in;
}

TEST(Paths, RemapDriveOnThisSystemKeepsEveryPath) {
  // The map has entries that would fit, so it is the system name that keeps the paths unchanged.
  // No volume source is passed in this call.
  const std::map<std::string, std::string> map{{"/Users/anna", "AB12"}, {"C:\\x", "AB12"}};
  for (const std::string p : {"/Users/anna/a", "C:\\x\\y", "", "relative"})
    EXPECT_EQ(stv::remapDrive("darwin", p, map), p);
}
