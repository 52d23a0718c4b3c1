// Named re-entrant locks over std::recursive_mutex, with a short spin before sleeping.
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

}  // namespace

Mutex* Mutex::Create(const char* name) {
  Mutex* m = new Mutex();
  m->Init(name);
  return m;
}

void Mutex::Init(const char* /*name*/) {
  if (!m_lock) m_lock = new std::recursive_mutex();
}

bool Mutex::Lock() {
  // try_lock also succeeds at once for the owner, so re-entry never spins.
  if (CanSpin()) {
    for (int i = 0; i < kMutexSpinCount; ++i) {
      if (m_lock->try_lock()) return true;
      __builtin_ia32_pause();
    }
  }
  m_lock->lock();
  return true;
}

void Mutex::Unlock() { m_lock->unlock(); }

void Mutex::Destroy() {
  delete m_lock;
  m_lock = nullptr;
}
