// The engine's locks: `Mutex`, the named re-entrant lock every subsystem uses
// (the frame lock "g_pBufferMutex", "JobManager", "TermMutex" and the rest), and
// the exclusive slim lock (`SRWLock`) of the memory manager's pools and tables.
// A `Mutex` is a re-entrant lock held in the object itself (a word of state,
// the owning thread and its depth), so that taking a free lock is one atomic
// exchange; its name documents what it guards and is not used otherwise. A
// contended `Mutex` spins briefly before it sleeps, because most of the
// engine's critical sections are a few instructions long. An `SRWLock` is
// constant-initialised, so it can be used from static initialisers before main.
#pragma once

#include <atomic>
#include <cstdint>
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
  // Kept for the callers that name their locks; every lock is ready from
  // construction (a zeroed one too).
  void Init(const char* name);
  // Enters the lock (re-entrant for the owning thread); always true.
  bool Lock();
  // Leaves one level of the owning thread's holds; from a thread that does not
  // hold the lock, nothing.
  void Unlock();
  // The lock must not be held; it stays usable.
  void Destroy();
  // Favours the first thread to take the lock: while no other thread has
  // wanted it, that thread takes and leaves it without an atomic
  // read-modify-write (the cost that dominates a short critical section).
  // The first time another thread wants the lock, that thread fences every
  // thread of the process (os::FenceOtherThreads), waits out the favoured
  // hold if there is one, and from then on the lock works as any other.
  // Call it before the lock is shared; without the fence it does nothing.
  void FavourFirstHolder();
  // Lock's favoured hold alone, for a short section with nothing else to
  // call: true when the calling thread, the favoured one holding nothing,
  // now holds the lock that way (LeaveFavoured ends it); false, with
  // nothing taken, for every other case (Lock then decides).
  bool TryFavoured();
  void LeaveFavoured() { m_favouredIn.store(0, std::memory_order_release); }

 private:
  // Takes the state word (after the favour is claimed or revoked), and
  // leaves it.
  bool LockWord(const void* self);
  void UnlockWord();
  void LockContended();
  // True when self is (or now becomes) the favoured thread; any other thread
  // revokes the favouring and waits out the favoured hold.
  bool ClaimFavour(const void* self);
  // The favoured thread, holding nothing, takes its favoured hold: true, or
  // false with nothing taken once the favouring is off.
  bool TakeFavouredHold();

  // The favouring: off, on (the first holder is named by m_favoured), or
  // given up (revoking until the fence and the wait are done).
  enum : uint32_t { kFavourOff, kFavourOn, kFavourRevoking, kFavourRevoked };
  std::atomic<uint32_t> m_favour{kFavourOff};
  std::atomic<const void*> m_favoured{nullptr};
  // Keeps m_favouredIn 64 bytes from m_favour, so never on its cache line: a
  // favoured Lock stores the one and then reads the other, and that pair
  // within one line measured slower here. Padding rather than
  // alignment, since locks live inside blocks of any alignment.
  char m_apart[48]{};
  // The favoured thread's holds without the state word (nested ones counted),
  // or 1 while it checks whether it may take one; only that thread writes it.
  // A favoured thread holds the lock either this way or by the state word,
  // never both.
  std::atomic<uint32_t> m_favouredIn{0};

  // 0 free, 1 held, 2 held with a thread asleep waiting for it.
  std::atomic<uint32_t> m_state{0};
  // The holder's mark (ThreadMark), null while free. Only the holder writes
  // it, so a thread that reads its own mark holds the lock.
  std::atomic<const void*> m_owner{nullptr};
  int32_t m_depth = 0;  // the holder's nested holds; only the holder touches it
};

// A per-thread address that tells the threads apart.
inline const void* Mutex_ThreadMark() {
  static thread_local const char mark = 0;
  return &mark;
}

// A favoured hold is two ordinary accesses in a Dekker pattern: the favoured
// thread announces itself, then checks the favouring is still on. A revoking
// thread stores in the reverse order with a fence of every thread in between,
// so either it sees the announcement (and waits for the hold to end) or the
// favoured thread sees the revocation (and takes the state word like every
// thread). This side only needs the compiler's order. The favouring is read
// once, after the announcement: a favoured thread that announces itself while
// the favouring is off withdraws at once, which a revoking thread waits out
// as it waits out any hold, and the common case (favouring on) pays for one
// load of the word rather than two.
inline bool Mutex::TakeFavouredHold() {
  m_favouredIn.store(1, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (m_favour.load(std::memory_order_relaxed) == kFavourOn) return true;
  m_favouredIn.store(0, std::memory_order_release);
  return false;
}

// Taking and leaving a lock this thread holds, or a favoured one, is a few
// plain accesses: inline, since every map built-in takes "DsMutex".
inline bool Mutex::Lock() {
  const void* self = Mutex_ThreadMark();
  if (m_favoured.load(std::memory_order_relaxed) == self) {
    const uint32_t in = m_favouredIn.load(std::memory_order_relaxed);
    if (in != 0) {  // within its own favoured hold
      m_favouredIn.store(in + 1, std::memory_order_relaxed);
      return true;
    }
    if (TakeFavouredHold()) return true;
  }
  if (m_owner.load(std::memory_order_relaxed) == self) {
    ++m_depth;
    return true;
  }
  return LockWord(self);
}

inline bool Mutex::TryFavoured() {
  return m_favoured.load(std::memory_order_relaxed) == Mutex_ThreadMark() &&
         m_favouredIn.load(std::memory_order_relaxed) == 0 && TakeFavouredHold();
}

inline void Mutex::Unlock() {
  // Only the holder leaves: an unmatched Unlock from any other thread (or of
  // a free lock) must not release a hold it does not own.
  const void* self = Mutex_ThreadMark();
  if (m_favoured.load(std::memory_order_relaxed) == self) {
    const uint32_t in = m_favouredIn.load(std::memory_order_relaxed);
    if (in != 0) {
      m_favouredIn.store(in - 1, std::memory_order_release);
      return;
    }
  }
  if (m_owner.load(std::memory_order_relaxed) != self) return;
  if (--m_depth > 0) return;
  m_owner.store(nullptr, std::memory_order_relaxed);
  UnlockWord();
}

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
