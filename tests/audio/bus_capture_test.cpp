// End to end through the library and the WAV-file device: a tone burst on an
// emitter routed to a bus that holds a low-pass and a delay. The capture holds
// the burst attenuated by the filter's response at the tone (worked out here
// from the filter's formula) and split by the delay's mix, and its echo an
// exact number of frames later.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/audio_test_util.h"
#include "audio/bus_api.h"
#include "audio/emitter.h"

namespace {

std::atomic<int64_t> g_now{0};
int64_t Now() { return g_now.load(); }

// |H| of the two-pole low-pass at `hz`.
double LowPassGain(double cutoff, double q, double rate, double hz) {
  const double w0 = 2 * M_PI * cutoff / rate, c = std::cos(w0), alpha = std::sin(w0) / (2 * q);
  const std::complex<double> z1 = std::polar(1.0, -2 * M_PI * hz / rate), z2 = z1 * z1;
  const std::complex<double> num = (1 - c) / 2 + (1 - c) * z1 + (1 - c) / 2 * z2;
  const std::complex<double> den = (1 + alpha) - 2 * c * z1 + (1 - alpha) * z2;
  return std::abs(num / den);
}

TEST(BusCapture, ToneThroughLowPassAndDelayIsAttenuatedAndEchoed) {
  const std::string path = testing::TempDir() + "bus_capture_" + std::to_string(getpid()) + ".wav";
  struct Cleanup {
    std::string p;
    ~Cleanup() {
      remove(p.c_str());
      unsetenv(kAudioWavEnv);
      Mixer_SetFakeClock(nullptr);
      Mixer_ResetTiming();
    }
  } cleanup{path};
  setenv(kAudioWavEnv, path.c_str(), 1);
  Mixer_SetFakeClock(Now);
  Mixer_ResetTiming();
  const int64_t start = 7000000000;
  g_now = start;
  ASSERT_EQ(QZAL_Init(), AudioResult_Ok);
  auto* wav = dynamic_cast<ALCdevice_wav*>(AudioContext_GetCurrent()->GetDevice());
  ASSERT_NE(wav, nullptr);
  WaitForPacing(wav);

  constexpr double kRate = 48000, kTone = 3000, kCutoff = 1000, kQ = 1, kTime = 0.25, kMix = 0.5;
  constexpr int kBurst = 4800, kAmplitude = 20000;
  static std::vector<int16_t> tone(kBurst);
  for (int k = 0; k < kBurst; ++k) tone[size_t(k)] = int16_t(std::lround(kAmplitude * std::sin(2 * M_PI * kTone * k / kRate)));
  const int32_t sound = AddTestAsset("snd_burst", AL_FORMAT_MONO16, tone.data(), kBurst * 2, 48000);

  // At the reference distance straight to the listener's right (world -x),
  // with falloff model 2, the tone reaches the right channel whole.
  ASSERT_EQ(QZAL_EngineSetFalloffModel(2), AudioResult_Ok);
  int32_t emitter = -1, bus = -1, lowPass = -1, delay = -1;
  ASSERT_EQ(QZAL_EmitterCreate(&emitter), AudioResult_Ok);
  QZAL_EmitterSetPosition(emitter, -100, 0, 0);
  ASSERT_EQ(QZAL_BusCreate(&bus), AudioResult_Ok);
  const double lp[] = {0, kCutoff, kQ};
  const double dl[] = {0, kTime, 0, kMix};
  ASSERT_EQ(QZAL_EffectCreate(4, lp, &lowPass), AudioResult_Ok);
  ASSERT_EQ(QZAL_EffectCreate(1, dl, &delay), AudioResult_Ok);
  ASSERT_EQ(QZAL_BusSetEffect(bus, 0, lowPass), AudioResult_Ok);
  ASSERT_EQ(QZAL_BusSetEffect(bus, 1, delay), AudioResult_Ok);
  ASSERT_EQ(QZAL_EmitterSetBus(emitter, bus), AudioResult_Ok);
  QZAL_Tick();
  AudioPlayParams p;
  p.kind = 2;
  p.sound = sound;
  p.emitter = emitter;
  int32_t voice = -1;
  ASSERT_EQ(QZAL_AudioPlay(&p, &voice), AudioResult_Ok);
  constexpr int kBlocks = 14;  // 0.47 s: the burst, the gap and the echo
  for (int i = 0; i < kBlocks; ++i) {
    QZAL_Tick();
    g_now = BlocksDue(start, i + 1);
    WaitForBlocks(wav, i + 1);
  }
  QZAL_Quit();

  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 44u + size_t(kBlocks) * 1600 * 4);
  std::vector<int16_t> pcm((bytes.size() - 44) / 2);
  memcpy(pcm.data(), bytes.data() + 44, pcm.size() * 2);
  const int frames = int(pcm.size() / 2);
  auto right = [&](int n) { return int(pcm[size_t(n) * 2 + 1]); };
  for (int n = 0; n < frames; ++n) ASSERT_EQ(pcm[size_t(n) * 2], 0) << n;  // left stays silent

  int onset = 0;
  while (onset < frames && right(onset) == 0) ++onset;
  ASSERT_LT(onset, frames - kBurst);

  // The settled middle of the burst: tone level x filter gain x dry share.
  const double expected = kAmplitude / std::sqrt(2.0) * LowPassGain(kCutoff, kQ, kRate, kTone) * (1 - kMix);
  double sum = 0;
  const int from = onset + 1000, to = onset + 4000;
  for (int n = from; n < to; ++n) sum += double(right(n)) * right(n);
  EXPECT_NEAR(std::sqrt(sum / (to - from)), expected, expected * 0.01);

  // The echo: the same samples (wet share = dry share) D + 1 frames later,
  // with silence between once the filter's ring-out has died away.
  const int offset = int(std::lround(kTime * kRate)) + 1;
  ASSERT_LT(onset + offset + kBurst + 200, frames);
  for (int n = onset; n < onset + kBurst + 200; ++n) ASSERT_NEAR(right(n + offset), right(n), 1) << n;
  for (int n = onset + kBurst + 400; n < onset + offset; ++n) ASSERT_EQ(right(n), 0) << n;
  EXPECT_NE(right(onset + offset + 100), 0);
}

}  // namespace
