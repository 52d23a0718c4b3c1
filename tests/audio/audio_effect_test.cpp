// The effect base and the gain, bitcrusher, delay and tremolo effects, checked
// against closed forms worked out here: smoother and ramp curves, bitcrusher
// staircases, the delay's impulse response (fractional taps, echoes of fb^k),
// and the tremolo gain of every shape.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "audio/audio_effect.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A mono block processed in one call.
std::vector<float> Processed(AudioEffect& e, std::vector<float> block, int channels = 1) {
  e.Process(block.data(), channels, int(block.size()) / channels);
  return block;
}

std::vector<float> Impulse(size_t n) {
  std::vector<float> v(n, 0.0f);
  v[0] = 1.0f;
  return v;
}

TEST(EffectBase, BypassIsOnForAnyValueAboveZero) {
  struct Case {
    double value;
    bool on;
  } cases[] = {{0.3, true}, {1e-300, true}, {2.0, true}, {0.0, false}, {-1.0, false}, {kNaN, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const double p[] = {c.value, 0.5};
    GainEffect g(p);
    EXPECT_EQ(g.Bypassed(), c.on);
    EXPECT_EQ(Processed(g, {0.8f})[0], c.on ? 0.8f : 0.4f);
  }
}

TEST(EffectBase, IdsCountUpAndUnknownTypesBuildNothing) {
  auto a = AudioEffect_Create(kEffectGain, nullptr, {});
  auto b = AudioEffect_Create(kEffectDelay, nullptr, {48000, 2});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->GetId(), a->GetId() + 1);
  EXPECT_EQ(AudioEffect_Create(-1, nullptr, {}), nullptr);
  EXPECT_EQ(AudioEffect_Create(kEffectTypeCount, nullptr, {}), nullptr);
  for (int32_t t = 0; t < kEffectTypeCount; ++t) EXPECT_EQ(AudioEffect_Create(t, nullptr, {48000, 2})->Type(), t);
}

TEST(ParamSmoothing, SmootherFollowsItsExponentialAndRampItsLine) {
  ParamSmoother s;
  EXPECT_DOUBLE_EQ(s.a, 0.9741597840043463);
  s.Reset(1.0);
  s.SetTarget(0.0);
  for (int k = 1; k <= 200; ++k) {
    s.Step();
    ASSERT_NEAR(s.current, std::pow(0.9741597840043463, k), 1e-12) << k;
  }
  ParamRamp r;
  r.Reset(0.35f);
  r.Set(1.0);
  const double step = (1.0 - 0.35) / 720.0;
  for (int k = 1; k <= 720; ++k) {
    r.Step();
    ASSERT_NEAR(r.current, 0.35 + k * step, 1e-5) << k;
  }
  r.Step();
  EXPECT_EQ(r.current, 1.0f);  // lands exactly once the count runs out
  EXPECT_EQ(r.remaining, 0);
}

TEST(GainEffectTest, ChangeAppliesInFullFromTheNextFrameAndSaturates) {
  const double p[] = {0, 1};
  GainEffect g(p);
  EXPECT_EQ(Processed(g, {0.5f, -0.5f}), (std::vector<float>{0.5f, -0.5f}));
  g.SetParameter(1, 0.25);
  EXPECT_EQ(Processed(g, {0.5f, -0.5f}), (std::vector<float>{0.125f, -0.125f}));
  g.SetParameter(1, -1);
  EXPECT_EQ(g.GetGain(), 0.0);
  g.SetParameter(1, DBL_MAX);
  std::vector<float> out = Processed(g, {1.0f, -1.0f, 0.0f});
  EXPECT_EQ(out, (std::vector<float>{FLT_MAX, -FLT_MAX, 0.0f}));
}

// Bitcrusher parameters: bypass, gain, factor, resolution, mix.
TEST(BitcrusherTest, HoldsEveryFactorFramesAndQuantisesByResolution) {
  const double p[] = {0, 1, 3, 2, 1};
  BitcrusherEffect b(p);
  std::vector<float> in;
  for (int f = 0; f <= 20; ++f) in.push_back(float(-1.0 + 0.1 * f));
  std::vector<float> out = Processed(b, in);
  for (int f = 0; f <= 20; ++f) {
    // Resolution 2: positive values to 0 or 1, the others to halves.
    const double held = in[size_t(3 * (f / 3))];
    const double q = held > 0 ? std::round(held) : std::round(held * 2) / 2;
    EXPECT_FLOAT_EQ(out[size_t(f)], float(q)) << f;
  }
  // Capture clamps: 0.6 x gain 2 is 1.
  const double loud[] = {0, 2, 1, 16, 1};
  BitcrusherEffect c(loud);
  EXPECT_EQ(Processed(c, {0.6f})[0], 1.0f);
}

TEST(BitcrusherTest, BypassedKeepsCapturingSoResumingHasNoStaleValue) {
  const double p[] = {1, 1, 4, 16, 1};
  BitcrusherEffect b(p);
  std::vector<float> in = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
  EXPECT_EQ(Processed(b, in), in);  // untouched while bypassed
  b.SetParameter(0, 0);
  // Counter is at 2 of 4: the value held is the one captured at frame 4.
  std::vector<float> out = Processed(b, {0.7f, 0.8f});
  EXPECT_NEAR(out[0], 0.5, 1.0 / 32767);
  EXPECT_NEAR(out[1], 0.5, 1.0 / 32767);
}

TEST(BitcrusherTest, GainChangeApproachesExponentially) {
  const double p[] = {0, 1, 1, 16, 1};
  BitcrusherEffect b(p);
  b.SetParameter(1, 0.5);
  std::vector<float> out = Processed(b, std::vector<float>(100, 0.5f));
  for (int k = 0; k < 100; ++k) {
    const double g = 0.5 + 0.5 * std::pow(0.9741597840043463, k + 1);
    ASSERT_NEAR(out[size_t(k)], 0.5 * g, 1.0 / 32767) << k;
  }
}

// Delay at 1024 Hz, so times in 1024ths of a second are exact.
struct DelayCase {
  double time, feedback, mix;
  std::vector<std::pair<int, float>> taps;  // frame -> output; all others 0
};

TEST(DelayTest, ImpulseResponseHasFractionalTapsAndGeometricEchoes) {
  const DelayCase cases[] = {
      {0.0, 0.0, 1.0, {{1, 1.0f}}},                                      // one frame late
      {11.0 / 1024, 0.0, 1.0, {{12, 1.0f}}},                             // D + 1 frames
      {11.25 / 1024, 0.0, 1.0, {{12, 0.75f}, {13, 0.25f}}},              // between two taps
      {11.0 / 1024, 0.5, 1.0, {{12, 1.0f}, {24, 0.5f}, {36, 0.25f}, {48, 0.125f}}},
      {11.0 / 1024, 0.0, 0.35, {{0, 0.65f}, {12, 0.35f}}},               // dry and wet
  };
  for (const DelayCase& c : cases) {
    SCOPED_TRACE(c.time * 1024);
    const double p[] = {0, c.time, c.feedback, c.mix};
    DelayEffect d(p, {1024, 1});
    std::vector<float> out = Processed(d, Impulse(60));
    std::vector<float> want(60, 0.0f);
    for (auto [frame, v] : c.taps) want[size_t(frame)] = v;
    for (size_t f = 0; f < want.size(); ++f) EXPECT_NEAR(out[f], want[f], 1e-6) << f;
  }
}

TEST(DelayTest, MixRampsLinearlyAndChannelsAreIndependent) {
  const double p[] = {0, 5, 0, 0.35};
  DelayEffect d(p, {1024, 2});
  d.SetParameter(3, 1.0);
  // Five seconds of delay: nothing wet comes back, so the output is the dry share.
  std::vector<float> in(2 * 800, 1.0f);
  for (size_t i = 1; i < in.size(); i += 2) in[i] = -1.0f;
  std::vector<float> out = Processed(d, in, 2);
  for (int k = 0; k < 800; ++k) {
    const double m = k < 720 ? 0.35 + (k + 1) * (0.65 / 720) : 1.0;
    ASSERT_NEAR(out[2 * size_t(k)], 1.0 - m, 1e-5) << k;
    ASSERT_NEAR(out[2 * size_t(k) + 1], -(1.0 - m), 1e-5) << k;
  }
}

TEST(DelayTest, WithoutARateTheBlockPasses) {
  const double p[] = {0, 0.2, 0.5, 1};
  DelayEffect d(p, {});
  std::vector<float> in = {0.25f, -0.5f, 1.0f};
  EXPECT_EQ(Processed(d, in), in);
  d.Prepare({1024, 1});
  EXPECT_EQ(d.line.Frames(), 1 + 5 * 1024);
  EXPECT_NE(Processed(d, in), in);
}

// Shape formulas: the oscillator interpolates these between 512 points.
double Shape(int s, double x) {
  switch (s) {
    case 0: return 1 - x;
    case 1: return x;
    case 2: return (std::sin(2 * M_PI * x - M_PI / 2) + 1) * 0.5;
    case 3: return x < 0.5 ? 0 : 1;
    default: return x < 0.5 ? 2 * x : 2 - 2 * x;
  }
}
double TableValue(int s, double phase) {
  const double pos = phase * 512;
  const int i = int(pos);
  const double r = pos - i;
  const double a = Shape(s, i / 512.0), b = Shape(s, ((i + 1) % 512) / 512.0);
  return a + (b - a) * r;
}

TEST(TremoloTest, GainFollowsEachShapeAndOddSlotsRunOffset) {
  // 1024 Hz with 0.75 Hz: a phase step of 0.75 / 1024, so table positions
  // fall between points.
  for (int shape = 0; shape < 5; ++shape) {
    SCOPED_TRACE(shape);
    const double p[] = {0, 0.75, 1, 0.25, double(shape)};
    TremoloEffect t(p, {1024, 2});
    std::vector<float> out = Processed(t, std::vector<float>(2 * 2048, 1.0f), 2);
    for (int k = 0; k < 2048; ++k) {
      const double phase = std::fmod(k * (0.75 / 1024), 1.0);
      ASSERT_NEAR(out[2 * size_t(k)], TableValue(shape, phase), 1e-6) << k;
      ASSERT_NEAR(out[2 * size_t(k) + 1], TableValue(shape, std::fmod(phase + 0.25, 1.0)), 1e-6) << k;
    }
  }
}

TEST(TremoloTest, IntensityZeroPassesAndOutOfRangeValuesAreLimited) {
  const double none[] = {0, 5, 0, 0, 2};
  TremoloEffect quiet(none, {1024, 1});
  std::vector<float> in = {0.5f, -0.25f, 1.0f, 0.125f};
  EXPECT_EQ(Processed(quiet, in), in);

  // Shape 9 is shape 4 and rate 50 is rate 20.
  const double wild[] = {0, 50, 1, 0, 9};
  const double tame[] = {0, 20, 1, 0, 4};
  TremoloEffect a(wild, {1024, 1}), b(tame, {1024, 1});
  std::vector<float> ones(300, 1.0f);
  EXPECT_EQ(Processed(a, ones), Processed(b, ones));

  // Rate 0 freezes the oscillator where it stands.
  a.SetParameter(1, 0);
  std::vector<float> frozen = Processed(a, ones);
  for (float v : frozen) EXPECT_EQ(v, frozen[0]);
}

}  // namespace
