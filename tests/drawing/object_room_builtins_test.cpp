// The script-calling built-ins (argument windows of script_execute_ext, the
// padded argument block, the constructor allowance given back after a throw)
// and the room built-ins over rooms made at run time.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "core/array.h"
#include "core/object.h"
#include "core/call.h"
#include "core/function_table.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "drawing/graphics_values.h"
#include "drawing/resource_builtins.h"
#include "drawing/room_builtins.h"
#include "rooms/layer_builtins.h"
#include "rooms/room.h"
#include "support/test_values.h"

using namespace testvalues;

namespace {

// Calls a built-in with null for both instances and frees the arguments afterwards. A caller must
// therefore build fresh argument values for each call and free only the result, when that holds a
// string, array or struct.
RValue Call(BuiltinRoutine routine, std::vector<RValue> args) {
  RValue result = Undef();
  routine(result, nullptr, nullptr, int(args.size()), args.data());
  for (RValue& a : args) RValue_Free(&a);
  return result;
}

// What the target built-in saw: its count and the numbers of its arguments,
// as far as its registered count of 3.
int g_seenArgc = -1;
// Arguments that are not numbers are recorded as -99, so padding with undefined can be told from a
// real 0.
std::vector<double> g_seen;
int32_t g_seenPermission = -1;
// Reads three arguments whatever argc says. That works only because the caller pads the block with
// undefined up to the registered count, which is the behaviour under test. It returns 7 so a test
// can see that the target's result is handed back.
void Recorder(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  g_seenArgc = argc;
  g_seen.clear();
  for (int i = 0; i < 3; i++) g_seen.push_back(RValue_GetKind(&args[i]) == kValueNumber ? args[i].real : -99);
  g_seenPermission = Constructor_GetPermission();
  RValue_SetReal(&result, 7.0);
}
void Thrower(RValue&, CInstance*, CInstance*, int, RValue*) { throw std::runtime_error("thrown by script"); }

// The function table is global, so it is emptied before and after. Registration order fixes the
// indices the tests use: recorder is 0 and thrower is 1.
class ScriptCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Function_FreeTable();
    Function_Add("recorder", Recorder, 3, 1);
    Function_Add("thrower", Thrower, 0, 1);
  }
  void TearDown() override { Function_FreeTable(); }
};

RValue Numbers(std::vector<double> n) {
  RValue a{};
  Array_SetReals(&a, int32_t(n.size()), n.data());
  return a;
}

// The extra arguments are an offset into the array and then a count. With [10, 20, 30], offset 1
// alone passes 20 and 30, offset 1 with count 1 passes only 20, and offset 2 with count 50 is cut
// to the one element left.
TEST_F(ScriptCallTest, ExecuteExtPassesTheWindowOfTheArrayPaddedToTheRegisteredCount) {
  const struct {
    std::vector<RValue> extra;  // after the function and the array [10, 20, 30]
    int argc;
    std::vector<double> seen;   // undefined reads as -99
  } cases[] = {
      {{}, 3, {10, 20, 30}},
      {{Num(1)}, 2, {20, 30, -99}},
      {{Num(1), Num(1)}, 1, {20, -99, -99}},
      {{Num(3)}, 0, {-99, -99, -99}},
      {{Num(0), Num(-5)}, 0, {-99, -99, -99}},  // a negative count passes none
      {{Num(2), Num(50)}, 1, {30, -99, -99}},
  };
  for (const auto& c : cases) {
    // Built anew for each case, because Call frees what it is given.
    std::vector<RValue> args = {Ref(kRefScript, 0), Numbers({10, 20, 30})};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // Reset so that a case in which the target never runs cannot pass on the count left by the
    // case before.
    g_seenArgc = -1;
    RValue result = Call(F_ScriptExecuteExt, args);
    EXPECT_EQ(result.real, 7.0);
    EXPECT_EQ(g_seenArgc, c.argc);
    EXPECT_EQ(g_seen, c.seen);
    // The allowance is sampled inside the target, so this shows it is granted while the call runs.
    EXPECT_EQ(g_seenPermission, 1);
  }
  // An offset equal to the length is accepted and passes nothing, as offset 3 of three elements
  // did above. Here the array has two elements, so 3 is one beyond the last offset allowed.
  auto raised = RaisedDuring([] { Call(F_ScriptExecuteExt, {Num(0), Numbers({1, 2}), Num(3)}); });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], "array base offset 3 is out of range 0..2");
  raised = RaisedDuring([] { Call(F_ScriptExecuteExt, {Num(0), Num(4)}); });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], "script_execute_ext : argument 2 is not an array");
  raised = RaisedDuring([] { Call(F_ScriptExecute, {Num(100123)}); });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], "Trying to execute non-existing script.");
}

TEST_F(ScriptCallTest, ExecuteGivesTheAllowanceBackAfterAThrow) {
  Call(F_ScriptExecute, {Num(0), Num(5)});
  EXPECT_EQ(g_seenArgc, 1);
  EXPECT_EQ(g_seen, (std::vector<double>{5, -99, -99}));
  // Taken outside any call, this is the level that must be back once the exception has passed
  // through script_execute.
  const int32_t before = Constructor_GetPermission();
  EXPECT_THROW(Call(F_ScriptExecute, {Num(1)}), std::runtime_error);
  EXPECT_EQ(Constructor_GetPermission(), before);
}

TEST(RoomBuiltinsTest, RunTimeRoomsTheirViewsAndInstanceRecords) {
  // The room table is global, so the counts below hold only if it starts empty.
  RoomTable_Clear();
  EXPECT_EQ(Room_CountLive(), 0);
  RValue room = Call(F_RoomAdd, {});
  ASSERT_EQ(room.kind, uint32_t(kValueRef));
  // A reference keeps its index in the low 32 bits and its kind in the high 32. The test unpacks
  // it by hand to reach the CRoom directly.
  const int32_t index = int32_t(uint32_t(uint64_t(room.i64)));
  EXPECT_EQ(Room_CountLive(), 1);
  Call(F_RoomSetWidth, {Ref(kRefRoom, index), Num(640)});
  Call(F_RoomSetPersistent, {Ref(kRefRoom, index), Bool(1)});
  Call(F_RoomSetViewport, {Ref(kRefRoom, index), Num(2), Bool(1), Num(5), Num(6), Num(70), Num(80)});
  EXPECT_EQ(Room_Get(index)->width, 640);
  EXPECT_TRUE(Room_Get(index)->persistent);
  // The array repeats the setter's order after the view number, so item 0 is the visible flag set
  // to 1 and item 4 is the last size, 80.
  RValue port = Call(F_RoomGetViewport, {Ref(kRefRoom, index), Num(2)});
  ASSERT_EQ(RValue_GetArrayLength(&port), 5);
  EXPECT_EQ(port.arr->items[0].real, 1.0);
  EXPECT_EQ(port.arr->items[4].real, 80.0);
  RValue_Free(&port);
  // Views run from 0 to 7, so 8 is the first invalid number. The result is still an array, with 0
  // as its first item.
  port = Call(F_RoomGetViewport, {Ref(kRefRoom, index), Num(8)});  // no view 8
  EXPECT_EQ(port.arr->items[0].real, 0.0);
  RValue_Free(&port);
  EXPECT_EQ(Call(F_RoomGetCamera, {Ref(kRefRoom, index), Num(-1)}).real, -1.0);

  // Coordinates are cut toward zero: 3.7 becomes 3, and -2.5 becomes -2, where rounding down would
  // give -3.
  RValue a = Call(F_RoomInstanceAdd, {Ref(kRefRoom, index), Num(3.7), Num(-2.5), Num(4)});
  RValue b = Call(F_RoomInstanceAdd, {Ref(kRefRoom, index), Num(0), Num(0), Num(4)});
  EXPECT_EQ(int32_t(uint64_t(a.i64) >> 32), kRefInstance);
  // Instance ids are handed out in sequence, so the second record's id is one above the first.
  EXPECT_EQ(int32_t(uint32_t(uint64_t(b.i64))), int32_t(uint32_t(uint64_t(a.i64))) + 1);
  ASSERT_EQ(Room_Get(index)->instanceRecords.size(), 2u);
  EXPECT_EQ(Room_Get(index)->instanceRecords[0].x, 3);
  EXPECT_EQ(Room_Get(index)->instanceRecords[0].y, -2);
  Call(F_RoomInstanceClear, {Ref(kRefRoom, index)});
  EXPECT_TRUE(Room_Get(index)->instanceRecords.empty());

  RValue copy = Call(F_RoomDuplicate, {Ref(kRefRoom, index)});
  EXPECT_EQ(Room_Get(int32_t(uint32_t(uint64_t(copy.i64))))->width, 640);
  EXPECT_EQ(Room_CountLive(), 2);
  EXPECT_EQ(Call(F_RoomExists, {Num(99)}).real, 0.0);
  RoomTable_Clear();
}

// room_get_info of a room built here: the flags choose the members, the
// tiles of a packed tilemap are expanded, a view following an instance gives
// an instance reference, and a record of a missing object reads "<undefined>".
TEST(RoomBuiltinsTest, RoomInfoDescribesTheRoomAsItsFlagsAsk) {
  RoomTable_Clear();
  RValue made = Call(F_RoomAdd, {});
  const int32_t index = int32_t(uint32_t(uint64_t(made.i64)));
  CRoom* room = Room_Get(index);
  room->width = 320;
  room->views[0].object = 3;
  // Low numbers name objects and high ones name instances, so 3 and 100007 must come out below
  // with different reference kinds.
  room->views[1].object = 100007;
  CLayer* layer = Layer_CreateLayer(room, 100, "Ground", 0);
  ASSERT_NE(layer, nullptr);
  auto* tiles = new LayerTilemapElement();
  // Three by two gives six cells, which the single packed run has to fill exactly.
  tiles->width = 3;
  tiles->height = 2;
  tiles->packed = {0x85, 7, 0, 0, 0};  // one run: the word 7, six times
  Layer_AddElement(room, layer, tiles);
  auto* text = new LayerTextItemElement();
  text->lineSpacing = 4;
  text->paragraphSpacing = 9;
  // Both alignments share this number: the low byte, 1, is read back as h_align and the next byte,
  // 2, as v_align.
  text->alignment = 0x201;
  Layer_AddElement(room, layer, text);
  // The fraction is dropped, so x reads 10 below. Object 4321 is not defined here, which leads to
  // the "<undefined>" name.
  Call(F_RoomInstanceAdd, {Ref(kRefRoom, index), Num(10.9), Num(2), Num(4321)});

  // Returns a pointer into the struct, or null when the member is absent. The pointers taken from
  // the info below stay usable only until it is freed.
  auto member = [](const RValue& v, const char* name) { return v.obj->FindMember(name); };
  auto at = [](const RValue* array, int32_t i) { return Array_ElementAt(array, i); };
  RValue all = Call(F_RoomGetInfo, {Ref(kRefRoom, index)});
  ASSERT_EQ(all.kind, uint32_t(kValueStruct));
  EXPECT_EQ(member(all, "width")->real, 320.0);
  RValue* views = member(all, "views");
  ASSERT_NE(views, nullptr);
  ASSERT_EQ(RValue_GetArrayLength(views), 8);
  // The expected value is built the way a reference is packed, with the kind shifted up 32 bits
  // and the index in the low half.
  EXPECT_EQ(uint64_t(member(*at(views, 0), "object")->i64), uint64_t(uint32_t(kRefObject)) << 32 | 3u);
  EXPECT_EQ(uint64_t(member(*at(views, 1), "object")->i64), uint64_t(uint32_t(kRefInstance)) << 32 | 100007u);
  RValue* layers = member(all, "layers");
  ASSERT_EQ(RValue_GetArrayLength(layers), 1);
  EXPECT_STREQ(RValue_GetStringOrEmpty(member(*at(layers, 0), "name")), "Ground");
  RValue* elements = member(*at(layers, 0), "elements");
  ASSERT_EQ(RValue_GetArrayLength(elements), 2);
  RValue* words = member(*at(elements, 0), "tiles");
  ASSERT_EQ(RValue_GetArrayLength(words), 6);
  for (int32_t i = 0; i < 6; i++) EXPECT_EQ(at(words, i)->i64, 7) << i;
  EXPECT_EQ(member(*at(elements, 1), "line_spacing")->real, 4.0);
  EXPECT_EQ(member(*at(elements, 1), "paragraph_spacing")->real, 9.0);
  EXPECT_EQ(member(*at(elements, 1), "h_align")->real, 1.0);
  EXPECT_EQ(member(*at(elements, 1), "v_align")->real, 2.0);
  RValue* instances = member(all, "instances");
  ASSERT_EQ(RValue_GetArrayLength(instances), 1);
  EXPECT_EQ(member(*at(instances, 0), "x")->real, 10.0);
  EXPECT_STREQ(RValue_GetStringOrEmpty(member(*at(instances, 0), "object_index")), "<undefined>");
  RValue_Free(&all);

  // No views, undefined still true for instances, no tile data.
  RValue some = Call(F_RoomGetInfo, {Ref(kRefRoom, index), Bool(0), Undef(), Bool(1), Bool(1), Bool(0)});
  EXPECT_EQ(member(some, "views"), nullptr);
  EXPECT_NE(member(some, "instances"), nullptr);
  // Layers and elements were still asked for, so the tilemap element is present and lacks only its
  // tiles.
  RValue* someElements = member(*at(member(some, "layers"), 0), "elements");
  EXPECT_EQ(member(*at(someElements, 0), "tiles"), nullptr);
  RValue_Free(&some);
  // A room that does not exist yields undefined instead of a struct.
  EXPECT_EQ(Call(F_RoomGetInfo, {Num(99)}).kind, uint32_t(kValueUndefined));
  RoomTable_Clear();
}

}  // namespace
