// Which local paths a restore may write to: only full paths, and no links or other people's folders on the way.
#include "agent/machine/restore_target.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "temp_dir.hpp"

using stv::test::TempDir;
using stv::test::writeText;

namespace {

// The user the checks are made for; the test, run as root, hands it what is "theirs".
constexpr uid_t kUser = 65534;
// Neither root nor the checked user, so what it owns counts as another person's.
constexpr uid_t kOther = 1234;

// Builds a small tree with mixed owners for each test. Whatever is not handed over with own(),
// such as "system", stays with root, which the checks treat differently from a stranger.
class RestoreTarget : public ::testing::Test {
 protected:
  // Skipping in SetUp also keeps the test body from running, so it never sees a half-built tree.
  // Parents come before their children in the list because mkdir makes one level only.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to other users";
    for (const char* d : {"home", "home/docs", "home/elsewhere", "home/other", "system"}) {
      ASSERT_EQ(::mkdir((dir / d).c_str(), 0755), 0) << d;
    }
    writeText(dir / "home/docs/a.txt", "a");
    for (const char* p : {"home", "home/docs", "home/elsewhere", "home/docs/a.txt"}) own(p, kUser);
    own("home/other", kOther);
    // The user's own link, another user's link, and two of root's: to the system's folder and to
    // another user's.
    link("../elsewhere", "home/docs/private", kUser);
    // Both links lead to a folder of the user's own, so a refusal can only be due to the link
    // itself.
    link("../elsewhere", "home/docs/theirs", kOther);
    link(dir / "system", "home/sys", 0);
    link(dir / "home/other", "home/sysToOther", 0);
  }

  // lchown changes the link itself. chown would follow it, changing the owner of the target and
  // leaving the link with root.
  void own(const std::string& rel, uid_t uid) { ASSERT_EQ(::lchown((dir / rel).c_str(), uid, uid), 0) << rel; }
  // The target is stored as text and a relative one is resolved from the link's own folder:
  // "../elsewhere" in home/docs means home/elsewhere.
  void link(const std::string& to, const std::string& rel, uid_t uid) {
    ASSERT_EQ(::symlink(to.c_str(), (dir / rel).c_str()), 0) << rel;
    own(rel, uid);
  }

  TempDir dir;
};

}  // namespace

TEST_F(RestoreTarget, RefusesLinksAndOtherUsersFoldersOnTheWay) {
  const std::string home = dir / "home";
  // A refusal names the offending part only when it lies before the end of the path; for the last
  // part it says "it". Root's link is followed when it leads to root's folder, but refused when it
  // leads to a stranger's. In "/other/../docs/new" the text is cleaned first, so the stranger's
  // folder is never on the way.
  const struct {
    const char* name;
    std::string path;
    std::string refusal;  // "" when the path may be written to
  } cases[] = {
      {"missing tail parts", home + "/docs/new/deeper", ""},
      {"the user's folder", home + "/docs", ""},
      {"the user's file", home + "/docs/a.txt", ""},
      {"root's link to a system folder", home + "/sys/new", ""},
      {"cleaned as text, as the engine does", home + "/other/../docs/new", ""},
      {"a link as the last part", home + "/docs/private",
       "Nothing can be restored to " + home + "/docs/private because it is a link to another place."},
      {"a link in the middle", home + "/docs/private/sub",
       "Nothing can be restored to " + home + "/docs/private/sub because " + home +
           "/docs/private is a link to another place."},
      {"another user's link", home + "/docs/theirs",
       "Nothing can be restored to " + home + "/docs/theirs because it is a link to another place."},
      {"root's link into another user's folder", home + "/sysToOther/x",
       "Nothing can be restored to " + home + "/sysToOther/x because " + home +
           "/sysToOther is a link to another place."},
      {"another user's folder", home + "/other",
       "Nothing can be restored to " + home + "/other because it belongs to another user."},
      {"inside another user's folder", home + "/other/x/y",
       "Nothing can be restored to " + home + "/other/x/y because " + home + "/other belongs to another user."},
      {"a file on the way", home + "/docs/a.txt/x",
       "Nothing can be restored to " + home + "/docs/a.txt/x because " + home + "/docs/a.txt is a file, not a folder."},
      {"not a full path", "home/docs", "The restore destination must be the full path of a folder."},
  };
  for (const auto& c : cases) {
    // The user is passed in, so the ownership rules are judged for kUser although the test runs as
    // root.
    auto err = stv::checkRestoreTarget(c.path, kUser);
    EXPECT_EQ(err.message(), c.refusal) << c.name;
    EXPECT_EQ(static_cast<bool>(err), !c.refusal.empty()) << c.name;
  }
}

TEST(RestoreDestination, OnlyAFullPathAsOnePathNamesAFolder) {
  // Anything that does not start with a slash is refused, including text that looks like an
  // option, a remote name or a home shortcut. Line breaks and NUL are refused even in a full path;
  // the length of 10 keeps the NUL and the "b" after it in the string.
  const struct {
    std::string dest;
    bool full;
  } cases[] = {
      {"/Users/Shared/Restored", true},
      {"/", true},
      {"", false},
      {"Users/Shared", false},
      {"-v", false},
      {"stv:bucket/key", false},
      {"~/Restored", false},
      {"/Users/a\nb", false},
      {"/Users/a\rb", false},
      {std::string("/Users/a\0b", 10), false},
  };
  for (const auto& c : cases) EXPECT_EQ(stv::isFullFolderPath(c.dest), c.full) << c.dest;
}
