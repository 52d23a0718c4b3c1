// The collision event pass: which pairs raise events, in which frames, and where
// solid instances end up.
#include "objects/collision_events.h"

#include <algorithm>

#include "collision_fixture.h"
#include "objects/collision_tree.h"
#include "objects/instance_motion.h"
#include "objects_fixture.h"

namespace objtest {
namespace {

class CollisionEventTest : public ObjectsTest {
 protected:
  void SetUp() override {
    ObjectsTest::SetUp();
    InstanceTree_InitAll();
    sprite = coltest::TableSprite("blk", 8, 8, coltest::Full(8, 8), 0, 0, COLLISION_RECTANGLE);
  }
  void TearDown() override {
    ObjectsTest::TearDown();
    InstanceTree_InitAll();
    Sprite_FreeAll();
    Motion_SetPathAdvanceHook(nullptr);
  }
  // ball (0) has a collision event with wall (1) running routine 0; wall's with
  // ball runs routine 1 unless one-sided.
  void Load(bool wallHasEvent) {
    std::vector<packer::ObjectEventDesc> wallEvents;
    if (wallHasEvent) wallEvents.push_back(Ev(4, 0, 1));
    ASSERT_TRUE(LoadObjects({Obj("ball", -1, {Ev(4, 1, 0)}), Obj("wall", -1, wallEvents)}));
  }
  CInstance* Make(int32_t object, float x, float y) {
    CInstance* i = Create(object, x, y);
    i->sprite_index = sprite;
    i->instFlags |= kInstFlagBBoxDirty;
    i->MarkMoved();
    return i;
  }
  // Each instance's routine calls in one pass.
  std::vector<Call> Pass() {
    Calls().clear();
    Collision_EventPass();
    return Calls();
  }
  int32_t sprite = -1;
};

TEST_F(CollisionEventTest, RestingOverlapRaisesBothEventsEveryFrame) {
  Load(true);
  CInstance* ball = Make(0, 0, 0);
  CInstance* wall = Make(1, 4, 0);
  for (int frame = 0; frame < 3; frame++) {
    const std::vector<Call> calls = Pass();
    ASSERT_EQ(calls.size(), 2u) << "frame " << frame;
    // The seeker's event first, each with its partner's object as subtype.
    const bool ballFirst = calls[0].self == ball->id;
    const Call ballCall{0, ball->id, 4, 1, 0}, wallCall{1, wall->id, 4, 0, 1};
    EXPECT_EQ(calls[ballFirst ? 0 : 1], ballCall);
    EXPECT_EQ(calls[ballFirst ? 1 : 0], wallCall);
  }
  // Apart: nothing more.
  Instance_SetPosition(ball, 100, 0);
  EXPECT_TRUE(Pass().empty());
}

TEST_F(CollisionEventTest, OneSidedEventRunsWhicheverSideMoved) {
  Load(false);
  CInstance* ball = Make(0, 0, 0);
  CInstance* wall = Make(1, 50, 0);
  EXPECT_TRUE(Pass().empty());
  Instance_SetPosition(wall, 4, 0);  // the wall moves onto the ball
  EXPECT_EQ(Pass(), (std::vector<Call>{{0, ball->id, 4, 1, 0}}));
}

TEST_F(CollisionEventTest, SolidPairIsPutBackBeforeTheEvents) {
  Load(true);
  CInstance* wall = Make(1, 16, 0);
  wall->instFlags |= kInstFlagSolid;
  CInstance* ball = Make(0, 4, 0);
  Pass();
  Instance_SetPosition(ball, 12, 0);  // from (4, 0) into the wall
  float seenX = -1;
  Action(0) = [&](CInstance* self, CInstance*) { seenX = self->x; };
  EXPECT_EQ(Pass().size(), 2u);
  EXPECT_EQ(seenX, 4.0f);
  EXPECT_EQ(ball->x, 4.0f);
  EXPECT_EQ(wall->x, 16.0f);
}

TEST_F(CollisionEventTest, CompatibilityModeRetakesTheStepWhenItIsClear) {
  Load(true);
  coltest::CompatMode compat(true);
  static int pathSteps = 0;
  pathSteps = 0;
  Motion_SetPathAdvanceHook([](CInstance*) { return ++pathSteps, false; });
  struct Case {
    float hspeed, endX;
  };
  for (const Case& c : {Case{4, 8}, Case{8, 4}}) {
    CInstance* wall = Make(1, 16, 0);
    wall->instFlags |= kInstFlagSolid;
    CInstance* ball = Make(0, 4, 0);
    Pass();
    ball->hspeed = c.hspeed;
    Instance_SetPosition(ball, 12, 0);
    pathSteps = 0;
    Pass();
    EXPECT_EQ(ball->x, c.endX) << c.hspeed;
    EXPECT_EQ(pathSteps, 2) << c.hspeed;
    Instance_DestroyOne(ball);
    Instance_DestroyOne(wall);
    Objects_ProcessPendingChanges();
  }
}

TEST_F(CollisionEventTest, InstancesMadeOrDeactivatedDuringEventsWaitForTheirPass) {
  Load(true);
  CInstance* ball = Make(0, 0, 0);
  CInstance* wall = Make(1, 4, 0);
  CInstance* made = nullptr;
  Action(0) = [&](CInstance*, CInstance*) {
    if (made == nullptr) made = Make(0, 2, 0);
  };
  EXPECT_EQ(Pass().size(), 2u);
  ASSERT_NE(made, nullptr);
  std::vector<Call> next = Pass();
  EXPECT_TRUE(std::any_of(next.begin(), next.end(), [&](const Call& c) { return c.self == made->id; }));
  // Both balls meet the wall; once an event deactivates it, the other pair is ignored.
  Action(0) = [&](CInstance*, CInstance*) { Instance_SetDeactivated(wall, true); };
  next = Pass();
  EXPECT_EQ(next.size(), 2u);
  EXPECT_NE(ball, nullptr);
}

}  // namespace
}  // namespace objtest
