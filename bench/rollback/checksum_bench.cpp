// The state checksum over 1 MB against memcpy of the same megabyte. The sync
// test checksums every state it saves, twice a frame, so the checksum must
// run at a fair share of the copy rate: the counter is the checksum's rate as
// a share of memcpy's (aim: 0.2 or more).
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstring>
#include <random>
#include <vector>

#include "rollback/sync.h"

namespace {

double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void BM_ChecksumAgainstMemcpy(benchmark::State& state) {
  constexpr size_t kBytes = 1 << 20;
  std::vector<uint8_t> block(kBytes);
  std::mt19937 random(7);
  for (uint8_t& b : block) b = static_cast<uint8_t>(random());
  std::vector<uint8_t> copy(kBytes);
  double sumSeconds = 0, copySeconds = 0;
  uint32_t sink = 0;
  for (auto _ : state) {
    const double t0 = ThreadSeconds();
    sink ^= Rollback_Checksum(block.data(), block.size());
    benchmark::DoNotOptimize(sink);
    const double t1 = ThreadSeconds();
    std::memcpy(copy.data(), block.data(), block.size());
    benchmark::ClobberMemory();
    const double t2 = ThreadSeconds();
    sumSeconds += t1 - t0;
    copySeconds += t2 - t1;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
  state.counters["checksum_over_memcpy"] = copySeconds / sumSeconds;
}
BENCHMARK(BM_ChecksumAgainstMemcpy)->Unit(benchmark::kMicrosecond);

}  // namespace
