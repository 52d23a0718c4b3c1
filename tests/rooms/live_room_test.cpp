// Live rooms built from packer-built templates: a game of two rooms whose
// objects come from an OBJT chunk.
#include "core/gc.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "objects/event_dispatch.h"
#include "objects/instance_life.h"
#include "objects/object_class.h"
#include "objects/objects_install.h"
#include "packer/object_chunk.h"
#include "rooms/layer_pool.h"
#include "rooms_fixture.h"
#include "vmasm/vm_runtime.h"

using namespace roomtest;

namespace {

class LiveRoomTest : public RoomsTest {
 protected:
  void SetUp() override {
    VmRuntime_Start();
    Objects_Install();
    RoomsTest::SetUp();
    Room_SetFirstRoomEntered(false);
  }
  void TearDown() override {
    Room_Table().current = nullptr;
    Objects_ProcessPendingChanges();
    Instance_DeleteAll();
    ObjectLists_Free();
    Object_FreeAll();
    GC_Update(kGCOldestGeneration);
    Room_SetFirstRoomEntered(false);
    RoomsTest::TearDown();
  }

  // Two rooms: the first with three instance records on an instance layer.
  void BuildGame() {
    packer::DataFile file;
    file.AddChunk("GEN8");
    packer::ObjectDesc a;
    a.name = "obj_a";
    packer::ObjectDesc b;
    b.name = "obj_b";
    ASSERT_TRUE(packer::Chunk_AddObjects(file, {a, b}));
    packer::RoomDesc one;
    one.name = "rm_one";
    one.formatVersion = 4;
    packer::RoomInstanceDesc i1;
    i1.x = 10;
    i1.y = 20;
    i1.object = 1;
    i1.id = 100003;
    i1.xscale = 2.0f;
    i1.colour = 0x7F00FF00u;
    i1.angle = 45.0f;
    i1.creationCode = 2;
    packer::RoomInstanceDesc i2;
    i2.object = 0;
    i2.id = 100001;
    packer::RoomInstanceDesc none;
    none.object = -1;
    none.id = 100002;
    one.instances = {i1, i2, none};
    one.creationOrder = {100001, 100003};
    packer::RoomLayerDesc layer;
    layer.name = "Instances";
    layer.id = 1;
    layer.type = 2;
    layer.depth = 50;
    layer.instanceIds = {100003, 100001};
    packer::RoomLayerDesc tiles;
    tiles.name = "Tiles";
    tiles.id = 2;
    tiles.type = 4;
    tiles.tileSet = 0;
    tiles.tilesWide = 2;
    tiles.tilesHigh = 2;
    tiles.cells = {4, 4, 4, 9};
    one.layers = {layer, tiles};
    packer::RoomDesc two;
    two.name = "rm_two";
    two.persistent = true;
    ASSERT_TRUE(packer::Chunk_AddRooms(file, {one, two}));
    file.AddChunk("STRG");
    packer::PackResult packed = file.Build();
    ASSERT_TRUE(packed.Ok()) << packed.error;
    image = std::move(packed.image);
    uint32_t objSize = 0;
    const uint8_t* obj = FindChunk(image, "OBJT", &objSize);
    ASSERT_TRUE(Object_Load(obj, objSize, image.data(), static_cast<uint32_t>(image.size()), 17));
    ObjectLists_Build();
    body = FindChunk(image, "ROOM", &bodySize);
    ASSERT_TRUE(Load());
    Room_Table().order = {0, 1};
  }
};

}  // namespace

TEST_F(LiveRoomTest, BothRoomsOfAGameBecomeLiveRooms) {
  BuildGame();
  ASSERT_EQ(Room_Count(), 2);
  CRoom liveOne;
  liveOne.AssignFrom(Room_Get(0), false, true);
  EXPECT_TRUE(Room_FirstRoomEntered());
  EXPECT_EQ(liveOne.name, "rm_one");
  EXPECT_TRUE(Room_IsFirst(&liveOne));

  // Instances keep the ids of their records, in record order, and the record
  // without an object makes none.
  std::vector<int32_t> ids;
  for (CInstance* i = liveOne.firstActive; i; i = i->roomNext) ids.push_back(i->id);
  EXPECT_EQ(ids, std::vector<int32_t>({100003, 100001}));
  CInstance* first = Instance_FindById(100003);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->object_index, 1);
  EXPECT_EQ(first->x, 10.0f);
  EXPECT_EQ(first->image_xscale, 2.0f);
  EXPECT_EQ(first->image_blend, 0x00FF00u);
  EXPECT_NEAR(first->image_alpha, 127.0f / 255.0f, 1e-6);
  EXPECT_EQ(first->image_angle, 45.0f);
  EXPECT_EQ(first->creationCode, nullptr);  // no code in this game
  EXPECT_EQ(Instance_FindById(100002), nullptr);
  // Each instance joined its element on the instance layer.
  EXPECT_EQ(first->layerId, 1);
  EXPECT_NE(first->instFlags & kInstFlagOnLayer, 0u);
  EXPECT_EQ(Layer_FindInstanceElement(&liveOne, 100003)->instance, first);
  // The first room's explicit order is taken over before the game entered it.
  EXPECT_EQ(liveOne.creationOrder, std::vector<int32_t>({100001, 100003}));
  // The live copy decodes its tilemap; the template keeps only the coded data.
  CLayer* tiles = Layer_FindLayer(&liveOne, 2);
  ASSERT_NE(tiles, nullptr);
  auto* tm = static_cast<LayerTilemapElement*>(tiles->first);
  EXPECT_EQ(tm->cells, std::vector<uint32_t>({4, 4, 4, 9}));
  EXPECT_TRUE(static_cast<LayerTilemapElement*>(Layer_FindLayer(Room_Get(0), 2)->first)->cells.empty());
  // Live elements keep the ids of their template's elements.
  const int32_t templateTilemapId = Layer_FindLayer(Room_Get(0), 2)->first->id;
  EXPECT_EQ(tm->id, templateTilemapId);
  EXPECT_EQ(Layer_FindElement(&liveOne, templateTilemapId), tm);
  const int32_t instanceElementId = Layer_FindInstanceElement(Room_Get(0), 100001)->id;
  EXPECT_EQ(Layer_FindInstanceElement(&liveOne, 100001)->id, instanceElementId);

  // A template's tilemap changed in place (through the target room) keeps its
  // place and frame in the copy; its masks start over.
  auto* templ = static_cast<LayerTilemapElement*>(Layer_FindLayer(Room_Get(0), 2)->first);
  templ->x = 12, templ->y = -4, templ->frame = 2;
  templ->maskSprite = 3, templ->dataMask = 0xFF;
  CRoom moved;
  moved.AssignFrom(Room_Get(0), false, false);
  auto* copy = static_cast<LayerTilemapElement*>(Layer_FindLayer(&moved, 2)->first);
  EXPECT_EQ(copy->x, 12.0f);
  EXPECT_EQ(copy->y, -4.0f);
  EXPECT_EQ(copy->frame, 2.0f);
  EXPECT_EQ(copy->maskSprite, -1);
  EXPECT_EQ(copy->dataMask, 0x7FFFFFFFu);

  CRoom liveTwo;
  liveTwo.AssignFrom(Room_Get(1), false, true);
  EXPECT_TRUE(liveTwo.persistent);
  EXPECT_EQ(liveTwo.firstActive, nullptr);
  EXPECT_FALSE(Room_IsFirst(&liveTwo));

  // Entering the first room again while its instance 100003 is being carried
  // over: no second instance with that id, and the order now follows the records.
  static std::vector<CInstance*> carried;
  carried = {first};
  Room_SetCarriedInstancesSource([]() -> const std::vector<CInstance*>& { return carried; });
  CRoom again;
  again.AssignFrom(Room_Get(0), false, true);
  Room_SetCarriedInstancesSource(nullptr);
  ids.clear();
  for (CInstance* i = again.firstActive; i; i = i->roomNext) ids.push_back(i->id);
  EXPECT_EQ(ids, std::vector<int32_t>({100001}));
  EXPECT_EQ(again.creationOrder, std::vector<int32_t>({100001}));
  // A second entry gives the same layer and element ids again.
  EXPECT_EQ(Layer_FindLayer(&again, 2)->first->id, templateTilemapId);
  EXPECT_EQ(Layer_FindInstanceElement(&again, 100001)->id, instanceElementId);
}

TEST_F(LiveRoomTest, CreationOrderFollowsRecordsAfterTheFirstEntry) {
  BuildGame();
  Room_SetFirstRoomEntered(true);
  CRoom live;
  live.AssignFrom(Room_Get(0), false, true);
  EXPECT_EQ(live.creationOrder, std::vector<int32_t>({100003, 100001}));
  live.firstActive = nullptr;
}

TEST_F(LiveRoomTest, RoomsAddedDuplicatedAndAssignedAtRunTime) {
  BuildGame();
  const int32_t added = Room_Add();
  EXPECT_EQ(added, 2);
  EXPECT_STREQ(Room_GetName(2), "__newroom2");
  EXPECT_TRUE(Room_Exists(2));
  EXPECT_EQ(Room_Get(2)->speed, 30);
  EXPECT_FALSE(Room_Get(2)->hasInstanceRecords);
  EXPECT_EQ(Room_Table().order, std::vector<int32_t>({0, 1}));  // not in the order

  EXPECT_EQ(Room_Duplicate(7), -1);
  const int32_t copy = Room_Duplicate(0);
  EXPECT_EQ(copy, 3);
  EXPECT_STREQ(Room_GetName(3), "__newroom3");
  EXPECT_EQ(Room_FindByName("__newroom3"), 3);
  CRoom* dup = Room_Get(3);
  EXPECT_EQ(dup->instanceRecords.size(), 3u);
  EXPECT_EQ(dup->firstActive, nullptr);  // no instances made
  EXPECT_EQ(Instance_FindById(100003), nullptr);
  EXPECT_EQ(LayerNames(dup), LayerNames(Room_Get(0)));

  EXPECT_FALSE(Room_Assign(9, 0));
  EXPECT_FALSE(Room_Assign(2, 9));
  ASSERT_TRUE(Room_Assign(2, 0));
  EXPECT_STREQ(Room_GetName(2), "__newroom2");
  EXPECT_EQ(Room_Get(2)->instanceRecords.size(), 3u);
  EXPECT_NE(Instance_FindById(100003), nullptr);  // the source's instances are made
  // A room assigned from itself keeps working.
  ASSERT_TRUE(Room_Assign(1, 1));
  EXPECT_TRUE(Room_Get(1)->persistent);
  Room_Get(2)->firstActive = nullptr;
}
