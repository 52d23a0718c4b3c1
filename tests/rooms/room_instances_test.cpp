// A room's instance lists: creation into the room, the activation update, the
// dead-instance sweep with its rebuild threshold and deferred destroys, and the
// removal routines the room change uses.
#include "instance_lists_fixture.h"

using namespace roomtest;

namespace {

// These counters sit at namespace scope so the hook lambdas need no capture. SetUp zeroes both, so
// the counts belong to the test that is running.
int g_discards = 0;
int g_rebuilds = 0;

class RoomInstancesTest : public InstanceListsTest {
 protected:
  void SetUp() override {
    InstanceListsTest::SetUp();
    g_discards = g_rebuilds = 0;
    RoomCollisionHooks hooks;
    hooks.discardTrees = [] { ++g_discards; };
    hooks.rebuildTrees = [](CRoom*) { ++g_rebuilds; };
    Room_SetCollisionHooks(hooks);
  }
  std::vector<CInstance*> Make(int n, int32_t object = 0) {
    std::vector<CInstance*> made;
    // The three leading zeros put the instances in the same place and at the same depth, which is
    // why the tests below can speak of one shared layer.
    for (int k = 0; k < n; ++k) made.push_back(room.CreateInstanceAtDepth(0, 0, 0, object));
    return made;
  }
};

TEST_F(RoomInstancesTest, CreatedInstancesJoinTheTailWithNewIds) {
  // Setting the last id fixes what comes next: the new instances take 100501, 100502 and 100503,
  // so the list can be compared with literal ids.
  Instance_SetLastId(100500);
  std::vector<CInstance*> made = Make(3);
  EXPECT_EQ(Ids(room.firstActive), (std::vector<int32_t>{100501, 100502, 100503}));
  EXPECT_EQ(room.lastActive, made[2]);
  EXPECT_EQ(room.instanceCount, 3);
  EXPECT_EQ(Instance_FindById(100502), made[1]);
  EXPECT_EQ(Object_Lookup(0)->ownInstances.Count(), 3);
  EXPECT_EQ(room.CreateInstanceOnLayer(0, 0, nullptr, 0), nullptr);
}

TEST_F(RoomInstancesTest, ActivationUpdateMovesBetweenListsAndClassLists) {
  std::vector<CInstance*> a = Make(3);
  Instance_Deactivate(a[0]);
  Instance_Deactivate(a[2]);
  // Deactivating takes an instance out of the active list at this update, not at the call itself.
  // With a[0] and a[2] marked, the counts go from 3 active to 1 active and 2 deactivated, and the
  // class's own list shrinks to 1 as well.
  room.UpdateActivation();
  EXPECT_EQ(Ids(room.firstActive), (std::vector<int32_t>{a[1]->id}));
  EXPECT_EQ(Ids(room.firstDeactivated), (std::vector<int32_t>{a[0]->id, a[2]->id}));
  EXPECT_EQ(room.instanceCount, 1);
  EXPECT_EQ(room.deactivatedCount, 2);
  EXPECT_NE(a[0]->instFlags & kInstFlagInDeactivatedList, 0u);
  EXPECT_EQ(Object_Lookup(0)->ownInstances.Count(), 1);
  // Their elements went behind the active instance's on the shared layer.
  CLayer* layer = Layer_FindLayer(&room, a[1]->layerId);
  EXPECT_EQ(ElementInstanceIds(layer).front(), a[1]->id);
  // Deactivated and reactivated before the update: nothing moves.
  Instance_Deactivate(a[1]);
  Instance_Activate(a[1]);
  Instance_Activate(a[2]);
  room.UpdateActivation();
  // a[2] comes back at the tail, behind a[1], which never left the list.
  EXPECT_EQ(Ids(room.firstActive), (std::vector<int32_t>{a[1]->id, a[2]->id}));
  EXPECT_EQ(Ids(room.firstDeactivated), (std::vector<int32_t>{a[0]->id}));
  EXPECT_EQ(a[2]->instFlags & kInstFlagInDeactivatedList, 0u);
  EXPECT_EQ(Object_Lookup(0)->ownInstances.Count(), 2);
}

TEST_F(RoomInstancesTest, SweepDropsDeletedInstancesFromBothLists) {
  std::vector<CInstance*> a = Make(4);
  Instance_Deactivate(a[3]);
  room.UpdateActivation();
  // The ids are copied before the sweep so that nothing has to be read through a[1] or a[3] once
  // they have been dropped.
  const int32_t gone1 = a[1]->id, gone3 = a[3]->id;
  Instance_DestroyOne(a[1]);
  // a[3] is already in the deactivated list, so it is flagged by hand. The sweep then has one dead
  // instance to find in each list.
  a[3]->instFlags |= kInstFlagBeingDestroyed;
  Instance_FlagDeleted(a[3]);
  ASSERT_EQ(Instance_DeletedCount(), 2);
  room.RemoveDeadInstances(false);
  EXPECT_EQ(Ids(room.firstActive), (std::vector<int32_t>{a[0]->id, a[2]->id}));
  EXPECT_EQ(room.firstDeactivated, nullptr);
  EXPECT_EQ(room.deactivatedCount, 0);
  EXPECT_EQ(Instance_FindById(gone1), nullptr);
  EXPECT_EQ(Instance_FindById(gone3), nullptr);
  EXPECT_EQ(Layer_FindInstanceElement(&room, gone1), nullptr);
  EXPECT_EQ(Instance_DeletedCount(), 0);
  EXPECT_EQ(g_discards, 0);
}

TEST_F(RoomInstancesTest, CollisionTreesAreRebuiltOnceAboveTwoHundredFiftyDeletions) {
  // These are the two sides of the threshold: 250 deletions leave the trees alone, 251 discard and
  // rebuild them once. The first round ends with an empty room, so the second starts its count
  // from nothing.
  for (int n : {250, 251}) {
    g_discards = g_rebuilds = 0;
    for (CInstance* i : Make(n)) Instance_DestroyOne(i);
    room.RemoveDeadInstances(false);
    EXPECT_EQ(g_discards, n > 250 ? 1 : 0) << n;
    EXPECT_EQ(g_rebuilds, n > 250 ? 1 : 0) << n;
    EXPECT_EQ(room.instanceCount, 0) << n;
  }
}

int64_t g_frame = 0;
int64_t g_confirmed = 0;

TEST_F(RoomInstancesTest, DeferredDestroyWaitsForTheConfirmedFrame) {
  InstanceRollbackHooks hooks;
  hooks.rollbackActive = [] { return true; };
  hooks.currentFrame = [] { return g_frame; };
  hooks.confirmedFrame = [] { return g_confirmed; };
  Instance_SetRollbackHooks(hooks);
  std::vector<CInstance*> a = Make(2);
  // With the rollback hooks reporting an active session, destroying a managed instance queues it
  // instead of deleting it, as the deferred count of 2 shows.
  for (CInstance* i : a) i->instFlags |= kInstFlagManaged;
  g_frame = 10;
  g_confirmed = 9;
  Instance_Destroy(a[0], nullptr, -1, true, false);
  Instance_Destroy(a[1], nullptr, -1, true, false);
  ASSERT_EQ(Instance_DeferredDestroyCount(), 2);
  room.RemoveDeadInstances(false);  // frame 10 is not yet below the confirmed 9
  EXPECT_EQ(room.instanceCount, 2);
  // The comparison is strict. a[0], requested at frame 10, is below 11 and goes; a[1], moved to
  // frame 11, is not below 11 and stays.
  g_confirmed = 11;
  a[1]->destroyFrame = 11;  // requested later: still waits
  room.RemoveDeadInstances(false);
  EXPECT_EQ(Ids(room.firstActive), (std::vector<int32_t>{a[1]->id}));
  EXPECT_EQ(Instance_DeferredDestroyCount(), 1);
  // Room end finishes every deferred destroy up to the current frame at once.
  g_frame = 11;
  room.RemoveDeadInstances(true);
  EXPECT_EQ(room.instanceCount, 0);
  EXPECT_EQ(Instance_DeferredDestroyCount(), 0);
}

TEST_F(RoomInstancesTest, ClearActiveCanKeepUILayerInstances) {
  std::vector<CInstance*> a = Make(3);
  CLayer* ui = Layer_CreateLayer(&room, 0, "ui", kLayerKindUIView);
  // The instance leaves the layer it was created on before it joins the UI layer, so it is not an
  // element of two layers at once.
  room.RemoveInstanceFromLayer(a[1]);
  Layer_AddInstance(&room, ui, a[1], 0);
  const int32_t kept = a[1]->id;
  room.ClearActive(true);
  EXPECT_EQ(Ids(room.firstActive), (std::vector<int32_t>{kept}));
  EXPECT_EQ(room.instanceCount, 1);
  // The survivor was the middle of three, so both ends of the list have to be relinked to it.
  EXPECT_EQ(room.lastActive, a[1]);
}

TEST_F(RoomInstancesTest, RemoveKeepObjectLeavesTheInstanceWhole) {
  std::vector<CInstance*> a = Make(2);
  CObjectClass* c = a[0]->objectClass;
  // The instance leaves the room's list, the id lookup, its layer and its class's instance list,
  // yet its objectClass pointer stays. That is what allows it to be inserted again at the end.
  room.RemoveInstanceKeepObject(a[0], true);
  EXPECT_EQ(Ids(room.firstActive), (std::vector<int32_t>{a[1]->id}));
  EXPECT_EQ(Instance_FindById(a[0]->id), nullptr);
  EXPECT_EQ(a[0]->objectClass, c);
  EXPECT_EQ(a[0]->instFlags & kInstFlagOnLayer, 0u);
  EXPECT_EQ(c->ownInstances.Count(), 1);
  // Not in a list any more: a checked removal leaves the counts alone.
  room.RemoveInstance(a[0], false, false, true);
  EXPECT_EQ(room.instanceCount, 1);
  // Back in for the teardown.
  room.InsertInstance(a[0]);
  EXPECT_EQ(room.instanceCount, 2);
}

}  // namespace
