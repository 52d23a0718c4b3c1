// Number to shortest text: the engine's formatter against the standard library's
// shortest conversion (its digit source) and against "%.17g".
#include <benchmark/benchmark.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "core/number_format.h"

namespace {

// Enough values that the loop does not learn one branch pattern.
constexpr size_t kValueCount = 4096;

// Argument 0: random bit patterns (mostly exponential form, 16-17 digits).
// Argument 1: script-like numbers: small integers and short decimals.
const std::vector<double>& Values(int64_t kind) {
  static std::vector<double> sets[2];
  std::vector<double>& v = sets[kind];
  if (v.empty()) {
    std::mt19937_64 rng(12345);
    while (v.size() < kValueCount) {
      double d;
      if (kind == 0) {
        d = std::bit_cast<double>(rng());
        if (!std::isfinite(d) || d == 0) continue;
      } else {
        d = static_cast<double>(rng() % 100000) / static_cast<double>(1 + rng() % 4 * 10);
      }
      v.push_back(d);
    }
  }
  return v;
}

void BM_NumberShortest_Engine(benchmark::State& state) {
  const std::vector<double>& values = Values(state.range(0));
  char text[256];
  size_t i = 0;
  for (auto _ : state) {
    char* end = Number_FormatShortest(text, values[i++ % kValueCount], 0, sizeof text);
    benchmark::DoNotOptimize(end);
    benchmark::ClobberMemory();
  }
}

void BM_NumberShortest_Baseline(benchmark::State& state) {
  const std::vector<double>& values = Values(state.range(0));
  char text[256];
  size_t i = 0;
  for (auto _ : state) {
    char* end = std::to_chars(text, text + sizeof text, values[i++ % kValueCount]).ptr;
    *end = '\0';
    benchmark::DoNotOptimize(end);
    benchmark::ClobberMemory();
  }
}

void BM_NumberShortest_Printf17(benchmark::State& state) {
  const std::vector<double>& values = Values(state.range(0));
  char text[256];
  size_t i = 0;
  for (auto _ : state) {
    int length = std::snprintf(text, sizeof text, "%.17g", values[i++ % kValueCount]);
    benchmark::DoNotOptimize(length);
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_NumberShortest_Engine)->Arg(0)->Arg(1);
BENCHMARK(BM_NumberShortest_Baseline)->Arg(0)->Arg(1);
BENCHMARK(BM_NumberShortest_Printf17)->Arg(0)->Arg(1);

}  // namespace
