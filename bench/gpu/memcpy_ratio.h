// The figure every fill-rate benchmark here reports beside its own rate: the
// share of memcpy's speed it reaches. memcpy is timed in the same run, just
// after the benchmark's loop, so both see the same machine load.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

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

// Adds the counter "of_memcpy": bytes written per second of wall time over
// memcpy's bytes per second.
inline void ReportMemcpyRatio(benchmark::State& state, double bytes, double seconds, size_t memcpyBytes) {
  state.counters["of_memcpy"] = bytes / seconds / MemcpyBytesPerSecond(memcpyBytes);
}
