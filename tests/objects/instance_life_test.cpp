// Instance creation on layers, copying one instance into another, and the
// destroy and change at a point, on packer-built classes whose events record
// their calls.
#include "objects_fixture.h"

namespace objtest {
namespace {

// Routines: 0 PreCreate, 1 Create, 2 Destroy, 3 Clean Up.
std::vector<std::optional<packer::ObjectDesc>> TwoObjects() {
  // Both classes map the same events to the same routine numbers, so Routines() shows the order of
  // calls but not the class. Ev takes the event, its sub-number and the routine: Ev(12, 0, 3)
  // makes Clean Up record 3.
  return {Obj("obj_a", -1, {Ev(14, 0, 0), Ev(0, 0, 1), Ev(1, 0, 2), Ev(12, 0, 3)}),
          Obj("obj_b", -1, {Ev(14, 0, 0), Ev(0, 0, 1), Ev(1, 0, 2), Ev(12, 0, 3)})};
}

TEST_F(ObjectsTest, CreateLayerFindsTheLayerByIdOrNameAndRefusesMissingOnes) {
  ASSERT_TRUE(LoadObjects(TwoObjects()));
  CLayer* layer = Layer_CreateLayer(&room, 7, "Things", kLayerKindRoom);
  CInstance* byId = Instance_CreateLayer(0, 1, 2, layer->id, nullptr, nullptr);
  ASSERT_NE(byId, nullptr);
  EXPECT_EQ(byId->layerId, layer->id);
  // The depth comes from the layer, created at 7; the call itself passes none.
  EXPECT_EQ(byId->depth, 7.0f);
  EXPECT_EQ(Routines(), (std::vector<int32_t>{0, 1}));
  // Layer names match without regard to case: "THINGS" finds "Things".
  CInstance* byName = Instance_CreateLayerNamed(1, 0, 0, "THINGS", nullptr, nullptr);
  ASSERT_NE(byName, nullptr);
  EXPECT_EQ(byName->layerId, layer->id);
  EXPECT_EQ(Layer_FindInstanceElement(&room, byName->id)->layer, layer);

  const int32_t id = layer->id;
  struct Case {
    std::function<CInstance*()> make;
    const char* raised;
  };
  // The last case names a layer that exists, so the layer lookup passes and the object index is
  // what gets refused.
  const Case cases[] = {
      {[] { return Instance_CreateLayer(0, 0, 0, 999, nullptr, nullptr); },
       "instance_create_layer :: specified layer (999) does not exist"},
      {[] { return Instance_CreateLayerNamed(0, 0, 0, "nope", nullptr, nullptr); },
       "instance_create_layer :: specified layer \"nope\" does not exist"},
      {[id] { return Instance_CreateLayer(9, 0, 0, id, nullptr, nullptr); },
       "Creating instance for non-existing object: 9"}};
  for (const Case& c : cases) {
    Raised().clear();
    EXPECT_EQ(c.make(), nullptr);
    ASSERT_EQ(Raised().size(), 1u) << c.raised;
    EXPECT_NE(Raised().back().find(c.raised), std::string::npos) << Raised().back();
  }
  // Just the two successful creations count; the refused ones left no instance in the room.
  EXPECT_EQ(room.instanceCount, 2);
}

TEST_F(ObjectsTest, CreateLayerDuringARoomChangeSkipsCreateButCreateDepthSetsItsFlag) {
  ASSERT_TRUE(LoadObjects(TwoObjects()));
  CLayer* layer = Layer_CreateLayer(&room, 0, "Things", kLayerKindRoom);
  // A pending room change holds back both creation events, PreCreate included. The two entry
  // points differ in the active flag: Instance_CreateLayer leaves it clear and
  // Instance_CreateDepth sets it.
  g_PendingRoomChange = 3;
  CInstance* onLayer = Instance_CreateLayer(0, 0, 0, layer->id, nullptr, nullptr);
  CInstance* atDepth = Instance_CreateDepth(0, 0, 0, 0, nullptr, nullptr);
  // The global is put back before the checks, so a failing one cannot leave it set for later
  // tests.
  g_PendingRoomChange = kRoomChangeNone;
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(onLayer->instFlags & kInstFlagActive, 0u);
  EXPECT_NE(atDepth->instFlags & kInstFlagActive, 0u);
}

TEST_F(ObjectsTest, AssignFromCopiesStateVariablesAndClass) {
  ASSERT_TRUE(LoadObjects(TwoObjects()));
  // The source gets a sample of what has to travel: position, alarm, motion, drawing, flags, a
  // variable and the timeline state. The target starts in the other class, so the change of class
  // shows as well.
  CInstance* from = Create(0, 12, 34);
  from->alarm[4] = 9;
  from->hspeed = 2.5f;
  from->image_blend = 0x123456;
  from->instFlags |= kInstFlagPersistent;
  from->AddReal("vdk_score", 5.0);
  from->pathTimeline = new PathTimelineState();
  from->pathTimeline->timelineIndex = 3;
  CInstance* to = Create(1);
  const int32_t toId = to->id;
  Instance_AssignFrom(to, from, true);
  // Even the id is copied, so the two instances share one until the last line of the test gives
  // the target its own back.
  EXPECT_EQ(to->id, from->id);
  EXPECT_EQ(to->x, 12.0f);
  EXPECT_EQ(to->y, 34.0f);
  EXPECT_EQ(to->alarm[4], 9);
  EXPECT_EQ(to->hspeed, 2.5f);
  EXPECT_EQ(to->image_blend, 0x123456u);
  EXPECT_EQ(to->object_index, 0);
  EXPECT_EQ(to->instFlags, from->instFlags);
  ASSERT_NE(to->pathTimeline, nullptr);
  EXPECT_EQ(to->pathTimeline->timelineIndex, 3);
  ASSERT_NE(to->FindMember("vdk_score"), nullptr);
  EXPECT_EQ(to->FindMember("vdk_score")->real, 5.0);
  // It left obj_b's lists and joined obj_a's.
  EXPECT_EQ(Object_Lookup(1)->ownInstances.Count(), 0);
  EXPECT_EQ(Object_Lookup(0)->ownInstances.Count(), 2);
  // The copy's own variables are a copy: changing them leaves the source alone.
  to->AddReal("vdk_score", 8.0);
  EXPECT_EQ(from->FindMember("vdk_score")->real, 5.0);
  to->id = toId;  // one id each again for the teardown
}

TEST_F(ObjectsTest, CopyVariablesKeepsOrReplacesTheMemberMap) {
  ASSERT_TRUE(LoadObjects(TwoObjects()));
  CInstance* from = Create(0);
  from->AddReal("vdk_a", 1.0);
  CInstance* keep = Create(0);
  keep->AddReal("vdk_b", 2.0);
  // True merges into the map that is already there, so vdk_b survives; false, further down,
  // replaces the map.
  Instance_CopyVariables(keep, from, true);
  EXPECT_NE(keep->FindMember("vdk_a"), nullptr);
  EXPECT_NE(keep->FindMember("vdk_b"), nullptr);
  CInstance* fresh = Create(0);
  fresh->AddReal("vdk_b", 2.0);
  Instance_CopyVariables(fresh, from, false);
  EXPECT_NE(fresh->FindMember("vdk_a"), nullptr);
  // The replaced variable may be gone or may remain as an unset slot; either counts as removed.
  EXPECT_TRUE(fresh->FindMember("vdk_b") == nullptr || fresh->FindMember("vdk_b")->kind == kValueUnset);
}

TEST_F(ObjectsTest, DestroyAndChangeAtAPointUseThePreciseTest) {
  ASSERT_TRUE(LoadObjects(TwoObjects()));
  // Stands in for the collision test with an exact match on position, so the instances need no
  // sprites.
  Instance_SetPointTest([](CInstance* i, float x, float y) { return i->x == x && i->y == y; });
  CInstance* hit = Create(0, 5, 5);
  CInstance* miss = Create(0, 6, 5);
  CInstance* changed = Create(0, 1, 1);
  Calls().clear();
  Instance_DestroyAt(5, 5);
  // One Destroy and one Clean Up: the instance at (6, 5) was passed over.
  EXPECT_EQ(Routines(), (std::vector<int32_t>{2, 3}));
  EXPECT_NE(hit->instFlags & kInstFlagDestroyed, 0u);
  EXPECT_EQ(miss->instFlags & kInstFlagDestroyed, 0u);
  Calls().clear();
  Instance_DestroyAt(5, 5);  // destroyed already: no second Destroy
  EXPECT_TRUE(Calls().empty());
  Instance_ChangeAt(1, 1, 1, true);
  // With true as the last argument, the old class's Destroy and Clean Up run before the new
  // class's PreCreate and Create.
  EXPECT_EQ(Routines(), (std::vector<int32_t>{2, 3, 0, 1}));
  EXPECT_EQ(changed->object_index, 1);
  // No object 7 was loaded, so this change raises an error.
  Instance_ChangeAt(1, 1, 7, true);
  EXPECT_EQ(Raised().size(), 1u);
  // The point test is global, so it is cleared here, or later tests could run with the stub.
  Instance_SetPointTest(nullptr);
}

}  // namespace
}  // namespace objtest
