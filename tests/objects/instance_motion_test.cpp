// Instance motion: the two velocity forms kept in step, friction and gravity,
// transforms, alarms, the path record, and positions after motion passes.
#include <cmath>

#include "objects_fixture.h"
#include "objects/instance_motion.h"

namespace objtest {
namespace {

class MotionTest : public ObjectsTest {
 protected:
  void SetUp() override {
    ObjectsTest::SetUp();
    ASSERT_TRUE(LoadObjects({Obj("mover", -1, {Ev(7, 8, 0)})}));
  }
};

TEST_F(MotionTest, ComponentsGiveSpeedAndDirection) {
  struct Case {
    float h, v;
    float speed, direction;
  };
  for (const Case& c : {Case{3, -4, 5, 53.130104f}, Case{0, 2, 2, 270}, Case{0, -2, 2, 90}, Case{-1, 0, 1, 180},
                        Case{1, 1, 1.4142135f, 315}}) {
    CInstance* a = Create(0);
    Instance_SetHSpeed(a, c.h);
    Instance_SetVSpeed(a, c.v);
    EXPECT_FLOAT_EQ(a->speed, c.speed) << c.h << "," << c.v;
    EXPECT_NEAR(a->direction, c.direction, 1e-4) << c.h << "," << c.v;
  }
}

TEST_F(MotionTest, DirectionIsKeptInRangeAndComponentsSnapToWholeNumbers) {
  CInstance* a = Create(0);
  Instance_SetSpeed(a, 2);
  Instance_SetDirection(a, 90);
  EXPECT_EQ(a->hspeed, 0.0f);
  EXPECT_EQ(a->vspeed, -2.0f);
  Instance_SetDirection(a, -90);
  EXPECT_EQ(a->direction, 270.0f);
  EXPECT_EQ(a->vspeed, 2.0f);
  Instance_SetDirection(a, 720);
  EXPECT_EQ(a->direction, 0.0f);
  EXPECT_EQ(a->hspeed, 2.0f);
}

TEST_F(MotionTest, FrictionStopsAtZeroAndGravityAccelerates) {
  struct Case {
    float speed, friction, gravity;
    float speedAfter, vspeedAfter;
  };
  for (const Case& c : {Case{1, 3, 0, 0, 0}, Case{-1, 0.25f, 0, -0.75f, 0}, Case{0, 1, 0, 0, 0},
                        Case{0, 0, 0.5f, 0.5f, 0.5f}, Case{2, -1, 0, 3, 0}}) {
    CInstance* a = Create(0);
    Instance_SetSpeed(a, c.speed);
    a->friction = c.friction;
    a->gravity = c.gravity;
    Instance_ApplyFriction(a);
    EXPECT_FLOAT_EQ(a->speed, c.speedAfter) << c.speed << " friction " << c.friction;
    EXPECT_FLOAT_EQ(a->vspeed, c.vspeedAfter);
    if (c.gravity != 0) {
      EXPECT_FLOAT_EQ(a->direction, 270.0f);
    }
  }
}

TEST_F(MotionTest, MotionPassesMoveInstancesAlongTheirVelocity) {
  struct Case {
    float speed, direction, friction, gravity;
    int steps;
    float x, y;
  };
  // Start at (100, 100); y grows downwards.
  const Case cases[] = {
      {2, 0, 0, 0, 3, 106, 100},
      {2, 90, 0, 0, 3, 100, 94},
      {4, 180, 1, 0, 3, 94, 100},   // friction first: 3 + 2 + 1
      {0, 0, 0, 1, 3, 100, 106},    // 1 + 2 + 3
      {3, 0, 0.5f, 0, 10, 107.5f, 100},  // 2.5 + 2 + 1.5 + 1 + 0.5, then at rest
  };
  for (const Case& c : cases) {
    CInstance* a = Create(0, 100, 100);
    Instance_SetSpeed(a, c.speed);
    Instance_SetDirection(a, c.direction);
    a->friction = c.friction;
    a->gravity = c.gravity;
    for (int s = 0; s < c.steps; ++s) Motion_StepPass();
    EXPECT_NEAR(a->x, c.x, 1e-4) << c.speed << "@" << c.direction;
    EXPECT_NEAR(a->y, c.y, 1e-4) << c.speed << "@" << c.direction;
    Instance_DestroyOne(a);
    Objects_ProcessPendingChanges();
  }
}

TEST_F(MotionTest, EndOfPathEventComesFromThePathHook) {
  CInstance* a = Create(0);
  Motion_SetPathAdvanceHook([](CInstance*) { return true; });
  Motion_StepPass();
  Motion_SetPathAdvanceHook(nullptr);
  EXPECT_EQ(Calls(), (std::vector<Call>{{0, a->id, 7, 8, 0}}));
}

TEST_F(MotionTest, TransformsKeepThePlainDrawFlagAndUnchangedValuesChangeNothing) {
  CInstance* a = Create(0, 5, 5);
  Instance_UpdatePlainDrawFlag(a);
  EXPECT_NE(a->instFlags & kInstFlagPlainDraw, 0u);
  Instance_SetImageXScale(a, -1);
  EXPECT_EQ(a->instFlags & kInstFlagPlainDraw, 0u);
  Instance_SetImageXScale(a, 1);
  EXPECT_NE(a->instFlags & kInstFlagPlainDraw, 0u);
  a->instFlags &= ~kInstFlagBBoxDirty;
  Instance_SetPosition(a, 5, 5);
  EXPECT_EQ(a->instFlags & kInstFlagBBoxDirty, 0u);
  Instance_SetPosition(a, 6, 5);
  EXPECT_NE(a->instFlags & kInstFlagBBoxDirty, 0u);
  Instance_SetImageAngle(a, NAN);
  ASSERT_EQ(Raised().size(), 1u);
  EXPECT_NE(Raised()[0].find("Attempting to set image angle to NaN"), std::string::npos);
}

TEST_F(MotionTest, AlarmsOutsideTheTwelveAreIgnoredAndThePathRecordStartsOnFirstWrite) {
  CInstance* a = Create(0);
  Instance_SetAlarm(a, 12, 5);
  Instance_SetAlarm(a, -1, 5);
  Instance_SetAlarm(a, 11, 5);
  EXPECT_EQ(Instance_GetAlarm(a, 12), -1);
  EXPECT_EQ(Instance_GetAlarm(a, 11), 5);
  EXPECT_EQ(a->pathTimeline, nullptr);
  Instance_SetPathPosition(a, 1.5f);
  ASSERT_NE(a->pathTimeline, nullptr);
  EXPECT_EQ(a->pathTimeline->pathPosition, 1.0f);
  EXPECT_EQ(a->pathTimeline->pathScale, 0.0f);
  EXPECT_EQ(a->pathTimeline->timelineSpeed, 1.0f);
}

}  // namespace
}  // namespace objtest
