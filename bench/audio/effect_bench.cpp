// Effect cost on a 480-frame stereo block (10 ms at 48 kHz). Each effect is
// timed beside a bare loop over the same block in the same run: the gain
// against a plain multiply (aim <= 2x), the filters against a direct-form
// biquad (aim <= 1.3x). A bus of eight effects is reported as a share of the
// block's playing time (aim <= 0.05).
#include <benchmark/benchmark.h>

#include <ctime>
#include <cmath>
#include <memory>
#include <vector>

#include "audio/audio_effect.h"
#include "audio/bus_registry.h"
#include "audio/filter_effects.h"

namespace {

constexpr int kFrames = 480;
constexpr int kChannels = 2;
constexpr int kRate = 48000;

// Thread CPU seconds: other programs' turns on a shared machine do not count.
double CpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

std::vector<float> TestBlock() {
  std::vector<float> b(kFrames * kChannels);
  for (int i = 0; i < kFrames; ++i) {
    b[size_t(i) * 2] = float(0.5 * std::sin(i * 0.05));
    b[size_t(i) * 2 + 1] = float(0.4 * std::sin(i * 0.031));
  }
  return b;
}

// Runs `body` on a fresh copy of the block `iterations` times; CPU seconds.
template <typename F>
double Time(int64_t iterations, F body) {
  const std::vector<float> source = TestBlock();
  std::vector<float> block = source;
  const double t0 = CpuSeconds();
  for (int64_t i = 0; i < iterations; ++i) {
    std::copy(source.begin(), source.end(), block.begin());
    body(block.data());
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  return CpuSeconds() - t0;
}

// The bare loops.
void Multiply(float* b) {
  const double g = 0.5;
  for (int i = 0; i < kFrames * kChannels; ++i) b[i] = float(double(b[i]) * g);
}

struct BareBiquad {
  double b0, b1, b2, a1, a2;
  float x1[kChannels] = {}, x2[kChannels] = {}, y1[kChannels] = {}, y2[kChannels] = {};
  void Run(float* b) {
    for (int f = 0; f < kFrames; ++f)
      for (int c = 0; c < kChannels; ++c) {
        const float x = b[f * kChannels + c];
        const float y = float(b0 * x + b1 * x1[c] + b2 * x2[c] - a1 * y1[c] - a2 * y2[c]);
        x2[c] = x1[c], x1[c] = x, y2[c] = y1[c], y1[c] = y;
        b[f * kChannels + c] = y;
      }
  }
};

std::shared_ptr<AudioEffect> Make(int32_t type) { return AudioEffect_Create(type, nullptr, {kRate, kChannels}); }

void BM_Effect(benchmark::State& state) {
  const int32_t type = int32_t(state.range(0));
  std::shared_ptr<AudioEffect> e = Make(type);
  // The equaliser runs its eight bands.
  std::vector<std::shared_ptr<AudioEffect>> bands;
  if (type == kEffectEQ) {
    const int32_t kinds[] = {3, 9, 7, 7, 7, 7, 8, 4};
    for (int i = 0; i < 8; ++i) {
      bands.push_back(Make(kinds[i]));
      static_cast<EQEffect*>(e.get())->SetChild(i, bands.back());
    }
  }
  int64_t n = 0;
  for (auto _ : state) ++n;
  const double effect = Time(n * 50, [&](float* b) { e->Process(b, kChannels, kFrames); });
  BareBiquad bare{0.0675, 0.135, 0.0675, -1.143, 0.413};
  const double multiply = Time(n * 50, Multiply);
  const double biquad = Time(n * 50, [&](float* b) { bare.Run(b); });
  state.counters["vs_multiply"] = effect / multiply;
  state.counters["vs_biquad"] = effect / biquad;
  state.counters["share_of_block"] = effect / double(n * 50) / (double(kFrames) / kRate);
}
BENCHMARK(BM_Effect)->DenseRange(0, 11)->Iterations(200);

// The gain above 1, where every sample is checked against the float range.
void BM_LoudGain(benchmark::State& state) {
  const double p[] = {0, 2.0};
  GainEffect g(p);
  int64_t n = 0;
  for (auto _ : state) ++n;
  const double effect = Time(n * 50, [&](float* b) { g.Process(b, kChannels, kFrames); });
  state.counters["vs_multiply"] = effect / Time(n * 50, Multiply);
}
BENCHMARK(BM_LoudGain)->Iterations(200);

// A bus fed by an emitter, with eight effects and its gain, over one block.
void BM_BusOfEightEffects(benchmark::State& state) {
  BusRegistry_Create();
  BusRegistry* reg = BusRegistry_Get();
  reg->SetEffectFormat(kRate, kChannels);
  AudioBusRecord* bus = reg->FindBus(reg->CreateBus());
  const int32_t chain[] = {kEffectHPF2, kEffectLPF2, kEffectPeakEQ, kEffectCompressor,
                           kEffectDelay, kEffectReverb1, kEffectTremolo, kEffectBitcrusher};
  for (uint32_t s = 0; s < 8; ++s) bus->SetEffect(s, Make(chain[s]));
  AudioEmitter* feeder = reinterpret_cast<AudioEmitter*>(&state);  // only its presence counts
  bus->emitters.push_back(feeder);
  const std::vector<float> source = TestBlock();
  std::vector<float> out(source.size());
  int64_t n = 0;
  const double t0 = CpuSeconds();
  for (auto _ : state) {
    reg->PrepareBuffers(1, kChannels, kFrames);
    std::copy(source.begin(), source.end(), bus->input.Data());
    std::fill(out.begin(), out.end(), 0.0f);
    reg->Process(out.data(), kChannels, kFrames);
    benchmark::DoNotOptimize(out.data());
    ++n;
  }
  const double seconds = CpuSeconds() - t0;
  state.counters["share_of_block"] = seconds / double(n) / (double(kFrames) / kRate);
  bus->emitters.clear();
  BusRegistry_Destroy();
}
BENCHMARK(BM_BusOfEightEffects)->Unit(benchmark::kMicrosecond);

}  // namespace
