// `CThread`: the engine's thread object. The job manager's workers, the
// collector's "GC Thread", the remote debugger's "Debugger Thread" and the audio
// library's workers run on it. Besides the thread it owns a termination lock
// ("TermMutex") and a wait block: a lock with a hold count and a condition
// variable through which the thread sleeps in `Wait` until another thread calls
// `Signal`.
//
// Stopping a thread: the owner calls `RequestStop`, then `Join`, then `Close`,
// and only then frees the object (the thread itself writes to it until it ends).
// A thread's loop checks `StopRequested` at the top of each iteration and returns
// when it is set. So that a stop cannot slip between that check and the sleep,
// a loop that sleeps checks the flag while it holds the wait block:
//
//   for (;;) {
//     self->Lock();
//     if (self->StopRequested()) { self->Unlock(); return 0; }
//     self->Wait(-1);  // drops the hold taken above
//     ...work...
//   }
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "base/mutex.h"

// Priority kinds of `CThread::Start`; any other value leaves the thread at the
// priority it inherits.
constexpr int kThreadPriorityBelowNormal = 0;
constexpr int kThreadPriorityNormal = 1;
constexpr int kThreadPriorityTimeCritical = 2;

struct CThreadWaitBlock;

class CThread {
 public:
  // Entry routine: receives the user data (or the `CThread` itself when pass-self
  // is set) and returns the thread's exit value.
  using Entry = int64_t (*)(void* arg);

  // A stopped thread with cleared flags and its "TermMutex".
  CThread();
  // Closes the object; the thread must have been joined if it still uses it.
  ~CThread();
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  // Starts the thread on `entry` with the default stack size. `name` (may be
  // null) names the thread for debuggers. `priorityKind` is one of the
  // kThreadPriority* values; a priority the system refuses is logged and the
  // thread runs anyway. False when the thread could not be created (LastError
  // holds the system's error number) or when this object has not been closed
  // since its last start.
  bool Start(Entry entry, void* userData, const char* name, int priorityKind);

  // Enters the wait block's lock (re-entrant) and counts the hold.
  void Lock();
  // Leaves one hold of the wait block's lock; ignored when the calling thread
  // holds none (for example after a Wait dropped them).
  void Unlock();
  // Sleeps until Signal or until the timeout (microseconds, truncated to whole
  // milliseconds; negative waits without limit). Every hold the calling thread
  // had on the wait block is dropped: it holds none when Wait returns.
  // 0 signalled, 1 timed out, -1 failure (no wait block: not started or closed).
  int Wait(int64_t timeoutMicros);
  // Wakes the threads sleeping in Wait; a signal with nobody waiting is lost.
  void Signal();

  // Sets the stop-requested flag under "TermMutex", then signals the thread.
  void RequestStop();
  // Waits without limit for the thread to end; nothing when there is no thread
  // or it was already joined.
  void Join();
  // Releases the thread handle (detaching a thread that was not joined) and the
  // wait block, and clears the stop-requested flag so the object may start again.
  void Close();

  // Set by the owner before Start: the entry then receives this object instead
  // of the user data.
  void SetPassSelf(bool passSelf) { m_passSelf.store(passSelf); }
  bool StopRequested() const { return m_stopRequested.load(std::memory_order_acquire); }
  bool IsRunning() const { return m_running.load(std::memory_order_acquire); }
  // True while some thread sleeps in Wait and has not been signalled.
  bool IsWaiting() const { return m_waiting.load(std::memory_order_acquire); }
  int32_t LastError() const { return m_lastError.load(); }
  // The entry's return value once the thread has ended; 0 before.
  int64_t ExitCode() const { return m_exitCode.load(std::memory_order_acquire); }
  void* UserData() const { return m_userData; }
  // The termination lock, under which owners may also read StopRequested.
  Mutex* TermMutex() { return &m_termMutex; }

 private:
  static void* Trampoline(void* self);
  void ApplyPriority();

  pthread_t m_thread{};                 // valid while m_hasThread
  bool m_hasThread = false;             // a thread was created and not yet closed
  bool m_joined = false;                // Join has collected the thread
  std::atomic<int32_t> m_lastError{0};  // errno of the failed thread creation
  std::atomic<bool> m_stopRequested{false};
  std::atomic<bool> m_running{false};  // set by Start, cleared when the entry returns
  std::atomic<bool> m_passSelf{false};
  void* m_userData = nullptr;
  Entry m_entry = nullptr;
  Mutex m_termMutex{"TermMutex"};
  std::atomic<bool> m_waiting{false};  // some thread sleeps in Wait, not yet signalled
  std::atomic<CThreadWaitBlock*> m_pWaitBlock{nullptr};  // from Start to Close
  std::atomic<int64_t> m_exitCode{0};
  int m_priorityKind = kThreadPriorityNormal;  // read by the new thread before its entry
  char m_name[16] = {};                        // thread name, cut to the kernel's 15 bytes
};

// Hardware threads of this machine (at least 1).
int CThread_HardwareConcurrency();

// Sleeps the calling thread; zero or negative returns at once.
void CThread_SleepMs(int ms);
