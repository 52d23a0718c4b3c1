// Managed instances and the collision index while a rollback session runs:
// they leave the trees, queries walk them, and the event pass meets them in a
// stage of its own, once per pair; leaving the session puts them back.
#include <algorithm>
#include <tuple>

#include "../objects/collision_fixture.h"
#include "../objects/objects_fixture.h"
#include "objects/collision_events.h"
#include "objects/collision_tree.h"
#include "objects/instance_motion.h"
#include "rollback/rollback_session.h"

namespace objtest {
namespace {

class ManagedCollisionTest : public ObjectsTest {
 protected:
  void SetUp() override {
    ObjectsTest::SetUp();
    InstanceTree_InitAll();
    sprite = coltest::TableSprite("blk", 8, 8, coltest::Full(8, 8), 0, 0, COLLISION_RECTANGLE);
    // runner (0, managed) meets wall (1) and other runners; wall meets runner.
    packer::ObjectDesc runner = Obj("runner", -1, {Ev(4, 1, 0), Ev(4, 0, 2)});
    runner.managed = true;
    ASSERT_TRUE(LoadObjects({runner, Obj("wall", -1, {Ev(4, 0, 1)})}));
  }
  void TearDown() override {
    Rollback_SetRunning(false);
    ObjectsTest::TearDown();
    InstanceTree_InitAll();
    Sprite_FreeAll();
  }
  CInstance* Make(int32_t object, float x, float y) {
    CInstance* i = Create(object, x, y);
    i->sprite_index = sprite;
    i->instFlags |= kInstFlagBBoxDirty;
    i->MarkMoved();
    return i;
  }
  std::vector<Call> Pass() {
    Calls().clear();
    Collision_EventPass();
    std::vector<Call> calls = Calls();
    std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) {
      return std::tie(a.self, a.routine) < std::tie(b.self, b.routine);
    });
    return calls;
  }
  int32_t sprite = -1;
};

TEST_F(ManagedCollisionTest, ManagedInstancesLeaveTheTreesWhileTheSessionRuns) {
  CInstance* runner = Make(0, 0, 0);
  CInstance* wall = Make(1, 4, 0);
  RTree_FlushPendingUpdates();
  ASSERT_NE(runner->instFlags & kInstFlagInCollisionTree, 0u);
  CObjectClass* object = nullptr;
  EXPECT_EQ(Collision_PrepareQuery(0, &object), 1);

  Rollback_SetRunning(true);
  RTree_FlushPendingUpdates();
  EXPECT_EQ(runner->instFlags & kInstFlagInCollisionTree, 0u);
  EXPECT_NE(wall->instFlags & kInstFlagInCollisionTree, 0u);
  // A move does not bring it back; a query against its object walks it.
  Instance_SetPosition(runner, 2, 0);
  RTree_FlushPendingUpdates();
  EXPECT_EQ(runner->instFlags & kInstFlagInCollisionTree, 0u);
  EXPECT_EQ(Collision_PrepareQuery(0, &object), 2);
  EXPECT_EQ(Collision_PrepareQuery(1, &object), 1);

  Rollback_SetRunning(false);
  RTree_FlushPendingUpdates();
  EXPECT_NE(runner->instFlags & kInstFlagInCollisionTree, 0u);
  EXPECT_EQ(Collision_PrepareQuery(0, &object), 1);
}

TEST_F(ManagedCollisionTest, TheManagedStageRaisesEachPairOnce) {
  CInstance* runner = Make(0, 0, 0);
  CInstance* wall = Make(1, 4, 0);
  CInstance* far = Make(1, 100, 0);
  Rollback_SetRunning(true);
  // Both sides' events once per frame, whichever moved, and none for the wall
  // that is out of reach.
  for (int frame = 0; frame < 2; frame++) {
    const std::vector<Call> calls = Pass();
    ASSERT_EQ(calls.size(), 2u) << "frame " << frame;
    for (const Call& c : calls) {
      EXPECT_EQ(c.type, 4);
      EXPECT_TRUE(c.self == runner->id || c.self == wall->id) << "frame " << frame;
      EXPECT_NE(c.self, far->id);
      EXPECT_EQ(c.routine, c.self == runner->id ? 0 : 1);
      EXPECT_EQ(c.subtype, c.self == runner->id ? 1 : 0);
    }
    EXPECT_NE(calls[0].self, calls[1].self);
  }
  // Apart: nothing.
  Instance_SetPosition(runner, 50, 0);
  EXPECT_TRUE(Pass().empty());
}

TEST_F(ManagedCollisionTest, ManagedPairsOfOneObjectVisitBothOrders) {
  CInstance* a = Make(0, 0, 0);
  CInstance* b = Make(0, 4, 0);
  Rollback_SetRunning(true);
  const std::vector<Call> calls = Pass();
  // (a, b) and (b, a) each run both events: every instance twice, routine 2.
  ASSERT_EQ(calls.size(), 4u);
  for (const Call& c : calls) EXPECT_EQ(c.routine, 2);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.self == a->id; }), 2);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.self == b->id; }), 2);
}

}  // namespace
}  // namespace objtest
