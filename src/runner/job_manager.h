// The job manager: short background jobs (image decoding, texture-group loads,
// zip work, asynchronous file and buffer reads and writes) run on a pool of
// JobWorker threads, plus one extra worker without a thread whose jobs run on
// the main thread in the idle time of the frame pacing. Task tokens are
// reference counts: a job may hold one token until it has run, and a job whose
// dependency list names tokens waits until every one of them has left the
// table. Pool workers start their thread when they first get a job and give it
// up 10 seconds after their last job; a job queued while a worker stops is
// never left behind (the decision and the queuing share one lock).
//
// One JobManager per start-up (JobManager_Create before the data file is read).
// Lock order: a worker's CThread wait-block lock, its "JobWorker" lock, then
// briefly the "JobManager" lock (tokens). Job routines run with no job-manager
// lock held and may submit further jobs.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/cthread.h"
#include "base/mutex.h"

class JobManager;

// A job's routine; called once with the user data.
using JobRoutine = void (*)(void* userData);

// Worker states.
enum JobWorkerState : int32_t {
  kJobWorkerNoThread = 0,
  kJobWorkerRunning = 1,
  kJobWorkerIdle = 2,
  kJobWorkerStopping = 3,
  kJobWorkerExited = 4,
};

// A worker gives up its thread after this long without a job: idle threads
// cost nothing while waiting, but an idle pool should not pin threads forever.
constexpr int64_t kJobWorkerIdleStopMicros = 10000000;
// How long a worker with only blocked jobs sleeps before looking again.
constexpr int64_t kJobWorkerBlockedSleepMicros = 250;
// Ring capacity of a new worker.
constexpr int32_t kJobRingInitialCapacity = 8;
// Worker choice looks at no more than this many candidates.
constexpr int32_t kJobWorkerCandidates = 8;

struct Job;

class JobWorker {
 public:
  JobWorker(JobManager* manager, int32_t index, bool autoStart);
  ~JobWorker();
  JobWorker(const JobWorker&) = delete;
  JobWorker& operator=(const JobWorker&) = delete;

  // Queues a job (the held token acquired, the dependency list copied) and
  // wakes or starts the thread; returns the job id.
  int64_t AddJob(JobRoutine routine, void* userData, int32_t heldToken, const int32_t* deps, int32_t depCount);
  // Runs the first runnable job; true when one ran or nothing was queued, false
  // when every queued job is blocked.
  bool RunOneJob();
  // One step of the worker loop: a job, or the idle bookkeeping and wait.
  void Step();
  // Joins and frees a thread that has exited (state 4 -> 0).
  void ReapExitedThread();
  // Stops and joins the thread; the next job starts a new one.
  void StopThread();
  // Stops and joins the thread for good: from here on AddJob refuses jobs
  // (-1) and no thread starts again. The join runs without the control lock,
  // so a job still running may submit (and be refused) instead of waiting on
  // the worker that is joining it.
  void Shutdown();

  int32_t Queued() const { return m_queued.load(); }
  int32_t State() const { return m_state.load(); }
  int32_t Index() const { return m_index; }
  int32_t Capacity() const { return m_capacity; }
  int32_t HighWater() const { return m_highWater; }
  int64_t CurrentJob() const { return m_currentJob.load(); }
  bool HasThread() const { return m_thread.load() != nullptr; }

 private:
  static int64_t ThreadMain(void* self);
  // Both with m_controlLock held.
  void StartThreadLocked();
  // Joins and frees a thread that was asked to stop; state 0.
  void JoinStoppedThreadLocked();

  JobManager* m_manager;
  bool m_autoStart;                          // pool workers; the main-thread worker has no thread
  std::atomic<CThread*> m_thread{nullptr};   // null while the worker has none
  Job** m_ring = nullptr;                    // queued jobs [head, tail) modulo capacity
  int32_t m_head = 0;
  int32_t m_tail = 0;
  std::atomic<int32_t> m_queued{0};
  int32_t m_capacity = 0;
  int32_t m_highWater = 0;                   // most jobs ever queued at once
  int32_t m_index;                           // 0 .. count-1; -1 for the main-thread worker
  std::atomic<int32_t> m_state{kJobWorkerNoThread};
  std::atomic<int64_t> m_currentJob{-1};     // id of the running job, -1 none
  Mutex m_ringLock{"JobWorker"};             // guards the ring
  Mutex m_controlLock{"JobWorkerControl"};   // serialises starting and reaping the thread
  int64_t m_lastJobEnd = 0;                  // Timing_Time when the thread started or last ran a job
  bool m_shutDown = false;                   // under m_controlLock; set once by Shutdown
};

class JobManager {
 public:
  // Workers: hardware threads minus 2 (at least 1); workerCount > 0 overrides
  // it (tests). No thread starts here.
  explicit JobManager(int32_t workerCount = 0);
  ~JobManager();
  JobManager(const JobManager&) = delete;
  JobManager& operator=(const JobManager&) = delete;

  // Queues a job; -1 (nothing queued) for a null routine or once the manager
  // is being destroyed. heldToken >= 0 is
  // held by the job until it has run; deps lists tokens that must be gone
  // before it runs. onMainThread queues it for RunMainThreadJobs.
  int64_t SubmitTask(JobRoutine routine, void* userData, int32_t heldToken, const int32_t* deps, int32_t depCount,
                     bool onMainThread);
  // A new token with count 1.
  int32_t CreateTaskToken();
  // Adds a reference; an unknown token raises an error.
  void AcquireTaskToken(int32_t token);
  // Drops a reference; count 1 removes the token. Unknown tokens and broken
  // counts raise errors.
  void ReleaseTaskToken(int32_t token);
  // Whether the token is still in the table.
  bool TokenExists(int32_t token);
  // Runs main-thread jobs until the budget (µs) is spent, reaps one exited
  // pool thread, and returns the budget left (0 or more).
  int64_t RunMainThreadJobs(int64_t budgetMicros);

  int32_t WorkerCount() const { return m_workerCount; }
  JobWorker* Worker(int32_t index) { return index == -1 ? m_mainWorker : m_workers[index]; }

 private:
  JobWorker** m_workers = nullptr;
  int32_t m_workerCount = 0;
  JobWorker* m_mainWorker = nullptr;
  int32_t m_nextToken = 0;
  struct TokenTable;
  TokenTable* m_tokens;
  Mutex m_lock{"JobManager"};   // guards the token table and the next token id
  uint64_t m_reapTick = 0;      // picks the pool worker checked by each RunMainThreadJobs
};

// The start-up's job manager (null before JobManager_Create). Main thread:
// other threads submit through JobManager_Submit.
JobManager* JobManager_Get();
// Queues a pool job on the start-up's manager from any thread, safe against
// the manager being destroyed meanwhile; -1 when there is none (or it refuses).
int64_t JobManager_Submit(JobRoutine routine, void* userData, int32_t heldToken);
// Makes the job manager (replacing and destroying an earlier one).
JobManager* JobManager_Create(int32_t workerCount = 0);
// Stops every worker thread, runs the jobs still queued on the calling thread
// and destroys the manager.
void JobManager_Destroy();
