// A full disk under the built agent's data folder (a small tmpfs mounted there; the test is skipped
// where mounting is not permitted): the state file keeps its last complete content while nothing
// can be written, the agent goes on, and once there is space again nothing of what it did is lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/mount.h>
#endif

#include <cstring>
#include <filesystem>

#include "agent/machine/paths.hpp"
#include "agent_e2e.hpp"

using namespace std::chrono_literals;
using stv::State;
using stv::json::Value;
using stv::test::AgentProcess;
using stv::test::Computer;
using stv::test::DevServerFixture;
using stv::test::eventually;
using stv::test::readText;
using stv::test::windowState;
using stv::test::writeText;

namespace {

// A 2 MiB tmpfs over dir, with what dir held copied onto it; unmounted with the object.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& dir) : dir_(dir) {
    const std::string keep = dir + ".keep";
    std::filesystem::copy(dir, keep, std::filesystem::copy_options::recursive);
#ifdef __linux__
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=2m,mode=0755") != 0) {
      error_ = std::strerror(errno);
      std::filesystem::remove_all(keep);
      return;
    }
#else
    error_ = "tmpfs is Linux's";
    std::filesystem::remove_all(keep);
    return;
#endif
    mounted_ = true;
    std::filesystem::copy(keep, dir, std::filesystem::copy_options::recursive);
    std::filesystem::remove_all(keep);
  }
  ~SmallDisk() {
#ifdef __linux__
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
#endif
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

  // Writes a filler file until the disk takes no more.
  void fill() {
    int fd = ::open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(4096, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    for (char one = 'f'; ::write(fd, &one, 1) > 0;) {
    }
    ::close(fd);
  }
  void makeRoom() { std::filesystem::remove(dir_ + "/filler"); }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace

TEST(DiskFull, TheStateSurvivesAFullDiskAndTheAgentGoesOnWhenThereIsRoom) {
  ::unsetenv("AWS_CA_BUNDLE");
  DevServerFixture dev{{"--poll-hold", "2"}};
  Computer c(dev, "Full");
  stv::test::TempDir home;
  const std::string docs = home / "Docs";
  writeText(docs + "/a.txt", "one");
  SmallDisk disk(c.dir.path());
  if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here: " << disk.error();
  stv::test::setSettings(dev.admin(), c.id, {{"enabled", false}, {"folders", {docs}}});
  AgentProcess agent(c, dev.url());
  auto backupNow = [&] {
    return stv::test::jobOfCommand(dev.admin(), c.id, dev.admin().command(c.id, "backup_now").value("id", ""),
                                   "running", 60s);
  };
  ASSERT_TRUE(eventually([&] { return !c.state().Config.Folders.empty(); })) << c.log();
  ASSERT_EQ(backupNow().value("status", ""), "success");
  ASSERT_TRUE(eventually([&] { return c.state().History.size() == 1; }));

  disk.fill();
  const std::string before = readText(c.stateFile());
  writeText(docs + "/b.txt", "two");
  Value during = backupNow();
  ASSERT_FALSE(during.is_null()) << "the agent still reports its jobs";
  EXPECT_EQ(::kill(agent.pid(), 0), 0);
  EXPECT_TRUE(eventually([&] { return windowState(c)["history"].size() == 2; })) << "the window shows the job";
  EXPECT_EQ(readText(c.stateFile()), before) << "the last complete state, untouched";
  EXPECT_EQ(stv::test::tempsOf(c.stateFile()), std::vector<std::string>{});

  disk.makeRoom();
  writeText(docs + "/c.txt", "three");
  EXPECT_EQ(backupNow().value("status", ""), "success");
  ASSERT_TRUE(eventually([&] { return c.state().History.size() == 3; })) << readText(c.stateFile());
  State s;
  ASSERT_FALSE(stv::json::decode(readText(c.stateFile()), s));
  EXPECT_EQ(s.History[1].Status, during.value("status", "")) << "the job of the full disk is kept";
  EXPECT_EQ(s.InProgress, "");
  EXPECT_TRUE(bucketMatches(dev.s3(), "computers/" + c.id + "/data/" + stv::pathToKey("darwin", docs).first, docs));
}
