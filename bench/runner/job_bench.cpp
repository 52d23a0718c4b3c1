// Job manager throughput and latency against a plain std::thread pool loop.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/runner_state.h"
#include "runner/job_manager.h"

namespace {

// Each throughput run pushes a fixed batch of near-empty jobs through a queue and spins until a
// shared atomic counter shows that the whole batch has run, so the figure covers submitting,
// queueing and running. The job manager run leaves its cost per job in a global; the plain pool
// run, registered after it, prints both costs and their ratio. The latency run sends one job at a
// time to a single worker and compares two clock readings.
constexpr int kJobs = 100000;
std::atomic<int> g_done{0};
// Relaxed order is enough because the counter only counts; no other data is handed over through
// it.
void Tiny(void*) { g_done.fetch_add(1, std::memory_order_relaxed); }

// The baseline: a mutex-and-condition-variable queue served by the same number
// of threads.
class PlainPool {
 public:
  explicit PlainPool(int threads) {
    for (int i = 0; i < threads; ++i) m_threads.emplace_back([this] { Loop(); });
  }
  ~PlainPool() {
    {
      // The flag changes under the lock, so a worker cannot find it false and then miss the notify
      // just before it sleeps.
      std::lock_guard<std::mutex> g(m_lock);
      m_stop = true;
    }
    m_cv.notify_all();
    for (auto& t : m_threads) t.join();
  }
  void Submit(void (*fn)(void*), void* data) {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_queue.push_back({fn, data});
    }
    m_cv.notify_one();
  }

 private:
  void Loop() {
    for (;;) {
      std::pair<void (*)(void*), void*> job;
      {
        std::unique_lock<std::mutex> l(m_lock);
        m_cv.wait(l, [this] { return m_stop || !m_queue.empty(); });
        // An empty queue at this point means m_stop is set, so jobs still queued at destruction
        // are run before the threads leave.
        if (m_queue.empty()) return;
        job = m_queue.front();
        m_queue.pop_front();
      }
      // The job runs with the lock released, so it does not hold up Submit or the other workers.
      job.first(job.second);
    }
  }
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::deque<std::pair<void (*)(void*), void*>> m_queue;
  bool m_stop = false;
  std::vector<std::thread> m_threads;
};

double g_jobNs = 0, g_plainNs = 0;

void BM_JobManagerThroughput(benchmark::State& state) {
  JobManager jobs;
  for (auto _ : state) {
    g_done = 0;
    int64_t start = Timing_Time();
    for (int i = 0; i < kJobs; ++i) jobs.SubmitTask(&Tiny, nullptr, -1, nullptr, 0, false);
    while (g_done.load() < kJobs) std::this_thread::yield();
    // The clock counts microseconds: 50 ms for the batch gives 50000 * 1000 / 100000 = 500 ns per
    // job. Each pass overwrites the value, so the last pass is the one printed.
    g_jobNs = double(Timing_Time() - start) * 1000.0 / kJobs;
  }
  state.counters["workers"] = jobs.WorkerCount();
  state.SetItemsProcessed(state.iterations() * kJobs);
}
BENCHMARK(BM_JobManagerThroughput)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PlainPoolThroughput(benchmark::State& state) {
  // A temporary manager supplies the thread count and is destroyed before the pool starts its own
  // threads.
  int threads = JobManager().WorkerCount();
  PlainPool pool(threads);
  for (auto _ : state) {
    g_done = 0;
    int64_t start = Timing_Time();
    for (int i = 0; i < kJobs; ++i) pool.Submit(&Tiny, nullptr);
    while (g_done.load() < kJobs) std::this_thread::yield();
    g_plainNs = double(Timing_Time() - start) * 1000.0 / kJobs;
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
  std::fprintf(stderr, "jobs: %.1f ns/job, plain pool: %.1f ns/job, ratio %.2f\n", g_jobNs, g_plainNs,
               g_plainNs > 0 ? g_jobNs / g_plainNs : 0.0);
}
BENCHMARK(BM_PlainPoolThroughput)->Unit(benchmark::kMillisecond)->Iterations(5);

// Submit-to-run latency of one job on an idle (waiting) worker.
std::atomic<int64_t> g_ranAt{0};
void Stamp(void*) { g_ranAt.store(Timing_Time()); }

void BM_JobSubmitToRunLatency(benchmark::State& state) {
  JobManager jobs(1);
  jobs.SubmitTask(&Stamp, nullptr, -1, nullptr, 0, false);  // starts the thread
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  double total = 0;
  for (auto _ : state) {
    // Zero means "not run yet". It has to be stored before the submit, or the spin would accept
    // the previous job's stamp.
    g_ranAt = 0;
    int64_t start = Timing_Time();
    jobs.SubmitTask(&Stamp, nullptr, -1, nullptr, 0, false);
    while (g_ranAt.load() == 0) std::this_thread::yield();
    // The worker takes the second reading itself, so the time this thread needs to notice the
    // stamp is not counted.
    total += double(g_ranAt.load() - start);
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // let the worker go idle again
    state.ResumeTiming();
  }
  state.counters["latency_us"] = total / double(state.iterations());
}
BENCHMARK(BM_JobSubmitToRunLatency)->Iterations(2000);

}  // namespace
