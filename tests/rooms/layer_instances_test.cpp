// Instances on layers: dynamic layers by depth, depth changes that move an
// instance or its whole layer (merging into another), layer moves, adding
// twice, room start's binding and clean-up, and removing a layer.
#include <climits>
#include <limits>

#include "instance_lists_fixture.h"
#include "support/capture_console.h"

using namespace roomtest;

namespace {

using LayerInstancesTest = InstanceListsTest;

TEST_F(LayerInstancesTest, InstancesShareADynamicLayerPerDepthWithFreshIds) {
  Layer_SetHighestDataLayerId(40);
  CInstance* a = room.CreateInstanceAtDepth(0, 0, 10.7f, 0);
  CInstance* b = room.CreateInstanceAtDepth(0, 0, 10.2f, 0);
  CInstance* c = room.CreateInstanceAtDepth(0, 0, -5, 0);
  EXPECT_EQ(a->layerId, b->layerId);
  CLayer* layer = Layer_FindLayer(&room, a->layerId);
  ASSERT_NE(layer, nullptr);
  EXPECT_TRUE(layer->dynamic);
  EXPECT_EQ(layer->depth, 10);
  EXPECT_GT(a->layerId, 40);
  EXPECT_EQ(a->depth, 10.0f);
  EXPECT_EQ(LayerDepths(room), (std::vector<int32_t>{-5, 10}));
  EXPECT_NE(c->layerId, a->layerId);
  // Newer instance elements go to the front.
  EXPECT_EQ(ElementInstanceIds(layer), (std::vector<int32_t>{b->id, a->id}));
}

// A script may give any depth: one past the integers (infinities, NaN, 1e30)
// lands on the dynamic layer of the integer-indefinite depth, on creation and
// when the depth changes later.
TEST_F(LayerInstancesTest, DepthsPastTheIntegersLandOnTheLowestDepth) {
  for (float depth : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                      std::numeric_limits<float>::quiet_NaN(), 1e30f}) {
    CInstance* a = room.CreateInstanceAtDepth(0, 0, depth, 0);
    ASSERT_NE(Layer_FindLayer(&room, a->layerId), nullptr) << depth;
    EXPECT_EQ(Layer_FindLayer(&room, a->layerId)->depth, INT_MIN) << depth;
    CInstance* b = room.CreateInstanceAtDepth(0, 0, 0, 0);
    b->depth = depth;
    Layer_UpdateInstanceDepth(&room, b);
    EXPECT_EQ(b->layerId, a->layerId) << depth;
  }
}

// Run-time layer ids count up from the highest data-file id; once the last
// id is given out no layer is made (rather than one with a wrapped id that a
// data-file layer may hold), and an instance then stays off the layers. The
// refusals say why once, not once per attempt.
TEST_F(LayerInstancesTest, NoLayerIsMadeOnceTheIdsRunOut) {
  CaptureConsole release;
  tagIConsole* savedRelease = g_pReleaseConsole;
  g_pReleaseConsole = &release;
  const auto warnings = [&release] {
    int n = 0;
    for (const std::string& line : release.lines) n += line.find(kLayerIdsSpentText) != std::string::npos;
    return n;
  };
  Layer_SetHighestDataLayerId(INT32_MAX - 1);
  CLayer* last = Layer_CreateLayer(&room, 0, "last", kLayerKindRoom);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->id, INT32_MAX);
  EXPECT_EQ(Layer_CreateLayer(&room, 0, "more", kLayerKindRoom), nullptr);
  EXPECT_EQ(Layer_CreateDynamicLayer(&room, 5), nullptr);
  EXPECT_EQ(Layer_NextLayerId(), kLayerNoLayerId);
  CInstance* a = room.CreateInstanceAtDepth(0, 0, 5, 0);
  EXPECT_EQ(a->instFlags & kInstFlagOnLayer, 0u);
  EXPECT_EQ(a->layerId, -1);
  EXPECT_EQ(LayerNames(&room), (std::vector<std::string>{"last"}));
  EXPECT_EQ(warnings(), 1) << testing::PrintToString(release.lines);
  // With the ids of a new game the counter starts again, and running out
  // later is reported again.
  Layer_SetHighestDataLayerId(0);
  Layer_ResetDynamicIds();
  EXPECT_EQ(Layer_NextLayerId(), 1);
  Layer_SetHighestDataLayerId(INT32_MAX);
  EXPECT_EQ(Layer_NextLayerId(), kLayerNoLayerId);
  EXPECT_EQ(warnings(), 2);
  g_pReleaseConsole = savedRelease;
}

TEST_F(LayerInstancesTest, SmallDepthChangeMovesALoneDynamicLayerAndMerges) {
  CInstance* a = room.CreateInstanceAtDepth(0, 0, 100, 0);
  CInstance* b = room.CreateInstanceAtDepth(0, 0, 110, 0);
  CLayer* own = Layer_FindLayer(&room, a->layerId);
  a->depth = 105;
  Layer_UpdateInstanceDepth(&room, a);
  EXPECT_EQ(Layer_FindLayer(&room, a->layerId), own);
  EXPECT_EQ(own->depth, 105);
  EXPECT_EQ(LayerDepths(room), (std::vector<int32_t>{105, 110}));
  // Onto the depth of b's dynamic layer: the two merge, the moved one goes.
  const int32_t gone = own->id;
  a->depth = 110;
  Layer_UpdateInstanceDepth(&room, a);
  EXPECT_EQ(Layer_FindLayer(&room, gone), nullptr);
  EXPECT_EQ(a->layerId, b->layerId);
  EXPECT_EQ(room.layerCount, 1);
  EXPECT_EQ(Layer_FindLayer(&room, b->layerId)->count, 2);
}

TEST_F(LayerInstancesTest, LargeDepthChangeLeavesForALayerAtTheNewDepth) {
  CInstance* a = room.CreateInstanceAtDepth(0, 0, 0, 0);
  const int32_t old = a->layerId;
  a->depth = 20;
  Layer_UpdateInstanceDepth(&room, a);
  EXPECT_NE(a->layerId, old);
  EXPECT_EQ(Layer_FindLayer(&room, old), nullptr);  // left empty, removed
  EXPECT_EQ(Layer_FindLayer(&room, a->layerId)->depth, 20);
  EXPECT_EQ(a->depth, 20.0f);
  EXPECT_NE(a->instFlags & kInstFlagOnLayer, 0u);
}

TEST_F(LayerInstancesTest, MovedLayersGoBeforeOrAfterTheirNewDepth) {
  CLayer* l10 = Layer_CreateLayer(&room, 10, "ten", kLayerKindRoom);
  CLayer* l20 = Layer_CreateLayer(&room, 20, "twenty", kLayerKindRoom);
  CLayer* l30 = Layer_CreateLayer(&room, 30, "thirty", kLayerKindRoom);
  Layer_SetDepth(&room, l30, 20, false);  // lower: before the other 20
  EXPECT_EQ(room.firstLayer->next, l30);
  EXPECT_EQ(l30->next, l20);
  Layer_SetDepth(&room, l10, 20, false);  // higher: after both 20s
  EXPECT_EQ(room.lastLayer, l10);
  EXPECT_EQ(LayerDepths(room), (std::vector<int32_t>{20, 20, 20}));
  EXPECT_EQ(room.layerCount, 3);
}

TEST_F(LayerInstancesTest, AddingTwiceDoesNothingOrWarns) {
  CInstance* a = room.CreateInstanceAtDepth(0, 0, 0, 0);
  CLayer* other = Layer_CreateLayer(&room, 5, "other", kLayerKindRoom);
  const int32_t layer = a->layerId;
  Layer_AddInstance(&room, other, a, 0);
  EXPECT_EQ(a->layerId, layer);
  EXPECT_EQ(other->count, 0);
  // An element already holding an instance under this id: a warning, no change.
  a->instFlags &= ~kInstFlagOnLayer;
  Layer_AddInstance(&room, other, a, 0);
  EXPECT_EQ(other->count, 0);
  EXPECT_EQ(Raised().size(), 0u);  // warnings are not errors
  a->instFlags |= kInstFlagOnLayer;
}

TEST_F(LayerInstancesTest, RoomStartBindsPlacesAndDropsOrphanElements) {
  // Elements as a template copy leaves them: one bound to a live instance,
  // one whose instance never came, alone on a dynamic layer.
  CLayer* layer = Layer_CreateLayer(&room, 0, "Instances", kLayerKindRoom);
  CLayer* lonely = Layer_CreateDynamicLayer(&room, 50);
  auto* bound = Layer_Take<LayerInstanceElement>();
  bound->id = Layer_NextElementId();
  bound->instanceId = 100900;
  room.AddElementToLayer(layer, bound);
  auto* orphan = Layer_Take<LayerInstanceElement>();
  orphan->id = Layer_NextElementId();
  orphan->instanceId = 100901;
  room.AddElementToLayer(lonely, orphan);
  const int32_t lonelyId = lonely->id;
  auto* held = new CInstance(0, 0, 100900, 0, true);
  auto* free = new CInstance(0, 0, 100902, 0, true);
  free->depth = -7;
  free->instFlags |= kInstFlagDeactivated;
  for (CInstance* i : {held, free}) {
    GC_AddRoot(i);
    room.LinkActiveTail(i);
    InstanceMap_Add(i);
  }
  Layer_InstantiateRoom(&room);
  EXPECT_EQ(held->layerId, layer->id);
  EXPECT_TRUE(bound->runtimeReady);
  EXPECT_EQ(bound->instance, held);
  EXPECT_EQ(Layer_FindLayer(&room, lonelyId), nullptr);
  EXPECT_EQ(Layer_FindInstanceElement(&room, 100901), nullptr);
  ASSERT_NE(Layer_FindLayer(&room, free->layerId), nullptr);
  EXPECT_EQ(Layer_FindLayer(&room, free->layerId)->depth, -7);
  // Room end releases the binding: the instance is on no layer.
  Layer_ReleaseRoomRuntime(&room);
  EXPECT_EQ(held->layerId, -1);
  EXPECT_EQ(held->instFlags & kInstFlagOnLayer, 0u);
  EXPECT_FALSE(bound->runtimeReady);
}

TEST_F(LayerInstancesTest, RemovingALayerDestroysItsInstances) {
  CLayer* layer = Layer_CreateLayer(&room, 0, "doomed", kLayerKindRoom);
  CInstance* a = room.CreateInstanceOnLayer(0, 0, layer, 0);
  CInstance* b = room.CreateInstanceOnLayer(0, 0, layer, 1);
  a->instFlags |= kInstFlagActive;
  const int32_t id = layer->id;
  Layer_RemoveLayer(&room, id);
  EXPECT_EQ(Layer_FindLayer(&room, id), nullptr);
  EXPECT_NE(a->instFlags & kInstFlagDestroyed, 0u);
  EXPECT_NE(b->instFlags & kInstFlagDestroyed, 0u);
  EXPECT_EQ(a->instFlags & kInstFlagOnLayer, 0u);
  Layer_RemoveLayer(&room, id);  // gone already: nothing
  room.RemoveDeadInstances(false);
  EXPECT_EQ(room.instanceCount, 0);
}

TEST_F(LayerInstancesTest, UILayersParkBetweenRoomsWithTheirElements) {
  CLayer* ui = Layer_CreateLayer(&room, 0, "hud", kLayerKindUIGui);
  CInstance* a = room.CreateInstanceOnLayer(0, 0, ui, 0);
  EXPECT_NE(a->instFlags & kInstFlagCollisionSpace2, 0u);
  Layer_DetachUILayers(&room);
  EXPECT_EQ(Layer_FindLayer(&room, ui->id), nullptr);
  EXPECT_EQ(Layer_FindInstanceElement(&room, a->id), nullptr);
  CRoom next;
  Layer_AttachPendingLayers(&next);
  EXPECT_EQ(Layer_FindLayerByName(&next, "hud"), ui);
  EXPECT_EQ(Layer_FindInstanceElement(&next, a->id)->instance, a);
  Layer_DetachUILayers(&next);
  Layer_AttachPendingLayers(&room);
}

}  // namespace
