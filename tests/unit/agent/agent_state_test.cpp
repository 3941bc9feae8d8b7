/*
 * Checks what the agent tells the server about itself and how it takes over the folder serials the
 * server knows. Two plain tests feed tables to free functions; the fixture tests arrange the
 * stored state and job record, call describe() and compare the result, mostly as encoded JSON. The
 * last one runs describe() against a thread that keeps changing both sources.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/agent.hpp"
#include "agent/core/stored_settings.hpp"
#include "agent/jobs/schedule.hpp"
#include "agent/machine/fs_unix.hpp"
#include "agent/machine/sysinfo.hpp"
#include "agent/self_description.hpp"
#include "agent_fixture.hpp"

using stv::State;
using stv::test::AgentTest;

// A name containing "system" in either case is reported as empty, so "mySystemUser" goes too,
// while "systé" stays because the match needs the whole word. Everything up to the last backslash
// is cut: "a\b\kim" gives "kim" and "ACME\" gives nothing.
TEST(ReportedUserName, SystemAccountsAndDomainPrefixes) {
  struct Case {
    std::optional<std::string> login;
    std::string want;
  };
  const Case cases[] = {
      {"kim", "kim"},       {std::nullopt, ""},   {"SYSTEM", ""}, {"system", ""}, {"mySystemUser", ""},
      {"ACME\\kim", "kim"}, {"a\\b\\kim", "kim"}, {"ACME\\", ""}, {"", ""},       {"systé", "systé"},
  };
  for (const auto& c : cases) EXPECT_EQ(stv::reportedUserName(c.login), c.want) << c.login.value_or("(none)");
}

// Of the server's four folders only Music is adopted. Photos is already known and keeps AAA
// although the server says BBB, Films has serial CCC, which is on no mounted volume, and
// /Users/kim has no serial.
TEST(VolumesToAdopt, OnlyNewFoldersOnMountedSerials) {
  std::map<std::string, std::string> known{{"/Volumes/Disk/Photos", "AAA"}};
  std::vector<stv::Volume> mounted{{"/", "Macintosh HD (/)", "", 1, 1}, {"/Volumes/Disk", "Disk", "BBB", 1, 1}};
  std::map<std::string, std::string> server{{"/Volumes/Disk/Photos", "BBB"},
                                            {"/Volumes/Disk/Music", "BBB"},
                                            {"/Volumes/Gone/Films", "CCC"},
                                            {"/Users/kim", ""}};
  EXPECT_EQ(stv::volumesToAdopt(known, server, mounted),
            (std::map<std::string, std::string>{{"/Volumes/Disk/Music", "BBB"}}));
}

namespace {
class AgentStateTest : public AgentTest {};
}  // namespace

TEST_F(AgentStateTest, OptionalMembersAreLeftOutWhenEmpty) {
  auto j = nlohmann::json::parse(stv::json::encode(agent->parts().self().describe()));
  EXPECT_EQ(j.at("os"), "darwin");
  EXPECT_EQ(j.at("arch"), "amd64");
  EXPECT_EQ(j.at("version"), "1.0.0");
  // The name depends on the machine running the test, so only its presence is checked.
  EXPECT_FALSE(j.at("hostname").get<std::string>().empty());
  EXPECT_EQ(j.at("volumes").at(0).at("path"), "/");
  EXPECT_EQ(j.at("volumes").at(0).at("label"), "Macintosh HD (/)");
  EXPECT_FALSE(j.contains("progress"));
  EXPECT_FALSE(j.contains("notes"));
  EXPECT_FALSE(j.contains("folder_volumes"));
  EXPECT_EQ(j.at("next_run"), 0);
  EXPECT_EQ(j.at("pending_open"), 0);
  EXPECT_EQ(j.at("system").at("os_name"), stv::systemInfo(std::nullopt).OSName);
}

TEST_F(AgentStateTest, CarriesTheJobNotesQueueScheduleAndVolumesOfTheMoment) {
  arrange([](State& s) {
    s.Config.Enabled = true;
    s.Config.Folders = {"/Users/kim"};
    s.Config.Mode = "interval";
    s.LastRun = 1765000000;
    s.Pending = {stv::PendingFile{"/a", "data/a", 1}, stv::PendingFile{"/b", "data/b", 2}};
    s.Volumes = {{"/Volumes/Disk/Photos", "SER1"}};
  });
  agent->parts().jobs().setNotes({"The folder /Users/kim/Gone is missing."});
  // The record must exist before setProgress fills in its counters and current file; job_id comes
  // from here and current from the later call.
  agent->parts().jobs().start(bg, stv::Progress{"job1", "backup", 0, 0, 0, 0, "", 1765000000});
  agent->parts().jobs().setProgress(10, 20, 1, "a.txt", 2.5);
  stv::AgentState a = agent->parts().self().describe();
  auto j = nlohmann::json::parse(stv::json::encode(a));
  EXPECT_EQ(j.at("progress").at("job_id"), "job1");
  EXPECT_EQ(j.at("progress").at("current"), "a.txt");
  EXPECT_EQ(j.at("notes"), nlohmann::json::array({"The folder /Users/kim/Gone is missing."}));
  EXPECT_EQ(j.at("pending_open"), 2);
  // Interval mode counts from LastRun: 1765000000 plus six hours (21600 seconds) is 1765021600. No
  // interval length is arranged in this test.
  EXPECT_EQ(j.at("next_run"), 1765000000 + 6 * 3600);
  EXPECT_EQ(j.at("folder_volumes"), nlohmann::json({{"/Volumes/Disk/Photos", "SER1"}}));
  // A copy: the job goes on changing its own record.
  agent->parts().jobs().setProgress(99, 99, 9, "b.txt", 1);
  EXPECT_EQ(a.Progress->Bytes, 10);
}

TEST_F(AgentStateTest, LearnVolumesAdoptsNothingWithoutSerialsOnThisPlatform) {
  stv::PollResp answer;
  answer.FolderVolumes = {{"/Volumes/Disk/Photos", "SER1"}};
  agent->parts().storedSettings().applyFromServer(answer, agent->parts().link().identity(), stv::listVolumes());
  // modeOf answers -1 because the state file does not exist, which shows that the store was not
  // saved even once.
  EXPECT_EQ(stv::test::modeOf(agent->parts().state().path()), -1) << "nothing written";
  EXPECT_TRUE(agent->parts().state().get().Volumes.empty());
}

// The job thread updates progress on each pass and the stored state on each fiftieth, while this
// thread takes 200 descriptions. Progress may be absent before the job has begun, so its id is
// compared only when there is one.
TEST_F(AgentStateTest, BuildingRacesSafelyWithJobsAndStoreChanges) {
  std::atomic<bool> stop{false};
  std::thread job([&] {
    stv::JobReport r;
    r.ID = "id";
    r.Type = "backup";
    r.Status = "running";
    auto [ctx, finish] = agent->parts().runner().begin(bg, r);
    for (int i = 0; !stop; i++) {
      agent->parts().jobs().setProgress(i, i, i, fmt::format("f{}", i), i);
      if (i % 50 == 0) arrange([&](State& s) { s.Pending.push_back({"/p", "k", i}); });
    }
    finish(nullptr);
  });
  for (int i = 0; i < 200; i++) {
    auto a = agent->parts().self().describe();
    if (a.Progress) {
      EXPECT_EQ(a.Progress->JobID, "id");
    }
  }
  stop = true;
  // The thread uses stop by reference and finishes its job after seeing it set, so it must be
  // joined before the locals go away.
  job.join();
}
