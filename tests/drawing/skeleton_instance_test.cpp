// Skeleton instances: frame numbers to poses (wrapping forward and back,
// rewinding), track queries, and collision tests on the rotated bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "drawing/skeleton_instance.h"
#include "drawing/sprite.h"
#include "support/skeleton_fixture.h"

namespace {

// One bone turning 360 degrees over 2 seconds (60 frames at 30 per second),
// and a 10 × 4 box on it.
const char* kJson = R"({"bones": [{"name": "root"}],
  "slots": [{"name": "hit", "bone": "root", "attachment": "box"}],
  "skins": [{"name": "default", "attachments": {"hit": {"box": {"type": "boundingbox", "vertexCount": 4,
             "vertices": [0,0, 10,0, 10,4, 0,4]}}}}],
  "animations": {"spin": {"bones": {"root": {"rotate": [{"value": 0}, {"time": 2, "value": 360}]}}},
                 "still": {}}})";

// Loads the skeleton and a sprite playing 30 frames a second, so spin's 2 seconds are 60 frames of
// 6 degrees each. Each instance points at data, so the fixture is declared before it and outlives
// it.
struct Fixture {
  CSkeletonSpriteData data;
  CSprite sprite;
  Fixture() {
    // A gtest ASSERT returns from its function and cannot be used in a constructor, so a failed
    // load is only recorded here.
    EXPECT_TRUE(skeletontest::LoadPayload(data, skeletontest::Payload(kJson, "p.png\nsize:4,4\n", {{4, 4}}), {}));
    sprite.m_playbackSpeed = 30;
    sprite.m_playbackSpeedType = 0;
  }
};

float Rotation(CSkeletonInstance& inst) { return inst.Skeleton()->bones[0]->rotation; }

TEST(SkeletonInstance, FramesBecomePosesWrappingAndRewinding) {
  Fixture fx;
  struct Case {
    const char* why;
    std::vector<float> frames;
    float rotation;   // degrees, 6 per frame
    // Not wrapped at the animation's end: frame 75 gives 75 / 30 = 2.5 s although spin lasts 2 s,
    // and the pose is that of frame 15, 15 * 6 = 90 degrees. Going 58 to 2 adds four frames, so
    // the track reaches 62 / 30 s.
    float trackTime;  // seconds on track 0
  } cases[] = {
      {"past the end wraps into the animation", {75}, 90, 2.5f},
      {"forward over the end advances the few frames", {50, 58, 2}, 12, 62 / 30.0f},
      {"a step back after a standstill rewinds", {40, 35}, 210, 35 / 30.0f},
      {"backward over the start wraps backward", {40, 35, 30, 58}, 348, 58 / 30.0f},
  };
  for (const Case& c : cases) {
    // A new instance for each case, since the track time depends on the frames shown before.
    CSkeletonInstance inst(&fx.data);
    // No animation was set, so the constructor itself put spin on track 0.
    EXPECT_EQ(inst.GetTrackAnimationName(0), "spin");
    for (float f : c.frames) inst.Update(f, 1, 1, 0, &fx.sprite);
    // The bone's angle may come back negative; adding 360 before fmod maps -150 to 210. No
    // expected angle lies near 0, where a tiny error would flip the result to almost 360.
    EXPECT_NEAR(std::fmod(Rotation(inst) + 360, 360), c.rotation, 1e-2) << c.why;
    EXPECT_NEAR(inst.State()->GetCurrent(0)->trackTime, c.trackTime, 1e-4) << c.why;
  }
}

// Update returns whether it computed a new pose. Each call changes one input from the call before,
// so the order matters: first scale, then angle, and at last only the dirty flag.
TEST(SkeletonInstance, SameFrameScaleAndAngleDoNotRecompute) {
  Fixture fx;
  CSkeletonInstance inst(&fx.data);
  EXPECT_TRUE(inst.Update(3, 1, 1, 0, &fx.sprite));
  EXPECT_FALSE(inst.Update(3, 1, 1, 0, &fx.sprite));
  EXPECT_TRUE(inst.Update(3, 2, 1, 0, &fx.sprite));
  EXPECT_TRUE(inst.Update(3, 2, 1, 45, &fx.sprite));
  inst.SetDirty();
  EXPECT_TRUE(inst.Update(3, 2, 1, 45, &fx.sprite));
}

TEST(SkeletonInstance, AnimationsAndTracks) {
  Fixture fx;
  CSkeletonInstance inst(&fx.data);
  // False means that no mix began, which also covers an unknown name; the track's name has to be
  // read to tell the two apart.
  EXPECT_FALSE(inst.SetAnimation("missing", true));
  EXPECT_FALSE(inst.SetAnimation("still", false));  // no mix: starts from its start
  EXPECT_EQ(inst.GetTrackAnimationName(0), "still");
  EXPECT_FALSE(inst.IsTrackLooping(0));
  inst.SetMix("still", "spin", 0.5f);
  inst.Update(1, 1, 1, 0, &fx.sprite);           // "still" has been shown
  EXPECT_TRUE(inst.SetAnimation("spin", true));  // so "spin" mixes in
  EXPECT_FALSE(inst.SetAnimationOnTrack("spin", 2, false));
  EXPECT_EQ(inst.GetTrackAnimationName(2), "spin");
  // 2 s at the sprite's 30 frames a second gives 60.
  EXPECT_NEAR(inst.GetTrackDurationFrames(&fx.sprite, 2), 60, 1e-4);
  EXPECT_EQ(inst.GetTrackAnimationName(7), "");
  EXPECT_FALSE(inst.IsTrackFinished(9));
  inst.ClearTrack(2, false, 0);
  EXPECT_EQ(inst.GetTrackAnimationName(2), "");
  // Track numbers below zero or never used must be accepted quietly; getting past these two calls
  // is the check.
  inst.ClearTrack(-1, true, 0);
  inst.ClearTrack(50, true, 0);
  EXPECT_FLOAT_EQ(inst.GetAnimationDuration("spin"), 2);
  EXPECT_FLOAT_EQ(inst.GetAnimationDuration("nothing"), 0);
}

TEST(SkeletonInstance, CollisionsUseTheRotatedBounds) {
  Fixture fx;
  CSkeletonInstance inst(&fx.data);
  inst.SetAnimation("still", false);
  // y down: the box spans x 0..10, y -4..0; turned by angle 90 it spans
  // x -4..0, y -10..0.
  inst.Update(0, 1, 1, 90, &fx.sprite);
  float l, t, r, b;
  ASSERT_TRUE(inst.GetBoundsBox(l, t, r, b));
  EXPECT_NEAR(l, -4, 1e-4);
  EXPECT_NEAR(t, -10, 1e-4);
  EXPECT_NEAR(r, 0, 1e-4);
  EXPECT_NEAR(b, 0, 1e-4);
  // BoundsA keeps the box before the angle is applied, hence -4 here against the turned top of
  // -10.
  EXPECT_NEAR(inst.BoundsA().minY, -4, 1e-4);
  EXPECT_EQ(inst.GetBoundsCount(), 1);
  std::string name;
  std::vector<float> pts;
  EXPECT_TRUE(inst.GetBoundsPolygon(0, name, pts));
  EXPECT_EQ(name, "box");
  EXPECT_FALSE(inst.GetBoundsPolygon(1, name, pts));

  // Placed at (100, 100), the turned box covers x 96..100 and y 90..100, which decides the hits
  // and misses below.
  const float x = 100, y = 100;
  EXPECT_TRUE(inst.CollidePoint(x, y, 98, 95));
  EXPECT_FALSE(inst.CollidePoint(x, y, 102, 95));
  EXPECT_TRUE(inst.CollideLine(x, y, 90, 95, 110, 95));
  EXPECT_FALSE(inst.CollideLine(x, y, 90, 80, 110, 80));
  EXPECT_TRUE(inst.CollideRect(x, y, 98, 80, 110, 95));   // an edge crosses
  EXPECT_FALSE(inst.CollideRect(x, y, 120, 120, 130, 130));
  EXPECT_TRUE(inst.CollideEllipse(x, y, 94, 90, 100, 96));
  EXPECT_FALSE(inst.CollideEllipse(x, y, 110, 110, 120, 120));
  float nan = std::nanf("");
  EXPECT_FALSE(inst.CollideEllipse(x, y, nan, 90, 100, 96));
  // The centre of this ellipse is -inf + inf, which is NaN, so it must miss although its box spans
  // the plane.
  EXPECT_FALSE(inst.CollideEllipse(x, y, -INFINITY, -INFINITY, INFINITY, INFINITY));

  // Unturned, the other box placed at (97, 98) covers x 97..107 and y 94..98 and so overlaps the
  // first; at (150, 150) it is far away.
  CSkeletonInstance other(&fx.data);
  other.SetAnimation("still", false);
  other.Update(0, 1, 1, 0, &fx.sprite);
  EXPECT_TRUE(inst.CollideSkeleton(x, y, other, 97, 98));
  EXPECT_FALSE(inst.CollideSkeleton(x, y, other, 150, 150));
}

// The result lies from 0 up to but not including the length: -5 of 60 gives 55, and 60 gives 0. A
// length of zero or less returns the value unchanged.
TEST(SkeletonInstance, WrapFrameTable) {
  struct Case {
    float v, length, expected;
  } cases[] = {{75, 60, 15}, {-5, 60, 55}, {60, 60, 0}, {-120, 60, 0}, {7, 0, 7}, {7, -3, 7}};
  for (const Case& c : cases) EXPECT_FLOAT_EQ(Skeleton_WrapFrame(c.v, c.length), c.expected) << c.v << " " << c.length;
}

}  // namespace
