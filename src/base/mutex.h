// The engine's locks: `Mutex`, the named re-entrant lock every subsystem uses
// (the frame lock "g_pBufferMutex", "JobManager", "TermMutex" and the rest), and
// the exclusive slim lock (`SRWLock`) of the memory manager's pools and tables.
// A `Mutex` owns one heap-allocated re-entrant lock; its name documents what it
// guards and is not used otherwise. A contended `Mutex` spins briefly before it
// sleeps, because most of the engine's critical sections are a few instructions
// long. An `SRWLock` is constant-initialised, so it can be used from static
// initialisers before main.
#pragma once

#include <mutex>

class Mutex {
 public:
  Mutex() = default;
  explicit Mutex(const char* name) { Init(name); }
  ~Mutex() { Destroy(); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // A new lock, ready to use; the caller deletes it.
  static Mutex* Create(const char* name);
  // Allocates and initialises the lock of an object built without one; an
  // initialised lock is left as it is.
  void Init(const char* name);
  // Enters the lock (re-entrant for the owning thread); always true. The lock
  // must have been initialised.
  bool Lock();
  // Leaves one level of the owning thread's holds.
  void Unlock();
  // Frees the lock (which must not be held); the object may be initialised again.
  void Destroy();

 private:
  std::recursive_mutex* m_lock = nullptr;  // null until Init
};

// Exclusive-only slim lock; never re-entrant.
struct SRWLock {
  std::mutex m;
};

inline void SRWLock_Lock(SRWLock* lock) { lock->m.lock(); }
inline void SRWLock_Unlock(SRWLock* lock) { lock->m.unlock(); }

// Scope guard of a `Mutex`.
class MutexGuard {
 public:
  explicit MutexGuard(Mutex* m) : m_mutex(m) { m_mutex->Lock(); }
  ~MutexGuard() { m_mutex->Unlock(); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  Mutex* m_mutex;
};

// Scope guard of an `SRWLock`.
class SRWGuard {
 public:
  explicit SRWGuard(SRWLock* l) : m_lock(l) { SRWLock_Lock(m_lock); }
  ~SRWGuard() { SRWLock_Unlock(m_lock); }
  SRWGuard(const SRWGuard&) = delete;
  SRWGuard& operator=(const SRWGuard&) = delete;

 private:
  SRWLock* m_lock;
};
