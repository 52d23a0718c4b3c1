// Named re-entrant locks on one atomic word, with a short spin before sleeping.
#include "base/mutex.h"

#include <thread>

namespace {

// Attempts on a contended lock before the thread sleeps in the kernel. The
// engine's critical sections are mostly short, so the owner usually leaves within
// this many pauses, and a sleep plus wake-up costs far more than the spin.
constexpr int kMutexSpinCount = 1024;

// Spinning only helps when the owner can run at the same time as the spinner.
bool CanSpin() {
  static const bool multiCore = std::thread::hardware_concurrency() > 1;
  return multiCore;
}

// A per-thread address that tells the threads apart.
const void* ThreadMark() {
  thread_local const char mark = 0;
  return &mark;
}

}  // namespace

Mutex* Mutex::Create(const char* name) {
  Mutex* m = new Mutex();
  m->Init(name);
  return m;
}

void Mutex::Init(const char* /*name*/) {}

bool Mutex::Lock() {
  const void* self = ThreadMark();
  if (m_owner.load(std::memory_order_relaxed) == self) {
    ++m_depth;
    return true;
  }
  uint32_t expected = 0;
  if (!m_state.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
    LockContended();
  }
  m_owner.store(self, std::memory_order_relaxed);
  m_depth = 1;
  return true;
}

void Mutex::LockContended() {
  if (CanSpin()) {
    for (int i = 0; i < kMutexSpinCount; ++i) {
      uint32_t expected = 0;
      if (m_state.load(std::memory_order_relaxed) == 0 &&
          m_state.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
      __builtin_ia32_pause();
    }
  }
  // Marked as waited for: whoever leaves it next wakes a sleeper. A thread
  // that takes it this way keeps the mark, which at worst costs one needless
  // wake-up.
  while (m_state.exchange(2, std::memory_order_acquire) != 0) m_state.wait(2, std::memory_order_relaxed);
}

void Mutex::Unlock() {
  // Only the holder leaves: an unmatched Unlock from any other thread (or of
  // a free lock) must not release a hold it does not own.
  if (m_owner.load(std::memory_order_relaxed) != ThreadMark()) return;
  if (--m_depth > 0) return;
  m_owner.store(nullptr, std::memory_order_relaxed);
  if (m_state.exchange(0, std::memory_order_release) == 2) m_state.notify_one();
}

void Mutex::Destroy() {}
