// The particle worker pool: futex-parked workers taking tasks by compare and
// swap on one word that holds the batch's generation, size and next task.
#include "physics/physics_particle_pool.h"

#include <emmintrin.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Pause instructions a waiting thread spins through before it sleeps: long
// enough to bridge the gap between two batches of one step (a few
// microseconds), short enough that a pool idle between frames is asleep
// within a fraction of a millisecond.
constexpr int kSpins = 1 << 14;

void FutexWait(std::atomic<uint32_t>* word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

class ParticlePool {
 public:
  explicit ParticlePool(int32_t workers) {
    for (int32_t w = 0; w < workers; ++w) threads_.emplace_back([this, w] { Worker(w); });
  }
  ~ParticlePool() {
    stop_.store(true, std::memory_order_relaxed);
    wake_.fetch_add(1, std::memory_order_seq_cst);
    FutexWake(&wake_);
    for (std::thread& t : threads_) t.join();
  }

  void Run(int32_t threads, int32_t count, void (*task)(void*, int32_t), void* context) {
    std::lock_guard<std::mutex> turn(turn_);
    task_ = task;
    context_ = context;
    remaining_.store(static_cast<uint32_t>(count), std::memory_order_relaxed);
    helpers_.store(std::min<int32_t>(threads - 1, static_cast<int32_t>(threads_.size())), std::memory_order_relaxed);
    ++generation_;
    // Publishes the task and context with the batch.
    job_.store(uint64_t{generation_} << 32 | uint64_t(count) << 16, std::memory_order_release);
    wake_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) FutexWake(&wake_);
    Work();
    // Wait for the tasks other threads took.
    for (int spin = 0; remaining_.load(std::memory_order_acquire) != 0; ++spin) {
      if (spin < kSpins) {
        _mm_pause();
        continue;
      }
      callerAsleep_.store(true, std::memory_order_seq_cst);
      uint32_t left;
      while ((left = remaining_.load(std::memory_order_seq_cst)) != 0) FutexWait(&remaining_, left);
      callerAsleep_.store(false, std::memory_order_relaxed);
    }
  }

 private:
  // Takes tasks of the current batch until none is left. A task is claimed
  // by a compare and swap on the whole word, so a thread that saw an older
  // batch can never take (and lose) a task of a newer one; while a claimed
  // task runs its batch cannot end, so task_ and context_ stay put.
  void Work() {
    uint64_t job = job_.load(std::memory_order_acquire);
    for (;;) {
      const uint32_t next = job & 0xFFFFu, count = (job >> 16) & 0xFFFFu;
      if (next >= count) return;
      if (!job_.compare_exchange_weak(job, job + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
      task_(context_, static_cast<int32_t>(next));
      // The caller announces its sleep and then reads the count; this lowers
      // the count and then reads the announcement. Both in one total order,
      // one of the two sees the other, so the last task never misses a caller
      // that is about to sleep.
      if (remaining_.fetch_sub(1, std::memory_order_seq_cst) == 1 && callerAsleep_.load(std::memory_order_seq_cst))
        FutexWake(&remaining_);
      job = job_.load(std::memory_order_acquire);
    }
  }

  void Worker(int32_t id) {
    // Every bump counts from the pool's start, not from when this thread first
    // ran: a thread the system starts late (after batches, or after the pool
    // began to stop) must still see the bumps it missed, or it would sleep
    // through the stop and the exit would wait on it for ever.
    uint32_t seen = 0;
    // A worker left out of a batch sleeps at once: it has no next batch of
    // the same step to catch.
    bool spinFirst = false;
    for (;;) {
      uint32_t now;
      for (int spin = spinFirst ? 0 : kSpins; (now = wake_.load(std::memory_order_acquire)) == seen; ++spin) {
        if (spin < kSpins) {
          _mm_pause();
          continue;
        }
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        if (wake_.load(std::memory_order_seq_cst) == seen) FutexWait(&wake_, seen);
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
        spin = 0;
      }
      seen = now;
      if (stop_.load(std::memory_order_relaxed)) return;
      spinFirst = id < helpers_.load(std::memory_order_relaxed);
      if (spinFirst) Work();
    }
  }

  std::vector<std::thread> threads_;
  std::mutex turn_;                     // one batch at a time
  uint32_t generation_ = 0;             // batches posted (guarded by turn_)
  void (*task_)(void*, int32_t) = nullptr;
  void* context_ = nullptr;
  std::atomic<uint64_t> job_{0};        // generation << 32 | count << 16 | next task
  std::atomic<uint32_t> remaining_{0};  // tasks of the batch not yet finished
  std::atomic<int32_t> helpers_{0};     // workers 0 .. helpers_-1 take part
  std::atomic<uint32_t> wake_{0};       // bumped for each batch; workers sleep on it
  std::atomic<int32_t> sleepers_{0};    // workers asleep or about to be
  std::atomic<bool> callerAsleep_{false};
  std::atomic<bool> stop_{false};
};

ParticlePool& Pool() {
  // Started on first use; the process's exit stops and joins the workers.
  static ParticlePool pool(std::clamp(static_cast<int32_t>(std::thread::hardware_concurrency()), 1, kParticleMaxThreads) - 1);
  return pool;
}

}  // namespace

int32_t ParticlePool_DefaultThreads() {
  const int32_t cores = static_cast<int32_t>(std::thread::hardware_concurrency());
  return std::clamp(cores, 1, kParticleDefaultThreads);
}

void ParticlePool_Run(int32_t threads, int32_t count, void (*task)(void*, int32_t), void* context) {
  if (threads <= 1 || count <= 1) {
    for (int32_t k = 0; k < count; ++k) task(context, k);
    return;
  }
  // A batch's size shares one word with its generation and next task:
  // larger counts go as several batches.
  constexpr int32_t kMaxBatch = 0xFFFF;
  if (count <= kMaxBatch) {
    Pool().Run(threads, count, task, context);
    return;
  }
  struct Slice {
    void (*task)(void*, int32_t);
    void* context;
    int32_t base;
  } slice{task, context, 0};
  for (; slice.base < count; slice.base += kMaxBatch) {
    Pool().Run(threads, std::min(kMaxBatch, count - slice.base),
               [](void* c, int32_t k) {
                 const Slice* s = static_cast<const Slice*>(c);
                 s->task(s->context, s->base + k);
               },
               &slice);
  }
}
