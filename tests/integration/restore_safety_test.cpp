// Restores that someone else tries to redirect: another local user planting a link where the
// destination will be, a link inside the restored folder, and modes from a storage that lies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "agent/engine/engine.hpp"
#include "agent/engine/engine_runner.hpp"
#include "agent/transfer/backup.hpp"
#include "agent_e2e.hpp"
#include "devserver_fixture.hpp"
#include "temp_dir.hpp"

using namespace std::chrono_literals;
using stv::Context;
using stv::test::AgentProcess;
using stv::test::Computer;
using stv::test::DevServerFixture;
using stv::test::readText;
using stv::test::TempDir;
using stv::test::writeText;

namespace {

// The one restoring, and the other user on the same computer.
constexpr uid_t kUser = 65534;
// Differs from kUser, so that ownership and the sticky bit really separate the two users.
constexpr uid_t kOther = 4242;

// lchown changes a link itself and never its target, and the iterator does not descend into linked
// folders, so nothing outside root changes hands. A failed ASSERT ends only this helper, not the
// test that called it.
void chownTree(const std::string& root, uid_t uid) {
  ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0) << root;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
  }
}

// Makes a link as uid, as that user would; gives whether it was made.
bool linkAs(uid_t uid, const std::string& to, const std::string& at) {
  // A child process does this because setuid would change the whole test process for good. The
  // test calls this from a second thread, so the child makes only plain system calls and leaves
  // through _exit, without running the parent's exit handlers.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: once setuid has given up root, setgid would be refused.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    ::_exit(::symlink(to.c_str(), at.c_str()) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A link refused because something already stands at the path (exit 1) gives false, and so does
  // a failed change of user (exit 2).
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class RestoreSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("AWS_CA_BUNDLE");
    computer = std::make_unique<Computer>(ds, "safety");
    id = computer->id;
  }

  // Puts the folder into the bucket as a backup of it does.
  std::string backUp(const std::string& folder) {
    stv::Logger log;
    stv::Timing timing;
    stv::EngineRunner uploader(engineDir.path(), stv::test::kRealEngine, "", log, timing);
    stv::Storage s = ds.s3().storage("computers/" + id);
    // folder must be absolute: "/tmp/x/docs" gives the key "data/tmp/x/docs". The slash added on
    // return marks the item as a folder, and callers append a relative path to it to name a single
    // file.
    std::string key = "data" + folder;
    writeText(engineDir / "excludes.txt", "");
    auto [r, runErr] = uploader.run(Context::background(), s,
                                    stv::syncArgs(folder, stv::remotePath(s, key), engineDir / "excludes.txt", 4, 0));
    EXPECT_FALSE(runErr) << runErr.message();
    EXPECT_EQ(r.exit, 0);
    return key + "/";
  }

  // A missing report is a failure that does not stop the test, and the caller gets an empty object
  // whose lookups yield their defaults. The test with a second thread depends on this, as it must
  // still reach its join.
  stv::json::Value restore(const stv::json::Value& params) {
    auto cmd = ds.admin().command(id, "restore", params);
    auto j = stv::test::jobOfCommand(ds.admin(), id, cmd.value("id", ""), "running", 60s);
    EXPECT_FALSE(j.is_null()) << "no final report for " << params.dump() << "\n" << computer->log();
    return j.is_null() ? stv::json::Value::object() : j;
  }

  // Members are destroyed in reverse order, so the computer goes before the server it was made
  // with.
  DevServerFixture ds;
  TempDir engineDir, src;
  std::unique_ptr<Computer> computer;
  std::string id;
};

}  // namespace

TEST_F(RestoreSafety, AnotherUsersLinkPlantedWhileTheEngineStartsCatchesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the agent and the other user as uids of their own";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv to run the agent as another user";
  writeText(src / "docs/a.txt", "mine");
  writeText(src / "docs/sub/b.txt", "also mine");
  const std::string folderItem = backUp(src / "docs");
  const struct {
    const char* name;
    std::string item;
    std::string restored;  // what lands in the destination
  } cases[] = {
      {"a folder", folderItem, "docs/a.txt"},
      {"a single file", folderItem + "sub/b.txt", "b.txt"},
  };
  // The agent will run as kUser and must be able to write its own folder, which this process
  // created as root.
  chownTree(computer->dir.path(), kUser);
  // An engine that lets the test act at the moment it starts copying.
  TempDir hook;
  ASSERT_EQ(::chmod(hook.path().c_str(), 0755), 0);
  // On copy or copyto the script creates started/go and then holds until "planted" exists; calls
  // with other commands go straight to rclone. That stretches the moment between the engine's
  // start and its first write long enough for the other user to act.
  writeText(hook / "engine", "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in copy|copyto) : > " + hook.path() +
                                 "/started/go; while [ ! -e " + hook.path() +
                                 "/planted ]; do sleep 0.02; done;; esac; done\n"
                                 "exec /usr/bin/rclone \"$@\"\n");
  ASSERT_EQ(::chmod((hook / "engine").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((hook / "started").c_str(), 0755), 0);
  // The script runs as kUser and creates "go" in here. The folder above stays root's, so "planted"
  // can come only from the test.
  chownTree(hook / "started", kUser);
  const std::string as = std::to_string(kUser);
  // setpriv drops root's user, group and supplementary groups before the agent starts, and the
  // engine inherits that.
  AgentProcess agent(*computer, ds.url(), hook / "engine",
                     {"/usr/bin/setpriv", "--reuid=" + as, "--regid=" + as, "--clear-groups"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A shared folder such as /Users/Shared, and the user's own folder the link would send files to.
    TempDir shared, victim;
    // With the sticky bit anyone may create entries here, but only an entry's owner, the folder's
    // owner or root may remove or rename them. So kOther can plant a link at a free name but
    // cannot replace a folder that kUser made.
    ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
    // Owned by the restoring user, so that writing through the link would succeed and be noticed.
    // In a folder of root's, a refused write would hide the problem.
    chownTree(victim.path(), kUser);
    // The signals of the previous case would let the engine run on at once. Removing a file that
    // does not exist is no error, which covers the first case.
    std::filesystem::remove(hook / "started/go");
    std::filesystem::remove(hook / "planted");

    const std::string dest = shared / "Restored";
    bool planted = false;
    std::thread other([&] {
      if (!stv::test::eventually([&] { return ::access((hook / "started/go").c_str(), F_OK) == 0; }, 60s)) return;
      planted = linkAs(kOther, victim.path(), dest);
      // Written whether or not the link could be made, since the engine waits for it either way.
      writeText(hook / "planted", "");
    });
    auto j = restore({{"items", {c.item}}, {"dest", dest}, {"at", 0}});
    // If the thread gave up before the engine started, nobody has released the engine; this does,
    // so that it is not left looping.
    if (::access((hook / "planted").c_str(), F_OK) != 0) writeText(hook / "planted", "");
    // The thread writes planted without a lock, so it may be read only after this.
    other.join();
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_empty(victim.path(), ec)) << "files went through the other user's link";
    // The agent made the destination itself before the engine started, so there was nothing the
    // other user could put in its place, and the files are where they were asked to go.
    EXPECT_FALSE(planted) << "the other user's link stood at the destination";
    EXPECT_EQ(j.value("status", ""), "success") << j.dump();
    EXPECT_FALSE(readText(dest + "/" + c.restored).empty()) << j.dump();
    struct stat sb {};
    // lstat looks at the entry itself; stat would follow a link and report the victim's folder as
    // a directory.
    ASSERT_EQ(::lstat(dest.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISDIR(sb.st_mode));
    EXPECT_EQ(sb.st_uid, kUser);
  }
}

TEST_F(RestoreSafety, ALinkInsideTheFolderIsReplacedRatherThanWrittenThrough) {
  writeText(src / "docs/top.txt", "top");
  writeText(src / "docs/private/a.txt", "secret");
  writeText(src / "docs/private/deeper/b.txt", "more");
  const std::string item = backUp(src / "docs");
  std::filesystem::remove_all(src / "docs/private");
  ASSERT_EQ(::mkdir((src / "elsewhere").c_str(), 0755), 0);
  // The link's target is resolved from docs, so it leads to src/elsewhere. It stands below the
  // restored folder, not at its root, and the restore is expected to succeed by putting a real
  // folder in its place.
  ASSERT_EQ(::symlink("../elsewhere", (src / "docs/private").c_str()), 0);

  AgentProcess agent(*computer, ds.url());
  auto j = restore({{"items", {item}}, {"dest", ""}, {"at", 0}});
  EXPECT_EQ(j.value("status", ""), "success") << j.dump();
  EXPECT_TRUE(std::filesystem::is_empty(src / "elsewhere")) << "written through the link";
  struct stat sb {};
  ASSERT_EQ(::lstat((src / "docs/private").c_str(), &sb), 0);
  EXPECT_TRUE(S_ISDIR(sb.st_mode)) << "the link still stands where the backup has a folder";
  EXPECT_EQ(readText(src / "docs/private/a.txt"), "secret");
  EXPECT_EQ(readText(src / "docs/private/deeper/b.txt"), "more");
  EXPECT_EQ(readText(src / "docs/top.txt"), "top");
  // Nothing of the restore's own is left behind.
  for (const auto& e : std::filesystem::recursive_directory_iterator(src.path())) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(::testing::StartsWith(".stavenor"))) << e.path();
  }
}

TEST_F(RestoreSafety, ModesFromTheStorageNeverOpenFilesUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to back up a setuid file";
  // Each expected mode is the stored one & 0755: setuid, setgid and write access for group and
  // others are dropped, and nothing is added. So 04777 becomes 0755 and 0666 becomes 0644, while
  // 0600 stays as it is.
  const struct {
    const char* name;
    mode_t stored;
    int restored;
  } cases[] = {
      {"setuid.sh", 04777, 0755}, {"setgid.sh", 02775, 0755}, {"open.txt", 0666, 0644},
      {"private.sh", 0700, 0700}, {"secret.txt", 0600, 0600}, {"plain.txt", 0644, 0644},
  };
  for (const auto& c : cases) {
    writeText(src / (std::string("docs/") + c.name), c.name);
    // chmod sets the exact bits, which the umask would narrow if they were given at creation.
    ASSERT_EQ(::chmod((src / (std::string("docs/") + c.name)).c_str(), c.stored), 0) << c.name;
  }
  const std::string item = backUp(src / "docs");
  TempDir into;
  AgentProcess agent(*computer, ds.url());
  auto j = restore({{"items", {item}}, {"dest", into.path()}, {"at", 0}});
  EXPECT_EQ(j.value("status", ""), "success") << j.dump();
  for (const auto& c : cases) {
    EXPECT_EQ(stv::test::modeOf(into / (std::string("docs/") + c.name)), c.restored) << c.name;
    EXPECT_EQ(readText(into / (std::string("docs/") + c.name)), c.name);
  }
  // Only the write bits of group and others are checked, as the test never sets a mode for the
  // folder itself.
  EXPECT_EQ(stv::test::modeOf(into / "docs") & 022, 0);
}
