/*
 * Checks how a source's place, cone and motion turn into one gain per output and a pitch factor.
 * Most cases build a bare source that the context does not know, pass it with the fixture's
 * context and sink to ComputeSourceGains, and compare the result with a formula or a worked
 * number. Non-finite input has to come out as silence at pitch one. The last test plays real
 * sources and reads the rendered samples, to show that one bad source does not spoil the mix.
 */
#include "audio/spatial.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "audio/audio_context.h"
#include "audio/bus_registry.h"
#include "audio/mixer.h"
#include "audio/output_device.h"
#include "audio/source_ops.h"
#include "audio_test_util.h"
#include "platform/audio_device/audio_device.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

class Spatial : public ::testing::Test {
 protected:
  void SetUp() override { Use(AL_FORMAT_STEREO_FLOAT32, 2); }
  void TearDown() override { Drop(); }
  // May be called again within a test to change the output layout: it first drops the current
  // context and registry, then builds new ones in the order they depend on each other.
  void Use(int32_t format, int channels) {
    Drop();
    OutputDevice_InstallServices();
    Mixer_ResetTiming();
    BusRegistry_Create();
    sink = std::make_unique<ALCdevice_testsink>(format, channels, 4, 48000);
    BuildSpeakerLayout(sink.get());
    ctx = AudioContext_Create(sink.get());
    AudioContext_MakeCurrent(ctx);
  }
  // Does nothing without a context, so the first Use and a repeated Drop are harmless. The context
  // goes before the registry, and the sink it was created on is still alive at that point.
  void Drop() {
    if (!ctx) return;
    AudioContext_MakeCurrent(nullptr);
    AudioContext_Destroy(ctx);
    ctx = nullptr;
    BusRegistry_Destroy();
  }
  // A relative source at `p` (listener frame: x right, z behind).
  ALsource At(float x, float y, float z) {
    ALsource s;
    s.relative = 1;
    s.position[0] = x;
    s.position[1] = y;
    s.position[2] = z;
    return s;
  }
  // The source needs no id or buffer, since the gains depend on its fields, the listener and the
  // layout. The gain argument scales the result.
  SourceGains Gains(const ALsource& s, float gain = 1.0f) {
    SourceGains g;
    ComputeSourceGains(&s, ctx, sink.get(), gain, &g);
    return g;
  }

  std::unique_ptr<ALCdevice_testsink> sink;
  AudioContext* ctx = nullptr;
};

// The attenuation of each model, worked out in double precision.
double Expected(uint32_t model, double d, double ref, double max, double roll) {
  // The distance held between ref and max. With ref above max this yields max, but the clamped
  // models return 1 before using it.
  const double c = std::min(max, std::max(ref, d));
  // Below the reference distance the denominator can reach zero or less: ref 2, roll 1.5 and
  // distance 0 give 2 - 3 = -1, and the gain is then taken as 1.
  auto inverse = [&](double x) {
    double w = ref + roll * (x - ref);
    return ref > 0 && w > 0 ? ref / w : 1.0;
  };
  // Not limited to 0 to 1: with ref 2, max 100 and roll 1.5, distance 100 gives -0.5, which the
  // test raises to 0.
  auto linear = [&](double x) { return max == ref ? 1.0 : 1.0 - (std::min(max, x) - ref) * roll / (max - ref); };
  auto exponent = [&](double x) { return x > 0 && ref > 0 ? std::pow(x / ref, -roll) : 1.0; };
  // Runs from 1 at ref, where the base is 1, to 0 at max, where the base is 0 and the power 1.
  // With equal ref and max it is 0 / 0, so the fade cases must return before using it.
  const double fade = std::pow((max - c) / (max - ref), c / max);
  switch (model) {
    case AL_INVERSE_DISTANCE: return inverse(d);
    case AL_INVERSE_DISTANCE_CLAMPED: return ref > max ? 1 : inverse(c);
    case AL_LINEAR_DISTANCE: return linear(d);
    case AL_LINEAR_DISTANCE_CLAMPED: return ref > max ? 1 : linear(c);
    case AL_EXPONENT_DISTANCE: return exponent(d);
    case AL_EXPONENT_DISTANCE_CLAMPED: return ref > max ? 1 : exponent(c);
    case AL_INVERSE_DISTANCE_FADE: {
      if (ref >= max || ref <= 0) return 1;
      double w = ref + roll * (c - ref);
      return w <= 0 ? 1 : fade * ref / w;
    }
    case AL_EXPONENT_DISTANCE_FADE: return ref >= max || ref <= 0 ? 1 : fade * std::pow(c / ref, -roll);
    default: return 1;
  }
}

TEST_F(Spatial, EveryDistanceModelMatchesItsFormula) {
  // 0 and 0x1234 take the default branch, where distance has no effect.
  const uint32_t models[] = {0, 0xD001, 0xD002, 0xD003, 0xD004, 0xD005, 0xD006, 0xD007, 0xD008, 0x1234};
  struct Falloff {
    float ref, max, roll;
  };
  // After two ordinary sets come the degenerate ones: ref above max, ref zero, and ref equal to
  // max, each of which would otherwise divide by zero or turn the range round.
  const Falloff falloffs[] = {{2, 100, 1.5f}, {100, 100000, 1}, {10, 5, 1}, {0, 50, 1}, {1, 1, 2}};
  const float distances[] = {0, 0.5f, 1, 2, 3, 50, 99.5f, 100, 250, 100000, 2e5f};
  for (uint32_t model : models)
    for (const Falloff& f : falloffs)
      for (float d : distances) {
        SCOPED_TRACE(testing::Message() << std::hex << model << std::dec << " ref " << f.ref << " max " << f.max
                                        << " d " << d);
        ALsource s = At(0, 0, -d);
        s.direct = 1;  // the gain alone, on every output
        s.distanceModel = model;
        s.referenceDistance = f.ref;
        s.maxDistance = f.max;
        s.rolloffFactor = f.roll;
        const double want = std::max(0.0, Expected(model, d, f.ref, f.max, f.roll) * 0.5);
        const SourceGains g = Gains(s, 0.5f);
        // The relative part matters for gains above 1: the unclamped exponent model at 0.5 with
        // ref 2 and roll 1.5 gives 8, halved to 4. The absolute part covers results near 0.
        EXPECT_NEAR(g.gains[0], want, 1e-6 + 1e-5 * std::fabs(want));
        EXPECT_EQ(g.gains[1], g.gains[0]);
      }
  // The fade models reach exactly 1 at the reference distance and 0 at the maximum.
  ALsource s = At(0, 0, -100);
  s.direct = 1;
  s.distanceModel = AL_INVERSE_DISTANCE_FADE;
  s.referenceDistance = 100;
  s.maxDistance = 100000;
  EXPECT_EQ(Gains(s).gains[0], 1.0f);
  s.position[2] = -100000;
  EXPECT_EQ(Gains(s).gains[0], 0.0f);
  s.position[2] = -3e5f;
  EXPECT_EQ(Gains(s).gains[0], 0.0f);
}

TEST_F(Spatial, PanningSpreadsAtTheOriginAndFollowsDirection) {
  // At the origin every speaker shares the gain; the right at distance 10 is row 128.
  SourceGains g = Gains(At(0, 0, 0), 0.5f);
  // Dividing by the root of the speaker count keeps the total power: two outputs at 0.354 have
  // squares adding up to 0.25, the square of 0.5.
  EXPECT_NEAR(g.gains[0], 0.5 / std::sqrt(2.0), 1e-6);
  EXPECT_NEAR(g.gains[1], 0.5 / std::sqrt(2.0), 1e-6);
  // The index depends on direction alone, 128 steps to a quarter turn. NaN and infinite input must
  // fall back to 0, because the result picks a row of a table.
  EXPECT_EQ(PanIndex(0.0f, 10.0f), 128);
  EXPECT_EQ(PanIndex(1.0f, 0.0f), 0);
  EXPECT_EQ(PanIndex(-1.0f, 0.0f), 256);
  EXPECT_EQ(PanIndex(0.0f, -3.0f), 384);
  EXPECT_EQ(PanIndex(kNaN, 1.0f), 0);
  EXPECT_EQ(PanIndex(kInf, kInf), 0);
  g = Gains(At(10, 0, 0));
  EXPECT_NEAR(g.gains[1], 0.1, 1e-6);  // inverse clamped, ref 1: 1 / 10, all on the right
  EXPECT_NEAR(g.gains[0], 0.0, 1e-6);
  g = Gains(At(-10, 0, 0));
  EXPECT_NEAR(g.gains[0], 0.1, 1e-6);
  EXPECT_NEAR(g.gains[1], 0.0, 1e-6);
  // 5.1: even spread at the origin, the low-frequency speaker at full gain.
  Use(AL_FORMAT_51CHN32, 6);
  g = Gains(At(0, 0, 0), 0.5f);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    // The speaker numbered 3 takes the whole 0.5; the others get about 0.204. The divisor still
    // counts all six.
    EXPECT_NEAR(g.gains[i], sink->speakers[i] == 3 ? 0.5 : 0.5 / std::sqrt(6.0), 1e-6);
  }
}

// Gain is checked only on direct rows, as panning would split it between outputs; -1 marks the
// rows that skip it.
TEST_F(Spatial, ConeAndDopplerCases) {
  struct Row {
    const char* name;
    float inner, outer, outerGain;
    float velocityZ;        // source velocity along the listener's z
    float sourceDoppler;
    bool direct;
    float wantGain;         // on the first output, direct
    float wantPitch;
  };
  // At 90 degrees, halfway from 60 to 120, the gain is halfway from 1 to 0.5, so 0.75. Equal
  // angles must not divide by their difference, and the edge counts as inside. The approach speed
  // is capped at 342.3, one below the 343.3 speed of sound, so 1000 gives a pitch of 343.3 and not
  // a negative or infinite one.
  const Row rows[] = {
      // A source without direction sits at 90 degrees.
      {"cone ramp", 60, 120, 0.5f, 0, 1, true, 0.75f, 1.0f},
      {"outside the cone", 30, 60, 0.25f, 0, 1, true, 0.25f, 1.0f},
      {"edge of equal angles", 90, 90, 0.25f, 0, 1, true, 1.0f, 1.0f},
      {"moving away", 360, 360, 0, -34.33f, 1, false, -1, 343.3f / (343.3f + 34.33f)},
      {"supersonic approach", 360, 360, 0, 1000.0f, 1, false, -1, 343.3f / (343.3f - 342.3f)},
      {"no doppler", 360, 360, 0, 1000.0f, 0, false, -1, 1.0f},
      {"direct ignores motion", 360, 360, 0, 1000.0f, 1, true, 1.0f, 1.0f},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // At distance 1 the attenuation is 1, so the gain shows the cone alone.
    ALsource s = At(0, 0, -1);  // ahead, at the reference distance
    s.coneInnerAngle = r.inner;
    s.coneOuterAngle = r.outer;
    s.coneOuterGain = r.outerGain;
    s.velocity[2] = r.velocityZ;
    s.dopplerFactor = r.sourceDoppler;
    s.direct = r.direct;
    const SourceGains g = Gains(s);
    if (r.wantGain >= 0) {
      EXPECT_NEAR(g.gains[0], r.wantGain, 1e-6);
    }
    EXPECT_TRUE(std::isfinite(g.pitchFactor));
    EXPECT_NEAR(g.pitchFactor, r.wantPitch, 1e-3 * r.wantPitch);
  }
}

TEST_F(Spatial, NonFiniteInputIsSilentWithPitchOne) {
  struct Row {
    const char* name;
    float position[3];
    float velocity[3];
    float listener[3];
  };
  const Row rows[] = {
      {"NaN position", {kNaN, 0, 0}, {0, 0, 0}, {0, 0, 0}},
      {"infinite position", {kInf, 0, -kInf}, {0, 0, 0}, {0, 0, 0}},
      {"NaN velocity", {3, 0, 0}, {0, kNaN, 0}, {0, 0, 0}},
      {"NaN listener", {3, 0, 0}, {0, 0, 0}, {0, kNaN, 0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Not relative to the listener, so the listener's position takes part and a NaN there reaches
    // the sum.
    ALsource s;
    std::copy(r.position, r.position + 3, s.position);
    std::copy(r.velocity, r.velocity + 3, s.velocity);
    std::copy(r.listener, r.listener + 3, ctx->listenerPosition);
    s.minGain = 0.5f;  // a floor must not mask the fault
    const SourceGains g = Gains(s);
    // Looks at every slot of the array, including those beyond the sink's two outputs.
    for (float v : g.gains) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(g.pitchFactor, 1.0f);
  }
}

// A NaN source beside a sounding one on the same bus: the sounding one is
// heard as if alone (a NaN gain would have turned the whole bus into NaN).
TEST_F(Spatial, NaNSourceLeavesTheRestOfTheMixIntact) {
  // Static so the samples are still there when TearDown destroys the context.
  static const float tone[256] = {0.25f, 0.5f, -0.25f, 0.125f};
  static const float loud[256] = {1, 1, 1, 1, 1, 1, 1, 1};
  ALsource* good = PlayTestSound(AL_FORMAT_MONO_FLOAT32, tone, sizeof tone, 48000, true);
  ALsource* bad = PlayTestSound(AL_FORMAT_MONO_FLOAT32, loud, sizeof loud, 48000, false);
  {
    QZALLockGuard g(ctx->lock);
    // Set after the sound was started and before the first block is rendered, so no block is mixed
    // with a good position.
    bad->position[0] = kNaN;
  }
  std::vector<uint8_t> raw = sink->Render(8);
  std::vector<float> out(raw.size() / 4);
  memcpy(out.data(), raw.data(), raw.size());
  for (size_t f = 0; f < 8; ++f) {
    // NaN equals nothing, so this also fails if the output has become NaN.
    EXPECT_FLOAT_EQ(out[f * 2], tone[f]) << f;
    EXPECT_FLOAT_EQ(out[f * 2 + 1], tone[f]) << f;
  }
  EXPECT_EQ(SourceState(good), uint32_t(AL_PLAYING));
  EXPECT_EQ(bad->previousGains.gains[0], 0.0f);
}

}  // namespace
