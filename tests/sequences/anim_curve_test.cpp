// Curve sampling, evaluation and the curve table.
#include <array>
#include <cmath>

#include "sequence_fixture.h"
#include "sequences/anim_curve.h"

namespace {

// Builds curve channels from literal points and checks how they are sampled, evaluated, cached and
// stored in the curve table. Each row of Channel gives posx, value, then the in and out handles;
// floats left out of a row are zero, so {1, 10} is a point at 1 with value 10 and flat handles.
// Evaluate builds the samples it needs, while tests that look at the samples directly call
// BuildSamples first. The table test starts from Reset, which sizes the table, and ends with
// Shutdown, which empties it.
CAnimCurveChannel* Channel(int32_t type, int32_t iterations, std::initializer_list<std::array<float, 6>> points) {
  CAnimCurveChannel* c = new CAnimCurveChannel();
  c->type = type;
  c->iterations = iterations;
  for (const auto& p : points) {
    CCurvePoint* point = new CCurvePoint();
    point->posx = p[0];
    point->value = p[1];
    point->inX = p[2];
    point->inY = p[3];
    point->outX = p[4];
    point->outY = p[5];
    c->AddPoint(point);
  }
  return c;
}

using AnimCurves = SequenceTest;

TEST_F(AnimCurves, LinearEvaluationTable) {
  CAnimCurveChannel* line = Channel(0, 16, {{0, 0}, {1, 10}});
  // Two points share x 0.5. The table expects the first one's value, 1, from there on, and 0.3
  // falls on the rising piece: 0.3 / 0.5 * 1 = 0.6.
  CAnimCurveChannel* step = Channel(0, 16, {{0, 0}, {0.5f, 1}, {0.5f, 2}});
  // Type 7 matches no known type and is evaluated as linear, so halfway between 0 and 10 gives 5.
  CAnimCurveChannel* unknownType = Channel(7, 16, {{0, 0}, {1, 10}});
  struct Case {
    CAnimCurveChannel* channel;
    float x, want;
  };
  const Case cases[] = {
      {line, 0.25f, 2.5f}, {line, -1, 0},  {line, 2, 10},  {step, 0.3f, 0.6f},
      {step, 0.5f, 1},     {step, 0.75f, 1}, {step, 1, 1}, {unknownType, 0.5f, 5},
  };
  for (const Case& c : cases) EXPECT_NEAR(c.channel->Evaluate(c.x), c.want, 1e-6) << c.x;
}

TEST_F(AnimCurves, UnderTwoSamplesGiveZeroOrTheOneValue) {
  EXPECT_EQ(Channel(0, 16, {})->Evaluate(0.5f), 0);
  EXPECT_EQ(Channel(0, 16, {{0.2f, 7}})->Evaluate(0.9f), 7);
  // Iterations 0 leaves only the last point.
  CAnimCurveChannel* none = Channel(2, 0, {{0, 1}, {1, 3}});
  EXPECT_EQ(none->Evaluate(0), 3);
  // Evaluate has filled the samples here without a BuildSamples call.
  EXPECT_EQ(none->samples.size(), 1u);
  EXPECT_EQ(Channel(1, 16, {{0, 4}})->Evaluate(0.5f), 0);  // a catmull-rom channel needs two points
}

TEST_F(AnimCurves, SampleCountsFollowTypeAndIterations) {
  struct Case {
    int32_t type, iterations;
    size_t want;
  };
  // With three points there are two pieces. Linear keeps just the points, type 1 takes the
  // iterations as steps per piece, and type 2 takes twice as many, each plus one closing sample. A
  // negative count leaves the closing sample alone, and a huge one stops at 2048 steps per piece.
  const Case cases[] = {{0, 16, 3}, {1, 4, 2 * 4 + 1}, {2, 4, 2 * 8 + 1}, {1, -3, 1}, {2, 1 << 30, 2 * 2048 + 1}};
  for (const Case& c : cases) {
    CAnimCurveChannel* ch = Channel(c.type, c.iterations, {{0, 0}, {0.5f, 3}, {1, 1}});
    ch->BuildSamples();
    EXPECT_EQ(ch->samples.size(), c.want) << c.type << " " << c.iterations;
  }
}

TEST_F(AnimCurves, CatmullRomNormalisesValuesAndStartsEachPieceAtItsPoint) {
  struct Case {
    float v0, v1, v2;
  };
  const Case cases[] = {{0, 100, 30}, {0, 0.5f, 0.25f}, {10, 10.5f, 10.2f}};
  for (const Case& c : cases) {
    CAnimCurveChannel* ch = Channel(1, 8, {{0, c.v0}, {0.4f, c.v1}, {1, c.v2}});
    ch->BuildSamples();
    ASSERT_EQ(ch->samples.size(), 17u);
    // The tolerance grows with the first jump, as rounding does: a jump of 100 allows 0.001, while
    // jumps below 1 keep 0.00001.
    const float tolerance = std::max(1.0f, std::fabs(c.v1 - c.v0)) * 1e-5f;
    EXPECT_NEAR(ch->samples[0].y, c.v0, tolerance);
    // With 8 iterations the second piece starts at sample 8, which must sit on the middle point.
    EXPECT_NEAR(ch->samples[8].y, c.v1, tolerance);
    EXPECT_NEAR(ch->samples[8].x, 0.4f, 1e-6);
    // The closing sample is the last point itself, so it is compared exactly.
    EXPECT_EQ(ch->samples[16].y, c.v2);
    // x never moves backwards and never passes the piece's end.
    for (size_t i = 1; i < 8; ++i) {
      EXPECT_GE(ch->samples[i].x, ch->samples[i - 1].x);
      EXPECT_LE(ch->samples[i].x, 0.4f);
    }
  }
}

TEST_F(AnimCurves, StraightInputsStayOnTheLine) {
  // Collinear catmull-rom points and a bezier with zero handles reproduce the
  // line y = 10 x.
  CAnimCurveChannel* cr = Channel(1, 16, {{0, 0}, {0.3f, 3}, {1, 10}});
  CAnimCurveChannel* bz = Channel(2, 16, {{0, 0}, {0.3f, 3}, {1, 10}});
  for (CAnimCurveChannel* ch : {cr, bz}) {
    ch->BuildSamples();
    for (const CurveSample& s : ch->samples) {
      ASSERT_FALSE(std::isnan(s.x) || std::isnan(s.y));
      EXPECT_NEAR(s.y, 10 * s.x, 1e-4) << ch->type;
    }
  }
  EXPECT_EQ(bz->samples.size(), 2u * 32 + 1);
  // Coincident points give a knot step of 0.1, not a division by zero.
  CAnimCurveChannel* twin = Channel(1, 16, {{0, 0}, {0.3f, 3}, {0.3f, 3}, {1, 10}});
  twin->BuildSamples();
  ASSERT_EQ(twin->samples.size(), 3u * 16 + 1);
  for (const CurveSample& s : twin->samples) EXPECT_TRUE(std::isfinite(s.x) && std::isfinite(s.y));
  EXPECT_NEAR(bz->Evaluate(0.65f), 6.5f, 1e-4);
}

TEST_F(AnimCurves, PointChangesRebuildTheCacheOnlyWhenNewer) {
  CAnimCurveChannel* ch = Channel(0, 16, {{0, 0}, {1, 10}});
  EXPECT_NEAR(ch->Evaluate(0.5f), 5, 1e-6);
  ch->points[1]->value = 20;  // a direct write changes no stamp
  EXPECT_NEAR(ch->Evaluate(0.5f), 5, 1e-6);
  ch->points[1]->MarkChanged();
  EXPECT_NEAR(ch->Evaluate(0.5f), 10, 1e-6);
  // A curve's stamp follows its newest channel.
  CAnimCurve* curve = new CAnimCurve();
  curve->AddChannel(ch);
  // Read after AddChannel, so only the point change below can make the curve newer than this
  // stamp.
  const int64_t stamp = curve->changedStamp;
  ch->points[0]->MarkChanged();
  EXPECT_TRUE(curve->HasChangedSince(stamp));
}

TEST_F(AnimCurves, TableGivesLowestSlotsAndFindsByName) {
  AnimCurveManager::Reset(3);
  CAnimCurve* a = new CAnimCurve();
  a->name = "ease";
  // Slots 0 and 2 are filled and slot 1 stays empty, which gives the later calls a gap to skip and
  // then to fill.
  AnimCurveManager::Place(0, a);
  CAnimCurve* b = new CAnimCurve();
  b->name = "ease";
  AnimCurveManager::Place(2, b);
  EXPECT_FALSE(AnimCurveManager::Exists(1));
  // Both curves are called "ease"; the lower slot wins, and the match is case-sensitive.
  EXPECT_EQ(AnimCurveManager::FindByName("ease"), 0);
  EXPECT_EQ(AnimCurveManager::FindByName("Ease"), -1);
  std::vector<int32_t> ids;
  AnimCurveManager::ListIds(ids);
  EXPECT_EQ(ids, (std::vector<int32_t>{0, 2}));
  // The table is full by count: a new curve doubles it and takes slot 1.
  CAnimCurve* c = AnimCurveManager::CreateCurve();
  EXPECT_EQ(c->id, 1);
  EXPECT_EQ(AnimCurveManager::Capacity(), 6);
  AnimCurveManager::Destroy(a);
  EXPECT_EQ(AnimCurveManager::Get(0), nullptr);
  AnimCurveManager::Destroy(a);  // a second time finds nothing
  EXPECT_EQ(AnimCurveManager::Count(), 3);  // 3 loaded slots + 1 made - 1 destroyed
  EXPECT_EQ(AnimCurveManager::Get(-1), nullptr);
  // The capacity is 6, so 6 is the first index past the end.
  EXPECT_EQ(AnimCurveManager::Get(6), nullptr);
  AnimCurveManager::Shutdown();
  EXPECT_EQ(AnimCurveManager::Capacity(), 0);
}

}  // namespace
