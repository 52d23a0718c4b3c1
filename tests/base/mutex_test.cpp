#include "base/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

namespace {

// Constant initialisation is what lets the memory manager lock its pools from
// static constructors; constinit fails to compile if SRWLock ever loses it.
constinit SRWLock g_staticLock;

constexpr int kThreads = 4;
constexpr int kRounds = 20000;

// Another thread that takes m, once it is about to, is kept out through
// `meanwhile` and for a while after, and gets in once `release` has run.
template <typename Meanwhile, typename Release>
void ExpectAnotherThreadKeptOutUntil(Mutex& m, Meanwhile meanwhile, Release release) {
  std::latch aboutToLock(1);
  std::atomic<bool> entered{false};
  std::thread other([&] {
    aboutToLock.count_down();
    m.Lock();
    entered.store(true);
    m.Unlock();
  });
  aboutToLock.wait();
  meanwhile();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered.load());
  release();
  other.join();
  EXPECT_TRUE(entered.load());
}

// Held twice by this thread, the lock keeps another thread out until both
// holds are left, then lets it in.
void ExpectTwoHoldsKeepAnotherThreadOut(Mutex& m) {
  ASSERT_TRUE(m.Lock());
  ASSERT_TRUE(m.Lock());  // the owner enters again without blocking
  // One hold left: the other thread must still be kept out.
  ExpectAnotherThreadKeptOutUntil(m, [&] { m.Unlock(); }, [&] { m.Unlock(); });
}

TEST(Mutex, ReentrantForTheOwnerButExclusiveAgainstOtherThreads) {
  Mutex m("ReentryTest");
  ExpectTwoHoldsKeepAnotherThreadOut(m);
}

TEST(Mutex, NestedHoldsKeepACounterExactUnderContention) {
  Mutex* m = Mutex::Create("CounterTest");
  long counter = 0;  // deliberately plain: only the lock protects it
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        MutexGuard outer(m);
        m->Lock();
        ++counter;
        m->Unlock();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, long(kThreads) * kRounds);
  delete m;
}

TEST(Mutex, AnUnlockFromAThreadThatDoesNotHoldItReleasesNothing) {
  Mutex m("StrayUnlock");
  m.Unlock();  // free lock: nothing to leave
  m.Lock();
  std::thread stray([&] { m.Unlock(); });
  stray.join();
  std::atomic<bool> entered{false};
  std::thread other([&] {
    m.Lock();
    entered.store(true);
    m.Unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered.load());  // still held by this thread
  m.Unlock();
  other.join();
  EXPECT_TRUE(entered.load());
}

TEST(Mutex, DestroyedLockCanBeInitialisedAgain) {
  Mutex m;
  m.Init("First");
  m.Lock();
  m.Unlock();
  m.Destroy();
  m.Init("Second");
  std::thread other([&] {
    m.Lock();
    m.Unlock();
  });
  other.join();
  m.Lock();
  m.Unlock();
}

// A lock that favours its first holder: that thread's holds skip the atomic
// word until another thread wants the lock. The other thread must still be
// kept out of a favoured hold (nested ones included), get in once it ends,
// and from then on both share the lock as usual.
TEST(Mutex, AFavouredHoldKeepsOtherThreadsOutUntilItEnds) {
  Mutex m("Favoured");
  m.FavourFirstHolder();
  ExpectTwoHoldsKeepAnotherThreadOut(m);  // this thread is the first holder

  long counter = 0;
  std::thread again([&] {
    for (int i = 0; i < kRounds; ++i) {
      MutexGuard hold(&m);
      ++counter;
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    MutexGuard hold(&m);
    ++counter;
  }
  again.join();
  EXPECT_EQ(counter, 2L * kRounds);
}

// The favour is claimed, and given up, while every thread is already taking
// the lock as fast as it can, each increment under a hold that `increment`
// takes: whichever thread wins the claim, the count of increments must come
// out exact. Fresh locks repeat the race.
template <typename Increment>
void ExpectExactCountWhileTheFavourIsClaimedAndRevoked(Increment increment) {
  for (int round = 0; round < 20; ++round) {
    Mutex m("FavourRace");
    m.FavourFirstHolder();
    long counter = 0;  // deliberately plain: only the lock protects it
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < 2000; ++i) increment(m, counter);
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(counter, long(kThreads) * 2000) << "round " << round;
  }
}

TEST(Mutex, AFavouredLockStaysExclusiveWhileTheFavourIsClaimedAndRevoked) {
  ExpectExactCountWhileTheFavourIsClaimedAndRevoked([](Mutex& m, long& counter) {
    MutexGuard outer(&m);
    m.Lock();
    ++counter;
    m.Unlock();
  });
}

// TryFavoured takes only the first holder's plain favoured hold: never on a
// lock without the favour, nor nested in a hold of any kind, nor once
// another thread has wanted the lock; a hold it takes keeps other threads
// out until LeaveFavoured.
TEST(Mutex, TryFavouredTakesOnlyTheFirstHoldersPlainHold) {
  Mutex plain("Plain");
  EXPECT_FALSE(plain.TryFavoured());

  Mutex m("TryFavoured");
  m.FavourFirstHolder();
  ASSERT_TRUE(m.Lock());  // this thread becomes the first holder
  EXPECT_FALSE(m.TryFavoured()) << "nested in a hold by Lock";
  m.Unlock();
  if (!m.TryFavoured()) GTEST_SKIP() << "this kernel cannot fence other threads: no lock is favoured";
  EXPECT_FALSE(m.TryFavoured()) << "nested in its own hold";
  ExpectAnotherThreadKeptOutUntil(m, [] {}, [&] { m.LeaveFavoured(); });
  EXPECT_FALSE(m.TryFavoured()) << "another thread has wanted the lock";
  ExpectTwoHoldsKeepAnotherThreadOut(m);
}

// Holds taken by TryFavoured where it can, and by Lock otherwise.
TEST(Mutex, TryFavouredStaysExclusiveWhileTheFavourIsRevoked) {
  ExpectExactCountWhileTheFavourIsClaimedAndRevoked([](Mutex& m, long& counter) {
    if (m.TryFavoured()) {
      ++counter;
      m.LeaveFavoured();
    } else {
      MutexGuard hold(&m);
      ++counter;
    }
  });
}

TEST(SRWLock, StaticLockKeepsACounterExactUnderContention) {
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (i % 2) {
          SRWGuard guard(&g_staticLock);
          ++counter;
        } else {
          SRWLock_Lock(&g_staticLock);
          ++counter;
          SRWLock_Unlock(&g_staticLock);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, long(kThreads) * kRounds);
}

}  // namespace
