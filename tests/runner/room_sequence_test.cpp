// The room sequence over a packer-built game of three rooms whose objects'
// events are compiled routines that record each call (and may act).
#include <gmock/gmock.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <functional>
#include <limits>
#include <tuple>

#include "base/game_state.h"
#include "core/builtin_variables.h"
#include "core/code.h"
#include "core/compiled_module.h"
#include "core/runner_state.h"
#include "core/error.h"
#include "core/gc.h"
#include "core/global_save.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "corelib/buffer.h"
#include "corelib/buffer_table.h"
#include "input/virtual_key.h"
#include "objects/event_dispatch.h"
#include "objects/instance_life.h"
#include "objects/object_class.h"
#include "packer/object_chunk.h"
#include "packer/room_chunk.h"
#include "rooms/camera.h"
#include "rooms/layer_scripts.h"
#include "rooms/room.h"
#include "runner/game_save.h"
#include "rooms/camera.h"
#include "runner/room_sequence.h"
#include "runner_fixture.h"

using namespace runnertest;

namespace {

struct Call {
  int32_t routine;
  int32_t self;
  int32_t type, subtype;
  bool operator==(const Call&) const = default;
};

std::vector<Call>& Calls() {
  static std::vector<Call> calls;
  return calls;
}

constexpr int kRoutines = 12;
std::function<void(CInstance*)>& Action(int routine) {
  static std::function<void(CInstance*)> actions[kRoutines];
  return actions[routine];
}

template <int K>
void Routine(CInstance* self, CInstance*) {
  const EventState& e = Event_Current();
  Calls().push_back({K, self->id, e.type, e.subtype});
  if (Action(K)) Action(K)(self);
}

template <int... K>
CompiledFuncEntry* MakeTable(std::integer_sequence<int, K...>) {
  static const std::string names[] = {("vdk_Object_obj_seq_Ev_" + std::to_string(K))...};
  static CompiledFuncEntry table[] = {{names[K].c_str(), CompiledFunc_Event(&Routine<K>), nullptr}...,
                                      {nullptr, nullptr, nullptr}};
  return table;
}

const uint8_t* Chunk(const std::vector<uint8_t>& image, const char* tag, uint32_t* size) {
  size_t at = 8;
  while (at + 8 <= image.size()) {
    uint32_t s;
    std::memcpy(&s, &image[at + 4], 4);
    if (std::memcmp(&image[at], tag, 4) == 0) {
      *size = s;
      return &image[at + 8];
    }
    at += 8 + static_cast<size_t>(s);
  }
  return nullptr;
}

// Routines of the game.
enum : int32_t {
  kCreate = 0,      // Create of every object
  kRoomStart = 1,   // Room Start
  kRoomEnd = 2,     // Room End
  kCleanUp = 3,
  kGameStart = 4,
  kGameEnd = 5,
  kCreationCode = 6,  // creation code of instance records
  kRoomCode = 7,      // the rooms' creation code
};

// Objects: 0 plain, 1 persistent.
constexpr int32_t kPlain = 0;
constexpr int32_t kPersistent = 1;

packer::ObjectDesc Object(const char* name, bool persistent) {
  packer::ObjectDesc d;
  d.name = name;
  d.persistent = persistent;
  d.events = {{0, 0, kCreate, false},    {7, 4, kRoomStart, false}, {7, 5, kRoomEnd, false},
              {12, 0, kCleanUp, false},  {7, 2, kGameStart, false}, {7, 3, kGameEnd, false}};
  return d;
}

packer::RoomInstanceDesc Record(int32_t id, int32_t object, int32_t x = 0) {
  packer::RoomInstanceDesc r;
  r.id = id;
  r.object = object;
  r.x = x;
  r.creationCode = kCreationCode;
  return r;
}

class RoomSequenceTest : public LoaderTest {
 protected:
  void SetUp() override {
    LoaderTest::SetUp();
    Rooms_Install();
    Calls().clear();
    for (int k = 0; k < kRoutines; ++k) Action(k) = nullptr;
    static CompiledFuncEntry* table = MakeTable(std::make_integer_sequence<int, kRoutines>{});
    static CompiledModuleSource source{};
    source.functions = table;
    CompiledModule_Register(&source);
    ASSERT_TRUE(CompiledModule_Init(&m_desc));
    m_compiledMode = Code_IsCompiledMode();
    Code_SetCompiledMode(true);
    g_PendingRoomChange = kRoomChangeNone;
    Runner_State().running = false;
    Instance_SetLastId(200000);
  }

  void TearDown() override {
    for (int k = 0; k < kRoutines; ++k) Action(k) = nullptr;
    Run_SetRoomSequenceHooks({});
    Run_ResetRoomSequence();
    Layer_FreePendingLayers();
    Instance_DeleteAll();
    // The cameras' script-run instance is the collector's: it is dropped and
    // collected while its object class still exists, as the runner's shutdown
    // collects before it frees the classes.
    CameraManager_RoomEnd();
    GC_Update(kGCOldestGeneration);
    RoomTable_Clear();
    ObjectLists_Free();
    Object_FreeAll();
    Room_SetFirstRoomEntered(false);
    Code_SetCompiledMode(m_compiledMode);
    CompiledModule_Forget();
    CompiledModule_Register(nullptr);
    g_PendingRoomChange = kRoomChangeNone;
    Runner_State().running = false;
    LoaderTest::TearDown();
  }

  // Room 0: a plain and a persistent instance (plain first in the order);
  // room 1: persistent room with a plain instance and a record of the same
  // persistent instance; room 2: one plain instance on a layer named "Things".
  void Build(bool room0Persistent = false) {
    packer::DataFile file;
    file.AddChunk("GEN8");
    ASSERT_TRUE(packer::Chunk_AddObjects(file, {Object("obj_plain", false), Object("obj_keep", true)}));
    packer::RoomDesc r0;
    r0.name = "rm_zero";
    r0.persistent = room0Persistent;
    r0.creationCode = kRoomCode;
    r0.instances = {Record(100001, kPlain), Record(100002, kPersistent, 7), Record(100003, kPlain)};
    packer::RoomDesc r1;
    r1.name = "rm_one";
    r1.persistent = true;
    r1.instances = {Record(100010, kPlain), Record(100002, kPersistent, 99)};
    packer::RoomDesc r2;
    r2.name = "rm_two";
    packer::RoomLayerDesc things;
    things.name = "Things";
    things.id = 5;
    things.type = 2;
    things.depth = 100;
    things.instanceIds = {100020};
    r2.layers = {things};
    r2.instances = {Record(100020, kPlain)};
    ASSERT_TRUE(packer::Chunk_AddRooms(file, {r0, r1, r2}));
    file.AddChunk("STRG");
    packer::PackResult packed = file.Build();
    ASSERT_TRUE(packed.Ok()) << packed.error;
    m_image = std::move(packed.image);
    uint32_t size = 0;
    const uint8_t* body = Chunk(m_image, "OBJT", &size);
    ASSERT_TRUE(Object_Load(body, size, m_image.data(), static_cast<uint32_t>(m_image.size()), 17));
    body = Chunk(m_image, "ROOM", &size);
    ASSERT_TRUE(Room_LoadChunk(body, size, m_image.data(), static_cast<uint32_t>(m_image.size()), 17, 60.0f));
    Room_Table().order = {0, 1, 2};
  }

  static std::vector<int32_t> ActiveIds() {
    std::vector<int32_t> ids;
    if (CRoom* room = Room_CurrentRoom())
      for (CInstance* i = room->firstActive; i; i = i->roomNext) ids.push_back(i->id);
    return ids;
  }
  // (routine, instance) of the recorded calls of one routine.
  static std::vector<int32_t> CallsOf(int32_t routine) {
    std::vector<int32_t> ids;
    for (const Call& c : Calls())
      if (c.routine == routine) ids.push_back(c.self);
    return ids;
  }

  std::vector<uint8_t> m_image;
  CompiledModuleDesc m_desc{};
  bool m_compiledMode = true;  // the mode before the test, put back after it
};

TEST_F(RoomSequenceTest, FirstRoomRunsCreationThenGameAndRoomStart) {
  Build();
  ASSERT_TRUE(Run_Start());
  EXPECT_TRUE(Runner_State().running);
  EXPECT_TRUE(Run_RoomStarted());
  EXPECT_EQ(Run_CurrentRoomIndex(), 0);
  EXPECT_EQ(ActiveIds(), (std::vector<int32_t>{100001, 100002, 100003}));
  // Per instance in creation order: Create, then its creation code; then the
  // Game Start event for all, the room's creation code and Room Start.
  const std::vector<int32_t> routines = [] {
    std::vector<int32_t> r;
    for (const Call& c : Calls()) r.push_back(c.routine);
    return r;
  }();
  EXPECT_EQ(routines, (std::vector<int32_t>{kCreate, kCreationCode, kCreate, kCreationCode, kCreate, kCreationCode,
                                            kGameStart, kGameStart, kGameStart, kRoomCode, kRoomStart, kRoomStart,
                                            kRoomStart}));
  EXPECT_EQ(Calls()[1], (Call{kCreationCode, 100001, 0, 0}));
  EXPECT_EQ(Calls()[9].type, -2);  // the room code runs as no event of no object
  EXPECT_TRUE(release.Has("Entering main loop.\n"));
  // Instances without a layer element went onto a dynamic layer of their depth.
  EXPECT_NE(Instance_FindById(100001)->instFlags & kInstFlagOnLayer, 0u);
}

TEST_F(RoomSequenceTest, RoomChangeEndsTheRoomAndStartsTheNext) {
  Build();
  ASSERT_TRUE(Run_Start());
  Calls().clear();
  Room_Goto(2);
  EXPECT_FALSE(Run_ApplyRoomChange());
  EXPECT_EQ(Run_CurrentRoomIndex(), 2);
  EXPECT_EQ(CallsOf(kRoomEnd), (std::vector<int32_t>{100001, 100002, 100003}));
  // The plain instances die with the room (Clean Up), the persistent one moves on.
  EXPECT_EQ(CallsOf(kCleanUp), (std::vector<int32_t>{100001, 100003}));
  EXPECT_EQ(Instance_FindById(100001), nullptr);
  EXPECT_EQ(ActiveIds(), (std::vector<int32_t>{100002, 100020}));
  EXPECT_EQ(CallsOf(kCreate), (std::vector<int32_t>{100020}));
  EXPECT_EQ(CallsOf(kRoomStart), (std::vector<int32_t>{100002, 100020}));
  EXPECT_EQ(CallsOf(kGameStart), std::vector<int32_t>{});
  EXPECT_EQ(g_PendingRoomChange.load(), kRoomChangeNone);
  EXPECT_EQ(Room_LiveRooms()[0], nullptr);
}

TEST_F(RoomSequenceTest, EndCodesEndTheGameAndNoneChangesNothing) {
  Build();
  for (int32_t code : {kRoomChangeEndGame, kRoomChangeAbort}) {
    ASSERT_TRUE(Run_Start());
    g_PendingRoomChange = code;
    EXPECT_TRUE(Run_ApplyRoomChange()) << code;
    EXPECT_FALSE(Runner_State().running) << code;
    g_PendingRoomChange = kRoomChangeNone;
    Run_ResetRoomSequence();
  }
  ASSERT_TRUE(Run_Start());
  EXPECT_FALSE(Run_ApplyRoomChange());
  EXPECT_EQ(Run_CurrentRoomIndex(), 0);
  EXPECT_TRUE(Runner_State().running);
  // A code naming no room (set past room_goto's check) ends the game at the
  // next change instead of growing the live rooms to that index.
  Error_SetSuppressed(true);
  g_PendingRoomChange = 0x7FFFFFF0;
  EXPECT_FALSE(Run_ApplyRoomChange());
  Error_SetSuppressed(false);
  EXPECT_EQ(g_PendingRoomChange.load(), kRoomChangeAbort);
  EXPECT_EQ(Room_CurrentRoom(), nullptr);
  EXPECT_LE(Room_LiveRooms().size(), 3u);
  EXPECT_TRUE(Run_ApplyRoomChange());
}

TEST_F(RoomSequenceTest, RestartEndsTheGameAndStartsTheFirstRoomAgain) {
  Build();
  RoomSequenceHooks hooks;
  static int ended;
  ended = 0;
  hooks.endGame = [] {
    ++ended;
    Run_EndRoom(true);
    Run_FreeRooms();
  };
  Run_SetRoomSequenceHooks(hooks);
  ASSERT_TRUE(Run_Start());
  Room_Goto(2);
  Run_ApplyRoomChange();
  Calls().clear();
  g_PendingRoomChange = kRoomChangeRestart;
  EXPECT_FALSE(Run_ApplyRoomChange());
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(CallsOf(kGameEnd), (std::vector<int32_t>{100002, 100020}));
  // The persistent instance is not carried into a restarted game: room 0
  // makes it anew from its record and Create runs for all three.
  EXPECT_EQ(Run_CurrentRoomIndex(), 0);
  EXPECT_EQ(CallsOf(kCreate), (std::vector<int32_t>{100001, 100002, 100003}));
  EXPECT_EQ(CallsOf(kGameStart).size(), 3u);
  EXPECT_EQ(Instance_FindById(100002)->x, 7.0f);
}

TEST_F(RoomSequenceTest, PersistentInstanceIsCarriedAsOneCopy) {
  Build();
  ASSERT_TRUE(Run_Start());
  CInstance* kept = Instance_FindById(100002);
  kept->x = 42.0f;
  Calls().clear();
  Room_Goto(1);
  Run_ApplyRoomChange();
  // Room 1's record of 100002 made no second instance: the carried one, with
  // its state, is the only one and ran no Create.
  EXPECT_EQ(ActiveIds(), (std::vector<int32_t>{100002, 100010}));
  EXPECT_EQ(Instance_FindById(100002), kept);
  EXPECT_EQ(kept->x, 42.0f);
  EXPECT_EQ(CallsOf(kCreate), (std::vector<int32_t>{100010}));
}

TEST_F(RoomSequenceTest, RevisitingAPersistentRoomRunsNoCreateAgain) {
  Build();
  ASSERT_TRUE(Run_Start());
  Room_Goto(1);
  Run_ApplyRoomChange();
  CInstance* resident = Instance_FindById(100010);
  ASSERT_NE(resident, nullptr);
  resident->y = 5.0f;
  Room_Goto(2);
  Run_ApplyRoomChange();
  // Left behind in the kept room: out of the id map and its object's lists.
  EXPECT_EQ(Instance_FindById(100010), nullptr);
  EXPECT_EQ(Object_Lookup(kPlain)->ownInstances.Count(), 1);  // only 100020
  Calls().clear();
  Room_Goto(1);
  Run_ApplyRoomChange();
  EXPECT_EQ(Instance_FindById(100010), resident);
  EXPECT_EQ(resident->y, 5.0f);
  EXPECT_EQ(CallsOf(kCreate), std::vector<int32_t>{});
  EXPECT_EQ(CallsOf(kCreationCode), std::vector<int32_t>{});
  EXPECT_EQ(CallsOf(kRoomStart), (std::vector<int32_t>{100002, 100010}));
}

TEST_F(RoomSequenceTest, GameEndInACreateEventStillCompletesTheRoomStart) {
  Build();
  Action(kCreate) = [](CInstance* self) {
    if (self->id == 100001) g_PendingRoomChange = kRoomChangeEndGame;
  };
  ASSERT_TRUE(Run_Start());
  EXPECT_TRUE(Run_RoomStarted());
  EXPECT_TRUE(Runner_State().running);
  EXPECT_FALSE(debug.Has("Game ended before loading first room"));
  EXPECT_TRUE(Run_ApplyRoomChange());
  EXPECT_FALSE(Runner_State().running);
}

TEST_F(RoomSequenceTest, GameEndedBeforeTheFirstRoomStartsNoRoom) {
  Build();
  g_PendingRoomChange = kRoomChangeEndGame;
  ASSERT_TRUE(Run_Start());
  EXPECT_TRUE(debug.Has("Game ended before loading first room\n"));
  EXPECT_FALSE(Runner_State().running);
  EXPECT_EQ(Room_CurrentRoom(), nullptr);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(RoomSequenceTest, RoomGotoInACreateEventSkipsTheRestsCodesAndMovesOn) {
  Build();
  Action(kCreate) = [](CInstance* self) {
    if (self->id == 100001) Room_Goto(2);
  };
  ASSERT_TRUE(Run_Start());
  // Room 0 is not persistent: once the change is requested, only the
  // persistent instance still runs its creation code.
  std::vector<int32_t> codes;
  for (const Call& c : Calls())
    if (c.routine == kCreationCode && c.type == 0) codes.push_back(c.self);
  EXPECT_EQ(codes, (std::vector<int32_t>{100002, 100020}));
  EXPECT_EQ(Run_CurrentRoomIndex(), 2);
  EXPECT_EQ(g_PendingRoomChange.load(), kRoomChangeNone);
}

TEST_F(RoomSequenceTest, SpaceInstanceSurvivesRoomChanges) {
  Build();
  ASSERT_TRUE(Run_Start());
  CRoom* room = Room_CurrentRoom();
  CLayer* ui = Layer_CreateLayer(room, 0, "Overlay", kLayerKindUIGui);
  CInstance* floating = Instance_FindById(100001);
  room->RemoveInstanceFromLayer(floating);
  Layer_AddInstance(room, ui, floating, 0);
  ASSERT_NE(floating->instFlags & kInstFlagCollisionSpace2, 0u);
  Calls().clear();
  Room_Goto(2);
  Run_ApplyRoomChange();
  EXPECT_EQ(Instance_FindById(100001), floating);
  EXPECT_EQ(CallsOf(kCleanUp), (std::vector<int32_t>{100003}));
  EXPECT_EQ(ActiveIds(), (std::vector<int32_t>{100002, 100001, 100020}));
  // Its UI layer came along, parked and attached to the new room.
  EXPECT_EQ(Layer_FindLayerByName(Room_CurrentRoom(), "Overlay"), ui);
  EXPECT_EQ(floating->layerId, ui->id);
}

TEST_F(RoomSequenceTest, CarriedInstanceGetsItsNamedLayerMadeAtItsDepth) {
  Build();
  ASSERT_TRUE(Run_Start());
  Room_Goto(2);
  Run_ApplyRoomChange();
  // The persistent instance moves onto room 2's named layer, then on to room 0,
  // which has no layer of that name.
  CRoom* two = Room_CurrentRoom();
  CInstance* kept = Instance_FindById(100002);
  two->RemoveInstanceFromLayer(kept);
  Layer_AddInstance(two, Layer_FindLayerByName(two, "Things"), kept, 0);
  ASSERT_EQ(kept->depth, 100.0f);
  Room_Goto(0);
  Run_ApplyRoomChange();
  CLayer* made = Layer_FindLayerByName(Room_CurrentRoom(), "Things");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->depth, 100);
  EXPECT_FALSE(made->dynamic);
  EXPECT_EQ(kept->layerId, made->id);
  EXPECT_EQ(Layer_FindInstanceElement(Room_CurrentRoom(), 100002)->layer, made);
  // Room 0 entered afresh: its record of 100002 made no second instance.
  EXPECT_EQ(ActiveIds(), (std::vector<int32_t>{100002, 100001, 100003}));
}

// A depth past the integers (a script's `depth = infinity` not yet applied
// when the room changes) makes the named layer at the integer-indefinite depth.
TEST_F(RoomSequenceTest, CarriedInstanceWithADepthPastTheIntegersGetsItsLayer) {
  Build();
  ASSERT_TRUE(Run_Start());
  Room_Goto(2);
  Run_ApplyRoomChange();
  CRoom* two = Room_CurrentRoom();
  CInstance* kept = Instance_FindById(100002);
  two->RemoveInstanceFromLayer(kept);
  Layer_AddInstance(two, Layer_FindLayerByName(two, "Things"), kept, 0);
  kept->depth = std::numeric_limits<float>::infinity();
  Room_Goto(0);
  Run_ApplyRoomChange();
  CLayer* made = Layer_FindLayerByName(Room_CurrentRoom(), "Things");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->depth, INT32_MIN);
  EXPECT_EQ(kept->layerId, made->id);
}

TEST_F(RoomSequenceTest, PendingChangesApplyActivationAndDepth) {
  Build();
  ASSERT_TRUE(Run_Start());
  CRoom* room = Room_CurrentRoom();
  CInstance* a = Instance_FindById(100001);
  Instance_Deactivate(a);
  Run_ProcessPendingChanges();
  EXPECT_EQ(room->deactivatedCount, 1);
  EXPECT_EQ(room->firstDeactivated, a);
  EXPECT_EQ(ActiveIds(), (std::vector<int32_t>{100002, 100003}));
  Instance_Activate(a);
  Run_UpdateActivation();
  EXPECT_EQ(ActiveIds(), (std::vector<int32_t>{100002, 100003, 100001}));
  EXPECT_TRUE(Instance_ActivationChanges().empty());
  // A depth written by script moves the instance to a dynamic layer there.
  a->depth = -500.0f;
  LayerMoveQueue_Add(a);
  Run_ProcessPendingChanges();
  CLayer* layer = Layer_FindLayer(room, a->layerId);
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->depth, -500);
  EXPECT_EQ(g_LayerMoveQueue.count, 0);
}

TEST_F(RoomSequenceTest, ADyingRoomHandsItsOwnStateOnAfterItsCleanUpEvents) {
  Build();
  ASSERT_TRUE(Run_Start());
  Calls().clear();
  // The hook records, as a call of routine -1, whom it saw die.
  static CRoom* seenRoom = nullptr;
  seenRoom = nullptr;
  Room_SetDyingHook([](CRoom* room) {
    seenRoom = room;
    Calls().push_back(Call{-1, 0, 0, 0});
  });
  CRoom* first = Room_CurrentRoom();
  Room_Goto(2);
  EXPECT_FALSE(Run_ApplyRoomChange());
  Room_SetDyingHook(nullptr);
  EXPECT_EQ(seenRoom, first);
  std::vector<int32_t> order;
  for (const Call& c : Calls())
    if (c.routine == kCleanUp || c.routine == -1) order.push_back(c.routine);
  EXPECT_EQ(order, (std::vector<int32_t>{kCleanUp, kCleanUp, -1}));
}

TEST_F(RoomSequenceTest, ForgetInstanceDropsPendingChangesAndListLinks) {
  Build();
  ASSERT_TRUE(Run_Start());
  CRoom* room = Room_CurrentRoom();
  CInstance* a = Instance_FindById(100003);
  Instance_Deactivate(a);
  Instance_ChangeObject(a, kPersistent);
  Run_ForgetInstance(a);
  EXPECT_TRUE(Instance_ActivationChanges().empty());
  EXPECT_TRUE(Instance_ChangedObjects().empty());
  EXPECT_FALSE(room->Holds(a));
  EXPECT_EQ(room->instanceCount, 2);
  // Back in, so the teardown frees it like the others.
  room->LinkActiveTail(a);
  GC_AddRoot(a);
}

}  // namespace

// ---------------------------------------------------------------------------
// Game save and load
// ---------------------------------------------------------------------------

// Where the world stands: the current room, its active instances with their
// x, alarm 0 and member "score" (slot 0), and the live rooms present.
struct World {
  int32_t room = -1;
  std::vector<std::tuple<int32_t, float, int32_t, double>> instances;
  std::vector<bool> liveRooms;
  bool operator==(const World&) const = default;
};

World Observe() {
  World w;
  w.room = Run_CurrentRoomIndex();
  if (CRoom* room = Room_CurrentRoom()) {
    for (CInstance* i = room->firstActive; i; i = i->roomNext) {
      const RValue* score = i->FindSlot(0);
      const double s = score != nullptr && RValue_GetKind(score) == kValueNumber ? score->real : -1;
      w.instances.emplace_back(i->id, i->x, i->alarm[0], s);
    }
  }
  for (const auto& r : Room_LiveRooms()) w.liveRooms.push_back(r != nullptr);
  return w;
}

class GameSaveTest : public RoomSequenceTest {
 protected:
  void SetUp() override {
    RoomSequenceTest::SetUp();
    GameLoad_Reset();
    // Saves carry the script globals: the game's global struct, made once.
    if (GC_GetGlobalStruct() == nullptr) Variable_Global_CreateStruct(0, 0);
  }
  void TearDown() override {
    GameLoad_Reset();
    for (int32_t b : m_buffers) Buffer_Free(b);
    RoomSequenceTest::TearDown();
  }
  // Room 0 started, then moved away from its first state: the saved world.
  World StartAndChange() {
    Build();
    EXPECT_TRUE(Run_Start());
    CInstance* a = Instance_FindById(100001);
    a->x = 42;
    a->alarm[0] = 7;
    RValue_SetReal(a->GetOrCreateSlot(0), 3.5);
    a->pathTimeline = new PathTimelineState();
    a->pathTimeline->pathIndex = 2;
    a->pathTimeline->pathPosition = 0.25f;
    a->pathTimeline->timelineIndex = 1;
    return Observe();
  }
  // A buffer holding a save of the world as it is now.
  int32_t Save() {
    const int32_t b = Buffer_Create(1024, buffer_grow, 1);
    m_buffers.push_back(b);
    EXPECT_TRUE(GameSave_ToBuffer(b));
    return b;
  }
  // The world moved on after the save: another x, a new instance, another room.
  void MoveOn() {
    Instance_FindById(100001)->x = -5;
    Instance_FindById(100001)->alarm[0] = -1;
    Room_CurrentRoom()->CreateInstance(1, 2, kPlain);
  }
  std::vector<int32_t> m_buffers;
};

TEST_F(GameSaveTest, ABufferLoadBringsBackTheSavedWorldAtTheNextApply) {
  const World saved = StartAndChange();
  const int32_t b = Save();
  MoveOn();
  const World moved = Observe();
  ASSERT_NE(moved, saved);
  // The script's buffer is copied when queued: deleting it changes nothing.
  ASSERT_TRUE(GameLoad_QueueBuffer(b));
  Buffer_Free(b);
  m_buffers.clear();
  EXPECT_EQ(Observe(), moved);  // nothing before the frame applies it
  ASSERT_TRUE(GameLoad_ApplyPending());
  EXPECT_EQ(Observe(), saved);
  CInstance* a = Instance_FindById(100001);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a->pathTimeline, nullptr);
  EXPECT_EQ(a->pathTimeline->pathIndex, 2);
  EXPECT_FLOAT_EQ(a->pathTimeline->pathPosition, 0.25f);
  EXPECT_EQ(a->pathTimeline->timelineIndex, 1);
  EXPECT_EQ(Instance_FindById(100003)->pathTimeline, nullptr);
  EXPECT_NE(a->instFlags & kInstFlagOnLayer, 0u);
  EXPECT_FALSE(GameLoad_ApplyPending());  // one load, applied once
}

// Virtual keys travel with the save; entering the saved room (which clears
// the keys) comes before they are put back.
TEST_F(GameSaveTest, VirtualKeysComeBackWithTheSave) {
  VirtualKey_Init();
  StartAndChange();
  const int32_t kept = VirtualKey_Add(10, 20, 30, 40, 'K');
  ASSERT_GE(kept, 0);
  VirtualKey_Show(kept, true);
  const int32_t b = Save();
  VirtualKey_ResetAll();
  const int32_t other = VirtualKey_Add(1, 1, 5, 5, 'Z');
  ASSERT_TRUE(GameLoad_QueueBuffer(b));
  ASSERT_TRUE(GameLoad_ApplyPending());
  const VirtualKey* k = VirtualKey_Get(kept);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->flags, kVirtualKeyInUse | kVirtualKeyShown);
  EXPECT_EQ(k->key, 'K');
  EXPECT_EQ(k->x2, 40);
  EXPECT_EQ(k->y2, 60);
  if (other != kept) { EXPECT_EQ(VirtualKey_Get(other)->flags, 0); }
  VirtualKey_Shutdown();
}

TEST_F(GameSaveTest, DamagedSavesChangeNothing) {
  StartAndChange();
  const int32_t b = Save();
  const IBuffer* saved = Buffer_Get(b);
  const std::vector<uint8_t> good(saved->m_data, saved->m_data + saved->m_cursor);
  MoveOn();
  const World moved = Observe();

  auto poke32 = [](std::vector<uint8_t> bytes, size_t at, int32_t v) {
    std::memcpy(bytes.data() + at, &v, 4);
    return bytes;
  };
  // The header's fixed part: version, game id, room, pending change,
  // transition, score, two flags, then the caption.
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"version 853", poke32(good, 0, 853)},
      {"current room outside the table", poke32(good, 8, 99)},
      {"cut after the header", std::vector<uint8_t>(good.begin(), good.begin() + 40)},
      {"cut in the middle", std::vector<uint8_t>(good.begin(), good.begin() + long(good.size() / 2))},
      {"cut one byte short", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t d = Buffer_Create(int32_t(std::max<size_t>(c.bytes.size(), 1)), buffer_fixed, 1);
    m_buffers.push_back(d);
    if (!c.bytes.empty()) std::memcpy(Buffer_Get(d)->m_data, c.bytes.data(), c.bytes.size());
    Buffer_Get(d)->m_size = uint32_t(c.bytes.size());
    debug.lines.clear();
    ASSERT_TRUE(GameLoad_QueueBuffer(d));
    EXPECT_FALSE(GameLoad_ApplyPending());
    EXPECT_EQ(Observe(), moved);
    EXPECT_TRUE(debug.Has("WARNING: Game load failed, ")) << (debug.lines.empty() ? "" : debug.lines.back());
  }

  // Every word of the save made huge in turn: the load is whole or nothing,
  // never a world half loaded.
  for (size_t at = 0; at + 4 <= good.size(); at += 4) {
    SCOPED_TRACE(at);
    const std::vector<uint8_t> bytes = poke32(good, at, 0x7FFFFFF0);
    const int32_t d = Buffer_Create(int32_t(bytes.size()), buffer_fixed, 1);
    std::memcpy(Buffer_Get(d)->m_data, bytes.data(), bytes.size());
    ASSERT_TRUE(GameLoad_QueueBuffer(d));
    Buffer_Free(d);
    const bool applied = GameLoad_ApplyPending();
    const World now = Observe();
    if (!applied) {
      ASSERT_EQ(now, moved);
      continue;
    }
    // Applied: the world is the save's, whatever the changed word meant;
    // go back to the moved world for the next word.
    ASSERT_EQ(now.liveRooms, moved.liveRooms);
    ASSERT_TRUE(GameLoad_QueueBuffer(b));
    ASSERT_TRUE(GameLoad_ApplyPending());
    MoveOn();
    ASSERT_EQ(Observe().instances.size(), moved.instances.size());
  }
}

// A save made before the game declared another global no longer fits: the
// load raises the format change as a run-time error (the game then ends) and
// changes nothing.
std::vector<std::string> g_raised;
TEST_F(GameSaveTest, ASaveFromBeforeANewGlobalRaisesTheFormatChange) {
  StartAndChange();
  const int32_t b = Save();
  MoveOn();
  const World moved = Observe();
  const int32_t count = Variable_Global_Count();
  Variable_Global_SetCount(count + 1);
  g_raised.clear();
  Error_SetObserver([](const char* text) { g_raised.push_back(text); });
  debug.lines.clear();
  ASSERT_TRUE(GameLoad_QueueBuffer(b));
  const bool applied = GameLoad_ApplyPending();
  Error_SetObserver(nullptr);
  Variable_Global_SetCount(count);
  const int32_t change = g_PendingRoomChange.exchange(kRoomChangeNone);
  EXPECT_FALSE(applied);
  EXPECT_EQ(Observe(), moved);
  EXPECT_EQ(g_raised, std::vector<std::string>{kGlobalSaveFormatChanged});
  EXPECT_EQ(change, kRoomChangeAbort);
  EXPECT_FALSE(debug.Has("WARNING: Game load failed")) << (debug.lines.empty() ? "" : debug.lines.back());
}

TEST_F(GameSaveTest, QueueingRules) {
  StartAndChange();
  const int32_t first = Save();
  Instance_FindById(100001)->x = 77;
  const int32_t second = Save();
  Instance_FindById(100001)->x = 0;
  // A later buffer load replaces an earlier one.
  ASSERT_TRUE(GameLoad_QueueBuffer(first));
  ASSERT_TRUE(GameLoad_QueueBuffer(second));
  ASSERT_TRUE(GameLoad_ApplyPending());
  EXPECT_FLOAT_EQ(Instance_FindById(100001)->x, 77);
  // No buffer: refused with its line.
  EXPECT_FALSE(GameLoad_QueueBuffer(9999));
  EXPECT_TRUE(debug.Has("WARNING: No buffer available for 9999\n"));
  // A missing file and a missing name are refused with their lines.
  GameLoad_QueueFile("vdk_no_such_save.dat");
  EXPECT_TRUE(debug.Has("WARNING: Game load failed, vdk_no_such_save.dat not found\n"));
  GameLoad_QueueFile(nullptr);
  EXPECT_TRUE(debug.Has("WARNING: Game load failed, null filename passed\n"));
  EXPECT_FALSE(GameLoad_ApplyPending());
}

TEST_F(GameSaveTest, PointerValuesLoadAsUndefined) {
  StartAndChange();
  CInstance* a = Instance_FindById(100001);
  RValue* cell = a->GetOrCreateSlot(0);
  RValue_Free(cell);
  cell->kind = kValuePtr;
  cell->i64 = 0x1234;
  const int32_t b = Save();
  ASSERT_TRUE(GameLoad_QueueBuffer(b));
  ASSERT_TRUE(GameLoad_ApplyPending());
  EXPECT_EQ(RValue_GetKind(Instance_FindById(100001)->GetOrCreateSlot(0)), kValueUndefined);
}

// A new run's layer counter starts low; the load must teach it the restored
// ids, or the next layer made takes one of them.
TEST_F(GameSaveTest, ALayerMadeAfterALoadGetsAnIdNoRestoredLayerHas) {
  StartAndChange();
  CRoom* room = Room_CurrentRoom();
  for (int k = 0; k < 10; ++k) Layer_NextLayerId();  // layers made and gone before the save
  for (int32_t depth : {10, 20, 30}) ASSERT_NE(Layer_CreateLayer(room, depth, nullptr, kLayerKindRoom), nullptr);
  const int32_t b = Save();
  Layer_ResetDynamicIds();
  const int32_t keptHighest = Layer_GetHighestDataLayerId();
  Layer_SetHighestDataLayerId(0);
  ASSERT_TRUE(GameLoad_QueueBuffer(b));
  ASSERT_TRUE(GameLoad_ApplyPending());
  room = Room_CurrentRoom();
  std::vector<int32_t> restored;
  for (CLayer* l = room->firstLayer; l; l = l->next) restored.push_back(l->id);
  ASSERT_GE(restored.size(), 3u);
  for (int k = 0; k < 20; ++k) {
    CLayer* made = Layer_CreateLayer(room, 40 + k, nullptr, kLayerKindRoom);
    ASSERT_NE(made, nullptr);
    EXPECT_THAT(restored, ::testing::Not(::testing::Contains(made->id)));
  }
  Layer_SetHighestDataLayerId(keptHighest);
  Layer_ResetDynamicIds();
}

// A layer script set to a number past the integer range is saved as no
// script, never converted out of range.
TEST_F(GameSaveTest, ALayerScriptPastTheIntegerRangeSavesAsNoScript) {
  StartAndChange();
  CLayer* layer = Layer_CreateLayer(Room_CurrentRoom(), 10, "far", kLayerKindRoom);
  ASSERT_NE(layer, nullptr);
  RValue far{};
  RValue_FromReal(&far, 1e300);
  Layer_SetScript(layer, false, far, "layer_script_begin");
  const int32_t b = Save();
  ASSERT_TRUE(GameLoad_QueueBuffer(b));
  ASSERT_TRUE(GameLoad_ApplyPending());
  CLayer* loaded = Layer_FindLayerByName(Room_CurrentRoom(), "far");
  ASSERT_NE(loaded, nullptr);
  EXPECT_FALSE(RValue_GetKind(&loaded->beginScript) == kValueNumber && loaded->beginScript.real == 1e300);
}

TEST_F(GameSaveTest, AFileSaveLoadsBackOnceWhenItsLoadIsAskedForTwice) {
  char pattern[] = "/tmp/vdk_save_area_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  FolderState& folders = Folder_State();
  const std::string keptArea = folders.savePrePend;
  folders.savePrePend = std::string(pattern) + "/";
  const World saved = StartAndChange();
  EXPECT_TRUE(GameSave_ToFile("slot.sav"));
  Instance_FindById(100001)->x = 77;
  EXPECT_TRUE(GameSave_ToFile("later.sav"));
  MoveOn();
  GameLoad_QueueFile("slot.sav");
  GameLoad_QueueFile("later.sav");  // ignored: a file load is already queued
  EXPECT_TRUE(debug.Has("WARNING: Load game being ignored due to load game already queued\n"));
  EXPECT_FALSE(GameLoad_QueueBuffer(Save()));  // nor may a buffer replace it
  const bool applied = GameLoad_ApplyPending();
  const std::string last = debug.lines.empty() ? "" : debug.lines.back();
  folders.savePrePend = keptArea;
  std::filesystem::remove_all(pattern);
  EXPECT_TRUE(applied) << last;
  EXPECT_EQ(Observe(), saved);
  EXPECT_FALSE(GameLoad_ApplyPending());
}
