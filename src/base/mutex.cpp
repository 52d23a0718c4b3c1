// Named re-entrant locks on one atomic word, with a short spin before sleeping.
#include "base/mutex.h"

#include <thread>

#include "platform/os/os.h"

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

}  // namespace

Mutex* Mutex::Create(const char* name) {
  Mutex* m = new Mutex();
  m->Init(name);
  return m;
}

void Mutex::Init(const char* /*name*/) {}

void Mutex::FavourFirstHolder() {
  if (os::CanFenceOtherThreads()) m_favour.store(kFavourOn, std::memory_order_relaxed);
}

// Claims the favour for self when no thread has it yet. Any other thread
// gives the favouring up, once: it stores the revocation, fences every thread
// and waits until the favoured thread holds nothing by it. After that a
// thread only waits out the favoured thread's brief check that finds the
// favouring gone, without writing to the lock.
bool Mutex::ClaimFavour(const void* self) {
  const void* favoured = m_favoured.load(std::memory_order_relaxed);
  if (favoured == nullptr &&
      m_favoured.compare_exchange_strong(favoured, self, std::memory_order_relaxed, std::memory_order_relaxed)) {
    return true;
  }
  if (favoured == self) return true;
  const bool revoking = m_favour.load(std::memory_order_acquire) != kFavourRevoked;
  if (revoking) {
    m_favour.store(kFavourRevoking, std::memory_order_relaxed);
    os::FenceOtherThreads();
  }
  // A favoured hold that began before the fence runs to its end.
  for (int i = 0; m_favouredIn.load(std::memory_order_acquire) != 0; ++i) {
    if (i < kMutexSpinCount) {
      __builtin_ia32_pause();
    } else {
      os::SleepMicros(50);
    }
  }
  if (revoking) m_favour.store(kFavourRevoked, std::memory_order_release);
  return false;
}

bool Mutex::LockWord(const void* self) {
  // A favouring lock not (or no longer) favouring this thread: the first
  // holder claims the favour, any other thread revokes it.
  if (m_favour.load(std::memory_order_relaxed) != kFavourOff && m_favoured.load(std::memory_order_relaxed) != self &&
      ClaimFavour(self)) {
    return Lock();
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

void Mutex::UnlockWord() {
  if (m_state.exchange(0, std::memory_order_release) == 2) m_state.notify_one();
}

void Mutex::Destroy() {}
