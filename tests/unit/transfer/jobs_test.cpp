/*
 * Drives the job queue, the start and end of running jobs, their progress, the history and the
 * worker through the agent's parts. Requests enter with enqueue() and leave with next(); begin()
 * turns a report into a running job and gives back its context and a finish function. Between
 * begin and finish the job counts as busy, its type stands in the state's InProgress, and
 * cancelAll() reaches it through the context. A job's progress belongs to the thread that began
 * it, which is why the overlap tests give each job a Task of its own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "agent/agent.hpp"
#include "agent_fixture.hpp"
#include "fake_engine.hpp"

using namespace std::chrono_literals;
using stv::JobKind;
using stv::JobReport;
using stv::State;
using stv::test::AgentTest;
using stv::test::FakeServer;

namespace {

class JobsTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    server.on("POST", "/api/agent/job", FakeServer::reply(200, "{}"));
  }

  bool enqueue(JobKind typ) {
    std::shared_ptr<const stv::RestoreParams> params;
    if (typ == JobKind::Restore) params = std::make_shared<stv::RestoreParams>();
    return agent->parts().jobs().enqueue({typ, stv::Trigger::Manual, "", params});
  }

  std::vector<JobKind> drain() {
    std::vector<JobKind> kinds;
    for (const auto& r : queuedJobs()) kinds.push_back(r.typ);
    return kinds;
  }

  // The fixed start time keeps the expected JSON texts constant, while the new ID sets the jobs of
  // one test apart.
  JobReport startReport(const std::string& type = "backup") {
    JobReport r;
    r.ID = stv::newJobID();
    r.Type = type;
    r.Trigger = "manual";
    r.Status = "running";
    r.StartedAt = 1765000000;
    return r;
  }
};

}  // namespace

TEST_F(JobsTest, OneBackupWaitsAtATimeWhileRestoresAllWait) {
  EXPECT_TRUE(enqueue(JobKind::Backup));
  EXPECT_FALSE(enqueue(JobKind::Backup));
  EXPECT_FALSE(enqueue(JobKind::Backup));
  EXPECT_TRUE(enqueue(JobKind::Restore));
  EXPECT_TRUE(enqueue(JobKind::Restore));
  EXPECT_TRUE(enqueue(JobKind::Restore));
  EXPECT_EQ(agent->parts().jobs().waiting(), 4u);

  // Once the worker has taken the waiting backup, a new one may wait behind it.
  auto taken = agent->parts().jobs().next(bg);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->typ, JobKind::Backup);
  EXPECT_TRUE(enqueue(JobKind::Backup));
  EXPECT_FALSE(enqueue(JobKind::Backup));
  // Order of arrival decides, not kind: the second backup stands behind the three restores queued
  // before it.
  EXPECT_EQ(drain(), (std::vector<JobKind>{JobKind::Restore, JobKind::Restore, JobKind::Restore, JobKind::Backup}));
}

TEST_F(JobsTest, AFullQueueDropsTheRequestAndForgetsItsKind) {
  for (int i = 0; i < 16; i++) ASSERT_TRUE(enqueue(JobKind::Restore)) << i;
  EXPECT_FALSE(enqueue(JobKind::Restore));
  // No backup waits yet, so this one is refused for want of room. Had it left its mark as the
  // waiting backup, the request after the next take would be refused too.
  EXPECT_FALSE(enqueue(JobKind::Backup));
  ASSERT_TRUE(agent->parts().jobs().next(bg));
  EXPECT_TRUE(enqueue(JobKind::Backup)) << "a dropped backup must not block later ones";
  EXPECT_EQ(agent->parts().jobs().waiting(), 16u);
}

TEST_F(JobsTest, ConcurrentBackupRequestsQueueExactlyOne) {
  std::atomic<int> accepted{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; i++) {
    callers.emplace_back([&] {
      // The 8 threads make 400 requests and nobody takes from the queue, so one request may pass.
      // Checking for a waiting backup and adding one must be a single step, or two threads could
      // both find none.
      for (int k = 0; k < 50; k++) accepted += enqueue(JobKind::Backup) ? 1 : 0;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(agent->parts().jobs().waiting(), 1u);
}

TEST_F(JobsTest, RequestsKeepTheirTriggerCommandAndRestoreParameters) {
  auto params = std::make_shared<stv::RestoreParams>();
  params->Items = {"data/x"};
  ASSERT_TRUE(agent->parts().jobs().enqueue({JobKind::Restore, stv::Trigger::Admin, "cmd-7", params}));
  auto r = agent->parts().jobs().next(bg);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->trigger, stv::Trigger::Admin);
  EXPECT_EQ(r->commandID, "cmd-7");
  ASSERT_TRUE(r->restore);
  EXPECT_EQ(r->restore->Items, std::vector<std::string>{"data/x"});
  auto stop = bg.child();
  stop.cancel();
  // The queue is empty by now; with a cancelled context next() comes back without a request
  // instead of waiting for one.
  EXPECT_FALSE(agent->parts().jobs().next(stop));
}

TEST_F(JobsTest, BeginMarksTheJobRunningReportsItAndWakesThePollLoop) {
  JobReport r = startReport();
  EXPECT_FALSE(agent->parts().jobs().busy());
  // A child of bg, so that the job's end can be told from the agent's: cancelAll() may end the
  // job's context but not this one.
  auto stop = bg.child();
  auto [job, finish] = agent->parts().runner().begin(stop, r);

  EXPECT_TRUE(agent->parts().jobs().busy());
  EXPECT_EQ(agent->parts().state().get().InProgress, "backup");
  // Read from the file itself, so the mark is known to be on disk by the time begin() returns.
  EXPECT_NE(stv::test::readText(agent->parts().state().path()).find(R"("in_progress": "backup")"), std::string::npos);
  EXPECT_TRUE(agent->parts().wake().pending());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, stv::json::encode(r));
  auto p = agent->parts().jobs().progress();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->JobID, r.ID);
  EXPECT_EQ(p->Type, "backup");
  EXPECT_EQ(p->StartedAt, r.StartedAt);
  agent->parts().jobs().cancelAll();
  EXPECT_TRUE(job.done());
  EXPECT_FALSE(stop.done()) << "cancelling the job must not stop the agent";
  finish(nullptr);
}

TEST_F(JobsTest, TheJobEndsWithTheAgentsStopContext) {
  auto stop = bg.child();
  auto [job, finish] = agent->parts().runner().begin(stop, startReport("restore"));
  stop.cancel();
  EXPECT_TRUE(job.done());
  finish(nullptr);
}

TEST_F(JobsTest, FinishMayBeCalledTwiceAndClearsInProgressOnlyOnce) {
  auto [job, finish] = agent->parts().runner().begin(bg, startReport());
  finish(nullptr);
  EXPECT_TRUE(job.done());
  EXPECT_FALSE(agent->parts().jobs().busy());
  EXPECT_EQ(agent->parts().state().get().InProgress, "");
  // A later job's marker must survive a second call of this job's finish.
  arrange([](State& s) { s.InProgress = "restore"; });
  finish(nullptr);
  EXPECT_EQ(agent->parts().state().get().InProgress, "restore");
  EXPECT_FALSE(agent->parts().jobs().progress());
}

TEST_F(JobsTest, SetProgressReplacesCountersAndKeepsTheJobsIdentity) {
  // Without a running job the call has no effect; it must not make the agent look busy.
  agent->parts().jobs().setProgress(10, 20, 3, "a.txt", 1.5);
  EXPECT_FALSE(agent->parts().jobs().busy());
  EXPECT_FALSE(agent->parts().jobs().progress());
  JobReport r = startReport();
  auto [job, finish] = agent->parts().runner().begin(bg, r);
  agent->parts().jobs().setProgress(10, 20, 3, "a.txt", 1.5);
  agent->parts().jobs().setProgress(400, 900, 7, "b.txt", 2048.25);
  auto p = agent->parts().jobs().progress();
  ASSERT_TRUE(p);
  // The second call's numbers stand alone, 400 bytes and not 410, while job_id, type and
  // started_at still come from the report given to begin().
  EXPECT_EQ(
      stv::json::encode(*p),
      R"({"job_id":")" + r.ID +
          R"(","type":"backup","bytes":400,"total_bytes":900,"files":7,"speed":2048.25,"current":"b.txt","started_at":1765000000})");
  finish(nullptr);
}

TEST_F(JobsTest, ProgressUpdatesRaceSafelyWithReaders) {
  auto [job, finish] = agent->parts().runner().begin(bg, startReport());
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      if (auto p = agent->parts().jobs().progress()) (void)stv::json::encode(*p);
    }
  });
  for (int i = 0; i < 2000; i++)
    agent->parts().jobs().setProgress(i, 2 * i, i / 10, "file-" + std::to_string(i), i * 0.5);
  stop = true;
  reader.join();
  finish(nullptr);
  EXPECT_FALSE(agent->parts().jobs().busy());
}

TEST_F(JobsTest, HistoryTakesTheReportNewestFirstAndKeepsThirty) {
  std::string newestID;
  // 31 reports are one more than is kept: "job 0" falls out, "job 30" stands in front with started
  // 1000 + 30 and bytes 30 * 100, and "job 1" is last. The log text is left out of the history.
  for (int i = 0; i < 31; i++) {
    JobReport r = startReport(i % 2 ? "restore" : "backup");
    newestID = r.ID;
    r.Status = "success";
    r.StartedAt = 1000 + i;
    r.FinishedAt = 2000 + i;
    r.Bytes = i * 100;
    r.Files = i;
    r.Message = "job " + std::to_string(i);
    r.Log = "not kept";
    agent->parts().runner().records().addHistory(r);
  }
  State s = agent->parts().state().get();
  ASSERT_EQ(s.History.size(), 30u);
  EXPECT_EQ(
      stv::json::encode(s.History.front()),
      R"({"type":"backup","status":"success","started":1030,"finished":2030,"bytes":3000,"files":30,"message":"job 30",)"
      R"("id":")" +
          newestID + R"("})");
  EXPECT_EQ(s.History.back().Message, "job 1");
  EXPECT_EQ(stv::loadStore(dir.path())->get().History.size(), 30u);
}

TEST(JobIDs, TwentyLowercaseHexDigitsAndNeverRepeated) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; i++) {
    std::string id = stv::newJobID();
    EXPECT_EQ(id.size(), 20u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

namespace {

using Running = std::pair<stv::Context, stv::JobRunner::finishFn>;

// A thread that runs the steps given to it, one at a time, each to its end: the task of one job.
class Task {
 public:
  Task() : t_([this] { loop(); }) {}
  ~Task() {
    // quit_ is set by a step, so under mu_ and on the loop's own thread, which then finds it at
    // its next test and ends; join() would otherwise wait forever.
    run([this] { quit_ = true; });
    t_.join();
  }
  // Returns when the step is done, so a step may capture the caller's locals by reference and the
  // caller may read its results at once. One caller at a time: a second could overwrite fn_ before
  // it was run.
  void run(std::function<void()> fn) {
    std::unique_lock lk(mu_);
    fn_ = std::move(fn);
    cv_.notify_all();
    cv_.wait(lk, [&] { return !fn_; });
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    while (!quit_) {
      // The condition is tested before sleeping, so a step handed over before the thread got here
      // is not missed.
      cv_.wait(lk, [&] { return bool(fn_); });
      // The step runs with mu_ held; calling run() of the same Task from inside it would wait for
      // itself.
      fn_();
      fn_ = nullptr;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> fn_;
  bool quit_ = false;
  // Declared last, because the thread starts in the constructor and uses the members above, which
  // have to exist by then.
  std::thread t_;
};

}  // namespace

// An open-file pass and a job of the worker that overlap: whichever ends first leaves the other's
// progress, cancel function and in-progress mark in place.
TEST_F(JobsTest, OverlappingJobsNeverClearEachOthersRunningState) {
  for (bool passEndsFirst : {true, false}) {
    SCOPED_TRACE(passEndsFirst ? "pass ends first" : "job ends first");
    Task passTask, jobTask;
    JobReport pass = startReport("backup");
    pass.Trigger = "queue";
    JobReport job = startReport("restore");
    // Filled and finished on the tasks' threads: begin() ties a job to its thread, so calling it
    // from the test's own thread would mix up the two.
    std::optional<Running> p, j;
    passTask.run([&] { p.emplace(agent->parts().runner().begin(bg, pass)); });
    jobTask.run([&] { j.emplace(agent->parts().runner().begin(bg, job)); });
    passTask.run([&] { agent->parts().jobs().setProgress(100, 200, 1, "open.doc", 5); });
    jobTask.run([&] { agent->parts().jobs().setProgress(7, 9, 2, "restored.txt", 3); });
    {
      auto shown = agent->parts().jobs().progress();
      ASSERT_TRUE(shown);
      // Of two running jobs the one begun last is shown.
      EXPECT_EQ(shown->JobID, job.ID);
      EXPECT_EQ(shown->Bytes, 7) << "the pass's progress must not land in the job's record";
    }
    EXPECT_EQ(agent->parts().state().get().InProgress, "restore");

    Running& first = passEndsFirst ? *p : *j;
    Running& second = passEndsFirst ? *j : *p;
    const JobReport& still = passEndsFirst ? job : pass;
    (passEndsFirst ? passTask : jobTask).run([&] { first.second(nullptr); });
    EXPECT_TRUE(first.first.done());
    EXPECT_FALSE(second.first.done());
    EXPECT_TRUE(agent->parts().jobs().busy());
    EXPECT_EQ(agent->parts().state().get().InProgress, still.Type);
    {
      auto shown = agent->parts().jobs().progress();
      ASSERT_TRUE(shown);
      EXPECT_EQ(shown->JobID, still.ID);
      // With the job gone, the pass is shown again with its own 100 bytes and "open.doc", so its
      // record was kept while the job's was in front.
      EXPECT_EQ(shown->Bytes, passEndsFirst ? 7 : 100);
      EXPECT_EQ(shown->Current, passEndsFirst ? "restored.txt" : "open.doc");
    }
    // A progress line from the task whose job has ended changes nothing.
    (passEndsFirst ? passTask : jobTask).run([&] { agent->parts().jobs().setProgress(1, 1, 1, "late", 1); });
    {
      auto shown = agent->parts().jobs().progress();
      ASSERT_TRUE(shown);
      EXPECT_EQ(shown->JobID, still.ID);
      EXPECT_NE(shown->Current, "late");
    }
    agent->parts().jobs().cancelAll();
    EXPECT_TRUE(second.first.done()) << "cancelling stops the job still running";
    (passEndsFirst ? jobTask : passTask).run([&] { second.second(nullptr); });
    EXPECT_FALSE(agent->parts().jobs().busy());
    EXPECT_EQ(agent->parts().state().get().InProgress, "");
    EXPECT_FALSE(agent->parts().jobs().progress());
  }
}

TEST_F(JobsTest, CancellingStopsEveryRunningJob) {
  Task a, b;
  std::optional<Running> ja, jb;
  a.run([&] { ja.emplace(agent->parts().runner().begin(bg, startReport())); });
  b.run([&] { jb.emplace(agent->parts().runner().begin(bg, startReport("restore"))); });
  agent->parts().jobs().cancelAll();
  EXPECT_TRUE(ja->first.done());
  EXPECT_TRUE(jb->first.done());
  a.run([&] { ja->second(nullptr); });
  b.run([&] { jb->second(nullptr); });
}

TEST_F(JobsTest, TheWorkerRunsQueuedBackupsForAnEnrolledComputerOnly) {
  stv::test::FakeEngine fake;
  options.settings.engine = STV_FAKE_ENGINE;  // the agent was made before the fake engine
  makeAgent();
  fake.script("sync", "exit 0\n");
  arrange([&](State& s) { s.Config.Folders = {dir.path()}; });
  auto stop = bg.child();
  std::thread w([&] { agent->parts().runner().worker(stop); });
  // Not enrolled: taken and dropped without a report.
  ASSERT_TRUE(agent->parts().jobs().enqueue({JobKind::Backup, stv::Trigger::Manual, "", nullptr}));
  auto until = stv::Clock::now() + 5s;
  while (agent->parts().jobs().waiting() > 0 && stv::Clock::now() < until) std::this_thread::sleep_for(5ms);
  // An empty queue tells that the request was taken, not that it was dropped; the pause gives a
  // wrongly started backup time to send its report.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(agent->parts().state().get().LastRun, 0);

  enroll();
  giveCreds(stv::Storage{"Other", "http://127.0.0.1:9", "", "stv-bucket", "pc", "AK", "SK", "", 0, false, false});
  ASSERT_TRUE(agent->parts().jobs().enqueue({JobKind::Backup, stv::Trigger::Admin, "cmd-9", nullptr}));
  // A backup sends two reports, running and final; stopping before the second would cut it short.
  EXPECT_TRUE(server.waitForRequests(2, 10000));
  stop.cancel();
  w.join();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].body.find(R"("status":"success")"), std::string::npos) << reqs[1].body;
  EXPECT_NE(reqs[1].body.find(R"("command_id":"cmd-9")"), std::string::npos) << reqs[1].body;
}

TEST_F(JobsTest, AJobStartDoesNotHoldTheAgentWhileTheStateIsWritten) {
  // A store held up, as by a slow disk, while a job starts.
  std::atomic<bool> storeHeld{false}, release{false};
  std::thread slowStore([&] {
    arrange([&](State&) {
      storeHeld = true;
      // Held for at most 1000 * 5 ms = 5 s, so the test ends even if nothing releases the store.
      for (int i = 0; i < 1000 && !release; i++) std::this_thread::sleep_for(5ms);
    });
  });
  while (!storeHeld) std::this_thread::sleep_for(1ms);
  auto t0 = stv::Clock::now();
  // begin() writes the state and so has to wait for the store; on this thread it would keep the
  // test from watching busy().
  std::thread starter([&] {
    auto [job, finish] = agent->parts().runner().begin(bg, startReport());
    finish(nullptr);
  });
  // The running mark is decided at once; waiting readers would only see it once the store is free.
  bool seen = false;
  while (!seen && stv::Clock::now() - t0 < 4s) {
    seen = agent->parts().jobs().busy();
    std::this_thread::sleep_for(1ms);
  }
  auto seenAfter = stv::Clock::now() - t0;
  release = true;
  starter.join();
  slowStore.join();
  EXPECT_TRUE(seen);
  EXPECT_LT(seenAfter, 2s) << "the store is released only after 5 s";
  EXPECT_FALSE(agent->parts().jobs().busy());
  // Two writes waited for the store, the mark and its clearing; the cleared one must be the last
  // on disk.
  EXPECT_EQ(stv::loadStore(dir.path())->get().InProgress, "");
}

TEST_F(JobsTest, TheRunningMarkOnDiskFollowsTheLastDecisionWhateverOrderTheWritesTake) {
  for (int round = 0; round < 50; round++) {
    std::vector<std::thread> jobs;
    for (int t = 0; t < 3; t++) {
      jobs.emplace_back([&, t] {
        auto [job, finish] = agent->parts().runner().begin(bg, startReport(t % 2 ? "restore" : "backup"));
        finish(nullptr);
      });
    }
    for (auto& j : jobs) j.join();
    // By the join every job has finished, so the last decision is no mark. A start's write
    // overtaking a later clearing would leave "backup" or "restore" in the file.
    ASSERT_EQ(stv::loadStore(dir.path())->get().InProgress, "") << round;
  }
}
