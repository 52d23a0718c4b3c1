/*
 * Pins the text form of the ds containers from both ends: the exact digits written for lists,
 * stacks, queues and grids, and what the readers make of sound, older and damaged text. A text
 * usually travels from a container through its write built-in into a string, then through the read
 * built-in into a second container, where another write or a lookup shows what survived. Handles
 * are plain values; the containers behind them sit in global tables that the fixture empties after
 * each test. Most expected texts are assembled with DsTextWriter itself, while a few literal digit
 * strings fix the byte order independently.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/array.h"
#include "corelib/ds_grid.h"
#include "corelib/ds_list.h"
#include "corelib/ds_map.h"
#include "corelib/ds_stack_queue.h"
#include "corelib/ds_test_calls.h"
#include "corelib/ds_text.h"
#include "support/capture_console.h"

namespace {

using namespace testvalues;
using dstest::Call;
using dstest::CallS;
using dstest::Owned;

class DsTextTest : public dstest::DsFixture {};

// Hex helpers for building expected texts.
std::string I32Hex(int32_t v) {
  // Integers come out as four bytes, low byte first, so I32Hex(303), which is 0x12F, gives
  // "2F010000".
  DsTextWriter w;
  w.Int(v);
  return w.Hex();
}
// A real takes eight bytes, low byte first: RealHex(1) gives "000000000000F03F".
std::string RealHex(double v) {
  DsTextWriter w;
  w.Real(v);
  return w.Hex();
}

TEST_F(DsTextTest, GoldenTextsForEveryKind) {
  struct Row {
    const char* create;
    // The values behind an initializer_list live only as long as the rows array that is
    // initialised with them, so a Row must not be kept beyond it.
    std::initializer_list<RValue> fill;  // values added with `add`
    const char* add;
    const char* write;
    std::string expected;
  };
  // A number value is its kind word, 0, followed by the real: 12 bytes, or 24 digits.
  const std::string one = I32Hex(0) + RealHex(1);
  const std::string two = I32Hex(0) + RealHex(2);
  // Every text opens with a version word (303 list, 103 stack, 203 queue). Lists and stacks follow
  // it with a count and the values, while a queue writes tail, head and capacity and then every
  // slot up to the capacity.
  const Row rows[] = {
      {"ds_list_create", {}, "ds_list_add", "ds_list_write", "2F01000000000000"},
      {"ds_list_create", {Num(1)}, "ds_list_add", "ds_list_write", "2F0100000100000000000000000000000000F03F"},
      {"ds_stack_create", {Num(1), Num(2)}, "ds_stack_push", "ds_stack_write", I32Hex(103) + I32Hex(2) + one + two},
      {"ds_queue_create", {Num(1)}, "ds_queue_enqueue", "ds_queue_write",
       I32Hex(203) + I32Hex(1) + I32Hex(0) + I32Hex(16) + one + [] {
         // One enqueued value leaves 15 of the 16 slots unused, and those are written as the
         // number 0 rather than skipped.
         std::string zeros;
         for (int i = 0; i < 15; ++i) zeros += I32Hex(0) + RealHex(0);
         return zeros;
       }()},
  };
  for (const Row& row : rows) {
    Owned handle = Call(row.create);
    for (const RValue& v : row.fill) Call(row.add, {handle.v, v});
    EXPECT_EQ(Call(row.write, {handle.v}).Text(), row.expected) << row.create;
  }
}

TEST_F(DsTextTest, GridWritesColumnByColumn) {
  Owned grid = Call("ds_grid_create", {Num(2), Num(1)});
  Call("ds_grid_set", {grid.v, Num(0), Num(0), Num(1)});
  Call("ds_grid_set", {grid.v, Num(1), Num(0), Num(2)});
  const std::string text = Call("ds_grid_write", {grid.v}).Text();
  // 5B020000 is 603, the grid version; width 2 and height 1 follow, then cell (0,0) holding 1 and
  // cell (1,0) holding 2.
  EXPECT_EQ(text, "5B020000020000000100000000000000000000000000F03F000000000000000000000040");
  // Starting from an empty grid means the width checked below can only have come from the text.
  Owned other = Call("ds_grid_create", {Num(0), Num(0)});
  CallS("ds_grid_read", {other.v, Str(text.c_str())});
  EXPECT_EQ(Call("ds_grid_width", {other.v}).Real(), 2);
  EXPECT_EQ(Call("ds_grid_get", {other.v, Num(1), Num(0)}).Real(), 2);
}

TEST_F(DsTextTest, EveryKindReadsBackByteExact) {
  Owned list = Call("ds_list_create");
  // CallS passes this array to RValue_FreeIfCounted after the add, so the test must not free it
  // again.
  RValue arr = Arr(Array_Create());
  // 1 << 50 has only zeros in its low 32 bits, so a writer or reader that kept just that half
  // would turn it into 0.
  const RValue e0 = Num(3), e1 = I64(INT64_C(1) << 50);
  Array_SetElement(&arr, &e0, nullptr, 0);
  Array_SetElement(&arr, &e1, nullptr, 1);
  CallS("ds_list_add", {list.v, Str("text"), I32(-7), Kind(kValueBool, 0), Undef(), Ref(kRefDsMap, 3), arr});
  Owned map = Call("ds_map_create");
  CallS("ds_map_add", {map.v, Str("k"), Str("v")});
  Call("ds_map_add", {map.v, Num(2), I64(9)});
  Owned prio = Call("ds_priority_create");
  CallS("ds_priority_add", {prio.v, Str("a"), Num(5)});
  Call("ds_priority_add", {prio.v, Num(7), Num(1)});
  Owned queue = Call("ds_queue_create");
  // Five values go in and two come out, leaving head at 2 and tail at 5, so the round trip covers
  // a queue that does not start at slot 0.
  for (int i = 0; i < 5; ++i) Call("ds_queue_enqueue", {queue.v, Num(i)});
  Call("ds_queue_dequeue", {queue.v});
  Call("ds_queue_dequeue", {queue.v});

  const struct {
    Owned* handle;
    const char* create;
    const char* write;
    const char* read;
  } kinds[] = {{&list, "ds_list_create", "ds_list_write", "ds_list_read"},
               {&map, "ds_map_create", "ds_map_write", "ds_map_read"},
               {&prio, "ds_priority_create", "ds_priority_write", "ds_priority_read"},
               {&queue, "ds_queue_create", "ds_queue_write", "ds_queue_read"}};
  // Comparing a second write with the first also checks fill order and unused slots, which lookups
  // by key or index would not show.
  for (const auto& k : kinds) {
    const std::string text = Call(k.write, {k.handle->v}).Text();
    Owned copy = Call(k.create);
    CallS(k.read, {copy.v, Str(text.c_str())});
    EXPECT_EQ(Call(k.write, {copy.v}).Text(), text) << k.create;
    // Lower-case digits read the same.
    std::string lower = text;
    // The cast to unsigned char is needed because tolower is undefined for negative char values
    // other than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Owned again = Call(k.create);
    CallS(k.read, {again.v, Str(lower.c_str())});
    // The expected text stays the upper-case one: the writer gives upper-case digits whatever case
    // was read.
    EXPECT_EQ(Call(k.write, {again.v}).Text(), text) << k.create;
  }
  // Confirms that the source queue really had a moved head, without which the comparison above
  // would prove less.
  EXPECT_EQ(g_DsQueues.slots[queue.Index()]->head, 2);
}

// An array holding itself twice would double its text at every level: the
// cycle closes as undefined where the array meets itself. Shared arrays
// without a cycle are written out in full, up to the writer's limit, past
// which the write raises and gives no text at all.
TEST_F(DsTextTest, ArraysInsideThemselvesCloseAsUndefinedAndTextsStayBounded) {
  RValue self = Arr(Array_Create());
  const RValue five = Num(5);
  Array_SetElement(&self, &self, nullptr, 0);
  Array_SetElement(&self, &self, nullptr, 1);
  Array_SetElement(&self, &five, nullptr, 2);
  // The test depends on Array_SetElement storing the same array and not a copy; with a copy there
  // would be no cycle to close.
  ASSERT_EQ(self.arr->items[0].arr, self.arr) << "the array should hold itself";
  Owned list = Call("ds_list_create");
  // Call, unlike CallS, leaves its arguments alone, so self stays usable for breaking the cycle
  // later.
  Call("ds_list_add", {list.v, self});
  const std::string text = Call("ds_list_write", {list.v}).Text();
  Owned copy = Call("ds_list_create");
  CallS("ds_list_read", {copy.v, Str(text.c_str())});
  Owned back = Call("ds_list_find_value", {copy.v, Num(0)});
  ASSERT_EQ(back.Kind(), kValueArray);
  ASSERT_EQ(back.v.arr->length, 3);
  EXPECT_EQ(back.v.arr->items[0].kind, kValueUndefined);
  EXPECT_EQ(back.v.arr->items[1].kind, kValueUndefined);
  EXPECT_EQ(back.v.arr->items[2].real, 5);
  Array_SetElement(&self, &five, nullptr, 0);  // the cycle goes, so the array can
  Array_SetElement(&self, &five, nullptr, 1);
  RValue_Free(&self);

  // Twenty arrays, each holding the next twice: a million leaves.
  RValue chain = Num(1);
  // Each level stores the previous array twice and then drops the local reference, so the new
  // array's elements keep it alive. Twenty small arrays therefore stand for 2^20 leaves once
  // written out in full.
  for (int level = 0; level < 20; ++level) {
    RValue up = Arr(Array_Create());
    Array_SetElement(&up, &chain, nullptr, 0);
    Array_SetElement(&up, &chain, nullptr, 1);
    RValue_Free(&chain);
    chain = up;
  }
  // The capture has to exist before the write that raises, so that the message lands in it.
  RaisedCapture raised;
  DsTextWriter small;
  small.limit = 1000;
  DsText_WriteValue(&small, &chain);
  // Exactly one message is expected, although the limit is hit deep inside nested arrays.
  EXPECT_EQ(raised.messages, std::vector<std::string>{"ds text is too long: more than 1000 bytes"});
  EXPECT_TRUE(small.failed);
  EXPECT_EQ(small.Hex(), "");
  DsTextWriter full;
  DsText_WriteValue(&full, &chain);
  EXPECT_FALSE(full.failed);
  // Each leaf is a kind word and a real, 12 bytes; each array is a kind word and a count, 8 bytes.
  // That makes 12,582,912 + 8,388,600 = 20,971,512 bytes, which the default limit must allow.
  EXPECT_EQ(full.bytes.size(), (size_t{1} << 20) * 12 + ((size_t{1} << 20) - 1) * 8);  // leaves, then arrays
  RValue_Free(&chain);
}

TEST_F(DsTextTest, UnwritableKindsAndMarksAreDropped) {
  CaptureConsole console;
  tagIConsole* saved = g_pDebugConsole;
  // The global console points at a local object from here on, so it has to be put back before the
  // test ends.
  g_pDebugConsole = &console;
  Owned list = Call("ds_list_create");
  Owned inner = Call("ds_map_create");
  Call("ds_list_add", {list.v, Kind(kValueVec3), inner.v});
  Call("ds_list_mark_as_map", {list.v, Num(1)});
  const std::string text = Call("ds_list_write", {list.v}).Text();
  g_pDebugConsole = saved;
  EXPECT_TRUE(console.Has("Attempting to WriteValue for unsupported type 4"));
  Owned copy = Call("ds_list_create");
  CallS("ds_list_read", {copy.v, Str(text.c_str())});
  // The unsupported value still takes up its place in the text as undefined, so later entries keep
  // their index.
  EXPECT_EQ(Call("ds_list_find_value", {copy.v, Num(0)}).Kind(), kValueUndefined);
  // The map mark on entry 1 is not part of the text: the handle comes back as an ordinary value.
  EXPECT_FALSE(Call("ds_list_is_map", {copy.v, Num(1)}).v.real != 0);
}

TEST_F(DsTextTest, HostileTextsLeaveTheContainerAsItWas) {
  const std::string list = I32Hex(303);
  const std::string queue = I32Hex(203);
  const std::string grid = I32Hex(603);
  // Each text breaks one rule the reader must check before it touches the container. The grid of
  // 0x10000 by 0x10000 has 2^32 cells, which is 0 in 32 bits, so a product taken in that width
  // would look harmless.
  const struct {
    const char* kind;
    std::string text;
  } rows[] = {
      {"list", list + I32Hex(0x7FFFFFFF)},                                   // count far past the bytes
      {"list", list + I32Hex(-1)},                                           // negative count
      {"list", list + I32Hex(1) + I32Hex(0x20)},                             // kind above 15
      {"list", list + I32Hex(1) + I32Hex(1) + I32Hex(1000) + "41"},          // string longer than the text
      {"list", list + I32Hex(1) + I32Hex(2) + I32Hex(0x10000000)},           // array count past the bytes
      {"queue", queue + I32Hex(1) + I32Hex(2) + I32Hex(2)},                  // head > tail
      {"queue", queue + I32Hex(3) + I32Hex(0) + I32Hex(2)},                  // tail > capacity
      {"grid", grid + I32Hex(0x10000) + I32Hex(0x10000)},                    // width x height overflow
      {"grid", grid + I32Hex(-1) + I32Hex(2)},                               // negative width
      {"list", I32Hex(304)},                                                 // version not accepted
      {"list", "zz"},                                                        // not hexadecimal
  };
  for (const auto& row : rows) {
    const std::string kind = row.kind;
    Owned h = kind == "list" ? Call("ds_list_create") : kind == "queue" ? Call("ds_queue_create")
                                                                         : Call("ds_grid_create", {Num(1), Num(1)});
    const std::string add = kind == "list" ? "ds_list_add" : kind == "queue" ? "ds_queue_enqueue" : "";
    // The 5 makes the earlier content visible: a reader that cleared the container before failing
    // would change the text. The grid needs no fill, since its 1 x 1 size already shows.
    if (!add.empty()) Call(add.c_str(), {h.v, Num(5)});
    const std::string write = "ds_" + kind + "_write";
    const std::string read = "ds_" + kind + "_read";
    const std::string before = Call(write.c_str(), {h.v}).Text();
    CallS(read.c_str(), {h.v, Str(row.text.c_str())});
    EXPECT_EQ(Call(write.c_str(), {h.v}).Text(), before) << row.text;
  }
}

TEST_F(DsTextTest, KindWordsCannotPlantMarks) {
  Owned list = Call("ds_list_create");
  // The two top bits are set on kind 0. Unlike kind 0x20 in the damaged texts, this is accepted,
  // with the extra bits dropped.
  const std::string text = I32Hex(303) + I32Hex(1) + I32Hex(static_cast<int32_t>(0xC0000000u)) + RealHex(0);
  CallS("ds_list_read", {list.v, Str(text.c_str())});
  ASSERT_EQ(Call("ds_list_size", {list.v}).Real(), 1);
  // Reads the stored word directly, because Owned::Kind applies a mask and could hide leftover
  // bits.
  EXPECT_EQ(g_DsLists.slots[list.Index()]->items[0].kind, kValueNumber);
}

TEST_F(DsTextTest, OlderVersionsReadArraysAsRows) {
  // Version 1 of a map: the value is an array of two rows, [1] and [2, 3].
  DsTextWriter w;
  // In this version an array is a row count followed by each row's own length and values, so the
  // words below spell 2 rows, of 1 and 2 values.
  w.Int(401);
  w.Int(1);
  w.Int(kValueString);
  w.String("k", 1);
  w.Int(kValueArray);
  w.Int(2);
  w.Int(1);
  w.Int(kValueNumber);
  w.Real(1);
  w.Int(2);
  w.Int(kValueNumber);
  w.Real(2);
  w.Int(kValueNumber);
  w.Real(3);
  Owned map = Call("ds_map_create");
  CallS("ds_map_read", {map.v, Str(w.Hex().c_str())});
  Owned value = CallS("ds_map_find_value", {map.v, Str("k")});
  ASSERT_EQ(value.Kind(), kValueArray);
  ASSERT_EQ(value.v.arr->length, 2);
  // The rows become arrays inside an array, so the 3 is found at [1][1].
  const RValue& row1 = value.v.arr->items[1];
  ASSERT_EQ(row1.kind, kValueArray);
  EXPECT_EQ(row1.arr->length, 2);
  EXPECT_EQ(row1.arr->items[1].real, 3);
}

TEST_F(DsTextTest, MapReadsThePairTextAndEmptiesOnJunk) {
  Owned map = Call("ds_map_create");
  Call("ds_map_add", {map.v, Num(1), Num(1)});
  // Unlike the other readers' handling of damaged text above, a map given text it cannot parse
  // ends up empty instead of keeping its entry.
  CallS("ds_map_read", {map.v, Str("x")});
  EXPECT_EQ(Call("ds_map_size", {map.v}).Real(), 0);
  // Type 1: string key "ab", number value 2.0 (0x4000000000000000, low bytes omitted).
  CallS("ds_map_read", {map.v, Str("1:6162,40,0:3FF0,4000000000000000000000,")});
  // Here digits run from the high byte down, the reverse of the binary form: "40" fills the top
  // byte and gives 2.0, and the key 3FF0 is 1.0.
  EXPECT_EQ(CallS("ds_map_find_value", {map.v, Str("ab")}).Real(), 2);
  EXPECT_EQ(Call("ds_map_find_value", {map.v, Num(1)}).Real(), 2);  // excess digit pairs ignored
}

}  // namespace
