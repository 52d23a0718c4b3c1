// Mixing on another thread while the main thread changes effect parameters,
// bus slots, equaliser children, bus gain and bypass, and creates and destroys
// buses with emitters on them. Run under the thread sanitizer, this finds any
// store the mixer reads without the registry lock or an atomic.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "audio/audio_effect.h"
#include "audio/audio_test_util.h"
#include "audio/bus_api.h"
#include "audio/emitter.h"

namespace {

class BusThreadTest : public AudioLibrary {};

TEST_F(BusThreadTest, MixingWhileTheMainThreadRewiresBusesStaysFiniteAndRaceFree) {
  static std::vector<int16_t> noise(48000);
  uint32_t seed = 7;
  for (int16_t& s : noise) s = int16_t(int32_t((seed = seed * 1664525u + 1013904223u) >> 16) - 32768);
  const int32_t sound = AddTestAsset("snd_noise", AL_FORMAT_MONO16, noise.data(), int32_t(noise.size() * 2), 48000);

  // One effect of every type, an equaliser with children, on a bus fed by a
  // looping sound.
  std::vector<int32_t> effects;
  for (int32_t t = 0; t < 12; ++t) {
    int32_t count = 0;
    const EffectParamDesc* table = AudioEffect_ParamTable(t, &count);
    std::vector<double> p;
    for (int32_t i = 0; i < count; ++i) p.push_back(table[i].defaultValue);
    int32_t id = -1;
    ASSERT_EQ(QZAL_EffectCreate(t, p.data(), &id), AudioResult_Ok);
    effects.push_back(id);
  }
  const int32_t eq = effects[10];
  int32_t bus = -1, emitter = -1;
  QZAL_BusCreate(&bus);
  QZAL_EmitterCreate(&emitter);
  QZAL_EmitterSetBus(emitter, bus);
  for (int s = 0; s < 8; ++s) QZAL_BusSetEffect(bus, s, effects[size_t(s)]);
  QZAL_BusSetEffect(0, 0, eq);
  Play(sound, 0, true, emitter);
  QZAL_Tick();

  std::atomic<bool> done{false};
  std::atomic<int> blocks{0};
  std::atomic<bool> finite{true};
  std::thread mixer([&] {
    while (!done.load() || blocks.load() < 50) {
      std::vector<float> out = Render(256);
      for (float v : out)
        if (!std::isfinite(v)) finite = false;
      blocks.fetch_add(1);
    }
  });
  for (int round = 0; round < 200; ++round) {
    const int32_t e = effects[size_t(round % 12)];
    int32_t count = 0;
    AudioEffect_ParamTable(round % 12, &count);
    for (int32_t i = 0; i < count; ++i) QZAL_EffectSetParameter(e, i, double((round * 7 + i) % 11) / 10.0);
    QZAL_BusSetEffect(bus, round % 8, effects[size_t((round * 5) % 12)]);
    if (round % 3 == 0) QZAL_BusClearEffect(bus, (round / 3) % 8);
    QZAL_EffectSetChild(eq, round % 8, effects[size_t(3 + round % 7)]);
    QZAL_BusSetParameter(bus, 1, 0.5 + (round % 4) * 0.25);
    QZAL_BusSetParameter(0, 0, round % 5 == 0 ? 1.0 : 0.0);
    int32_t extra = -1;
    QZAL_BusCreate(&extra);
    QZAL_BusSetEffect(extra, 0, effects[1]);
    QZAL_EmitterSetBus(emitter, round % 2 ? extra : bus);
    QZAL_BusDestroy(extra);
    if (round % 2) QZAL_EmitterSetBus(emitter, bus);
    QZAL_Tick();
    std::this_thread::yield();
  }
  done = true;
  mixer.join();
  EXPECT_TRUE(finite.load());
  EXPECT_GE(blocks.load(), 50);
}

}  // namespace
