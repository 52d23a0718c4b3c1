// The system table, the system matrix, layer placement and room changes.
#include <cmath>

#include "particles_fixture.h"

namespace {

using parttest::ParticlesTest;

CLayer* LayerOf(CRoom* room, const ParticleSystem* ps) {
  CLayer* layer = nullptr;
  Layer_FindElement(room, ps->elementId, &layer);
  return layer;
}

TEST_F(ParticlesTest, DirectIdsAreReusedLowestFirst) {
  const int32_t a = ParticleSystem_CreateOnLayer(-1, true, -1);
  const int32_t b = ParticleSystem_CreateOnLayer(-1, true, -1);
  const int32_t c = ParticleSystem_CreateOnLayer(-1, true, -1);
  EXPECT_EQ((std::vector<int32_t>{a, b, c}), (std::vector<int32_t>{0, 1, 2}));
  ParticleSystem_Destroy(b);
  EXPECT_EQ(ParticleSystem_Get(b), nullptr);
  EXPECT_EQ(ParticleSystem_CreateOnLayer(-1, true, -1), 1);
  EXPECT_EQ(ParticleSystem_Get(-1), nullptr);
  EXPECT_EQ(ParticleSystem_Get(3), nullptr);
  EXPECT_EQ(ParticleSystem_Get(0x800000), nullptr);
  // Each system's element names it back.
  auto* e = static_cast<LayerParticleSystemElement*>(Layer_FindElement(&room, ParticleSystem_Get(c)->elementId));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->instanceId, c);
}

TEST_F(ParticlesTest, ExplicitIdsAreStoredWhereTheyAreLookedUp) {
  // A small explicit id lives in the direct table, a large one in the sorted
  // table; both are found again, and an id already live is refused.
  for (int32_t id : {5, 0x7FFFFF, 0x800005, 0x800001, 0x7FFFFFFF}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ParticleSystem_CreateOnLayer(-1, true, id), id);
    ASSERT_NE(ParticleSystem_Get(id), nullptr);
    EXPECT_EQ(ParticleSystem_Get(id)->id, id);
    EXPECT_EQ(ParticleSystem_CreateOnLayer(-1, true, id), -1);
  }
  EXPECT_EQ(ParticleSystem_CreateOnLayer(-1, true, -7), -1);
  // Walks visit the direct ids, then the sorted ones in id order.
  EXPECT_EQ(ParticleSystem_Ids(), (std::vector<int32_t>{5, 0x7FFFFF, 0x800001, 0x800005, 0x7FFFFFFF}));
  // A new automatic id takes the lowest free direct slot.
  EXPECT_EQ(ParticleSystem_CreateOnLayer(-1, true, -1), 0);
  // A failed explicit create leaves no element behind.
  const size_t elements = room.elementMap.size();
  EXPECT_EQ(ParticleSystem_CreateOnLayer(-1, true, 5), -1);
  EXPECT_EQ(room.elementMap.size(), elements);
}

TEST_F(ParticlesTest, SortedTableDoublesAndHalves) {
  std::vector<int32_t> ids;
  std::vector<int32_t> capacities;
  for (int32_t i = 0; i < 5; ++i) {
    ids.push_back(ParticleSystem_CreateOnLayer(-1, true, 0x900000 + i));
    capacities.push_back(ParticleSystem_SortedCapacity());
  }
  EXPECT_EQ(capacities, (std::vector<int32_t>{2, 2, 4, 4, 8}));
  capacities.clear();
  for (int32_t id : ids) {
    ParticleSystem_Destroy(id);
    capacities.push_back(ParticleSystem_SortedCapacity());
  }
  // 4 of 8, 3, 2 (a quarter: halves), 1 (a quarter of 4: halves), 0 (kept).
  EXPECT_EQ(capacities, (std::vector<int32_t>{8, 8, 4, 2, 2}));
  // The cache does not keep a destroyed record alive.
  EXPECT_EQ(ParticleSystem_Get(0x900004), nullptr);
}

TEST_F(ParticlesTest, MatrixPlacesLocalPointsThroughTheElement) {
  struct Case {
    float ex, ey, sx, sy, eangle, sangle, dx, dy, ox, oy, px, py;
  };
  const Case cases[] = {
      {0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 10, 20},
      {100, 50, 1, 1, 0, 0, 5, 6, 0, 0, 10, 20},
      {100, 50, 2, 3, 0, 0, 0, 0, 4, 2, 10, 20},
      {0, 0, 1, 1, 90, 0, 0, 0, 0, 0, 10, 0},
      {30, 40, 2, 1, 45, 45, 7, -3, 1, 2, 5, 9},
  };
  CLayer* layer = NamedLayer("Effects", 10);
  for (const Case& c : cases) {
    const int32_t id = ParticleSystem_CreateOnLayer(layer->id, false, -1);
    ParticleSystem* ps = ParticleSystem_Get(id);
    auto* e = static_cast<LayerParticleSystemElement*>(Layer_FindElement(&room, ps->elementId));
    ASSERT_NE(e, nullptr);
    e->x = c.ex, e->y = c.ey, e->xScale = c.sx, e->yScale = c.sy, e->angle = c.eangle;
    ParticleSystem_SetAngle(id, c.sangle);
    ParticleSystem_SetPosition(id, c.dx, c.dy);
    ps->xOrigin = c.ox, ps->yOrigin = c.oy;
    ParticleSystem_Update(id);
    // The draw places the particle at P + draw position, then the matrix.
    const float lx = c.px + c.dx, ly = c.py + c.dy;
    const float* m = ps->matrix;
    const float gx = lx * m[0] + ly * m[4] + m[12], gy = lx * m[1] + ly * m[5] + m[13];
    // (P - origin) * S * R + element + draw, R rows (cos, -sin), (sin, cos).
    const double a = (c.eangle + c.sangle) * 3.14159265358979 / 180;
    const double qx = (c.px - c.ox) * c.sx, qy = (c.py - c.oy) * c.sy;
    EXPECT_NEAR(gx, qx * std::cos(a) + qy * std::sin(a) + c.ex + c.dx, 1e-3);
    EXPECT_NEAR(gy, -qx * std::sin(a) + qy * std::cos(a) + c.ey + c.dy, 1e-3);
  }
}

TEST_F(ParticlesTest, DepthChangesAreQueuedOnceAndMoveTheElement) {
  const int32_t id = ParticleSystem_CreateOnLayer(-1, true, -1);
  ParticleSystem_SetDepth(id, 300);
  ParticleSystem_SetDepth(id, 400.7f);
  EXPECT_EQ(ParticleSystem_PendingDepths(), std::vector<int32_t>{id});
  ParticleSystem_ApplyPendingDepths();
  EXPECT_TRUE(ParticleSystem_PendingDepths().empty());
  CLayer* layer = LayerOf(&room, ParticleSystem_Get(id));
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->depth, 400);
  EXPECT_TRUE(layer->dynamic);
  // The old dynamic layer at depth 0 went with its last element.
  EXPECT_EQ(Layer_FindLayerAtDepth(&room, 0, true), nullptr);
}

TEST_F(ParticlesTest, SetLayerThatCannotPlaceKeepsTheSystemDrawnAtItsDepth) {
  CLayer* named = NamedLayer("Front", -20);
  const int32_t id = ParticleSystem_CreateOnLayer(-1, true, -1);
  ParticleSystem_SetLayer(id, named->id);
  EXPECT_EQ(ParticleSystem_GetLayer(id), named->id);
  EXPECT_EQ(ParticleSystem_Get(id)->depth, -20);
  ParticleSystem_SetLayer(id, 999999);  // no such layer
  CLayer* layer = LayerOf(&room, ParticleSystem_Get(id));
  ASSERT_NE(layer, nullptr);
  EXPECT_TRUE(layer->dynamic);
  EXPECT_EQ(layer->depth, -20);
}

TEST_F(ParticlesTest, ClearKeepsDepthZeroLayerAndMovesOthers) {
  CLayer* zero = NamedLayer("Zero", 0);
  CLayer* deep = NamedLayer("Deep", 50);
  const int32_t a = ParticleSystem_CreateOnLayer(zero->id, true, -1);
  const int32_t b = ParticleSystem_CreateOnLayer(deep->id, true, -1);
  ParticleSystem_Reset(a, true);
  ParticleSystem_Reset(b, true);
  EXPECT_EQ(ParticleSystem_GetLayer(a), zero->id);
  CLayer* moved = LayerOf(&room, ParticleSystem_Get(b));
  ASSERT_NE(moved, nullptr);
  EXPECT_TRUE(moved->dynamic);
  EXPECT_EQ(moved->depth, 0);
}

TEST_F(ParticlesTest, RoomEndAndStartReattachPersistentSystems) {
  CLayer* named = NamedLayer("Sparks", 70);
  const int32_t fromNamed = ParticleSystem_CreateOnLayer(named->id, true, -1);
  const int32_t fromDynamic = ParticleSystem_CreateOnLayer(-1, true, -1);
  ParticleSystem_SetDepth(fromDynamic, -40);
  ParticleSystem_ApplyPendingDepths();
  const int32_t temporary = ParticleSystem_CreateOnLayer(named->id, false, -1);
  ParticleSystem_RoomEnd();
  EXPECT_FALSE(ParticleSystem_Exists(temporary));
  EXPECT_EQ(ParticleSystem_Get(fromNamed)->elementId, -1);
  EXPECT_EQ(ParticleSystem_Get(fromDynamic)->elementId, -1);

  CRoom next;
  Room_Table().current = &next;
  ParticleSystem_RoomStart();
  CLayer* sparks = Layer_FindLayerByName(&next, "Sparks");
  ASSERT_NE(sparks, nullptr);  // made at the system's depth when missing
  EXPECT_EQ(sparks->depth, 70);
  EXPECT_EQ(LayerOf(&next, ParticleSystem_Get(fromNamed)), sparks);
  CLayer* dyn = LayerOf(&next, ParticleSystem_Get(fromDynamic));
  ASSERT_NE(dyn, nullptr);
  EXPECT_TRUE(dyn->dynamic);
  EXPECT_EQ(dyn->depth, -40);
  ParticleSystem_DestroyAll();
  next.Clear();
  Room_Table().current = &room;
}

TEST_F(ParticlesTest, RoomElementMakesItsSystemFromTheAsset) {
  auto asset = std::make_unique<ParticleSystemAsset>();
  asset->emitters = {};
  const int32_t index = ParticleSystemAsset_Add(std::move(asset));
  CLayer* layer = NamedLayer("Assets", 5);
  auto* first = Layer_Take<LayerParticleSystemElement>();
  first->id = Layer_NextElementId();
  first->systemIndex = index;
  auto* second = Layer_Take<LayerParticleSystemElement>();
  second->id = Layer_NextElementId();
  second->systemIndex = index;
  room.AddElementToLayer(layer, second);
  room.AddElementToLayer(layer, first);
  // Instantiated in list order, each element gets its own system.
  const int32_t a = Particle_ElementCreateHook(index, layer->id, -1);
  first->instanceId = a;
  const int32_t b = Particle_ElementCreateHook(index, layer->id, -1);
  second->instanceId = b;
  EXPECT_NE(a, b);
  EXPECT_EQ(ParticleSystem_Get(a)->elementId, first->id);
  EXPECT_EQ(ParticleSystem_Get(b)->elementId, second->id);
  // At room end they go; the room's elements stay for the next start.
  ParticleSystem_RoomEnd();
  EXPECT_FALSE(ParticleSystem_Exists(a));
  EXPECT_EQ(first->instanceId, -1);
  EXPECT_NE(Layer_FindElement(&room, first->id), nullptr);
}

}  // namespace
