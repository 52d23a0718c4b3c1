/*
 * Drives the built-in variable table by name and index, with the sprite, layer, physics and
 * collision-tree subsystems replaced by small lambdas. Those lambdas capture nothing and share
 * their state through g_world, which the fixture points at its own World before a test and clears
 * last afterwards. A test prepares that World and an instance, goes through Write, Read or
 * ReadNumber, then checks the instance's fields and flags and what the fakes recorded. Setup order
 * matters: collector and root object first, then the instance module and its hooks, then the
 * variable hooks, then the table itself.
 */
#include "core/builtin_variables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/error.h"
#include "core/gc.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "core/object.h"
#include "core/ref_kind.h"
#include "core/runner_state.h"
#include "core/value_convert.h"
#include "core/variable_names.h"
#include "platform/os/os.h"
#include "base/console.h"
#include "runner/error_report.h"
#include "base/game_state.h"

namespace {

// ------------------------------------------------------------------ fakes

// A sprite of the fake sprite table.
struct FakeSprite {
  // Copied out whole by the spriteInfo fake, so a test that needs other dimensions can change it
  // here before reading.
  BuiltinSpriteInfo info;
};

// A contact point and the layers of the fake room.
struct FakeLayer {
  // Matched by the findLayer fake; an id absent from the list stands for a layer the room does not
  // have.
  int32_t id;
  // Kind 2 makes on_ui_layer read 1 in the layer test.
  int32_t kind;
};

// What the fake subsystems answer and what they saw.
struct World {
  // Filled by the error observer set in SetUp rather than by a hook. Tests clear it between steps
  // so that an earlier message cannot satisfy a later check.
  std::vector<std::string> raised;
  std::vector<std::string> messageBoxes;
  // Counts calls of the markMoved hook, which shows whether a write was treated as a real change.
  int markMoved = 0;
  int boxes = 0;
  bool lastBoxUpdatesTree = false;
  int treeRemovals = 0;
  // Answer of the collisionTreeKeeps hook; true means an instance stays in the tree even when it
  // stops being solid.
  bool treeKeeps = false;

  std::vector<FakeSprite*> sprites;  // null slots are free
  // In order: width 32, height 16, x offset 8, y offset 4 and 4 frames. The dimension and image
  // index tests compute with these numbers.
  FakeSprite walker{{32.0f, 16.0f, 8.0f, 4.0f, 4.0f}};
  FakeSprite blink{{10.0f, 10.0f, 0.0f, 0.0f, 2.0f}};

  std::vector<FakeLayer> layers;
  std::vector<int32_t> layerAdds;
  int layerRemovals = 0;

  // With NoRoom as the start value, scaled physics variables read undefined until a test chooses
  // Present.
  BuiltinPhysicsWorld physicsWorld = BuiltinPhysicsWorld::NoRoom;
  float scale = 1.0f;
  // Decides whether the physicsBody fake finds a body at all; while it is false, body is ignored.
  bool hasBody = false;
  BuiltinPhysicsBody body;
  // One entry for each setPhysicsBody call, in call order, so a test can compare the whole
  // sequence of writes.
  std::vector<BuiltinPhysicsField> bodyWrites;
  std::vector<BuiltinContactPoint> contacts;
};
// Has to be set before a hook or the error observer runs, since they dereference it without a
// check.
World* g_world = nullptr;

BuiltinVariableHooks FakeHooks() {
  BuiltinVariableHooks h;
  h.showMessageBox = [](const char* text) { g_world->messageBoxes.emplace_back(text); };
  h.removeFromCollisionTree = [](CInstance*) { ++g_world->treeRemovals; };
  h.collisionTreeKeeps = [](CInstance*) { return g_world->treeKeeps; };
  // The reported size counts free slots too: two sprites and one null slot give 3. The cast
  // exposes the pointer array as untyped slots, enough to tell a free slot from a used one.
  h.spriteTable = [](int32_t* size) {
    *size = static_cast<int32_t>(g_world->sprites.size());
    return reinterpret_cast<void* const*>(g_world->sprites.data());
  };
  h.spriteInfo = [](CInstance*, int32_t index, BuiltinSpriteInfo* out) {
    // The range check has to come before the lookup, because -1 is a normal sprite index meaning
    // no sprite.
    if (index < 0 || index >= static_cast<int32_t>(g_world->sprites.size())) return false;
    if (g_world->sprites[index] == nullptr) return false;
    *out = g_world->sprites[index]->info;
    return true;
  };
  // On a miss, kind is left unwritten, so the result is meaningful only when true is returned.
  h.findLayer = [](int32_t id, int32_t* kind) {
    for (const FakeLayer& layer : g_world->layers) {
      if (layer.id == id) {
        *kind = layer.kind;
        return true;
      }
    }
    return false;
  };
  h.removeFromLayer = [](CInstance* instance) {
    ++g_world->layerRemovals;
    // Clearing the flag is what makes layer read -1 afterwards, even if the instance still holds a
    // layer id.
    instance->instFlags &= ~kInstFlagOnLayer;
  };
  h.addToLayer = [](CInstance* instance, int32_t id) {
    // Records the id and sets the flag but leaves the instance's layerId alone, so a correct layer
    // read shows that the setter stored the id itself.
    g_world->layerAdds.push_back(id);
    instance->instFlags |= kInstFlagOnLayer;
  };
  // The scale is filled in for every state, including NoRoom and NoWorld; the returned state tells
  // the caller whether it may be used.
  h.physicsWorld = [](float* scale) {
    *scale = g_world->scale;
    return g_world->physicsWorld;
  };
  h.physicsBody = [](CInstance*, BuiltinPhysicsBody* out) {
    if (!g_world->hasBody) return false;
    *out = g_world->body;
    return true;
  };
  // The whole body is replaced, and the field merely names the part that changed. Later reads
  // therefore see the written value, and a setter must pass the other members on unchanged.
  h.setPhysicsBody = [](CInstance*, BuiltinPhysicsField field, const BuiltinPhysicsBody& body) {
    g_world->bodyWrites.push_back(field);
    g_world->body = body;
  };
  h.contactCount = [](const CInstance*) { return static_cast<int32_t>(g_world->contacts.size()); };
  // The index is used as it comes, so the caller must have compared it with contactCount first.
  h.contactPoint = [](const CInstance*, int32_t i, BuiltinContactPoint* out) {
    *out = g_world->contacts[static_cast<size_t>(i)];
    return true;
  };
  return h;
}

InstanceHooks FakeInstanceHooks() {
  InstanceHooks h;
  h.markMoved = [](CInstance*) { ++g_world->markMoved; };
  // The objects subsystem's detach drops a freed instance from the queue.
  h.detach = [](CInstance* instance) { LayerMoveQueue_Remove(instance); };
  h.computeBoundingBox = [](CInstance* instance, bool updateTree) {
    ++g_world->boxes;
    g_world->lastBoxUpdatesTree = updateTree;
    instance->bbox_left = instance->x - 1.0f;
    instance->bbox_right = instance->x + 1.0f;
    // Marks the box as current. The bounding box test relies on this to see one computation for
    // two edge reads.
    instance->instFlags &= ~kInstFlagBBoxDirty;
  };
  return h;
}

RValue Num(double d) {
  RValue v{};
  v.real = d;
  v.kind = kValueNumber;
  return v;
}

RValue Ref(int32_t refKind, int32_t index) {
  RValue v{};
  // Builds the value with the module's own packing, so tests need not repeat the layout;
  // ReferencesCarryTheirKind checks the bits separately.
  BuiltinVar_SetRef(&v, refKind, index);
  return v;
}

// Searches for a part of the text, so a check does not depend on what the error reporter puts
// around the message.
bool Contains(const std::vector<std::string>& texts, const std::string& part) {
  for (const std::string& t : texts) {
    if (t.find(part) != std::string::npos) return true;
  }
  return false;
}

// A fresh collector world, the instance module, the table built with the
// global variables, and the fake subsystems. Errors take the headless path
// and are captured.
class BuiltinVariablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because the error observer and all the fakes read through this pointer.
    g_world = &world_;
    // The previous consoles are kept so that TearDown can put them back; both are silenced during
    // the test.
    savedRelease_ = g_pReleaseConsole;
    savedDebug_ = g_pDebugConsole;
    g_pReleaseConsole = &quiet_;
    g_pDebugConsole = &quiet_;
    Error_SetObserver([](const char* text) { g_world->raised.emplace_back(text); });
    savedIdHook_ = g_InstanceIdHook;

    os::SetFakeClock(nullptr);
    GC_SetHeadless(false);
    GC_SetEnabled(true);
    GC_SetMultithreaded(false);
    // Shutdown, a collection of the oldest generation and Reset also end TearDown in this order,
    // so a test does not lean on the collector state left by the one before.
    GC_Shutdown();
    GC_Update(kGCOldestGeneration);
    GC_Reset();
    // The oldest generation is selected just for the global object, which lives as long as the
    // test. After it becomes the root, allocation returns to generation 0 for everything a test
    // makes.
    GC_SetAllocGeneration(kGCOldestGeneration);
    global_ = QZObjectBase::Alloc(0, kValueUnset, kObjKindEngineStruct);
    GC_InitRoots(global_);
    GC_SetAllocGeneration(0);

    Instance_Init();
    // Installed after the instance module starts and before any test makes an instance, so the
    // fakes see every instance of the test.
    Instance_SetHooks(FakeInstanceHooks());
    Variable_BuiltIn_SetHooks(FakeHooks());
    RunnerState_Reset();
    Variable_BuiltIn_Init();
    // Slot 0 is the four-frame sprite and slot 1 the two-frame one. The pointers lead into world_
    // itself, so they stay valid for the whole test.
    world_.sprites = {&world_.walker, &world_.blink};
  }

  void TearDown() override {
    // Instances go while the fake hooks and g_world are still in place, because freeing them can
    // call back into those hooks.
    Instance_DeleteAll();
    LayerMoveQueue_Clear();
    g_AsyncCurrentMaps = AsyncCurrentMaps{};
    Variable_BuiltIn_Clear();
    // Repeats what the module test does itself, so registrars cannot leak into the next test's
    // Init if that test stops early.
    Variable_BuiltIn_SetModuleRegistrars(BuiltinModuleRegistrars{});
    Variable_SetBuiltInHooks(nullptr, nullptr);
    Variable_BuiltIn_SetHooks(BuiltinVariableHooks{});
    Instance_SetHooks(InstanceHooks{});
    RunnerState_Reset();
    GC_Shutdown();
    Instance_ForgetSharedPrototype();
    GC_Update(kGCOldestGeneration);
    GC_Reset();
    GC_SetMultithreaded(true);
    g_InstanceIdHook = savedIdHook_;
    // The observer writes through g_world, so it must be gone before that pointer is cleared
    // below.
    Error_SetObserver(nullptr);
    ErrorReport_Reset();
    g_PendingRoomChange = kRoomChangeNone;
    g_pReleaseConsole = savedRelease_;
    g_pDebugConsole = savedDebug_;
    g_world = nullptr;
  }

  static CInstance* Make(int32_t id, float x = 0.0f, float y = 0.0f) {
    // The object index is fixed at 3, which the object_index row of the reference test expects.
    // The caller does not delete the instance; Instance_DeleteAll does.
    auto* instance = new CInstance(x, y, id, 3, false);
    InstanceMap_Add(instance);
    return instance;
  }

  static int32_t Slot(const char* name) {
    const int32_t slot = Variable_BuiltIn_Find(name);
    // A missing name is recorded as a failure but does not stop the test; the returned -1 is an
    // index that Variable_BuiltIn_Get refuses.
    EXPECT_GE(slot, 0) << name;
    return slot;
  }

  static RValue Read(CInstance* self, const char* name, int32_t index = kArrayWholeValue) {
    RValue out{};
    // Expects the read to succeed. Tests of refused reads call Variable_BuiltIn_Get directly
    // instead.
    EXPECT_TRUE(Variable_BuiltIn_Get(self, Slot(name), index, &out)) << name;
    return out;
  }

  static double ReadNumber(CInstance* self, const char* name, int32_t index = kArrayWholeValue) {
    const RValue v = Read(self, name, index);
    // The kind is checked because real carries a meaningful number only for a number value; an
    // undefined value could otherwise pass as 0.
    EXPECT_EQ(v.kind, kValueNumber) << name;
    return v.real;
  }

  static bool Write(CInstance* self, const char* name, RValue value, int32_t index = kArrayWholeValue) {
    const BuiltinVariable* entry = Variable_BuiltIn_Entry(Slot(name));
    // Guards the call below, since read-only entries have a null setter.
    if (entry == nullptr || !entry->settable) {
      ADD_FAILURE() << name << " is not settable";
      return false;
    }
    // The setter's own result is handed on: false means it refused the write. It gets the address
    // of a local copy, so the caller's value cannot change.
    return entry->setter(self, index, &value);
  }

  static bool Write(CInstance* self, const char* name, double value, int32_t index = kArrayWholeValue) {
    return Write(self, name, Num(value), index);
  }

  World world_;
  QZObjectBase* global_ = nullptr;

 private:
  DummyConsole quiet_;
  tagIConsole* savedRelease_ = nullptr;
  tagIConsole* savedDebug_ = nullptr;
  InstanceIdHook savedIdHook_ = nullptr;
};

// ============================================================ the table

TEST_F(BuiltinVariablesTest, InstanceVariablesComeFirstThenGlobals) {
  EXPECT_EQ(Variable_BuiltIn_Find("x"), 0);
  EXPECT_EQ(Variable_BuiltIn_Find("y"), 1);
  const int32_t instanceCount = Variable_BuiltIn_InstanceCount();
  // Together with the next check this fixes the boundary exactly: the last instance variable sits
  // at count - 1 and the first global at count.
  EXPECT_EQ(Variable_BuiltIn_Find("drawn_by_sequence"), instanceCount - 1);
  EXPECT_EQ(Variable_BuiltIn_Find("argument_relative"), instanceCount);
  EXPECT_GT(Variable_BuiltIn_Count(), instanceCount);
  EXPECT_LE(Variable_BuiltIn_Count(), kBuiltinVariableCapacity);

  // Names and indices round-trip; the variable-name tables see the built-ins.
  EXPECT_STREQ(Variable_BuiltIn_GetName(Variable_BuiltIn_Find("phy_col_normal_y")), "phy_col_normal_y");
  EXPECT_EQ(Variable_FindSlot(0, "image_blend"), Variable_BuiltIn_Find("image_blend"));
  EXPECT_STREQ(Variable_GetName(0, 0), "x");
  EXPECT_EQ(Variable_BuiltIn_Find("not_a_builtin"), -1);
  EXPECT_EQ(Variable_BuiltIn_Find(nullptr), -1);
}

TEST_F(BuiltinVariablesTest, UnknownIndicesHaveNoNameAndNoValue) {
  CInstance* a = Make(100001);
  // The three edges are one below the first slot, the first unused slot, and one past the last
  // slot the table can hold.
  for (int32_t index : {-1, Variable_BuiltIn_Count(), kBuiltinVariableCapacity}) {
    EXPECT_STREQ(Variable_BuiltIn_GetName(index), "<unknown built-in variable>") << index;
    // Starts as a number so that the unset kind checked below proves that a failed read clears the
    // output.
    RValue out = Num(5.0);
    EXPECT_FALSE(Variable_BuiltIn_Get(a, index, kArrayWholeValue, &out)) << index;
    EXPECT_EQ(out.kind, kValueUnset) << index;
    EXPECT_EQ(Variable_BuiltIn_Entry(index), nullptr);
  }
}

TEST_F(BuiltinVariablesTest, FiveHundredRegistrationsFitAndTheNextIsRefused) {
  // Fills just the slots that Init left free, so the loop still ends at the capacity when
  // built-ins are added or removed.
  const int32_t start = Variable_BuiltIn_Count();
  for (int32_t i = start; i < kBuiltinVariableCapacity; ++i) {
    // Names built at run time: the table must not keep the caller's text.
    const std::string name = "extra_" + std::to_string(i);
    EXPECT_EQ(Variable_BuiltIn_Add(name.c_str(), nullptr, nullptr, 0), i);
  }
  EXPECT_TRUE(world_.messageBoxes.empty());
  // The string behind this name was destroyed at the end of its loop pass, so finding it again
  // shows that the table holds its own copy.
  EXPECT_EQ(Variable_BuiltIn_Find(("extra_" + std::to_string(kBuiltinVariableCapacity - 1)).c_str()),
            kBuiltinVariableCapacity - 1);

  // A full table answers -1, shows one message box and leaves the count as it was.
  EXPECT_EQ(Variable_BuiltIn_Add("one_too_many", nullptr, nullptr, 1), -1);
  ASSERT_EQ(world_.messageBoxes.size(), 1u);
  EXPECT_EQ(world_.messageBoxes[0], "INTERNAL ERROR: Adding too many variables");
  EXPECT_EQ(Variable_BuiltIn_Find("one_too_many"), -1);
  EXPECT_EQ(Variable_BuiltIn_Count(), kBuiltinVariableCapacity);
}

TEST_F(BuiltinVariablesTest, ClearEmptiesTheTableAndInitRebuildsIt) {
  const int32_t count = Variable_BuiltIn_Count();
  const int32_t slot = Variable_BuiltIn_Find("image_angle");
  Variable_BuiltIn_Clear();
  EXPECT_EQ(Variable_BuiltIn_Count(), 0);
  EXPECT_EQ(Variable_BuiltIn_Find("image_angle"), -1);
  EXPECT_STREQ(Variable_BuiltIn_GetName(0), "<unknown built-in variable>");
  Variable_BuiltIn_Init();
  EXPECT_EQ(Variable_BuiltIn_Count(), count);
  // The same slot after a rebuild shows that registration order is fixed, so an index looked up
  // before Clear is valid again after Init.
  EXPECT_EQ(Variable_BuiltIn_Find("image_angle"), slot);
}

TEST_F(BuiltinVariablesTest, ModuleVariablesFollowTheGlobalsInOrder) {
  const int32_t withoutModules = Variable_BuiltIn_Count();
  BuiltinModuleRegistrars registrars;
  // Installed in another order than they run.
  registrars.wallpaper = [] { Variable_BuiltIn_Add("wallpaper_config", nullptr, nullptr, 0); };
  registrars.platform = [] { Variable_BuiltIn_Add("os_type", nullptr, nullptr, 0); };
  registrars.rollback = [] { Variable_BuiltIn_Add("rollback_current_frame", nullptr, nullptr, 0); };
  Variable_BuiltIn_SetModuleRegistrars(registrars);
  Variable_BuiltIn_Clear();
  Variable_BuiltIn_Init();
  // Dropped straight after use; the table already holds the three entries.
  Variable_BuiltIn_SetModuleRegistrars(BuiltinModuleRegistrars{});
  // Slots follow the order in which the registrars run: platform, then rollback, then wallpaper,
  // each one slot further.
  EXPECT_EQ(Variable_BuiltIn_Find("os_type"), withoutModules);
  EXPECT_EQ(Variable_BuiltIn_Find("rollback_current_frame"), withoutModules + 1);
  EXPECT_EQ(Variable_BuiltIn_Find("wallpaper_config"), withoutModules + 2);
  EXPECT_EQ(Variable_BuiltIn_Count(), withoutModules + 3);
}

TEST_F(BuiltinVariablesTest, ReadOnlyVariablesHaveNoSetter) {
  const char* readOnly[] = {"in_collision_tree", "object_index", "id", "managed", "collision_space",
                            "bbox_left", "bbox_right", "bbox_top", "bbox_bottom", "image_number",
                            "sprite_width", "sprite_height", "sprite_xoffset", "sprite_yoffset", "path_index",
                            "async_load", "event_data", "phy_mass", "phy_inertia", "phy_com_x", "phy_speed",
                            "phy_sleeping", "phy_collision_points", "phy_collision_x", "phy_col_normal_y",
                            "display_aa", "delta_time", "webgl_enabled", "on_ui_layer", "in_sequence",
                            "sequence_instance"};
  for (const char* name : readOnly) {
    const BuiltinVariable* entry = Variable_BuiltIn_Entry(Slot(name));
    ASSERT_NE(entry, nullptr) << name;
    // Both marks must agree: code that looks at settable and code that looks at the setter pointer
    // have to reach the same answer.
    EXPECT_FALSE(entry->settable) << name;
    EXPECT_EQ(entry->setter, nullptr) << name;
    EXPECT_NE(entry->getter, nullptr) << name;
  }
  // The counterpart to the list above, so that a table in which nothing is settable would not
  // pass.
  for (const char* name : {"x", "alarm", "depth", "layer", "drawn_by_sequence", "phy_rotation"}) {
    EXPECT_TRUE(Variable_BuiltIn_Entry(Slot(name))->settable) << name;
  }
}

// ============================================================ conventions

TEST_F(BuiltinVariablesTest, BooleanRulesDifferForMinusOneAndHalves) {
  struct Case {
    double value;
    bool nonZero;
    bool atLeastOne;
  };
  // The results fit rounding first, with halves going to the even number: 0.5 becomes 0 and is
  // false, 0.6 becomes 1 and is true. At -1 the rules part, as it is not zero but is also less
  // than one.
  const Case cases[] = {
      {-1.0, true, false}, {0.0, false, false}, {0.4, false, false}, {0.5, false, false},
      {0.6, true, true},   {1.0, true, true},   {1.5, true, true},   {2.5, true, true},
  };
  for (const Case& c : cases) {
    RValue v = Num(c.value);
    EXPECT_EQ(BuiltinVar_NonZero(&v), c.nonZero) << c.value;
    EXPECT_EQ(BuiltinVar_AtLeastOne(&v), c.atLeastOne) << c.value;
  }
  // Halves go to the even neighbour: 2.5 gives 2 but 3.5 gives 4, and -2.5 gives -2.
  EXPECT_EQ(BuiltinVar_Round(2.5), 2);
  EXPECT_EQ(BuiltinVar_Round(3.5), 4);
  EXPECT_EQ(BuiltinVar_Round(-2.5), -2);
  EXPECT_EQ(BuiltinVar_Round(std::numeric_limits<double>::quiet_NaN()), std::numeric_limits<int32_t>::min());
  // 3e9 is above the largest 32-bit integer, 2147483647, so like NaN it yields the smallest one.
  EXPECT_EQ(BuiltinVar_Round(3e9), std::numeric_limits<int32_t>::min());
}

// ============================================================ instance variables

TEST_F(BuiltinVariablesTest, NumericVariablesStoreAndReadBack) {
  struct Case {
    const char* name;
    double write;
    double read;
  };
  // Rows where read differs from write show a conversion. Directions wrap into one turn: -90 + 360
  // = 270, and 720 - 2 * 360 = 0. path_position is held between 0 and 1, and path_endaction rounds
  // halves to even, so 2.5 gives 2 and 3.5 gives 4.
  const Case cases[] = {
      {"x", 12.5, 12.5},
      {"y", -3.0, -3.0},
      {"xprevious", 4.25, 4.25},
      {"yprevious", 5.0, 5.0},
      {"xstart", 6.0, 6.0},
      {"ystart", 7.0, 7.0},
      {"friction", 0.25, 0.25},
      {"gravity", 0.5, 0.5},
      {"gravity_direction", 180.0, 180.0},
      {"direction", -90.0, 270.0},
      {"direction", 720.0, 0.0},
      {"image_speed", 0.5, 0.5},
      {"image_alpha", 0.75, 0.75},
      {"image_angle", 45.0, 45.0},
      {"image_index", 2.0, 2.0},
      {"depth", -100.0, -100.0},
      {"x", 0.1, static_cast<double>(0.1f)},  // fields hold 32-bit floats
      {"path_speed", 2.0, 2.0},
      {"path_orientation", 90.0, 90.0},
      {"path_position", 1.5, 1.0},
      {"path_position", -0.5, 0.0},
      {"path_positionprevious", 0.25, 0.25},
      {"path_endaction", 2.5, 2.0},
      {"path_endaction", 3.5, 4.0},
      {"timeline_position", 7.0, 7.0},
      {"timeline_speed", 0.5, 0.5},
      {"image_blend", 255.0, 255.0},
  };
  for (const Case& c : cases) {
    // Each row gets a new instance, so a value or path record left by an earlier row cannot affect
    // it. Deleting it at the end of the pass frees the id for reuse.
    CInstance* a = Make(100001);
    EXPECT_TRUE(Write(a, c.name, c.write)) << c.name;
    EXPECT_EQ(ReadNumber(a, c.name), c.read) << c.name << " = " << c.write;
    Instance_DeleteAll();
  }
}

TEST_F(BuiltinVariablesTest, FlagVariablesFollowTheirBooleanRule) {
  struct Case {
    const char* name;
    uint32_t flag;
    double write;
    bool set;
  };
  // The -1 rows tell the two rules apart: visible and solid take it as true, timeline_running as
  // false.
  const Case cases[] = {
      {"visible", kInstFlagVisible, -1.0, true},
      {"visible", kInstFlagVisible, 0.4, false},
      {"persistent", kInstFlagPersistent, 0.6, true},
      {"timeline_running", kInstFlagTimelineRunning, -1.0, false},
      {"timeline_running", kInstFlagTimelineRunning, 1.0, true},
      {"timeline_loop", kInstFlagTimelineLoop, 0.6, true},
      {"timeline_loop", kInstFlagTimelineLoop, 0.5, false},
      {"solid", kInstFlagSolid, -1.0, true},
      {"drawn_by_sequence", kInstFlagDrawnBySequence, 0.0, false},
      {"drawn_by_sequence", kInstFlagDrawnBySequence, 1.0, true},
  };
  for (const Case& c : cases) {
    CInstance* a = Make(100001);
    // Without the opposite start, a setter that did nothing would pass.
    a->instFlags = c.set ? 0u : c.flag;  // start from the opposite state
    EXPECT_TRUE(Write(a, c.name, c.write)) << c.name;
    EXPECT_EQ((a->instFlags & c.flag) != 0, c.set) << c.name << " = " << c.write;
    EXPECT_EQ(ReadNumber(a, c.name), c.set ? 1.0 : 0.0) << c.name;
    Instance_DeleteAll();
  }
}

TEST_F(BuiltinVariablesTest, FlagReadsOfReadOnlyState) {
  struct Case {
    const char* name;
    uint32_t flags;
    double read;
  };
  // When both collision space flags are set, the second one wins and the result is 2, not their
  // sum.
  const Case cases[] = {
      {"in_collision_tree", kInstFlagInCollisionTree, 1.0},
      {"in_collision_tree", 0, 0.0},
      {"managed", kInstFlagManaged, 1.0},
      {"in_sequence", kInstFlagInSequence, 1.0},
      {"collision_space", 0, 0.0},
      {"collision_space", kInstFlagCollisionSpace1, 1.0},
      {"collision_space", kInstFlagCollisionSpace2, 2.0},
      {"collision_space", kInstFlagCollisionSpace1 | kInstFlagCollisionSpace2, 2.0},
  };
  CInstance* a = Make(100001);
  for (const Case& c : cases) {
    a->instFlags = c.flags;
    EXPECT_EQ(ReadNumber(a, c.name), c.read) << c.name << " flags " << c.flags;
  }
}

TEST_F(BuiltinVariablesTest, SolidQueuesForTheTreeAndClearingTakesItOut) {
  CInstance* a = Make(100001);
  // A new instance starts with a dirty box, so the flags are cleared to make sure the dirty flag
  // seen below comes from the write.
  a->instFlags = 0;
  EXPECT_TRUE(Write(a, "solid", 1.0));
  EXPECT_NE(a->instFlags & kInstFlagBBoxDirty, 0u);
  // Becoming solid marks the instance as moved instead of changing the tree at once; becoming
  // non-solid calls the removal hook directly.
  EXPECT_EQ(world_.markMoved, 1);
  EXPECT_EQ(world_.treeRemovals, 0);

  EXPECT_TRUE(Write(a, "solid", 0.0));
  EXPECT_EQ(a->instFlags & kInstFlagSolid, 0u);
  EXPECT_EQ(world_.treeRemovals, 1);

  // A tree that keeps every instance (or an object flag) keeps it.
  world_.treeKeeps = true;
  EXPECT_TRUE(Write(a, "solid", 0.0));
  EXPECT_EQ(world_.treeRemovals, 1);
}

TEST_F(BuiltinVariablesTest, AlarmIndexOutsideTheTwelveMeansAlarmZero) {
  CInstance* a = Make(100001);
  // Fractions are cut toward zero, not rounded: 7.9 is stored as 7, and -2.7 below as -2.
  EXPECT_TRUE(Write(a, "alarm", 7.9, 3));
  EXPECT_EQ(a->alarm[3], 7);
  EXPECT_EQ(ReadNumber(a, "alarm", 3), 7.0);
  EXPECT_TRUE(Write(a, "alarm", -2.7, 15));
  EXPECT_EQ(a->alarm[0], -2);
  // 12 is the first index past the valid range 0 to 11, so this overwrites the -2 stored through
  // index 15.
  EXPECT_TRUE(Write(a, "alarm", 5.0, 12));
  EXPECT_EQ(a->alarm[0], 5);
  EXPECT_EQ(ReadNumber(a, "alarm"), 5.0);      // the whole variable
  EXPECT_EQ(ReadNumber(a, "alarm", -1), 5.0);  // read as unsigned: past the end
  // An alarm that was not written reads -1, and this last valid index is not redirected to alarm
  // 0.
  EXPECT_EQ(ReadNumber(a, "alarm", 11), -1.0);
}

TEST_F(BuiltinVariablesTest, VelocityFormsStayInStep) {
  CInstance* a = Make(100001);
  EXPECT_TRUE(Write(a, "hspeed", 3.0));
  EXPECT_TRUE(Write(a, "vspeed", -4.0));
  // The length of (3, -4) is sqrt(9 + 16) = 5. Since y grows downward, a vspeed of -4 points up,
  // which gives a positive angle of about 53.13 degrees.
  EXPECT_EQ(ReadNumber(a, "speed"), 5.0);
  EXPECT_NEAR(ReadNumber(a, "direction"), 53.130104, 1e-4);

  CInstance* b = Make(100002);
  // Set while the speed is still 0, so the direction has to be remembered on its own; deriving it
  // from the zero velocity would lose the 90 degrees before speed is written.
  EXPECT_TRUE(Write(b, "direction", 90.0));
  EXPECT_TRUE(Write(b, "speed", 2.0));
  EXPECT_EQ(ReadNumber(b, "hspeed"), 0.0);  // the float cosine residue is snapped away
  EXPECT_EQ(ReadNumber(b, "vspeed"), -2.0);

  // An equal speed changes nothing, not even the box flag.
  b->instFlags &= ~kInstFlagBBoxDirty;
  const int moved = world_.markMoved;
  EXPECT_TRUE(Write(b, "speed", 2.0));
  EXPECT_EQ(b->instFlags & kInstFlagBBoxDirty, 0u);
  EXPECT_EQ(world_.markMoved, moved);
}

TEST_F(BuiltinVariablesTest, PositionMovesOnlyWhenItChanges) {
  CInstance* a = Make(100001, 10.0f, 20.0f);
  // A new instance starts dirty; with the flag cleared, the next check can tell that writing an
  // equal position changes nothing.
  a->instFlags &= ~kInstFlagBBoxDirty;
  EXPECT_TRUE(Write(a, "x", 10.0));
  EXPECT_EQ(a->instFlags & kInstFlagBBoxDirty, 0u);
  EXPECT_EQ(world_.markMoved, 0);

  EXPECT_TRUE(Write(a, "y", 25.0));
  EXPECT_EQ(a->y, 25.0f);
  // Writing one coordinate must carry the other along unchanged.
  EXPECT_EQ(a->x, 10.0f);
  EXPECT_NE(a->instFlags & kInstFlagBBoxDirty, 0u);
  EXPECT_EQ(world_.markMoved, 1);
}

TEST_F(BuiltinVariablesTest, BoundingBoxIsRecomputedWhenDirty) {
  CInstance* a = Make(100001, 10.0f, 0.0f);
  ASSERT_NE(a->instFlags & kInstFlagBBoxDirty, 0u);
  // Reading triggers the computation, and the fake box gives 10 - 1 = 9.
  EXPECT_EQ(ReadNumber(a, "bbox_left"), 9.0);
  EXPECT_EQ(world_.boxes, 1);
  EXPECT_TRUE(world_.lastBoxUpdatesTree);
  EXPECT_EQ(ReadNumber(a, "bbox_right"), 11.0);
  EXPECT_EQ(world_.boxes, 1);  // clean now: no second computation
}

TEST_F(BuiltinVariablesTest, ImageTransformKeepsThePlainDrawFlag) {
  CInstance* a = Make(100001);
  EXPECT_TRUE(Write(a, "image_xscale", -1.0));
  EXPECT_EQ(a->instFlags & kInstFlagPlainDraw, 0u);
  EXPECT_NE(a->instFlags & kInstFlagBBoxDirty, 0u);
  EXPECT_TRUE(Write(a, "image_xscale", 1.0));
  // The flag comes back once the scale is 1 again, so it follows the current transform and is not
  // cleared for good by one change.
  EXPECT_NE(a->instFlags & kInstFlagPlainDraw, 0u);
  EXPECT_TRUE(Write(a, "image_blend", 255.0));
  EXPECT_EQ(a->instFlags & kInstFlagPlainDraw, 0u);
  // 0xFFFFFF is the blend value that counts as no tint, so plain drawing is possible again.
  EXPECT_TRUE(Write(a, "image_blend", 0xFFFFFF));
  EXPECT_NE(a->instFlags & kInstFlagPlainDraw, 0u);
  EXPECT_TRUE(Write(a, "image_alpha", 0.5));
  EXPECT_EQ(a->instFlags & kInstFlagPlainDraw, 0u);
}

TEST_F(BuiltinVariablesTest, NaNImageAngleIsReported) {
  CInstance* a = Make(100001);
  // The write still returns true; the NaN shows up as a reported error, not as a refused write.
  EXPECT_TRUE(Write(a, "image_angle", std::numeric_limits<double>::quiet_NaN()));
  EXPECT_TRUE(Contains(world_.raised, "Attempting to set image angle to NaN"));
}

TEST_F(BuiltinVariablesTest, DepthQueuesALayerMoveOnce) {
  CInstance* a = Make(100001);
  EXPECT_TRUE(Write(a, "depth", 0.0));  // the current depth: nothing
  EXPECT_EQ(g_LayerMoveQueue.count, 0);
  EXPECT_TRUE(Write(a, "depth", 10.0));
  // The second change updates depth but adds no second entry, because the instance is already
  // queued.
  EXPECT_TRUE(Write(a, "depth", 20.0));
  ASSERT_EQ(g_LayerMoveQueue.count, 1);
  EXPECT_EQ(g_LayerMoveQueue.items[0], a);
  EXPECT_EQ(a->depth, 20.0f);

  // The queue grows past its first capacity and keeps every instance once.
  std::vector<CInstance*> many;
  for (int i = 0; i < 40; ++i) {
    many.push_back(Make(100100 + i));
    Write(many.back(), "depth", 5.0);
    Write(many.back(), "depth", 6.0);
  }
  // 40 new instances plus the one already queued make 41, so the last one sits at index 40.
  EXPECT_EQ(g_LayerMoveQueue.count, 41);
  EXPECT_EQ(g_LayerMoveQueue.items[40], many.back());
  LayerMoveQueue_Remove(a);
  EXPECT_EQ(g_LayerMoveQueue.count, 40);
  // The entry that was at index 1 is now first, so removal closes the gap in order instead of
  // moving the last entry into it.
  EXPECT_EQ(g_LayerMoveQueue.items[0], many.front());
}

TEST_F(BuiltinVariablesTest, DepthOnAUILayerIsRefused) {
  CInstance* a = Make(100001);
  // This flag alone makes the depth setter treat the instance as being on a UI layer; no fake
  // layer is needed.
  a->instFlags |= kInstFlagCollisionSpace1;
  EXPECT_FALSE(Write(a, "depth", 10.0));
  EXPECT_TRUE(Contains(world_.raised, "Can't set depth on instance on ui layers"));
  // A refused write must leave the depth and the move queue as they were.
  EXPECT_EQ(a->depth, 0.0f);
  EXPECT_EQ(g_LayerMoveQueue.count, 0);
}

TEST_F(BuiltinVariablesTest, ReferencesCarryTheirKind) {
  CInstance* a = Make(100007);
  struct Case {
    const char* name;
    int32_t refKind;
    int32_t index;
  };
  // For a new instance most of these refer to nothing, shown as index -1 inside a typed reference
  // and not as a plain number.
  const Case cases[] = {
      {"id", kRefInstance, 100007},       {"object_index", kRefObject, 3}, {"sprite_index", kRefSprite, -1},
      {"mask_index", kRefSprite, -1},     {"path_index", kRefPath, -1},    {"timeline_index", kRefTimeline, -1},
      {"async_load", kRefDsMap, -1},      {"event_data", kRefDsMap, -1},
  };
  for (const Case& c : cases) {
    const RValue v = Read(a, c.name);
    EXPECT_EQ(v.kind, kValueRef) << c.name;
    // The kind sits in the upper 32 bits and the index in the lower 32. An index of -1 is stored
    // there as 0xFFFFFFFF, and the cast turns it back into -1.
    EXPECT_EQ(static_cast<int32_t>(v.i64 >> 32), c.refKind) << c.name;
    EXPECT_EQ(static_cast<int32_t>(v.i64 & 0xFFFFFFFF), c.index) << c.name;
  }
  // Both variables read this global state at the time of the call. TearDown resets it, so the map
  // ids do not carry over.
  g_AsyncCurrentMaps.asyncMap = 4;
  g_AsyncCurrentMaps.eventDataMap = 9;
  EXPECT_EQ(Read(a, "async_load").i64 & 0xFFFFFFFF, 4);
  EXPECT_EQ(Read(a, "event_data").i64 & 0xFFFFFFFF, 9);
}

TEST_F(BuiltinVariablesTest, IdOfAStructIsMinusOneAndInstanceVariablesNeedAnInstance) {
  QZObjectBase* plain = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  // The object is a plain struct, not a CInstance, so the getter has to check the object kind
  // before it touches any instance field.
  auto* self = reinterpret_cast<CInstance*>(plain);
  EXPECT_EQ(ReadNumber(self, "id"), -1.0);

  RValue out{};
  EXPECT_FALSE(Variable_BuiltIn_Get(self, Slot("x"), kArrayWholeValue, &out));
  EXPECT_FALSE(Variable_BuiltIn_Get(nullptr, Slot("id"), kArrayWholeValue, &out));
  RValue v = Num(1.0);
  // The setter is called directly and must refuse the struct by itself, since nothing in front of
  // it does the check.
  EXPECT_FALSE(Variable_BuiltIn_Entry(Slot("x"))->setter(self, kArrayWholeValue, &v));
}

TEST_F(BuiltinVariablesTest, PathRecordDefaultsBeforeAndAfterItExists) {
  CInstance* a = Make(100001);
  // With no record yet, these reads answer with defaults of their own: scale 1, position 0, and -1
  // for the timeline values.
  EXPECT_EQ(ReadNumber(a, "path_scale"), 1.0);
  EXPECT_EQ(ReadNumber(a, "path_position"), 0.0);
  EXPECT_EQ(ReadNumber(a, "timeline_position"), -1.0);
  EXPECT_EQ(ReadNumber(a, "timeline_speed"), -1.0);
  // Reading must not create the record; the first write below does.
  EXPECT_EQ(a->pathTimeline, nullptr);

  EXPECT_TRUE(Write(a, "path_speed", 2.0));
  ASSERT_NE(a->pathTimeline, nullptr);
  EXPECT_EQ(ReadNumber(a, "path_scale"), 0.0);  // the record starts with scale 0
  EXPECT_EQ(ReadNumber(a, "timeline_position"), 0.0);
  EXPECT_EQ(ReadNumber(a, "timeline_speed"), 1.0);
  // The low half holds -1 as an unsigned number: the new record has no path.
  EXPECT_EQ(Read(a, "path_index").i64 & 0xFFFFFFFF, 0xFFFFFFFF);

  EXPECT_TRUE(Write(a, "timeline_index", 2.5));
  EXPECT_EQ(a->pathTimeline->timelineIndex, 2);
}

// ------------------------------------------------------------ sprites

TEST_F(BuiltinVariablesTest, SpriteChangeKeepsOrResetsTheImageIndex) {
  CInstance* a = Make(100001);
  a->image_index = 3.0f;
  a->pendingFrameStep = 2.0f;
  EXPECT_TRUE(Write(a, "sprite_index", 0.0));  // 4 frames: frame 3 is kept
  // Frame 3 exists in a four-frame sprite, so the image index survives, while the pending frame
  // step is dropped by the change.
  EXPECT_EQ(a->sprite_index, 0);
  EXPECT_EQ(a->image_index, 3.0f);
  EXPECT_EQ(a->pendingFrameStep, 0.0f);
  EXPECT_EQ(ReadNumber(a, "image_number"), 4.0);

  a->pendingFrameStep = 2.0f;
  // The first write passed a number and this one a reference, yet both name sprite 0. The pending
  // step of 2 surviving shows that the setter left early.
  EXPECT_TRUE(Write(a, "sprite_index", Ref(kRefSprite, 0)));  // equal: nothing changes
  EXPECT_EQ(a->pendingFrameStep, 2.0f);

  EXPECT_TRUE(Write(a, "sprite_index", Ref(kRefSprite, 1)));  // 2 frames: reset
  // Frame 3 is past the end of a two-frame sprite, whose frames are 0 and 1, so the index starts
  // again at 0.
  EXPECT_EQ(a->image_index, 0.0f);
  EXPECT_EQ(ReadNumber(a, "image_number"), 2.0);
  EXPECT_TRUE(world_.raised.empty());

  // -1 is no sprite, taken without the table check.
  EXPECT_TRUE(Write(a, "sprite_index", -1.0));
  EXPECT_EQ(a->sprite_index, -1);
  EXPECT_EQ(ReadNumber(a, "image_number"), 0.0);
  EXPECT_TRUE(world_.raised.empty());
}

TEST_F(BuiltinVariablesTest, SpriteOutsideTheTableIsReported) {
  CInstance* a = Make(100001);
  world_.sprites.push_back(nullptr);  // a free slot
  // Index 7 is outside the table. The setter reports it and still returns true, so the error text
  // is what tells the cases apart.
  EXPECT_TRUE(Write(a, "sprite_index", 7.0));
  EXPECT_TRUE(Contains(world_.raised, "invalid reference to (sprite) - requested 7 max is 3"));
  world_.raised.clear();
  // Index 2 lies inside the table of three but its slot is free, and it is reported in the same
  // way as an index past the end.
  EXPECT_TRUE(Write(a, "mask_index", 2.0));
  EXPECT_TRUE(Contains(world_.raised, "invalid reference to (sprite) - requested 2 max is 3"));
  world_.raised.clear();
  EXPECT_TRUE(Write(a, "mask_index", 1.0));
  EXPECT_TRUE(world_.raised.empty());
  EXPECT_EQ(a->mask_index, 1);
  EXPECT_EQ(Read(a, "mask_index").i64 & 0xFFFFFFFF, 1);
}

TEST_F(BuiltinVariablesTest, SpriteDimensionsFollowTheScale) {
  CInstance* a = Make(100001);
  EXPECT_EQ(ReadNumber(a, "sprite_width"), 0.0);  // no sprite
  // Set directly on the instance, so the sprite setter takes no part in this test.
  a->sprite_index = 0;
  a->image_xscale = 2.0f;
  a->image_yscale = -0.5f;
  // Each size is the sprite's own value times the scale on its axis, sign included: 32 * 2 = 64,
  // 16 * -0.5 = -8, 8 * 2 = 16 and 4 * -0.5 = -2.
  EXPECT_EQ(ReadNumber(a, "sprite_width"), 64.0);
  EXPECT_EQ(ReadNumber(a, "sprite_height"), -8.0);
  EXPECT_EQ(ReadNumber(a, "sprite_xoffset"), 16.0);
  EXPECT_EQ(ReadNumber(a, "sprite_yoffset"), -2.0);
}

TEST_F(BuiltinVariablesTest, ImageSingleStopsOrRestartsTheAnimation) {
  CInstance* a = Make(100001);
  EXPECT_EQ(ReadNumber(a, "image_single"), -1.0);  // animating
  EXPECT_TRUE(Write(a, "image_single", 2.0));
  // A frame number of 0 or more freezes the animation: speed 0 with that frame shown. Writing -1
  // below sets the speed to 1 and keeps the frame.
  EXPECT_EQ(a->image_speed, 0.0f);
  EXPECT_EQ(a->image_index, 2.0f);
  EXPECT_EQ(ReadNumber(a, "image_single"), 2.0);
  EXPECT_TRUE(Write(a, "image_single", -1.0));
  EXPECT_EQ(a->image_speed, 1.0f);
  EXPECT_EQ(a->image_index, 2.0f);
}

// ------------------------------------------------------------ layers

TEST_F(BuiltinVariablesTest, LayerWriteMovesTheInstance) {
  world_.layers = {{5, 0}, {6, 2}};
  CInstance* a = Make(100001);
  EXPECT_EQ(ReadNumber(a, "layer"), -1.0);  // on no layer
  EXPECT_EQ(ReadNumber(a, "on_ui_layer"), 0.0);

  EXPECT_TRUE(Write(a, "layer", Ref(kRefLayer, 6)));
  // The removal hook runs even though the instance was on no layer yet, so it has to accept that
  // case.
  EXPECT_EQ(world_.layerRemovals, 1);
  ASSERT_EQ(world_.layerAdds.size(), 1u);
  EXPECT_EQ(world_.layerAdds[0], 6);
  const RValue layer = Read(a, "layer");
  EXPECT_EQ(layer.kind, kValueRef);
  EXPECT_EQ(layer.i64, Ref(kRefLayer, 6).i64);
  EXPECT_EQ(ReadNumber(a, "on_ui_layer"), 1.0);

  // A layer the room does not have: the id is kept, the instance is on none.
  EXPECT_TRUE(Write(a, "layer", 42.0));
  EXPECT_EQ(a->layerId, 42);
  EXPECT_EQ(world_.layerAdds.size(), 1u);
  // The stored id of 42 is not reported, because the instance is no longer marked as being on a
  // layer.
  EXPECT_EQ(ReadNumber(a, "layer"), -1.0);
}

// ------------------------------------------------------------ physics

TEST_F(BuiltinVariablesTest, PhysicsWithoutABodyReadsUndefinedAndRefusesWrites) {
  CInstance* a = Make(100001);
  for (const char* name : {"phy_mass", "phy_rotation", "phy_position_x", "phy_collision_points", "phy_speed"}) {
    EXPECT_EQ(Read(a, name).kind, kValueUndefined) << name;
  }
  // A world is present here, so the refusal can come from the missing body alone.
  world_.physicsWorld = BuiltinPhysicsWorld::Present;
  EXPECT_FALSE(Write(a, "phy_rotation", 10.0));
  EXPECT_TRUE(Contains(world_.raised,
                       "Can not set the physics property for object \"<undefined>\", as physics have not been "
                       "enabled for this object."));
  EXPECT_TRUE(world_.bodyWrites.empty());
}

TEST_F(BuiltinVariablesTest, PhysicsReadsAndWritesUseScaleAndGameSpeed) {
  CInstance* a = Make(100001);
  // The scale turns room units into physics units: physics value = room value * 0.5. Per-step
  // speeds are also divided by the game speed of 10.
  world_.hasBody = true;
  world_.body.x = 5.0f;
  world_.body.angle = 3.1415927f / 2.0f;
  world_.body.velocityX = 3.0f;
  world_.body.velocityY = 4.0f;
  world_.body.mass = 2.0f;
  world_.body.localCentreX = 1.0f;
  world_.body.localCentreY = 2.0f;
  world_.body.rotationalInertia = 0.5f;
  world_.body.type = 2;
  world_.scale = 0.5f;
  FrameRateTimer::SetFramesPerSecond(10.0);

  // Scale-free reads work without a world; scaled ones need it.
  EXPECT_NEAR(ReadNumber(a, "phy_rotation"), 90.0, 1e-4);
  // The centre of mass offset adds to the inertia: 0.5 + 2 * (1 * 1 + 2 * 2) = 10.5.
  EXPECT_EQ(ReadNumber(a, "phy_inertia"), 10.5);
  EXPECT_EQ(ReadNumber(a, "phy_dynamic"), 1.0);
  EXPECT_EQ(ReadNumber(a, "phy_kinematic"), 0.0);
  EXPECT_EQ(ReadNumber(a, "phy_sleeping"), 1.0);
  // The body exists but the fake still answers NoRoom, so there is no scale to convert the
  // position with.
  EXPECT_EQ(Read(a, "phy_position_x").kind, kValueUndefined);

  world_.physicsWorld = BuiltinPhysicsWorld::Present;
  // Reads divide by the scale: 5 / 0.5 = 10 for the position and 4 / 0.5 = 8 for the velocity.
  EXPECT_EQ(ReadNumber(a, "phy_position_x"), 10.0);
  EXPECT_EQ(ReadNumber(a, "phy_linear_velocity_y"), 8.0);
  // Velocity 3 / 0.5 = 6 room units a second, or 0.6 a step at 10 steps a second. With the y part
  // of 0.8 the total below is sqrt(0.36 + 0.64) = 1.
  EXPECT_EQ(ReadNumber(a, "phy_speed_x"), 0.6);
  EXPECT_NEAR(ReadNumber(a, "phy_speed"), 1.0, 1e-12);

  EXPECT_TRUE(Write(a, "phy_position_y", 20.0));
  // Writes go the other way: 20 * 0.5 = 10 here, and for the step speed below 1 * 10 * 0.5 = 5.
  EXPECT_EQ(world_.body.y, 10.0f);
  EXPECT_TRUE(Write(a, "phy_speed_x", 1.0));
  EXPECT_EQ(world_.body.velocityX, 5.0f);
  EXPECT_TRUE(Write(a, "phy_rotation", 180.0));
  EXPECT_FLOAT_EQ(world_.body.angle, 3.1415927f);
  EXPECT_TRUE(Write(a, "phy_bullet", 0.6));
  EXPECT_TRUE(world_.body.bullet);
  const std::vector<BuiltinPhysicsField> expected = {BuiltinPhysicsField::Position, BuiltinPhysicsField::Velocity,
                                                     BuiltinPhysicsField::Angle, BuiltinPhysicsField::Bullet};
  // One write for each of the four assignments, in order; both position and velocity writes name
  // the pair, not the single axis.
  EXPECT_EQ(world_.bodyWrites, expected);
}

TEST_F(BuiltinVariablesTest, ScaledPhysicsWritesNeedARoomWithAWorld) {
  CInstance* a = Make(100001);
  world_.hasBody = true;
  world_.physicsWorld = BuiltinPhysicsWorld::NoRoom;
  // Having no room counts as nothing to do and returns true, while a room without a physics world
  // below is an error and returns false.
  EXPECT_TRUE(Write(a, "phy_position_x", 3.0));  // silently nothing
  EXPECT_TRUE(world_.raised.empty());
  world_.physicsWorld = BuiltinPhysicsWorld::NoWorld;
  EXPECT_FALSE(Write(a, "phy_linear_velocity_x", 3.0));
  EXPECT_TRUE(Contains(world_.raised, "Can not set any physics properties as physics has not been in this room."));
  EXPECT_TRUE(world_.bodyWrites.empty());
  // Unscaled setters do not ask for the world.
  EXPECT_TRUE(Write(a, "phy_angular_damping", 0.25));
  EXPECT_EQ(world_.body.angularDamping, 0.25f);
}

TEST_F(BuiltinVariablesTest, ContactArraysRefuseNegativeIndices) {
  CInstance* a = Make(100001);
  world_.hasBody = true;
  // Each entry holds x, y, normal x and normal y, so y of contact 1 is 4 and normal y of contact 0
  // is -1.
  world_.contacts = {{1.0f, 2.0f, 0.0f, -1.0f}, {3.0f, 4.0f, 1.0f, 0.0f}};
  EXPECT_EQ(ReadNumber(a, "phy_collision_points"), 2.0);
  EXPECT_EQ(ReadNumber(a, "phy_collision_y", 1), 4.0);
  EXPECT_EQ(ReadNumber(a, "phy_col_normal_y", 0), -1.0);

  RValue out{};
  EXPECT_FALSE(Variable_BuiltIn_Get(a, Slot("phy_collision_x"), -1, &out));
  EXPECT_TRUE(Contains(world_.raised, "Invalid index passed to phy_collision_x -1"));
  // No contact point at the index: the output stays unset.
  EXPECT_TRUE(Variable_BuiltIn_Get(a, Slot("phy_col_normal_x"), 2, &out));
  EXPECT_EQ(out.kind, kValueUnset);
}

// ------------------------------------------------------------ other

TEST_F(BuiltinVariablesTest, OtherVariablesReadTheirOwnersState) {
  CInstance* a = Make(100001);
  // 0xC is 12 in decimal; the variable passes the bits on unchanged.
  GR_DisplayValues().aaLevels = 0xC;
  // The value is in microseconds and delta_time returns it without conversion.
  FrameRateTimer::lastFrameMicros.store(16667);
  EXPECT_EQ(ReadNumber(a, "display_aa"), 12.0);
  EXPECT_EQ(ReadNumber(a, "delta_time"), 16667.0);
  EXPECT_EQ(ReadNumber(a, "webgl_enabled"), 1.0);
  EXPECT_EQ(Read(a, "sequence_instance").kind, kValueUndefined);
}

}  // namespace
