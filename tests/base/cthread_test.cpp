#include "base/cthread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <latch>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

int64_t MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Generous bound for work that blocks only through a fault (a deadlock or a lost
// wake-up); far above any scheduling delay of a loaded machine.
constexpr auto kDeadlockLimit = std::chrono::seconds(20);

// Runs fn on its own thread and waits for it. A thread still blocked after the
// limit is a deadlock; it cannot be cancelled, so the binary stops instead of hanging.
void FinishesOnAnotherThread(const std::function<void()>& fn, const char* what) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread worker([&] {
    fn();
    done.set_value();
  });
  if (finished.wait_for(kDeadlockLimit) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: %s did not finish\n", what);
    std::_Exit(1);
  }
  worker.join();
}

int CurrentNice() {
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, gettid());
  EXPECT_EQ(errno, 0);
  return nice;
}

int64_t ReturnImmediately(void*) { return 0; }

// A started thread whose entry has already returned: its wait block stays until
// Close, so the test thread can use Wait, Signal and Lock on it directly.
class CThreadBlock : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(thread.Start(&ReturnImmediately, nullptr, "IdleThread", kThreadPriorityNormal));
    thread.Join();
  }
  void TearDown() override { thread.Close(); }
  CThread thread;
};

TEST(CThreadWait, FailsWithoutAWaitBlock) {
  CThread t;
  EXPECT_EQ(t.Wait(0), -1);
  EXPECT_EQ(t.Wait(-1), -1);  // must not sleep forever either
  t.Signal();
  t.Lock();
  t.Unlock();

  ASSERT_TRUE(t.Start(&ReturnImmediately, nullptr, nullptr, kThreadPriorityNormal));
  t.Join();
  t.Close();
  EXPECT_EQ(t.Wait(0), -1);
}

TEST_F(CThreadBlock, SubMillisecondTimeoutsReturnAtOnceTimedOut) {
  for (int64_t micros : {int64_t(0), int64_t(1), int64_t(999)}) {
    SCOPED_TRACE(micros);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(thread.Wait(micros), 1);
    EXPECT_LT(MillisSince(start), 500);
    EXPECT_FALSE(thread.IsWaiting());
  }
}

TEST_F(CThreadBlock, SignalWithNobodyWaitingIsLost) {
  thread.Signal();
  thread.Signal();
  Clock::time_point start = Clock::now();
  EXPECT_EQ(thread.Wait(100000), 1);
  EXPECT_GE(MillisSince(start), 99);
}

TEST_F(CThreadBlock, WaitDropsEveryHoldOfTheCaller) {
  thread.Lock();
  thread.Lock();
  EXPECT_EQ(thread.Wait(1000), 1);
  FinishesOnAnotherThread(
      [&] {
        thread.Lock();
        thread.Unlock();
      },
      "Lock from another thread after Wait");
  thread.Unlock();  // a late Unlock for the dropped holds is ignored
  // The block still works normally for the caller.
  thread.Lock();
  thread.Lock();
  thread.Unlock();
  thread.Unlock();
  FinishesOnAnotherThread(
      [&] {
        thread.Lock();
        thread.Unlock();
      },
      "Lock from another thread after balanced holds");
}

TEST_F(CThreadBlock, UnlockFromAThreadWithoutHoldsLeavesTheOwnerHoldingIt) {
  thread.Lock();
  std::atomic<bool> entered{false};
  std::latch unlocked(1);
  std::thread other([&] {
    thread.Unlock();  // holds nothing: ignored
    unlocked.count_down();
    thread.Lock();
    entered.store(true);
    thread.Unlock();
  });
  unlocked.wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered.load());
  thread.Unlock();
  other.join();
  EXPECT_TRUE(entered.load());
}

// Entry that holds its own wait block, announces itself and sleeps in Wait: the
// announcement comes while it holds the block, so a Signal (which must take the
// block) can only get in once the thread really sleeps.
struct Sleeper {
  std::latch* announced;
  std::atomic<int> result{-2};
};

int64_t SleepUntilSignalled(void* arg) {
  CThread* self = static_cast<CThread*>(arg);
  Sleeper* s = static_cast<Sleeper*>(self->UserData());
  self->Lock();
  s->announced->count_down();
  s->result.store(self->Wait(int64_t(60) * 1000 * 1000));
  return 0;
}

TEST(CThreadWait, SignalWakesTheSleepingThread) {
  std::latch announced(1);
  Sleeper sleeper{&announced};
  CThread t;
  t.SetPassSelf(true);
  ASSERT_TRUE(t.Start(&SleepUntilSignalled, &sleeper, "Sleeper", kThreadPriorityNormal));
  announced.wait();
  t.Signal();
  FinishesOnAnotherThread([&] { t.Join(); }, "Join of a signalled sleeper");
  EXPECT_EQ(sleeper.result.load(), 0);
  EXPECT_FALSE(t.IsWaiting());
  t.Close();
}

TEST(CThreadWait, OneSignalWakesEverySleeper) {
  CThread block;
  ASSERT_TRUE(block.Start(&ReturnImmediately, nullptr, nullptr, kThreadPriorityNormal));
  block.Join();
  std::latch announced(2);
  std::atomic<int> results[2] = {-2, -2};
  auto sleep = [&](int i) {
    block.Lock();
    announced.count_down();
    results[i].store(block.Wait(int64_t(60) * 1000 * 1000));
  };
  std::thread a(sleep, 0), b(sleep, 1);
  announced.wait();
  block.Signal();
  FinishesOnAnotherThread(
      [&] {
        a.join();
        b.join();
      },
      "two signalled sleepers");
  EXPECT_EQ(results[0].load(), 0);
  EXPECT_EQ(results[1].load(), 0);
  block.Close();
}

// The loop every owner's thread follows: check the stop flag while holding the
// block, sleep, count the wake-up.
int64_t StopAwareLoop(void* arg) {
  CThread* self = static_cast<CThread*>(arg);
  auto* wakes = static_cast<std::atomic<int>*>(self->UserData());
  for (;;) {
    self->Lock();
    if (self->StopRequested()) {
      self->Unlock();
      return 7;
    }
    self->Wait(-1);
    wakes->fetch_add(1);
  }
}

TEST(CThreadStop, StopProtocolEndsAWorkerLoopEveryTime) {
  // Many rounds on one object: a stop that can slip between the flag check and
  // the sleep hangs some round; reuse after Close also needs the flag cleared.
  std::atomic<int> wakes{0};
  CThread t;
  t.SetPassSelf(true);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(t.Start(&StopAwareLoop, &wakes, "Stop Loop", kThreadPriorityNormal));
    if (round % 2) t.Signal();
    t.RequestStop();
    EXPECT_TRUE(t.StopRequested());
    FinishesOnAnotherThread([&] { t.Join(); }, "Join after RequestStop");
    EXPECT_FALSE(t.IsRunning());
    EXPECT_EQ(t.ExitCode(), 7);
    t.Close();
    EXPECT_FALSE(t.StopRequested());
  }
}

std::atomic<void*> g_entryArgument{nullptr};

int64_t RecordArgument(void* arg) {
  g_entryArgument.store(arg);
  return int64_t(0x123456789);
}

TEST(CThreadStart, EntryGetsUserDataOrTheThreadItselfAndItsValueIsTheExitCode) {
  int userData = 0;
  for (bool passSelf : {false, true}) {
    SCOPED_TRACE(passSelf);
    g_entryArgument.store(nullptr);
    CThread t;
    t.SetPassSelf(passSelf);
    EXPECT_FALSE(t.IsRunning());
    ASSERT_TRUE(t.Start(&RecordArgument, &userData, "Arg Check", kThreadPriorityNormal));
    t.Join();
    EXPECT_FALSE(t.IsRunning());
    EXPECT_EQ(t.ExitCode(), int64_t(0x123456789));
    EXPECT_EQ(g_entryArgument.load(), passSelf ? static_cast<void*>(&t) : &userData);
    t.Close();
  }
}

int64_t ReadOwnName(void* arg) {
  auto* name = static_cast<std::string*>(arg);
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  *name = buf;
  return 0;
}

TEST(CThreadStart, NamesTheThreadCutToTheKernelLimit) {
  std::string name;
  CThread t;
  ASSERT_TRUE(t.Start(&ReadOwnName, &name, "Job Worker Thread", kThreadPriorityNormal));
  t.Join();
  t.Close();
  EXPECT_EQ(name, "Job Worker Thre");
}

int64_t ReadOwnNice(void* arg) {
  static_cast<std::atomic<int>*>(arg)->store(CurrentNice());
  return 0;
}

TEST(CThreadStart, PriorityKindsSetTheThreadsNiceValue) {
  const int base = CurrentNice();  // the test thread runs at the process's own
  struct Case {
    int kind;
    int expectedNice;
  } cases[] = {
      {kThreadPriorityBelowNormal, base < 19 ? base + 1 : 19},
      {kThreadPriorityNormal, base},
      {3, base},  // unknown kinds leave the inherited priority
      {-1, base},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::atomic<int> nice{100};
    CThread t;
    ASSERT_TRUE(t.Start(&ReadOwnNice, &nice, "Nice Check", c.kind));
    t.Join();
    t.Close();
    EXPECT_EQ(nice.load(), c.expectedNice);
  }
}

TEST(CThreadStart, TimeCriticalStartsEvenWhenTheSystemRefusesIt) {
  std::atomic<int> nice{100};
  CThread t;
  ASSERT_TRUE(t.Start(&ReadOwnNice, &nice, "Critical", kThreadPriorityTimeCritical));
  t.Join();
  t.Close();
  EXPECT_LE(nice.load(), CurrentNice());  // raised when allowed, else unchanged
}

TEST(CThreadStart, RefusesASecondStartUntilClosed) {
  CThread t;
  ASSERT_TRUE(t.Start(&ReturnImmediately, nullptr, nullptr, kThreadPriorityNormal));
  EXPECT_FALSE(t.Start(&ReturnImmediately, nullptr, nullptr, kThreadPriorityNormal));
  EXPECT_EQ(t.LastError(), EBUSY);
  t.Join();
  EXPECT_FALSE(t.Start(&ReturnImmediately, nullptr, nullptr, kThreadPriorityNormal));
  t.Close();
  EXPECT_TRUE(t.Start(&ReturnImmediately, nullptr, nullptr, kThreadPriorityNormal));
  t.Join();
  t.Join();  // a second Join returns at once
  t.Close();
  t.Close();
}

TEST(CThreadUtil, SleepAndHardwareConcurrency) {
  EXPECT_GE(CThread_HardwareConcurrency(), 1);
  EXPECT_EQ(CThread_HardwareConcurrency(), int(std::max(1u, std::thread::hardware_concurrency())));

  Clock::time_point start = Clock::now();
  CThread_SleepMs(30);
  EXPECT_GE(MillisSince(start), 30);

  start = Clock::now();
  CThread_SleepMs(0);
  CThread_SleepMs(-1000);
  EXPECT_LT(MillisSince(start), 500);
}

}  // namespace
