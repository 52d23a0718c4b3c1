// Job manager: worker count, token life, dependency order, ring growth, main-
// thread jobs within the budget, and idle workers giving up their threads.
#include "runner/job_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/runner_state.h"
#include "platform/os/os.h"
#include "support/test_values.h"

namespace {

using testvalues::RaisedCapture;

std::mutex g_orderLock;
std::vector<int> g_order;
void RecordOrder(void* data) {
  std::lock_guard<std::mutex> guard(g_orderLock);
  g_order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(data)));
}
void* Tag(int n) { return reinterpret_cast<void*>(static_cast<intptr_t>(n)); }

void WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 5000 && !done(); ++i) os::SleepMicros(1000);
}

TEST(JobManager, PoolIsHardwareThreadsMinusTwoAtLeastOne) {
  JobManager jobs;
  int expected = CThread_HardwareConcurrency() - 2;
  EXPECT_EQ(jobs.WorkerCount(), expected < 1 ? 1 : expected);
  EXPECT_EQ(jobs.SubmitTask(nullptr, nullptr, -1, nullptr, 0, false), -1);
}

TEST(JobManager, TokenLeavesTheTableAtCountOneAndBadReleasesRaise) {
  JobManager jobs(1);
  int32_t a = jobs.CreateTaskToken();
  int32_t b = jobs.CreateTaskToken();
  EXPECT_EQ(b, a + 1);
  jobs.AcquireTaskToken(a);
  jobs.ReleaseTaskToken(a);
  EXPECT_TRUE(jobs.TokenExists(a));
  jobs.ReleaseTaskToken(a);
  EXPECT_FALSE(jobs.TokenExists(a));
  RaisedCapture raised;
  jobs.ReleaseTaskToken(a);
  jobs.AcquireTaskToken(777);
  ASSERT_EQ(raised.messages.size(), 2u);
  EXPECT_EQ(raised.messages[0], "JobManager::ReleaseTaskToken() - token 0 doesn't exist\n");
  EXPECT_EQ(raised.messages[1], "JobManager::AcquireTaskToken() - token 777 doesn't exist\n");
}

TEST(JobManager, MainThreadJobsRunInOrderAndDependentJobWaitsForTheToken) {
  g_order.clear();
  JobManager jobs(1);
  int32_t token = jobs.CreateTaskToken();
  int32_t never = 12345;  // a token that never existed blocks nothing
  jobs.SubmitTask(&RecordOrder, Tag(9), -1, &token, 1, true);   // blocked until the token goes
  jobs.SubmitTask(&RecordOrder, Tag(1), token, nullptr, 0, true);
  jobs.SubmitTask(&RecordOrder, Tag(2), -1, &never, 1, true);
  jobs.SubmitTask(&RecordOrder, Tag(3), token, nullptr, 0, true);
  jobs.RunMainThreadJobs(100000);
  // The creator still holds its reference: the dependent job stays queued.
  EXPECT_EQ(g_order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(jobs.Worker(-1)->Queued(), 1);
  jobs.ReleaseTaskToken(token);
  jobs.RunMainThreadJobs(100000);
  EXPECT_EQ(g_order, (std::vector<int>{1, 2, 3, 9}));
}

TEST(JobManager, BlockedHeadKeepsItsTurnAndTakesThePlaceOfTheJobThatPassed) {
  g_order.clear();
  JobManager jobs(1);
  JobWorker* w = jobs.Worker(-1);
  int32_t token = jobs.CreateTaskToken();
  jobs.SubmitTask(&RecordOrder, Tag(1), -1, &token, 1, true);
  jobs.SubmitTask(&RecordOrder, Tag(2), -1, nullptr, 0, true);
  jobs.SubmitTask(&RecordOrder, Tag(3), -1, nullptr, 0, true);
  EXPECT_TRUE(w->RunOneJob());  // 2 passes 1; 1 moves into 2's slot
  jobs.ReleaseTaskToken(token);
  EXPECT_TRUE(w->RunOneJob());
  EXPECT_TRUE(w->RunOneJob());
  EXPECT_EQ(g_order, (std::vector<int>{2, 1, 3}));
}

TEST(JobManager, RingOfEightGrowsToSixteenOnTheEighthJobAndKeepsOrderAcrossTheWrap) {
  g_order.clear();
  JobManager jobs(1);
  JobWorker* w = jobs.Worker(-1);
  // Wrap the ring first: head and tail move to 5.
  for (int i = 0; i < 5; ++i) jobs.SubmitTask(&RecordOrder, Tag(100 + i), -1, nullptr, 0, true);
  for (int i = 0; i < 5; ++i) w->RunOneJob();
  g_order.clear();
  for (int i = 0; i < 7; ++i) jobs.SubmitTask(&RecordOrder, Tag(i), -1, nullptr, 0, true);
  EXPECT_EQ(w->Capacity(), 8);
  jobs.SubmitTask(&RecordOrder, Tag(7), -1, nullptr, 0, true);
  EXPECT_EQ(w->Capacity(), 16);
  EXPECT_EQ(w->HighWater(), 8);
  while (w->Queued() > 0) w->RunOneJob();
  EXPECT_EQ(g_order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// A fake clock for the budget: every read advances 1 ms.
std::atomic<int64_t> g_fake{0};
int64_t FakeNow() { return g_fake.fetch_add(1000) + 1000; }

TEST(JobManager, MainThreadJobsStopAtTheDeadline) {
  g_order.clear();
  os::SetFakeClock(&FakeNow);
  JobManager jobs(1);
  for (int i = 0; i < 10; ++i) jobs.SubmitTask(&RecordOrder, Tag(i), -1, nullptr, 0, true);
  int64_t left = jobs.RunMainThreadJobs(3500);
  os::SetFakeClock(nullptr);
  EXPECT_GE(jobs.Worker(-1)->Queued(), 6);  // a few ran, the rest waits for the next frame
  EXPECT_LT(jobs.Worker(-1)->Queued(), 10);
  EXPECT_EQ(left, 0);
}

std::atomic<int> g_ran{0};
void Count(void*) { g_ran.fetch_add(1); }

TEST(JobManager, PoolJobsRunOnWorkerThreadsAndFinalJobWaitsForTheGroup) {
  g_ran = 0;
  g_order.clear();
  JobManager jobs(3);
  int32_t token = jobs.CreateTaskToken();
  for (int i = 0; i < 200; ++i) jobs.SubmitTask(&Count, nullptr, token, nullptr, 0, false);
  jobs.ReleaseTaskToken(token);
  jobs.SubmitTask(&RecordOrder, Tag(200), -1, &token, 1, false);
  WaitUntil([&] {
    std::lock_guard<std::mutex> guard(g_orderLock);
    return !g_order.empty();
  });
  EXPECT_EQ(g_ran.load(), 200);  // every holder ran before the final job
  EXPECT_FALSE(jobs.TokenExists(token));
}

TEST(JobManager, WorkerStartsOnDemandAndIsReapedAfterItsThreadExits) {
  g_ran = 0;
  JobManager jobs(1);
  JobWorker* w = jobs.Worker(0);
  EXPECT_EQ(w->State(), kJobWorkerNoThread);
  jobs.SubmitTask(&Count, nullptr, -1, nullptr, 0, false);
  WaitUntil([&] { return g_ran.load() == 1 && w->State() == kJobWorkerIdle; });
  EXPECT_TRUE(w->HasThread());
  w->StopThread();
  EXPECT_FALSE(w->HasThread());
  // The next submission starts a new thread.
  jobs.SubmitTask(&Count, nullptr, -1, nullptr, 0, false);
  WaitUntil([&] { return g_ran.load() == 2; });
  EXPECT_EQ(g_ran.load(), 2);
}

// A clock that moves 10 seconds per read: a worker's first idle look finds its
// idle time spent and decides to stop. The read taken for that decision (the
// second read on the worker's thread after its first job) queues a job, the
// latest moment a job can arrive before the worker commits; that job must run.
// Other threads of the process (the collector's) read the clock too: only the
// worker's reads count.
struct StopRace {
  std::atomic<int64_t> now{0};
  std::atomic<int> workerReads{0};
  std::atomic<bool> armed{false};
  std::atomic<std::thread::id> worker{};
  std::atomic<JobManager*> jobs{nullptr};
};
StopRace g_race;

void NoteWorker(void*) {
  g_race.worker.store(std::this_thread::get_id());
  g_ran.fetch_add(1);
}

int64_t RacingClock() {
  if (g_race.armed.load() && std::this_thread::get_id() == g_race.worker.load() &&
      g_race.workerReads.fetch_add(1) == 1) {
    g_race.armed.store(false);
    g_race.jobs.load()->SubmitTask(&Count, nullptr, -1, nullptr, 0, false);
  }
  return g_race.now.fetch_add(kJobWorkerIdleStopMicros) + kJobWorkerIdleStopMicros;
}

TEST(JobManager, JobQueuedWhileItsWorkerDecidesToStopStillRuns) {
  g_ran = 0;
  g_race.workerReads = 0;
  g_race.worker = std::thread::id();
  os::SetFakeClock(&RacingClock);
  {
    JobManager jobs(1);
    g_race.jobs = &jobs;
    g_race.armed = true;
    jobs.SubmitTask(&NoteWorker, nullptr, -1, nullptr, 0, false);
    WaitUntil([&] { return g_ran.load() == 2; });
    EXPECT_EQ(g_ran.load(), 2);
    EXPECT_FALSE(g_race.armed.load());
    // A job after the stop is run by a new thread.
    WaitUntil([&] { return jobs.Worker(0)->State() == kJobWorkerExited; });
    jobs.SubmitTask(&Count, nullptr, -1, nullptr, 0, false);
    WaitUntil([&] { return g_ran.load() == 3; });
    EXPECT_EQ(g_ran.load(), 3);
    g_race.armed = false;
  }
  os::SetFakeClock(nullptr);
  g_race.jobs = nullptr;
}


// Jobs that submit their successor keep every worker busy. Destroying the
// manager then meets a job that submits to the worker being joined (which
// waited on the joining thread's lock for ever) or to a worker already freed.
std::atomic<JobManager*> g_chainJobs{nullptr};
std::atomic<int> g_chainRuns{0};
void Chain(void* tag) {
  g_chainRuns.fetch_add(1);
  g_chainJobs.load()->SubmitTask(&Chain, tag, -1, nullptr, 0, false);
}

TEST(JobManager, DestroyingTheManagerWhileJobsSubmitJobsJoinsEveryWorker) {
  for (int round = 0; round < 20; ++round) {
    g_chainRuns = 0;
    auto* jobs = new JobManager(4);
    g_chainJobs = jobs;
    for (int i = 0; i < 8; ++i) jobs->SubmitTask(&Chain, Tag(i), -1, nullptr, 0, false);
    WaitUntil([&] { return g_chainRuns.load() >= 2000; });
    ASSERT_GE(g_chainRuns.load(), 2000);
    delete jobs;  // hung, or touched a freed worker, before every thread was joined first
  }
  g_chainJobs = nullptr;
}

TEST(JobManager, ShutDownWorkerRefusesJobsAndStartsNoThread) {
  g_ran = 0;
  JobManager jobs(1);
  JobWorker* w = jobs.Worker(0);
  jobs.SubmitTask(&Count, nullptr, -1, nullptr, 0, false);
  WaitUntil([&] { return g_ran.load() == 1; });
  w->Shutdown();
  const int32_t token = jobs.CreateTaskToken();
  EXPECT_EQ(jobs.SubmitTask(&Count, nullptr, token, nullptr, 0, false), -1);
  EXPECT_FALSE(w->HasThread());
  EXPECT_EQ(w->Queued(), 0);
  jobs.ReleaseTaskToken(token);
  EXPECT_FALSE(jobs.TokenExists(token));  // a refused job holds no reference
}

// Completions on threads of their own submit while shutdown destroys the
// manager: they reach it whole or find none.
TEST(JobManager, SubmissionsFromAnotherThreadWhileTheManagerIsReplaced) {
  g_ran = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  std::atomic<int> refused{0};
  std::thread submitter([&] {
    while (!stop.load()) (JobManager_Submit(&Count, nullptr, -1) >= 0 ? accepted : refused).fetch_add(1);
  });
  WaitUntil([&] { return refused.load() > 0; });
  for (int i = 0; i < 100; ++i) JobManager_Create(2);
  WaitUntil([&] { return accepted.load() > 0; });
  JobManager_Destroy();
  const int before = refused.load();
  WaitUntil([&] { return refused.load() > before; });
  stop = true;
  submitter.join();
  EXPECT_GT(accepted.load(), 0);
  EXPECT_GT(refused.load(), before);  // none once it is destroyed
  EXPECT_EQ(JobManager_Get(), nullptr);
}

// Work queued when the manager goes is done, not dropped: a pool job waiting
// on a token held by a main-thread job runs once that job has run.
TEST(JobManager, JobsStillQueuedRunWhenTheManagerIsDestroyed) {
  g_ran = 0;
  g_order.clear();
  {
    JobManager jobs(1);
    const int32_t token = jobs.CreateTaskToken();
    jobs.SubmitTask(&RecordOrder, Tag(2), -1, &token, 1, false);
    for (int i = 0; i < 3; ++i) jobs.SubmitTask(&Count, nullptr, -1, nullptr, 0, true);
    jobs.SubmitTask(&RecordOrder, Tag(1), token, nullptr, 0, true);
    jobs.ReleaseTaskToken(token);  // the main-thread job holds it now
  }
  EXPECT_EQ(g_ran.load(), 3);
  std::lock_guard<std::mutex> guard(g_orderLock);
  EXPECT_EQ(g_order, (std::vector<int>{1, 2}));
}

}  // namespace
