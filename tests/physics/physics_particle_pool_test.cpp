// The particle worker pool: every task of every batch runs exactly once and
// has finished when Run returns, however many threads share the batches.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "physics/physics_particle_pool.h"

namespace {

// Many short batches back to back, of changing sizes and thread counts: a
// worker still busy with (or late to) one batch must neither take a task of
// the next one and drop it, nor run one twice, and Run must not return before
// the last task of its batch is done.
TEST(ParticlePoolTest, EveryTaskOfEveryBatchRunsOnceBeforeRunReturns) {
  std::vector<std::atomic<int>> runs(700);
  for (int batch = 0; batch < 3000; ++batch) {
    const int32_t count = 1 + (batch * 37) % 700;
    const int32_t threads = 1 + batch % (kParticleMaxThreads + 1);
    for (int32_t k = 0; k < count; ++k) runs[size_t(k)].store(0, std::memory_order_relaxed);
    ParticlePool_For(threads, count, [&](int32_t k) { runs[size_t(k)].fetch_add(1, std::memory_order_relaxed); });
    for (int32_t k = 0; k < count; ++k)
      ASSERT_EQ(runs[size_t(k)].load(std::memory_order_relaxed), 1) << "batch " << batch << ", task " << k;
  }
}

// Task 0 of every batch runs on the calling thread, whichever workers are
// awake and spinning for work when it is posted (a step's set-up, which
// alone touches the world, is its task 0's).
TEST(ParticlePoolTest, TaskZeroRunsOnTheCallingThread) {
  const std::thread::id caller = std::this_thread::get_id();
  for (int batch = 0; batch < 500; ++batch) {
    std::atomic<bool> onCaller{false};
    ParticlePool_For(kParticleMaxThreads, kParticleMaxThreads, [&](int32_t k) {
      if (k == 0) onCaller = std::this_thread::get_id() == caller;
    });
    ASSERT_TRUE(onCaller.load()) << "batch " << batch;
  }
}

// More tasks than one batch can count go as several batches.
TEST(ParticlePoolTest, ABatchPastTheCountOfOneWordRunsEveryTaskOnce) {
  std::vector<std::atomic<uint8_t>> runs(70000);
  ParticlePool_For(3, 70000, [&](int32_t k) { runs[size_t(k)].fetch_add(1, std::memory_order_relaxed); });
  for (size_t k = 0; k < runs.size(); ++k) ASSERT_EQ(runs[k].load(std::memory_order_relaxed), 1) << k;
}

// Tasks write plain memory; what they wrote is there for the caller to read
// once Run returns (the thread sanitizer checks the hand-over).
TEST(ParticlePoolTest, WhatTasksWroteIsVisibleAfterRun) {
  std::vector<int64_t> sums(64);
  for (int round = 0; round < 200; ++round) {
    ParticlePool_For(4, 64, [&](int32_t k) {
      int64_t s = 0;
      for (int i = 0; i <= k * 100 + round; ++i) s += i;
      sums[size_t(k)] = s;
    });
    for (int64_t k = 0; k < 64; ++k) {
      const int64_t top = k * 100 + round;
      ASSERT_EQ(sums[size_t(k)], top * (top + 1) / 2) << "round " << round;
    }
  }
}

// A batch runs on at most the threads it asks for: the workers left out are
// neither woken nor handed its tasks (a step for two threads must not pay
// for waking six), even a worker still awake from an earlier, wider batch.
TEST(ParticlePoolTest, ABatchRunsOnAtMostItsThreads) {
  // Every worker posted once, so all of them are awake (or about to be) when
  // the narrower batches start.
  ParticlePool_For(kParticleMaxThreads, 64, [](int32_t) { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
  for (int32_t threads : {2, 3}) {
    std::mutex m;
    std::set<std::thread::id> ran;
    for (int batch = 0; batch < 200; ++batch) {
      ParticlePool_For(threads, 32, [&](int32_t) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        std::lock_guard<std::mutex> lock(m);
        ran.insert(std::this_thread::get_id());
      });
    }
    EXPECT_LE(ran.size(), static_cast<size_t>(threads)) << threads << " threads";
  }
}

// A worker that went to sleep while the pool was idle is woken by the next
// batch it takes part in, and by every one after, however many it asks for
// (the workers wake one another, the caller only the first): each batch here
// has one task per thread, each waiting for all to start, which only every
// thread asked for together can do. The second batch follows at once, while
// the workers woken for the first may not be running yet.
TEST(ParticlePoolTest, ASleepingWorkerWakesForEachBatchItIsPostedTo) {
  const int32_t most = std::clamp(static_cast<int32_t>(std::thread::hardware_concurrency()), 2, kParticleMaxThreads);
  for (int32_t threads : {2, 3, most}) {
    for (int round = 0; round < 10; ++round) {
      // Long past the spin: the workers are asleep.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      for (int batch = 0; batch < 2; ++batch) {
        std::atomic<int> started{0};
        std::atomic<bool> met{true};
        ParticlePool_For(threads, threads, [&](int32_t) {
          started.fetch_add(1);
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (started.load() < threads) {
            if (std::chrono::steady_clock::now() > until) {
              met = false;
              return;
            }
            std::this_thread::yield();
          }
        });
        ASSERT_TRUE(met.load()) << threads << " threads, round " << round << ", batch " << batch
                                << ": a thread asked for took no part";
      }
    }
  }
}

}  // namespace
