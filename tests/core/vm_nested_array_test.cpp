// Arrays of arrays held in locals (a[i][j]) through the plain loop's decoded
// records against the debugger loop, which runs every instruction through its
// handler: reads and stores by local indices (one record for the whole run),
// by indices from elsewhere (a record per instruction), rows and outer arrays
// that grow, rows of other kinds, shared rows and the index errors.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/interpreter.h"
#include "vm_fixture.h"

namespace {

using testvalues::I32;
using testvalues::Num;
using testvalues::Undef;
using vmtest::Show;

using Outcome = vmtest::LoopOutcome;
using vmtest::Describe;

class VmNestedArrays : public vmtest::BothLoopsTest {
 protected:
  // Every pair of indices through both loops: in range, the end of a row,
  // past it, truncated, negative, NaN, not a number and not a real.
  void ExpectSameInBothLoops(const char* script) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    ExpectSameForEveryPair(script, {Num(0), Num(1), Num(2), Num(2.9), Num(3), Num(5), Num(-1), Num(nan), Undef(),
                                    I32(1)});
  }
};

// A 3x3 grid a[x][y] = 10x + y filled by local indices; then a[i][j] = 100
// stored and read back by local indices, read again by indices from the
// arguments, a[2][1] read by constants, a[i][2] = 5 stored and read with an
// argument and a constant; the sum of the reads returned.
constexpr const char* kGrid = R"(
.script grid 2 3
  push.e 0
  conv.e.v
  pop.v.v local.x
rows:
  push.v local.x
  push.e 3
  set.e.v lt
  bf built
  push.e 0
  conv.e.v
  pop.v.v local.y
cols:
  push.v local.y
  push.e 3
  set.e.v lt
  bf nextRow
  push.v local.x
  push.e 10
  mul.e.v
  push.v local.y
  add.v.v
  push.v local.x
  conv.v.i
  push.v local.a!
  push.v local.y
  conv.v.i
  popaf.v
  push.v local.y
  push.e 1
  add.e.v
  pop.v.v local.y
  b cols
nextRow:
  push.v local.x
  push.e 1
  add.e.v
  pop.v.v local.x
  b rows
built:
  push.v args.argument0
  pop.v.v local.x
  push.v args.argument1
  pop.v.v local.y
  push.e 100
  conv.e.v
  push.v local.x
  conv.v.i
  push.v local.a!
  push.v local.y
  conv.v.i
  popaf.v
  push.v local.x
  conv.v.i
  push.v local.a[]
  push.v local.y
  conv.v.i
  pushaf.v
  push.v args.argument0
  conv.v.i
  push.v local.a[]
  push.v args.argument1
  conv.v.i
  pushaf.v
  add.v.v
  push.e 2
  push.v local.a[]
  push.e 1
  pushaf.v
  add.v.v
  push.e 5
  conv.e.v
  push.v args.argument0
  conv.v.i
  push.v local.a!
  push.e 2
  popaf.v
  push.v args.argument0
  conv.v.i
  push.v local.a[]
  push.e 2
  pushaf.v
  add.v.v
  ret.v
)";

TEST_F(VmNestedArrays, GridReadsAndStoresMatchTheHandlers) {
  Load(kGrid);
  ExpectSameInBothLoops("grid");
  // And the answers are the expected ones, also where a row grows (1, 4) or
  // the outer array does (4, 0), and where the store lands on a[2][1].
  struct Case {
    double i, j, result;
  };
  for (const Case& c : {Case{1, 2, 100 + 100 + 21 + 5}, Case{1, 4, 100 + 100 + 21 + 5},
                        Case{4, 0, 100 + 100 + 21 + 5}, Case{2, 1, 100 + 100 + 100 + 5}}) {
    const Outcome o = RunIn(false, "grid", {Num(c.i), Num(c.j)});
    EXPECT_TRUE(o.errors.empty()) << Describe(o);
    EXPECT_EQ(o.result, Show(Num(c.result))) << c.i << ", " << c.j;
  }
}

// Rows of other kinds: a[0] a row of numbers, a[1] a string, a[2] a row
// holding a string, a struct and a number. `peek` reads a[r][c] by local
// indices, `peekArgs` by the arguments, `sum` adds a[c][c] to a local
// holding r; `poke` stores 50 there first, then reads it back.
constexpr const char* kKinds = R"(
.script peek 2 3
  call make 0
  pop.v.v local.a
  push.v args.argument0
  pop.v.v local.r
  push.v args.argument1
  pop.v.v local.c
  push.v local.r
  conv.v.i
  push.v local.a[]
  push.v local.c
  conv.v.i
  pushaf.v
  ret.v
.script peekArgs 2 1
  call make 0
  pop.v.v local.a
  push.v args.argument0
  conv.v.i
  push.v local.a[]
  push.v args.argument1
  conv.v.i
  pushaf.v
  ret.v
.script sum 2 4
  call make 0
  pop.v.v local.a
  push.v args.argument0
  pop.v.v local.s
  push.v args.argument1
  pop.v.v local.r
  push.v args.argument1
  pop.v.v local.c
  push.v local.s
  push.v local.r
  conv.v.i
  push.v local.a[]
  push.v local.c
  conv.v.i
  pushaf.v
  add.v.v
  pop.v.v local.s
  push.v local.s
  ret.v
.script poke 2 3
  call make 0
  pop.v.v local.a
  push.v args.argument0
  pop.v.v local.r
  push.v args.argument1
  pop.v.v local.c
  push.e 50
  conv.e.v
  push.v local.r
  conv.v.i
  push.v local.a!
  push.v local.c
  conv.v.i
  popaf.v
  push.v local.r
  conv.v.i
  push.v local.a[]
  push.v local.c
  conv.v.i
  pushaf.v
  ret.v
.script make 0 1
  push.e 7
  conv.e.v
  push.e 0
  push.v local.a!
  push.e 2
  popaf.v
  push.s "text"
  conv.s.v
  push.e 1
  pop.v.v local.a[]
  push.s "str"
  conv.s.v
  push.e 2
  push.v local.a!
  push.e 0
  popaf.v
  push.e 5
  conv.e.v
  push.s "z"
  conv.s.v
  call @@NewObject@@ 2
  push.e 2
  push.v local.a!
  push.e 1
  popaf.v
  push.e 4
  conv.e.v
  push.e 2
  push.v local.a!
  push.e 2
  popaf.v
  push.v local.a
  ret.v
)";

TEST_F(VmNestedArrays, RowsAndElementsOfOtherKindsMatchTheHandlers) {
  Load(kKinds);
  ExpectSameInBothLoops("peek");
  ExpectSameInBothLoops("peekArgs");
  ExpectSameInBothLoops("sum");
  ExpectSameInBothLoops("poke");
  const Outcome text = RunIn(false, "peek", {Num(2), Num(0)});
  EXPECT_EQ(text.result, "string:str") << Describe(text);
  const Outcome sum = RunIn(false, "sum", {Num(2), Num(2)});
  EXPECT_EQ(sum.result, Show(Num(2 + 4))) << Describe(sum);
  const Outcome overString = RunIn(false, "poke", {Num(2), Num(0)});
  EXPECT_EQ(overString.result, Show(Num(50))) << Describe(overString);
  // A read past the end of a row reports the row's length.
  for (const char* script : {"peek", "peekArgs"}) {
    const Outcome past = RunIn(false, script, {Num(0), Num(3)});
    ASSERT_FALSE(past.errors.empty()) << script << ": " << Describe(past);
    EXPECT_EQ(past.errors.front(), "Variable Index [3] out of range [3]") << script << ": " << Describe(past);
  }
}

// Stores into arrays that came from elsewhere. `outer` takes the outer array
// itself; `inner` puts the row it is given into an outer array of its own.
// Both store 7 at [1][0] and return [1][0] + [1][1]. `rereads` puts the row
// it is given at [1], reads [1][1] three times by an index that is no local
// (each read's copy of the row counted and let go), then stores 7 at [1][0]
// and returns it.
constexpr const char* kShared = R"(
.script rereads 1 3
  push.v args.argument0
  push.e 1
  pop.v.v local.a[]
  push.e 0
  conv.e.v
  pop.v.v local.s
  push.e 0
  conv.e.v
  pop.v.v local.k
again:
  push.v local.k
  push.e 3
  set.e.v lt
  bf store
  push.v local.s
  push.v local.k
  push.e 0
  mul.e.v
  push.e 1
  add.e.v
  conv.v.i
  push.v local.a[]
  push.e 1
  pushaf.v
  add.v.v
  pop.v.v local.s
  push.v local.k
  push.e 1
  add.e.v
  pop.v.v local.k
  b again
store:
  push.e 7
  conv.e.v
  push.e 1
  push.v local.a!
  push.e 0
  popaf.v
  push.v local.s
  push.e 1
  push.v local.a[]
  push.e 0
  pushaf.v
  add.v.v
  ret.v
.script outer 1 1
  push.v args.argument0
  pop.v.v local.a
  push.e 1
  conv.e.v
  pop.v.v local.i
  push.e 0
  conv.e.v
  pop.v.v local.j
  push.e 7
  conv.e.v
  push.v local.i
  conv.v.i
  push.v local.a!
  push.v local.j
  conv.v.i
  popaf.v
  push.v local.i
  conv.v.i
  push.v local.a[]
  push.v local.j
  conv.v.i
  pushaf.v
  push.v local.i
  conv.v.i
  push.v local.a[]
  push.e 1
  pushaf.v
  add.v.v
  ret.v
.script inner 1 1
  push.v args.argument0
  push.e 1
  pop.v.v local.a[]
  push.e 0
  conv.e.v
  push.e 0
  pop.v.v local.a[]
  push.e 1
  conv.e.v
  pop.v.v local.i
  push.e 0
  conv.e.v
  pop.v.v local.j
  push.e 7
  conv.e.v
  push.v local.i
  conv.v.i
  push.v local.a!
  push.v local.j
  conv.v.i
  popaf.v
  push.v local.i
  conv.v.i
  push.v local.a[]
  push.v local.j
  conv.v.i
  pushaf.v
  push.v local.i
  conv.v.i
  push.v local.a[]
  push.e 1
  pushaf.v
  add.v.v
  ret.v
)";

// An array of two numbers with room for two more, made by another owner.
RValue ForeignRow(double first, double second) {
  RValue row = Undef();
  const double reals[] = {first, second, 0, 0};
  Array_SetReals(&row, 4, reals);
  row.arr->length = 2;
  row.arr->ownerToken = 1;
  return row;
}

TEST_F(VmNestedArrays, StoresThroughASharedRowOrOuterArrayLeaveTheOtherHolderAlone) {
  Load(kShared);
  for (const bool debugger : {false, true}) {
    const char* where = debugger ? "debugger" : "plain";
    // `outer`: the outer array is shared with the test and is the only
    // holder of its row; copying the outer array shares the row, which the
    // store then copies in turn.
    RValue outer = Undef();
    const double zeros[] = {0, 0};
    Array_SetReals(&outer, 2, zeros);
    outer.arr->ownerToken = 1;
    RValue row = ForeignRow(1, 2);
    RValue_Assign(&outer.arr->items[1], &row);
    RValue_Free(&row);
    Outcome o = RunIn(debugger, "outer", {outer});
    EXPECT_TRUE(o.errors.empty()) << where << ": " << Describe(o);
    EXPECT_EQ(o.result, Show(Num(7 + 2))) << where;
    EXPECT_EQ(outer.arr->items[1].arr->items[0].real, 1) << where;
    RValue_Free(&outer);
    // `inner`: the script's own outer array holds a row shared with the test.
    row = ForeignRow(1, 2);
    o = RunIn(debugger, "inner", {row});
    EXPECT_TRUE(o.errors.empty()) << where << ": " << Describe(o);
    EXPECT_EQ(o.result, Show(Num(7 + 2))) << where;
    EXPECT_EQ(row.arr->items[0].real, 1) << where;
    RValue_Free(&row);
    // `rereads`: the reads leave the row's count as they found it, so the
    // store still sees the row shared and copies it.
    row = ForeignRow(1, 2);
    o = RunIn(debugger, "rereads", {row});
    EXPECT_TRUE(o.errors.empty()) << where << ": " << Describe(o);
    EXPECT_EQ(o.result, Show(Num(3 * 2 + 7))) << where;
    EXPECT_EQ(row.arr->items[0].real, 1) << where;
    EXPECT_EQ(row.arr->refCount, 1) << where;
    RValue_Free(&row);
  }
}

}  // namespace
