// Finding and downloading the engine program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/core/settings.hpp"
#include "agent/engine/engine_runner.hpp"
#include "fake_server.hpp"
#include "fake_tools.hpp"
#include "temp_dir.hpp"

using namespace std::chrono_literals;
using stv::Context;
using stv::kEngineMinBytes;
using stv::test::FakeServer;
using stv::test::readText;
using stv::test::TempDir;
using stv::test::writeText;

namespace stv {

// Holds the runner's fetch lock as a download in progress would.
struct EngineRunnerPeer {
  static Mutex& fetchLock(EngineRunner& r) { return r.fetchMu_; }
};

}  // namespace stv

namespace {

// The two texts tell the phases of a download apart: this one is expected when no answer ever
// came, kInterrupted when a body began but proved too small, too short or was cancelled.
const std::string kNotDownloaded = "The backup engine could not be downloaded. Check the internet connection.";
const std::string kInterrupted = "The backup engine download was interrupted. It will be tried again.";

// Starts each test with a runner on an empty folder and a fake server of its own. The runner is
// declared last, so it is destroyed before the log, timing and server its constructor was given.
class EngineFetch : public ::testing::Test {
 protected:
  void SetUp() override { makeRunner(dir.path()); }
  // A runner that keeps the program in dataDir and downloads it from `from` (the fake server when empty).
  void makeRunner(const std::string& dataDir, const std::string& override = "", const std::string& from = "") {
    // emplace destroys the previous runner before building the next, so a test may call this
    // repeatedly. program() and part() ask the current runner, so their paths move to the new
    // folder as well.
    runner.emplace(dataDir, override, from.empty() ? server.url() : from, log, timing);
  }
  std::string program() const { return runner->program(); }
  std::string part() const { return runner->program() + ".part"; }

  TempDir dir;
  FakeServer server;
  stv::Logger log;
  stv::Timing timing;
  std::optional<stv::EngineRunner> runner;
};

// n must be at least 1, because the first byte is overwritten. A fresh download therefore starts
// with "Ee", while files written beforehand start with "jj", "oo" or nothing.
std::string body(std::int64_t n) {
  std::string s(static_cast<size_t>(n), 'e');
  s[0] = 'E';  // tells a fresh download from the junk the tests leave behind
  return s;
}

// Sends `send` bytes of a body announced as `announce` bytes, then drops the connection.
FakeServer::Handler shortBody(std::int64_t announce, std::int64_t send) {
  // Captures by value, since the handler runs long after shortBody() has returned.
  return [=](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(static_cast<size_t>(announce), "application/octet-stream",
                             [=](size_t, size_t, httplib::DataSink& sink) {
                               std::string b = body(send);
                               sink.write(b.data(), b.size());
                               // Returning false makes httplib give up on the response, so the
                               // client sees the connection end before the announced length is
                               // reached.
                               return false;
                             });
  };
}

// A body without an announced length.
FakeServer::Handler chunked(std::int64_t n) {
  return [=](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [=](size_t, httplib::DataSink& sink) {
      std::string b = body(n);
      // Writes pieces of 1 MiB, the last one cut to what remains: a body of 2.5 MiB would go out
      // from offsets 0, 1 MiB and 2 MiB, the last piece being half a MiB.
      for (size_t at = 0; at < b.size(); at += 1 << 20)
        sink.write(b.data() + at, std::min<size_t>(1 << 20, b.size() - at));
      // With no length announced, this end mark is the client's only sign that the body is
      // complete.
      sink.done();
      return true;
    });
  };
}

}  // namespace

// Each case gets its own folder and runner but shares the server, so the loop at the end sees the
// requests of every case.
TEST_F(EngineFetch, DownloadIsAcceptedOnlyWhenCompleteAndLargeEnough) {
  struct Case {
    const char* name;
    FakeServer::Handler handler;
    std::int64_t acceptedSize;  // 0: refused
    std::string error;
  };
  // The limit is inclusive for a download: exactly kEngineMinBytes is accepted. A complete body of
  // 5000000 bytes and a truncated one give the same error, whereas a 404 gets a text of its own
  // that carries the status.
  const Case cases[] = {
      {"exactly the threshold", FakeServer::reply(200, body(kEngineMinBytes)), kEngineMinBytes, ""},
      {"no announced length", chunked(kEngineMinBytes + 5), kEngineMinBytes + 5, ""},
      {"complete but small", FakeServer::reply(200, body(5000000)), 0, kInterrupted},
      {"shorter than announced", shortBody(kEngineMinBytes + 1000, kEngineMinBytes / 2), 0, kInterrupted},
      {"not offered", FakeServer::reply(404, "{}"), 0, "The backup engine is not available for this system yet (404)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    makeRunner(d.path());
    // A partial file left by an earlier process, longer than any download here, not executable.
    writeText(part(), std::string(20 << 20, 'j'));
    // Makes sure the old file is not executable, so the 0755 expected of the program later must
    // come from the fetch and cannot be left over from this file.
    ASSERT_EQ(stv::test::modeOf(part()), 0644);
    // And one of a process cut off while downloading under a unique name.
    writeText(program() + ".tmp-0123456789ab", std::string(1 << 20, 'j'));
    server.on("GET", "/dl/engine/darwin-amd64", c.handler);

    auto [path, err] = runner->path(Context::background());

    // A refusal downloads nothing, so the old partial file is left to the next download.
    bool refused = c.error.rfind("The backup engine is not available", 0) == 0;
    // modeOf() gives -1 for a missing file. After the 404 the old partial file must still exist;
    // after the other cases, failed ones included, it must be gone.
    EXPECT_EQ(stv::test::modeOf(part()) == -1, !refused) << "partial download left behind";
    EXPECT_EQ(stv::test::tempsOf(program()).empty(), !refused) << "partial download left behind";
    if (c.acceptedSize) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(path, program());
      std::string got = readText(program());
      // The exact size shows that nothing of the longer 20 MiB junk file survived behind the new
      // content, and the "Ee" below that the start is new too.
      EXPECT_EQ(static_cast<std::int64_t>(got.size()), c.acceptedSize);
      EXPECT_EQ(got.substr(0, 2), "Ee");
      EXPECT_EQ(stv::test::modeOf(program()), 0755);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), c.error);
      EXPECT_EQ(path, "");
      // A failed fetch must not leave anything under the program's name, where a later call could
      // take it for an engine.
      EXPECT_EQ(stv::test::modeOf(program()), -1);
    }
  }
  // Plain downloads: no agent credentials or identity go with them.
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.path, "/dl/engine/darwin-amd64");
    EXPECT_FALSE(r.hasHeader("Authorization"));
    EXPECT_EQ(r.header("User-Agent").find("Stavenor"), std::string::npos);
  }
}

// Whoever can write the engine folder must not steer the download into a file elsewhere: a link
// at the partial file's name is neither written through nor made the program.
TEST_F(EngineFetch, LinkAtThePartialNameIsNotFollowed) {
  struct Case {
    const char* name;
    bool targetExists;
  };
  // The dangling link is a case of its own because opening it for creation would make a new file
  // at the target instead of changing an existing one.
  const Case cases[] = {{"link to a file", true}, {"link to nothing", false}};
  server.on("GET", "/dl/engine/darwin-amd64", FakeServer::reply(200, body(kEngineMinBytes + 7)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    makeRunner(d.path());
    const std::string target = d / "elsewhere";
    if (c.targetExists) writeText(target, "keep me");
    writeText(program(), "");  // makes the engine folder
    ::unlink(program().c_str());
    // symlink() does not need its target to exist, so this succeeds in both cases.
    ASSERT_EQ(::symlink(target.c_str(), part().c_str()), 0);

    auto [path, err] = runner->path(Context::background());

    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(path, program());
    struct stat sb {};
    // lstat() looks at the name itself. stat() would follow a link moved into place and report the
    // regular file behind it.
    ASSERT_EQ(::lstat(program().c_str(), &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode)) << "the program is a file of its own";
    EXPECT_EQ(readText(program()).substr(0, 2), "Ee");
    if (c.targetExists) {
      EXPECT_TRUE(readText(target) == "keep me") << "the file behind the link was written";
    } else {
      EXPECT_EQ(stv::test::modeOf(target), -1) << "nothing created through the link";
    }
  }
}

TEST_F(EngineFetch, ProgramOnDiskCountsOnlyAboveTheThreshold) {
  writeText(dir / "agent.log", "");
  // The runner already holds this log from SetUp(); opening it now lets the text show whether a
  // download was begun.
  ASSERT_FALSE(log.open(dir / "agent.log", 1 << 20));
  server.on("GET", "/dl/engine/darwin-amd64", FakeServer::reply(200, body(kEngineMinBytes + 1)));

  writeText(program(), std::string(kEngineMinBytes + 1, 'o'));
  auto [kept, err] = runner->path(Context::background());
  ASSERT_FALSE(err);
  EXPECT_EQ(kept, program());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(readText(dir / "agent.log"), "");

  // One byte less than before, at exactly kEngineMinBytes, and the file no longer counts, although
  // a download of that size would. The same runner is asked again, so its earlier acceptance must
  // not be remembered.
  writeText(program(), std::string(kEngineMinBytes, 'o'));
  auto [fetched, err2] = runner->path(Context::background());
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_EQ(fetched, program());
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(readText(program()).substr(0, 2), "Ee");
  EXPECT_NE(readText(dir / "agent.log").find("downloading the transfer engine\n"), std::string::npos);
}

TEST_F(EngineFetch, OverrideIsGivenUncheckedWithoutTakingTheLock) {
  {
    stv::test::ScopedEnv engine("STV_ENGINE", "/no/such/engine");
    makeRunner(dir.path(), stv::readSettings().engine);
  }
  // Held until the test ends, so a path() that waited for this lock would not return. The override
  // must be answered before any locking.
  stv::MutexLock busy(stv::EngineRunnerPeer::fetchLock(*runner));  // a download in progress elsewhere
  auto [path, err] = runner->path(Context::background());
  EXPECT_FALSE(err);
  EXPECT_EQ(path, "/no/such/engine");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(EngineFetch, NoAnswerAndCancellationBeforeTheAnswer) {
  makeRunner(dir.path(), "", "http://127.0.0.1:1");
  auto [path, err] = runner->path(Context::background());
  EXPECT_EQ(err.message(), kNotDownloaded);

  makeRunner(dir.path());
  server.on("GET", "/dl/engine/darwin-amd64", [this](const httplib::Request&, httplib::Response& res) {
    // The server stays silent for 5 s while the context ends after 200 ms, so the call ends before
    // any status arrives and gets the same text as a refused connection.
    server.stall(5s);
    res.status = 200;
  });
  Context ctx = Context::background().withTimeout(200ms);
  auto [path2, err2] = runner->path(ctx);
  EXPECT_EQ(err2.message(), kNotDownloaded);
  EXPECT_EQ(stv::test::modeOf(part()), -1);
}

TEST_F(EngineFetch, CancellationDuringTheBodyRemovesThePartialFile) {
  std::atomic<bool> release{false};
  server.on("GET", "/dl/engine/darwin-amd64", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(static_cast<size_t>(kEngineMinBytes), "application/octet-stream",
                             [&](size_t, size_t, httplib::DataSink& sink) {
                               std::string b = body(1 << 20);
                               sink.write(b.data(), b.size());
                               // Keeps the body unfinished after its first 1 MiB, for at most 500
                               // waits of 10 ms, or until the test sets release.
                               for (int i = 0; i < 500 && !release; i++) std::this_thread::sleep_for(10ms);
                               return false;
                             });
  });
  Context ctx = Context::background().child();
  std::thread canceller([&] {
    server.waitForRequests(1, 5000);
    // Leaves time for the headers and the first data to arrive after the request was seen. A
    // cancellation before the answer would give kNotDownloaded instead of kInterrupted.
    std::this_thread::sleep_for(300ms);
    ctx.cancel();
  });
  auto [path, err] = runner->path(ctx);
  // Set only once path() has returned, so the fetch must have ended through the cancellation and
  // not because the server hung up.
  release = true;
  canceller.join();
  EXPECT_EQ(err.message(), kInterrupted);
  EXPECT_EQ(stv::test::modeOf(part()), -1);
  EXPECT_EQ(stv::test::modeOf(program()), -1);
}

TEST_F(EngineFetch, ConcurrentCallersShareOneDownload) {
  server.on("GET", "/dl/engine/darwin-amd64", [&](const httplib::Request&, httplib::Response& res) {
    // Keeps the first download running long enough for the other callers to arrive during it.
    std::this_thread::sleep_for(200ms);
    // One byte above the minimum, because a caller that looks at the file on disk accepts it only
    // when it is larger than kEngineMinBytes.
    res.set_content(body(kEngineMinBytes + 1), "application/octet-stream");
  });
  std::string paths[3];
  std::string errors[3];
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; i++) {
    // i is copied because the loop goes on changing it. Each thread writes only its own slot, and
    // the slots are read after the joins, so no lock is needed.
    callers.emplace_back([&, i] {
      auto [p, e] = runner->path(Context::background());
      paths[i] = p;
      errors[i] = e.message();
    });
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(paths[i], program());
    EXPECT_EQ(errors[i], "");
  }
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(EngineFetch, EngineDirectoryThatCannotBeMadeIsTheError) {
  // A regular file takes the folder's name, so creating the folder fails. The empty request list
  // below shows that this is found out before anything is downloaded.
  writeText(dir / "engine", "a file where the folder belongs");
  auto [path, err] = runner->path(Context::background());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("engine"), std::string::npos) << err.message();
  EXPECT_TRUE(server.requests().empty());
}
