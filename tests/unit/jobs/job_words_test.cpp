#include <gtest/gtest.h>

#include "agent/jobs/jobs.hpp"

// The server, the state file and the window read these words; each value must give its own.
TEST(JobWords, EachValueGivesItsProtocolWord) {
  using stv::JobKind, stv::Trigger, stv::Outcome;
  EXPECT_EQ(stv::kindName(JobKind::Backup), "backup");
  EXPECT_EQ(stv::kindName(JobKind::Restore), "restore");
  const std::pair<Trigger, const char*> triggers[] = {{Trigger::Schedule, "schedule"},
                                                      {Trigger::Retry, "retry"},
                                                      {Trigger::Manual, "manual"},
                                                      {Trigger::Admin, "admin"},
                                                      {Trigger::Queue, "queue"}};
  for (const auto& [t, word] : triggers) EXPECT_EQ(stv::triggerName(t), word);
  const std::pair<Outcome, const char*> outcomes[] = {{Outcome::Success, "success"},
                                                      {Outcome::Warning, "warning"},
                                                      {Outcome::Failed, "failed"},
                                                      {Outcome::Cancelled, "cancelled"}};
  for (const auto& [o, word] : outcomes) EXPECT_EQ(stv::outcomeName(o), word);
}
