// Searching the backup by name with the real engine (Debian's rclone) against a real S3 server
// (s3rver): the engine's own filter with the text escaped, folders told once, a search below a
// folder, and as of a moment on storage that keeps versions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include "agent/agent.hpp"
#include "agent/engine/engine.hpp"
#include "agent_on_s3.hpp"
#include "s3_server.hpp"
#include "temp_dir.hpp"

using stv::Context;
using stv::test::S3Server;
using stv::test::TempDir;
using stv::test::writeText;
using ::testing::UnorderedElementsAreArray;

namespace {

template <S3Server::Versions Kept>
class SearchOnS3rver : public stv::test::AgentOnS3<Kept> {
 protected:
  void backUp() {
    auto [r, err] = this->agent->parts().engine().run(Context::background(), this->s,
                                                      {"sync", this->src.path(), stv::remotePath(this->s, "data/x")});
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(r.exit, 0);
  }

  // The keys found, a folder's ending in "/", and a file's followed by its size.
  std::vector<std::string> found(const std::string& prefix, const std::string& text, std::int64_t at = 0,
                                 bool* more = nullptr) {
    auto [result, versioned, err] =
        this->agent->parts().runner().searchBackup(Context::background(), {prefix, text, at});
    EXPECT_FALSE(err) << err.message();
    std::vector<std::string> out;
    for (const auto& e : result.rows) out.push_back(e.Dir ? e.Key : e.Key + " " + std::to_string(e.Size));
    if (more) *more = result.more;
    return out;
  }
};

using RealSearch = SearchOnS3rver<S3Server::Versions::None>;
using RealVersionedSearch = SearchOnS3rver<S3Server::Versions::Kept>;

}  // namespace

TEST_F(RealSearch, FindsFilesAndFoldersByPartOfTheirNameAcrossTheBackupOrBelowAFolder) {
  writeText(src / "Photos/2024/beach.JPG", "1");
  writeText(src / "Photos/2024/city.jpg", "22");
  writeText(src / "Photos/notes.txt", "333");
  writeText(src / "docs/Photo list.txt", "4444");
  writeText(src / "docs/misc/photos/a.txt", "5");
  writeText(src / "odd/a*b?[c]{d}\\e.txt", "66");
  writeText(src / "odd/ab.txt", "7");
  writeText(src / "-dash.txt", "88");
  backUp();

  const struct {
    const char* prefix;
    const char* text;
    std::vector<std::string> keys;
  } cases[] = {
      {"data/", "photo", {"data/x/Photos/", "data/x/docs/Photo list.txt 4", "data/x/docs/misc/photos/"}},
      {"data/x/Photos/", "photo", {}},
      {"data/x/Photos/", "2024", {"data/x/Photos/2024/"}},
      {"data/x/", "JPG", {"data/x/Photos/2024/beach.JPG 1", "data/x/Photos/2024/city.jpg 2"}},
      {"data/", "*", {"data/x/odd/a*b?[c]{d}\\e.txt 2"}},
      {"data/", "?[c]{d}\\", {"data/x/odd/a*b?[c]{d}\\e.txt 2"}},
      {"data/", "{{.*}}", {}},
      {"data/", "-da", {"data/x/-dash.txt 2"}},
      {"data/", "nothing like it", {}},
      {"data/never/", "a", {}},
  };
  for (const auto& c : cases) {
    bool more = true;
    EXPECT_THAT(found(c.prefix, c.text, 0, &more), UnorderedElementsAreArray(c.keys)) << c.prefix << " " << c.text;
    EXPECT_FALSE(more) << c.text;
  }
}

TEST_F(RealVersionedSearch, AsOfAMomentTheNamesAreThoseOfThen) {
  writeText(src / "reports/report-2025.txt", "old");
  writeText(src / "kept/report-kept.txt", "k");
  backUp();
  // The moment after the first backup, then a second backup in a later second.
  const std::int64_t first = ::time(nullptr) + 1;
  while (::time(nullptr) <= first) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::filesystem::remove_all(src / "reports");
  writeText(src / "new/report-2026.txt", "new!");
  backUp();

  EXPECT_THAT(found("data/", "REPORT", first),
              UnorderedElementsAreArray(
                  {"data/x/reports/", "data/x/reports/report-2025.txt 3", "data/x/kept/report-kept.txt 1"}));
  EXPECT_THAT(found("data/", "REPORT"),
              UnorderedElementsAreArray({"data/x/new/report-2026.txt 4", "data/x/kept/report-kept.txt 1"}));
}
