// Mixing cost: 128 looping mono 16-bit 44.1 kHz sources into a 48 kHz stereo
// block. Reports mix time over the audio time it produces (aim <= 0.05) and
// against a straight loop that sums the same samples with fixed gains (aim
// <= 6x).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cmath>
#include <memory>
#include <vector>

#include "audio/audio_context.h"
#include "audio/bus_registry.h"
#include "audio/mixer.h"
#include "audio/output_device.h"
#include "platform/audio_device/audio_device.h"

namespace {

// Thread CPU seconds: the machine the benchmarks run on is shared, and wall
// time would count other programs' turns.
double CpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

constexpr int kSources = 128;
constexpr uint32_t kFrames = 1024;
constexpr int kSoundFrames = 44100;

// The straight loop: the same 128 x kFrames samples, nearest frame, two fixed
// gains, summed into a float stereo block and converted to 16 bits.
double StraightLoopSeconds(const std::vector<int16_t>& sound, int64_t iterations) {
  std::vector<float> mix(kFrames * 2);
  std::vector<int16_t> out(kFrames * 2);
  double t0 = CpuSeconds();
  uint32_t pos = 0;
  for (int64_t it = 0; it < iterations; ++it) {
    std::fill(mix.begin(), mix.end(), 0.0f);
    for (int s = 0; s < kSources; ++s) {
      const float gl = 0.5f + float(s) * 0.001f, gr = 0.4f;
      uint64_t fixed = uint64_t(pos) << 14;
      for (uint32_t f = 0; f < kFrames; ++f, fixed += 15052) {
        float v = float(sound[(fixed >> 14) % kSoundFrames]) * (1.0f / 32768.0f);
        mix[f * 2] += v * gl;
        mix[f * 2 + 1] += v * gr;
      }
    }
    for (size_t i = 0; i < mix.size(); ++i)
      out[i] = int16_t(std::clamp(mix[i] * 32768.0f / kSources, -32768.0f, 32767.0f));
    benchmark::DoNotOptimize(out.data());
    pos = (pos + 941) % kSoundFrames;
  }
  return CpuSeconds() - t0;
}

void BM_MixBlock(benchmark::State& state) {
  OutputDevice_InstallServices();
  BusRegistry_Create();
  auto sink = std::make_unique<ALCdevice_testsink>(AL_FORMAT_STEREO16, 2, 2, 48000);
  BuildSpeakerLayout(sink.get());
  AudioContext* ctx = AudioContext_Create(sink.get());
  AudioContext_MakeCurrent(ctx);
  std::vector<int16_t> sound(kSoundFrames);
  for (int i = 0; i < kSoundFrames; ++i) sound[i] = int16_t(8000 * std::sin(i * 0.0627));
  uint32_t buffer = 0;
  GenBuffers(1, &buffer);
  BufferData(buffer, AL_FORMAT_MONO16, sound.data(), kSoundFrames * 2, 44100);
  std::vector<uint32_t> ids(kSources);
  GenSources(kSources, ids.data());
  for (int i = 0; i < kSources; ++i) {
    ALsource* s = ctx->FindSource(ids[i]);
    s->currentBuffer = ctx->FindBuffer(buffer);
    s->looping = 1;
    s->type = AL_STATIC;
    s->position[0] = float(i % 16) - 8.0f;
    s->position[2] = float(i / 16) - 4.0f;
    s->targetGain = 1.0f / kSources;
    s->state = AL_WAITING;
    s->pendingState = AL_PLAYING;
    s->firstMix = 1;
    s->positionFrames = uint32_t(i * 331);
  }
  std::vector<uint8_t> out(kFrames * 4);
  int64_t blocks = 0;
  double t0 = CpuSeconds();
  for (auto _ : state) {
    MixBlock(sink.get(), out.data(), kFrames);
    AdvanceSources(sink.get(), kFrames);
    benchmark::DoNotOptimize(out.data());
    ++blocks;
  }
  double mixSeconds = CpuSeconds() - t0;
  double straight = StraightLoopSeconds(sound, blocks);
  double audioSeconds = double(blocks) * kFrames / 48000.0;
  state.counters["mix_over_audio"] = mixSeconds / audioSeconds;
  state.counters["vs_straight_loop"] = mixSeconds / straight;
  AudioContext_MakeCurrent(nullptr);
  AudioContext_Destroy(ctx);
  BusRegistry_Destroy();
}
BENCHMARK(BM_MixBlock)->Unit(benchmark::kMicrosecond);

}  // namespace
