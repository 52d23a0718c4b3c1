// Frame-pacing jitter: 600 frames at 60 Hz paced by the runner's pacing on an
// idle machine; the median and worst absolute error of each frame's length
// against the 1/60 s period, in microseconds, against a plain sleep to the same
// deadlines as the baseline.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/runner_state.h"
#include "platform/os/os.h"
#include "runner/frame_timer.h"
#include "runner/timing.h"

namespace {

constexpr int kFrames = 600;
constexpr int64_t kPeriod = 1000000 / 60;

void Report(benchmark::State& state, std::vector<int64_t>& errors, const char* what) {
  std::sort(errors.begin(), errors.end());
  double median = double(errors[errors.size() / 2]);
  double worst = double(errors.back());
  state.counters["median_us"] = median;
  state.counters["worst_us"] = worst;
  std::fprintf(stderr, "%s: median %.0f us, worst %.0f us\n", what, median, worst);
}

void BM_FramePacingJitter(benchmark::State& state) {
  Timing_SetMethod(0);
  FrameRateTimer::SetFramesPerSecond(60);
  std::vector<int64_t> errors;
  for (auto _ : state) {
    errors.clear();
    int64_t frameStart = Timing_Time();
    for (int i = 0; i < kFrames; ++i) {
      FrameRateTimer_Tick();
      PacingInput in;
      in.frameStart = frameStart;
      in.now = Timing_Time();
      Timing_PaceFrame(in);
      int64_t next = Timing_Time();
      errors.push_back(std::llabs((next - frameStart) - kPeriod));
      frameStart = next;
    }
  }
  Report(state, errors, "pacing");
}
BENCHMARK(BM_FramePacingJitter)->Iterations(1)->Unit(benchmark::kSecond);

void BM_PlainSleepJitter(benchmark::State& state) {
  std::vector<int64_t> errors;
  for (auto _ : state) {
    errors.clear();
    int64_t frameStart = Timing_Time();
    for (int i = 0; i < kFrames; ++i) {
      os::SleepMicros(kPeriod - (Timing_Time() - frameStart));
      int64_t next = Timing_Time();
      errors.push_back(std::llabs((next - frameStart) - kPeriod));
      frameStart = next;
    }
  }
  Report(state, errors, "plain sleep");
}
BENCHMARK(BM_PlainSleepJitter)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
