// The figure every fill-rate benchmark here reports beside its own rate: the
// share of memcpy's speed it reaches. memcpy is timed in the same run, just
// after the benchmark's loop, so both see the same machine load; each pass and
// each copy is timed alone, for a median and a best-pass ratio.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

// Seconds per pass, one entry per timed pass; the median and the best.
struct PassTimes {
  std::vector<double> seconds;

  void Add(double s) { seconds.push_back(s); }
  double Median() const {
    std::vector<double> v = seconds;
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  }
  double Best() const { return seconds.empty() ? 0 : *std::min_element(seconds.begin(), seconds.end()); }
};

// memcpy over `bytes`, timed in passes of `copies` copies each, for at least
// a tenth of a second and five passes.
inline PassTimes MemcpyPasses(size_t bytes, int copies) {
  std::vector<uint8_t> a(bytes, 1), b(bytes, 2);
  PassTimes passes;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < copies; i++) {
      std::memcpy(b.data(), a.data(), bytes);
      benchmark::DoNotOptimize(b.data());
    }
    auto t1 = std::chrono::steady_clock::now();
    passes.Add(std::chrono::duration<double>(t1 - t0).count());
    if (passes.seconds.size() >= 5 && std::chrono::duration<double>(t1 - start).count() >= 0.1) break;
  }
  return passes;
}

// Bytes per second of memcpy over `bytes` on one core, averaged over a
// tenth of a second of copies, as the benchmarks average their own time.
inline double MemcpyBytesPerSecond(size_t bytes) {
  std::vector<uint8_t> a(bytes, 1), b(bytes, 2);
  auto t0 = std::chrono::steady_clock::now();
  double seconds = 0;
  int copies = 0;
  do {
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::DoNotOptimize(b.data());
    copies++;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  } while (seconds < 0.1);
  return double(bytes) * copies / seconds;
}

// Wall time of a benchmark's loop, started where the loop starts.
struct WallClock {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  double Seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); }
};

// Adds the counters "of_memcpy" (median pass against memcpy's median pass)
// and "best_of_memcpy" (fastest pass against memcpy's fastest pass), memcpy
// timed in the same run just after the loop. On a loaded machine the median
// swings with what else runs; the best pass is the one the scheduler left
// alone, on both sides of the ratio, so the aims are judged on it. A memcpy
// pass copies as often as it takes to last about as long as the benchmark's
// median pass: a short pass is left alone more often than a long one, and
// would flatter memcpy's best.
inline void ReportMemcpyRatio(benchmark::State& state, double bytesPerPass, const PassTimes& passes,
                              size_t memcpyBytes) {
  if (passes.seconds.empty() || passes.Best() <= 0) return;
  const double oneCopy = MemcpyPasses(memcpyBytes, 1).Best();
  const int copies = oneCopy > 0 ? std::clamp(int(passes.Median() / oneCopy + 0.5), 1, 1000) : 1;
  const PassTimes copyPasses = MemcpyPasses(memcpyBytes, copies);
  const double copyBytes = double(memcpyBytes) * copies;
  if (copyPasses.Best() <= 0) return;
  state.counters["of_memcpy"] = (bytesPerPass / passes.Median()) / (copyBytes / copyPasses.Median());
  state.counters["best_of_memcpy"] = (bytesPerPass / passes.Best()) / (copyBytes / copyPasses.Best());
}
