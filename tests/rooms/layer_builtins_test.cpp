// The layer built-ins: the registration list, the target room, the built-ins
// on whole layers, the background, sprite and text-item element families
// (defaults, missing ids, other kinds, pending removal, other rooms), the
// pending-removal step and the per-frame layer step.
#include <cmath>
#include <sstream>

#include "core/array.h"
#include "core/exception.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/object.h"
#include "core/method.h"
#include "core/ref_kind.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "instance_lists_fixture.h"
#include "core/builtin_variables.h"
#include "rooms/layer_builtins.h"
#include "rooms/layer_scripts.h"
#include "support/capture_console.h"
#include "support/test_values.h"

using namespace roomtest;
using namespace testvalues;

namespace {

// The registration list as the built-in table must hold it: name and count,
// in order, family by family.
const char* const kExpectedList[] = {
    "layer_get_id 1, layer_get_id_at_depth 1, layer_get_depth 1, layer_create 2, layer_destroy 1, "
    "layer_destroy_instances 1, layer_add_instance 2, layer_has_instance 2, layer_set_visible 2, "
    "layer_get_visible 1, layer_exists 1, layer_x 2, layer_y 2, layer_get_x 1, layer_get_y 1, layer_hspeed 2, "
    "layer_vspeed 2, layer_get_hspeed 1, layer_get_vspeed 1, layer_get_flexpanel_node 1, layer_script_begin 2, "
    "layer_script_end 2, layer_shader 2, layer_get_script_begin 1, layer_get_script_end 1, layer_get_shader 1, "
    "layer_set_target_room 1, layer_get_target_room 0, layer_reset_target_room 0, layer_get_all 0, "
    "layer_get_all_elements 1, layer_get_name 1, layer_depth 2, layer_get_element_layer 1, "
    "layer_get_element_type 1, layer_element_move 2, layer_force_draw_depth 2, layer_is_draw_depth_forced 0, "
    "layer_get_forced_depth 0, layer_get_type 1",
    "layer_background_get_id 1, layer_background_exists 2, layer_background_create 2, layer_background_destroy 1, "
    "layer_background_visible 2, layer_background_htiled 2, layer_background_vtiled 2, layer_background_xscale 2, "
    "layer_background_yscale 2, layer_background_stretch 2, layer_background_blend 2, layer_background_alpha 2, "
    "layer_background_index 2, layer_background_speed 2, layer_background_sprite 2, layer_background_change 2, "
    "layer_background_get_visible 1, layer_background_get_sprite 1, layer_background_get_htiled 1, "
    "layer_background_get_vtiled 1, layer_background_get_xscale 1, layer_background_get_yscale 1, "
    "layer_background_get_stretch 1, layer_background_get_blend 1, layer_background_get_alpha 1, "
    "layer_background_get_index 1, layer_background_get_speed 1",
    "layer_sprite_get_id 2, layer_sprite_exists 2, layer_sprite_create 4, layer_sprite_destroy 1, "
    "layer_sprite_change 2, layer_sprite_index 2, layer_sprite_speed 2, layer_sprite_xscale 2, "
    "layer_sprite_yscale 2, layer_sprite_angle 2, layer_sprite_blend 2, layer_sprite_alpha 2, layer_sprite_x 2, "
    "layer_sprite_y 2, layer_sprite_get_sprite 1, layer_sprite_get_index 1, layer_sprite_get_speed 1, "
    "layer_sprite_get_xscale 1, layer_sprite_get_yscale 1, layer_sprite_get_angle 1, layer_sprite_get_blend 1, "
    "layer_sprite_get_alpha 1, layer_sprite_get_x 1, layer_sprite_get_y 1",
    "instance_activate_layer 1, instance_deactivate_layer 1",
    "layer_tilemap_get_id 1, layer_tilemap_exists 2, layer_tilemap_get_colmask 1, layer_tilemap_set_colmask 2, "
    "layer_tilemap_create 6, layer_tilemap_destroy 1, tilemap_tileset 2, tilemap_x 2, tilemap_y 2, tilemap_set 4, "
    "tilemap_set_at_pixel 4",
    "tileset_get_texture 1, tileset_get_uvs 1, tileset_get_name 1, tileset_get_info 1",
    "tilemap_get_tileset 1, tilemap_get_tile_width 1, tilemap_get_tile_height 1, tilemap_get_width 1, "
    "tilemap_get_height 1, tilemap_set_width 1, tilemap_set_height 1, tilemap_get_x 1, tilemap_get_y 1, "
    "tilemap_get 3, tilemap_get_at_pixel 3, tilemap_get_cell_x_at_pixel 3, tilemap_get_cell_y_at_pixel 3, "
    "tilemap_clear 2",
    "draw_tilemap 3, draw_tile 5",
    "tilemap_set_global_mask 1, tilemap_get_global_mask 0, tilemap_set_mask 2, tilemap_get_mask 1, "
    "tilemap_get_frame 1, tile_set_empty 1, tile_set_index 2, tile_set_flip 2, tile_set_mirror 2, "
    "tile_set_rotate 2, tile_get_empty 1, tile_get_index 1, tile_get_flip 1, tile_get_mirror 1, tile_get_rotate 1",
    "layer_tile_exists 2, layer_tile_create 8, layer_tile_destroy 1, layer_tile_change 2, layer_tile_xscale 2, "
    "layer_tile_yscale 2, layer_tile_blend 2, layer_tile_alpha 2, layer_tile_x 2, layer_tile_y 2, "
    "layer_tile_region 5, layer_tile_visible 2, layer_tile_get_sprite 1, layer_tile_get_xscale 1, "
    "layer_tile_get_yscale 1, layer_tile_get_blend 1, layer_tile_get_alpha 1, layer_tile_get_x 1, "
    "layer_tile_get_y 1, layer_tile_get_region 1, layer_tile_get_visible 1",
    "layer_instance_get_instance 1, layer_sequence_create 4, layer_sequence_destroy 1, layer_sequence_exists 2, "
    "layer_sequence_x 2, layer_sequence_y 2, layer_sequence_angle 2, layer_sequence_xscale 2, "
    "layer_sequence_yscale 2, layer_sequence_headpos 2, layer_sequence_headdir 2, layer_sequence_pause 1, "
    "layer_sequence_play 1, layer_sequence_speedscale 2, layer_sequence_get_x 1, layer_sequence_get_y 1, "
    "layer_sequence_get_angle 1, layer_sequence_get_xscale 1, layer_sequence_get_yscale 1, "
    "layer_sequence_get_headpos 1, layer_sequence_get_headdir 1, layer_sequence_get_sequence 1, "
    "layer_sequence_get_instance 1, layer_sequence_is_paused 1, layer_sequence_is_finished 1, "
    "layer_sequence_get_speedscale 1, layer_sequence_get_length 1, sequence_instance_exists 1",
    "layer_particle_xscale 2, layer_particle_yscale 2, layer_particle_angle 2, layer_particle_blend 2, "
    "layer_particle_alpha 2, layer_particle_x 2, layer_particle_y 2, layer_particle_get_id 2, "
    "layer_particle_get_instance 1, layer_particle_get_system 1, layer_particle_get_xscale 1, "
    "layer_particle_get_yscale 1, layer_particle_get_angle 1, layer_particle_get_blend 1, "
    "layer_particle_get_alpha 1, layer_particle_get_x 1, layer_particle_get_y 1",
    "layer_text_get_id 2, layer_text_exists 2, layer_text_create 5, layer_text_destroy 1, layer_text_x 2, "
    "layer_text_y 2, layer_text_angle 2, layer_text_xscale 2, layer_text_yscale 2, layer_text_blend 2, "
    "layer_text_alpha 2, layer_text_font 2, layer_text_xorigin 2, layer_text_yorigin 2, layer_text_origin 2, "
    "layer_text_text 2, layer_text_halign 2, layer_text_valign 2, layer_text_charspacing 2, "
    "layer_text_linespacing 2, layer_text_paragraphspacing 2, layer_text_framew 2, layer_text_frameh 2, "
    "layer_text_wrap 2, layer_text_wrapmode 2, layer_text_get_x 1, layer_text_get_y 1, layer_text_get_xscale 1, "
    "layer_text_get_yscale 1, layer_text_get_angle 1, layer_text_get_blend 1, layer_text_get_alpha 1, "
    "layer_text_get_font 1, layer_text_get_xorigin 1, layer_text_get_yorigin 1, layer_text_get_origin 1, "
    "layer_text_get_text 1, layer_text_get_halign 1, layer_text_get_valign 1, layer_text_get_charspacing 1, "
    "layer_text_get_linespacing 1, layer_text_get_paragraphspacing 1, layer_text_get_framew 1, "
    "layer_text_get_frameh 1, layer_text_get_wrap 1, layer_text_get_wrapmode 1",
};

// Splits each family at its commas and reads a name and a number from each piece; stream
// extraction skips the blanks, so " layer_x 2" gives {"layer_x", 2}. The count starts at -1, so a
// piece without any number cannot match a row by accident.
std::vector<std::pair<std::string, int32_t>> ExpectedRows() {
  std::vector<std::pair<std::string, int32_t>> rows;
  for (const char* family : kExpectedList) {
    std::stringstream in(family);
    std::string item;
    while (std::getline(in, item, ',')) {
      std::stringstream words(item);
      std::string name;
      int32_t count = -1;
      words >> name >> count;
      rows.emplace_back(name, count);
    }
  }
  return rows;
}

// Stands in for the particle subsystem's routines of its rows.
void FakeParticleRow(RValue&, CInstance*, CInstance*, int32_t, RValue*) {}
// Answers for names that begin with the particle prefix and gives null for others. rfind with
// position 0 tests the start of the name only.
BuiltinRoutine FakeParticleRoutines(const char* name) {
  return std::string(name).rfind("layer_particle_", 0) == 0 ? FakeParticleRow : nullptr;
}

class LayerBuiltinsTest : public InstanceListsTest {
 protected:
  void SetUp() override {
    InstanceListsTest::SetUp();
    // The function table is emptied first so that the layer rows take ids from 0 upwards. The
    // particle routines are supplied before registration because a particle row is registered only
    // if a routine can be had for it.
    Function_FreeTable();
    Layer_SetParticleRoutines(FakeParticleRoutines);
    Layer_RegisterBuiltins();
    Layer_ResetBuiltinState();
  }
  void TearDown() override {
    // The script instance goes while the object classes it names exist.
    Layer_FreeScriptInstance();
    GC_Update(kGCOldestGeneration);
    Layer_ResetBuiltinState();
    Function_FreeTable();
    Layer_SetParticleRoutines(nullptr);
    // The live rooms are destroyed one at a time while the vector keeps its size; clearing follows
    // once the slots are null.
    for (std::unique_ptr<CRoom>& r : Room_LiveRooms()) r.reset();
    Room_LiveRooms().clear();
    Sprite_FreeAll();
    InstanceListsTest::TearDown();
  }

  // Calls a registered built-in; the arguments are released afterwards.
  static RValue Call(const char* name, std::vector<RValue> args) {
    // Runs a built-in the way a script call does: by name, with the current-built-in pointer set
    // for the routine to read and put back afterwards. An unknown name fails the test and leaves
    // the result undefined instead of indexing the table with -1. The result belongs to the test,
    // which must free it if it holds a string or an array.
    int32_t id = -1;
    EXPECT_TRUE(Function_Find(name, &id)) << name;
    RValue result{};
    result.kind = kValueUndefined;
    if (id >= 0) {
      BuiltinFunction* saved = g_pCurrentBuiltin;
      g_pCurrentBuiltin = &g_BuiltinFunctions[id];
      g_BuiltinFunctions[id].routine(result, nullptr, nullptr, static_cast<int32_t>(args.size()), args.data());
      g_pCurrentBuiltin = saved;
    }
    for (RValue& a : args) RValue_Free(&a);
    return result;
  }
  // A call whose result must be a number.
  static double Real(const char* name, std::vector<RValue> args) {
    // Checks the kind before reading the number, so a reference or undefined result is reported
    // instead of being read as a double.
    RValue r = Call(name, std::move(args));
    EXPECT_EQ(RValue_GetKind(&r), kValueNumber) << name;
    const double d = r.real;
    RValue_Free(&r);
    return d;
  }
  // A reference packs its kind into the upper 32 bits and its index into the lower 32. The
  // narrowing cast brings back -1 for "none".
  static int32_t RefIndex(const RValue& v, int32_t kind) {
    EXPECT_EQ(RValue_GetKind(&v), kValueRef);
    EXPECT_EQ(static_cast<int32_t>(v.i64 >> 32), kind);
    return static_cast<int32_t>(v.i64);
  }
  // Takes over the string result and frees it once the text has been copied out.
  static std::string Text(RValue r) {
    EXPECT_EQ(RValue_GetKind(&r), kValueString);
    std::string s = RValue_GetStringOrEmpty(&r);
    RValue_Free(&r);
    return s;
  }
  // The layer refs of an array result.
  static std::vector<int32_t> LayerRefs(RValue r) {
    std::vector<int32_t> ids;
    // The length is not read; the loop ends at the first position for which Array_ElementAt gives
    // null.
    for (int32_t i = 0;; ++i) {
      RValue* e = Array_ElementAt(&r, i);
      if (e == nullptr) break;
      ids.push_back(RefIndex(*e, kRefLayer));
    }
    RValue_Free(&r);
    return ids;
  }
  // A sprite of n frames (no images: the layer step only counts them).
  static int32_t Frames(int32_t n, float speed = 1.0f, int32_t speedType = 1) {
    // The speed type decides how the speed is read: with 1 it is frames per game step, with 0
    // frames per second, which the layer step divides by the game's rate.
    const int32_t index = Sprite_CreateNew(nullptr);
    CSprite* s = Sprite_Get(index);
    s->m_numFrames = n;
    s->m_playbackSpeed = speed;
    s->m_playbackSpeedType = speedType;
    return index;
  }
  // Without a room given, the layer goes into the fixture's current room. The room owns it, so
  // tests keep the pointer just for looking.
  CLayer* NewLayer(const char* name, int32_t depth, CRoom* in = nullptr) {
    return Layer_CreateLayer(in != nullptr ? in : &room, depth, name, kLayerKindRoom);
  }
  // Hands over the raised errors and empties the list, so each check sees what came after the
  // previous one. It is also called bare, to drop errors that the setup is known to raise.
  static std::vector<std::string> Errors() {
    std::vector<std::string> e = Raised();
    Raised().clear();
    return e;
  }
};

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

TEST_F(LayerBuiltinsTest, TableHoldsTheListInOrderAndRegistersEveryRowAtItsPlace) {
  const auto expected = ExpectedRows();
  ASSERT_EQ(expected.size(), 251u);
  std::span<const LayerBuiltinEntry> table = Layer_BuiltinTable();
  ASSERT_EQ(table.size(), expected.size());
  int32_t registered = 0;
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, expected[i].first) << "row " << i;
    EXPECT_EQ(table[i].argumentCount, expected[i].second) << table[i].name;
    const bool particle = std::string(table[i].name).rfind("layer_particle_", 0) == 0;
    // Row owner and name prefix must agree in both directions: a particle row without the owner
    // mark fails just like another row with it.
    EXPECT_EQ(table[i].owner == LayerBuiltinOwner::kParticles, particle) << table[i].name;
    int32_t id = -1;
    ASSERT_TRUE(Function_Find(table[i].name, &id)) << table[i].name;
    EXPECT_EQ(id, registered++) << table[i].name;  // the table's order is the function table's
    if (particle) { EXPECT_EQ(g_BuiltinFunctions[id].routine, FakeParticleRow) << table[i].name; }
  }
  // Without the particle subsystem its rows stay unregistered.
  Function_FreeTable();
  Layer_SetParticleRoutines(nullptr);
  Layer_RegisterBuiltins();
  int32_t id = -1;
  EXPECT_FALSE(Function_Find("layer_particle_get_system", &id));
  EXPECT_TRUE(Function_Find("layer_text_get_text", &id));
  // The two names of one routine.
  int32_t sprite = -1, change = -1;
  ASSERT_TRUE(Function_Find("layer_background_sprite", &sprite));
  ASSERT_TRUE(Function_Find("layer_background_change", &change));
  EXPECT_EQ(g_BuiltinFunctions[sprite].routine, g_BuiltinFunctions[change].routine);
}

// ---------------------------------------------------------------------------
// Target room
// ---------------------------------------------------------------------------

TEST_F(LayerBuiltinsTest, TargetRoomIsTheCurrentAPersistentLiveCopyOrTheTemplate) {
  const int32_t plain = Room_Add(), kept = Room_Add(), notKept = Room_Add();
  std::vector<std::unique_ptr<CRoom>>& live = Room_LiveRooms();
  // The live rooms are indexed by room number, and an empty slot means the room has no running
  // copy. Of the three rooms added here, the first has an empty slot, so its template is the
  // target.
  live.resize(4);
  live[kept] = std::make_unique<CRoom>();
  live[kept]->persistent = true;
  live[notKept] = std::make_unique<CRoom>();
  struct Case {
    int32_t index;
    CRoom* want;
  } cases[] = {
      {-1, &room},
      {plain, Room_Get(plain)},
      {kept, live[kept].get()},
      {notKept, Room_Get(notKept)},  // the running copy of a non-persistent room is not the target
      {-5, &room},
      {Room_Count(), &room},
  };
  for (const Case& c : cases) {
    Call("layer_set_target_room", {Num(c.index)});
    // The index reads back as it was given, even when it names no room; the fallback to the
    // current room happens when the target is looked up.
    EXPECT_EQ(Real("layer_get_target_room", {}), c.index);
    EXPECT_EQ(Layer_GetTargetRoom(), c.want) << c.index;
  }
  Call("layer_reset_target_room", {});
  EXPECT_EQ(Layer_GetTargetRoom(), &room);
}

// Ids are searched for in both rooms, so a built-in that ignored the target and worked on the
// current room would be caught.
TEST_F(LayerBuiltinsTest, BuiltinsChangeTheTargetRoomOnly) {
  const int32_t other = Room_Add();
  Call("layer_set_target_room", {Num(other)});
  RValue made = Call("layer_create", {Num(7), Str("far")});
  const int32_t id = RefIndex(made, kRefLayer);
  EXPECT_NE(Layer_FindLayer(Room_Get(other), id), nullptr);
  EXPECT_EQ(Layer_FindLayer(&room, id), nullptr);
  // Destroys in a room that does not run take effect at once.
  const double e = Real("layer_sprite_create", {Str("FAR"), Num(1), Num(2), Num(-1)});
  EXPECT_EQ(Real("layer_sprite_exists", {Str("far"), Num(e)}), 1);
  Call("layer_sprite_destroy", {Num(e)});
  EXPECT_EQ(Layer_FindElement(Room_Get(other), static_cast<int32_t>(e)), nullptr);
  // The pending list is for the running room, whose elements may be in use during a step; the
  // other room's element was removed directly and left nothing queued.
  EXPECT_EQ(Layer_PendingRemovalCount(), 0u);
}

// ---------------------------------------------------------------------------
// Whole layers
// ---------------------------------------------------------------------------

TEST_F(LayerBuiltinsTest, CreatedLayersAreNamedByIdAndTakeTheirKindFromTheName) {
  const int32_t a = RefIndex(Call("layer_create", {Num(100)}), kRefLayer);
  const int32_t b = RefIndex(Call("layer_create", {Num(100)}), kRefLayer);
  char name[16];
  // A layer made without a name is called after its id in hexadecimal: id 26 would be "_layer_1a".
  std::snprintf(name, sizeof name, "_layer_%x", a);
  EXPECT_EQ(Text(Call("layer_get_name", {Num(a)})), name);
  // At equal depth the newer layer goes directly behind the older one.
  EXPECT_EQ(Layer_FindLayer(&room, a)->next, Layer_FindLayer(&room, b));

  // The second name also ends in "_gui_layer", the ending that makes the first a view-space UI
  // layer, so the longer "_gui_gui_layer" has to win over the shorter one.
  const int32_t ui = RefIndex(Call("layer_create", {Num(0), Str("hud_gui_layer")}), kRefLayer);
  const int32_t gui = RefIndex(Call("layer_create", {Num(0), Str("hud_gui_gui_layer")}), kRefLayer);
  EXPECT_EQ(Real("layer_get_type", {Num(ui)}), kLayerKindUIView);
  EXPECT_EQ(Real("layer_get_type", {Num(gui)}), kLayerKindUIGui);
  // UI layers are not ordered by depth, so the call is refused with an error.
  Call("layer_depth", {Num(ui), Num(5)});
  EXPECT_EQ(Errors(), std::vector<std::string>{"Can't set depth on a UI layer"});
  Call("layer_create", {});
  EXPECT_EQ(Errors(), std::vector<std::string>{"layer_create() - must have at least 1 argument"});

  // A layer can have a null name; the query must turn that into an empty string.
  CLayer* unnamed = NewLayer(nullptr, 3);
  EXPECT_EQ(Text(Call("layer_get_name", {Num(unnamed->id)})), "");
}

// A layer the room makes by itself for an instance at a depth is dynamic, and scripts do not see
// it. A depth without a named layer gives an array holding one reference of -1, not an empty
// array.
TEST_F(LayerBuiltinsTest, DepthQueriesSkipDynamicLayers) {
  CLayer* named = NewLayer("named", 50);
  room.CreateInstanceAtDepth(0, 0, 50, 0);  // a dynamic layer at the same depth
  EXPECT_EQ(LayerRefs(Call("layer_get_id_at_depth", {Num(50)})), std::vector<int32_t>{named->id});
  EXPECT_EQ(LayerRefs(Call("layer_get_id_at_depth", {Num(51)})), std::vector<int32_t>{-1});
  EXPECT_EQ(LayerRefs(Call("layer_get_all", {})), std::vector<int32_t>{named->id});
  EXPECT_EQ(RefIndex(Call("layer_get_id", {Str("NAMED")}), kRefLayer), named->id);
  // A layer can be given by name as well as by id, and the name matches whatever its case.
  Call("layer_x", {Str("Named"), Num(12.5)});
  EXPECT_EQ(named->xoffset, 12.5f);
}

// The layer and the depth of its instances change at once, while the instance's place in the lists
// is queued. The queue handler normally looks for a layer by depth; here it has to leave the
// instance where it is.
TEST_F(LayerBuiltinsTest, DepthChangeCarriesTheInstancesOfTheLayer) {
  CLayer* l = NewLayer("l", 10);
  CInstance* i = room.CreateInstanceOnLayer(0, 0, l, 0);
  Call("layer_depth", {Num(l->id), Num(-20)});
  EXPECT_EQ(l->depth, -20);
  EXPECT_EQ(i->depth, -20.0f);
  ASSERT_EQ(g_LayerMoveQueue.count, 1);
  Objects_ProcessPendingChanges();
  EXPECT_EQ(i->layerId, l->id);  // the queued depth change keeps it on its layer
}

// The second argument is either an instance id or an object index, and an object stands for its
// children too. obj_b is made a child of obj_a, so the instance of obj_b answers to both 0 and 1,
// while an instance of obj_a does not answer to 1.
TEST_F(LayerBuiltinsTest, HasInstanceByIdOrByObjectAndItsChildren) {
  CLayer* l = NewLayer("l", 0);
  CLayer* other = NewLayer("other", 1);
  CInstance* child = room.CreateInstanceOnLayer(0, 0, l, 1);
  CInstance* elsewhere = room.CreateInstanceOnLayer(0, 0, other, 0);
  Object_Lookup(1)->parentIndex = 0;
  auto has = [](int32_t layer, int32_t what) {
    RValue r = Call("layer_has_instance", {Num(layer), Num(what)});
    EXPECT_EQ(RValue_GetKind(&r), kValueBool);
    return r.real != 0;
  };
  EXPECT_TRUE(has(l->id, child->id));
  EXPECT_FALSE(has(l->id, elsewhere->id));
  EXPECT_TRUE(has(l->id, 0));  // the child's parent object
  EXPECT_TRUE(has(l->id, 1));
  EXPECT_FALSE(has(other->id, 1));
  // The parent link was set by hand and is undone here, before the classes are freed.
  Object_Lookup(1)->parentIndex = -1;
}

// The flag changes as soon as the built-in runs, but the move between the active and deactivated
// lists waits for the pending step. That is why the flags are checked before it and the counts
// after it.
TEST_F(LayerBuiltinsTest, DeactivatingALayerAndActivatingItRestoresEveryInstance) {
  CLayer* l = NewLayer("l", 0);
  std::vector<CInstance*> made;
  for (int k = 0; k < 3; ++k) made.push_back(room.CreateInstanceOnLayer(0, 0, l, 0));
  Call("instance_deactivate_layer", {Str("l")});
  for (CInstance* i : made) EXPECT_NE(i->instFlags & kInstFlagDeactivated, 0u);
  Objects_ProcessPendingChanges();
  EXPECT_EQ(room.deactivatedCount, 3);
  Call("instance_activate_layer", {Str("l")});
  Objects_ProcessPendingChanges();
  for (CInstance* i : made) EXPECT_EQ(i->instFlags & kInstFlagDeactivated, 0u);
  EXPECT_EQ(room.deactivatedCount, 0);
  EXPECT_EQ(room.instanceCount, 3);
}

TEST_F(LayerBuiltinsTest, AddingAnInstanceInARoomThatDoesNotRunMovesOnlyItsElement) {
  // A persistent room visited before: its live copy holds an element for the
  // instance on "from".
  const int32_t index = Room_Add();
  std::vector<std::unique_ptr<CRoom>>& live = Room_LiveRooms();
  live.resize(index + 1);
  live[index] = std::make_unique<CRoom>();
  CRoom* visited = live[index].get();
  visited->persistent = true;
  CLayer* from = NewLayer("from", 0, visited);
  CLayer* to = NewLayer("to", 1, visited);
  CInstance* here = room.CreateInstanceOnLayer(0, 0, NewLayer("here", 0), 0);
  // The element is built by hand, since the instance lives in the current room and the visited
  // room knows it by id alone. The element needs its id before it is added, because the room also
  // files it in its element map.
  auto* e = Layer_Take<LayerInstanceElement>();
  e->id = Layer_NextElementId();
  e->instanceId = here->id;
  visited->AddElementToLayer(from, e);

  Call("layer_set_target_room", {Num(index)});
  Call("layer_add_instance", {Str("to"), Num(here->id)});
  EXPECT_EQ(from->count, 0);
  ASSERT_EQ(to->count, 1);
  EXPECT_EQ(static_cast<LayerInstanceElement*>(to->first)->instanceId, here->id);
  // The lookup from instance to element must follow the move, not just the layer's own list.
  EXPECT_EQ(Layer_FindInstanceElement(visited, here->id), to->first);
  EXPECT_EQ(here->layerId, Layer_FindLayerByName(&room, "here")->id);  // the instance itself is untouched
  EXPECT_TRUE(Errors().empty());
}

// An instance's element and its layerId say the same thing in two places. Moving the element has
// to update both, or the next depth change would work from the old layer.
TEST_F(LayerBuiltinsTest, ElementMoveTakesTheInstanceAlong) {
  CLayer* a = NewLayer("a", 0);
  CLayer* b = NewLayer("b", 1);
  CInstance* i = room.CreateInstanceOnLayer(0, 0, a, 0);
  const double element = Layer_FindInstanceElement(&room, i->id)->id;
  Call("layer_element_move", {Num(element), Str("b")});
  EXPECT_EQ(i->layerId, b->id);
  EXPECT_EQ(Real("layer_get_element_layer", {Num(element)}), b->id);
  EXPECT_EQ(a->count, 0);
  EXPECT_EQ(b->first, Layer_FindInstanceElement(&room, i->id));
  Call("layer_element_move", {Num(element), Str("nowhere")});
  EXPECT_TRUE(Errors().empty());  // a warning, not an error
}

// For a room layer, visibility concerns drawing alone. The same layer is then relabelled as a UI
// layer, where hiding it also deactivates its instances, and labelled back before the room is
// taken down.
TEST_F(LayerBuiltinsTest, VisibilityOfARoomLayerLeavesItsInstancesAlone) {
  CLayer* l = NewLayer("l", 0);
  CInstance* i = room.CreateInstanceOnLayer(0, 0, l, 0);
  Call("layer_set_visible", {Num(l->id), Num(0)});
  EXPECT_EQ(Real("layer_get_visible", {Num(l->id)}), 0);
  EXPECT_EQ(i->instFlags & kInstFlagDeactivated, 0u);
  l->spaceKind = kLayerKindUIView;
  Call("layer_set_visible", {Num(l->id), Num(1)});
  EXPECT_EQ(i->instFlags & kInstFlagDeactivated, 0u);
  Call("layer_set_visible", {Num(l->id), Num(0)});
  EXPECT_NE(i->instFlags & kInstFlagDeactivated, 0u);  // a UI layer's instances follow it
  l->spaceKind = kLayerKindRoom;
}

// Shader and script slots share a convention: -1 means none. A shader reads back as a reference;
// an empty script slot reads back as the plain number -1, and a rejected script leaves that number
// in place.
TEST_F(LayerBuiltinsTest, ShaderAndScriptsAreStoredAndCheckedAndForcedDepthIsClamped) {
  CLayer* l = NewLayer("l", 0);
  Call("layer_shader", {Num(l->id), Num(42)});
  EXPECT_EQ(RefIndex(Call("layer_get_shader", {Num(l->id)}), kRefShader), 42);
  Call("layer_shader", {Num(l->id), Num(-1)});
  EXPECT_EQ(l->shader, -1);
  EXPECT_EQ(Real("layer_get_script_begin", {Num(l->id)}), -1);  // the empty slot's number
  Call("layer_script_begin", {Num(l->id), Ref(kRefScript, 3)});
  RValue begin = Call("layer_get_script_begin", {Num(l->id)});
  EXPECT_EQ(RefIndex(begin, kRefScript), 3);
  Call("layer_script_end", {Num(l->id), Str("not a script")});
  EXPECT_EQ(Errors(), std::vector<std::string>{"layer_script_end :: invalid script reference"});
  EXPECT_EQ(l->endScript.real, -1.0);
  // Storing a script brings the shared script instance into being; the fixture's TearDown frees
  // it.
  EXPECT_TRUE(Layer_ScriptInstanceExists());

  // The forced depth is limited on the way in, so 99999 is stored as 16000.
  Call("layer_force_draw_depth", {Num(1), Num(99999)});
  EXPECT_EQ(Real("layer_is_draw_depth_forced", {}), 1);
  EXPECT_EQ(Real("layer_get_forced_depth", {}), 16000);
}

// A built-in standing in for a layer script: records what it ran for.
std::vector<std::string>& ScriptLog() {
  // A function-local static, since the probes are plain functions with no other way to reach the
  // test.
  static std::vector<std::string> log;
  return log;
}
// The tag tells the begin probe from the end probe, so both share one body. A line reads "1 self 0
// event 8/0": the tag, the id of the instance it ran for (-1 if none) and the current event's type
// and subtype.
template <int Tag>
void F_Probe(RValue&, CInstance* self, CInstance*, int32_t, RValue*) {
  ScriptLog().push_back(std::to_string(Tag) + " self " + std::to_string(self != nullptr ? self->id : -1) +
                        " event " + std::to_string(Event_Current().type) + "/" +
                        std::to_string(Event_Current().subtype));
}

// The collector with its root container, as the running game has it.
class LayerScriptsGcTest : public LayerBuiltinsTest {
 protected:
  // Collections run with multithreading off, and the root container goes into the oldest
  // generation. The base fixture comes first, so the reset here also clears whatever its setup
  // allocated.
  void SetUp() override {
    LayerBuiltinsTest::SetUp();
    GC_SetHeadless(false);
    GC_SetEnabled(true);
    GC_SetMultithreaded(false);
    GC_Shutdown();
    GC_Update(kGCOldestGeneration);
    GC_Reset();
    GC_SetAllocGeneration(kGCOldestGeneration);
    GC_InitRoots(QZObjectBase::Alloc(0, kValueUnset, kObjKindEngineStruct));
    GC_SetAllocGeneration(0);
  }
  // The base fixture frees the layers and runs a collection of its own, so it has to finish before
  // the collector is shut down.
  void TearDown() override {
    LayerBuiltinsTest::TearDown();
    GC_Shutdown();
    GC_Update(kGCOldestGeneration);
    GC_Reset();
    GC_SetMultithreaded(true);
  }
};

// The layer must keep its methods alive across collections, run them with the shared script
// instance as self, and put the current event back afterwards.
TEST_F(LayerScriptsGcTest, StoredMethodsRunAroundTheLayerAfterCollections) {
  ScriptLog().clear();
  Function_Add("probe_begin", F_Probe<1>, 0, 1);
  Function_Add("probe_end", F_Probe<2>, 0, 1);
  CLayer* l = NewLayer("l", 0);
  // Each probe is wrapped in a method and stored in its slot by the built-in a script would use.
  for (auto [name, slot] : {std::pair{"probe_begin", "layer_script_begin"}, std::pair{"probe_end", "layer_script_end"}}) {
    int32_t id = -1;
    ASSERT_TRUE(Function_Find(name, &id));
    RValue method{};
    Method_FromFunctionIndex(&method, id);
    Call(slot, {Num(l->id), method});  // the layer keeps its own reference
  }
  // The layer itself is not a collected object; it reaches the collector through this proxy, which
  // must exist once a method is stored.
  ASSERT_NE(l->gcProxy, nullptr);
  GC_Update(kGCOldestGeneration);  // only the layer holds the methods
  GC_Update(kGCOldestGeneration);
  // Both probes see event type 8, so the type from before has to be restored by the brackets.
  const int32_t eventBefore = Event_Current().type;
  Layer_DrawBracketBegin(l, 8, 0, true);
  Layer_DrawBracketEnd(l, 8, 0, true);
  Layer_DrawBracketBegin(l, 8, 72, false);  // the quick event passes run no script
  EXPECT_EQ(ScriptLog(), (std::vector<std::string>{"1 self 0 event 8/0", "2 self 0 event 8/0"}));
  EXPECT_EQ(Event_Current().type, eventBefore);
  // Removing the layer drops the last hold on the methods; the collection after it must cope with
  // the proxy being gone.
  Layer_RemoveLayer(&room, l->id);
  GC_Update(kGCOldestGeneration);
}

TEST_F(LayerBuiltinsTest, ElementTypeOfAPendingElementCarriesThePendingBit) {
  CLayer* l = NewLayer("l", 0);
  // Sprite elements report type 4. Bit 16 (65536) is added while the element waits for removal, so
  // a script can still tell what it was; after the pending step the id is unknown and gives -1.
  const double e = Real("layer_sprite_create", {Num(l->id), Num(0), Num(0), Num(-1)});
  EXPECT_EQ(Real("layer_get_element_type", {Num(e)}), 4);
  Call("layer_sprite_destroy", {Num(e)});
  EXPECT_EQ(Real("layer_get_element_type", {Num(e)}), 4 + 65536);
  EXPECT_EQ(l->count, 1);  // still on its layer until the pending step
  Objects_ProcessPendingChanges();
  EXPECT_EQ(l->count, 0);
  EXPECT_EQ(Real("layer_get_element_type", {Num(e)}), -1);
}

// A dynamic layer emptied by the pending step goes; an element whose layer was
// removed before the step is skipped without complaint.
TEST_F(LayerBuiltinsTest, PendingRemovalCopesWithLayersThatGoFirst) {
  CLayer* dyn = Layer_CreateDynamicLayer(&room, 5);
  const int32_t dynId = dyn->id;
  const double a = Real("layer_text_create", {Num(dynId), Num(0), Num(0), Num(-1), Str("a")});
  CLayer* l = NewLayer("l", 0);
  const double b = Real("layer_background_create", {Num(l->id), Num(-1)});
  Errors();  // font -1 names no font
  Call("layer_text_destroy", {Num(a)});
  Call("layer_background_destroy", {Num(b)});
  Call("layer_background_destroy", {Num(b)});  // a second destroy in the same stage changes nothing
  // Two elements were destroyed with three calls, so the repeated one was not queued again.
  EXPECT_EQ(Layer_PendingRemovalCount(), 2u);
  // The layer takes its element away before the pending step gets to it, so the queued id no
  // longer leads anywhere.
  Call("layer_destroy", {Num(l->id)});
  Objects_ProcessPendingChanges();
  EXPECT_EQ(Layer_FindLayer(&room, dynId), nullptr);
  EXPECT_EQ(Layer_PendingRemovalCount(), 0u);
  EXPECT_TRUE(Errors().empty());
}

// ---------------------------------------------------------------------------
// Element families
// ---------------------------------------------------------------------------

struct Read {
  const char* name;
  double fresh;    // a created element
  double missing;  // no element, another kind, or pending removal
};

// Each getter on a fresh element, on a missing id, on an element of another
// kind and on a destroyed one waiting for the pending step; in the current
// room, a persistent live room and a template.
void CheckFamily(const char* create, std::vector<RValue> (*createArgs)(int32_t layer), const char* destroy,
                 const std::vector<Read>& reads, CRoom* current) {
  struct Target {
    int32_t index;  // -1 current
    const char* what;
  };
  // The kept room is added last and so has the higher index; the live list sized for it leaves the
  // template's slot empty, and its lookup therefore ends at the template itself.
  const int32_t tmpl = Room_Add(), kept = Room_Add();
  std::vector<std::unique_ptr<CRoom>>& live = Room_LiveRooms();
  live.resize(kept + 1);
  live[kept] = std::make_unique<CRoom>();
  live[kept]->persistent = true;
  for (const Target& t : {Target{-1, "current"}, Target{kept, "live"}, Target{tmpl, "template"}}) {
    SCOPED_TRACE(t.what);
    // The built-ins take no room argument. The target set here decides where create, read and
    // destroy take effect.
    Layer_SetTargetRoomIndex(t.index);
    CRoom* room = t.index == -1 ? current : Layer_GetTargetRoom();
    CLayer* l = Layer_CreateLayer(room, 0, "fam", kLayerKindRoom);
    // Releases the arguments after each call, which is why the create arguments come from a
    // function: each room needs fresh ones, with strings of its own.
    auto call = [](const char* name, std::vector<RValue> args) {
      int32_t id = -1;
      EXPECT_TRUE(Function_Find(name, &id));
      RValue r{};
      r.kind = kValueUndefined;
      g_pCurrentBuiltin = &g_BuiltinFunctions[id];
      g_BuiltinFunctions[id].routine(r, nullptr, nullptr, int32_t(args.size()), args.data());
      g_pCurrentBuiltin = nullptr;
      for (RValue& a : args) RValue_Free(&a);
      return r;
    };
    RValue made = call(create, createArgs(l->id));
    const double e = made.real;
    // A tile element on the same layer is the "other kind": its id is valid, so a getter that
    // looked up the id without checking the kind would read the wrong record.
    auto* other = Layer_Take<LayerTileElement>();
    other->id = Layer_NextElementId();
    room->AddElementToLayer(l, other);
    for (const Read& r : reads) {
      RValue got = call(r.name, {Num(e)});
      EXPECT_EQ(RValue_GetKind(&got), kValueNumber) << r.name;
      EXPECT_DOUBLE_EQ(got.real, r.fresh) << r.name;
      // The first id lies far beyond those handed out; the second belongs to the tile.
      for (double id : {double(e + 1000), double(other->id)}) {
        RValue m = call(r.name, {Num(id)});
        EXPECT_EQ(RValue_GetKind(&m), kValueNumber) << r.name;
        EXPECT_DOUBLE_EQ(m.real, r.missing) << r.name << " id " << id;
      }
    }
    // In the current room the element is still on its layer after this, yet the getters must
    // already answer as if it were gone.
    call(destroy, {Num(e)});
    for (const Read& r : reads) {
      RValue m = call(r.name, {Num(e)});
      EXPECT_DOUBLE_EQ(m.real, r.missing) << r.name << " after destroy";
    }
    // Outside the current room the destroy took the element at once.
    EXPECT_EQ(Layer_FindElement(room, int32_t(e)) == nullptr, t.index != -1);
  }
  // The target is a global, so it goes back to the current room.
  Layer_SetTargetRoomIndex(-1);
}

// The answers for a missing element are not uniform: -1 for sprite and index, 1 for the scales, 0
// for the rest. Scripts may depend on them, so each is fixed here. 4294967295 is all 32 blend bits
// set.
TEST_F(LayerBuiltinsTest, SpriteElementsDefaultsAndMissingElements) {
  CheckFamily(
      "layer_sprite_create", [](int32_t l) { return std::vector<RValue>{Num(l), Num(3), Num(4), Num(-1)}; },
      "layer_sprite_destroy",
      {{"layer_sprite_get_sprite", -1, -1},
       {"layer_sprite_get_index", 0, -1},
       {"layer_sprite_get_speed", 1, 0},
       {"layer_sprite_get_xscale", 1, 1},
       {"layer_sprite_get_yscale", 1, 1},
       {"layer_sprite_get_angle", 0, 0},
       {"layer_sprite_get_blend", 4294967295.0, 0},
       {"layer_sprite_get_alpha", 1, 0},
       {"layer_sprite_get_x", 3, 0},
       {"layer_sprite_get_y", 4, 0}},
      &room);
}

// Most text getters answer the same for a missing element as for a fresh one. Only x and y differ,
// so they are the two that show whether an element was really found. The blend 16777215 is
// 0xFFFFFF, without the top byte that sprites have.
TEST_F(LayerBuiltinsTest, TextItemDefaultsAndMissingElements) {
  CheckFamily(
      "layer_text_create",
      [](int32_t l) { return std::vector<RValue>{Num(l), Num(3), Num(4), Num(-1), Str("hi")}; },
      "layer_text_destroy",
      {{"layer_text_get_x", 3, 0},
       {"layer_text_get_y", 4, 0},
       {"layer_text_get_xscale", 1, 1},
       {"layer_text_get_angle", 0, 0},
       {"layer_text_get_blend", 16777215, 16777215},
       {"layer_text_get_alpha", 1, 1},
       {"layer_text_get_xorigin", 0, 0},
       {"layer_text_get_origin", 0, 0},
       {"layer_text_get_charspacing", 0, 0},
       {"layer_text_get_framew", -1, -1},
       {"layer_text_get_frameh", -1, -1},
       {"layer_text_get_wrap", 0, 0},
       {"layer_text_get_wrapmode", 0, 0}},
      &room);
}

// Visibility and scales read 1 for a missing background; the other properties read -1, including
// the blend, which is all bits set on a fresh one.
TEST_F(LayerBuiltinsTest, BackgroundDefaultsAndMissingElements) {
  CheckFamily(
      "layer_background_create", [](int32_t l) { return std::vector<RValue>{Num(l), Num(-1)}; },
      "layer_background_destroy",
      {{"layer_background_get_visible", 1, 1},
       {"layer_background_get_htiled", 0, -1},
       {"layer_background_get_stretch", 0, -1},
       {"layer_background_get_xscale", 1, 1},
       {"layer_background_get_yscale", 1, 1},
       {"layer_background_get_blend", 4294967295.0, -1},
       {"layer_background_get_alpha", 1, -1},
       {"layer_background_get_index", 0, -1},
       {"layer_background_get_speed", 1, -1}},
      &room);
}

TEST_F(LayerBuiltinsTest, CreatingOnAMissingLayerRaisesAndTakesNoRecord) {
  const LayerPoolStats before = Layer_GetPoolStats(LayerElementKind::kSprite);
  // The arguments come from functions because Call frees them, so they are made when the case
  // runs.
  struct Case {
    const char* name;
    std::vector<RValue> (*args)();
    const char* error;
  } cases[] = {
      {"layer_sprite_create", [] { return std::vector<RValue>{Str("none"), Num(0), Num(0), Num(0)}; },
       "layer_sprite_create() - could not find specified layer in current room\n"},
      {"layer_text_create", [] { return std::vector<RValue>{Str("none"), Num(0), Num(0), Num(-1), Str("t")}; },
       "layer_textitem_create() - could not find specified layer in current room\n"},
      {"layer_background_create", [] { return std::vector<RValue>{Str("none"), Num(0)}; },
       "layer_background_create() - could not find specified layer in current room"},
      {"layer_text_create", [] { return std::vector<RValue>{Num(0)}; },
       "layer_textitem_create() - wrong number of arguments"},
      {"layer_sprite_alpha", [] { return std::vector<RValue>{Num(0)}; },
       "layer_sprite_alpha() - wrong number of arguments"},
  };
  // Texts are compared to the last character: two of them end in a line break, and the text family
  // reports itself as layer_textitem_create.
  for (const Case& c : cases) {
    EXPECT_EQ(Real(c.name, c.args()), -1) << c.name;
    EXPECT_EQ(Errors(), std::vector<std::string>{c.error});
  }
  // An unchanged free count shows that no record was taken and lost on the way out.
  EXPECT_EQ(Layer_GetPoolStats(LayerElementKind::kSprite).free, before.free);
  // A font that names no font throws inside a script's try block before a
  // record leaves its pool.
  CLayer* l = NewLayer("l", 0);
  const LayerPoolStats texts = Layer_GetPoolStats(LayerElementKind::kTextItem);
  // Inside a try block an error becomes a C++ exception. The arguments are all numbers because the
  // throw leaves Call before it reaches the line that frees them.
  Error_EnterTry();
  EXPECT_THROW(Call("layer_text_create", {Num(l->id), Num(0), Num(0), Num(3), Num(5)}), QZVDKException);
  Error_LeaveTry();
  EXPECT_EQ(Layer_GetPoolStats(LayerElementKind::kTextItem).free, texts.free);
  EXPECT_EQ(l->count, 0);
}

// Element ids are handed out once each, up to INT32_MAX. Past that the counter
// never wraps into negatives or repeats: built-ins refuse to make an element,
// and an element the engine must keep (an instance's) stays on its layer
// without entering the element map.
TEST_F(LayerBuiltinsTest, ElementIdsNeverWrapOrRepeatOnceSpent) {
  // Reading the next id also spends it. The counter is put back to saved + 1 at the end, so the
  // ids of later elements go on from where they were.
  const int32_t saved = Layer_NextElementId();
  CaptureConsole release;
  tagIConsole* savedRelease = g_pReleaseConsole;
  // Console output goes to a local recorder, so the warning can be counted.
  g_pReleaseConsole = &release;
  CLayer* l = NewLayer("l", 0);
  // Leaves two ids: the sprite takes INT32_MAX - 1, and the direct call below takes INT32_MAX, the
  // last one.
  Layer_SetNextElementId(INT32_MAX - 1);
  EXPECT_EQ(Real("layer_sprite_create", {Num(l->id), Num(0), Num(0), Num(-1)}), INT32_MAX - 1);
  EXPECT_EQ(Layer_NextElementId(), INT32_MAX);
  const LayerPoolStats sprites = Layer_GetPoolStats(LayerElementKind::kSprite);
  // Four creations are refused here, and the instance below finds no id either, but the warning
  // must be printed once and not for each of them.
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(Real("layer_sprite_create", {Num(l->id), Num(0), Num(0), Num(-1)}), -1);
    EXPECT_EQ(Real("layer_background_create", {Num(l->id), Num(-1)}), -1);
  }
  EXPECT_EQ(l->count, 1);
  EXPECT_EQ(Layer_GetPoolStats(LayerElementKind::kSprite).free, sprites.free);  // given back
  // An instance cannot do without its element, so the element is kept under the "no id" value. It
  // is found by instance, and it must not enter the map under that value, where a second one would
  // collide with it.
  CInstance* late = room.CreateInstanceOnLayer(0, 0, l, 0);
  EXPECT_EQ(l->count, 2);
  ASSERT_NE(Layer_FindInstanceElement(&room, late->id), nullptr);
  EXPECT_EQ(Layer_FindInstanceElement(&room, late->id)->layer, l);
  EXPECT_EQ(room.elementMap.count(kLayerNoElementId), 0u);
  EXPECT_EQ(Real("layer_sprite_exists", {Num(l->id), Num(INT32_MAX - 1)}), 1);
  // -1 is what a refused creation returned, so it must not count as an existing element.
  EXPECT_EQ(Real("layer_sprite_exists", {Num(l->id), Num(-1)}), 0);
  int warned = 0;
  for (const std::string& line : release.lines) warned += line.find(kLayerElementIdsSpentText) != std::string::npos;
  EXPECT_EQ(warned, 1) << testing::PrintToString(release.lines);
  // The recorder is local to the test, so the global pointer is restored before it goes out of
  // scope.
  g_pReleaseConsole = savedRelease;
  Layer_SetNextElementId(saved + 1);
  EXPECT_TRUE(Errors().empty());
}

// Callers hand over the current room (none between rooms) and a layer they
// looked up: without either the element goes back to its pool and no id is spent.
TEST_F(LayerBuiltinsTest, AddingAnElementWithoutARoomOrLayerGivesItBack) {
  CLayer* l = NewLayer("l", 0);
  // Taking from a pool with a free record lowers the free count and giving it back raises it
  // again, so a lost record shows as a count one short.
  Layer_ReleaseElement(Layer_Take<LayerSpriteElement>());  // the pool holds a free record
  struct Case {
    const char* what;
    CRoom* in;
    CLayer* layer;
  };
  for (const Case& c : {Case{"no room", nullptr, l}, Case{"no layer", &room, nullptr},
                        Case{"neither", nullptr, nullptr}}) {
    SCOPED_TRACE(c.what);
    const LayerPoolStats before = Layer_GetPoolStats(LayerElementKind::kSprite);
    // The counter can be read only by spending an id, so each reading is followed by setting it
    // back. The pair leaves the counter as it was.
    const int32_t next = Layer_NextElementId();
    Layer_SetNextElementId(next);
    EXPECT_EQ(Layer_AddElement(c.in, c.layer, Layer_Take<LayerSpriteElement>()), -1);
    EXPECT_EQ(Layer_GetPoolStats(LayerElementKind::kSprite).free, before.free);
    EXPECT_EQ(Layer_NextElementId(), next);
    Layer_SetNextElementId(next);
  }
  EXPECT_EQ(l->count, 0);
  // A null element is refused as well, with no record to give back.
  EXPECT_EQ(Layer_AddElement(&room, l, nullptr), -1);
  const int32_t next = Layer_NextElementId();
  Layer_SetNextElementId(next);
  // The valid call takes the very id read just before, so the refusals above used none up.
  EXPECT_EQ(Layer_AddElement(&room, l, Layer_Take<LayerSpriteElement>()), next);
  EXPECT_EQ(l->count, 1);
  EXPECT_TRUE(Errors().empty());
}

TEST_F(LayerBuiltinsTest, FindingElementsByLayerAndName) {
  CLayer* l = NewLayer("l", 0);
  const double s = Real("layer_sprite_create", {Str("l"), Num(0), Num(0), Num(-1)});
  const double t = Real("layer_text_create", {Str("l"), Num(0), Num(0), Num(-1), Str("t")});
  Layer_FindElement(&room, int32_t(t))->name = "shared";
  Layer_FindElement(&room, int32_t(s))->name = "Shared";
  // The first element of that name decides, whatever its kind.
  const bool spriteFirst = l->first->id == int32_t(s);
  EXPECT_EQ(Real("layer_sprite_get_id", {Str("l"), Str("SHARED")}), spriteFirst ? s : -1);
  EXPECT_EQ(Real("layer_text_get_id", {Str("l"), Str("shared")}), spriteFirst ? -1 : t);
  EXPECT_EQ(Real("layer_sprite_exists", {Str("l"), Num(s)}), 1);
  EXPECT_EQ(Real("layer_sprite_exists", {Str("l"), Num(t)}), 0);
  // A layer that does not exist gives 0 without an error.
  EXPECT_EQ(Real("layer_text_exists", {Str("missing"), Num(t)}), 0);
  // Destroy takes any kind.
  Call("layer_sprite_destroy", {Num(t)});
  EXPECT_EQ(Real("layer_text_exists", {Str("l"), Num(t)}), 0);

  // The background named like its layer, else the one nearest the tail.
  CLayer* bgLayer = NewLayer("sky", 0);
  const double b1 = Real("layer_background_create", {Str("sky"), Num(-1)});
  const double b2 = Real("layer_background_create", {Str("sky"), Num(-1)});
  // Neither background has a name yet, so position decides.
  const double nearTail = bgLayer->last->id;
  EXPECT_EQ(Real("layer_background_get_id", {Str("sky")}), nearTail);
  // The background that lost by position now gets the layer's name, in another case, and must win
  // over the one at the tail.
  Layer_FindElement(&room, int32_t(nearTail == b1 ? b2 : b1))->name = "SKY";
  EXPECT_EQ(Real("layer_background_get_id", {Str("sky")}), nearTail == b1 ? b2 : b1);
}

// With 4 frames, 7.5 is stored as 7.5 - 4 = 3.5, -1 as 3, and 4 as 0. The fraction survives. When
// the sprite does not exist there is no frame count to wrap by, so 7.5 stays.
TEST_F(LayerBuiltinsTest, BackgroundIndexWrapsIntoTheSpritesFrames) {
  CLayer* l = NewLayer("l", 0);
  const int32_t four = Frames(4);
  const double e = Real("layer_background_create", {Num(l->id), Num(four)});
  const double missingSprite = Real("layer_background_create", {Num(l->id), Num(77)});
  struct Case {
    double element, value, stored;
  } cases[] = {{e, 7.5, 3.5}, {e, -1, 3}, {e, 2.25, 2.25}, {e, 4, 0}, {missingSprite, 7.5, 7.5}};
  for (const Case& c : cases) {
    Call("layer_background_index", {Num(c.element), Num(c.value)});
    EXPECT_DOUBLE_EQ(Real("layer_background_get_index", {Num(c.element)}), c.stored) << c.value;
  }
  RValue sprite = Call("layer_background_get_sprite", {Num(e)});
  EXPECT_EQ(RefIndex(sprite, kRefSprite), four);
  // The sprite may come as a reference as well as a number, and either reads back as a reference.
  Call("layer_background_change", {Num(e), Ref(kRefSprite, 5)});
  EXPECT_EQ(RefIndex(Call("layer_background_get_sprite", {Num(e)}), kRefSprite), 5);
}

// The setters' return values are checked too, since they differ: index and x give 0, speed gives
// -1.
TEST_F(LayerBuiltinsTest, SpriteSettersKeepSinglePrecisionAndAllBlendBits) {
  CLayer* l = NewLayer("l", 0);
  const double e = Real("layer_sprite_create", {Num(l->id), Num(0), Num(0), Num(Frames(4))});
  EXPECT_EQ(Real("layer_sprite_index", {Num(e), Num(7.5)}), 0);
  EXPECT_EQ(Real("layer_sprite_get_index", {Num(e)}), 7.5);  // plain sprites keep the value; drawing wraps it
  EXPECT_EQ(Real("layer_sprite_speed", {Num(e), Num(0.1)}), -1);
  // The field is a float, so 0.1 comes back as the double nearest to 0.1f and not as 0.1.
  EXPECT_EQ(Real("layer_sprite_get_speed", {Num(e)}), double(0.1f));
  // -1 has to arrive as 0xFFFFFFFF, with the top byte kept, and read back as an unsigned number.
  Call("layer_sprite_blend", {Num(e), Num(-1)});
  EXPECT_EQ(Real("layer_sprite_get_blend", {Num(e)}), 4294967295.0);
  EXPECT_EQ(Real("layer_sprite_x", {Num(e), Num(9)}), 0);
  EXPECT_EQ(Real("layer_sprite_get_x", {Num(e)}), 9);
}

// Both alignments share one word: horizontal in the low byte, vertical in the byte above, so 1 and
// 2 give 1 + 2 x 256 = 0x201. The items are set in opposite orders, so a setter that wiped the
// other half would be caught. 257 is 0x101; its upper part must be dropped, or it would spill into
// the vertical byte.
TEST_F(LayerBuiltinsTest, TextAlignmentWordAndTextValues) {
  CLayer* l = NewLayer("l", 0);
  const double a = Real("layer_text_create", {Num(l->id), Num(0), Num(0), Num(-1), Str("first")});
  // The text is given as a number and stored as a string, so it reads back as "12".
  const double b = Real("layer_text_create", {Num(l->id), Num(0), Num(0), Num(-1), Num(12)});
  Call("layer_text_halign", {Num(a), Num(1)});
  Call("layer_text_valign", {Num(a), Num(2)});
  Call("layer_text_valign", {Num(b), Num(2)});
  Call("layer_text_halign", {Num(b), Num(257)});
  for (double e : {a, b}) {
    EXPECT_EQ(static_cast<LayerTextItemElement*>(Layer_FindElement(&room, int32_t(e)))->alignment, 0x201u);
    RValue h = Call("layer_text_get_halign", {Num(e)});
    EXPECT_EQ(RValue_GetKind(&h), kValueInt32);
    EXPECT_EQ(h.i32, 1);
    RValue v = Call("layer_text_get_valign", {Num(e)});
    EXPECT_EQ(v.i32, 2);
  }
  EXPECT_EQ(Text(Call("layer_text_get_text", {Num(b)})), "12");
  // A text value handed to a script must outlive a change of the item's text, so the old string is
  // read after the new one is set.
  RValue copy = Call("layer_text_get_text", {Num(a)});
  Call("layer_text_text", {Num(a), Str("second")});
  EXPECT_EQ(Text(copy), "first");
  EXPECT_EQ(Text(Call("layer_text_get_text", {Num(a)})), "second");
  EXPECT_EQ(Real("layer_text_get_text", {Num(a + 1000)}), 0);  // a number, not a string
  for (auto [value, stored] : {std::pair{0.4, 0.0}, std::pair{0.6, 1.0}}) {
    Call("layer_text_wrap", {Num(a), Num(value)});
    EXPECT_EQ(Real("layer_text_get_wrap", {Num(a)}), stored);
  }
  RValue font = Call("layer_text_get_font", {Num(a)});
  EXPECT_EQ(RefIndex(font, kRefFont), -1);
  // A bad font on a missing element raises nothing; on a text item it does.
  Errors();
  Call("layer_text_font", {Num(a + 1000), Num(99)});
  EXPECT_TRUE(Errors().empty());
  Call("layer_text_font", {Num(a), Num(99)});
  EXPECT_EQ(Errors().size(), 1u);
}

// ---------------------------------------------------------------------------
// The per-frame layer step
// ---------------------------------------------------------------------------

class LayerStepTest : public LayerBuiltinsTest {
 protected:
  // The layer step takes the game's rate as a function, so tests can choose the rate without
  // touching the game speed itself.
  static double Thirty() { return 30; }
  static double Zero() { return 0; }
  // Creates a background through the built-in, then sets its speeds directly. The pointer belongs
  // to the element and is good only until that element is freed.
  LayerBackgroundData* Background(CLayer* l, int32_t sprite, float speed, int32_t speedType) {
    const double e = Real("layer_background_create", {Num(l->id), Num(sprite)});
    LayerBackgroundData* bg = static_cast<LayerBackgroundElement*>(Layer_FindElement(&room, int32_t(e)))->background.get();
    bg->imageSpeed = speed;
    bg->speedType = speedType;
    return bg;
  }
};

// An index that leaves 0 to 4 is brought back by one addition or subtraction of 4: 3.5 + 0.5 = 4
// becomes 0, and 0 - 1.5 becomes 2.5. At half a frame a step a round takes 8 steps, so 9 show the
// restart. The values are exact in binary, so they can be compared for equality.
TEST_F(LayerStepTest, BackgroundFramesAdvanceAndWrapOnce) {
  CLayer* l = NewLayer("l", 0);
  LayerBackgroundData* half = Background(l, Frames(4), 0.5f, 1);
  LayerBackgroundData* back = Background(l, Frames(4), -1.5f, 1);
  LayerBackgroundData* perSecond = Background(l, Frames(4), 15.0f, 0);
  std::vector<float> halves, backs, seconds;
  for (int k = 0; k < 9; ++k) {
    Room_UpdateLayers(&room, Thirty);
    halves.push_back(half->imageIndex);
    backs.push_back(back->imageIndex);
    seconds.push_back(perSecond->imageIndex);
  }
  EXPECT_EQ(halves, (std::vector<float>{0.5f, 1, 1.5f, 2, 2.5f, 3, 3.5f, 0, 0.5f}));
  EXPECT_EQ(backs, (std::vector<float>{2.5f, 1, 3.5f, 2, 0.5f, 3, 1.5f, 0, 2.5f}));
  EXPECT_EQ(seconds, (std::vector<float>{0.5f, 1, 1.5f, 2, 2.5f, 3, 3.5f, 0, 0.5f}));  // 15 a second at 30
}

// A per-second speed is divided by the rate, so a rate of 0 needs a rule of its own: no movement.
// A background with a per-frame speed still advances, but the sprite element stays at 0 although
// its sprite's speed is per frame.
TEST_F(LayerStepTest, RateZeroStopsPerSecondSpeedsButNotPerFrameOnes) {
  CLayer* l = NewLayer("l", 0);
  LayerBackgroundData* perSecond = Background(l, Frames(4), 15.0f, 0);
  LayerBackgroundData* perFrame = Background(l, Frames(4), 1.0f, 1);
  auto* s = static_cast<LayerSpriteElement*>(
      Layer_FindElement(&room, int32_t(Real("layer_sprite_create", {Num(l->id), Num(0), Num(0), Num(Frames(4))}))));
  Room_UpdateLayers(&room, Zero);
  EXPECT_EQ(perSecond->imageIndex, 0);
  EXPECT_EQ(perFrame->imageIndex, 1);
  EXPECT_EQ(s->imageIndex, 0);
}

// A sprite element's advance is its own speed times its sprite's. 60 a second at rate 30 is 2 a
// step, so 3 frames give 2, 4 - 3 = 1, 3 - 3 = 0, 2. The other moves 0.5 x 1 a step. Without a
// sprite there is no frame count, and the index is left alone.
TEST_F(LayerStepTest, SpritesAnimateByTheirSpritesSpeedAndMissingSpritesStandStill) {
  CLayer* l = NewLayer("l", 0);
  auto sprite = [&](int32_t index) {
    return static_cast<LayerSpriteElement*>(
        Layer_FindElement(&room, int32_t(Real("layer_sprite_create", {Num(l->id), Num(0), Num(0), Num(index)}))));
  };
  LayerSpriteElement* perSecond = sprite(Frames(3, 60.0f, 0));  // 2 frames a step at 30
  LayerSpriteElement* perFrame = sprite(Frames(3, 1.0f, 1));
  perFrame->imageSpeed = 0.5f;
  LayerSpriteElement* none = sprite(99);
  none->imageIndex = 1.25f;
  std::vector<float> a, b;
  for (int k = 0; k < 4; ++k) {
    Room_UpdateLayers(&room, Thirty);
    a.push_back(perSecond->imageIndex);
    b.push_back(perFrame->imageIndex);
  }
  EXPECT_EQ(a, (std::vector<float>{2, 1, 0, 2}));
  EXPECT_EQ(b, (std::vector<float>{0.5f, 1, 1.5f, 2}));
  EXPECT_EQ(none->imageIndex, 1.25f);
}

// Ten steps add the speed ten times: -7.5 x 10 = -75 and 1000 x 10 = 10000, with no limit at the
// room's size.
TEST_F(LayerStepTest, OffsetsGrowWithoutWrapAndPendingElementsStandStill) {
  CLayer* l = NewLayer("l", 0);
  Call("layer_hspeed", {Num(l->id), Num(-7.5)});
  Call("layer_vspeed", {Str("l"), Num(1000)});
  LayerBackgroundData* bg = Background(l, Frames(4), 1.0f, 1);
  // The background is the layer's only element, so the first one is it. It is marked for removal,
  // but the pending step does not run in this test, so bg can still be read at the end.
  Call("layer_background_destroy", {Num(l->first->id)});
  for (int k = 0; k < 10; ++k) Room_UpdateLayers(&room, Thirty);
  EXPECT_EQ(Real("layer_get_x", {Num(l->id)}), -75);
  EXPECT_EQ(Real("layer_get_y", {Num(l->id)}), 10000);
  EXPECT_EQ(Real("layer_get_hspeed", {Num(l->id)}), -7.5);
  EXPECT_EQ(bg->imageIndex, 0);
}

}  // namespace
