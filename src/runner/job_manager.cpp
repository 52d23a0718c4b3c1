// Job manager, job workers and task tokens.
#include "runner/job_manager.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/console.h"
#include "core/error.h"
#include "runner/timing.h"

struct Job {
  int64_t id;
  JobRoutine routine;
  void* userData;
  int32_t heldToken;     // -1 none
  int32_t* deps;         // owned copy of the submitter's list, or null
  int32_t depCount;
};

struct JobManager::TokenTable {
  std::unordered_map<int32_t, uint32_t> counts;  // token id -> reference count
};

namespace {
std::atomic<int64_t> g_nextJobId{0};
// Read by any thread that submits (decoder and HTTP completions among them).
std::atomic<JobManager*> g_jobManager{nullptr};
// Held shared while a submission from any thread uses the manager, and
// exclusively while the manager is taken out, so none is freed under a
// submission.
std::shared_mutex g_jobManagerUse;
}  // namespace

// ================================================================ worker

JobWorker::JobWorker(JobManager* manager, int32_t index, bool autoStart)
    : m_manager(manager), m_autoStart(autoStart), m_index(index) {
  m_capacity = kJobRingInitialCapacity;
  m_ring = new Job*[m_capacity]();
}

JobWorker::~JobWorker() {
  Shutdown();
  while (m_queued.load() > 0) {
    Job* job = m_ring[m_head];
    m_head = (m_head + 1) % m_capacity;
    m_queued.fetch_sub(1);
    delete[] job->deps;
    delete job;
  }
  delete[] m_ring;
}

void JobWorker::StartThreadLocked() {
  CThread* old = m_thread.load();
  if (old != nullptr) {
    g_pDebugConsole->Output("Job worker thread %d being restarted incorrectly\n", m_index);
    old->RequestStop();
    old->Join();
    old->Close();
    delete old;
    m_thread.store(nullptr);
  }
  CThread* thread = new CThread();
  thread->SetPassSelf(true);
  m_thread.store(thread);
  m_state.store(kJobWorkerRunning);
  m_lastJobEnd = Timing_Time();
  if (!thread->Start(&JobWorker::ThreadMain, this, "Job Worker Thread", kThreadPriorityNormal)) {
    // Stays without a thread; the next submission tries again.
    m_thread.store(nullptr);
    delete thread;
    m_state.store(kJobWorkerNoThread);
  }
}

void JobWorker::JoinStoppedThreadLocked() {
  CThread* thread = m_thread.load();
  if (thread != nullptr) {
    thread->Join();
    thread->Close();
    delete thread;
    m_thread.store(nullptr);
  }
  m_state.store(kJobWorkerNoThread);
}

void JobWorker::ReapExitedThread() {
  MutexGuard control(&m_controlLock);
  if (m_shutDown || m_state.load() != kJobWorkerExited) return;  // Shutdown joins it
  JoinStoppedThreadLocked();
  // Nothing can be queued behind a stop decision, but a queued job never
  // waits for the next submission to get a thread.
  if (m_queued.load() > 0 && m_autoStart) StartThreadLocked();
}

void JobWorker::StopThread() {
  MutexGuard control(&m_controlLock);
  CThread* thread = m_thread.load();
  if (thread == nullptr) return;
  thread->RequestStop();
  thread->Join();
  thread->Close();
  delete thread;
  m_thread.store(nullptr);
  m_state.store(kJobWorkerNoThread);
}

void JobWorker::Shutdown() {
  CThread* thread = nullptr;
  {
    MutexGuard control(&m_controlLock);
    m_shutDown = true;
    thread = m_thread.load();
  }
  if (thread == nullptr) return;
  // Joined without the control lock: the running job may be submitting to
  // this worker, and AddJob takes that lock before it sees the flag.
  thread->RequestStop();
  thread->Join();
  MutexGuard control(&m_controlLock);
  thread->Close();
  delete thread;
  m_thread.store(nullptr);
  m_state.store(kJobWorkerNoThread);
}

int64_t JobWorker::AddJob(JobRoutine routine, void* userData, int32_t heldToken, const int32_t* deps,
                          int32_t depCount) {
  MutexGuard control(&m_controlLock);
  if (m_shutDown) return -1;
  Job* job = new Job{g_nextJobId.fetch_add(1), routine, userData, -1, nullptr, 0};
  // Read now: once queued the job may run and be freed on its worker.
  const int64_t id = job->id;
  if (heldToken >= 0) {
    job->heldToken = heldToken;
    m_manager->AcquireTaskToken(heldToken);
  }
  if (deps != nullptr && depCount > 0) {
    job->deps = new int32_t[depCount];
    std::memcpy(job->deps, deps, sizeof(int32_t) * size_t(depCount));
    job->depCount = depCount;
  }

  if (m_state.load() == kJobWorkerExited) JoinStoppedThreadLocked();
  CThread* thread = m_thread.load();
  // The worker decides to stop holding its wait-block lock, after it looked
  // at the ring (Step). Queuing under the same lock leaves two cases: the
  // worker has not decided yet and will find the job, or it has decided and
  // is replaced by a new thread here.
  if (thread != nullptr) thread->Lock();
  {
    MutexGuard ring(&m_ringLock);
    if (m_queued.load() >= m_capacity - 1) {
      int32_t oldCapacity = m_capacity;
      int32_t newCapacity = oldCapacity == 0 ? 2 : oldCapacity * 2;
      Job** grown = new Job*[newCapacity]();
      std::memcpy(grown, m_ring, sizeof(Job*) * size_t(oldCapacity));
      if (m_tail < m_head) {
        // The wrapped front part moves behind the old end.
        std::memcpy(grown + oldCapacity, m_ring, sizeof(Job*) * size_t(m_tail));
        std::memset(grown, 0, sizeof(Job*) * size_t(m_tail));
        m_tail += oldCapacity;
      }
      delete[] m_ring;
      m_ring = grown;
      m_capacity = newCapacity;
    }
    m_ring[m_tail] = job;
    m_tail = (m_tail + 1) % m_capacity;
    int32_t queued = m_queued.fetch_add(1) + 1;
    if (queued > m_highWater) m_highWater = queued;
  }
  if (thread != nullptr) {
    const int32_t state = m_state.load();
    const bool stopping = state == kJobWorkerStopping || state == kJobWorkerExited;
    if (state == kJobWorkerIdle) thread->Signal();
    thread->Unlock();
    if (stopping) {
      // The stop was asked for already: the thread ends without another look.
      JoinStoppedThreadLocked();
      StartThreadLocked();
    }
  } else if (m_autoStart) {
    StartThreadLocked();
  }
  return id;
}

bool JobWorker::RunOneJob() {
  Job* job = nullptr;
  {
    MutexGuard ring(&m_ringLock);
    int32_t queued = m_queued.load();
    if (queued == 0) return true;
    int32_t slot = m_head;
    int32_t found = -1;
    for (int32_t i = 0; i < queued; ++i, slot = (slot + 1) % m_capacity) {
      Job* candidate = m_ring[slot];
      bool blocked = false;
      for (int32_t d = 0; d < candidate->depCount && !blocked; ++d) {
        blocked = m_manager->TokenExists(candidate->deps[d]);
      }
      if (!blocked) {
        found = slot;
        break;
      }
    }
    if (found < 0) return false;
    job = m_ring[found];
    // The head job takes the place of the job that passes it.
    if (found != m_head) m_ring[found] = m_ring[m_head];
    m_ring[m_head] = nullptr;
    m_head = (m_head + 1) % m_capacity;
    m_queued.fetch_sub(1);
  }
  m_currentJob.store(job->id);
  job->routine(job->userData);
  if (job->heldToken != -1) m_manager->ReleaseTaskToken(job->heldToken);
  m_currentJob.store(-1);
  delete[] job->deps;
  delete job;
  return true;
}

void JobWorker::Step() {
  CThread* thread = m_thread.load();
  if (m_queued.load() > 0) {
    m_state.store(kJobWorkerRunning);
    const bool ran = RunOneJob();
    if (thread != nullptr) {
      if (ran) {
        m_lastJobEnd = Timing_Time();
      } else {
        Timing_Sleep(kJobWorkerBlockedSleepMicros, false);
      }
    }
    return;
  }
  if (thread == nullptr) {
    // The main-thread worker only notes that it is idle.
    MutexGuard ring(&m_ringLock);
    if (m_queued.load() == 0) m_state.store(kJobWorkerIdle);
    return;
  }
  // The stop decision is taken under the wait-block lock that AddJob queues
  // under, and the ring is looked at after the clock: a job queued up to the
  // decision keeps the thread.
  thread->Lock();
  int64_t idleLeft = 0;
  {
    MutexGuard ring(&m_ringLock);
    const int64_t now = Timing_Time();
    if (m_queued.load() > 0) {
      thread->Unlock();
      return;
    }
    idleLeft = kJobWorkerIdleStopMicros - (now - m_lastJobEnd);
    if (idleLeft > kJobWorkerIdleStopMicros) idleLeft = kJobWorkerIdleStopMicros;  // a clock set back
    if (idleLeft <= 0) {
      m_state.store(kJobWorkerStopping);
      thread->RequestStop();
      thread->Unlock();
      return;
    }
    m_state.store(kJobWorkerIdle);
  }
  thread->Wait(idleLeft);  // drops the hold taken above
}

int64_t JobWorker::ThreadMain(void* arg) {
  CThread* thread = static_cast<CThread*>(arg);
  JobWorker* worker = static_cast<JobWorker*>(thread->UserData());
  for (;;) {
    bool stop;
    {
      MutexGuard term(thread->TermMutex());
      stop = thread->StopRequested();
    }
    if (stop) break;
    worker->Step();
  }
  worker->m_state.store(kJobWorkerExited);
  return 0;
}

// ================================================================ manager

JobManager::JobManager(int32_t workerCount) : m_tokens(new TokenTable) {
  if (workerCount <= 0) {
    workerCount = CThread_HardwareConcurrency() - 2;
    if (workerCount < 1) workerCount = 1;
  }
  m_workerCount = workerCount;
  m_workers = new JobWorker*[m_workerCount];
  for (int32_t i = 0; i < m_workerCount; ++i) m_workers[i] = new JobWorker(this, i, true);
  m_mainWorker = new JobWorker(this, -1, false);
}

JobManager::~JobManager() {
  // Every thread is joined before any worker is freed: a job still running on
  // one worker may submit to any other.
  for (int32_t i = 0; i < m_workerCount; ++i) m_workers[i]->Shutdown();
  m_mainWorker->Shutdown();
  // Jobs still queued run here rather than vanish: their owners wait for them
  // (a file read's request, an archive build's record). A job may wait on a
  // token that a job of another worker holds, so the passes go on while any
  // job ran; jobs they submit are refused and run by their submitters.
  for (bool ran = true; ran;) {
    ran = false;
    for (int32_t i = -1; i < m_workerCount; ++i) {
      JobWorker* w = Worker(i);
      while (w->Queued() > 0 && w->RunOneJob()) ran = true;
    }
  }
  for (int32_t i = 0; i < m_workerCount; ++i) delete m_workers[i];
  delete[] m_workers;
  delete m_mainWorker;
  delete m_tokens;
}

int64_t JobManager::SubmitTask(JobRoutine routine, void* userData, int32_t heldToken, const int32_t* deps,
                               int32_t depCount, bool onMainThread) {
  if (routine == nullptr) return -1;
  JobWorker* chosen = nullptr;
  if (onMainThread || m_workerCount == 0) {
    chosen = m_mainWorker;
  } else {
    int32_t candidates = m_workerCount < kJobWorkerCandidates ? m_workerCount : kJobWorkerCandidates;
    for (int32_t i = 0; i < candidates; ++i) {
      JobWorker* w = m_workers[m_workerCount <= kJobWorkerCandidates ? i : rand() % m_workerCount];
      if (w->Queued() == 0 && w->State() == kJobWorkerIdle) {
        chosen = w;
        break;
      }
      if (chosen == nullptr || w->Queued() < chosen->Queued()) chosen = w;
    }
  }
  return chosen->AddJob(routine, userData, heldToken, deps, depCount);
}

int32_t JobManager::CreateTaskToken() {
  MutexGuard guard(&m_lock);
  int32_t token = m_nextToken;
  m_nextToken = m_nextToken == INT32_MAX ? 0 : m_nextToken + 1;
  m_tokens->counts[token] = 1;
  return token;
}

void JobManager::AcquireTaskToken(int32_t token) {
  MutexGuard guard(&m_lock);
  auto it = m_tokens->counts.find(token);
  if (it == m_tokens->counts.end()) {
    Error_Raise("JobManager::AcquireTaskToken() - token %d doesn't exist\n", token);
    return;
  }
  ++it->second;
}

void JobManager::ReleaseTaskToken(int32_t token) {
  MutexGuard guard(&m_lock);
  auto it = m_tokens->counts.find(token);
  if (it == m_tokens->counts.end()) {
    Error_Raise("JobManager::ReleaseTaskToken() - token %d doesn't exist\n", token);
    return;
  }
  uint32_t count = it->second;
  if (count == 1) {
    m_tokens->counts.erase(it);
  } else if (count == 0 || count > 2147483648u) {
    Error_Raise("JobManager::ReleaseTaskToken() - token %d has invalid refcount %d - have you missed an acquire?\n",
                token, static_cast<int32_t>(count - 1));
  } else {
    it->second = count - 1;
  }
}

bool JobManager::TokenExists(int32_t token) {
  MutexGuard guard(&m_lock);
  return m_tokens->counts.count(token) != 0;
}

int64_t JobManager::RunMainThreadJobs(int64_t budgetMicros) {
  int64_t deadline = Timing_Time() + budgetMicros;
  while (m_mainWorker->Queued() > 0 && Timing_Time() < deadline) {
    m_mainWorker->Step();
  }
  if (m_workerCount > 0) m_workers[m_reapTick++ % uint64_t(m_workerCount)]->ReapExitedThread();
  int64_t left = deadline - Timing_Time();
  return left > 0 ? left : 0;
}

JobManager* JobManager_Get() { return g_jobManager.load(); }

JobManager* JobManager_Create(int32_t workerCount) {
  JobManager_Destroy();
  auto* jobs = new JobManager(workerCount);
  std::unique_lock<std::shared_mutex> use(g_jobManagerUse);
  g_jobManager.store(jobs);
  return jobs;
}

void JobManager_Destroy() {
  // Taken out first: a submission from now on finds none and its caller runs
  // the work itself. The lock is not held while the workers are joined, since
  // their jobs may submit.
  JobManager* jobs = nullptr;
  {
    std::unique_lock<std::shared_mutex> use(g_jobManagerUse);
    jobs = g_jobManager.exchange(nullptr);
  }
  delete jobs;
}

int64_t JobManager_Submit(JobRoutine routine, void* userData, int32_t heldToken) {
  std::shared_lock<std::shared_mutex> use(g_jobManagerUse);
  JobManager* jobs = g_jobManager.load();
  return jobs != nullptr ? jobs->SubmitTask(routine, userData, heldToken, nullptr, 0, false) : -1;
}
