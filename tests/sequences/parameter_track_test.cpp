// Sampled channels of parameter tracks: values, holds, colours, curves,
// resampling after a change, and the integral.
#include <cmath>

#include "sequence_fixture.h"
#include "sequences/anim_curve.h"
#include "sequences/parameter_track.h"
#include "sequences/sequence.h"
#include "support/capture_console.h"

namespace {

// One keyframe as RealTrack takes it, written in braces in the order frame, length, stretch,
// value, curve. Leaving curve at -1 makes the channel use the value; a curve id makes the channel
// follow that curve instead.
struct Key {
  float frame, length;
  bool stretch;
  float value;
  int32_t curve = -1;
};

// Each key is stored on channel 0, which is why the tests below ask for channel 0. The store gets
// the raw key pointers, and nothing here deletes them.
CSequenceParameterTrack* RealTrack(const std::vector<Key>& keys, int32_t interpolation) {
  auto* t = static_cast<CSequenceParameterTrack*>(Track_Create(kTrackReal));
  t->interpolation = interpolation;
  for (const Key& k : keys) {
    auto* key = new CRealTrackKey();
    key->value = k.value;
    key->curveRef.curveId = k.curve;
    t->store->AddKeyframe(k.frame, k.length, k.stretch, false, {{0, key}});
  }
  return t;
}

class ParameterTracks : public SequenceTest {};

TEST_F(ParameterTracks, RealChannelsHoldAndInterpolateBetweenSamples) {
  // Both keys are one frame long: 2 at frame 0 and 4 at frame 10. With interpolation 1, head 5
  // lies halfway and gives 3; heads -1 and 12 fall outside the keys and take the nearest value.
  // Interpolation 0 holds 2 until the next key. A stretched first key also holds 2 at head 5, even
  // with interpolation 1, and gives way to 4 at head 10.
  const struct {
    bool stretchFirst;
    int32_t interpolation;
    float head, expected;
  } cases[] = {
      {false, 1, 5, 3}, {false, 1, -1, 2}, {false, 1, 12, 4}, {false, 0, 5, 2},
      {true, 1, 5, 2},  {true, 0, 5, 2},   {true, 1, 10, 4},
  };
  for (const auto& c : cases) {
    CSequenceParameterTrack* t = RealTrack({{0, 1, c.stretchFirst, 2}, {10, 1, false, 4}}, c.interpolation);
    // No case expects -99, so a call that reports success without writing a value still fails.
    float v = -99;
    ASSERT_TRUE(ParameterTrack_GetValue(t, 0, c.head, 20, &v));
    EXPECT_FLOAT_EQ(v, c.expected) << "stretch " << c.stretchFirst << " interpolation " << c.interpolation
                                   << " head " << c.head;
  }
}

TEST_F(ParameterTracks, AChangedKeyIsResampledAndADisabledTrackGivesNothing) {
  CSequenceParameterTrack* t = RealTrack({{0, 1, false, 2}, {10, 1, false, 4}}, 1);
  float v = 0;
  ASSERT_TRUE(ParameterTrack_GetValue(t, 0, 5, 20, &v));
  EXPECT_FLOAT_EQ(v, 3);
  auto* key = static_cast<CRealTrackKey*>(t->store->keyframes[1]->channels.at(0));
  // The first read has already sampled the channel, so the new value is announced through
  // MarkChanged before the next read. Halfway between 2 and 8 is then 5, where the old samples
  // would still give 3.
  key->value = 8;
  key->MarkChanged();
  ASSERT_TRUE(ParameterTrack_GetValue(t, 0, 5, 20, &v));
  EXPECT_FLOAT_EQ(v, 5);
  // The samples from the reads above exist by now, so the tag has to stop a track that could
  // otherwise answer.
  t->SetTag(std::make_unique<TrackTag>(kTagDisable));
  EXPECT_FALSE(ParameterTrack_GetValue(t, 0, 5, 20, &v));
}

TEST_F(ParameterTracks, ColourChannelsPackAndClampIntoBytes) {
  auto* t = static_cast<CSequenceParameterTrack*>(Track_Create(kTrackColour));
  auto* key = new CColorTrackKey();
  key->colour = 0xFF007FFFu;  // alpha 1, blue 0, green 0.5, red 1
  t->store->AddKeyframe(0, 1, false, false, {{0, key}});
  uint32_t c = 0;
  ASSERT_TRUE(ColourTrack_GetValue(t, 0, 10, &c));
  EXPECT_EQ(c, 0xFF007FFFu);

  // A curve taking a channel below 0 and another above 255 clamps each to the nearer end.
  CAnimCurve* curve = AnimCurveManager::CreateCurve();
  // Curve values for colours are on the 0 to 255 scale: -127.5 is -0.5 of full and 300 is about
  // 1.18. Each channel has a single point, so it is constant and the head chosen below does not
  // matter.
  for (float value : {-127.5f, 300.0f}) {
    auto* ch = new CAnimCurveChannel();
    auto* p = new CCurvePoint();
    p->posx = 0;
    p->value = value;
    ch->AddPoint(p);
    curve->AddChannel(ch);
  }
  auto* curved = static_cast<CSequenceParameterTrack*>(Track_Create(kTrackColour));
  auto* ck = new CColorTrackKey();
  ck->curveRef.curveId = curve->id;
  curved->store->AddKeyframe(0, 4, false, false, {{0, ck}});
  ASSERT_TRUE(ColourTrack_GetValue(curved, 1, 10, &c));
  // alpha -0.5 -> 0; red, green, blue from the last channel (300 / 255) -> 255.
  EXPECT_EQ(c, 0x00FFFFFFu);
  // The curve was entered in the manager's table, which outlives this test, so it is removed by
  // hand.
  AnimCurveManager::Destroy(curve);
}

TEST_F(ParameterTracks, AMissingCurveIsReportedAndAddsNoSamples) {
  CaptureConsole log;
  tagIConsole* previous = g_pDebugConsole;
  g_pDebugConsole = &log;
  // No curve has the id 99. The key's own value of 2 is not used as a fallback: the read fails.
  CSequenceParameterTrack* t = RealTrack({{0, 1, false, 2, 99}}, 1);
  float v = 0;
  EXPECT_FALSE(ParameterTrack_GetValue(t, 0, 0, 10, &v));
  EXPECT_TRUE(log.Has("Could not find anim curve.\n"));
  // The console is a local object, so the global pointer has to be put back before it goes out of
  // scope. The checks above are EXPECTs, which carry on after a failure, so this line is still
  // reached.
  g_pDebugConsole = previous;
}

TEST_F(ParameterTracks, TheIntegralMatchesNumericIntegrationOfTheChannel) {
  // A curve-shaped channel over [0, 20] plus a held value after it.
  CAnimCurve* curve = AnimCurveManager::CreateCurve();
  auto* ch = new CAnimCurveChannel();
  for (auto [x, y] : {std::pair{0.0f, 1.0f}, {0.3f, 4.0f}, {0.7f, 0.5f}, {1.0f, 2.0f}}) {
    auto* p = new CCurvePoint();
    p->posx = x;
    p->value = y;
    ch->AddPoint(p);
  }
  curve->AddChannel(ch);
  CSequenceParameterTrack* t = RealTrack({{0, 20, false, 0, curve->id}, {25, 1, false, 3}}, 1);
  float unused = 0;
  ASSERT_TRUE(ParameterTrack_GetValue(t, 0, 0, 40, &unused));  // samples the channel
  // The ranges cover a part from the start, a part inside the curve, one that begins before the
  // first key and ends after the last, and one of zero width.
  for (auto [a, b] : {std::pair{0.0f, 10.0f}, {3.0f, 17.5f}, {-5.0f, 30.0f}, {12.0f, 12.0f}}) {
    double numeric = 0;
    const int steps = 20000;
    const double dx = (static_cast<double>(b) - a) / steps;
    for (int i = 0; i < steps; ++i) {
      float y = 0;
      // Midpoint rule: each of the 20000 strips is evaluated at its centre, hence i + 0.5.
      ParameterTrack_EvaluateChannel(t, 0, static_cast<float>(a + (i + 0.5) * dx), 40, &y);
      numeric += y * dx;
    }
    // Starting at -1 means that the empty range 12..12 passes only if the call really writes 0.
    float exact = -1;
    ASSERT_TRUE(RealTrack_IntegrateChannel(t, 0, a, b, &exact));
    EXPECT_NEAR(exact, std::max(numeric, 0.0), 0.01 + std::fabs(numeric) * 1e-3) << a << ".." << b;
  }
  // The two-point case worked by hand: linear gives 20, step gives 10.
  CSequenceParameterTrack* lin = RealTrack({{0, 1, false, 1}, {10, 1, false, 3}}, 1);
  CSequenceParameterTrack* step = RealTrack({{0, 1, false, 1}, {10, 1, false, 3}}, 0);
  float a = 0, b = 0;
  // These reads are made so that the channels get sampled, as above; the values they put in a and
  // b are overwritten by the integrals.
  ParameterTrack_GetValue(lin, 0, 0, 20, &a);
  ParameterTrack_GetValue(step, 0, 0, 20, &b);
  ASSERT_TRUE(RealTrack_IntegrateChannel(lin, 0, 0, 10, &a));
  ASSERT_TRUE(RealTrack_IntegrateChannel(step, 0, 0, 10, &b));
  // The linear channel averages (1 + 3) / 2 = 2 over 10 frames, giving 20. The step channel holds
  // 1 for all 10 frames, giving 10.
  EXPECT_FLOAT_EQ(a, 20);
  EXPECT_FLOAT_EQ(b, 10);
  AnimCurveManager::Destroy(curve);
}

}  // namespace
