// Element pools (growth, reuse with defaults and a new id) and the layer and
// element lookups of a room, the one-entry element cache among them.
#include "rooms/layer_pool.h"
#include "rooms_fixture.h"

using namespace roomtest;

namespace {

// Adds an element of kind T with a fresh id to the layer.
template <class T>
T* AddNew(CRoom& room, CLayer* layer) {
  T* e = Layer_Take<T>();
  e->id = Layer_NextElementId();
  room.AddElementToLayer(layer, e);
  return e;
}

CLayer* NewLayer(CRoom& room, int32_t id, const char* name, int32_t depth, bool dynamic = false) {
  CLayer* l = new CLayer();
  l->id = id;
  l->name = name;
  l->depth = depth;
  l->dynamic = dynamic;
  room.AddLayer(l);
  return l;
}

}  // namespace

TEST_F(RoomsTest, PoolsGrowInDoublingBatches) {
  CRoom room;
  CLayer* layer = NewLayer(room, 1, "bg", 0);
  const LayerPoolStats before = Layer_GetPoolStats(LayerElementKind::kBackground);
  // Use up every free record, then one more: the pool grows by its batch.
  std::vector<LayerBackgroundElement*> taken;
  for (int32_t i = 0; i <= before.free; ++i) taken.push_back(AddNew<LayerBackgroundElement>(room, layer));
  const LayerPoolStats grown = Layer_GetPoolStats(LayerElementKind::kBackground);
  EXPECT_EQ(grown.allocated, before.allocated + before.batch);
  EXPECT_EQ(grown.batch, before.batch * 2);
  EXPECT_EQ(grown.free, before.batch - 1);
  // Records come back to the pool when their layer goes.
  room.Clear();
  EXPECT_EQ(Layer_GetPoolStats(LayerElementKind::kBackground).free, grown.allocated);
  EXPECT_EQ(Layer_GetPoolStats(LayerElementKind::kBackground).allocated, grown.allocated);
}

TEST_F(RoomsTest, ReusedRecordsHaveDefaultsAndNewIds) {
  CRoom room;
  CLayer* layer = NewLayer(room, 1, "seq", 0);
  auto* s = AddNew<LayerSequenceElement>(room, layer);
  const int32_t oldId = s->id;
  s->blend = 5;
  s->alpha = 0.25f;
  s->name = "changed";
  s->visible = false;
  Layer_RemoveElement(&room, s);
  EXPECT_EQ(layer->count, 0);
  auto* again = AddNew<LayerSequenceElement>(room, layer);
  EXPECT_EQ(again, s);  // last in, first out
  EXPECT_EQ(again->blend, 0xFFFFFFFFu);
  EXPECT_EQ(again->alpha, 1.0f);
  EXPECT_TRUE(again->name.empty());
  EXPECT_TRUE(again->visible);
  EXPECT_GT(again->id, oldId);
  EXPECT_EQ(Layer_FindElement(&room, oldId), nullptr);
  EXPECT_EQ(Layer_FindElement(&room, again->id), again);
}

TEST_F(RoomsTest, ElementLookupAndItsCache) {
  CRoom room;
  CLayer* a = NewLayer(room, 10, "Alpha", 0);
  CLayer* b = NewLayer(room, 11, "Beta", 5);
  auto* sprite = AddNew<LayerSpriteElement>(room, a);
  auto* inst = AddNew<LayerInstanceElement>(room, b);
  // The instance element is keyed by its instance id when it joins its layer.
  Layer_RemoveElement(&room, inst);
  inst = Layer_Take<LayerInstanceElement>();
  inst->id = Layer_NextElementId();
  inst->instanceId = 100007;
  room.AddElementToLayer(b, inst);

  CLayer* where = nullptr;
  EXPECT_EQ(Layer_FindElement(&room, sprite->id, &where), sprite);
  EXPECT_EQ(where, a);
  EXPECT_EQ(room.lastElement, sprite);
  // A miss leaves the cache alone; a hit moves it.
  EXPECT_EQ(Layer_FindElement(&room, 999999), nullptr);
  EXPECT_EQ(room.lastElement, sprite);
  EXPECT_EQ(Layer_FindElement(&room, inst->id, &where), inst);
  EXPECT_EQ(where, b);
  EXPECT_EQ(room.lastElement, inst);
  // Removing the cached element clears the cache: a new element reusing the
  // record is not found under the old id.
  const int32_t instId = inst->id;
  Layer_RemoveElement(&room, inst);
  EXPECT_EQ(room.lastElement, nullptr);
  EXPECT_EQ(Layer_FindElement(&room, instId), nullptr);
  EXPECT_EQ(Layer_FindInstanceElement(&room, 100007), nullptr);
  EXPECT_EQ(Layer_GetInstanceLayerId(&room, 100007), -1);

  EXPECT_EQ(Layer_FindLayer(&room, 11), b);
  EXPECT_EQ(Layer_FindLayer(&room, 12), nullptr);
  EXPECT_EQ(Layer_FindLayerByName(&room, "beta"), b);
  EXPECT_EQ(Layer_FindLayerByName(&room, nullptr), nullptr);
  EXPECT_EQ(Layer_FindLayerByName(&room, "Gamma"), nullptr);
  EXPECT_EQ(Layer_FindElement(nullptr, sprite->id), nullptr);
  EXPECT_EQ(Layer_FindLayer(nullptr, 10), nullptr);
}

TEST_F(RoomsTest, LayerAtDepthStopsAtDeeperLayers) {
  CRoom room;
  CLayer* plain = NewLayer(room, 1, "plain", 100);
  CLayer* dyn = NewLayer(room, 2, "dyn", 100, true);
  NewLayer(room, 3, "deep", 200, true);
  EXPECT_EQ(Layer_FindLayerAtDepth(&room, 100, false), plain);
  EXPECT_EQ(Layer_FindLayerAtDepth(&room, 100, true), dyn);
  EXPECT_EQ(Layer_FindLayerAtDepth(&room, 150, false), nullptr);
  EXPECT_EQ(Layer_FindLayerAtDepth(&room, -5, false), nullptr);
}

TEST_F(RoomsTest, InstanceLayersFromTheFileAreFoundByInstance) {
  packer::RoomDesc r;
  r.name = "rm_i";
  r.formatVersion = 4;
  packer::RoomLayerDesc l;
  l.name = "Instances";
  l.id = 4;
  l.type = 2;
  l.instanceIds = {100001, 100002};
  r.layers = {l};
  ASSERT_TRUE(Pack({r}));
  ASSERT_TRUE(Load());
  CRoom* room = Room_Get(0);
  EXPECT_EQ(Layer_GetInstanceLayerId(room, 100002), 4);
  LayerInstanceElement* e = Layer_FindInstanceElement(room, 100001);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(Layer_FindElement(room, e->id), e);
  EXPECT_EQ(Layer_FindLayer(room, 4)->count, 2);
}

TEST_F(RoomsTest, RemovingAnUnknownKindRaisesAndKeepsItLinked) {
  CRoom room;
  CLayer* layer = NewLayer(room, 1, "x", 0);
  auto* s = AddNew<LayerSpriteElement>(room, layer);
  s->kind = 12;  // no element kind has this word (a pending one goes: see the layer built-ins)
  Layer_RemoveElement(&room, s);
  EXPECT_EQ(Raised(), std::vector<std::string>({"Trying to remove layer element of unknown type: 12\n"}));
  EXPECT_EQ(layer->count, 1);
  EXPECT_EQ(Layer_FindElement(&room, s->id), nullptr);
  s->kind = uint32_t(LayerElementKind::kSprite);  // the room's teardown returns it to its pool
}
