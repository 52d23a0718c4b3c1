/*
 * Checks gain ramps against a fake clock that the tests move by hand. SetTarget enters a fader in
 * the shared active list, GainFader_UpdateActive moves the listed faders on, and an entry goes
 * when its ramp ends or the fader is destroyed.
 */
#include "audio/gain_fader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "audio/audio_records.h"
#include "audio/mixer.h"

namespace {

std::atomic<int64_t> g_now{0};
int64_t FakeNow() { return g_now.load(); }
constexpr int64_t kMs = 1000000;

class Fader : public ::testing::Test {
 protected:
  void SetUp() override {
    Mixer_SetFakeClock(FakeNow);
    g_now = 5000 * kMs;
  }
  void TearDown() override { Mixer_SetFakeClock(nullptr); }
};

TEST_F(Fader, RampsOnTheClockAndLeavesTheListAtItsTarget) {
  GainFader f(1.0f);
  f.SetTarget(0.5f, 1000);
  EXPECT_EQ(f.Get(), 1.0f);  // moves only on updates
  EXPECT_EQ(GainFader_ActiveEntries(&f), 1);
  g_now += 250 * kMs;
  GainFader_UpdateActive();
  EXPECT_FLOAT_EQ(f.Get(), 0.875f);
  g_now += 750 * kMs;
  // Update returns false once the target is reached, here after 250 + 750 of 1000 ms.
  EXPECT_FALSE(f.Update());
  EXPECT_EQ(f.Get(), 0.5f);
  GainFader_UpdateActive();
  EXPECT_EQ(GainFader_ActiveEntries(&f), 0);
}

TEST_F(Fader, RetargetStartsFromTheCurrentValueWithOneEntry) {
  GainFader f(1.0f);
  f.SetTarget(0.5f, 1000);
  g_now += 250 * kMs;
  GainFader_UpdateActive();
  f.SetTarget(0.0f, 500);
  EXPECT_EQ(GainFader_ActiveEntries(&f), 1);
  g_now += 250 * kMs;
  GainFader_UpdateActive();
  // The second ramp starts at 0.875, not 1, and is halfway after 250 of 500 ms: 0.4375.
  EXPECT_FLOAT_EQ(f.Get(), 0.4375f);
  // At once (0 or a negative time) ends the ramp.
  for (int64_t ms : {0, -20}) {
    f.SetTarget(0.3f, 2000);
    f.SetTarget(0.75f, ms);
    EXPECT_EQ(f.Get(), 0.75f);
    EXPECT_EQ(GainFader_ActiveEntries(&f), 0);
    g_now += 100 * kMs;
    GainFader_UpdateActive();
    EXPECT_EQ(f.Get(), 0.75f);
  }
}

TEST_F(Fader, DeletedFaderLeavesTheListAndHugeTimesStayFinite) {
  auto f = std::make_unique<GainFader>(0.0f);
  f->SetTarget(1.0f, 100);
  EXPECT_EQ(QZAL_State().activeFaders.size(), 1u);
  f.reset();
  EXPECT_TRUE(QZAL_State().activeFaders.empty());
  GainFader_UpdateActive();  // would touch freed memory
  GainFader g(0.0f);
  // This many milliseconds doesn't fit 64 bits as nanoseconds; after one second the gain must
  // still be close to 0.
  g.SetTarget(1.0f, INT64_MAX);
  g_now += 1000 * kMs;
  EXPECT_TRUE(g.Update());
  EXPECT_GE(g.Get(), 0.0f);
  EXPECT_LT(g.Get(), 0.001f);
}

}  // namespace
