// Compressor and reverb: the compressor's settled envelope and gain reduction
// and its first attack step, worked out from the decibel formulas; the
// reverb's impulse response onset, its delay lengths per rate, its parameter
// mapping, tails flushed to exact zeros, and re-preparing.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/dynamics_effects.h"

namespace {

// Compressor parameters: bypass, ingain, threshold, ratio, attack, release, outgain.
TEST(CompressorTest, SettlesAtTheRatioOfTheLevelAboveThreshold) {
  const double p[] = {0, 1, 0.125, 4, 0.001, 0.25, 1};
  CompressorEffect c(p, {48000, 2});
  // First frame: the follower takes the times, then one attack step from 0
  // towards 18.06 dB.
  const double over = 20 * std::log10(1.0 / 0.125);
  std::vector<float> block = {1.0f, -0.5f};
  c.Process(block.data(), 2, 1);
  EXPECT_NEAR(c.follower.attackCoef, std::exp(-1.0 / 48), 1e-12);
  EXPECT_NEAR(c.follower.attackCoef, 0.9794, 1e-4);
  EXPECT_NEAR(c.follower.releaseCoef, std::exp(-1.0 / 12000), 1e-12);
  const double env1 = over * (1 - std::exp(-1.0 / 48));
  EXPECT_NEAR(c.envelope, env1, 1e-9);
  const double r1 = std::pow(10.0, (env1 / 4 - env1) / 20);
  EXPECT_NEAR(block[0], r1, 1e-6);
  EXPECT_NEAR(block[1], -0.5 * r1, 1e-6);

  std::vector<float> full(2 * 48000, 1.0f);
  c.Process(full.data(), 2, 48000);
  EXPECT_NEAR(c.envelope, 18.06, 0.01);
  EXPECT_NEAR(20 * std::log10(full.back()), -13.55, 0.01);
}

TEST(CompressorTest, BelowThresholdOnlyTheOutputGainActsAndBypassPasses) {
  const double p[] = {0, 1, 1, 4, 0.05, 0.25, 2};
  CompressorEffect c(p, {48000, 1});
  std::vector<float> in(1000);
  for (size_t k = 0; k < in.size(); ++k) in[k] = float(0.9 * std::sin(k * 0.05));
  std::vector<float> out = in;
  c.Process(out.data(), 1, 1000);
  for (size_t k = 0; k < in.size(); ++k) ASSERT_FLOAT_EQ(out[k], 2 * in[k]) << k;
  c.SetParameter(0, 1);
  out = in;
  c.Process(out.data(), 1, 1000);
  EXPECT_EQ(out, in);
}

// Reverb parameters: bypass, size, damp, mix.
TEST(ReverbTest, ImpulseIsSilentUntilTheShortestCombThenScaledByMix) {
  for (double mix : {1.0, 0.35}) {
    SCOPED_TRACE(mix);
    const double p[] = {0, 0.5, 0.5, mix};
    Reverb1Effect r(p, {44100, 2});
    std::vector<float> block(2 * 4000, 0.0f);
    block[0] = 1.0f;  // left (an even slot)
    r.Process(block.data(), 2, 4000);
    EXPECT_FLOAT_EQ(block[0], float(1 - mix));
    for (int k = 1; k < 1116; ++k) ASSERT_EQ(block[2 * size_t(k)], 0.0f) << k;
    for (int k = 0; k < 1139; ++k) ASSERT_EQ(block[2 * size_t(k) + 1], 0.0f) << k;  // nothing crosses sides
    EXPECT_NEAR(block[2 * 1116], 0.015 * mix, 1e-8);
    int nonzero = 0;
    for (int k = 1116; k < 4000; ++k) nonzero += block[2 * size_t(k)] != 0.0f;
    EXPECT_GT(nonzero, 1000);  // a dense tail
  }
}

TEST(ReverbTest, LengthsFollowTheRateAndParametersMapToFeedbackAndDamping) {
  const double p[] = {0, 1, 1, 0};
  Reverb1Effect r(p, {48000, 2});
  EXPECT_EQ(r.CombLength(0, 0), 1215);  // round(1116 x 48000 / 44100)
  EXPECT_EQ(r.CombLength(1, 0), 1240);  // round(1139 x 48000 / 44100)
  EXPECT_FLOAT_EQ(r.RoomSize(), 0.98f);
  EXPECT_FLOAT_EQ(r.Damp(), 0.4f);
  r.SetParameter(1, 0);
  r.SetParameter(2, -3);
  EXPECT_FLOAT_EQ(r.RoomSize(), 0.7f);
  EXPECT_EQ(r.Damp(), 0.0f);
  // Mix 0 passes the input exactly.
  std::vector<float> in = {0.3f, -0.7f, 1.0f, 0.25f}, out = in;
  r.Process(out.data(), 2, 2);
  EXPECT_EQ(out, in);
}

TEST(ReverbTest, TailDecaysToExactZeros) {
  const double p[] = {0, 0, 0.5, 1};
  Reverb1Effect r(p, {44100, 1});
  std::vector<float> block(44100, 0.0f);
  block[0] = 1.0f;
  r.Process(block.data(), 1, 44100);
  for (int s = 0; s < 30; ++s) {
    std::fill(block.begin(), block.end(), 0.0f);
    r.Process(block.data(), 1, 44100);
  }
  for (float v : block) ASSERT_EQ(v, 0.0f);
}

TEST(ReverbTest, MoreChannelsAtTheSameRateKeepTheTail) {
  const double p[] = {0, 0.7, 0.1, 1};
  Reverb1Effect a(p, {44100, 1}), b(p, {44100, 1});
  std::vector<float> x(3000, 0.0f);
  x[0] = 1.0f;
  std::vector<float> y = x;
  a.Process(x.data(), 1, 3000);
  b.Process(y.data(), 1, 3000);
  b.Prepare({44100, 2});
  EXPECT_EQ(b.ChannelCount(), 2);
  std::vector<float> mono(3000, 0.0f), stereo(6000, 0.0f);
  a.Process(mono.data(), 1, 3000);
  b.Process(stereo.data(), 2, 3000);
  for (int k = 0; k < 3000; ++k) ASSERT_EQ(stereo[2 * size_t(k)], mono[size_t(k)]) << k;
  // A new rate starts again from silence.
  b.Prepare({48000, 2});
  std::fill(stereo.begin(), stereo.end(), 0.0f);
  b.Process(stereo.data(), 2, 3000);
  for (float v : stereo) ASSERT_EQ(v, 0.0f);
}

TEST(ReverbTest, ABlockWiderThanThePreparedSlotsLeavesTheExtraChannels) {
  const double p[] = {0, 0.7, 0.1, 1};
  Reverb1Effect r(p, {44100, 1});
  std::vector<float> block = {1.0f, 0.5f, 0.25f, 0.0f, 0.0f, 0.0f};
  r.Process(block.data(), 3, 2);
  EXPECT_EQ(block, (std::vector<float>{0.0f, 0.5f, 0.25f, 0.0f, 0.0f, 0.0f}));
}

}  // namespace
