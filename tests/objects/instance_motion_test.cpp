// Instance motion: friction and gravity, alarms, and positions after motion
// passes. The velocity, position and transform setters belong to the built-in
// variables and are tested with them.
#include <cmath>

#include "objects_fixture.h"
#include "objects/instance_motion.h"

namespace objtest {
namespace {

// Checks how friction, gravity, motion passes and alarms change an instance, on one class whose
// single event, 7 with sub-number 8, records the end of a path. Tests write speed and direction as
// plain fields, so Instance_UpdateHVSpeed has to follow to bring hspeed and vspeed into line
// before a motion call.
class MotionTest : public ObjectsTest {
 protected:
  void SetUp() override {
    ObjectsTest::SetUp();
    ASSERT_TRUE(LoadObjects({Obj("mover", -1, {Ev(7, 8, 0)})}));
  }
};

TEST_F(MotionTest, FrictionStopsAtZeroAndGravityAccelerates) {
  struct Case {
    float speed, friction, gravity;
    float speedAfter, vspeedAfter;
  };
  // Friction works toward zero and stops there: 1 with friction 3 gives 0, not -2, and -1 with
  // 0.25 gives -0.75. Negative friction speeds up, here from 2 to 3.
  for (const Case& c : {Case{1, 3, 0, 0, 0}, Case{-1, 0.25f, 0, -0.75f, 0}, Case{0, 1, 0, 0, 0},
                        Case{0, 0, 0.5f, 0.5f, 0.5f}, Case{2, -1, 0, 3, 0}}) {
    CInstance* a = Create(0);
    a->speed = c.speed;
    Instance_UpdateHVSpeed(a);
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
    a->speed = c.speed;
    a->direction = c.direction;
    Instance_UpdateHVSpeed(a);
    a->friction = c.friction;
    a->gravity = c.gravity;
    for (int s = 0; s < c.steps; ++s) Motion_StepPass();
    EXPECT_NEAR(a->x, c.x, 1e-4) << c.speed << "@" << c.direction;
    EXPECT_NEAR(a->y, c.y, 1e-4) << c.speed << "@" << c.direction;
    // The step pass names no instance, so each case removes its own before the next one starts.
    Instance_DestroyOne(a);
    Objects_ProcessPendingChanges();
  }
}

TEST_F(MotionTest, EndOfPathEventComesFromThePathHook) {
  CInstance* a = Create(0);
  // Returning true tells the pass that a path has just ended, so the event fires without a real
  // path.
  Motion_SetPathAdvanceHook([](CInstance*) { return true; });
  Motion_StepPass();
  Motion_SetPathAdvanceHook(nullptr);
  EXPECT_EQ(Calls(), (std::vector<Call>{{0, a->id, 7, 8, 0}}));
}

TEST_F(MotionTest, AlarmsOutsideTheTwelveAreIgnored) {
  CInstance* a = Create(0);
  Instance_SetAlarm(a, 12, 5);
  Instance_SetAlarm(a, -1, 5);
  Instance_SetAlarm(a, 11, 5);
  // -1 is both the answer for a bad index and the value of an alarm that is not set, as the last
  // check shows.
  EXPECT_EQ(Instance_GetAlarm(a, 12), -1);
  EXPECT_EQ(Instance_GetAlarm(a, -1), -1);
  EXPECT_EQ(Instance_GetAlarm(a, 11), 5);
  EXPECT_EQ(Instance_GetAlarm(a, 0), -1);
}

}  // namespace
}  // namespace objtest
