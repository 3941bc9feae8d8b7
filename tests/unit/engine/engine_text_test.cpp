// What texts shown to people may say about storage and the engine.
#include <gtest/gtest.h>

#include <thread>

#include "agent/engine/engine_log.hpp"
#include "agent/engine/engine_runner.hpp"

namespace {

// Fills just the two fields whose values these tests expect to be hidden.
stv::Storage where(std::string endpoint, std::string bucket) {
  stv::Storage s;
  s.Endpoint = std::move(endpoint);
  s.Bucket = std::move(bucket);
  return s;
}

// A runner used only to hide and clean texts: it never runs the engine.
struct Cleaner {
  // The log and timing come before the runner, which is built with them and so must be destroyed
  // first.
  stv::Logger log;
  stv::Timing timing;
  stv::EngineRunner runner{"", "", "", log, timing};
};

}  // namespace

TEST(Clean, HidesStorageVendorAndEngine) {
  Cleaner cleaner;
  stv::EngineRunner& a = cleaner.runner;
  auto s = where("https://objects.example.net", "acme");
  a.hideStorage(&s);
  // The endpoint is hidden with or without its scheme, and a port after it stays. The bucket is
  // matched inside words too, so xacmex changes, but only in its exact case. The engine's and
  // vendor's names are matched in either case, and a vendor address goes with its whole path, up
  // to the colon before 500.
  const std::pair<std::string, std::string> cases[] = {
      {"https://objects.example.net/acme/pc/x failed", "Stavenor storage/Stavenor storage/pc/x failed"},
      {"dial tcp objects.example.net:443", "dial tcp Stavenor storage:443"},
      {"xacmex and acme", "xStavenor storagex and Stavenor storage"},
      {"ACME is not hidden: plain, case-sensitive", "ACME is not hidden: plain, case-sensitive"},
      {"RCLONE and rclone", "Stavenor and Stavenor"},
      {"PUT https://s3.eu-central-2.wasabisys.com/bkt/key: 500", "PUT Stavenor: 500"},
      {"s3.Wasabi.com said no", "Stavenor said no"},
      {"Wasabi", "Stavenor"},
      {"nothing to hide", "nothing to hide"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(a.clean(in), want) << in;
}

TEST(Clean, ShortTextsAreNotHiddenAndEarlierRecordsStayHidden) {
  Cleaner cleaner;
  stv::EngineRunner& a = cleaner.runner;
  // Both texts have three characters and are left as they are, because hiding such short ones
  // would garble ordinary words. The four characters of "abcd" below are enough.
  auto shortOnes = where("x.y", "abc");
  a.hideStorage(&shortOnes);
  EXPECT_EQ(a.clean("x.y abc"), "x.y abc");

  auto noScheme = where("s3.example.org", "abcd");
  a.hideStorage(&noScheme);
  EXPECT_EQ(a.clean("s3.example.org/abcd"), "Stavenor storage/Stavenor storage");
  // Passing null adds nothing and forgets nothing.
  a.hideStorage(nullptr);
  EXPECT_EQ(a.clean("abcd"), "Stavenor storage");

  // An overlapping job's storage must not uncover this one's.
  auto other = where("https://other.example", "zzzz");
  a.hideStorage(&other);
  EXPECT_EQ(a.clean("abcd zzzz"), "Stavenor storage Stavenor storage");
  // A bucket that is part of another record's endpoint does not split it.
  auto inside = where("https://abcd.example.com", "vault");
  a.hideStorage(&inside);
  a.hideStorage(&noScheme);
  EXPECT_EQ(a.clean("https://abcd.example.com/x"), "Stavenor storage/x");
}

TEST(Clean, LongTextsAreCleanedWhole) {
  // One 4 MiB token that matches the vendor pattern from end to end, and a 4 MiB text full of
  // hidden names: neither may crash or be cut.
  Cleaner cleaner;
  stv::EngineRunner& a = cleaner.runner;
  std::string token = "https://" + std::string(4 << 20, 'a') + ".wasabisys.com/bucket";
  // The angle brackets mark where the match must begin and end.
  EXPECT_EQ(a.clean("<" + token + ">"), "<Stavenor>");

  auto s = where("https://objects.example.net", "acme");
  a.hideStorage(&s);
  std::string text;
  while (text.size() < (4u << 20)) text += "acme rclone ";
  std::string out = a.clean(text);
  EXPECT_EQ(out.find("acme"), std::string::npos);
  EXPECT_EQ(out.find("rclone"), std::string::npos);
  // Each 12-byte piece "acme rclone " turns into 26 bytes, so the exact length shows that no piece
  // was lost or replaced twice.
  EXPECT_EQ(out.size(), text.size() / 12 * std::string("Stavenor storage Stavenor ").size());
}

TEST(Clean, HidingAndCleaningFromManyThreads) {
  Cleaner cleaner;
  stv::EngineRunner& a = cleaner.runner;
  auto one = where("https://one.example", "bucket-one");
  auto two = where("https://two.example", "bucket-two");
  // Adds the two storages in turn while the main thread cleans, so that recording and reading
  // overlap.
  std::thread hider([&] {
    for (int i = 0; i < 2000; i++) a.hideStorage(i % 2 ? &one : &two);
  });
  for (int i = 0; i < 2000; i++) {
    std::string out = a.clean("https://one.example/bucket-one");
    // The text may be cleaned before the first storage is recorded or after it, so both forms are
    // right. A result with only the endpoint or only the bucket hidden would mean that a
    // half-added record was seen.
    EXPECT_TRUE(out == "Stavenor storage/Stavenor storage" || out == "https://one.example/bucket-one") << out;
  }
  // The thread uses cleaner, one and two by reference, so it must end before they do.
  hider.join();
}

TEST(OpenFileError, RecognisesTheMarkersInAnyCase) {
  // The words may stand anywhere in the message. "locked.txt" shows that a file name containing
  // "locked" is not enough, and a permission error is not taken for an open file.
  const std::pair<const char*, bool> cases[] = {
      {"The process cannot access the file because it is being used by another process.", true},
      {"The process cannot access the file because another process has LOCKED A PORTION OF THE FILE.", true},
      {"Sharing violation", true},
      {"open /x/db.sqlite: resource busy", true},
      {"open /usr/bin/tool: Text file busy", true},
      {"open /x/locked.txt: permission denied", false},
      {"", false},
  };
  for (const auto& [msg, want] : cases) EXPECT_EQ(stv::isOpenFileError(msg), want) << msg;
}
