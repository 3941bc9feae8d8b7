// Which files the engine could not copy, and why in the agent's words, from its log lines.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/engine/engine_log.hpp"

using stv::engineResult;
using stv::problemKind;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Lines that concern one file carry its path in "object". Building them through the JSON library
// escapes quotes and backslashes in a message, so a case can hold raw engine text and still give a
// valid line.
std::string fileLine(const std::string& level, const std::string& object, const std::string& msg) {
  return nlohmann::json{{"level", level}, {"msg", msg}, {"object", object}, {"objectType", "*local.Object"}}.dump();
}

// Without an "object" key the line belongs to the run as a whole. The tests use it both for the
// line that ends an attempt and for an error that names no file.
std::string attemptLine(const std::string& msg) { return nlohmann::json{{"level", "error"}, {"msg", msg}}.dump(); }

// Passes the lines in order into a single result, because what a line means can depend on those
// before it: an attempt's problems give way to those of the next. The default progress callback is
// empty, for tests that send no statistics.
engineResult take(const std::vector<std::string>& lines, const stv::ProgressFn& progress = {}) {
  engineResult r;
  for (const auto& l : lines) stv::takeEngineLine(l, r, progress);
  return r;
}

}  // namespace

TEST(FileProblems, EngineMessagesBecomeTheAgentsOwnSentences) {
  // One engine message with the kind it must map to and the two sentences for that kind. The kind
  // alone picks the sentence, together with the flag for a restore, so the engine's text plays no
  // part in it.
  struct Case {
    const char* level;
    const char* msg;  // as the engine writes them
    problemKind kind;
    const char* backup;
    const char* restore;
  };
  // Several wordings share a kind: "permission denied" and "operation not permitted" both give
  // PermissionDenied, and a size mismatch counts as Changed just as an updated source file does.
  // The pipe or socket case comes as a warning, so the level alone cannot decide what is a
  // problem.
  const Case cases[] = {
      {"error", "Failed to copy: failed to open source object: open /Users/ann/sub/locked.txt: permission denied",
       problemKind::PermissionDenied, "Permission denied: Stavenor may not read it.",
       "Permission denied: Stavenor may not write it there."},
      {"error", "Failed to copy: chmod /Users/ann/x: operation not permitted", problemKind::PermissionDenied,
       "Permission denied: Stavenor may not read it.", "Permission denied: Stavenor may not write it there."},
      {"error", "Failed to copy: can't copy - source file is being updated (size changed from 10 to 20)",
       problemKind::Changed, "It changed while it was being read.", "It changed while it was being copied."},
      {"error", "Failed to copy: corrupted on transfer: sizes differ 10 vs 12", problemKind::Changed,
       "It changed while it was being read.", "It changed while it was being copied."},
      {"error", "Failed to copy: failed to open source object: open /Users/ann/gone.txt: no such file or directory",
       problemKind::Vanished, "It disappeared before it could be read.",
       "It could not be found while it was being restored."},
      {"error", "Failed to copy: object not found", problemKind::Vanished, "It disappeared before it could be read.",
       "It could not be found while it was being restored."},
      {"error", "Failed to copy: open /r/aaaa…: file name too long", problemKind::NameTooLong, "Its name is too long.",
       "Its name is too long."},
      {"error", "Failed to copy: KeyTooLongError: Your key is too long", problemKind::NameTooLong,
       "Its name is too long.", "Its name is too long."},
      {"warning", "Can't transfer non file/directory", problemKind::NotRegular,
       "It is not a regular file (a pipe, socket or device), so it is not copied.",
       "It is not a regular file (a pipe, socket or device), so it is not copied."},
      {"error", "Failed to copy: read /Users/ann/db: resource busy", problemKind::OpenElsewhere,
       "It is open in another program; it is backed up once it is closed.", "It is open in another program."},
      {"error", "Failed to copy: write /r/big.bin: no space left on device", problemKind::NoSpace, "The disk is full.",
       "The disk is full."},
      {"error", "Failed to copy: mkdir /Volumes/CD/x: read-only file system", problemKind::ReadOnly,
       "The disk can only be read.", "The disk can only be read."},
      {"error", "Failed to copy: read /Users/ann/old.mov: input/output error", problemKind::DiskError,
       "The disk could not read it.", "The disk could not write it."},
      // Anything else says nothing of the engine's words, which may name the storage.
      {"error",
       "Failed to copy: PUT https://acme-backups.objects.example.net/pc-7/data/x?X-Amz-Credential=AKIA123: 500",
       problemKind::Unknown, "It could not be read.", "It could not be restored."},
  };
  for (const auto& c : cases) {
    engineResult r = take({fileLine(c.level, "sub/f.txt", c.msg)});
    // This has to stop the test on failure, since the next lines read element 0.
    ASSERT_EQ(r.problems.size(), 1u) << c.msg;
    EXPECT_EQ(r.problems[0].object, "sub/f.txt") << c.msg;
    EXPECT_EQ(r.problems[0].kind, c.kind) << c.msg;
    EXPECT_EQ(r.problemCount, 1) << c.msg;
    EXPECT_EQ(stv::problemSentence(c.kind, false), c.backup) << c.msg;
    EXPECT_EQ(stv::problemSentence(c.kind, true), c.restore) << c.msg;
    // The host name in the last case contains "example", so a sentence that passed the engine's
    // words through would be caught here.
    EXPECT_THAT(std::string(stv::problemSentence(c.kind, false)), Not(HasSubstr("example")));
  }
}

// Five of the six lines must leave no trace: a warning and a notice about a file, an error about a
// whole file system, an error without an object, and a line that is plain text instead of JSON.
// The symlink warning shows that a warning needs a known message to count, while "critical" counts
// as "error" does.
TEST(FileProblems, OnlyLinesAboutOneFileThatWasNotCopiedCount) {
  engineResult r = take({
      fileLine("warning", "a.txt", "Can't follow symlink without -L/--copy-links"),
      fileLine("notice", "b.txt", "Updated modification time in destination"),
      R"({"level":"error","msg":"not deleting files as there were IO errors","object":"Local file system at /d","objectType":"*local.Fs"})",
      attemptLine("Failed to sync: permission denied"),
      "2027/01/05 06:21:42 Failed to sync: failed to open source object: permission denied",
      fileLine("critical", "c.txt", "Failed to copy: permission denied"),
  });
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_EQ(r.problems[0].object, "c.txt");
  EXPECT_EQ(r.problemCount, 1);
}

// A later attempt replaces what an earlier one reported, so a file that fails three times is one
// problem and a file that got through on the second try is none. The line ending an attempt cannot
// just empty the list, though: after "Attempt 3/3 failed" the first case still expects pipe and
// locked.
TEST(FileProblems, OnlyTheLastAttemptStandsAndEachFileOnce) {
  const std::string locked = fileLine("error", "locked", "Failed to copy: open /s/locked: permission denied");
  const std::string pipe = fileLine("warning", "pipe", "Can't transfer non file/directory");
  const std::string grew = fileLine("error", "grew.log", "Failed to copy: source file is being updated");
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    // The expected paths in the order they were first named, as the comparison below is by
    // position.
    std::vector<std::string> objects;
  };
  const Case cases[] = {
      {"the same files in every attempt",
       {pipe, locked, attemptLine("Attempt 1/3 failed with 1 errors and: x"), pipe, locked,
        attemptLine("Attempt 2/3 failed with 1 errors and: x"), pipe, locked,
        attemptLine("Attempt 3/3 failed with 1 errors and: x")},
       {"pipe", "locked"}},
      {"a file that copied in the next attempt",
       {grew, locked, attemptLine("Attempt 1/3 failed with 2 errors and: x"), locked,
        attemptLine("Attempt 2/3 failed with 1 errors and: x")},
       {"locked"}},
      {"an attempt that succeeded",
       {grew, attemptLine("Attempt 1/3 failed with 1 errors and: x"), attemptLine("Attempt 2/3 succeeded")},
       {}},
      {"a file named twice in one attempt", {locked, locked}, {"locked"}},
  };
  for (const auto& c : cases) {
    engineResult r = take(c.lines);
    std::vector<std::string> objects;
    for (const auto& p : r.problems) objects.push_back(p.object);
    EXPECT_EQ(objects, c.objects) << c.name;
    // The count has to follow the same rules as the list. For {locked, locked} it is 1, not 2.
    EXPECT_EQ(r.problemCount, static_cast<std::int64_t>(c.objects.size())) << c.name;
  }
}

// The list is capped but the count is not. The sizes sit at the hundred of the test's name, one
// past it and far past it, so an off-by-one in the cap shows up at 101.
TEST(FileProblems, TheFirstHundredAreKeptAndAllAreCountedPastTheKeptErrorLines) {
  for (int files : {100, 101, 1000}) {
    std::vector<std::string> lines;
    for (int i = 0; i < files; i++) {
      lines.push_back(fileLine("error", fmt::format("d/f{}.txt", i), "Failed to copy: permission denied"));
    }
    engineResult r = take(lines);
    // The int and the constant differ in type, so std::min needs its type spelled out. Stopping
    // here on a wrong size also keeps front() and back() off an empty list.
    ASSERT_EQ(r.problems.size(), std::min<std::size_t>(files, stv::kMaxProblems)) << files;
    EXPECT_EQ(r.problems.front().object, "d/f0.txt");
    // With 100 kept out of 1000 the last one is d/f99.txt, which proves that the earliest problems
    // stay and later ones are dropped.
    EXPECT_EQ(r.problems.back().object, fmt::format("d/f{}.txt", r.problems.size() - 1));
    EXPECT_EQ(r.problemCount, files);
    // Raw error lines have a limit of their own, so problemCount must be kept separately and not
    // worked out from them.
    EXPECT_EQ(r.errLines.size(), std::min<std::size_t>(files, stv::kMaxErrLines));
  }
}

TEST(FileProblems, StatisticsGiveTheFilesFoundSoFar) {
  std::vector<stv::engineProgress> seen;
  // Statistics arrive at level "warning" but go to the callback. It captures seen by reference,
  // which is fine because it runs while take is still on the stack.
  take(
      {R"({"level":"warning","msg":"stats","stats":{"bytes":10,"totalBytes":300,"transfers":1,"totalTransfers":7,"speed":2.5,"transferring":[{"name":"a/b.bin"}]}})",
       R"({"level":"warning","msg":"stats","stats":{"bytes":300,"totalBytes":300,"transfers":7,"speed":1}})"},
      [&](const stv::engineProgress& p) { seen.push_back(p); });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].bytes, 10);
  EXPECT_EQ(seen[0].totalBytes, 300);
  EXPECT_EQ(seen[0].files, 1);
  EXPECT_EQ(seen[0].totalFiles, 7);
  EXPECT_EQ(seen[0].current, "a/b.bin");
  // 2.5 has an exact binary form, so comparing for equality holds.
  EXPECT_EQ(seen[0].speed, 2.5);
  EXPECT_EQ(seen[1].totalFiles, 0);  // a line without it: unknown
  // Nothing under "transferring" gives an empty name, not the one from the line before.
  EXPECT_EQ(seen[1].current, "");
}
