// CThread over pthreads: thread start with name and priority, the wait block's
// re-entrant lock and condition variable, and the stop protocol.
#include "base/cthread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/os/os.h"
#include "base/console.h"

// The wait block: a lock that the owning thread may enter several times (the
// hold count says how often), and the condition variable Wait sleeps on.
struct CThreadWaitBlock {
  std::mutex lock;
  std::condition_variable cond;
  std::atomic<std::thread::id> owner{};  // thread holding `lock`; empty when free
  std::atomic<int32_t> holds{0};         // times the owner has entered `lock`
  // Raised by every Signal that finds a sleeper; a sleeper wakes when it changes.
  // Guarded by `lock`.
  uint64_t signals = 0;
  // Threads sleeping in Wait that no Signal has woken yet. Guarded by `lock`.
  int sleepers = 0;
};

namespace {

// Nice values (Linux's per-thread priority, lower runs first) of the priority kinds.
constexpr int kNiceLowest = 19;
// The strongest priority a normal-policy thread can have. Real-time policies are
// avoided: a busy thread under them can starve the whole machine.
constexpr int kNiceTimeCritical = -20;

// Longest timed wait handed to the clock; a deadline further out would overflow
// the clock's range, and a century is as good as unlimited.
constexpr int64_t kLongestTimedWaitMs = int64_t(100) * 366 * 24 * 3600 * 1000;

// The nice value the process started with: threads of normal priority run at it.
// Read during static initialisation, before start-up changes any thread's priority.
const int g_processNice = [] {
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, 0);
  return errno == 0 ? nice : 0;
}();

}  // namespace

CThread::CThread() = default;

CThread::~CThread() { Close(); }

bool CThread::Start(Entry entry, void* userData, const char* name, int priorityKind) {
  if (m_hasThread || m_pWaitBlock.load() != nullptr) {
    m_lastError.store(EBUSY);
    return false;
  }
  if (!entry) {
    m_lastError.store(EINVAL);
    return false;
  }
  m_entry = entry;
  m_userData = userData;
  m_priorityKind = priorityKind;
  std::memset(m_name, 0, sizeof m_name);
  if (name) std::strncpy(m_name, name, sizeof m_name - 1);
  m_joined = false;
  m_exitCode.store(0);
  m_waiting.store(false);
  // The block exists before the thread does, so the entry may Wait at once.
  m_pWaitBlock.store(new CThreadWaitBlock());
  m_running.store(true, std::memory_order_release);

  int err = pthread_create(&m_thread, nullptr, &CThread::Trampoline, this);
  if (err != 0) {
    m_lastError.store(err);
    m_running.store(false, std::memory_order_release);
    delete m_pWaitBlock.exchange(nullptr);
    return false;
  }
  m_hasThread = true;
  return true;
}

void* CThread::Trampoline(void* self) {
  CThread* t = static_cast<CThread*>(self);
  if (t->m_name[0]) os::SetCurrentThreadName(t->m_name);
  t->ApplyPriority();
  void* arg = t->m_passSelf.load() ? static_cast<void*>(t) : t->m_userData;
  int64_t result = t->m_entry(arg);
  t->m_exitCode.store(result, std::memory_order_release);
  t->m_running.store(false, std::memory_order_release);
  return nullptr;
}

// Runs on the new thread, which inherited its creator's nice value.
void CThread::ApplyPriority() {
  int target;
  switch (m_priorityKind) {
    case kThreadPriorityBelowNormal:
      target = g_processNice < kNiceLowest ? g_processNice + 1 : kNiceLowest;
      break;
    case kThreadPriorityNormal:
      target = g_processNice;
      break;
    case kThreadPriorityTimeCritical:
      target = kNiceTimeCritical;
      break;
    default:
      return;
  }
  pid_t tid = gettid();
  errno = 0;
  int current = getpriority(PRIO_PROCESS, tid);
  if (errno == 0 && current == target) return;
  if (setpriority(PRIO_PROCESS, tid, target) != 0) {
    int err = errno;
    g_pReleaseConsole->Output("Thread \"%s\": priority %d refused (%s), running at the default\n",
                              m_name, m_priorityKind, std::strerror(err));
  }
}

void CThread::Lock() {
  CThreadWaitBlock* b = m_pWaitBlock.load(std::memory_order_acquire);
  if (!b) return;
  std::thread::id self = std::this_thread::get_id();
  if (b->owner.load(std::memory_order_relaxed) != self) {
    b->lock.lock();
    b->owner.store(self, std::memory_order_relaxed);
  }
  b->holds.fetch_add(1);
}

void CThread::Unlock() {
  CThreadWaitBlock* b = m_pWaitBlock.load(std::memory_order_acquire);
  if (!b) return;
  // Only the owner's own id can match, so this also rejects a thread that holds
  // nothing (its holds were dropped by Wait, or it never locked).
  if (b->owner.load(std::memory_order_relaxed) != std::this_thread::get_id()) return;
  if (b->holds.fetch_sub(1) == 1) {
    b->owner.store(std::thread::id(), std::memory_order_relaxed);
    b->lock.unlock();
  }
}

int CThread::Wait(int64_t timeoutMicros) {
  CThreadWaitBlock* b = m_pWaitBlock.load(std::memory_order_acquire);
  if (!b) return -1;
  std::unique_lock<std::mutex> held;
  if (b->owner.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    held = std::unique_lock<std::mutex>(b->lock, std::adopt_lock);
  } else {
    held = std::unique_lock<std::mutex>(b->lock);
  }
  // Drop every hold of the calling thread: the sleep releases the lock entirely,
  // and the caller holds nothing afterwards.
  b->holds.store(0);
  b->owner.store(std::thread::id(), std::memory_order_relaxed);

  const uint64_t ticket = b->signals;
  ++b->sleepers;
  m_waiting.exchange(true, std::memory_order_acq_rel);
  auto signalled = [&] { return b->signals != ticket; };

  bool woken;
  if (timeoutMicros < 0) {
    b->cond.wait(held, signalled);
    woken = true;
  } else {
    int64_t ms = timeoutMicros / 1000;
    if (ms > kLongestTimedWaitMs) ms = kLongestTimedWaitMs;
    woken = b->cond.wait_for(held, std::chrono::milliseconds(ms), signalled);
  }
  if (!woken && --b->sleepers == 0) m_waiting.exchange(false, std::memory_order_acq_rel);
  return woken ? 0 : 1;
}

void CThread::Signal() {
  CThreadWaitBlock* b = m_pWaitBlock.load(std::memory_order_acquire);
  if (!b) return;
  Lock();
  // Read under the block's lock, so only a thread that is really asleep (or on
  // its way there, holding the lock) is woken.
  if (m_waiting.load(std::memory_order_acquire)) {
    ++b->signals;
    b->sleepers = 0;
    m_waiting.exchange(false, std::memory_order_acq_rel);
    b->cond.notify_all();
  }
  Unlock();
}

void CThread::RequestStop() {
  // The flag goes up before the signal: a thread woken by it must find the flag
  // set, or it would go back to sleep with nobody left to wake it.
  {
    MutexGuard guard(&m_termMutex);
    m_stopRequested.store(true, std::memory_order_release);
  }
  Signal();
}

void CThread::Join() {
  if (!m_hasThread || m_joined) return;
  if (pthread_equal(m_thread, pthread_self())) return;  // would never return
  if (pthread_join(m_thread, nullptr) == 0) m_joined = true;
}

void CThread::Close() {
  if (m_hasThread) {
    if (!m_joined) pthread_detach(m_thread);
    m_hasThread = false;
    m_joined = false;
  }
  delete m_pWaitBlock.exchange(nullptr);
  m_waiting.store(false);
  m_stopRequested.store(false);
}

int CThread_HardwareConcurrency() { return os::HardwareConcurrency(); }

void CThread_SleepMs(int ms) {
  if (ms > 0) os::SleepMicros(int64_t(ms) * 1000);
}
