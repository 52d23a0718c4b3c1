// Two-pole filters and the equaliser: steady-state sine magnitudes against
// |H(e^jw)| of the cookbook biquads (formulas written out here), the
// frequency limits, flat shelves, re-preparing, and the equaliser as the
// product of its children, bypassed bit-exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "audio/filter_effects.h"

namespace {

// |H| in dB of a cookbook biquad at `hz`, computed from the textbook table.
double ResponseDb(AudioEffectType type, double f0, double q, double gain, double rate, double hz) {
  const double w0 = 2 * M_PI * f0 / rate, c = std::cos(w0), alpha = std::sin(w0) / (2 * q);
  const double A = std::sqrt(gain), ra = 2 * std::sqrt(A) * alpha;
  double b[3], a[3];
  switch (type) {
    case kEffectHPF2: b[0] = (1 + c) / 2, b[1] = -(1 + c), b[2] = (1 + c) / 2, a[0] = 1 + alpha, a[1] = -2 * c, a[2] = 1 - alpha; break;
    case kEffectLPF2: b[0] = (1 - c) / 2, b[1] = 1 - c, b[2] = (1 - c) / 2, a[0] = 1 + alpha, a[1] = -2 * c, a[2] = 1 - alpha; break;
    case kEffectPeakEQ: b[0] = 1 + alpha * A, b[1] = -2 * c, b[2] = 1 - alpha * A, a[0] = 1 + alpha / A, a[1] = -2 * c, a[2] = 1 - alpha / A; break;
    case kEffectLoShelf:
      b[0] = A * ((A + 1) - (A - 1) * c + ra), b[1] = 2 * A * ((A - 1) - (A + 1) * c), b[2] = A * ((A + 1) - (A - 1) * c - ra);
      a[0] = (A + 1) + (A - 1) * c + ra, a[1] = -2 * ((A - 1) + (A + 1) * c), a[2] = (A + 1) + (A - 1) * c - ra;
      break;
    default:
      b[0] = A * ((A + 1) + (A - 1) * c + ra), b[1] = -2 * A * ((A - 1) + (A + 1) * c), b[2] = A * ((A + 1) + (A - 1) * c - ra);
      a[0] = (A + 1) - (A - 1) * c + ra, a[1] = 2 * ((A - 1) - (A + 1) * c), a[2] = (A + 1) - (A - 1) * c - ra;
      break;
  }
  const std::complex<double> z1 = std::polar(1.0, -2 * M_PI * hz / rate), z2 = z1 * z1;
  return 20 * std::log10(std::abs((b[0] + b[1] * z1 + b[2] * z2) / (a[0] + a[1] * z1 + a[2] * z2)));
}

std::vector<float> Sine(double hz, double rate, int frames, int channels = 1) {
  std::vector<float> v(size_t(frames) * size_t(channels));
  for (int k = 0; k < frames; ++k)
    for (int c = 0; c < channels; ++c) v[size_t(k) * channels + c] = float(0.5 * std::sin(2 * M_PI * hz * k / rate));
  return v;
}

// Output over input level in dB after the filter settled (the second half).
double MeasuredDb(AudioEffect& e, double hz, double rate) {
  const int n = int(rate);  // one second
  std::vector<float> in = Sine(hz, rate, n), out = in;
  e.Process(out.data(), 1, n);
  double pi = 0, po = 0;
  for (int k = n / 2; k < n; ++k) pi += double(in[k]) * in[k], po += double(out[k]) * out[k];
  return 10 * std::log10(po / pi);
}

std::shared_ptr<AudioEffect> Filter(AudioEffectType type, double f, double q, double gain, int rate) {
  const double p[] = {0, f, q, gain};
  return AudioEffect_Create(type, p, {rate, 1});
}

TEST(TwoPoleFilterTest, SineMagnitudesMatchTheTransferFunction) {
  struct Case {
    AudioEffectType type;
    double f0, q, gain, hz;
  } cases[] = {
      {kEffectHPF2, 10, 1.5, 1, 1000},     {kEffectHPF2, 1500, 1.5, 1, 300},  {kEffectLPF2, 500, 1.5, 1, 5000},
      {kEffectLPF2, 21600, 1.5, 1, 10000}, {kEffectLPF2, 2000, 4, 1, 2000},   {kEffectPeakEQ, 1500, 1, 0.01, 1500},
      {kEffectPeakEQ, 800, 2, 4, 800},     {kEffectLoShelf, 500, 1, 4, 50},   {kEffectLoShelf, 500, 1, 0.25, 8000},
      {kEffectHiShelf, 5000, 1, 0.1, 15000}, {kEffectHiShelf, 5000, 1, 3, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " " << c.f0 << " at " << c.hz);
    auto f = Filter(c.type, c.f0, c.q, c.gain, 48000);
    EXPECT_NEAR(MeasuredDb(*f, c.hz, 48000), ResponseDb(c.type, c.f0, c.q, c.gain, 48000, c.hz), 0.02);
  }
  // The figures users read off the curves.
  EXPECT_NEAR(MeasuredDb(*Filter(kEffectHPF2, 10, 1.5, 1, 48000), 1000, 48000), 0.0, 0.001);
  EXPECT_NEAR(MeasuredDb(*Filter(kEffectLPF2, 500, 1.5, 1, 48000), 5000, 48000), -40.6, 0.1);
  EXPECT_NEAR(MeasuredDb(*Filter(kEffectPeakEQ, 1500, 1, 0.01, 48000), 1500, 48000), -40.0, 0.05);
}

TEST(TwoPoleFilterTest, HighPassRemovesAConstant) {
  auto f = Filter(kEffectHPF2, 10, 1.5, 1, 48000);
  std::vector<float> dc(48000, 0.5f);
  f->Process(dc.data(), 1, 48000);
  EXPECT_LT(std::fabs(dc.back()), 1e-3);
}

TEST(TwoPoleFilterTest, FrequencyIsLimitedToTheRateAndStaysStableAfterALowerRate) {
  struct Case {
    double set, stored;
  } cases[] = {{30000, 21600}, {5, 10}, {std::nan(""), 10}, {10, 10}, {1234.5, 1234.5}};
  for (const Case& c : cases) {
    auto f = std::static_pointer_cast<TwoPoleFilter>(Filter(kEffectLPF2, 500, 1, 1, 48000));
    f->SetParameter(1, c.set);
    EXPECT_EQ(f->Frequency(), c.stored) << c.set;
  }
  // 21600 Hz kept while the device drops to 22050 Hz: computed from the stored value,
  // the poles would leave the unit circle; they stay inside.
  auto f = std::static_pointer_cast<TwoPoleFilter>(Filter(kEffectLPF2, 30000, 1, 1, 48000));
  std::vector<float> history = Sine(440, 48000, 256);
  f->Process(history.data(), 1, 256);
  f->Prepare({22050, 1});
  EXPECT_EQ(f->Frequency(), 21600);
  EXPECT_EQ(f->Q(), 1);
  const BiquadCoefficients k = f->Coefficients();
  EXPECT_LT(k.a2, 1.0);
  EXPECT_LT(std::fabs(k.a1), 1.0 + k.a2);
  std::vector<float> noise(22050);
  uint32_t seed = 1;
  for (float& v : noise) v = float((seed = seed * 1664525u + 1013904223u) >> 8) / float(1 << 24) - 0.5f;
  f->Process(noise.data(), 1, 22050);
  for (float v : noise) ASSERT_LT(std::fabs(v), 4.0f);
}

TEST(TwoPoleFilterTest, UnitGainShapesAreFlatAndPrepareKeepsHistory) {
  for (AudioEffectType t : {kEffectPeakEQ, kEffectLoShelf, kEffectHiShelf}) {
    const BiquadCoefficients k = Biquad_Compute(t, 700, 3, 1.0, 48000);
    EXPECT_NEAR(k.b0, 1, 1e-12);
    EXPECT_NEAR(k.b1, k.a1, 1e-12);
    EXPECT_NEAR(k.b2, k.a2, 1e-12);
  }
  // Two filters fed alike; one is re-prepared at the same rate mid-way. The
  // history survives, so both go on identically.
  auto a = Filter(kEffectLPF2, 800, 2, 1, 48000), b = Filter(kEffectLPF2, 800, 2, 1, 48000);
  std::vector<float> x = Sine(300, 48000, 400), y = x;
  a->Process(x.data(), 1, 200);
  b->Process(y.data(), 1, 200);
  b->Prepare({48000, 1});
  a->Process(x.data() + 200, 1, 200);
  b->Process(y.data() + 200, 1, 200);
  EXPECT_EQ(x, y);
}

TEST(EQEffectTest, RunsItsChildrenInOrderAndBypassReturnsTheInputExactly) {
  const double zero[] = {0};
  EQEffect eq(zero);
  std::vector<float> in = Sine(900, 48000, 512, 2), block = in;
  eq.Process(block.data(), 2, 512);
  EXPECT_EQ(block, in);  // no children

  auto hp = Filter(kEffectHPF2, 200, 1, 1, 48000), pk = Filter(kEffectPeakEQ, 900, 2, 3, 48000);
  auto hp2 = Filter(kEffectHPF2, 200, 1, 1, 48000), pk2 = Filter(kEffectPeakEQ, 900, 2, 3, 48000);
  eq.SetChild(2, pk);
  eq.SetChild(0, hp);
  std::vector<float> chained = in;
  hp2->Process(chained.data(), 2, 512);
  pk2->Process(chained.data(), 2, 512);
  block = in;
  eq.Process(block.data(), 2, 512);
  EXPECT_EQ(block, chained);

  // Bypassed: the block leaves as it came, while the children still advance.
  eq.SetParameter(0, 1);
  std::vector<float> next = Sine(900, 48000, 512, 2);
  block = next;
  eq.Process(block.data(), 2, 512);
  EXPECT_EQ(block, next);
  hp2->Process(next.data(), 2, 512);
  pk2->Process(next.data(), 2, 512);
  eq.SetParameter(0, 0);
  block = in;
  chained = in;
  eq.Process(block.data(), 2, 512);
  hp2->Process(chained.data(), 2, 512);
  pk2->Process(chained.data(), 2, 512);
  EXPECT_EQ(block, chained);

  // A child that no one else holds is gone: the slot counts as empty.
  hp.reset();
  EXPECT_EQ(eq.GetChild(0), nullptr);
}

}  // namespace
