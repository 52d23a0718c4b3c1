// The particle worker pool: workers parked each on its own futex word, taking
// tasks by compare and swap on one word that holds the batch's generation,
// size and next task.
#include "physics/physics_particle_pool.h"

#include <emmintrin.h>
#include <x86intrin.h>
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

// Helpers a batch may post at most (for tests that stand in for a pool
// with fewer workers than a step asks for).
std::atomic<int32_t> g_helperLimit{kParticleMaxThreads};

thread_local int32_t t_threadIndex = 0;

// How long a waiting thread spins before it sleeps, in time-stamp counts
// (about 150 microseconds at the usual rates): long enough to bridge the gap
// between two batches of one step and between the steps of one frame, short
// enough that a pool idle between frames is asleep well within the frame.
// Waking a sleeper is a system call that costs tens of microseconds on a
// virtual machine, about what a whole phase of a step costs.
constexpr uint64_t kSpinTicks = uint64_t{1} << 19;

void FutexWait(std::atomic<uint32_t>* word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

// Spins until ready() holds or the spin time is up; whether it holds.
template <typename F>
bool SpinUntil(F&& ready) {
  const uint64_t until = __rdtsc() + kSpinTicks;
  for (;;) {
    for (int k = 0; k < 64; ++k) {
      if (ready()) return true;
      _mm_pause();
    }
    if (__rdtsc() > until) return ready();
  }
}

class ParticlePool {
 public:
  explicit ParticlePool(int32_t workers) : slots_(static_cast<size_t>(workers)) {
    for (int32_t w = 0; w < workers; ++w) threads_.emplace_back([this, w] { Worker(static_cast<size_t>(w)); });
  }
  ~ParticlePool() {
    stop_.store(true, std::memory_order_relaxed);
    for (Slot& s : slots_) Post(s, generation_, 0);
    for (std::thread& t : threads_) t.join();
  }

  void Run(int32_t threads, int32_t count, void (*task)(void*, int32_t), void* context) {
    std::lock_guard<std::mutex> turn(turn_);
    task_ = task;
    context_ = context;
    remaining_.store(static_cast<uint32_t>(count), std::memory_order_relaxed);
    ++generation_;
    // Publishes the task and context with the batch. Task 0 is the caller's
    // own, so the helpers start at task 1.
    job_.store(uint64_t{generation_} << 32 | uint64_t(count) << 16 | 1u, std::memory_order_release);
    // Only the workers that take part hear of the batch: the others sleep on.
    // The caller posts the first, which posts the next two, and so on: waking
    // a sleeper is a system call of tens of microseconds, and the caller, who
    // would otherwise make them all before its own first task, makes one.
    const size_t helpers = std::min<size_t>(
        {static_cast<size_t>(threads - 1), slots_.size(), static_cast<size_t>(g_helperLimit.load(std::memory_order_relaxed))});
    if (helpers > 0) Post(slots_[0], generation_, static_cast<uint32_t>(helpers));
    task(context, 0);
    Finished();
    Work(generation_);
    // Wait for the tasks other threads took.
    if (SpinUntil([this] { return remaining_.load(std::memory_order_acquire) == 0; })) return;
    callerAsleep_.store(true, std::memory_order_seq_cst);
    uint32_t left;
    while ((left = remaining_.load(std::memory_order_seq_cst)) != 0) FutexWait(&remaining_, left);
    callerAsleep_.store(false, std::memory_order_relaxed);
  }

 private:
  // A worker's own words, on their own cache line: `posts` is bumped for each
  // batch the worker takes part in and is the word it sleeps on; `batch` is
  // the generation of the latest of those batches.
  struct alignas(64) Slot {
    std::atomic<uint32_t> posts{0};
    std::atomic<uint32_t> batch{0};
    std::atomic<uint64_t> asleep{0};  // Asleep(posts it sleeps on), or 0
    std::atomic<uint32_t> helpers{0};  // workers that latest batch posts in all
  };

  // The worker announces its sleep, naming the count of posts it sleeps on,
  // and then reads its posts; this bumps the posts and then reads the
  // announcement. Both in one total order, one of the two sees the other, so
  // no post is slept through. Only the post that moves the count the worker
  // sleeps on wakes it, and takes the announcement back: a worker woken but
  // not yet running (on a busy machine it may wait a while for a core) costs
  // the next batches of the step no further system call each, and a post
  // that comes late to its own check (its poster held up after the bump)
  // neither takes back nor wakes a later sleep, which then waits for the
  // post that moves its count.
  static uint64_t Asleep(uint32_t seen) { return uint64_t{1} << 32 | seen; }
  static void Post(Slot& s, uint32_t generation, uint32_t helpers) {
    s.helpers.store(helpers, std::memory_order_relaxed);
    s.batch.store(generation, std::memory_order_relaxed);
    const uint32_t before = s.posts.fetch_add(1, std::memory_order_seq_cst);
    uint64_t sleeper = Asleep(before);
    if (s.asleep.load(std::memory_order_seq_cst) == sleeper &&
        s.asleep.compare_exchange_strong(sleeper, 0, std::memory_order_seq_cst))
      FutexWake(&s.posts, 1);
  }

  // Takes tasks of batch `generation` until none is left. A task is claimed
  // by a compare and swap on the whole word, so a thread that saw an older
  // batch can never take (and lose) a task of a newer one; while a claimed
  // task runs its batch cannot end, so task_ and context_ stay put. A worker
  // that wakes late, after the batch it was posted for, finds another
  // generation and takes nothing: a batch runs on the threads it asked for.
  void Work(uint32_t generation) {
    uint64_t job = job_.load(std::memory_order_acquire);
    for (;;) {
      const uint32_t next = job & 0xFFFFu, count = (job >> 16) & 0xFFFFu;
      if (static_cast<uint32_t>(job >> 32) != generation || next >= count) return;
      if (!job_.compare_exchange_weak(job, job + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
      task_(context_, static_cast<int32_t>(next));
      Finished();
      job = job_.load(std::memory_order_acquire);
    }
  }

  // One task of the batch done. As Post and the worker's sleep: the last
  // task never misses a caller that is about to sleep.
  void Finished() {
    if (remaining_.fetch_sub(1, std::memory_order_seq_cst) == 1 && callerAsleep_.load(std::memory_order_seq_cst))
      FutexWake(&remaining_, 1);
  }

  void Worker(size_t w) {
    Slot& slot = slots_[w];
    t_threadIndex = static_cast<int32_t>(w) + 1;
    // Posts count from the pool's start, not from when this thread first ran:
    // a thread the system starts late (after batches, or after the pool began
    // to stop) must still see the posts it missed, or it would sleep through
    // the stop and the exit would wait on it for ever.
    uint32_t seen = 0;
    for (;;) {
      if (!SpinUntil([&] { return slot.posts.load(std::memory_order_acquire) != seen; })) {
        slot.asleep.store(Asleep(seen), std::memory_order_seq_cst);
        while (slot.posts.load(std::memory_order_seq_cst) == seen) FutexWait(&slot.posts, seen);
        // Awake whether or not a post took the announcement back.
        slot.asleep.store(0, std::memory_order_relaxed);
      }
      seen = slot.posts.load(std::memory_order_acquire);
      if (stop_.load(std::memory_order_relaxed)) return;
      // Worker w posts workers 2w + 1 and 2w + 2 of the batch, each post of
      // a slot coming from one thread (the caller for slot 0), so a slot's
      // batch and helpers never go back to an older post's. A post for a
      // batch that has ended meanwhile only finds another generation.
      const uint32_t generation = slot.batch.load(std::memory_order_relaxed);
      const uint32_t helpers = slot.helpers.load(std::memory_order_relaxed);
      for (size_t child = 2 * w + 1; child <= 2 * w + 2 && child < helpers; ++child)
        Post(slots_[child], generation, helpers);
      Work(generation);
    }
  }

  std::vector<Slot> slots_;
  std::vector<std::thread> threads_;
  std::mutex turn_;                     // one batch at a time
  uint32_t generation_ = 0;             // batches posted (guarded by turn_)
  void (*task_)(void*, int32_t) = nullptr;
  void* context_ = nullptr;
  std::atomic<uint64_t> job_{0};        // generation << 32 | count << 16 | next task
  std::atomic<uint32_t> remaining_{0};  // tasks of the batch not yet finished
  std::atomic<bool> callerAsleep_{false};
  std::atomic<bool> stop_{false};
};

ParticlePool& Pool() {
  // Started on first use; the process's exit stops and joins the workers.
  static ParticlePool pool(std::clamp(static_cast<int32_t>(std::thread::hardware_concurrency()), 1, kParticleMaxThreads) - 1);
  return pool;
}

}  // namespace

void ParticlePool_SetHelperLimit(int32_t helpers) {
  g_helperLimit.store(std::clamp(helpers, 0, kParticleMaxThreads), std::memory_order_relaxed);
}

int32_t ParticlePool_ThreadIndex() { return t_threadIndex; }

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
