// Named re-entrant locks over std::recursive_mutex.
#include "runner/mutex.h"

// Wraps a heap-held recursive mutex: its holder may lock again, with one Unlock per Lock. Init
// must come before Lock.
Mutex* Mutex::Create(const char* name) {
  Mutex* m = new Mutex();
  m->Init(name);
  return m;
}

void Mutex::Init(const char* /*name*/) {
  if (!m_lock) m_lock = new std::recursive_mutex();
}

bool Mutex::Lock() {
  m_lock->lock();
  return true;
}

void Mutex::Unlock() { m_lock->unlock(); }

void Mutex::Destroy() {
  delete m_lock;
  m_lock = nullptr;
}
