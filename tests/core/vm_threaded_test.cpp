// The plain loop's decoded fast forms against the debugger loop, which runs
// every instruction through its handler: for each program and each pair of
// argument kinds both loops must give the same result, errors, raised texts,
// printed lines, branch count and message-pump calls.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/builtin_variables.h"
#include "core/error.h"
#include "core/gc.h"
#include "core/function_table.h"
#include "core/instance.h"
#include "core/interpreter.h"
#include "core/method.h"
#include "core/script.h"
#include "core/vm_buffer.h"
#include "core/variable_access.h"
#include "core/variable_names.h"
#include "core/vm_internal.h"
#include "base/byte_reader.h"
#include "debug/debug_state.h"
#include "debug/debug_writer.h"
#include "vm_fixture.h"

namespace {

using testvalues::Bool;
using testvalues::I32;
using testvalues::I64;
using testvalues::Num;
using testvalues::Undef;
using vmtest::Show;

using Outcome = vmtest::LoopOutcome;
using vmtest::Describe;

class VmFastForms : public vmtest::BothLoopsTest {
 protected:
  // Every pair of argument kinds through both loops.
  void ExpectSameInBothLoops(const char* script, const std::vector<RValue>& extra = {}) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<RValue> kinds = {Num(7.5), Num(3),    Num(0),   Num(-2.25), Num(nan), Num(40000.5),
                                 I32(5),   I64(-9),   Bool(1),  Undef()};
    kinds.insert(kinds.end(), extra.begin(), extra.end());
    ExpectSameForEveryPair(script, kinds);
  }
  // The ds call programs: every pair of those kinds, a text and an array
  // among them; each copy the calls took of the text is released by the end.
  void ExpectDsCallsSameInBothLoops(const char* script, const RValue& text) {
    RValue array = testvalues::Arr(Array_Create());
    ExpectSameInBothLoops(script, {text, array});
    EXPECT_EQ(text.str->refCount.load(), 1) << "every copy the calls took is released";
    RValue_Free(&array);
  }
  // The barriers each loop passes ([1] the handlers, [0] the decoded loop)
  // while `script` runs with a new struct as its one argument, of those
  // `counts` picks out (given the barrier's container and target, and the
  // argument), and each loop's result; each run ends with no error.
  using BarrierFilter = bool (*)(const QZObjectBase* container, const QZObjectBase* target,
                                 const QZObjectBase* argument);
  struct BarrierRuns {
    std::array<int, 2> counted{};
    std::array<std::string, 2> results;
  };
  BarrierRuns BarriersOfEachLoop(const char* script, BarrierFilter counts) {
    RValue object{};
    RValue_NewStruct(&object);
    struct Seen {
      BarrierFilter counts;
      const QZObjectBase* argument;
      int count;
    };
    BarrierRuns runs;
    for (const bool debugger : {true, false}) {
      Seen seen{counts, object.obj, 0};
      GCObserver observer{&seen,
                          [](void* user, QZObjectBase* container, QZObjectBase* target) {
                            auto* s = static_cast<Seen*>(user);
                            if (s->counts(container, target, s->argument)) ++s->count;
                          },
                          nullptr};
      GC_SetObserver(&observer);
      const Outcome o = RunIn(debugger, script, {object});
      GC_SetObserver(nullptr);
      EXPECT_TRUE(o.errors.empty()) << Describe(o);
      runs.counted[debugger ? 1 : 0] = seen.count;
      runs.results[debugger ? 1 : 0] = o.result;
    }
    return runs;
  }
  // Each script's result for two number arguments in the decoded loop, with
  // no error on the way.
  struct NumberCase {
    const char* script;
    double a, b, result;
  };
  void ExpectNumberResults(std::initializer_list<NumberCase> cases) {
    for (const NumberCase& c : cases) {
      const Outcome o = RunIn(false, c.script, {Num(c.a), Num(c.b)});
      EXPECT_TRUE(o.errors.empty()) << Describe(o);
      EXPECT_EQ(o.result, Show(Num(c.result))) << c.script << "(" << c.a << ", " << c.b << ")";
    }
  }
};

// Arithmetic in each operand form: value and value, value and a real
// constant, value and an integer constant; zero divisors reach the handlers.
constexpr const char* kArithmetic = R"(
.script arith 2 2
  push.v args.argument0
  push.v args.argument1
  add.v.v
  push.d 1.5
  sub.d.v
  push.e 3
  mul.e.v
  push.i 100000
  add.i.v
  push.v args.argument1
  div.v.v
  pop.v.v local.r
  push.v local.r
  push.e 7
  mod.e.v
  push.v local.r
  push.d 2.5
  rem.d.v
  add.v.v
  push.v local.r
  push.v args.argument1
  mod.v.v
  add.v.v
  push.v local.r
  push.v args.argument0
  rem.v.v
  sub.v.v
  push.v args.argument0
  push.d 0.25
  mul.d.v
  div.v.v
  push.v args.argument1
  push.i 3
  rem.i.v
  sub.v.v
  ret.v
)";

// A constant on the left of a value: each operator with a real and with an
// integer constant, of a local (the push of the constant, the local and the
// operator one record) and of an argument; compares with a branch and alone.
constexpr const char* kConstantLeft = R"(
.script kleft 2 2
  push.v args.argument0
  pop.v.v local.x
  push.e 2
  push.v local.x
  mul.v.e
  push.d 1.5
  push.v local.x
  sub.v.d
  add.v.v
  push.i 10
  push.v local.x
  div.v.i
  add.v.v
  push.d 0.5
  push.v local.x
  add.v.d
  add.v.v
  push.e 3
  push.v args.argument1
  add.v.e
  add.v.v
  push.d 4
  push.v args.argument1
  mul.v.d
  add.v.v
  push.e 9
  push.v args.argument1
  sub.v.e
  add.v.v
  push.d 6
  push.v args.argument1
  div.v.d
  add.v.v
  push.d 7.5
  push.v args.argument1
  mod.v.d
  add.v.v
  push.i 7
  push.v args.argument1
  rem.v.i
  add.v.v
  pop.v.v local.s
  push.e 0
  push.v local.x
  set.v.e lt
  bf k1
  push.v local.s
  push.e 1000
  add.e.v
  pop.v.v local.s
k1:
  push.d 2.5
  push.v args.argument1
  set.v.d ge
  bt k2
  push.v local.s
  push.e 2000
  add.e.v
  pop.v.v local.s
k2:
  push.v local.s
  push.i 3
  push.v local.x
  set.v.i eq
  conv.b.v
  add.v.v
  push.d 3
  push.v args.argument1
  set.v.d ne
  conv.b.v
  add.v.v
  ret.v
)";

// Undefined in compares and member reads: the built-in undefined pushed, a
// struct's members read whole (undefined, then the arguments, an array
// among them, which reads back as the same array), and each compare kind of
// the arguments, fused and alone, through every pair of kinds (undefined
// beside numbers, a text, an array).
constexpr const char* kUndefined = R"(
.script undef 2 3
  push.e 0
  conv.e.v
  pop.v.v local.bits
  push.v args.argument1
  push.s "kids"
  conv.s.v
  push.v args.argument0
  push.s "right"
  conv.s.v
  push.v builtin.undefined
  push.s "left"
  conv.s.v
  call @@NewObject@@ 6
  pop.v.v local.node
  push.v local.node
  push.v target.left
  push.v builtin.undefined
  set.v.v eq
  bf u0
  push.v local.bits
  push.e 1
  add.e.v
  pop.v.v local.bits
u0:
  push.v local.node
  push.v target.right
  push.v builtin.undefined
  set.v.v eq
  bf u1
  push.v local.bits
  push.e 2
  add.e.v
  pop.v.v local.bits
u1:
  push.v local.node
  push.v target.right
  push.v builtin.undefined
  set.v.v ne
  bf u2
  push.v local.bits
  push.e 4
  add.e.v
  pop.v.v local.bits
u2:
  push.v args.argument0
  push.v args.argument1
  set.v.v lt
  bf u3
  push.v local.bits
  push.e 8
  add.e.v
  pop.v.v local.bits
u3:
  push.v args.argument0
  push.v args.argument1
  set.v.v le
  bf u4
  push.v local.bits
  push.e 16
  add.e.v
  pop.v.v local.bits
u4:
  push.v args.argument0
  push.v args.argument1
  set.v.v eq
  bf u5
  push.v local.bits
  push.e 32
  add.e.v
  pop.v.v local.bits
u5:
  push.v args.argument0
  push.v args.argument1
  set.v.v ne
  bf u6
  push.v local.bits
  push.e 64
  add.e.v
  pop.v.v local.bits
u6:
  push.v args.argument0
  push.v args.argument1
  set.v.v ge
  bf u7
  push.v local.bits
  push.e 128
  add.e.v
  pop.v.v local.bits
u7:
  push.v args.argument0
  push.v args.argument1
  set.v.v gt
  bf u8
  push.v local.bits
  push.e 256
  add.e.v
  pop.v.v local.bits
u8:
  push.v local.bits
  push.v args.argument0
  push.v builtin.undefined
  set.v.v eq
  conv.b.v
  add.v.v
  push.v local.node
  push.v target.kids
  pop.v.v local.kids
  push.v local.kids
  push.v args.argument1
  set.v.v ne
  conv.b.v
  add.v.v
  ret.v
.script garr 1 1
  push.v args.argument0
  pop.v.v global.g
  push.v global.g
  pop.v.v local.k
  push.v global.g
  pop.v.v local.k
  push.e 7
  conv.e.v
  push.e 0
  pop.v.v local.k[]
  push.e 0
  push.v local.k[]
  push.e 0
  push.v global.g[]
  add.v.v
  ret.v
)";

TEST_F(VmFastForms, UndefinedComparesAndMemberReadsMatchTheHandlers) {
  Load(kUndefined);
  RValue array = testvalues::Arr(Array_Create());
  ExpectSameInBothLoops("undef", {testvalues::Str("t"), array});
  // left is undefined (1); right (the first argument) is not (4), and
  // compares below, at and above the second; the unfused test adds 1 for an
  // undefined first argument; the kids read back equal the second.
  // Bits: 1 left is undefined, 2 right is, 4 right is not; the arguments'
  // lt 8, le 16, eq 32, ne 64, ge 128, gt 256; 1 for an undefined first
  // argument; 1 for kids read back other than the second argument.
  ExpectNumberResults({
      {"undef", 1, 2, 1 + 4 + 8 + 16 + 64},
      {"undef", 2, 2, 1 + 4 + 16 + 32 + 128},
  });
  Outcome o = RunIn(false, "undef", {Undef(), Undef()});
  EXPECT_TRUE(o.errors.empty()) << Describe(o);
  EXPECT_EQ(o.result, Show(Num(1 + 2 + 16 + 32 + 128 + 1)));
  // Undefined against an array: unequal, and unordered without an error.
  o = RunIn(false, "undef", {Undef(), array});
  EXPECT_TRUE(o.errors.empty()) << Describe(o);
  EXPECT_EQ(o.result, Show(Num(1 + 2 + 64 + 1)));
  RValue_Free(&array);
  // A global array read whole into a local twice: each read's
  // copy is counted, so the store into the local's copy still finds the
  // array shared and leaves the global's (and the caller's) alone.
  for (const bool debugger : {false, true}) {
    RValue row = Undef();
    const double reals[] = {1, 2};
    Array_SetReals(&row, 2, reals);
    row.arr->ownerToken = 1;  // another owner's
    o = RunIn(debugger, "garr", {row});
    EXPECT_TRUE(o.errors.empty()) << Describe(o);
    EXPECT_EQ(o.result, Show(Num(7 + 1))) << debugger;
    EXPECT_EQ(row.arr->items[0].real, 1) << debugger;
    RValue_Free(&row);
  }
}

// Texts joined by add.v.v: the arguments, a constant and the first again;
// a text beside a number and other kinds take the handler (the number's
// text or the error).
constexpr const char* kJoins = R"(
.script join 2 0
  push.v args.argument0
  push.v args.argument1
  add.v.v
  push.s "-"
  conv.s.v
  add.v.v
  push.v args.argument0
  add.v.v
  ret.v
)";

TEST_F(VmFastForms, JoinedTextsMatchTheHandlers) {
  Load(kJoins);
  RValue ab = testvalues::Str("ab");
  RValue empty = testvalues::Str("");
  ExpectSameInBothLoops("join", {ab, empty});
  RValue cde = testvalues::Str("cde");
  const Outcome o = RunIn(false, "join", {ab, cde});
  EXPECT_TRUE(o.errors.empty()) << Describe(o);
  EXPECT_EQ(o.result, Show(testvalues::Str("abcde-ab")));
  RValue_Free(&cde);
  EXPECT_EQ(RunIn(false, "join", {empty, empty}).result, Show(testvalues::Str("-")));
  EXPECT_EQ(ab.str->refCount.load(), 1) << "every copy the joins took is released";
  EXPECT_EQ(empty.str->refCount.load(), 1);
  RValue_Free(&ab);
  RValue_Free(&empty);
}

// Each compare kind in its three forms, fused with bt and bf and alone.
constexpr const char* kCompares = R"(
.script cmp 2 2
  push.e 0
  conv.e.v
  pop.v.v local.bits
  push.v args.argument0
  push.v args.argument1
  set.v.v lt
  bf a1
  push.v local.bits
  push.e 1
  add.e.v
  pop.v.v local.bits
a1:
  push.v args.argument0
  push.v args.argument1
  set.v.v le
  bt a2
  push.v local.bits
  push.e 2
  add.e.v
  pop.v.v local.bits
a2:
  push.v args.argument0
  push.v args.argument1
  set.v.v eq
  bf a3
  push.v local.bits
  push.e 4
  add.e.v
  pop.v.v local.bits
a3:
  push.v args.argument0
  push.v args.argument1
  set.v.v ne
  bt a4
  push.v local.bits
  push.e 8
  add.e.v
  pop.v.v local.bits
a4:
  push.v args.argument0
  push.d 3.0
  set.d.v ge
  bf a5
  push.v local.bits
  push.e 16
  add.e.v
  pop.v.v local.bits
a5:
  push.v args.argument1
  push.e 3
  set.e.v gt
  bt a6
  push.v local.bits
  push.e 32
  add.e.v
  pop.v.v local.bits
a6:
  push.v args.argument1
  push.i -2
  set.i.v le
  bf a7
  push.v local.bits
  push.e 64
  add.e.v
  pop.v.v local.bits
a7:
  push.v local.bits
  push.v args.argument0
  push.v args.argument1
  set.v.v gt
  conv.b.v
  add.v.v
  push.v args.argument0
  push.d 7.5
  set.d.v eq
  conv.b.v
  add.v.v
  push.v args.argument1
  push.e 0
  set.e.v ne
  conv.b.v
  add.v.v
  ret.v
.script argloop 2 1
  push.e 0
  conv.e.v
  pop.v.v local.n
top:
  push.v args.argument0
  push.v args.argument1
  set.v.v lt
  bf other
  push.v local.n
  push.e 1
  add.e.v
  pop.v.v local.n
other:
  push.v local.n
  push.e 2
  add.e.v
  pop.v.v local.n
  push.v local.n
  push.e 20
  set.e.v ge
  bt done
  b top
done:
  push.v local.n
  ret.v
)";

// A value made on top (a sum) compared with a constant, each compare kind
// fused with bt or bf, the constant an integer or a real.
constexpr const char* kTopConstCompares = R"(
.script topcmp 2 1
  push.e 0
  conv.e.v
  pop.v.v local.bits
  push.v args.argument0
  push.v args.argument1
  add.v.v
  push.e 5
  set.e.v lt
  bf t1
  push.v local.bits
  push.e 1
  add.e.v
  pop.v.v local.bits
t1:
  push.v args.argument0
  push.v args.argument1
  add.v.v
  push.d 7.5
  set.d.v eq
  bt t2
  push.v local.bits
  push.e 2
  add.e.v
  pop.v.v local.bits
t2:
  push.v args.argument0
  push.v args.argument1
  sub.v.v
  push.i -1
  set.i.v ge
  bf t3
  push.v local.bits
  push.e 4
  add.e.v
  pop.v.v local.bits
t3:
  push.v args.argument0
  push.v args.argument1
  mul.v.v
  push.e 12
  set.e.v ne
  bt t4
  push.v local.bits
  push.e 8
  add.e.v
  pop.v.v local.bits
t4:
  push.v args.argument0
  push.v args.argument1
  add.v.v
  push.d 6.5
  set.d.v gt
  bt t5
  push.v local.bits
  push.e 16
  add.e.v
  pop.v.v local.bits
t5:
  push.v args.argument0
  push.v args.argument1
  add.v.v
  push.e 7
  set.e.v le
  bf t6
  push.v local.bits
  push.e 32
  add.e.v
  pop.v.v local.bits
t6:
  push.v local.bits
  ret.v
)";

// A local's operator with a constant stored into another local: an unset
// one, and one holding the second argument (a text or an array, released).
constexpr const char* kLocalOpConstTo = R"(
.script opto 2 3
  push.v args.argument0
  pop.v.v local.a
  push.v args.argument1
  pop.v.v local.c
  push.v local.a
  push.e 3
  mul.e.v
  pop.v.v local.b
  push.v local.a
  push.d 0.5
  sub.d.v
  pop.v.v local.c
  push.v local.b
  push.v local.c
  add.v.v
  push.v local.a
  add.v.v
  ret.v
)";

// A local's operator with a constant, its mod or rem by a constant, and two
// locals' operator, each then taken by the value below it and stored into a
// local: one that may hold a text or an array, an unset one, one of the
// operands.
constexpr const char* kThenTops = R"(
.script thentops 2 5
  push.v args.argument0
  pop.v.v local.a
  push.v args.argument1
  pop.v.v local.c
  push.v local.c
  push.v local.a
  push.e 3
  mul.e.v
  add.v.v
  pop.v.v local.c
  push.v local.a
  push.v local.a
  push.i 7
  mod.i.v
  sub.v.v
  pop.v.v local.d
  push.v local.d
  push.v local.a
  push.d 2.5
  rem.d.v
  mul.v.v
  pop.v.v local.e
  push.v local.e
  push.v local.a
  push.v local.d
  sub.v.v
  mul.v.v
  pop.v.v local.a
  push.v local.c
  push.v local.a
  add.v.v
  ret.v
)";
// The three stored over a local that held the second argument.
constexpr const char* kThenTopsOver = R"(
.script thentopsover 2 3
  push.v args.argument1
  pop.v.v local.f
  push.v args.argument1
  pop.v.v local.g
  push.v args.argument1
  pop.v.v local.h
  push.v args.argument0
  push.v args.argument0
  pop.v.v local.a
  push.v local.a
  push.e 2
  mul.e.v
  add.v.v
  pop.v.v local.f
  push.v local.f
  push.v local.a
  push.i 4
  mod.i.v
  sub.v.v
  pop.v.v local.g
  push.v local.g
  push.v local.f
  push.v local.a
  sub.v.v
  mul.v.v
  pop.v.v local.h
  push.v local.h
  ret.v
)";

// Conversions, constants of every width, locals holding strings, popz.
constexpr const char* kConversions = R"(
.script conv 2 3
  push.v args.argument0
  conv.v.i
  conv.i.v
  push.v args.argument1
  conv.v.d
  conv.d.v
  add.v.v
  push.l 5
  conv.l.v
  add.v.v
  push.f 0.5
  conv.f.v
  add.v.v
  push.b 1
  conv.b.v
  add.v.v
  pop.v.v local.n
  push.s "ab"
  conv.s.v
  pop.v.v local.s
  push.v local.s
  push.v local.s
  add.v.v
  pop.v.v local.s
  push.v local.s
  popz.v
  push.v args.argument0
  popz.v
  push.v local.n
  pop.v.v local.s
  push.v local.s
  push.v local.n
  add.v.v
  ret.v
)";

// A local array: numbers stored and read by index, a string element, an
// index from the arguments (negative or past the end), an element read back
// after the array became a string.
constexpr const char* kArrays = R"(
.script elems 2 4
  push.e 0
  conv.e.v
  pop.v.v local.i
top:
  push.v local.i
  push.e 6
  set.e.v lt
  bf filled
  push.v local.i
  push.v local.i
  mul.v.v
  push.v local.i
  conv.v.i
  pop.v.v local.a[]
  push.v local.i
  push.e 1
  add.e.v
  pop.v.v local.i
  b top
filled:
  push.s "x"
  conv.s.v
  push.e 5
  pop.v.v local.a[]
  push.v args.argument0
  push.e 2
  pop.v.v local.a[]
  push.e 2
  push.v local.a[]
  push.e 3
  push.v local.a[]
  add.v.v
  push.e 2
  push.v local.a[]
  push.v args.argument1
  conv.v.i
  pop.v.v local.a[]
  push.v args.argument1
  conv.v.i
  push.v local.a[]
  add.v.v
  pop.v.v local.t
  push.v args.argument1
  push.v local.i
  push.e 2
  sub.e.v
  conv.v.i
  pop.v.v local.a[]
  push.v local.i
  push.v local.t
  push.e 1
  add.e.v
  conv.v.i
  pop.v.v local.a[]
  push.e 5
  push.v local.a[]
  push.v local.t
  add.v.v
  push.e 4
  push.v local.a[]
  add.v.v
  ret.v
)";

// A counting loop driven by the first argument, through a called script
// that reads its arguments: branches, drains and calls.
constexpr const char* kLoop = R"(
.script step 2 0
  push.v args.argument0
  push.v args.argument1
  add.v.v
  ret.v
.script loop 2 2
  push.e 0
  conv.e.v
  pop.v.v local.s
  push.e 0
  conv.e.v
  pop.v.v local.i
top:
  push.v local.i
  push.v args.argument0
  push.e 4
  mul.e.v
  set.v.v lt
  bf done
  push.v local.s
  push.v args.argument1
  call step 2
  pop.v.v local.s
  push.v local.i
  push.e 1
  add.e.v
  pop.v.v local.i
  b top
done:
  push.v local.s
  ret.v
)";

// Runs of instructions that the loop takes as one: a local against a local,
// an argument or a constant with the branch, a local updated by a constant in
// place or pushed, a local as the index of a local array.
constexpr const char* kRuns = R"(
.script runs 2 5
  push.v args.argument0
  pop.v.v local.x
  push.v args.argument1
  pop.v.v local.y
  push.e 0
  conv.e.v
  pop.v.v local.bits
  push.v local.x
  push.v local.y
  set.v.v lt
  bf r1
  push.v local.bits
  push.e 1
  add.e.v
  pop.v.v local.bits
r1:
  push.v local.x
  push.v args.argument1
  set.v.v ge
  bt r2
  push.v local.bits
  push.e 2
  add.e.v
  pop.v.v local.bits
r2:
  push.v local.x
  push.d 2.5
  set.d.v le
  bf r3
  push.v local.bits
  push.e 4
  add.e.v
  pop.v.v local.bits
r3:
  push.v local.y
  push.i 3
  set.i.v eq
  bt r4
  push.v local.bits
  push.e 8
  add.e.v
  pop.v.v local.bits
r4:
  push.v local.x
  push.d 0.5
  mul.d.v
  pop.v.v local.x
  push.v local.y
  push.e 3
  div.e.v
  push.e 1
  sub.e.v
  push.v local.x
  add.v.v
  pop.v.v local.z
  push.e 10
  conv.e.v
  push.e 0
  pop.v.v local.a[]
  push.d 20.5
  conv.d.v
  push.e 1
  pop.v.v local.a[]
  push.s "s"
  conv.s.v
  push.e 2
  pop.v.v local.a[]
  push.v local.y
  conv.v.i
  push.v local.a[]
  push.v local.z
  add.v.v
  push.v local.bits
  add.v.v
  push.v local.x
  push.e 1
  sub.e.v
  pop.v.v local.x
  push.v local.x
  add.v.v
  push.v local.x
  push.v local.y
  sub.v.v
  push.v local.y
  conv.v.i
  pop.v.v local.a[]
  push.e 1
  push.v local.a[]
  add.v.v
  ret.v
)";

// Results of fused runs stored into a local: over a string (which the store
// must release), into a local not yet assigned, into one of the run's own
// operands; a value compared with a local for a branch.
constexpr const char* kLocalStores = R"(
.script stores 2 5
  push.v args.argument0
  pop.v.v local.x
  push.v args.argument1
  pop.v.v local.y
  push.s "held"
  conv.s.v
  pop.v.v local.t
  push.s "held"
  conv.s.v
  pop.v.v local.w
  push.v local.x
  push.v local.y
  sub.v.v
  pop.v.v local.t
  push.v local.t
  push.v local.y
  mul.v.v
  pop.v.v local.u
  push.v local.u
  push.v local.x
  div.v.v
  pop.v.v local.u
  push.v local.u
  push.v local.t
  add.v.v
  push.e 1
  sub.e.v
  pop.v.v local.w
  push.v args.argument0
  push.v local.y
  set.v.v gt
  bf s1
  push.v local.w
  push.e 100
  add.e.v
  pop.v.v local.w
s1:
  push.v local.t
  push.v local.u
  add.v.v
  push.v local.w
  add.v.v
  ret.v
)";

// Members of plain structs read by name: from a struct held in a local and
// from one on the stack; a member holding another kind, a missing member;
// members stored over numbers and over other kinds.
constexpr const char* kMembers = R"(
.script members 2 2
  push.v args.argument1
  push.s "y"
  conv.s.v
  push.v args.argument0
  push.s "x"
  conv.s.v
  call @@NewObject@@ 4
  pop.v.v local.o
  push.v args.argument0
  push.v local.o
  pop.v.v target.y
  push.v local.o
  push.v target.x
  push.v local.o
  push.v target.y
  add.v.v
  push.v local.o
  push.v target.x
  push.e 1
  add.e.v
  push.v local.o
  pop.v.v target.x
  push.v local.o
  push.v target.x
  add.v.v
  push.e 5
  conv.e.v
  push.s "z"
  conv.s.v
  call @@NewObject@@ 2
  push.v target.z
  add.v.v
  push.v args.argument0
  push.e 2
  set.e.v gt
  bf done
  push.v local.o
  push.v target.w
  add.v.v
done:
  ret.v
)";

// Recursion through calls that the loop makes itself: a script with a local
// that calls itself twice and keeps its local across the calls, a callee
// whose declared argument is missing, arguments compared with and changed by
// constants; large or unordered arguments reach the call-depth limit.
constexpr const char* kRecursion = R"(
.script none 1 0
  push.v args.argument0
  ret.v
.script rec 2 1
  push.v args.argument0
  push.e 1
  set.e.v le
  bf more
  push.v args.argument1
  push.d 0.5
  mul.d.v
  ret.v
more:
  push.v args.argument0
  push.e 1
  sub.e.v
  pop.v.v local.m
  push.v args.argument1
  push.e 3
  add.e.v
  push.v local.m
  call rec 2
  push.v args.argument1
  push.v local.m
  push.e 1
  sub.e.v
  call rec 2
  add.v.v
  call none 0
  popz.v
  push.v local.m
  add.v.v
  ret.v
)";

TEST_F(VmFastForms, ArithmeticMatchesTheHandlers) {
  Load(kArithmetic);
  ExpectSameInBothLoops("arith");
  // And the handlers' answer is the expected one.
  const Outcome o = RunIn(false, "arith", {Num(2), Num(4)});
  EXPECT_TRUE(o.errors.empty()) << Describe(o);
  // rem is the truncated quotient, mod the remainder.
  const double r = ((2 + 4 - 1.5) * 3 + 100000) / 4;
  const double quotient = static_cast<double>(static_cast<int64_t>(r) / 2);
  EXPECT_EQ(o.result, Show(Num((std::fmod(r, 7) + quotient + std::fmod(r, 4) - quotient) / (2 * 0.25) - 1)));
}

// The bitwise operators and shifts in each operand form (value and value,
// value and a real or an integer constant), the right shift also clearing
// the sign; shift counts past 63, fractions, negatives, NaN and reals past
// 64 bits take the handlers' rules.
constexpr const char* kBitwise = R"(
.script bits 2 1
  push.v args.argument0
  push.v args.argument1
  and.v.v
  push.v args.argument0
  push.v args.argument1
  or.v.v
  add.v.v
  push.v args.argument0
  push.v args.argument1
  xor.v.v
  add.v.v
  push.v args.argument0
  push.v args.argument1
  shl.v.v
  add.v.v
  push.v args.argument0
  push.v args.argument1
  shr.v.v
  add.v.v
  push.v args.argument0
  push.v args.argument1
  shr.v.v clearsign
  add.v.v
  pop.v.v local.r
  push.v args.argument0
  push.i 6
  and.i.v
  push.v args.argument0
  push.i -3
  or.i.v
  add.v.v
  push.v args.argument0
  push.e 12
  xor.e.v
  add.v.v
  push.v args.argument0
  push.i 67
  shl.i.v
  add.v.v
  push.v args.argument0
  push.d 2.75
  shr.d.v
  add.v.v
  push.v args.argument0
  push.i 1
  shr.i.v clearsign
  add.v.v
  push.v local.r
  add.v.v
  pop.v.v local.r
  push.v args.argument1
  push.i 5
  b landI
landI:
  and.i.v
  push.v args.argument1
  push.d -1.5
  b landD
landD:
  xor.d.v
  add.v.v
  push.v args.argument0
  push.v args.argument1
  xor.v.v
  push.i 255
  and.i.v
  add.v.v
  push.v args.argument0
  push.v args.argument1
  shr.v.v
  push.i 3
  shl.i.v
  add.v.v
  push.v args.argument0
  push.v args.argument1
  shl.v.v
  push.d -1.5
  or.d.v
  add.v.v
  push.v args.argument0
  push.v args.argument1
  and.v.v
  push.i 1
  shr.i.v clearsign
  add.v.v
  push.v local.r
  add.v.v
  ret.v
)";

// Mod and rem by constants: whole (negative too), a fraction, and too small
// to divide by, which the handlers report.
constexpr const char* kModByConstants = R"(
.script modk 2 0
  push.v args.argument0
  push.i -7
  mod.i.v
  push.v args.argument1
  push.d 2.5
  mod.d.v
  add.v.v
  push.v args.argument0
  push.e 3
  rem.e.v
  add.v.v
  ret.v
.script modlocal 2 3
  push.v args.argument0
  pop.v.v local.a
  push.v args.argument1
  pop.v.v local.c
  push.v local.a
  push.i 7
  mod.i.v
  pop.v.v local.b
  push.v local.a
  push.d 2.5
  mod.d.v
  pop.v.v local.c
  push.v local.a
  push.i 3
  rem.i.v
  push.v args.argument0
  push.i -4
  mod.i.v
  pop.v.v local.a
  push.v local.a
  add.v.v
  push.v local.b
  add.v.v
  push.v local.c
  add.v.v
  ret.v
.script modsign 1 0
  push.e -1
  conv.e.v
  push.v args.argument0
  push.i 7
  mod.i.v
  call arctan2 2
  ret.v
.script modrem 2 0
  push.v args.argument0
  push.i 0
  rem.i.v
  push.v args.argument1
  push.d 1e-11
  mod.d.v
  add.v.v
  ret.v
)";

TEST_F(VmFastForms, BitwiseOperatorsMatchTheHandlers) {
  Load(kBitwise);
  ExpectSameInBothLoops("bits", {Num(1e19), Num(-8), Num(67), Num(-9223372036854775808.0), Num(1152921504606846976.0),
                                 Num(-1e18), Num(9007199254740993.0)});
  // 6 and 3: 2 + 7 + 5 + 48 + 0 + 0, then 6 + -1 + 10 + 48 (67 is 3) + 1 (2.75 is 2) + 3.
  Outcome o = RunIn(false, "bits", {Num(6), Num(3)});
  EXPECT_TRUE(o.errors.empty()) << Describe(o);
  // The operators that branches land on: 3 and 5 is 1, 3 xor -1 is -4; then
  // pairs of operators: 5 and 255, 0 shl 3, 48 or -1, 2 shr 1.
  EXPECT_EQ(o.result, Show(Num(62 + 67 + 1 - 4 + 5 + 0 - 1 + 1)));
  // A right shift reads the bits back as unsigned unless it clears the sign:
  // -8 and 1 give -8, -7, 7, -16, 2^64 - 4 and 2^63 - 4, then -8, -1, -12,
  // -64, 2^64 - 2 and 2^63 - 4.
  o = RunIn(false, "bits", {Num(-8), Num(1)});
  EXPECT_TRUE(o.errors.empty()) << Describe(o);
  const double twoTo63 = 9223372036854775808.0;
  EXPECT_EQ(o.result, Show(Num(-8 - 7 + 7 - 16 + (2 * twoTo63 - 4) + (twoTo63 - 4) - 8 - 1 - 12 - 64 +
                               (2 * twoTo63 - 2) + (twoTo63 - 4) + 1 - 2 +
                               // -7 and 255; -8 shr 1 read back as 2^64, past 64 bits (0 once shifted);
                               // -16 or -1; 0 shr 1.
                               249 + 0 - 1 + 0)));
}

// The value on top mod and rem a local, and mod a local as an index: the
// first argument the dividend, the second the divisor (zero, NaN and the
// other kinds through the handlers).
constexpr const char* kModByLocal = R"(
.script topmod 2 6
  push.e 10
  conv.e.v
  push.e 0
  pop.v.v local.a[]
  push.e 20
  conv.e.v
  push.e 1
  pop.v.v local.a[]
  push.e 30
  conv.e.v
  push.e 2
  pop.v.v local.a[]
  push.v args.argument0
  pop.v.v local.x
  push.v args.argument1
  pop.v.v local.m
  push.v local.x
  push.e 7
  add.e.v
  push.v local.m
  mod.v.v
  pop.v.v local.r
  push.v local.x
  push.e 3
  mul.e.v
  push.v local.m
  rem.v.v
  pop.v.v local.s
  push.v local.x
  push.e 1
  add.e.v
  push.v local.m
  mod.v.v
  conv.v.i
  push.v local.a[]
  push.v local.r
  push.e 100
  mul.e.v
  add.v.v
  push.v local.s
  push.e 10
  mul.e.v
  add.v.v
  push.v local.x
  push.e 1
  add.e.v
  push.v local.m
  mod.v.v
  conv.v.i
  push.v local.a[]
  add.v.v
  ret.v
)";

TEST_F(VmFastForms, ModAndRemByALocalMatchTheHandlers) {
  Load(kModByLocal);
  ExpectSameInBothLoops("topmod", {testvalues::Str("ab")});
  // (x + 7) mod m times 100, (3x) rem m times 10, a[(x + 1) mod m], and
  // that element once more, its index made over the sum on the stack.
  ExpectNumberResults({
      {"topmod", 4, 3, 200 + 40 + 30 + 30},
      {"topmod", 2.5, 2, 150 + 30 + 20 + 20},
  });
}

TEST_F(VmFastForms, ModAndRemByConstantsMatchTheHandlers) {
  Load(kModByConstants);
  ExpectSameInBothLoops("modk", {Num(1e19), Num(-9007199254740991.0), Num(9007199254740993.0), Num(-0.0)});
  // -17 mod -7 is -3, 7 mod 2.5 is 2, -17 rem 3 is -5.
  Outcome o = RunIn(false, "modk", {Num(-17), Num(7)});
  EXPECT_TRUE(o.errors.empty()) << Describe(o);
  EXPECT_EQ(o.result, Show(Num(-6)));
  // Of locals, and stored into locals: an unset one, one holding the second
  // argument (a text or an array the store releases), the dividend's own.
  RValue text = testvalues::Str("ab");
  RValue array = testvalues::Arr(Array_Create());
  ExpectSameInBothLoops("modlocal", {text, array, Num(1e19), Num(-14)});
  EXPECT_EQ(text.str->refCount.load(), 1) << "the text a remainder was stored over is released";
  RValue_Free(&array);
  RValue_Free(&text);
  // -17 rem 3 is -5, -17 mod -4 is -1, -17 mod 7 is -3, -17 mod 2.5 is -2.
  o = RunIn(false, "modlocal", {Num(-17), Num(5)});
  EXPECT_TRUE(o.errors.empty()) << Describe(o);
  EXPECT_EQ(o.result, Show(Num(-11)));
  // A whole remainder of zero keeps the dividend's sign, which arctan2 shows.
  ExpectSameInBothLoops("modsign", {Num(-14)});
  o = RunIn(false, "modsign", {Num(-14)});
  EXPECT_EQ(o.result, Show(Num(std::atan2(-0.0, -1.0))));
  ExpectSameInBothLoops("modrem");
  o = RunIn(false, "modrem", {Num(6), Num(3)});
  EXPECT_FALSE(o.errors.empty()) << Describe(o);
}

// An operator of the two values on top stored at once into a whole local:
// over a local holding the second argument (a number, a text, an array,
// which the store must release), over an unset local, and with operands that
// are no numbers (a text sum, a product that raises), which take the
// handlers.
constexpr const char* kTopsStore = R"(
.script tops 2 3
  push.v args.argument1
  pop.v.v local.a
  push.v args.argument0
  push.v args.argument0
  add.v.v
  pop.v.v local.a
  push.v args.argument1
  push.v args.argument0
  sub.v.v
  pop.v.v local.b
  push.v args.argument0
  push.v args.argument1
  mul.v.v
  pop.v.v local.c
  push.v local.a
  push.v local.b
  call string 1
  call string_length 1
  push.v local.c
  call string 1
  call string_length 1
  add.v.v
  add.v.v
  ret.v
)";

TEST_F(VmFastForms, OperatorsStoredIntoALocalMatchTheHandlers) {
  Load(kTopsStore);
  RValue text = testvalues::Str("ab");
  RValue array = testvalues::Arr(Array_Create());
  ExpectSameInBothLoops("tops", {text, array});
  EXPECT_EQ(text.str->refCount.load(), 1) << "the text a sum was stored over is released";
  RValue_Free(&array);
  // (2 + 2) + length("2") (4 - 2) + length("8") (2 * 4).
  const Outcome o = RunIn(false, "tops", {Num(2), Num(4)});
  EXPECT_TRUE(o.errors.empty()) << Describe(o);
  EXPECT_EQ(o.result, Show(Num(4 + 1 + 1)));
  RValue_Free(&text);
}

// The value on top and a local, subtracted, multiplied or added and stored
// into a local: the value a local's result or an argument, the local one
// made of the other argument; the last store goes over a text. Twice, for
// the records find their cells from the second pass on.
constexpr const char* kTopLocalStores = R"(
.script toplocal 2 6
  push.v args.argument0
  pop.v.v local.x
  push.v args.argument1
  pop.v.v local.y
  push.e 0
  conv.e.v
  pop.v.v local.i
top:
  push.v local.i
  push.e 2
  set.e.v lt
  bf done
  push.s "t"
  conv.s.v
  pop.v.v local.q
  push.v local.x
  push.e 2
  mul.e.v
  push.v local.y
  sub.v.v
  pop.v.v local.n
  push.v args.argument0
  push.v local.y
  mul.v.v
  pop.v.v local.p
  push.v args.argument1
  push.v local.n
  add.v.v
  pop.v.v local.q
  push.v local.i
  push.e 1
  add.e.v
  pop.v.v local.i
  b top
done:
  push.v local.n
  push.e 100
  mul.e.v
  push.v local.p
  push.e 10
  mul.e.v
  add.v.v
  push.v local.q
  add.v.v
  ret.v
)";

TEST_F(VmFastForms, ValuesOnTopWithALocalStoredMatchTheHandlers) {
  Load(kTopLocalStores);
  ExpectSameInBothLoops("toplocal", {testvalues::Str("ab")});
  // n = 2 * 3 - 4, p = 3 * 4, q = 4 + n.
  ExpectNumberResults({{"toplocal", 3, 4, 200 + 120 + 6}});
}

TEST_F(VmFastForms, ConstantsOnTheLeftMatchTheHandlers) {
  Load(kConstantLeft);
  ExpectSameInBothLoops("kleft", {Num(-0.0), testvalues::Str("t")});
  auto expected = [](double x, double y) {
    double s = 2 * x + (1.5 - x) + 10 / x + (0.5 + x) + (3 + y) + 4 * y + (9 - y) + 6 / y +
               std::fmod(7.5, y) + std::trunc(7 / y);  // mod the remainder, rem the quotient
    if (0 < x) s += 1000;
    if (!(2.5 >= y)) s += 2000;
    return s + (x == 3 ? 1 : 0) + (y != 3 ? 1 : 0);
  };
  ExpectNumberResults({
      {"kleft", 3, 4, expected(3, 4)},
      {"kleft", -2, 2, expected(-2, 2)},
      {"kleft", 0.5, 3, expected(0.5, 3)},
  });
}

TEST_F(VmFastForms, ComparesAndFusedBranchesMatchTheHandlers) {
  Load(kCompares);
  ExpectSameInBothLoops("cmp");
  const Outcome o = RunIn(false, "cmp", {Num(3), Num(4)});
  EXPECT_TRUE(o.errors.empty()) << Describe(o);
  // lt taken (1), le taken: no 2, eq not: no 4, ne taken: no 8, 3 >= 3 (16),
  // 4 > 3: no 32, 4 <= -2 false: no 64; then gt 0, 3 == 7.5 0, 4 != 0 1.
  EXPECT_EQ(o.result, Show(Num(1 + 16 + 1)));
  // Two arguments compared at a loop's top, which its branch back enters.
  ExpectSameInBothLoops("argloop");
  EXPECT_EQ(RunIn(false, "argloop", {Num(3), Num(4)}).result, Show(Num(21)));
  EXPECT_EQ(RunIn(false, "argloop", {Num(4), Num(3)}).result, Show(Num(20)));
}

TEST_F(VmFastForms, ValuesOnTopComparedWithConstantsMatchTheHandlers) {
  Load(kTopConstCompares);
  ExpectSameInBothLoops("topcmp");
  // 3 and 4: 7 < 5 no (1), 7 == 7.5 no (2), -1 >= -1 (4), 12 != 12 no (8),
  // 7 > 6.5 (no 16), 7 <= 7 (32).
  const Outcome o = RunIn(false, "topcmp", {Num(3), Num(4)});
  EXPECT_TRUE(o.errors.empty()) << Describe(o);
  EXPECT_EQ(o.result, Show(Num(2 + 4 + 8 + 32)));
}

TEST_F(VmFastForms, ALocalsOperatorStoredIntoAnotherLocalMatchesTheHandlers) {
  Load(kLocalOpConstTo);
  RValue text = testvalues::Str("ab");
  RValue array = testvalues::Arr(Array_Create());
  ExpectSameInBothLoops("opto", {text, array});
  EXPECT_EQ(text.str->refCount.load(), 1) << "the text a result was stored over is released";
  RValue_Free(&array);
  RValue_Free(&text);
  const Outcome o = RunIn(false, "opto", {Num(2), Num(9)});
  EXPECT_TRUE(o.errors.empty()) << Describe(o);
  EXPECT_EQ(o.result, Show(Num(6 + 1.5 + 2)));
}

// An argument plus or minus a constant stored into a local that is pushed at
// once (`var a = n - 1; f(a)`): over locals that hold the second argument (a
// text, an array, a number, nothing), and through a recursion whose every
// level reads both the value it passed and its local.
constexpr const char* kArgToLocal = R"(
.script down 1 1
  push.v args.argument0
  push.e 1
  set.e.v lt
  bf more
  push.e 0
  conv.e.v
  ret.v
more:
  push.v args.argument0
  push.e 1
  sub.e.v
  pop.v.v local.a
  push.v local.a
  call down 1
  push.v local.a
  push.e 10
  mul.e.v
  add.v.v
  ret.v
.script argto 2 2
  push.v args.argument1
  pop.v.v local.a
  push.v args.argument1
  pop.v.v local.b
  push.v args.argument0
  push.d 2.5
  add.d.v
  pop.v.v local.a
  push.v local.a
  push.v args.argument0
  push.e 4
  sub.e.v
  pop.v.v local.b
  push.v local.b
  push.v local.a
  push.e 100
  mul.e.v
  add.v.v
  add.v.v
  push.v local.b
  push.e 1000
  mul.e.v
  add.v.v
  push.e 3
  conv.e.v
  call down 1
  add.v.v
  ret.v
)";

TEST_F(VmFastForms, AnArgumentsSumStoredAndPushedMatchesTheHandlers) {
  Load(kArgToLocal);
  RValue text = testvalues::Str("ab");
  RValue array = testvalues::Arr(Array_Create());
  ExpectSameInBothLoops("argto", {text, array});
  EXPECT_EQ(text.str->refCount.load(), 1) << "the text each sum was stored over is released";
  RValue_Free(&array);
  RValue_Free(&text);
  // a = 7.5, b = 1: 7.5 + 1 + 750 + 1000, and down(3) = (2 + 1 + 0) * 10.
  const Outcome o = RunIn(false, "argto", {Num(5), Num(0)});
  EXPECT_TRUE(o.errors.empty()) << Describe(o);
  EXPECT_EQ(o.result, Show(Num(1758.5 + 30)));
}

TEST_F(VmFastForms, ALocalsResultTakenByTheValueBelowMatchesTheHandlers) {
  Load(kThenTops + std::string(kThenTopsOver));
  RValue text = testvalues::Str("ab");
  RValue array = testvalues::Arr(Array_Create());
  ExpectSameInBothLoops("thentops", {text, array});
  ExpectSameInBothLoops("thentopsover", {text, array});
  RValue_Free(&array);
  // (Runs that end in an error may leave a copy of the text on their stack.)
  const int32_t held = text.str->refCount.load();
  const Outcome over = RunIn(false, "thentopsover", {Num(5), text});
  EXPECT_TRUE(over.errors.empty()) << Describe(over);
  EXPECT_EQ(over.result, Show(Num((5 + 10 - 1) * (15 - 5))));  // f = 15, g = 14, h = 14 * 10
  EXPECT_EQ(text.str->refCount.load(), held) << "the text each result was stored over is released";
  RValue_Free(&text);
  const Outcome o = RunIn(false, "thentops", {Num(-9), Num(1)});
  EXPECT_TRUE(o.errors.empty()) << Describe(o);
  // rem divides the operands' whole parts: -9 rem 2.5 is -4.
  const double d = -9 - std::fmod(-9, 7);
  const double e = d * -4;
  EXPECT_EQ(o.result, Show(Num((1 + -27) + e * (-9 - d))));
}

// A local compared with an integer constant for each compare kind, fused
// with bf and bt.
constexpr const char* kLocalConstCompares = R"(
.script cmplc 2 2
  push.v args.argument0
  pop.v.v local.x
  push.e 0
  conv.e.v
  pop.v.v local.bits
  push.v local.x
  push.e 3
  set.e.v lt
  bf c0
  push.v local.bits
  push.e 1
  add.e.v
  pop.v.v local.bits
c0:
  push.v local.x
  push.i 3
  set.i.v le
  bt c1
  push.v local.bits
  push.e 2
  add.e.v
  pop.v.v local.bits
c1:
  push.v local.x
  push.e 3
  set.e.v eq
  bf c2
  push.v local.bits
  push.e 4
  add.e.v
  pop.v.v local.bits
c2:
  push.v local.x
  push.i 3
  set.i.v ne
  bt c3
  push.v local.bits
  push.e 8
  add.e.v
  pop.v.v local.bits
c3:
  push.v local.x
  push.e 3
  set.e.v ge
  bf c4
  push.v local.bits
  push.e 16
  add.e.v
  pop.v.v local.bits
c4:
  push.v local.x
  push.i 3
  set.i.v gt
  bt c5
  push.v local.bits
  push.e 32
  add.e.v
  pop.v.v local.bits
c5:
  push.v local.bits
  ret.v
)";

TEST_F(VmFastForms, LocalsComparedWithConstantsMatchTheHandlers) {
  Load(kLocalConstCompares);
  ExpectSameInBothLoops("cmplc");
  // 3 against 3: lt false (bf taken: no 1), le true (bt taken: no 2), eq true
  // (4), ne false (bt not taken: 8), ge true (16), gt false (bt not taken: 32).
  const Outcome o = RunIn(false, "cmplc", {Num(3), Num(0)});
  EXPECT_TRUE(o.errors.empty()) << Describe(o);
  EXPECT_EQ(o.result, Show(Num(4 + 8 + 16 + 32)));
}

// Loops whose step (a local plus or minus a constant), branch back and test
// at the top run as one record: a test with a constant (lt, with bf), one
// with another local (gt) reached through a second branch, and one on the
// outside of the epsilon band (ne, with bt out); long enough, for some
// pairs, that the message pump falls due inside them. The result counts the
// rounds and ends with where each counter stopped.
constexpr const char* kLoopSteps = R"(
.script steps 2 5
  push.e 0
  conv.e.v
  pop.v.v local.n
  push.v args.argument0
  pop.v.v local.i
up:
  push.v local.i
  push.d 9000.5
  set.d.v lt
  bf upDone
  push.v local.n
  push.e 1
  add.e.v
  pop.v.v local.n
  push.v local.i
  push.d 1.5
  add.d.v
  pop.v.v local.i
  b up
upDone:
  push.v args.argument1
  pop.v.v local.j
down:
  push.v local.j
  push.v local.i
  set.v.v gt
  bf downDone
  push.v local.n
  push.e 1
  add.e.v
  pop.v.v local.n
  push.v local.j
  push.e 2
  sub.e.v
  pop.v.v local.j
  b downBack
downDone:
  push.e 0
  conv.e.v
  pop.v.v local.k
  b around
downBack:
  b down
around:
  push.v local.k
  push.e 3
  set.e.v ne
  bt aroundBody
  b aroundDone
aroundBody:
  push.v local.n
  push.e 1
  add.e.v
  pop.v.v local.n
  push.v local.k
  push.d 0.25
  add.d.v
  pop.v.v local.k
  b around
aroundDone:
  push.v local.n
  push.v local.i
  add.v.v
  push.v local.j
  add.v.v
  ret.v
.script stepland 1 2
  push.e 0
  conv.e.v
  pop.v.v local.i
  push.e 0
  conv.e.v
  pop.v.v local.s
top:
  push.v local.i
  push.i 3000
  set.i.v lt
  bf done
  push.v local.i
  push.e 2
  mod.e.v
  push.e 0
  set.e.v eq
  bf step
  push.v local.s
  push.v args.argument0
  add.v.v
  pop.v.v local.s
  b step
step:
  push.v local.i
  push.e 1
  add.e.v
  pop.v.v local.i
  b top
done:
  push.v local.s
  ret.v
)";

TEST_F(VmFastForms, LoopStepsMatchTheHandlers) {
  Load(kLoopSteps);
  ExpectSameInBothLoops("steps", {Num(-40000.5), testvalues::Str("t")});
  // i from 0 by 1.5 to 9001.5 (6001 rounds), j from 9010 by -2 to 9000 (5
  // rounds), k from 0 by 0.25 to 3 (12 rounds).
  const Outcome o = RunIn(false, "steps", {Num(0), Num(9010)});
  EXPECT_TRUE(o.errors.empty()) << Describe(o);
  EXPECT_EQ(o.result, Show(Num(6001 + 5 + 12 + 9001.5 + 9000))) << Describe(o);
  // A step that a compare's branch and a plain branch both land on, through
  // 3000 rounds (past the branch counts that drain the messages).
  ExpectSameInBothLoops("stepland");
  EXPECT_EQ(RunIn(false, "stepland", {Num(2)}).result, Show(Num(3000)));
}

// Every compare kind, with bt and with bf, in each compare-and-branch run
// the loop fuses: one script per run, whose result has one bit per compare.
// The arguments are x and y; the array a holds x at 0, and its index i is
// y - 3, which is 0 for y near 3 and otherwise negative, past the end or no
// number (not made unless `indexed`).
std::string CompareScript(const char* name, const char* compare, bool indexed = true) {
  std::string text = std::string(".script ") + name + R"( 2 5
  push.v args.argument0
  pop.v.v local.x
  push.v args.argument1
  pop.v.v local.y
)";
  if (indexed) {
    text += R"(  push.v args.argument0
  push.e 0
  pop.v.v local.a[]
  push.v args.argument1
  push.e 3
  sub.e.v
  pop.v.v local.i
)";
  }
  text += R"(  push.e 0
  conv.e.v
  pop.v.v local.bits
)";
  int label = 0;
  for (const char* kind : {"lt", "le", "eq", "ne", "ge", "gt"}) {
    for (const char* branch : {"bt", "bf"}) {
      const std::string skip = "s" + std::to_string(label++);
      std::string test = compare;
      test.replace(test.find("KIND"), 4, kind);
      text += "  push.v local.bits\n  push.e 2\n  mul.e.v\n  pop.v.v local.bits\n" + test + "  " + branch + " " +
              skip + "\n  push.v local.bits\n  push.e 1\n  add.e.v\n  pop.v.v local.bits\n" + skip + ":\n";
    }
  }
  return text + "  push.v local.bits\n  ret.v\n";
}

TEST_F(VmFastForms, FusedComparesTakeTheEpsilonBandAsTheHandlers) {
  struct Form {
    const char* name;
    const char* compare;
  };
  const Form forms[] = {
      {"localConst", "  push.v local.x\n  push.e 3\n  set.e.v KIND\n"},
      {"argConst", "  push.v args.argument0\n  push.d 3.0\n  set.d.v KIND\n"},
      {"locals", "  push.v local.x\n  push.v local.y\n  set.v.v KIND\n"},
      {"localArg", "  push.v local.x\n  push.v args.argument1\n  set.v.v KIND\n"},
      {"topLocal", "  push.v args.argument0\n  push.v local.y\n  set.v.v KIND\n"},
      {"elemLocal", "  push.v local.i\n  conv.v.i\n  push.v local.a[]\n  push.v local.y\n  set.v.v KIND\n"},
  };
  std::string source;
  for (const Form& form : forms) source += CompareScript(form.name, form.compare);
  Load(source.c_str());
  // Within the epsilon of 3 (and of each other) and just beyond it, both sides.
  const std::vector<RValue> nearThree = {Num(3 + 5e-6), Num(3 - 5e-6), Num(3 + 2e-5), Num(3 - 2e-5)};
  for (const Form& form : forms) ExpectSameInBothLoops(form.name, nearThree);
  // 3 + 5e-6 against 3: within the band, so equal: lt no, le yes, eq yes,
  // ne no, ge yes, gt no. A bit is set where its branch was not taken: each
  // kind gives the bits (bt, bf) = (not r, r) for its answer r.
  const Outcome o = RunIn(false, "locals", {Num(3 + 5e-6), Num(3)});
  EXPECT_TRUE(o.errors.empty()) << Describe(o);
  EXPECT_EQ(o.result, Show(Num(0b10'01'01'10'01'10)));
}

TEST_F(VmFastForms, ConversionsConstantsAndStringLocalsMatchTheHandlers) {
  Load(kConversions);
  ExpectSameInBothLoops("conv");
  const Outcome o = RunIn(false, "conv", {Num(2.75), Num(1.25)});
  EXPECT_TRUE(o.errors.empty()) << Describe(o);
  EXPECT_EQ(o.result, Show(Num(2 * (2 + 1.25 + 5 + 0.5 + 1))));
}

// A switch on a text: each case's copy of the subject compared with the
// case's text, the subject dropped by the case taken (a text or any other
// kind); the third case is written with bf, as a compiler may.
constexpr const char* kTextSwitch = R"(
.script textswitch 2 0
  push.v args.argument0
  dup.v
  push.s "idle"
  conv.s.v
  set.v.v eq
  bt idle
  dup.v
  push.s "run"
  conv.s.v
  set.v.v eq
  bt run
  dup.v
  push.s "jump"
  conv.s.v
  set.v.v ne
  bf jump
  popz.v
  push.e 4
  conv.e.v
  ret.v
idle:
  popz.v
  push.e 1
  conv.e.v
  ret.v
run:
  popz.v
  push.e 2
  conv.e.v
  ret.v
jump:
  popz.v
  push.e 3
  conv.e.v
  ret.v
)";

TEST_F(VmFastForms, TextSwitchesMatchTheHandlers) {
  Load(kTextSwitch);
  RValue run = testvalues::Str("run");
  RValue jump = testvalues::Str("jump");
  RValue other = testvalues::Str("idler");
  RValue idle = testvalues::Str("idle");  // made at run time: not the table's record of the text
  ExpectSameInBothLoops("textswitch", {run, jump, other, idle});
  EXPECT_EQ(RunIn(false, "textswitch", {idle, Num(0)}).result, Show(Num(1)));
  EXPECT_EQ(RunIn(false, "textswitch", {run, Num(0)}).result, Show(Num(2)));
  EXPECT_EQ(RunIn(false, "textswitch", {jump, Num(0)}).result, Show(Num(3)));
  EXPECT_EQ(RunIn(false, "textswitch", {other, Num(0)}).result, Show(Num(4)));
  for (RValue* text : {&run, &jump, &other, &idle}) {
    EXPECT_EQ(text->str->refCount.load(), 1) << "every copy the cases took is released";
    RValue_Free(text);
  }
}

// A switch: the subject copied (dup.v) for each case and compared where it
// is, on equality taken by a bt (one record), and on a test of another kind
// (the copy and the compare apart); the case taken drops the subject, the
// default returns it. A text case compares the text copies as the handlers do.
constexpr const char* kSwitch = R"(
.script sw 2 0
  push.v args.argument0
  dup.v
  push.e 3
  set.e.v eq
  bt three
  dup.v
  push.d 7.5
  set.d.v eq
  bt seven
  dup.v
  push.s "ab"
  conv.s.v
  set.v.v eq
  bt text
  dup.v
  push.e 0
  set.e.v ne
  bt other
  popz.v
  push.e 100
  conv.e.v
  ret.v
three:
  popz.v
  push.e 3
  conv.e.v
  ret.v
seven:
  popz.v
  push.e 7
  conv.e.v
  ret.v
text:
  popz.v
  push.e 11
  conv.e.v
  ret.v
other:
  ret.v
)";

TEST_F(VmFastForms, SwitchCasesMatchTheHandlers) {
  Load(kSwitch);
  RValue text = testvalues::Str("ab");
  RValue other = testvalues::Str("cd");
  ExpectSameInBothLoops("sw", {text, other, Num(3 + 5e-6), Num(3 + 2e-5)});
  EXPECT_EQ(text.str->refCount.load(), 1) << "every copy of the subject is released";
  EXPECT_EQ(other.str->refCount.load(), 1) << "every copy of the subject is released";
  struct Case {
    RValue subject;
    RValue result;
  };
  const Case cases[] = {{Num(3), Num(3)},        {Num(3 + 5e-6), Num(3)}, {Num(7.5), Num(7)}, {text, Num(11)},
                        {Num(0), Num(100)},      {Num(-2), Num(-2)}};
  for (const Case& c : cases) {
    const Outcome o = RunIn(false, "sw", {c.subject, Num(0)});
    EXPECT_TRUE(o.errors.empty()) << Describe(o);
    EXPECT_EQ(o.result, Show(c.result)) << Show(c.subject);
  }
  const Outcome o = RunIn(false, "sw", {other, Num(0)});
  EXPECT_EQ(o.result, Show(other));
  RValue_Free(&other);
  RValue_Free(&text);
}

// The raw booleans of compares combined (and, or, xor, not), made values and
// back (conv.b.v, conv.v.b), and a value negated; kinds other than numbers and
// booleans take the handlers (a text negated, undefined made a boolean).
constexpr const char* kBooleans = R"(
.script logic 2 0
  push.v args.argument0
  push.e 3
  set.e.v lt
  push.v args.argument1
  push.e 0
  set.e.v ge
  and.b.b
  push.v args.argument0
  push.v args.argument1
  set.v.v eq
  or.b.b
  push.v args.argument0
  push.e 0
  set.e.v ne
  xor.b.b
  not.b
  conv.b.v
  push.e 2
  mul.e.v
  push.v args.argument0
  conv.v.b
  conv.b.v
  push.e 4
  mul.e.v
  add.v.v
  push.v args.argument1
  neg.v
  push.v args.argument1
  conv.v.b
  bf last
  push.e 8
  add.e.v
last:
  add.v.v
  ret.v

.script truth 2 1
  push.v args.argument0
  pop.v.v local.f
  push.e 0
  conv.e.v
  push.v local.f
  conv.v.b
  bt yes
  push.e 1
  add.e.v
yes:
  push.v local.f
  conv.v.b
  bf no
  push.e 10
  add.e.v
no:
  ret.v

.script boolvalue 2 0
  push.v args.argument0
  push.v args.argument1
  set.v.v lt
  conv.b.v
  ret.v
)";

TEST_F(VmFastForms, BooleansAndNegationMatchTheHandlers) {
  Load(kBooleans);
  RValue text = testvalues::Str("1");
  ExpectSameInBothLoops("logic", {text, Num(0.5), Num(0.75), Num(-0.0)});
  RValue_Free(&text);
  // not(((a < 3 and b >= 0) or a == b) xor a != 0) * 2 + (a > 0.5) * 4 - b
  // (+ 8 when b > 0.5).
  ExpectNumberResults({
      {"logic", 2, 1, 2 + 4 - 1 + 8},  // (T and T) or F = T; xor T = F; not = T
      {"logic", 5, 1, 0 + 4 - 1 + 8},  // (F and T) or F = F; xor T = T; not = F
      {"logic", 0, 0, 0 + 0 - 0},      // (T and T) or T = T; xor F = T; not = F
      {"logic", 5, 5, 2 + 4 - 5 + 8},  // F or T = T; xor T = F; not = T
      {"logic", 0.5, -3, 0 + 0 + 3},   // (T and F) or F = F; xor T = T; not = F; 0.5 is not above 0.5
  });
  // A local's truth taken by a bt, then by a bf: above 0.5 is true.
  ExpectSameInBothLoops("truth", {text, Num(0.5), Num(0.75)});
  for (const auto& [value, result] : {std::pair{Num(1), 10.0}, {Num(0), 1.0}, {Num(0.5), 1.0}, {Num(0.75), 10.0},
                                      {Bool(1), 10.0}}) {
    EXPECT_EQ(RunIn(false, "truth", {value, Num(0)}).result, Show(Num(result))) << Show(value);
  }
  ExpectSameInBothLoops("boolvalue");
  EXPECT_EQ(RunIn(false, "boolvalue", {Num(1), Num(2)}).result, Show(Bool(1)));
  EXPECT_EQ(RunIn(false, "boolvalue", {Num(2), Num(1)}).result, Show(Bool(0)));
}

// A compound assignment to an element of a local array (a[i] += 10): the
// index kept (dup.i) for the store below the sum (pop.i.v); and a pop.i.v on
// its own, which stores at the index (one past the end grows the array) or,
// for a text or a far index, takes the handler.
constexpr const char* kCompoundElements = R"(
.script compound 2 1
  push.e 2
  conv.e.v
  push.i 0
  pop.v.v local.a[]
  push.e 5
  conv.e.v
  push.i 1
  pop.v.v local.a[]
  push.v args.argument1
  conv.v.i
  dup.i
  push.v local.a[]
  push.v args.argument0
  add.v.v
  pop.i.v local.a[]
  push.i 0
  push.v local.a[]
  push.i 1
  push.v local.a[]
  push.e 100
  mul.e.v
  add.v.v
  ret.v

.script popi 2 1
  push.e 2
  conv.e.v
  push.i 0
  pop.v.v local.a[]
  push.v args.argument1
  conv.v.i
  push.v args.argument0
  pop.i.v local.a[]
  push.v local.a
  call array_length 1
  push.e 1000
  mul.e.v
  push.v args.argument1
  conv.v.i
  push.v local.a[]
  add.v.v
  ret.v
)";

TEST_F(VmFastForms, CompoundElementAssignmentsMatchTheHandlers) {
  Load(kCompoundElements);
  RValue text = testvalues::Str("ab");
  ExpectSameInBothLoops("compound", {text, Num(1), Num(-1)});
  ExpectSameInBothLoops("popi", {text, Num(1), Num(2), Num(-1)});
  GC_Collect();  // the arrays the text was stored into are the collector's to free
  EXPECT_EQ(text.str->refCount.load(), 1) << "every copy of the text is released";
  RValue_Free(&text);
  ExpectNumberResults({
      {"compound", 10, 1, 2 + 1500},  // a[1] = 5 + 10
      {"compound", 10, 0, 12 + 500},  // a[0] = 2 + 10
      {"popi", 7, 0, 1000 + 7},       // a[0] = 7
      {"popi", 7, 1, 2000 + 7},       // a[1] = 7: one past the end
  });
}

// pushloc reads a local as push.v does, alone and in the fused runs; an
// unset local raises its own report.
constexpr const char* kPushLoc = R"(
.script pushloc 2 2
  push.v args.argument0
  pop.v.v local.x
  push.v args.argument1
  pop.v.v local.y
  pushloc x
  push.e 2
  mul.e.v
  pushloc y
  add.v.v
  pushloc x
  push.e 3
  set.e.v lt
  bf done
  push.e 1
  add.e.v
done:
  ret.v

.script pushlocunset 2 2
  push.v args.argument0
  pop.v.v local.x
  pushloc y
  pushloc x
  add.v.v
  ret.v
)";

TEST_F(VmFastForms, PushLocMatchesTheHandlers) {
  Load(kPushLoc);
  RValue text = testvalues::Str("ab");
  ExpectSameInBothLoops("pushloc", {text});
  ExpectSameInBothLoops("pushlocunset", {text});
  RValue_Free(&text);
  // 2 * 2 + 10, plus 1 since 2 < 3; 5 * 2 + 10.
  EXPECT_EQ(RunIn(false, "pushloc", {Num(2), Num(10)}).result, Show(Num(15)));
  EXPECT_EQ(RunIn(false, "pushloc", {Num(5), Num(10)}).result, Show(Num(20)));
  const Outcome o = RunIn(false, "pushlocunset", {Num(2), Num(0)});
  ASSERT_EQ(o.errors.size(), 1u) << Describe(o);
  EXPECT_NE(o.errors[0].find("not set before reading it"), std::string::npos) << o.errors[0];
}

// Raw 4-byte integers: a repeat loop (the count kept by dup.i, tested and
// stepped with constants; its step, branch back and test one record), entered
// after an even and after an odd number of branches so that the message pump
// falls due on each of the two; wrapping sums and products, and compares with
// and without a branch after them.
constexpr const char* kRawIntegers = R"(
.script rep 2 1
  push.e 0
  conv.e.v
  pop.v.v local.s
  push.v args.argument1
  push.e 0
  set.e.v lt
  bf count
  b count
count:
  push.v args.argument0
  conv.v.i
top:
  dup.i
  push.e 0
  set.e.i le
  bt done
  push.v local.s
  push.v args.argument1
  add.v.v
  pop.v.v local.s
  push.e 1
  sub.e.i
  b top
done:
  popz.i
  push.v local.s
  ret.v

.script intarith 2 0
  push.v args.argument0
  conv.v.i
  push.i 2147483647
  add.i.i
  push.e 3
  mul.e.i
  push.v args.argument1
  conv.v.i
  sub.i.i
  dup.i
  push.i 100
  set.i.i gt
  bf small
  push.e 1000
  add.e.i
small:
  conv.i.v
  ret.v

.script intcmp 2 0
  push.v args.argument0
  conv.v.i
  push.v args.argument1
  conv.v.i
  set.i.i lt
  conv.b.v
  push.v args.argument0
  conv.v.i
  push.e 3
  set.e.i ge
  conv.b.v
  push.e 2
  mul.e.v
  add.v.v
  push.v args.argument0
  conv.v.i
  push.e 3
  set.e.i eq
  bt three
  ret.v
three:
  push.e 4
  add.e.v
  ret.v
)";

TEST_F(VmFastForms, RawIntegersMatchTheHandlers) {
  Load(kRawIntegers);
  ExpectSameInBothLoops("rep", {Num(1), Num(4), Num(-1)});
  const std::vector<RValue> more = {Num(2147483647), Num(-2147483648.0), Num(1), Num(4)};
  for (const char* script : {"intarith", "intcmp"}) ExpectSameInBothLoops(script, more);
  ExpectNumberResults({
      {"rep", 7, 1.5, 7 * 1.5},
      {"rep", 0, 1, 0},
      {"rep", -3, 1, 0},
      {"intarith", 1, 0, -2147483648.0},  // 1 + (2^31 - 1) wraps, times 3 wraps
      {"intarith", 2, 5, -2147482650},
      {"intarith", -100, -50, -2147482901},
      {"intcmp", 2, 5, 1},
      {"intcmp", 3, 1, 2 + 4},
      {"intcmp", 9, 1, 2},
  });
}

// array_length of a local read where it is: five elements filled, then summed
// in a loop bounded by the array's length; and of a local holding the argument
// (no array: the call).
constexpr const char* kLocalArrayLength = R"(
.script alen 2 4
  push.v args.argument0
  pop.v.v local.x
  push.e 0
  conv.e.v
  pop.v.v local.i
grow:
  push.v local.i
  push.e 5
  set.e.v lt
  bf sum
  push.v local.i
  push.v local.i
  conv.v.i
  pop.v.v local.a[]
  push.v local.i
  push.e 1
  add.e.v
  pop.v.v local.i
  b grow
sum:
  push.e 0
  conv.e.v
  pop.v.v local.s
  push.e 0
  conv.e.v
  pop.v.v local.i
next:
  push.v local.i
  push.v local.a
  call array_length 1
  set.v.v lt
  bf done
  push.v local.s
  push.v local.i
  conv.v.i
  push.v local.a[]
  add.v.v
  pop.v.v local.s
  push.v local.i
  push.e 1
  add.e.v
  pop.v.v local.i
  b next
done:
  push.v local.s
  push.e 10
  mul.e.v
  push.v local.x
  call array_length 1
  add.v.v
  ret.v
)";

TEST_F(VmFastForms, ALocalArraysLengthMatchesTheHandlers) {
  Load(kLocalArrayLength);
  RValue array = testvalues::Arr(Array_Create());
  ExpectSameInBothLoops("alen", {array});
  // The five elements' sum (0 + 1 + 2 + 3 + 4) times 10, plus the length of
  // the argument's local: 0 for a number or an empty array.
  EXPECT_EQ(RunIn(false, "alen", {Num(5), Num(1)}).result, Show(Num(100)));
  EXPECT_EQ(RunIn(false, "alen", {array, Num(1)}).result, Show(Num(100)));
  RValue_Free(&array);
}

// A local's remainder by a whole constant taken as an index (a[i mod 5]):
// the integer remainder as it is, or for any other dividend (a fraction, one
// past 2^31, NaN, a text) the records one by one; a negative remainder is an
// index out of range.
constexpr const char* kModuloIndex = R"(
.script modindex 2 2
  push.e 10
  conv.e.v
  push.i 0
  pop.v.v local.a[]
  push.e 11
  conv.e.v
  push.i 1
  pop.v.v local.a[]
  push.e 12
  conv.e.v
  push.i 2
  pop.v.v local.a[]
  push.e 13
  conv.e.v
  push.i 3
  pop.v.v local.a[]
  push.e 14
  conv.e.v
  push.i 4
  pop.v.v local.a[]
  push.v args.argument0
  pop.v.v local.i
  push.v local.i
  push.e 5
  mod.e.v
  conv.v.i
  push.v local.a[]
  ret.v
)";

TEST_F(VmFastForms, RemaindersAsIndicesMatchTheHandlers) {
  Load(kModuloIndex);
  RValue text = testvalues::Str("7");
  ExpectSameInBothLoops("modindex", {text, Num(2147483650.0), Num(-0.0), Num(12.5), Num(-3)});
  RValue_Free(&text);
  ExpectNumberResults({
      {"modindex", 7, 0, 12},
      {"modindex", 12.5, 0, 12},  // 2.5 truncated
      {"modindex", 2147483650.0, 0, 10},
      {"modindex", 1e9 + 4, 0, 14},
  });
  const Outcome o = RunIn(false, "modindex", {Num(-3), Num(0)});
  EXPECT_FALSE(o.errors.empty()) << "-3 mod 5 is -3, no index of the array: " << Describe(o);
}

TEST_F(VmFastForms, LocalArrayElementsMatchTheHandlers) {
  Load(kArrays);
  ExpectSameInBothLoops("elems");
}

// Stores into an array that came from elsewhere and is still shared: in
// range and just past the end (where the array has room), by a local index
// and by a constant one. The first store copies the array.
constexpr const char* kSharedArray = R"(
.script byLocal 2 2
  push.v args.argument0
  pop.v.v local.a
  push.v args.argument1
  pop.v.v local.k
  push.e 7
  conv.e.v
  push.v local.k
  conv.v.i
  pop.v.v local.a[]
  push.v local.k
  conv.v.i
  push.v local.a[]
  ret.v
.script byConstant 2 1
  push.v args.argument0
  pop.v.v local.a
  push.e 7
  conv.e.v
  push.e 2
  pop.v.v local.a[]
  push.e 8
  conv.e.v
  push.e 0
  pop.v.v local.a[]
  push.e 2
  push.v local.a[]
  push.e 0
  push.v local.a[]
  add.v.v
  ret.v
)";

TEST_F(VmFastForms, StoresIntoASharedArrayCopyItFirst) {
  Load(kSharedArray);
  struct Case {
    const char* script;
    double index;
    double result;
  };
  for (const Case& c : {Case{"byLocal", 0, 7}, Case{"byLocal", 2, 7}, Case{"byConstant", 0, 15}}) {
    for (const bool debugger : {false, true}) {
      // Two elements with room for two more, made by another owner.
      RValue held = Undef();
      const double reals[] = {1, 2, 0, 0};
      Array_SetReals(&held, 4, reals);
      held.arr->length = 2;
      held.arr->ownerToken = 1;
      const Outcome o = RunIn(debugger, c.script, {held, Num(c.index)});
      const std::string where = std::string(c.script) + " " + std::to_string(c.index) + (debugger ? " debugger" : "");
      EXPECT_TRUE(o.errors.empty()) << Describe(o);
      EXPECT_EQ(o.result, Show(Num(c.result))) << where;
      EXPECT_EQ(held.arr->length, 2) << where;
      EXPECT_EQ(held.arr->items[0].real, 1) << where;
      RValue_Free(&held);
    }
  }
}

// Locals as indices of a local array, read, stored and stored at the local
// plus a constant: the index is the argument's truncation, which may be
// negative, past the end, NaN or outside the int32 range.
constexpr const char* kLocalIndices = R"(
.script byLocal 2 3
  push.e 9
  conv.e.v
  push.e 3
  pop.v.v local.a[]
  push.e 4
  conv.e.v
  push.e 2
  pop.v.v local.a[]
  push.v args.argument1
  pop.v.v local.k
  push.v args.argument0
  pop.v.v local.r
  push.v local.r
  push.v local.k
  conv.v.i
  pop.v.v local.a[]
  push.v local.r
  push.e 2
  mul.e.v
  push.v local.k
  push.e 1
  add.e.v
  conv.v.i
  pop.v.v local.a[]
  push.v local.k
  conv.v.i
  push.v local.a[]
  push.v local.k
  push.e 1
  sub.e.v
  conv.v.i
  push.v local.a[]
  add.v.v
  push.e 3
  push.v local.a[]
  add.v.v
  ret.v
)";

// A local and an element of a local array by a local index, added,
// subtracted or multiplied and stored into a local (`y = t * a[i]`), with
// the first argument below them on the stack: the element and the first
// operand are the first argument or constants, and so is the last index;
// the first store in the loop goes over the second argument, the last over
// the array.
constexpr const char* kElementOperators = R"(
.script elemops 2 8
  push.d 2.5
  conv.d.v
  push.e 0
  pop.v.v local.a[]
  push.v args.argument0
  push.e 1
  pop.v.v local.a[]
  push.e -4
  conv.e.v
  push.e 2
  pop.v.v local.a[]
  push.v args.argument1
  pop.v.v local.s
  push.v args.argument0
  pop.v.v local.y
  push.e 0
  conv.e.v
  pop.v.v local.z
  push.v local.y
  push.v local.y
  push.v local.z
  conv.v.i
  push.v local.a[]
  add.v.v
  pop.v.v local.u
  push.e 0
  conv.e.v
  pop.v.v local.i
top:
  push.v local.i
  push.e 3
  set.e.v lt
  bf done
  push.v local.y
  push.v local.i
  conv.v.i
  push.v local.a[]
  add.v.v
  pop.v.v local.s
  push.v local.s
  push.v local.i
  conv.v.i
  push.v local.a[]
  sub.v.v
  pop.v.v local.t
  push.v local.t
  push.v local.i
  conv.v.i
  push.v local.a[]
  mul.v.v
  pop.v.v local.y
  push.v local.i
  push.e 1
  add.e.v
  pop.v.v local.i
  b top
done:
  push.v args.argument0
  pop.v.v local.k
  push.v local.y
  push.v local.k
  conv.v.i
  push.v local.a[]
  add.v.v
  pop.v.v local.y
  push.v local.y
  push.v local.z
  conv.v.i
  push.v local.a[]
  add.v.v
  pop.v.v local.a
  push.v local.u
  add.v.v
  push.v local.a
  add.v.v
  ret.v
)";

TEST_F(VmFastForms, LocalsWithElementsStoredMatchTheHandlers) {
  Load(kElementOperators);
  RValue text = testvalues::Str("ab");
  ExpectSameInBothLoops("elemops", {text});
  for (const bool debugger : {false, true}) {
    const auto held = text.str->refCount.load();
    const Outcome o = RunIn(debugger, "elemops", {Num(2), text});
    EXPECT_TRUE(o.errors.empty()) << Describe(o);
    EXPECT_EQ(text.str->refCount.load(), held) << "the store over the text let it go; debugger " << debugger;
  }
  RValue_Free(&text);
  // y = 2 and u = 2 + 2.5; y through 2.5, 2 and -4 as (y + e - e) * e: 5, 10,
  // -40; then -40 + a[2], and that plus a[0]; the sum 2 + u + a.
  ExpectNumberResults({{"elemops", 2, 2, -35}});
}

TEST_F(VmFastForms, LocalsAsArrayIndicesMatchTheHandlers) {
  Load(kLocalIndices);
  // 2^32 + 2 truncates to no int32 index; wrapped to 32 bits it would be 2.
  ExpectSameInBothLoops("byLocal", {Num(4294967298.0), Num(-4294967294.0)});
  // a[2] = 7.5, a[3] = 15; then a[2] + a[1] (0, filled when a[3] was
  // first stored) + a[3].
  const Outcome o = RunIn(false, "byLocal", {Num(7.5), Num(2.5)});
  EXPECT_TRUE(o.errors.empty()) << Describe(o);
  EXPECT_EQ(o.result, Show(Num(7.5 + 0 + 15)));
}

TEST_F(VmFastForms, FusedRunsMatchTheHandlers) {
  Load(kRuns);
  ExpectSameInBothLoops("runs");
  const Outcome o = RunIn(false, "runs", {Num(2), Num(1)});
  EXPECT_TRUE(o.errors.empty()) << Describe(o);
  // bits: 2 < 1 no, 2 >= 1 (no 2), 2 <= 2.5 (4), 1 == 3 no (8); x = 1,
  // z = 1/3 - 1 + 1, a[1] = 20.5, x = 0, then a[1] = x - y.
  EXPECT_EQ(o.result, Show(Num(20.5 + 1.0 / 3 + 12 + 0 + (0 - 1))));
}

// Three and four locals pushed as a call's arguments, one of them each
// argument in turn (a text or an array takes the pushes' own records), and a
// branch that lands on a run of three with the fourth beneath.
constexpr const char* kLocalArguments = R"(
.script digits 4 0
  push.v args.argument0
  push.e 1000
  mul.e.v
  push.v args.argument1
  push.e 100
  mul.e.v
  add.v.v
  push.v args.argument2
  push.e 10
  mul.e.v
  add.v.v
  push.v args.argument3
  add.v.v
  ret.v
.script tens 3 0
  push.v args.argument0
  push.e 100
  mul.e.v
  push.v args.argument1
  push.e 10
  mul.e.v
  add.v.v
  push.v args.argument2
  add.v.v
  ret.v
.script argruns 2 4
  push.v args.argument0
  pop.v.v local.p
  push.v args.argument1
  pop.v.v local.q
  push.e 3
  conv.e.v
  pop.v.v local.r
  push.e 4
  conv.e.v
  pop.v.v local.t
  push.v local.t
  push.v local.r
  push.v local.q
  push.v local.p
  call digits 4
  push.v local.t
  push.v local.p
  push.v local.q
  call tens 3
  add.v.v
  push.v local.p
  push.e 0
  set.e.v gt
  bf low
  push.v local.q
  b joined
low:
  push.v local.p
joined:
  push.v local.t
  push.v local.r
  push.v local.q
  call digits 4
  add.v.v
  ret.v
)";

TEST_F(VmFastForms, LocalsPushedAsArgumentsMatchTheHandlers) {
  Load(kLocalArguments);
  RValue text = testvalues::Str("ab");
  RValue array = testvalues::Arr(Array_Create());
  ExpectSameInBothLoops("argruns", {text, array});
  RValue_Free(&array);
  RValue_Free(&text);
  // digits(p, q, 3, 4) + tens(q, p, 4) + digits(q, 3, 4, p > 0 ? q : p)
  const Outcome o = RunIn(false, "argruns", {Num(1), Num(2)});
  EXPECT_TRUE(o.errors.empty()) << Describe(o);
  EXPECT_EQ(o.result, Show(Num(1234 + 214 + 2342)));
}

// An element of an argument's array by an index from the other argument:
// numbers, a text, an index out of range or not a number, and an argument
// that is no array, each as the handlers read it.
constexpr const char* kArgumentElements = R"(
.script argelem 2 0
  push.v args.argument1
  conv.v.i
  push.v args.argument0[]
  push.v args.argument1
  conv.v.i
  push.v args.argument0[]
  add.v.v
  ret.v
)";

TEST_F(VmFastForms, ArgumentArrayElementsMatchTheHandlers) {
  Load(kArgumentElements);
  RValue array = Undef();
  const double reals[] = {1.5, 2.5, 4};
  Array_SetReals(&array, 3, reals);
  RValue text = testvalues::Str("ab");
  RValue_Assign(&array.arr->items[2], &text);
  ExpectSameInBothLoops("argelem", {array, text, Num(2)});
  const Outcome o = RunIn(false, "argelem", {array, Num(1)});
  EXPECT_TRUE(o.errors.empty()) << Describe(o);
  EXPECT_EQ(o.result, Show(Num(5)));
  EXPECT_EQ(RunIn(false, "argelem", {array, Num(2)}).result, Show(testvalues::Str("abab")));
  RValue_Free(&array);
  GC_Collect();  // the array holding the text is the collector's to free
  EXPECT_EQ(text.str->refCount.load(), 1) << "every copy the reads took is released";
  RValue_Free(&text);
}

// Runs of two, three and four local pushes that hold structs beside numbers
// (a call's arguments): each callee reads the members of the structs it was
// given, so an argument pushed out of order or not at all shows.
constexpr const char* kStructArguments = R"(
.script two 2 0
  push.v args.argument0
  push.v target.m
  push.e 10
  mul.e.v
  push.v args.argument1
  add.v.v
  ret.v
.script three 3 0
  push.v args.argument0
  push.v target.m
  push.e 100
  mul.e.v
  push.v args.argument1
  push.e 10
  mul.e.v
  add.v.v
  push.v args.argument2
  push.v target.m
  add.v.v
  ret.v
.script four 4 0
  push.v args.argument3
  push.v args.argument2
  push.v args.argument1
  call three 3
  push.v args.argument0
  push.v target.m
  push.e 1000
  mul.e.v
  add.v.v
  ret.v
.script mixed 3 3
  push.v args.argument0
  pop.v.v local.s
  push.v args.argument1
  pop.v.v local.n
  push.v args.argument2
  pop.v.v local.t
  push.v local.n
  push.v local.s
  call two 2
  push.v local.t
  push.v local.n
  push.v local.s
  call three 3
  add.v.v
  push.v local.t
  push.v local.n
  push.v local.s
  push.v local.t
  call four 4
  add.v.v
  ret.v
)";

TEST_F(VmFastForms, StructsPushedAsArgumentsMatchTheHandlers) {
  Load(kStructArguments);
  RValue first{};
  RValue_NewStruct(&first);
  first.obj->AddReal("m", 1);
  RValue second{};
  RValue_NewStruct(&second);
  second.obj->AddReal("m", 2);
  ExpectSameInBothLoops("mixed", {first, Num(3), second});
  // two(s, n) + three(s, n, t) + four(t, s, n, t):
  // (10 + 3) + (100 + 30 + 2) + (2000 + (100 + 30 + 2))
  const Outcome o = RunIn(false, "mixed", {first, Num(3), second});
  EXPECT_TRUE(o.errors.empty() && o.raised.empty()) << Describe(o);
  EXPECT_EQ(o.result, Show(Num(13 + 132 + 2132)));
}

TEST_F(VmFastForms, StoresOfTwoLocalsMatchTheHandlers) {
  Load(kLocalStores);
  ExpectSameInBothLoops("stores");
  // t = 2 - 5, u = t * 5 / 2, w = u + t - 1.
  const Outcome o = RunIn(false, "stores", {Num(2), Num(5)});
  EXPECT_TRUE(o.errors.empty()) << Describe(o);
  EXPECT_EQ(o.result, Show(Num(-3 - 7.5 + (-7.5 - 3 - 1))));
  // 9 > 5: w gains 100.
  const Outcome greater = RunIn(false, "stores", {Num(9), Num(5)});
  const double u = 4.0 * 5 / 9;
  EXPECT_EQ(greater.result, Show(Num(4 + u + (u + 4 - 1 + 100))));
}

// A store read back at once runs as one record: over nothing (a new or a
// reused container), over a number and over a string, entered by a branch at
// the read alone, and with a value beneath that the call after it takes.
// keep(x, y) = pick(x, y) + y + x = y + y + x; kinds other than plain numbers
// go through the store's own record.
constexpr const char* kStoreThenRead = R"(
.script pick 2 0
  push.v args.argument1
  ret.v
.script keep 2 4
  push.e 0
  conv.e.v
  pop.v.v local.n
  push.s "held"
  conv.s.v
  pop.v.v local.b
  push.v args.argument0
  pop.v.v local.a
again:
  push.v local.a
  pop.v.v local.c
  push.v args.argument1
  pop.v.v local.b
  push.v local.b
  pop.v.v local.a
  push.v local.n
  push.e 1
  add.e.v
  pop.v.v local.n
  push.v local.n
  push.e 2
  set.e.v lt
  bt again
  push.v local.c
  push.v args.argument0
  pop.v.v local.c
  push.v local.c
  call pick 2
  push.v local.b
  add.v.v
  push.v local.c
  add.v.v
  ret.v
)";

TEST_F(VmFastForms, StoresReadBackAtOnceMatchTheHandlers) {
  Load(kStoreThenRead);
  RValue text = testvalues::Str("ab");
  ExpectSameInBothLoops("keep", {text});
  const Outcome numbers = RunIn(false, "keep", {Num(2), Num(5)});
  EXPECT_TRUE(numbers.errors.empty()) << Describe(numbers);
  EXPECT_EQ(numbers.result, Show(Num(12)));
  const Outcome strings = RunIn(false, "keep", {text, text});
  EXPECT_TRUE(strings.errors.empty()) << Describe(strings);
  EXPECT_EQ(strings.result, Show(testvalues::Str("ababab")));
  RValue_Free(&text);
}

TEST_F(VmFastForms, StructMembersMatchTheHandlers) {
  Load(kMembers);
  ExpectSameInBothLoops("members");
  const Outcome o = RunIn(false, "members", {Num(2), Num(10)});
  EXPECT_TRUE(o.errors.empty()) << Describe(o);
  // y was given argument0 over argument1.
  EXPECT_EQ(o.result, Show(Num(2 + 2 + 3 + 5)));
  const Outcome missing = RunIn(false, "members", {Num(3), Num(10)});
  ASSERT_EQ(missing.errors.size(), 1u) << Describe(missing);
}

// Two members whose slots share their home cell in the eight-cell member map
// of a small struct (the first script names them eight slots apart): read
// from a struct in a local, stored into, and read from a struct on the stack.
// Weights tell the members apart, so taking one member's cell for the other
// shows in the result.
constexpr const char* kSharedHome = R"(
.script names 0 1
  push.v local.o
  push.v target.home_a
  popz.v
  push.v local.o
  push.v target.home_f1
  popz.v
  push.v local.o
  push.v target.home_f2
  popz.v
  push.v local.o
  push.v target.home_f3
  popz.v
  push.v local.o
  push.v target.home_f4
  popz.v
  push.v local.o
  push.v target.home_f5
  popz.v
  push.v local.o
  push.v target.home_f6
  popz.v
  push.v local.o
  push.v target.home_f7
  popz.v
  push.v local.o
  push.v target.home_b
  popz.v
  exit
.script shared 2 1
  push.v args.argument1
  push.s "home_b"
  conv.s.v
  push.v args.argument0
  push.s "home_a"
  conv.s.v
  call @@NewObject@@ 4
  pop.v.v local.o
  push.v local.o
  push.v target.home_a
  push.e 100
  mul.e.v
  push.v local.o
  push.v target.home_b
  add.v.v
  push.e 7
  conv.e.v
  push.v local.o
  pop.v.v target.home_b
  push.v local.o
  push.v target.home_b
  push.e 1000
  mul.e.v
  add.v.v
  push.v local.o
  push.v target.home_a
  push.e 10000
  mul.e.v
  add.v.v
  push.v args.argument1
  push.s "home_b"
  conv.s.v
  push.v args.argument0
  push.s "home_a"
  conv.s.v
  call @@NewObject@@ 4
  push.v target.home_b
  push.e 10
  mul.e.v
  add.v.v
  ret.v
)";

TEST_F(VmFastForms, MembersSharingAHomeCellKeepTheirOwnValues) {
  Load(kSharedHome);
  ASSERT_EQ(Variable_SlotForName(kMemberScopeKind, "home_b") - Variable_SlotForName(kMemberScopeKind, "home_a"), 8);
  for (const bool debugger : {false, true}) {
    const Outcome o = RunIn(debugger, "shared", {Num(2), Num(3)});
    EXPECT_TRUE(o.errors.empty()) << Describe(o);
    EXPECT_EQ(o.result, Show(Num(200 + 3 + 7000 + 20000 + 30))) << "debugger " << debugger;
  }
}

// A member store or read clears the array index error that an earlier failed
// index left: the store of a struct held by a local, and of one on the stack;
// in a with-block over a struct, a read of self's member, a store, a store
// that makes the member, an update by a constant and a compare with one.
constexpr const char* kMemberStoresClear = R"(
.script store_local 0 1
  push.e 1
  conv.e.v
  push.s "x"
  conv.s.v
  call @@NewObject@@ 2
  pop.v.v local.o
  push.e 2
  conv.e.v
  push.v local.o
  pop.v.v target.x
  push.v local.o
  push.v target.x
  ret.v
.script store_top 0 1
  push.e 3
  conv.e.v
  push.e 1
  conv.e.v
  push.s "x"
  conv.s.v
  call @@NewObject@@ 2
  pop.v.v target.x
  push.e 4
  conv.e.v
  ret.v
)";

// A script that makes o = {x: 1} and runs `body` in a with-block over it,
// then returns its local n (0 unless the body sets it).
std::string WithBlockScript(const char* name, const char* body) {
  return std::string(".script ") + name + R"( 0 2
  push.e 1
  conv.e.v
  push.s "x"
  conv.s.v
  call @@NewObject@@ 2
  pop.v.v local.o
  push.e 0
  conv.e.v
  pop.v.v local.n
  push.v local.o
  push.i -9
  pushenv out
in:
)" + body + R"(out:
  popenv in
  push.v local.n
  ret.v
)";
}

TEST_F(VmFastForms, MemberStoresAndReadsClearAPendingIndexError) {
  const struct {
    const char* script;
    const char* body;  // of a with-block over a struct; none: a script of kMemberStoresClear
    double result;
  } cases[] = {
      {"store_local", nullptr, 2},
      {"store_top", nullptr, 4},
      {"self_read", "  push.v self.x\n  pop.v.v local.n\n", 1},
      {"self_store", "  push.e 5\n  conv.e.v\n  pop.v.v self.x\n", 0},
      {"self_new", "  push.e 5\n  conv.e.v\n  pop.v.v self.z\n", 0},
      {"self_update", "  push.v self.x\n  push.e 2\n  add.e.v\n  pop.v.v self.x\n", 0},
      {"self_compare",
       "  push.v self.x\n  push.e 3\n  set.e.v lt\n  bf out\n  push.e 7\n  conv.e.v\n  pop.v.v local.n\n", 7},
  };
  std::string source = kMemberStoresClear;
  for (const auto& c : cases) {
    if (c.body != nullptr) source += WithBlockScript(c.script, c.body);
  }
  Load(source);
  for (const auto& c : cases) {
    for (const bool debugger : {false, true}) {
      Array_SetIndexError(9, 3);
      const Outcome o = RunIn(debugger, c.script, {});
      EXPECT_TRUE(o.errors.empty()) << c.script << ": " << Describe(o);
      EXPECT_EQ(o.result, Show(Num(c.result))) << c.script;
      EXPECT_FALSE(g_ArrayIndexError.set) << c.script << " debugger " << debugger;
      EXPECT_EQ(g_ArrayIndexError.index, 0) << c.script << " debugger " << debugger;
    }
  }
}

// Whole globals (push.v, pushglb) and members of self and of other (a
// struct in a with-block, and one in a nested with-block) written and read
// back as each kind: a number over another kind and back, a string over a
// string, a struct over a struct, a value copied from one global to another
// and from a global into a member, and a write that creates a new member.
// Every read is printed.
constexpr const char* kScoped = R"(
.script scoped 2 2
  push.v args.argument0
  pop.v.v global.g
  push.v global.g
  call show_debug_message 1
  popz.v
  push.v args.argument1
  pop.v.v global.g
  pushglb g
  call show_debug_message 1
  popz.v
  push.v global.g
  pop.v.v global.h
  push.v global.h
  call show_debug_message 1
  popz.v
  push.e 1
  conv.e.v
  push.s "m"
  conv.s.v
  call @@NewObject@@ 2
  pop.v.v local.o
  push.e 2
  conv.e.v
  push.s "m"
  conv.s.v
  call @@NewObject@@ 2
  pop.v.v local.q
  push.v local.o
  push.i -9
  pushenv out
in:
  push.v self.m
  call show_debug_message 1
  popz.v
  push.v args.argument0
  pop.v.v self.m
  push.v self.m
  call show_debug_message 1
  popz.v
  push.v args.argument1
  pop.v.v self.m
  push.v self.m
  pop.v.v self.fresh
  push.v self.fresh
  call show_debug_message 1
  popz.v
  push.v global.g
  pop.v.v self.m
  push.v local.q
  push.i -9
  pushenv inner_out
inner:
  push.v other.m
  call show_debug_message 1
  popz.v
  push.v args.argument0
  pop.v.v other.m
  push.v self.m
  call show_debug_message 1
  popz.v
inner_out:
  popenv inner
  push.v self.m
  call show_debug_message 1
  popz.v
out:
  popenv in
  push.v local.o
  push.v target.m
  ret.v
)";

TEST_F(VmFastForms, GlobalsAndScopeMembersOfEachKindMatchTheHandlers) {
  Load(kScoped);
  RValue text = testvalues::Str("ab");
  RValue array{};
  array.arr = Array_Create();
  array.kind = kValueArray;
  RValue object{};
  RValue_NewStruct(&object);
  ExpectSameInBothLoops("scoped", {text, array, object});

  const Outcome o = RunIn(false, "scoped", {text, Num(3)});
  EXPECT_TRUE(o.errors.empty()) << Describe(o);
  EXPECT_EQ(o.result, Show(text));
  const std::vector<std::string> printed = {"ab\n", "3\n", "3\n", "1\n", "ab\n", "3\n", "3\n", "2\n", "ab\n"};
  EXPECT_EQ(o.printed, printed) << Describe(o);
  // Overwritten by numbers in both globals, and the structs gone with the
  // run's locals, the string is held by the test alone again.
  for (const bool debugger : {false, true}) {
    RunIn(debugger, "scoped", {text, text});
    RunIn(debugger, "scoped", {Num(1), Num(2)});
    GC_Update(kGCOldestGeneration);
    EXPECT_EQ(text.str->refCount.load(), 1) << (debugger ? "handlers" : "plain");
  }
  RValue_Free(&text);
}

// A loop up to an argument (its step, branch and test as one record) that
// counts the elements of a global array below a local: the bound, the
// element (the second argument among them) and the local take every kind.
constexpr const char* kArgumentBound = R"(
.script below 2 4
  push.e 3
  conv.e.v
  push.i 0
  pop.v.v global.a[]
  push.v args.argument1
  push.i 1
  pop.v.v global.a[]
  push.e -1
  conv.e.v
  push.i 2
  pop.v.v global.a[]
  push.v args.argument0
  pop.v.v local.p
  push.e 0
  conv.e.v
  pop.v.v local.n
  push.e 0
  conv.e.v
  pop.v.v local.j
top:
  push.v local.j
  push.v args.argument1
  set.v.v lt
  bf done
  push.v local.j
  push.e 3
  mod.e.v
  pop.v.v local.k
  push.v local.k
  conv.v.i
  push.v global.a[]
  push.v local.p
  set.v.v lt
  bf skip
  push.v local.n
  push.e 1
  add.e.v
  pop.v.v local.n
skip:
  push.v local.j
  push.e 1
  add.e.v
  pop.v.v local.j
  b top
done:
  push.v local.n
  ret.v
)";

TEST_F(VmFastForms, LoopsUpToAnArgumentOverAGlobalArrayMatchTheHandlers) {
  Load(kArgumentBound);
  ExpectSameInBothLoops("below", {testvalues::Str("ab")});
  // Eight rounds over 3, 7.5 and -1: below 4, the 3s and the -1s count.
  const Outcome o = RunIn(false, "below", {Num(4), Num(7.5)});
  EXPECT_TRUE(o.errors.empty() && o.raised.empty()) << Describe(o);
  EXPECT_EQ(o.result, Show(Num(5)));
}

// Elements of a local and of a global array, by a local index, compared with
// constants by each test and sense in a loop long enough to drain the
// messages; element 1 is the second argument, and the first argument is the
// index of the last two compares (out of range, fractional, NaN, no number).
// Each compare that falls through adds its own power of two.
constexpr const char* kElementConstCompares = R"(
.script elemcmp 2 4
  push.e 3
  conv.e.v
  push.e 0
  pop.v.v local.a[]
  push.v args.argument1
  push.e 1
  pop.v.v local.a[]
  push.e -1
  conv.e.v
  push.e 2
  pop.v.v local.a[]
  push.e 3
  conv.e.v
  push.e 0
  pop.v.v global.g[]
  push.v args.argument1
  push.e 1
  pop.v.v global.g[]
  push.e -1
  conv.e.v
  push.e 2
  pop.v.v global.g[]
  push.e 0
  conv.e.v
  pop.v.v local.n
  push.e 0
  conv.e.v
  pop.v.v local.i
top:
  push.v local.i
  push.e 600
  set.e.v lt
  bf done
  push.v local.i
  push.e 3
  mod.e.v
  pop.v.v local.j
  push.v local.j
  conv.v.i
  push.v local.a[]
  push.e 3
  set.e.v lt
  bf l0
  push.v local.n
  push.e 1
  add.e.v
  pop.v.v local.n
l0:
  push.v local.j
  conv.v.i
  push.v local.a[]
  push.d 2.5
  set.d.v le
  bt l1
  push.v local.n
  push.e 2
  add.e.v
  pop.v.v local.n
l1:
  push.v local.j
  conv.v.i
  push.v local.a[]
  push.i -1
  set.i.v eq
  bf l2
  push.v local.n
  push.e 4
  add.e.v
  pop.v.v local.n
l2:
  push.v local.j
  conv.v.i
  push.v local.a[]
  push.e 3
  set.e.v ne
  bt l3
  push.v local.n
  push.e 8
  add.e.v
  pop.v.v local.n
l3:
  push.v local.j
  conv.v.i
  push.v local.a[]
  push.d -1.5
  set.d.v ge
  bf l4
  push.v local.n
  push.e 16
  add.e.v
  pop.v.v local.n
l4:
  push.v local.j
  conv.v.i
  push.v local.a[]
  push.e 0
  set.e.v gt
  bt l5
  push.v local.n
  push.e 32
  add.e.v
  pop.v.v local.n
l5:
  push.v local.j
  conv.v.i
  push.v global.g[]
  push.e 3
  set.e.v eq
  bt g0
  push.v local.n
  push.e 64
  add.e.v
  pop.v.v local.n
g0:
  push.v local.j
  conv.v.i
  push.v global.g[]
  push.d 0.5
  set.d.v gt
  bf g1
  push.v local.n
  push.e 128
  add.e.v
  pop.v.v local.n
g1:
  push.v local.j
  conv.v.i
  push.v global.g[]
  push.e -1
  set.e.v le
  bt g2
  push.v local.n
  push.e 256
  add.e.v
  pop.v.v local.n
g2:
  push.v local.i
  push.e 1
  add.e.v
  pop.v.v local.i
  b top
done:
  push.v args.argument0
  pop.v.v local.j
  push.v local.j
  conv.v.i
  push.v local.a[]
  push.i -1
  set.i.v eq
  bf x0
  push.v local.n
  push.e 512
  add.e.v
  pop.v.v local.n
x0:
  push.v local.j
  conv.v.i
  push.v global.g[]
  push.d 0.5
  set.d.v gt
  bf y0
  push.v local.n
  push.e 1024
  add.e.v
  pop.v.v local.n
y0:
  push.v local.n
  ret.v
.script globalcmp 2 1
  push.v args.argument0
  pop.v.v local.j
  push.v local.j
  conv.v.i
  push.v global.g[]
  push.d 0.5
  set.d.v gt
  bf no
  push.e 1
  conv.e.v
  ret.v
no:
  push.e 0
  conv.e.v
  ret.v
)";

// An element by a local index compared with a local: every kind of element
// and of right side, in both loops; only two numbers take the fused record.
constexpr const char* kElementLocalCompare = R"(
.script elemlocal 2 5
  push.v args.argument0
  push.e 0
  conv.e.v
  pop.v.v local.j
  push.v local.j
  conv.v.i
  pop.v.v local.a[]
  push.v args.argument1
  pop.v.v local.r
  push.e 0
  conv.e.v
  pop.v.v local.n
  push.e 0
  conv.e.v
  pop.v.v local.i
top:
  push.v local.i
  push.i 3
  set.i.v lt
  bf done
  push.v local.j
  conv.v.i
  push.v local.a[]
  push.v local.r
  set.v.v lt
  bf no
  push.v local.n
  push.e 1
  add.e.v
  pop.v.v local.n
no:
  push.v local.i
  push.e 1
  add.e.v
  pop.v.v local.i
  b top
done:
  push.v local.n
  ret.v
)";

// A script that copies its first argument, an array, and its second into
// locals a and r while no owner is set (as an array literal shares its
// elements), then runs `body` under owner 77 with locals j and n at 0, and
// returns n with no owner set again, so that letting go of the copies claims
// nothing.
std::string UnownedArrayScript(const char* name, const char* body) {
  return std::string(".script ") + name + R"( 2 4
  push.i 0
  setowner
  push.v args.argument0
  pop.v.v local.a
  push.v args.argument1
  pop.v.v local.r
  push.i 77
  setowner
  push.e 0
  conv.e.v
  pop.v.v local.j
  push.e 0
  conv.e.v
  pop.v.v local.n
)" + body + R"(done:
  push.i 0
  setowner
  push.v local.n
  ret.v
)";
}

// Every element read claims an array that no code owns yet for the owner
// that reads it (a later write by that owner then changes it in place): each
// fused element form reads the array once, and nothing else does.
TEST_F(VmFastForms, TheFirstElementReadClaimsAnUnownedArrayInBothLoops) {
  const struct {
    const char* script;
    const char* body;
    double result;
  } cases[] = {
      {"cmpconst",  // compared with a constant
       "  push.v local.j\n  conv.v.i\n  push.v local.a[]\n  push.e 3\n  set.e.v lt\n  bf done\n"
       "  push.e 1\n  conv.e.v\n  pop.v.v local.n\n",
       1},
      {"cmplocal",  // compared with a local
       "  push.v local.j\n  conv.v.i\n  push.v local.a[]\n  push.v local.r\n  set.v.v lt\n  bf done\n"
       "  push.e 1\n  conv.e.v\n  pop.v.v local.n\n",
       1},
      {"tolocal", "  push.v local.j\n  conv.v.i\n  push.v local.a[]\n  pop.v.v local.n\n", 2},
      {"pushedindex", "  push.i 0\n  push.v local.a[]\n  pop.v.v local.n\n", 2},
      {"pushed", "  push.i 0\n  push.v local.a[]\n  push.i 0\n  setowner\n  ret.v\n", 2},
      {"addstore", "  push.v local.r\n  push.v local.j\n  conv.v.i\n  push.v local.a[]\n  add.v.v\n  pop.v.v local.n\n", 6},
      {"unread", "", 0},
  };
  std::string source;
  for (const auto& c : cases) source += UnownedArrayScript(c.script, c.body);
  Load(source);
  for (const auto& c : cases) {
    for (const bool debugger : {true, false}) {
      g_ArrayOwnerToken = 0;
      RValue array = testvalues::Arr(Array_Create());
      const RValue two = Num(2);
      Array_SetElement(&array, &two, nullptr, 0);
      ASSERT_EQ(array.arr->ownerToken, 0);
      const Outcome o = RunIn(debugger, c.script, {array, Num(4)});
      EXPECT_TRUE(o.errors.empty()) << c.script << ": " << Describe(o);
      EXPECT_EQ(o.result, Show(Num(c.result))) << c.script;
      EXPECT_EQ(array.arr->ownerToken, c.body[0] != '\0' ? 77 : 0) << c.script << ", debugger " << debugger;
      RValue_Free(&array);
    }
  }
}

TEST_F(VmFastForms, ElementsComparedWithALocalMatchTheHandlers) {
  Load(kElementLocalCompare);
  ExpectSameInBothLoops("elemlocal", {testvalues::Str("ab")});
  ExpectNumberResults({{"elemlocal", 2, 7.5, 3}, {"elemlocal", 7.5, 2, 0}});
}

TEST_F(VmFastForms, ElementsComparedWithConstantsMatchTheHandlers) {
  Load(kElementConstCompares);
  ExpectSameInBothLoops("elemcmp", {testvalues::Str("ab")});
  // 200 rounds over 3, the second argument and -1 (each round's sum of
  // the powers its compares add), then element 2 (-1) or 1 (0.5).
  ExpectNumberResults({
      {"elemcmp", 2, 7.5, 199112},
      {"elemcmp", 1, 0.5, 172800},
  });
  // A global array's element read clears a pending index error, compared or not.
  for (const bool debugger : {false, true}) {
    Array_SetIndexError(9, 3);
    const Outcome o = RunIn(debugger, "globalcmp", {Num(0), Num(0)});
    EXPECT_TRUE(o.errors.empty()) << Describe(o);
    EXPECT_EQ(o.result, Show(Num(1)));
    EXPECT_FALSE(g_ArrayIndexError.set) << "debugger " << debugger;
  }
}

// Members of self, of other and of the global struct updated by a constant
// in place (`x += c` with each operator), beside updates stored into another
// member or into the same member of the other scope. The with-blocks run over two
// structs whose member m sits in different cells (q has four members before
// it), the first time over o and the second over q, so each update record
// meets both layouts; a text or other kind in m takes the handlers' path.
constexpr const char* kMemberUpdates = R"(
.script updates 2 3
  push.v args.argument0
  push.s "m"
  conv.s.v
  call @@NewObject@@ 2
  pop.v.v local.o
  push.e 1
  conv.e.v
  push.s "a"
  conv.s.v
  push.e 2
  conv.e.v
  push.s "b"
  conv.s.v
  push.e 3
  conv.e.v
  push.s "c"
  conv.s.v
  push.e 4
  conv.e.v
  push.s "d"
  conv.s.v
  push.v args.argument0
  push.s "m"
  conv.s.v
  call @@NewObject@@ 10
  pop.v.v local.q
  push.v args.argument1
  pop.v.v global.g
  push.v local.o
  pop.v.v local.cur
  push.e 0
  conv.e.v
  pop.v.v local.i
top:
  push.v local.i
  push.i 2
  set.i.v lt
  bf done
  push.v local.cur
  push.i -9
  pushenv out
in:
  push.v self.m
  push.e 100
  add.e.v
  pop.v.v self.n
  push.v self.m
  push.e 3
  add.e.v
  pop.v.v self.m
  push.v self.m
  push.d 0.5
  mul.d.v
  pop.v.v self.m
  push.v local.o
  push.i -9
  pushenv inner_out
inner:
  push.v self.m
  push.e 2
  mul.e.v
  pop.v.v other.m
  push.v other.m
  push.i 7
  sub.i.v
  pop.v.v other.m
  push.v self.m
  push.e 4
  div.e.v
  pop.v.v self.m
inner_out:
  popenv inner
out:
  popenv in
  push.v global.g
  push.e 5
  sub.e.v
  pop.v.v global.g
  pushglb g
  push.d 1.5
  mul.d.v
  pop.v.v global.g
  push.v local.q
  pop.v.v local.cur
  push.v local.i
  push.e 1
  add.e.v
  pop.v.v local.i
  b top
done:
  push.v local.o
  push.v target.m
  call show_debug_message 1
  popz.v
  push.v local.q
  push.v target.m
  call show_debug_message 1
  popz.v
  push.v global.g
  ret.v
)";

TEST_F(VmFastForms, MemberUpdatesByAConstantMatchTheHandlers) {
  Load(kMemberUpdates);
  RValue text = testvalues::Str("ab");
  ExpectSameInBothLoops("updates", {text});
  // The inner block's self is o and its other the outer block's struct. The
  // first time o.m is (1 + 3) * 0.5 = 2, doubled, less 7, / 4: -0.75; the
  // second q.m is 2, then o.m doubled, less 7: -8.5, and o.m is / 4 again.
  // g is ((10 - 5) * 1.5 - 5) * 1.5.
  const Outcome o = RunIn(false, "updates", {Num(1), Num(10)});
  EXPECT_TRUE(o.errors.empty() && o.raised.empty()) << Describe(o);
  const std::vector<std::string> printed = {"-0.19\n", "-8.50\n"};
  EXPECT_EQ(o.printed, printed) << Describe(o);
  EXPECT_EQ(o.result, Show(Num(3.75)));
  RValue_Free(&text);
}

// Members of self and of other compared with constants in with-blocks: o's m
// is the first argument, and q's m, read as other, the second.
constexpr const char* kMemberCompares = R"(
.script selfcmp 2 4
  push.v args.argument0
  push.s "m"
  conv.s.v
  call @@NewObject@@ 2
  pop.v.v local.o
  push.v args.argument1
  push.s "m"
  conv.s.v
  call @@NewObject@@ 2
  pop.v.v local.q
  push.e 0
  conv.e.v
  pop.v.v local.n
  push.e 0
  conv.e.v
  pop.v.v local.i
top:
  push.v local.i
  push.i 3
  set.i.v lt
  bf done
  push.v local.q
  push.i -9
  pushenv out
in:
  push.v local.o
  push.i -9
  pushenv inner_out
inner:
  push.v self.m
  push.e 3
  set.e.v lt
  bf s1
  push.v local.n
  push.e 1
  add.e.v
  pop.v.v local.n
s1:
  push.v self.m
  push.d 0.5
  set.d.v ne
  bt s2
  push.v local.n
  push.e 10
  add.e.v
  pop.v.v local.n
s2:
  push.v other.m
  push.e 0
  set.e.v ge
  bf inner_out
  push.v local.n
  push.e 100
  add.e.v
  pop.v.v local.n
inner_out:
  popenv inner
out:
  popenv in
  push.v local.i
  push.e 1
  add.e.v
  pop.v.v local.i
  b top
done:
  push.v local.n
  ret.v
)";

TEST_F(VmFastForms, MembersComparedWithConstantsMatchTheHandlers) {
  Load(kMemberCompares);
  ExpectSameInBothLoops("selfcmp", {testvalues::Str("ab")});
  // Three rounds of m < 3 (1), m == 0.5 (10) and other's m >= 0 (100).
  ExpectNumberResults({{"selfcmp", 1, -2, 3 * 1}, {"selfcmp", 0.5, 0, 3 * (1 + 10 + 100)}});
}

// Method values called through call.v: bound to the second argument when it
// is a struct (else unbound, or not made at all), with self values of every
// kind; the callee reads its self's member.
constexpr const char* kMethodValues = R"(
.script target 1 1
  push.v args.argument0
  pop.v.v local.t
  push.v local.t
  push.v self.x
  add.v.v
  ret.v
.script values 2 1
  pushfn target
  conv.i.v
  push.v args.argument1
  call method 2
  pop.v.v local.m
  push.v args.argument0
  push.v args.argument1
  push.v local.m
  call.v 1
  push.v args.argument0
  push.v args.argument0
  push.v local.m
  call.v 1
  add.v.v
  ret.v
)";

TEST_F(VmFastForms, MethodValueCallsMatchTheHandlers) {
  Load(kMethodValues);
  RValue object{};
  RValue_NewStruct(&object);
  object.obj->AddReal("x", 5);
  ExpectSameInBothLoops("values", {object});
  // Bound to the struct, both calls read its x: (2 + 5) + (2 + 5).
  const Outcome o = RunIn(false, "values", {Num(2), object});
  EXPECT_TRUE(o.errors.empty() && o.raised.empty()) << Describe(o);
  EXPECT_EQ(o.result, Show(Num(14)));
}

// o.f(i): a struct member called as it is read. f is a method of step
// bound to the second argument (a struct) or unbound; h names step by
// number; g, called in the second round, replaces f with step's number, so
// the last round calls f through the handler's path. Each round calls with
// o and with the first argument as the self value. f is read once without
// a call, into m.
constexpr const char* kMemberCalls = R"(
.script step 1 0
  push.v self.n
  push.v args.argument0
  add.v.v
  pop.v.v self.n
  push.v self.n
  ret.v
.script takef 1 0
  pushfn step
  conv.i.v
  pop.v.v self.f
  push.v args.argument0
  ret.v
.script member_calls 2 4
  push.e 1
  conv.e.v
  push.s "n"
  conv.s.v
  call @@NewObject@@ 2
  pop.v.v local.o
  pushfn step
  conv.i.v
  push.v args.argument1
  call method 2
  push.v local.o
  pop.v.v target.f
  pushfn takef
  conv.i.v
  push.v local.o
  call method 2
  push.v local.o
  pop.v.v target.g
  pushfn step
  conv.i.v
  push.v local.o
  pop.v.v target.h
  push.e 0
  conv.e.v
  pop.v.v local.i
  push.e 0
  conv.e.v
  pop.v.v local.s
  push.v local.o
  push.v target.f
  pop.v.v local.m
top:
  push.v local.i
  push.e 3
  set.e.v lt
  bf done
  push.v local.s
  push.v local.i
  push.v local.o
  push.v local.o
  push.v target.f
  call.v 1
  add.v.v
  pop.v.v local.s
  push.v local.s
  push.v local.i
  push.v local.o
  push.v local.o
  push.v target.h
  call.v 1
  add.v.v
  pop.v.v local.s
  push.v local.s
  push.v local.i
  push.v args.argument0
  push.v local.o
  push.v target.f
  call.v 1
  add.v.v
  pop.v.v local.s
  push.v local.i
  push.e 1
  set.e.v eq
  bf next
  push.v local.i
  push.v local.o
  push.v local.o
  push.v target.g
  call.v 1
  popz.v
next:
  push.v local.i
  push.e 1
  add.e.v
  pop.v.v local.i
  b top
done:
  push.v local.s
  push.v local.o
  push.v target.n
  add.v.v
  ret.v
)";

TEST_F(VmFastForms, MembersCalledAsTheyAreReadMatchTheHandlers) {
  Load(kMemberCalls);
  ExpectSameInBothLoops("member_calls");
  // A struct q as the first argument, and f unbound (every call's self is
  // its self value: o's n goes 1, 1, 2, 3, 5, 7, q's 10, 11, 13) or bound to
  // q (q's n goes 10, 10, 11, 12 and then, by number, 14; o's 1, 2, 4, 6).
  RValue q{};
  RValue_NewStruct(&q);
  q.obj->AddReal("n", 0);
  struct Case {
    RValue bound;
    double result;
    double qn;
  };
  const Case cases[] = {{Undef(), 60, 13}, {q, 76, 14}};
  for (const Case& c : cases) {
    int reads[2] = {};
    for (const bool debugger : {true, false}) {
      q.obj->FindMember("n")->real = 10;
      int methodReads = 0;
      GCObserver observer{&methodReads,
                          [](void* user, QZObjectBase* container, QZObjectBase* target) {
                            if (container != nullptr && target != nullptr && target->kind == kObjKindMethod) {
                              ++*static_cast<int*>(user);
                            }
                          },
                          nullptr};
      GC_SetObserver(&observer);
      const Outcome o = RunIn(debugger, "member_calls", {q, c.bound});
      GC_SetObserver(nullptr);
      EXPECT_TRUE(o.errors.empty() && o.raised.empty()) << Describe(o);
      EXPECT_EQ(o.result, Show(Num(c.result))) << Describe(o);
      EXPECT_EQ(q.obj->FindMember("n")->real, c.qn);
      reads[debugger] = methodReads;
    }
    EXPECT_GE(reads[1], 7) << "each method read from o is told to the collector under o";
    EXPECT_EQ(reads[0], reads[1]);
  }
}

// Reads of a global that was never set, through push.v (which leaves an
// unset member behind) and pushglb, and of a member that self lacks (which
// the read reports as a failed get).
constexpr const char* kUnsetReads = R"(
.script by_push 0 0
  push.v global.never
  ret.v
.script by_pushglb 0 0
  pushglb never
  ret.v
.script by_member 0 1
  push.e 1
  conv.e.v
  push.s "m"
  conv.s.v
  call @@NewObject@@ 2
  pop.v.v local.o
  push.v local.o
  push.i -9
  pushenv out
in:
  push.v self.never
  pop.v.v local.o
out:
  popenv in
  push.v local.o
  ret.v
)";

TEST_F(VmFastForms, UnsetGlobalsAndMembersReportAsTheHandlers) {
  Load(kUnsetReads);
  const struct {
    const char* script;
    const char* text;
  } cases[] = {
      {"by_pushglb", "global variable name 'never' index (100000) not set before reading it."},
      {"by_push", ".never(100000, -2147483648) not set before reading it."},
      // now over the unset member the first read left
      {"by_push", ".never(100000, -2147483648) not set before reading it."},
      {"by_pushglb", "global variable name 'never' index (100000) not set before reading it."},
      {"by_member", "Push :: Execution Error - Variable Get -1.never(100000, -2147483648)"},
  };
  for (const bool debugger : {true, false}) {
    for (const auto& c : cases) {
      const Outcome o = RunIn(debugger, c.script, {});
      ASSERT_EQ(o.errors.size(), 1u) << c.script << ": " << Describe(o);
      EXPECT_NE(o.errors[0].find(c.text), std::string::npos) << o.errors[0];
    }
  }
}

// Structs stored into a global and into a member of an older struct (self in
// a with-block) over a number and over a struct, then a collection of the
// youngest generation: the stores must have told the collector, or the new
// structs are swept while the old holders still refer to them.
constexpr const char* kHeldStructs = R"(
.script setup 0 0
  push.e 0
  conv.e.v
  pop.v.v global.kept
  push.e 0
  conv.e.v
  push.s "inner"
  conv.s.v
  call @@NewObject@@ 2
  pop.v.v global.box
  exit
.script keep 0 0
  push.e 4
  conv.e.v
  push.s "v"
  conv.s.v
  call @@NewObject@@ 2
  pop.v.v global.kept
  push.e 5
  conv.e.v
  push.s "v"
  conv.s.v
  call @@NewObject@@ 2
  pop.v.v global.kept
  push.v global.box
  push.i -9
  pushenv out
in:
  push.e 6
  conv.e.v
  push.s "v"
  conv.s.v
  call @@NewObject@@ 2
  pop.v.v self.inner
out:
  popenv in
  exit
.script kept 0 0
  push.v global.kept
  push.v target.v
  push.v global.box
  push.v target.inner
  push.v target.v
  push.e 10
  mul.e.v
  add.v.v
  ret.v
)";

struct BarrierCount {
  QZObjectBase* global = nullptr;
  QZObjectBase* box = nullptr;
  int intoGlobal = 0;
  int intoBox = 0;
};

TEST_F(VmFastForms, StructsStoredInGlobalsAndMembersAreToldToTheCollector) {
  Load(kHeldStructs);
  int counted[2][2] = {};
  for (const bool debugger : {true, false}) {
    ASSERT_TRUE(RunIn(debugger, "setup", {}).errors.empty());
    GC_Update(kGCOldestGeneration);
    GC_Update(kGCOldestGeneration);
    BarrierCount seen;
    seen.global = Variable_GlobalStruct();
    RValue box;
    RValue_MakeUnset(&box);
    ASSERT_TRUE(Variable_GetGlobal(Variable_FindMemberSlot("box"), kArrayWholeValue, &box, false, false));
    ASSERT_EQ(box.kind, kValueStruct);
    seen.box = box.obj;
    ASSERT_GT(seen.box->generation, 0) << "the holder must be older than what the run makes";
    GCObserver observer{&seen,
                        [](void* user, QZObjectBase* container, QZObjectBase* target) {
                          auto* c = static_cast<BarrierCount*>(user);
                          if (target == nullptr || target->kind != kObjKindStruct) return;
                          if (container == c->global) ++c->intoGlobal;
                          if (container == c->box) ++c->intoBox;
                        },
                        nullptr};
    GC_SetObserver(&observer);
    const Outcome stored = RunIn(debugger, "keep", {});
    GC_SetObserver(nullptr);
    EXPECT_TRUE(stored.errors.empty()) << Describe(stored);
    counted[debugger][0] = seen.intoGlobal;
    counted[debugger][1] = seen.intoBox;
    GC_Update(0);
    const Outcome read = RunIn(debugger, "kept", {});
    EXPECT_TRUE(read.errors.empty()) << Describe(read);
    EXPECT_EQ(read.result, Show(Num(5 + 60))) << (debugger ? "handlers" : "plain");
  }
  EXPECT_GE(counted[1][0], 2);
  EXPECT_GE(counted[1][1], 1);
  EXPECT_EQ(counted[0][0], counted[1][0]);
  EXPECT_EQ(counted[0][1], counted[1][1]);
}

// A struct pushed from a local or an argument passes the copy's barrier (with
// no owner, outside any built-in) in both loops alike.
constexpr const char* kPushedStructs = R"(
.script pushes 1 2
  push.v args.argument0
  pop.v.v local.s
  push.v local.s
  push.v args.argument0
  popz.v
  popz.v
  push.v args.argument0
  pop.v.v local.t
  push.v local.s
  push.v local.t
  popz.v
  popz.v
  push.e 1
  conv.e.v
  push.v local.t
  push.v local.s
  popz.v
  popz.v
  popz.v
  push.e 1
  conv.e.v
  ret.v
)";

TEST_F(VmFastForms, PushedStructsAreToldToTheCollectorAsCopies) {
  Load(kPushedStructs);
  const BarrierRuns runs = BarriersOfEachLoop(
      "pushes", [](const QZObjectBase* container, const QZObjectBase* target, const QZObjectBase* argument) {
        return container == nullptr && target == argument;
      });
  EXPECT_EQ(runs.results[0], Show(Num(1)));
  EXPECT_EQ(runs.results[1], Show(Num(1)));
  EXPECT_GE(runs.counted[1], 2) << "the handlers copy the local and the argument";
  EXPECT_EQ(runs.counted[0], runs.counted[1]);
}

// A struct literal that holds a struct tells the collector that the new
// object holds it, once per member, in both loops alike: a literal made while
// a marking is under way is already counted as seen, and a struct it alone
// holds would otherwise be swept.
constexpr const char* kStructInLiteral = R"(
.script holds 1 0
  push.v args.argument0
  push.s "b"
  conv.s.v
  push.v args.argument0
  push.s "a"
  conv.s.v
  call @@NewObject@@ 4
  ret.v
)";

TEST_F(VmFastForms, StructsInLiteralsAreToldToTheCollector) {
  Load(kStructInLiteral);
  const BarrierRuns runs = BarriersOfEachLoop(
      "holds", [](const QZObjectBase* container, const QZObjectBase* target, const QZObjectBase* argument) {
        return container != nullptr && container != argument && target == argument;
      });
  EXPECT_EQ(runs.results[0], runs.results[1]);
  EXPECT_GE(runs.counted[1], 2) << "the handler stores each member with its barrier";
  EXPECT_EQ(runs.counted[0], runs.counted[1]);
}

// Members of an instance as self: created, overwritten with each kind and
// read back, beside its built-in x; and the managed-object check of a
// rollback game, which refuses the stores into a member that is there.
constexpr const char* kInstanceSelf = R"(
.script inst 2 0
  push.v args.argument0
  pop.v.v self.m
  push.v self.m
  call show_debug_message 1
  popz.v
  push.v args.argument1
  pop.v.v self.m
  push.v args.argument0
  pop.v.v self.x
  push.v self.x
  pop.v.v self.n
  push.v self.n
  call show_debug_message 1
  popz.v
  push.v self.m
  ret.v
)";

TEST_F(VmFastForms, MembersOfAnInstanceAsSelfMatchTheHandlers) {
  Load(kInstanceSelf);
  auto* instance = new CInstance(3, 0, 100001, -1, false);
  instance->instFlags |= kInstFlagActive;
  runSelf = instance;
  RValue text = testvalues::Str("ab");
  ExpectSameInBothLoops("inst", {text});

  const VariableAccessHooks saved = Variable_GetAccessHooks();
  VariableAccessHooks hooks = saved;
  hooks.rollbackRunning = [] { return true; };
  hooks.instanceObjectIsManaged = [](CInstance*) { return true; };
  hooks.rollbackReadOnlyDepth = [] { return 1; };
  Variable_SetAccessHooks(hooks);
  for (const bool debugger : {true, false}) {
    const Outcome o = RunIn(debugger, "inst", {Num(1), Num(2)});
    ASSERT_FALSE(o.raised.empty()) << Describe(o);
    EXPECT_NE(o.raised[0].find("Writing to variable 'm' in managed object"), std::string::npos) << o.raised[0];
  }
  Variable_SetAccessHooks(saved);
  runSelf = nullptr;
  RValue_Free(&text);
}

// A struct as self (in a with-block) whose members bear the names of an
// instance's built-in variables (x, speed): created, updated and read back
// as members, beside a member of another name.
constexpr const char* kStructSelfBuiltInNames = R"(
.script structself 2 1
  push.e 0
  conv.e.v
  push.s "m"
  conv.s.v
  call @@NewObject@@ 2
  pop.v.v local.o
  push.v local.o
  push.i -9
  pushenv out
in:
  push.v args.argument0
  pop.v.v self.x
  push.v args.argument1
  pop.v.v self.speed
  push.v self.x
  push.e 2
  mul.e.v
  pop.v.v self.x
  push.v self.x
  push.v self.speed
  add.v.v
  pop.v.v self.m
out:
  popenv in
  push.v local.o
  pop.v.v global.made
  push.v local.o
  push.v target.m
  ret.v
)";

TEST_F(VmFastForms, MembersOfAStructAsSelfNamedAsBuiltInsMatchTheHandlers) {
  Load(kStructSelfBuiltInNames);
  RValue text = testvalues::Str("ab");
  ExpectSameInBothLoops("structself", {text});
  for (const bool debugger : {false, true}) {
    EXPECT_EQ(RunIn(debugger, "structself", {Num(3), Num(4)}).result, Show(Num(3 * 2 + 4)));
    // The members the stores made are ordinary ones, as any store makes them.
    const RValue* made = Variable_GlobalStruct()->FindMember("made");
    ASSERT_NE(made, nullptr);
    for (const char* name : {"x", "speed", "m"}) {
      const RValue* member = made->obj->FindMember(name);
      ASSERT_NE(member, nullptr) << name;
      EXPECT_EQ(member->flags, kMemberAttrOrdinary) << name << (debugger ? " (handlers)" : "");
    }
  }
  RValue_Free(&text);
}

TEST_F(VmFastForms, LoopsCallsAndMessageDrainsMatchTheHandlers) {
  Load(kLoop);
  ExpectSameInBothLoops("loop");
  // 4 * 3 rounds of 2 branches and the last bf, from 4090: one drain.
  const Outcome o = RunIn(false, "loop", {Num(3), Num(2)});
  EXPECT_EQ(o.result, Show(Num(24)));
  EXPECT_EQ(o.branches, 4090u + 25u);
  EXPECT_EQ(o.pumps, 1);
}

// Gives `target` a new buffer over the bytecode of `source` (and its locals and
// flags): its old buffer, and the decoded form that went with it, are freed.
void GiveBytecodeOf(CCode* target, const CCode* source) {
  auto* fresh = new VMBuffer();
  fresh->bytecode = source->bytecode->bytecode;
  fresh->size = source->bytecode->size;
  fresh->localsCount = source->bytecode->localsCount;
  fresh->argumentWord = source->bytecode->argumentWord;
  VMBuffer* old = target->bytecode;
  target->bytecode = fresh;
  target->localsCount = source->localsCount;
  target->flags = source->flags;
  delete old;
}

// A call record keeps its callee's form from one call to the next. Once a
// form is freed (here the callee's code is given other bytecode, and its old
// buffer goes with its form) no record may run it again: the calls find the
// new one. one() returns 1, two() returns 2 after a loop of its own (so its
// form is another size); total(n) sums n calls of one().
constexpr const char* kReplacedCallee = R"(
.script one 0 0
  push.e 1
  conv.e.v
  ret.v
.script two 0 1
  push.e 0
  conv.e.v
  pop.v.v local.k
again:
  push.v local.k
  push.e 1
  add.e.v
  pop.v.v local.k
  push.v local.k
  push.e 2
  set.e.v lt
  bt again
  push.v local.k
  ret.v
.script total 1 2
  push.e 0
  conv.e.v
  pop.v.v local.s
  push.e 0
  conv.e.v
  pop.v.v local.i
loop:
  push.v local.i
  push.v args.argument0
  set.v.v lt
  bf done
  push.v local.s
  call one 0
  add.v.v
  pop.v.v local.s
  push.v local.i
  push.e 1
  add.e.v
  pop.v.v local.i
  b loop
done:
  push.v local.s
  ret.v
)";

TEST_F(VmFastForms, CallsFindTheCalleesNewFormOnceTheOldOneIsFreed) {
  Load(kReplacedCallee);
  const Outcome before = RunIn(false, "total", {Num(5)});
  EXPECT_EQ(before.result, Show(Num(5)));
  ASSERT_TRUE(RunIn(false, "two", {}).errors.empty());  // two's own form is made

  GiveBytecodeOf(Script_Get(Script_LookupName("one"))->GetCode(), Script_Get(Script_LookupName("two"))->GetCode());

  const Outcome after = RunIn(false, "total", {Num(5)});
  EXPECT_TRUE(after.errors.empty()) << Describe(after);
  EXPECT_EQ(after.result, Show(Num(10)));
}

// A call.v record keeps the form of the method it last ran: a method of
// another script through the same record runs that script, and a kept form
// that was freed is never run again. apply_to(f, x) calls f(x) through its
// one call.v; only2(x, s) applies plus2 (a method of s), and both(x, s)
// plus1 and then only2.
constexpr const char* kKeptMethodCallee = R"(
.script plus1 1 0
  push.v args.argument0
  push.e 1
  add.e.v
  ret.v
.script plus2 1 0
  push.v args.argument0
  push.e 2
  add.e.v
  ret.v
.script zero 0 0
  push.e 0
  conv.e.v
  ret.v
.script apply_to 2 0
  call zero 0
  popz.v
  push.v args.argument1
  push.e 0
  conv.e.v
  push.v args.argument0
  call.v 1
  ret.v
.script only2 2 0
  push.v args.argument0
  pushfn plus2
  conv.i.v
  push.v args.argument1
  call method 2
  call apply_to 2
  ret.v
.script both 2 0
  push.v args.argument1
  push.v args.argument0
  pushfn plus1
  conv.i.v
  push.v args.argument1
  call method 2
  call apply_to 2
  call only2 2
  ret.v
)";

TEST_F(VmFastForms, MethodCallsRunTheCalleeOfEachCallAndNeverAFreedForm) {
  Load(kKeptMethodCallee);
  RValue object{};
  RValue_NewStruct(&object);
  ExpectSameInBothLoops("both", {Num(10), object});
  for (int round = 0; round < 3; ++round) {
    const Outcome o = RunIn(false, "both", {Num(10), object});
    EXPECT_TRUE(o.errors.empty() && o.raised.empty()) << Describe(o);
    EXPECT_EQ(o.result, Show(Num(13))) << round;
  }
  // plus2 is given plus1's bytecode: its old form goes with its old buffer,
  // and the call.v that last ran that form must find the new one, also once
  // the script call before it in apply_to has noticed the freed form first.
  GiveBytecodeOf(Script_Get(Script_LookupName("plus2"))->GetCode(),
                 Script_Get(Script_LookupName("plus1"))->GetCode());
  const Outcome after = RunIn(false, "only2", {Num(10), object});
  EXPECT_TRUE(after.errors.empty()) << Describe(after);
  EXPECT_EQ(after.result, Show(Num(11)));
  EXPECT_EQ(RunIn(false, "both", {Num(10), object}).result, Show(Num(12)));
}

// Locals that a decoded call keeps in a slot area: the records' own stores
// and reads stay there, and the first instruction a handler runs moves them
// into a container, where it and every later record find them. mix stores two
// numbers and a struct, then a string (which only the handler stores), and
// reads them all back; unset(0) reads a local never set, which fails as the
// handlers fail it. run and run_unset call each twice, so that the second
// call is the decoded loop's own.
constexpr const char* kSlotLocals = R"(
.script mix 1 4
  push.v args.argument0
  push.e 2
  mul.e.v
  pop.v.v local.a
  push.v local.a
  push.e 1
  add.e.v
  pop.v.v local.b
  push.v local.a
  push.s "k"
  conv.s.v
  call @@NewObject@@ 2
  pop.v.v local.o
  push.s "text"
  conv.s.v
  pop.v.v local.t
  push.v local.a
  push.v local.b
  add.v.v
  push.v local.o
  push.v target.k
  add.v.v
  ret.v
.script unset 1 2
  push.v args.argument0
  pop.v.v local.a
  push.v local.a
  push.e 0
  set.e.v gt
  bf never
  push.v local.a
  ret.v
never:
  push.v local.never
  ret.v
.script run 1 0
  push.v args.argument0
  call mix 1
  push.v args.argument0
  call mix 1
  add.v.v
  ret.v
.script run_unset 1 0
  push.e 1
  conv.e.v
  call unset 1
  popz.v
  push.v args.argument0
  call unset 1
  ret.v
)";

TEST_F(VmFastForms, SlotLocalsMoveToAContainerWhenAHandlerRuns) {
  Load(kSlotLocals);
  ExpectSameInBothLoops("run");
  ExpectSameInBothLoops("run_unset");
  // 2n + (2n + 1) + 2n, twice.
  const Outcome o = RunIn(false, "run", {Num(5)});
  EXPECT_TRUE(o.errors.empty() && o.raised.empty()) << Describe(o);
  EXPECT_EQ(o.result, Show(Num(2 * 31)));
  const Outcome unset = RunIn(false, "run_unset", {Num(0)});
  ASSERT_EQ(unset.errors.size(), 1u) << Describe(unset);
  EXPECT_NE(unset.errors[0].find("never"), std::string::npos) << Describe(unset);
}

// What the debugger does before it lists a frame: every frame whose locals
// are in a slot area gets them in its container. outer keeps x, calls inner
// (whose own locals are in an area too), and inner asks for the listing; both
// go on reading their locals afterwards.
constexpr const char* kSlotListing = R"(
.script inner 1 1
  push.v args.argument0
  pop.v.v local.y
  call vm_list_chain 0
  popz.v
  push.v local.y
  ret.v
.script outer 1 2
  push.v args.argument0
  pop.v.v local.x
  push.v local.x
  push.e 10
  add.e.v
  pop.v.v local.z
  push.v local.x
  call inner 1
  push.v local.z
  add.v.v
  ret.v
.script run 1 0
  push.v args.argument0
  call outer 1
  push.v args.argument0
  call outer 1
  add.v.v
  ret.v
)";

// The number of locals listed for the running unit and for each caller in
// the state's frames, innermost first, at each call of vm_list_chain.
std::vector<std::vector<uint32_t>> g_listedChains;
uint32_t ListedCount(QZObjectBase* locals) {
  DebugWriter out;
  Debug_WriteLocals(out, locals, true);
  ByteReader reply(out.Data().data(), out.Data().size());
  return reply.U32();
}
void ListChainBuiltin(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  VM_MaterializeAllSlots();
  const VMExecState* st = VM_CurrentState();
  std::vector<uint32_t> counts{ListedCount(st->locals)};
  for (const VMFrame* f = st->frame; VM_CallerFrame(f) != nullptr; f = VM_CallerFrame(f)) {
    counts.push_back(ListedCount(f->locals));
  }
  g_listedChains.push_back(counts);
  result = Undef();
}

TEST_F(VmFastForms, TheDebuggersListingFindsSlotLocalsOfEveryFrame) {
  Function_Add("vm_list_chain", ListChainBuiltin, 0, 0);
  Load(kSlotListing);
  g_listedChains.clear();
  const Outcome o = RunIn(false, "run", {Num(4)});
  EXPECT_TRUE(o.errors.empty() && o.raised.empty()) << Describe(o);
  EXPECT_EQ(o.result, Show(Num(2 * (4 + 14))));
  // inner (y), outer (x and z), run (none): in both calls, the first through
  // the handlers and the second in the decoded loop's own frames.
  const std::vector<uint32_t> chain{1, 2, 0};
  EXPECT_EQ(g_listedChains, (std::vector<std::vector<uint32_t>>{chain, chain}));
}

// Recursion deep enough to fill the slot stack with areas of many locals: the
// calls past it make containers, and every level reads its own locals.
TEST_F(VmFastForms, CallsPastAFullSlotStackMakeContainers) {
  std::string source = ".script deep 1 40\n";
  for (int i = 0; i < 40; ++i) {
    source += "  push.v args.argument0\n  pop.v.v local.l" + std::to_string(i) + "\n";
  }
  source +=
      "  push.v args.argument0\n  push.e 1\n  set.e.v lt\n  bt base\n"
      "  push.v args.argument0\n  push.e 1\n  sub.e.v\n  call deep 1\n"
      "  push.v local.l0\n  add.v.v\n  push.v local.l39\n  sub.v.v\n  push.v local.l20\n  add.v.v\n  ret.v\n"
      "base:\n  push.e 0\n  conv.e.v\n  ret.v\n"
      ".script run 1 0\n  push.e 1\n  conv.e.v\n  call deep 1\n  popz.v\n"
      "  push.v args.argument0\n  call deep 1\n  ret.v\n";
  Load(source);
  // Each level adds its own n once: n(n + 1) / 2.
  const Outcome o = RunIn(false, "run", {Num(3000)});
  EXPECT_TRUE(o.errors.empty() && o.raised.empty()) << Describe(o);
  EXPECT_EQ(o.result, Show(Num(3000.0 * 3001 / 2)));
}

// An area laid where a wider one was starts with every local unset: each
// narrow script reads its last local before any store, after wide left
// numbers in all six of its own at the same place on the slot stack.
TEST_F(VmFastForms, EveryLocalOfANewSlotAreaStartsUnset) {
  std::string source = ".script wide 1 6\n";
  for (int i = 0; i < 6; ++i) source += "  push.v args.argument0\n  pop.v.v local.w" + std::to_string(i) + "\n";
  source += "  push.v local.w5\n  ret.v\n";
  for (int n = 1; n <= 6; ++n) {
    const std::string name = "narrow" + std::to_string(n);
    source += ".script " + name + " 1 " + std::to_string(n) + "\n";
    for (int i = 0; i + 1 < n; ++i) source += "  push.v args.argument0\n  pop.v.v local.n" + std::to_string(i) + "\n";
    source += "  push.v local.n" + std::to_string(n - 1) + "\n  ret.v\n";
    source += ".script run_" + name + " 1 0\n  push.v args.argument0\n  call wide 1\n  popz.v\n";
    source += "  push.v args.argument0\n  call " + name + " 1\n  ret.v\n";
  }
  Load(source);
  for (int n = 1; n <= 6; ++n) {
    const std::string run = "run_narrow" + std::to_string(n);
    ExpectSameInBothLoops(run.c_str());
    const Outcome o = RunIn(false, run.c_str(), {Num(7)});
    ASSERT_EQ(o.errors.size(), 1u) << n << " locals: " << Describe(o);
    EXPECT_NE(o.errors[0].find("n" + std::to_string(n - 1)), std::string::npos) << Describe(o);
  }
}

TEST_F(VmFastForms, RecursiveCallsAndReturnsMatchTheHandlers) {
  Load(kRecursion);
  ExpectSameInBothLoops("rec");
  // rec(3, 0) = rec(2, 3) + rec(1, 0) + 2, rec(2, 3) = rec(1, 6) + rec(0, 3) + 1.
  const Outcome o = RunIn(false, "rec", {Num(3), Num(0)});
  EXPECT_TRUE(o.errors.empty() && o.raised.empty()) << Describe(o);
  EXPECT_EQ(o.result, Show(Num((3 + 1.5 + 1) + 0 + 2)));
  const Outcome deep = RunIn(false, "rec", {Num(40000.5), Num(0)});
  ASSERT_FALSE(deep.raised.empty()) << Describe(deep);
  EXPECT_NE(deep.raised[0].find("Call stack overflow"), std::string::npos) << Describe(deep);
}

// A sum of the value on top and an argument returned at once (a + b, then
// b + a): numbers in the record, every other pair of kinds (texts joined,
// sums that raise) through the handlers.
constexpr const char* kSumReturns = R"(
.script sum 2 0
  push.v args.argument0
  push.v args.argument1
  add.v.v
  ret.v
.script sums 2 0
  push.v args.argument1
  push.v args.argument0
  call sum 2
  push.v args.argument0
  push.v args.argument1
  call sum 2
  add.v.v
  ret.v
)";

TEST_F(VmFastForms, SumsOfAnArgumentReturnedMatchTheHandlers) {
  Load(kSumReturns);
  RValue text = testvalues::Str("ab");
  ExpectSameInBothLoops("sums", {text});
  EXPECT_EQ(RunIn(false, "sums", {Num(2), Num(5.5)}).result, Show(Num(15)));
  RValue x = testvalues::Str("x");
  RValue y = testvalues::Str("y");
  RValue xyyx = testvalues::Str("xyyx");
  const Outcome joined = RunIn(false, "sums", {x, y});
  EXPECT_EQ(joined.result, Show(xyyx)) << Describe(joined);
  RValue_Free(&xyyx);
  RValue_Free(&x);
  RValue_Free(&y);
  RValue_Free(&text);
}

// Two arguments and each operator, then the value on top and an argument
// with each: numbers in the records, every other pair of kinds through the
// handlers; an argument past those passed takes the handler's read.
constexpr const char* kArgumentOperators = R"(
.script argops 2 0
  push.v args.argument0
  push.v args.argument1
  add.v.v
  push.v args.argument1
  push.v args.argument0
  sub.v.v
  push.v args.argument0
  mul.v.v
  push.v args.argument1
  push.v args.argument0
  div.v.v
  push.v args.argument1
  div.v.v
  push.v args.argument0
  push.v args.argument0
  mul.v.v
  push.v args.argument1
  sub.v.v
  add.v.v
  add.v.v
  push.v args.argument0
  add.v.v
  add.v.v
  ret.v
.script pastargs 2 0
  push.v args.argument0
  push.v args.argument2
  sub.v.v
  push.v args.argument3
  add.v.v
  ret.v
.script pastcaller 2 0
  push.e 5
  conv.e.v
  push.e 6
  conv.e.v
  push.v args.argument1
  push.v args.argument0
  call pastargs 2
  add.v.v
  add.v.v
  ret.v
)";

TEST_F(VmFastForms, OperatorsOfArgumentsMatchTheHandlers) {
  Load(kArgumentOperators);
  RValue text = testvalues::Str("ab");
  ExpectSameInBothLoops("argops", {text});
  ExpectSameInBothLoops("pastargs", {text});
  // Called with numbers on the caller's stack just past its two arguments.
  ExpectSameInBothLoops("pastcaller", {text});
  // 2 + 8, (8 - 2) * 2, 8 / 2 / 8 and 2 * 2 - 8 summed with one more 2.
  ExpectNumberResults({{"argops", 2, 8, 20.5}, {"argops", 4, -2, 0.25}});
  RValue_Free(&text);
}

// Calls and returns that the loop makes itself leave the unit's name, line
// table and tables to be brought up to date later: a built-in called after
// them must see the unit that runs. The second call of `leaf` is the loop's
// own (the first decodes it), and so is each return.
constexpr const char* kNamedCalls = R"(
.script leaf 1 0
  push.v args.argument0
  call show_debug_message 1
  popz.v
  push.v args.argument0
  ret.v
.script caller 2 0
  push.v args.argument0
  call leaf 1
  popz.v
  push.v args.argument1
  call show_debug_message 1
  popz.v
  push.v args.argument1
  call leaf 1
  call show_debug_message 1
  popz.v
  push.e 0
  conv.e.v
  ret.v
)";

std::vector<std::string> g_runningNames;

TEST_F(VmFastForms, BuiltinsCalledAfterDecodedCallsAndReturnsSeeTheRunningUnit) {
  int32_t id = -1;
  ASSERT_TRUE(Function_Find("show_debug_message", &id));
  struct Restore {
    BuiltinRoutine original = nullptr;
    ~Restore() { Function_Replace("show_debug_message", original); }
  } restore;
  Function_GetInfo(id, nullptr, &restore.original, nullptr);
  Function_Replace("show_debug_message", [](RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
    const char* name = VM_RunningCodeName();
    g_runningNames.emplace_back(name != nullptr ? name : "(none)");
    result = Undef();
  });
  Load(kNamedCalls);
  const std::vector<std::string> expected = {"leaf", "caller", "leaf", "caller"};
  for (bool debugger : {true, false}) {
    g_runningNames.clear();
    const Outcome o = RunIn(debugger, "caller", {Num(1), Num(2)});
    EXPECT_TRUE(o.errors.empty()) << Describe(o);
    EXPECT_EQ(g_runningNames, expected) << (debugger ? "handlers" : "plain loop");
  }
}

// A traced call is printed by the handler, so the loop must not make it
// itself while tracing is on, whatever the profiler was set to meanwhile; and
// a profiler still sees every call once tracing goes off again. The second
// call of `leaf` is the one the loop would make.
TEST_F(VmFastForms, CallsUnderTracingOrAProfilerTakeTheHandler) {
  Load(kNamedCalls);
  int sections = 0;
  static int* counter = nullptr;
  counter = &sections;
  VMProfilerHooks profiler;
  profiler.enter = [](int32_t kind, int32_t) {
    if (kind == kVMProfileCode) ++*counter;
    return kind == kVMProfileCode;
  };
  profiler.leave = [] {};
  auto tracedLeafCalls = [&] {
    diagnostics.lines.clear();
    sections = 0;
    const Outcome o = RunIn(false, "caller", {Num(1), Num(2)});
    EXPECT_TRUE(o.errors.empty()) << Describe(o);
    int n = 0;
    for (const std::string& line : diagnostics.lines) n += line.find("script call = leaf") != std::string::npos;
    return n;
  };
  struct Off {
    ~Off() {
      VM_SetTrace(false);
      VM_SetProfilerHooks(VMProfilerHooks{});
    }
  } off;
  VM_SetTrace(true);
  EXPECT_EQ(tracedLeafCalls(), 2);
  VM_SetProfilerHooks(profiler);
  VM_SetProfilerHooks(VMProfilerHooks{});
  EXPECT_EQ(tracedLeafCalls(), 2) << "tracing, after a profiler came and went";
  VM_SetProfilerHooks(profiler);
  VM_SetTrace(false);
  EXPECT_EQ(tracedLeafCalls(), 0);
  EXPECT_EQ(sections, 2) << "both calls of leaf, after tracing went off";
  VM_SetProfilerHooks(VMProfilerHooks{});
  EXPECT_EQ(tracedLeafCalls(), 0);
  EXPECT_EQ(sections, 0);
  // That run's records kept leaf's form; a profiler installed now still sees
  // every call.
  VM_SetProfilerHooks(profiler);
  EXPECT_EQ(tracedLeafCalls(), 0);
  EXPECT_EQ(sections, 2) << "both calls of leaf, from records that kept it before the profiler came";
}

// Conditions made of && and || as they are compiled: the short cut's branch
// to a pushed false (or true) and the second test's branch to the bt/bf at
// the join. `conds` counts, for i below argument0, i mod 3 == 1 && b > 2
// (1), i mod 5 == 0 || b < 0 (10), !(i < 2 || i > 4) && b != 7 (100) and
// i > 5 && b < i (1000, b in a local).
constexpr const char* kConditions = R"(
.script conds 2 3
  push.v args.argument1
  pop.v.v local.k
  push.e 0
  conv.e.v
  pop.v.v local.s
  push.e 0
  conv.e.v
  pop.v.v local.i
top:
  push.v local.i
  push.v args.argument0
  set.v.v lt
  bf done
  push.v local.i
  push.e 3
  mod.e.v
  push.e 1
  set.e.v eq
  bf a1
  push.v args.argument1
  push.e 2
  set.e.v gt
  b a2
a1:
  push.e 0
a2:
  bf a3
  push.v local.s
  push.e 1
  add.e.v
  pop.v.v local.s
a3:
  push.v local.i
  push.e 5
  mod.e.v
  push.e 0
  set.e.v eq
  bt o1
  push.v args.argument1
  push.e 0
  set.e.v lt
  b o2
o1:
  push.e 1
o2:
  bf o3
  push.v local.s
  push.e 10
  add.e.v
  pop.v.v local.s
o3:
  push.v local.i
  push.e 2
  set.e.v lt
  bt n1
  push.v local.i
  push.e 4
  set.e.v gt
  b n2
n1:
  push.e 1
n2:
  bt n3
  push.v args.argument1
  push.e 7
  set.e.v ne
  b n4
n3:
  push.e 0
n4:
  bf next
  push.v local.s
  push.e 100
  add.e.v
  pop.v.v local.s
next:
  push.v local.i
  push.e 5
  set.e.v gt
  bf m1
  push.v local.k
  push.v local.i
  set.v.v lt
  b m2
m1:
  push.e 0
m2:
  bf step
  push.v local.s
  push.e 1000
  add.e.v
  pop.v.v local.s
step:
  push.v local.i
  push.e 1
  add.e.v
  pop.v.v local.i
  b top
done:
  push.v local.s
  ret.v
)";

TEST_F(VmFastForms, ConditionsOfAndAndOrMatchTheHandlers) {
  Load(kConditions);
  ExpectSameInBothLoops("conds");
  // Through the branch counts that drain the messages, from each start.
  for (uint32_t start = 4080; start < 4100; ++start) {
    const Outcome reference = RunIn(true, "conds", {Num(9), Num(3)}, start);
    const Outcome plain = RunIn(false, "conds", {Num(9), Num(3)}, start);
    EXPECT_TRUE(plain == reference) << "from " << start << "\nplain:    " << Describe(plain)
                                    << "\nhandlers: " << Describe(reference);
  }
  // i = 0 .. 8: mod 3 == 1 at 1, 4, 7; mod 5 == 0 at 0, 5; 2 <= i <= 4 at 2, 3, 4;
  // i > 5 and above the second argument at 6, 7, 8 or 8.
  ExpectNumberResults({
      {"conds", 9, 3, 3 * 1 + 2 * 10 + 3 * 100 + 3 * 1000},
      {"conds", 9, -1, 9 * 10 + 3 * 100 + 3 * 1000},
      {"conds", 9, 7, 3 * 1 + 2 * 10 + 1000},
  });
}

// A loop whose way back passes a chain of three unconditional branches (and
// a jump over a chain's middle), run from every point around a drain: the
// loop takes a chain at once only where none of its branches drains.
constexpr const char* kBranchChains = R"(
.script chains 2 1
  push.e 0
  conv.e.v
  pop.v.v local.i
top:
  push.v local.i
  push.v args.argument0
  set.v.v lt
  bf done
  push.v local.i
  push.e 1
  add.e.v
  pop.v.v local.i
  push.v local.i
  push.v args.argument1
  set.v.v lt
  bt middle
  b first
first:
  b middle
middle:
  b last
last:
  b top
done:
  push.v local.i
  ret.v
)";

TEST_F(VmFastForms, ChainsOfBranchesCountEachBranchAndDrainAsTheHandlers) {
  Load(kBranchChains);
  for (uint32_t start = 4080; start < 4100; ++start) {
    const Outcome reference = RunIn(true, "chains", {Num(7), Num(3)}, start);
    const Outcome plain = RunIn(false, "chains", {Num(7), Num(3)}, start);
    EXPECT_TRUE(plain == reference) << "from " << start << "\nplain:    " << Describe(plain)
                                    << "\nhandlers: " << Describe(reference);
    // The bf of 8 tests; after it, bt and two branches while i < 3 (i = 1, 2),
    // bt not taken and four branches after (i = 3 .. 7).
    EXPECT_EQ(plain.branches, start + 8 + 2 * 3 + 5 * 5);
    EXPECT_EQ(plain.result, Show(Num(7)));
  }
}

// Loops whose back branch lands on each fused compare: the loop enters it
// past its own look at the counter only when the next branch cannot be the
// one that drains, so from every start around a drain the branch count and
// the drains are the handlers'.
struct LoopHead {
  const char* name;
  const char* head;  // the compare of local.i; bf done
};
constexpr LoopHead kLoopHeads[] = {
    {"local and constant", "  push.v local.i\n  push.e 9\n  set.e.v lt\n  bf done\n"},
    {"two locals", "  push.v local.i\n  push.v local.n\n  set.v.v lt\n  bf done\n"},
    {"local and argument", "  push.v local.i\n  push.v args.argument0\n  set.v.v lt\n  bf done\n"},
    // An argument and a constant (always taken here): the count in local.i
    // leaves the loop by the second compare.
    {"argument and constant",
     "  push.v args.argument0\n  push.e 100\n  set.e.v lt\n  bf done\n"
     "  push.v local.i\n  push.e 9\n  set.e.v ge\n  bt done\n"},
};

TEST_F(VmFastForms, BackBranchesIntoFusedComparesDrainAsTheHandlers) {
  for (const LoopHead& loop : kLoopHeads) {
    const std::string source = std::string(".script heads 1 2\n  push.e 0\n  conv.e.v\n  pop.v.v local.i\n"
                                           "  push.e 9\n  conv.e.v\n  pop.v.v local.n\ntop:\n") +
                               loop.head +
                               "  push.v local.i\n  push.e 1\n  add.e.v\n  pop.v.v local.i\n  b top\n"
                               "done:\n  push.v local.i\n  ret.v\n";
    Load(source.c_str());
    for (uint32_t start = 4080; start < 4100; ++start) {
      const Outcome reference = RunIn(true, "heads", {Num(9)}, start);
      const Outcome plain = RunIn(false, "heads", {Num(9)}, start);
      EXPECT_TRUE(plain == reference) << loop.name << " from " << start << "\nplain:    " << Describe(plain)
                                      << "\nhandlers: " << Describe(reference);
      EXPECT_EQ(plain.result, Show(Num(9))) << loop.name;
    }
  }
}

// More locals than the locals cache has entries, `x` and `y` among them (the
// instance's own slots, numbered apart from the rest), written and read by
// the decoded records and by the handlers in turn: every read must find its
// own local whichever entries the others took.
// A unit with `count` locals, each argument0 + k, summed three times.
std::string ManyLocals(int count) {
  std::string text = ".script many 2 " + std::to_string(count + 4) + "\n";
  std::vector<std::string> names = {"x", "y"};
  for (int k = 0; k < count - 2; ++k) names.push_back("v" + std::to_string(k));
  for (size_t k = 0; k < names.size(); ++k) {
    text += "  push.v args.argument0\n  push.e " + std::to_string(k) + "\n  add.e.v\n  pop.v.v local." +
            names[k] + "\n";
  }
  // Backwards through the records (a local, a local, add), then each once
  // more through dup, which only the handlers run.
  text += "  push.v local." + names.back() + "\n  push.v local." + names[names.size() - 2] + "\n  add.v.v\n";
  for (size_t k = names.size() - 2; k-- > 0;) text += "  push.v local." + names[k] + "\n  add.v.v\n";
  for (const std::string& name : names) text += "  push.v local." + name + "\n  dup.v 1\n  add.v.v\n  add.v.v\n";
  text += "  ret.v\n";
  return text;
}

// Up to the state's cells and past them: the locals the decoded form has no
// cell for take the handlers and keep their own values.
TEST_F(VmFastForms, ManyLocalsKeepTheirOwnCells) {
  for (const int count : {40, VMExecState::kLocalCellsSize, VMExecState::kLocalCellsSize + 1, 90}) {
    const std::string source = ManyLocals(count);
    Load(source);
    ExpectSameInBothLoops("many");
    const Outcome o = RunIn(false, "many", {Num(2.5), Num(0)});
    EXPECT_TRUE(o.errors.empty()) << count << ": " << Describe(o);
    EXPECT_EQ(o.result, Show(Num(3 * (count * 2.5 + (count - 1) * count / 2.0)))) << count;
  }
}

// The one-argument math built-ins that the decoded loop computes in place;
// sqrt of a negative number or NaN raises in the handler.
constexpr const char* kMath = R"(
.script math 2 0
  push.v args.argument0
  call sqrt 1
  push.v args.argument1
  call sqr 1
  add.v.v
  push.v args.argument0
  call abs 1
  push.v args.argument1
  call floor 1
  add.v.v
  push.v args.argument0
  call ceil 1
  add.v.v
  push.v args.argument1
  call sin 1
  add.v.v
  push.v args.argument0
  call cos 1
  add.v.v
  mul.v.v
  ret.v
)";

// Built-ins called from their own records: on the stack's values when they
// are enough (max reads only what it is given, string_length its one), padded
// by the handler when short (ds_map_find_value given one of its two), with
// errors raised inside them reported at the call's own place, and a counted
// argument and result released.
constexpr const char* kBuiltinCalls = R"(
.script builtins 2 1
  push.v args.argument1
  push.v args.argument0
  call max 2
  pop.v.v local.m
  push.v args.argument0
  call string 1
  call string_length 1
  push.v local.m
  add.v.v
  push.v args.argument1
  call ds_map_find_value 1
  popz.v
  push.v args.argument0
  push.v args.argument1
  call string_repeat 2
  call string_length 1
  add.v.v
  ret.v
)";

TEST_F(VmFastForms, BuiltinCallsMatchTheHandlers) {
  Load(kBuiltinCalls);
  RValue text = testvalues::Str("ab");
  RValue empty = testvalues::Str("");
  ExpectSameInBothLoops("builtins", {text, empty});
  // max(2, 5) + string_length("2") + string_length(string_repeat(5, 2)),
  // past the short call's report of a map that does not exist.
  const Outcome o = RunIn(false, "builtins", {Num(2), Num(5)});
  EXPECT_EQ(o.result, Show(Num(5 + 1 + 2))) << Describe(o);
  ASSERT_EQ(o.raised.size(), 1u) << Describe(o);
  EXPECT_NE(o.raised[0].find("ds_map_find_value"), std::string::npos) << Describe(o);
  RValue_Free(&text);
  RValue_Free(&empty);
}

// Map stores, reads and membership tests that the decoded loop runs quietly
// (a live map, a number or string key, a value with no collector proxy) beside
// those that take the routine: the other kinds of key and value, a string key
// over a number, and a map that no longer exists, whose report names the
// built-in.
constexpr const char* kMapCalls = R"(
.script maps 2 2
  call ds_map_create 0
  pop.v.v local.m
  push.v args.argument1
  push.v args.argument0
  push.v local.m
  call ds_map_set 3
  popz.v
  push.v args.argument0
  push.s "k"
  conv.s.v
  push.v local.m
  call ds_map_set 3
  popz.v
  push.v args.argument1
  push.v local.m
  call ds_map_find_value 2
  popz.v
  push.v args.argument0
  push.v local.m
  call ds_map_find_value 2
  call string 1
  call string_length 1
  push.s "k"
  conv.s.v
  push.v local.m
  call ds_map_find_value 2
  call string 1
  call string_length 1
  add.v.v
  push.v local.m
  call ds_map_size 1
  add.v.v
  push.v args.argument0
  push.v local.m
  call ds_map_exists 2
  add.v.v
  push.s "zz"
  conv.s.v
  push.v local.m
  call ds_map_exists 2
  add.v.v
  pop.v.v local.r
  push.v local.m
  call ds_map_destroy 1
  popz.v
  push.v args.argument0
  push.v local.m
  call ds_map_find_value 2
  popz.v
  push.v local.r
  ret.v
)";

TEST_F(VmFastForms, QuietMapCallsMatchTheHandlers) {
  Load(kMapCalls);
  RValue text = testvalues::Str("ab");
  ExpectDsCallsSameInBothLoops("maps", text);
  // The lengths of "ab" (under 3) and "3" (under "k"), two keys, 3 there and "zz" not.
  const Outcome o = RunIn(false, "maps", {Num(3), text});
  EXPECT_EQ(o.result, Show(Num(2 + 1 + 2 + 1 + 0))) << Describe(o);
  ASSERT_EQ(o.raised.size(), 1u) << Describe(o);
  EXPECT_NE(o.raised[0].find("ds_map_find_value"), std::string::npos) << Describe(o);
  RValue_Free(&text);
}

// The same calls on a map large enough to hold its number keys in an array
// part, which the loop's sets and finds use in place: a key added, a value
// replaced by one of any kind and that one by another (seven(m, v) stores v
// under 7 and reads it back; a text given up is released), a key the part
// shows absent, one past it, and the order the adds leave, read back by a
// walk. text(m, k) is the text of the value under k.
constexpr const char* kArrayPartMapCalls = R"(
.script text 2 0
  push.v args.argument1
  push.v args.argument0
  call ds_map_find_value 2
  call string 1
  ret.v
.script seven 2 0
  push.v args.argument1
  push.e 7
  conv.e.v
  push.v args.argument0
  call ds_map_set 3
  popz.v
  push.e 7
  conv.e.v
  push.v args.argument0
  call text 2
  ret.v
.script bigmap 2 3
  call ds_map_create 0
  pop.v.v local.m
  push.e 0
  conv.e.v
  pop.v.v local.i
fill:
  push.v local.i
  push.i 2000
  set.i.v lt
  bf filled
  push.v local.i
  push.e 2
  mul.e.v
  push.v local.i
  push.v local.m
  call ds_map_set 3
  popz.v
  push.v local.i
  push.e 1
  add.e.v
  pop.v.v local.i
  b fill
filled:
  push.v args.argument1
  push.v args.argument0
  push.v local.m
  call ds_map_set 3
  popz.v
  push.v args.argument1
  push.v local.m
  call seven 2
  push.v args.argument0
  push.v local.m
  call seven 2
  add.v.v
  push.v args.argument0
  push.v local.m
  call text 2
  add.v.v
  push.e 2500
  conv.e.v
  push.v local.m
  call text 2
  add.v.v
  push.i 3000000
  conv.i.v
  push.v local.m
  call text 2
  add.v.v
  push.v local.m
  call ds_map_find_first 1
  call string 1
  add.v.v
  push.v local.m
  call ds_map_find_first 1
  push.v local.m
  call ds_map_find_next 2
  call string 1
  add.v.v
  push.v local.m
  call ds_map_find_last 1
  call string 1
  add.v.v
  push.v local.m
  call ds_map_size 1
  call string 1
  add.v.v
  pop.v.v local.r
  push.v local.m
  call ds_map_destroy 1
  popz.v
  push.v local.r
  ret.v
)";

TEST_F(VmFastForms, ArrayPartMapCallsMatchTheHandlers) {
  Load(kArrayPartMapCalls);
  RValue text = testvalues::Str("ab");
  ExpectDsCallsSameInBothLoops("bigmap", text);
  // 11 reads back under 7 and gives way to 3, 11 replaces 6 under 3, 2500
  // and 3000000 are absent; the walk's keys, then the 2000 keys.
  const Outcome o = RunIn(false, "bigmap", {Num(3), Num(11)});
  EXPECT_EQ(o.result.rfind("string:11311undefinedundefined", 0), 0u) << Describe(o);
  EXPECT_EQ(o.result.substr(o.result.size() - 4), "2000") << Describe(o);
  RValue_Free(&text);
}

// The quiet list calls: two values added at once, positions of every kind
// (only numbers stay quiet), a counted result dropped by popz.v, and a
// destroyed list's report.
constexpr const char* kListCalls = R"(
.script lists 2 2
  call ds_list_create 0
  pop.v.v local.l
  push.v args.argument1
  push.v args.argument0
  push.v local.l
  call ds_list_add 3
  popz.v
  push.s "k"
  conv.s.v
  push.v local.l
  call ds_list_add 2
  popz.v
  push.v args.argument0
  push.v local.l
  call ds_list_find_value 2
  popz.v
  push.e 2
  conv.e.v
  push.v local.l
  call ds_list_find_value 2
  call string_length 1
  push.v args.argument1
  push.v local.l
  call ds_list_find_value 2
  call string 1
  call string_length 1
  add.v.v
  push.v local.l
  call ds_list_size 1
  add.v.v
  pop.v.v local.r
  push.v local.l
  call ds_list_destroy 1
  popz.v
  push.e 0
  conv.e.v
  push.v local.l
  call ds_list_find_value 2
  popz.v
  push.v local.r
  ret.v
)";

TEST_F(VmFastForms, QuietListCallsMatchTheHandlers) {
  Load(kListCalls);
  RValue text = testvalues::Str("ab");
  ExpectDsCallsSameInBothLoops("lists", text);
  // "k" (1), then the value at position 0, the first argument "ab" (2), and three values.
  const Outcome o = RunIn(false, "lists", {text, Num(0)});
  EXPECT_EQ(o.result, Show(Num(1 + 2 + 3))) << Describe(o);
  ASSERT_EQ(o.raised.size(), 2u) << Describe(o);
  EXPECT_NE(o.raised[1].find("ds_list_find_value"), std::string::npos) << Describe(o);
  RValue_Free(&text);
}

// The list calls the decoded loop runs in place: adds of plain values while
// the list has room (and, past its room, the routine's growth), finds of plain
// items at positions inside, outside and between the list's, a text the
// routine takes both ways, and a map's handle marked as owned, whose find
// hands it out without the mark (a second list given it does not own it).
constexpr const char* kPlainListCalls = R"(
.script plainlists 2 4
  call ds_list_create 0
  pop.v.v local.l
  push.e 0
  conv.e.v
  pop.v.v local.i
fill:
  push.v local.i
  push.i 40
  set.i.v lt
  bf filled
  push.v local.i
  push.v local.l
  call ds_list_add 2
  popz.v
  push.v local.i
  push.e 1
  add.e.v
  pop.v.v local.i
  b fill
filled:
  push.v args.argument0
  push.v local.l
  call ds_list_add 2
  popz.v
  call ds_map_create 0
  push.v local.l
  call ds_list_add 2
  popz.v
  push.i 41
  conv.i.v
  push.v local.l
  call ds_list_mark_as_map 2
  popz.v
  call ds_list_create 0
  pop.v.v local.k
  push.i 41
  conv.i.v
  push.v local.l
  call ds_list_find_value 2
  push.v local.k
  call ds_list_add 2
  popz.v
  push.e 39
  conv.e.v
  push.v local.l
  call ds_list_find_value 2
  push.d 2.7
  conv.d.v
  push.v local.l
  call ds_list_find_value 2
  add.v.v
  push.e 40
  conv.e.v
  push.v local.l
  call ds_list_find_value 2
  call string 1
  call string_length 1
  add.v.v
  push.e -1
  conv.e.v
  push.v local.l
  call ds_list_find_value 2
  call string 1
  call string_length 1
  add.v.v
  push.e 42
  conv.e.v
  push.v local.l
  call ds_list_find_value 2
  call string 1
  call string_length 1
  add.v.v
  push.e 0
  conv.e.v
  push.v local.k
  call ds_list_is_map 2
  push.e 1000
  mul.e.v
  add.v.v
  push.v local.l
  call ds_list_size 1
  add.v.v
  push.v local.l
  call ds_list_destroy 1
  popz.v
  push.v local.k
  call ds_list_destroy 1
  popz.v
  ret.v
)";

TEST_F(VmFastForms, InPlaceListCallsMatchTheHandlers) {
  Load(kPlainListCalls);
  RValue text = testvalues::Str("ab");
  ExpectDsCallsSameInBothLoops("plainlists", text);
  // l[39] + l[2] + "ab" (2) + two undefined (9 each) + no mark on k's item + 42 items.
  const Outcome o = RunIn(false, "plainlists", {text, Num(0)});
  EXPECT_TRUE(o.errors.empty()) << Describe(o);
  EXPECT_EQ(o.result, Show(Num(39 + 2 + 2 + 9 + 9 + 0 + 42))) << Describe(o);
  RValue_Free(&text);
}

// Queue calls that the decoded loop runs in place (a plain value into a free
// slot, a dequeue, an empty test) beside those that take the routine: a text
// and an array enqueued, a queue grown and compacted on the way, and the calls
// on a destroyed queue.
constexpr const char* kQueueCalls = R"(
.script queues 2 3
  call ds_queue_create 0
  pop.v.v local.q
  push.e 0
  conv.e.v
  pop.v.v local.s
  push.e 0
  conv.e.v
  pop.v.v local.i
fill:
  push.v local.i
  push.e 40
  set.e.v lt
  bf filled
  push.v local.i
  push.v local.q
  call ds_queue_enqueue 2
  popz.v
  push.v local.i
  push.e 1
  add.e.v
  pop.v.v local.i
  b fill
filled:
  push.v args.argument0
  push.v local.q
  call ds_queue_enqueue 2
  popz.v
  push.v args.argument1
  push.v local.q
  call ds_queue_enqueue 2
  popz.v
  push.e 0
  conv.e.v
  pop.v.v local.i
drain:
  push.v local.i
  push.e 40
  set.e.v lt
  bf drained
  push.v local.s
  push.v local.q
  call ds_queue_dequeue 1
  add.v.v
  pop.v.v local.s
  push.v local.q
  call ds_queue_empty 1
  push.v local.s
  add.v.v
  pop.v.v local.s
  push.v local.i
  push.e 1
  add.e.v
  pop.v.v local.i
  b drain
drained:
  push.v local.s
  push.v local.q
  call ds_queue_dequeue 1
  call string_length 1
  add.v.v
  push.v local.q
  call ds_queue_dequeue 1
  call array_length 1
  add.v.v
  push.v local.q
  call ds_queue_empty 1
  push.e 1000
  mul.e.v
  add.v.v
  push.v local.q
  call ds_queue_dequeue 1
  call is_undefined 1
  push.e 100
  mul.e.v
  add.v.v
  pop.v.v local.s
  push.v local.q
  call ds_queue_destroy 1
  popz.v
  push.e 7
  conv.e.v
  push.v local.q
  call ds_queue_enqueue 2
  popz.v
  push.v local.q
  call ds_queue_dequeue 1
  popz.v
  push.v local.q
  call ds_queue_empty 1
  popz.v
  push.v local.s
  ret.v
)";

TEST_F(VmFastForms, InPlaceQueueCallsMatchTheHandlers) {
  Load(kQueueCalls);
  RValue text = testvalues::Str("abc");
  ExpectDsCallsSameInBothLoops("queues", text);
  RValue array = testvalues::Arr(Array_Create());
  const Outcome o = RunIn(false, "queues", {text, array});
  // 0 + 1 + ... + 39, then "abc" (3), an empty array, empty (1000), undefined (100).
  EXPECT_EQ(o.result, Show(Num(39 * 40 / 2 + 3 + 0 + 1000 + 100))) << Describe(o);
  EXPECT_EQ(o.raised.size(), 3u) << "the three calls on the destroyed queue: " << Describe(o);
  RValue_Free(&array);
  RValue_Free(&text);
}

// Grid cell calls that the decoded loop runs in place (a live grid, number
// positions inside it, a value with no collector proxy) beside those that
// take the routine: positions of every other kind, outside the grid or
// fractional, counted values over counted values, and a destroyed grid.
constexpr const char* kGridCalls = R"(
.script grids 2 2
  push.i 4
  conv.i.v
  push.i 3
  conv.i.v
  call ds_grid_create 2
  pop.v.v local.g
  push.v args.argument1
  push.i 1
  conv.i.v
  push.v args.argument0
  push.v local.g
  call ds_grid_set 4
  popz.v
  push.v args.argument1
  push.v args.argument0
  push.i 2
  conv.i.v
  push.v local.g
  call ds_grid_set 4
  popz.v
  push.v args.argument0
  push.i 1
  conv.i.v
  push.v args.argument1
  push.v local.g
  call ds_grid_set 4
  call string 1
  call string_length 1
  push.i 1
  conv.i.v
  push.v args.argument0
  push.v local.g
  call ds_grid_get 3
  call string 1
  call string_length 1
  push.v args.argument0
  push.i 2
  conv.i.v
  push.v local.g
  call ds_grid_get 3
  call string 1
  call string_length 1
  add.v.v
  push.i 2
  conv.i.v
  push.i 2
  conv.i.v
  push.v local.g
  call ds_grid_get 3
  call string 1
  call string_length 1
  add.v.v
  add.v.v
  pop.v.v local.r
  push.v local.g
  call ds_grid_destroy 1
  popz.v
  push.i 0
  conv.i.v
  push.i 0
  conv.i.v
  push.v local.g
  call ds_grid_get 3
  popz.v
  push.v local.r
  ret.v
)";

TEST_F(VmFastForms, QuietGridCallsMatchTheHandlers) {
  Load(kGridCalls);
  RValue text = testvalues::Str("ab");
  ExpectDsCallsSameInBothLoops("grids", text);
  // The cells (1, 1) and (2, 1) hold "ab" (2 each) and (2, 2) the first 0;
  // the kept result of the third set is undefined ("undefined": 9).
  const Outcome o = RunIn(false, "grids", {Num(1), text});
  EXPECT_EQ(o.result, Show(Num(9 + 2 + 2 + 1))) << Describe(o);
  // The third set's position is the text; the last read is of the destroyed grid.
  ASSERT_EQ(o.raised.size(), 2u) << Describe(o);
  EXPECT_NE(o.raised[0].find("ds_grid_set argument 2"), std::string::npos) << Describe(o);
  EXPECT_NE(o.raised[1].find("ds_grid_get"), std::string::npos) << Describe(o);
  RValue_Free(&text);
}

// Each ds built-in whose calls the decoded loop runs in place, called once.
constexpr const char* kInPlaceCalls = R"(
.script inplace 1 2
  call ds_map_create 0
  pop.v.v local.m
  push.i 2
  conv.i.v
  push.i 2
  conv.i.v
  call ds_grid_create 2
  pop.v.v local.g
  push.v args.argument0
  push.v args.argument0
  push.v local.m
  call ds_map_set 3
  popz.v
  push.v args.argument0
  push.i 1
  conv.i.v
  push.i 1
  conv.i.v
  push.v local.g
  call ds_grid_set 4
  popz.v
  push.v args.argument0
  push.v local.m
  call ds_map_find_value 2
  push.i 1
  conv.i.v
  push.i 1
  conv.i.v
  push.v local.g
  call ds_grid_get 3
  add.v.v
  ret.v
)";

int g_replacedCalls = 0;

// A decoded call runs the quiet body in place only while its built-in holds
// the quiet routine it was decoded for: a routine put in its place after the
// unit was decoded is the one called.
TEST_F(VmFastForms, InPlaceDsCallsTakeARoutineReplacedAfterDecoding) {
  Load(kInPlaceCalls);
  const Outcome before = RunIn(false, "inplace", {Num(5)});
  EXPECT_EQ(before.result, Show(Num(5 + 5))) << Describe(before);
  const char* const names[] = {"ds_map_set", "ds_map_find_value", "ds_grid_set", "ds_grid_get"};
  struct Restore {
    BuiltinRoutine routines[4] = {};
    BuiltinQuickRoutine quick[4] = {};
    const char* const* names;
    ~Restore() {
      for (int i = 0; i < 4; ++i) {
        Function_Replace(names[i], routines[i]);
        Function_SetQuick(names[i], quick[i]);
      }
    }
  } restore{.names = names};
  for (int i = 0; i < 4; ++i) {
    int32_t id = -1;
    ASSERT_TRUE(Function_Find(names[i], &id));
    Function_GetInfo(id, nullptr, &restore.routines[i], nullptr);
    restore.quick[i] = g_BuiltinFunctions[id].quick;
    ASSERT_NE(restore.quick[i], nullptr) << names[i];
    Function_Replace(names[i], [](RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
      ++g_replacedCalls;
      result = Num(100);
    });
  }
  g_replacedCalls = 0;
  const Outcome after = RunIn(false, "inplace", {Num(5)});
  EXPECT_EQ(g_replacedCalls, 4);
  EXPECT_EQ(after.result, Show(Num(100 + 100))) << Describe(after);
}

int g_profiledBuiltins = 0;

// Nor while a profiler watches: sites that ran in place before it came are
// seen by it, and run in place again once it has gone.
TEST_F(VmFastForms, InPlaceDsCallsAreSeenByAProfilerInstalledAfterTheyRan) {
  Load(kInPlaceCalls);
  const Outcome before = RunIn(false, "inplace", {Num(5)});
  ASSERT_EQ(before.result, Show(Num(5 + 5))) << Describe(before);
  VMProfilerHooks profiler;
  profiler.enter = [](int32_t kind, int32_t) {
    g_profiledBuiltins += kind == kVMProfileBuiltin;
    return kind == kVMProfileBuiltin;
  };
  profiler.leave = [] {};
  struct Off {
    ~Off() { VM_SetProfilerHooks(VMProfilerHooks{}); }
  } off;
  VM_SetProfilerHooks(profiler);
  g_profiledBuiltins = 0;
  const Outcome watched = RunIn(false, "inplace", {Num(5)});
  EXPECT_EQ(watched.result, Show(Num(5 + 5))) << Describe(watched);
  EXPECT_EQ(g_profiledBuiltins, 6) << "the two creates and the four in-place calls";
  VM_SetProfilerHooks(VMProfilerHooks{});
  const Outcome after = RunIn(false, "inplace", {Num(7)});
  EXPECT_EQ(after.result, Show(Num(7 + 7))) << Describe(after);
}

TEST_F(VmFastForms, MathBuiltinsMatchTheHandlers) {
  Load(kMath);
  ExpectSameInBothLoops("math");
  const Outcome o = RunIn(false, "math", {Num(-0.0), Num(-2.5)});
  EXPECT_TRUE(o.errors.empty() && o.raised.empty()) << Describe(o);
  EXPECT_EQ(o.result, Show(Num((0 + 6.25) * (0 - 3 + 0 + std::sin(-2.5) + 1))));
  const Outcome negative = RunIn(false, "math", {Num(-1e-3), Num(0)});
  ASSERT_EQ(negative.raised.size(), 1u) << Describe(negative);
  EXPECT_EQ(negative.raised[0], "Cannot apply sqrt to negative number.");
}

// A caller and its callee with a local of the same name (the same slot and
// the same place in each unit): after a return the caller's store must reach
// its own local, not the callee's released one.
constexpr const char* kSameLocals = R"(
.script inner 1 1
  push.v args.argument0
  pop.v.v local.m
  push.v local.m
  push.e 1
  add.e.v
  ret.v
.script outer 2 1
  push.v args.argument0
  pop.v.v local.m
  push.v args.argument1
  call inner 1
  popz.v
  push.e 7
  conv.e.v
  pop.v.v local.m
  push.v args.argument1
  call inner 1
  popz.v
  push.v local.m
  push.e 10
  mul.e.v
  ret.v
)";

// Each level of a recursion with locals, and a caller whose callee calls a
// third unit with locals: the cells of two containers are kept at once, so a
// level returned to must find its own, whichever set a deeper call took.
constexpr const char* kNestedLocals = R"(
.script leaf 1 1
  push.v args.argument0
  push.e 3
  mul.e.v
  pop.v.v local.m
  push.v local.m
  ret.v
.script digits 1 2
  push.v args.argument0
  push.e 1
  set.e.v lt
  bf more
  push.e 0
  conv.e.v
  ret.v
more:
  push.v args.argument0
  pop.v.v local.a
  push.v args.argument0
  call leaf 1
  pop.v.v local.b
  push.v args.argument0
  push.e 1
  sub.e.v
  call digits 1
  push.e 100
  mul.e.v
  push.v local.a
  add.v.v
  push.v local.b
  push.v local.a
  push.e 3
  mul.e.v
  sub.v.v
  add.v.v
  ret.v
.script outer 2 2
  push.v args.argument0
  pop.v.v local.x
  push.v args.argument1
  pop.v.v local.y
  push.v local.x
  call digits 1
  push.v local.y
  call leaf 1
  add.v.v
  push.v local.x
  add.v.v
  push.v local.y
  add.v.v
  ret.v
)";

TEST_F(VmFastForms, EveryLevelReadsItsOwnLocalsAfterDeeperCalls) {
  Load(kNestedLocals);
  ExpectSameInBothLoops("outer");
  // digits(4) = 1, 2, 3, 4 as decimal digits from the deepest level up:
  // 4 + 100 * (3 + 100 * (2 + 100 * 1)); then leaf(5) = 15, plus 4 and 5.
  const Outcome o = RunIn(false, "outer", {Num(4), Num(5)});
  EXPECT_TRUE(o.errors.empty()) << Describe(o);
  EXPECT_EQ(o.result, Show(Num(1020304 + 15 + 4 + 5)));
}

TEST_F(VmFastForms, CallersReadTheirOwnLocalsAfterReturns) {
  Load(kSameLocals);
  ExpectSameInBothLoops("outer");
  const Outcome o = RunIn(false, "outer", {Num(2), Num(5)});
  EXPECT_TRUE(o.errors.empty()) << Describe(o);
  EXPECT_EQ(o.result, Show(Num(70)));
}

// A function's locals container is kept for its next call, and each call
// must find it new: what the last call stored reads as never set, the strings
// it held are let go, and the debugger lists only the locals this call made.
// maybe(x, y) sets a = x, b = y and c = 9 when x > 0, then lists its locals
// and reads c + a; outer calls maybe(1, y), then maybe(x, y). Only the
// handlers name c.
constexpr const char* kReusedLocals = R"(
.script maybe 2 3
  push.v args.argument0
  push.e 0
  set.e.v gt
  bf skip
  push.v args.argument0
  pop.v.v local.a
  push.v args.argument1
  pop.v.v local.b
  push.i 9
  pop.v.i local.c
skip:
  call vm_list_locals 0
  popz.v
  pushloc c
  push.v local.a
  add.v.v
  ret.v
.script outer 2 0
  push.v args.argument1
  push.e 1
  conv.e.v
  call maybe 2
  popz.v
  push.v args.argument1
  push.v args.argument0
  call maybe 2
  ret.v
)";

// How many locals the debugger listed, at each call of vm_list_locals (which,
// as the debugger does, first gives every frame its container).
std::vector<uint32_t> g_listedLocals;
void ListLocalsBuiltin(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  VM_MaterializeAllSlots();
  DebugWriter out;
  Debug_WriteLocals(out, VM_CurrentState()->locals, true);
  ByteReader reply(out.Data().data(), out.Data().size());
  g_listedLocals.push_back(reply.U32());
  result = Undef();
}

TEST_F(VmFastForms, ReusedLocalsReadAsNew) {
  Function_Add("vm_list_locals", ListLocalsBuiltin, 0, 0);
  Load(kReusedLocals);
  RValue text = testvalues::Str("held");
  ExpectSameInBothLoops("outer", {text});
  EXPECT_EQ(text.str->refCount.load(), 1) << "no kept container holds the string";
  for (const bool set : {true, false}) {
    SCOPED_TRACE(set);
    g_listedLocals.clear();
    const Outcome o = RunIn(false, "outer", {Num(set ? 4 : 0), text});
    // The second call lists a, b and c again only when it set them.
    EXPECT_EQ(g_listedLocals, (std::vector<uint32_t>{3, set ? 3u : 0u}));
    if (set) {
      EXPECT_EQ(o.result, Show(Num(9 + 4))) << Describe(o);
    } else {
      ASSERT_EQ(o.errors.size(), 1u) << Describe(o);
      EXPECT_NE(o.errors[0].find("local variable c("), std::string::npos) << Describe(o);
    }
  }
  EXPECT_EQ(text.str->refCount.load(), 1);
  RValue_Free(&text);
}

// A kept container carries no captured context into a call of a method that
// has none: ctx notes its container and the container's outer link.
constexpr const char* kContexts = R"(
.script ctx 0 1
  push.e 0
  conv.e.v
  pop.v.v local.x
  call vm_note_outer 0
  popz.v
  push.e 1
  conv.e.v
  ret.v
.script both 2 0
  push.e 0
  conv.e.v
  push.v args.argument0
  call.v 0
  popz.v
  push.e 0
  conv.e.v
  push.v args.argument1
  call.v 0
  ret.v
)";

std::vector<std::pair<QZObjectBase*, QZObjectBase*>> g_notedOuter;
void NoteOuterBuiltin(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  QZObjectBase* locals = VM_CurrentState()->locals;
  g_notedOuter.emplace_back(locals, locals != nullptr ? locals->outerLink : nullptr);
  result = Undef();
}

TEST_F(VmFastForms, KeptContainersForgetTheContextOfTheirLastCall) {
  Function_Add("vm_note_outer", NoteOuterBuiltin, 0, 0);
  Load(kContexts);
  RValue context{};
  RValue_NewStruct(&context);
  RValue withContext{}, without{};
  Method_FromFunctionIndex(&withContext, Script_FindIndexByName("ctx"));
  Method_FromFunctionIndex(&without, Script_FindIndexByName("ctx"));
  Method_FromValue(&withContext)->context = context;
  RunIn(false, "both", {without, without});  // the first call of ctx decodes it
  g_notedOuter.clear();
  const Outcome o = RunIn(false, "both", {withContext, without});
  EXPECT_EQ(o.result, Show(Num(1))) << Describe(o);
  ASSERT_EQ(g_notedOuter.size(), 2u);
  EXPECT_EQ(g_notedOuter[0].second, context.obj);
  EXPECT_EQ(g_notedOuter[1].first, g_notedOuter[0].first) << "the second call reuses the first one's container";
  EXPECT_EQ(g_notedOuter[1].second, nullptr);
}

// A method whose code has no word that can reach the locals container runs
// without one, context or not; code that reads through the argument scope's
// levels gets its container, linked to the context it reads.
constexpr const char* kReach = R"(
.script blind 0 0
  call vm_note_outer 0
  popz.v
  push.e 1
  conv.e.v
  ret.v
.script outer 0 0
  call vm_note_outer 0
  popz.v
  push.v argscope.#256
  ret.v
.script call0 1 0
  push.e 0
  conv.e.v
  push.v args.argument0
  call.v 0
  ret.v
)";

TEST_F(VmFastForms, MethodsMakeAContainerOnlyWhenTheirCodeCanReachIt) {
  Function_Add("vm_note_outer", NoteOuterBuiltin, 0, 0);
  Load(kReach);
  // The context as the argument scope reads it: member 0, its member 1, and
  // that one's member at the position.
  RValue context{}, level1{}, level2{};
  RValue_NewStruct(&context);
  RValue_NewStruct(&level1);
  RValue_NewStruct(&level2);
  level2.obj->AddRealAtSlot(0, 42);
  level1.obj->AddObjectAtSlot(1, level2.obj);
  context.obj->AddObjectAtSlot(0, level1.obj);
  for (const char* name : {"blind", "outer"}) {
    RValue method{};
    Method_FromFunctionIndex(&method, Script_FindIndexByName(name));
    Method_FromValue(&method)->context = context;
    const bool blind = std::string_view(name) == "blind";
    RunIn(false, "call0", {method});  // the first call decodes the callee
    g_notedOuter.clear();
    const Outcome o = RunIn(false, "call0", {method});
    EXPECT_TRUE(o.errors.empty()) << name << ": " << Describe(o);
    EXPECT_EQ(o.result, Show(Num(blind ? 1 : 42))) << name << ": " << Describe(o);
    ASSERT_EQ(g_notedOuter.size(), 1u);
    if (blind) {
      EXPECT_EQ(g_notedOuter[0].first, nullptr);
    } else {
      EXPECT_NE(g_notedOuter[0].first, nullptr);
      EXPECT_EQ(g_notedOuter[0].second, context.obj);
    }
  }
}

// Past the spares kept over all functions, a deeper recursion makes and
// releases containers as before, and the levels under it still reuse theirs.
constexpr const char* kDeepLocals = R"(
.script down 1 1
  push.v args.argument0
  push.e 1
  set.e.v lt
  bf deeper
  push.e 0
  conv.e.v
  ret.v
deeper:
  push.v args.argument0
  pop.v.v local.n
  push.v local.n
  push.e 1
  sub.e.v
  call down 1
  push.v local.n
  add.v.v
  ret.v
.script twice 1 0
  push.v args.argument0
  call down 1
  push.v args.argument0
  call down 1
  add.v.v
  ret.v
)";

TEST_F(VmFastForms, RecursionDeeperThanTheKeptContainers) {
  Load(kDeepLocals);
  const double n = 6000;
  const Outcome o = RunIn(false, "twice", {Num(n)});
  EXPECT_TRUE(o.errors.empty()) << Describe(o);
  EXPECT_EQ(o.result, Show(Num(n * (n + 1))));
  const Outcome again = RunIn(false, "twice", {Num(n)});
  EXPECT_EQ(again.result, o.result) << Describe(again);
}

// Struct literals: a fresh member from each argument kind, a number over a
// string and a string over a number under a repeated name, a struct as a
// value, and a name that is not a string (the handler converts it); a
// struct stored over another in a local.
constexpr const char* kLiterals = R"(
.script lit 2 1
  push.s "text"
  conv.s.v
  push.s "t"
  conv.s.v
  push.v args.argument1
  push.s "t"
  conv.s.v
  push.v args.argument1
  push.s "s"
  conv.s.v
  push.s "text"
  conv.s.v
  push.s "s"
  conv.s.v
  push.v args.argument0
  push.s "a"
  conv.s.v
  call @@NewObject@@ 10
  pop.v.v local.inner
  push.v args.argument0
  push.e 7
  conv.e.v
  push.v local.inner
  push.s "in"
  conv.s.v
  call @@NewObject@@ 4
  pop.v.v local.inner
  push.v local.inner
  ret.v
.script lita 2 0
  push.v args.argument1
  push.v args.argument0
  call lit 2
  push.v target.in
  push.v target.a
  ret.v
.script lits 2 0
  push.v args.argument1
  push.v args.argument0
  call lit 2
  push.v target.in
  push.v target.s
  ret.v
)";

TEST_F(VmFastForms, StructLiteralsMatchTheHandlers) {
  Load(kLiterals);
  // The whole struct, and two members alone (a struct's text does not show
  // its members' kinds).
  for (const char* script : {"lit", "lita", "lits"}) ExpectSameInBothLoops(script);
  const Outcome a = RunIn(false, "lita", {I32(5), Num(1)});
  EXPECT_TRUE(a.errors.empty()) << Describe(a);
  EXPECT_EQ(a.result, Show(I32(5)));
  EXPECT_EQ(RunIn(false, "lits", {I32(5), Bool(1)}).result, Show(Bool(1)));
  const std::string text = RunIn(false, "lit", {Num(2), Num(3)}).result;
  EXPECT_NE(text.find("t : \"text\""), std::string::npos) << text;
  EXPECT_NE(text.find("7 : 2"), std::string::npos) << text;
}

// A literal of numbers whose names repeat, once among its first pairs and
// once past them: each name keeps its first place and takes its last value.
constexpr const char* kRepeatedNames = R"(
.script litr 2 0
  push.e 8
  conv.e.v
  push.s "f"
  conv.s.v
  push.v args.argument0
  push.s "y"
  conv.s.v
  push.e 7
  conv.e.v
  push.s "e"
  conv.s.v
  push.e 6
  conv.e.v
  push.s "d"
  conv.s.v
  push.e 5
  conv.e.v
  push.s "c"
  conv.s.v
  push.e 4
  conv.e.v
  push.s "b"
  conv.s.v
  push.e 3
  conv.e.v
  push.s "a"
  conv.s.v
  push.e 2
  conv.e.v
  push.s "z"
  conv.s.v
  push.v args.argument1
  push.s "x"
  conv.s.v
  push.e 1
  conv.e.v
  push.s "y"
  conv.s.v
  push.v args.argument0
  push.s "x"
  conv.s.v
  call @@NewObject@@ 22
  ret.v
)";

TEST_F(VmFastForms, StructLiteralsKeepOneMemberPerRepeatedName) {
  Load(kRepeatedNames);
  ExpectSameInBothLoops("litr");
  // Nine members in the order their names first came, the first x and y
  // stored over rather than added again.
  EXPECT_EQ(RunIn(false, "litr", {Num(1), Num(2)}).result,
            "struct:{ x : 2, y : 1, z : 2, a : 3, b : 4, c : 5, d : 6, e : 7, f : 8 }");
}

// Names made afresh on every pass of a loop: each is freed once its literal
// is built, so the next pass's name may take the same address with another
// text. A struct literal may remember a name's slot only for the data file's
// own strings.
constexpr const char* kMadeNames = R"(
.script litn 2 2
  push.e 0
  conv.e.v
  pop.v.v local.i
L1:
  push.v local.i
  push.v local.i
  push.v args.argument1
  add.v.v
  call string 1
  call @@NewObject@@ 2
  pop.v.v local.o
  push.v local.i
  push.e 1
  add.e.v
  pop.v.v local.i
  push.v local.i
  push.v args.argument0
  set.v.v lt
  bt L1
  push.v local.o
  ret.v
)";

TEST_F(VmFastForms, StructLiteralsTakeEachMadeNameAsItIsNow) {
  Load(kMadeNames);
  for (const bool debugger : {false, true}) {
    // The last pass names its member "12" (2 + 10); "10" and "11" were the
    // names of the structs made and freed before it.
    const Outcome o = RunIn(debugger, "litn", {Num(3), Num(10)});
    EXPECT_TRUE(o.errors.empty()) << Describe(o);
    EXPECT_NE(o.result.find("12 : 2"), std::string::npos) << (debugger ? "handlers: " : "plain: ") << o.result;
    EXPECT_EQ(o.result.find("10"), std::string::npos) << o.result;
  }
}

// A decoded call's return lets go of what its arguments hold: a string
// handed down twice comes back to the count it had.
constexpr const char* kHandedDown = R"(
.script keep 2 0
  push.v args.argument1
  ret.v
.script hand 1 0
  push.e 1
  conv.e.v
  push.v args.argument0
  call keep 2
  popz.v
  push.e 2
  conv.e.v
  push.v args.argument0
  call keep 2
  ret.v
)";

TEST_F(VmFastForms, ReturnsReleaseTheStringsTheirArgumentsHold) {
  Load(kHandedDown);
  RValue held = testvalues::Str("held");
  for (const bool debugger : {false, true}) {
    const Outcome o = RunIn(debugger, "hand", {held});
    EXPECT_TRUE(o.errors.empty()) << Describe(o);
    EXPECT_EQ(o.result, Show(Num(2)));
    EXPECT_EQ(held.str->refCount.load(), 1) << (debugger ? "handlers" : "plain");
  }
  RValue_Free(&held);
}

// A unit that declares no locals drops every store into a local, even when
// it runs with a container (a method call gives every unit one): a
// whole-local store, and one fused with the arithmetic before it.
constexpr const char* kNoLocals = R"(
.script plainstore 2 0
  push.v args.argument0
  pop.v.v local.x
  push.v local.x
  ret.v
.script fusedstore 2 0
  push.v args.argument0
  push.v args.argument1
  add.v.v
  push.e 1
  add.e.v
  pop.v.v local.x
  push.v local.x
  ret.v
.script viaplain 2 0
  push.v args.argument1
  push.v args.argument0
  push.e -1
  conv.e.v
  pushfn plainstore
  conv.i.v
  call.v 2
  ret.v
.script viafused 2 0
  push.v args.argument1
  push.v args.argument0
  push.e -1
  conv.e.v
  pushfn fusedstore
  conv.i.v
  call.v 2
  ret.v
)";

TEST_F(VmFastForms, UnitsWithoutLocalsDropTheirStores) {
  Load(kNoLocals);
  for (const char* script : {"plainstore", "fusedstore", "viaplain", "viafused"}) {
    ExpectSameInBothLoops(script);
    for (const bool debugger : {false, true}) {
      const Outcome o = RunIn(debugger, script, {Num(7.5), Num(1)});
      EXPECT_EQ(o.result, Show(Undef())) << script << (debugger ? " handlers\n" : " plain\n") << Describe(o);
      ASSERT_EQ(o.errors.size(), 1u) << script << (debugger ? " handlers\n" : " plain\n") << Describe(o);
      // Called directly the unit has no container at all; through a method it
      // has one, empty.
      const bool viaMethod = script[0] == 'v';
      EXPECT_EQ(o.errors[0].find(viaMethod ? "not set before reading it" : "Unable to find any instance") !=
                    std::string::npos,
                true)
          << o.errors[0];
    }
  }
}

// A unit without a container called by one that has read its own locals:
// the callee's read of a local finds no cell (the handlers' error), not the
// caller's local of the same number.
constexpr const char* kCalleeWithoutLocals = R"(
.script peek 1 0
  push.v local.m
  ret.v
.script holder 2 1
  push.v args.argument0
  pop.v.v local.m
  push.v local.m
  push.v args.argument1
  call peek 1
  add.v.v
  ret.v
)";

TEST_F(VmFastForms, CalleesWithoutLocalsDoNotReadTheCallersCells) {
  Load(kCalleeWithoutLocals);
  ExpectSameInBothLoops("holder");
  const Outcome o = RunIn(false, "holder", {Num(7.5), Num(1)});
  ASSERT_EQ(o.errors.size(), 1u) << Describe(o);
  EXPECT_NE(o.errors[0].find("Unable to find any instance"), std::string::npos) << o.errors[0];
}

// A return from inside a try block ends the block: the decoded loop leaves
// such a frame to the handler's return, which frees its try records. The
// second call of `guarded` is the loop's own; had its try record survived the
// return, the try level would stay raised and the caller's later throw would
// find a handler of a frame that is gone.
constexpr const char* kReturnInsideTry = R"(
.script guarded 1 0
  push.i -1
  conv.i.v
  push.i @caught
  conv.i.v
  call @@try_hook@@ 2
  popz.v
  push.v args.argument0
  push.e 1
  add.e.v
  ret.v
caught:
  call @@try_unhook@@ 0
  popz.v
  call @@finish_catch@@ 0
  popz.v
  push.s "stale handler"
  conv.s.v
  ret.v
.script twice 1 0
  push.v args.argument0
  call guarded 1
  call guarded 1
  ret.v
.script thenthrow 1 0
  push.v args.argument0
  call twice 1
  popz.v
  push.s "loose"
  conv.s.v
  call @@throw@@ 1
  popz.v
  exit
)";

TEST_F(VmFastForms, ReturnsFromInsideATryBlockEndTheBlock) {
  Load(kReturnInsideTry);
  for (const bool debugger : {false, true}) {
    const Outcome o = RunIn(debugger, "twice", {Num(1)});
    EXPECT_TRUE(o.errors.empty()) << Describe(o);
    EXPECT_EQ(o.result, Show(Num(3))) << (debugger ? "handlers" : "plain");
    EXPECT_EQ(Error_TryDepth(), 0) << (debugger ? "handlers" : "plain");
    const Outcome thrown = RunIn(debugger, "thenthrow", {Num(1)});
    ASSERT_EQ(thrown.raised.size(), 1u) << Describe(thrown);
    EXPECT_EQ(thrown.raised[0], "Unable to find a handler for exception loose\n") << Describe(thrown);
    EXPECT_EQ(Error_TryDepth(), 0) << (debugger ? "handlers" : "plain");
  }
}

// The decoded loop reads an argument by its position, found from the slot of
// argument0 when the unit was decoded. Once that slot moves (the built-in
// table changed), the decoded form must leave the run to the handlers.
TEST_F(VmFastForms, ArgumentReadsDecodedUnderAnotherFirstSlotTakeTheHandlers) {
  Load(R"(
.script second 2 0
  push.v args.argument1
  ret.v
)");
  EXPECT_EQ(RunIn(false, "second", {Num(1), Num(2)}).result, Show(Num(2)));  // decoded here
  Variable_BuiltIn_Clear();
  const Outcome reference = RunIn(true, "second", {Num(1), Num(2)});
  const Outcome plain = RunIn(false, "second", {Num(1), Num(2)});
  Variable_BuiltIn_Init();
  EXPECT_NE(reference.result, Show(Num(2))) << "the handlers read another slot now";
  EXPECT_TRUE(plain == reference) << "plain:    " << Describe(plain) << "\nhandlers: " << Describe(reference);
}

// Values made and returned at once: an argument, a sum, an argument with a
// constant. Returned into a decoded caller, and each as the run's own last
// return (which the ret's handler takes, the value put back first).
constexpr const char* kFusedReturns = R"(
.script same 1 0
  push.v args.argument0
  ret.v
.script sum2 2 0
  push.v args.argument0
  push.v args.argument1
  add.v.v
  ret.v
.script half 1 0
  push.v args.argument0
  push.e 2
  div.e.v
  ret.v
.script less 1 0
  push.v args.argument0
  push.e 2
  sub.e.v
  ret.v
.script more 1 0
  push.v args.argument0
  push.d 0.5
  add.d.v
  ret.v
.script returns 2 0
  push.v args.argument1
  push.v args.argument0
  call sum2 2
  push.v args.argument0
  call half 1
  call sum2 2
  push.v args.argument1
  call same 1
  call sum2 2
  ret.v
)";

TEST_F(VmFastForms, FusedReturnsMatchTheHandlers) {
  Load(kFusedReturns);
  RValue text = testvalues::Str("ab");
  for (const char* script : {"returns", "same", "sum2", "half", "less", "more"}) {
    ExpectSameInBothLoops(script, {text});
  }
  EXPECT_EQ(text.str->refCount.load(), 1);
  RValue_Free(&text);
  const Outcome o = RunIn(false, "returns", {Num(6), Num(1.5)});
  EXPECT_TRUE(o.errors.empty() && o.raised.empty()) << Describe(o);
  EXPECT_EQ(o.result, Show(Num((1.5 + 6) + 6 / 2.0 + 1.5)));
}

// A decoded call reads what it needs of its callee from the callee's decoded
// form, made when the callee first ran. Both callees here ran on their own
// first (decoded then), so every call below finds a form: the constructor's
// must still be refused, and the unit that runs without a container of its
// own (flags bit 4) must get none, though it declares a local.
constexpr const char* kDecodedCallees = R"(
.script point 1 0
.constructor
  push.v args.argument0
  ret.v
.script bare 1 1
.flags 4
  push.v local.k
  ret.v
.script callpoint 1 0
  push.v args.argument0
  call point 1
  ret.v
.script callbare 1 0
  push.v args.argument0
  call bare 1
  ret.v
)";

TEST_F(VmFastForms, DecodedCallsTakeTheirCalleesRulesFromItsForm) {
  Load(kDecodedCallees);
  RunIn(false, "point", {Num(1)});
  RunIn(false, "bare", {Num(1)});
  const struct {
    const char* script;
    const char* error;
  } cases[] = {
      {"callpoint", "calling a constructor directly"},
      {"callbare", "Unable to find any instance"},
  };
  for (const auto& c : cases) {
    const Outcome reference = RunIn(true, c.script, {Num(4)});
    const Outcome plain = RunIn(false, c.script, {Num(4)});
    EXPECT_TRUE(plain == reference) << c.script << "\nplain:    " << Describe(plain)
                                    << "\nhandlers: " << Describe(reference);
    const std::vector<std::string>& seen = plain.errors.empty() ? plain.raised : plain.errors;
    ASSERT_EQ(seen.size(), 1u) << c.script << "\n" << Describe(plain);
    EXPECT_NE(seen[0].find(c.error), std::string::npos) << c.script << ": " << seen[0];
  }
}

// Members a constructor's struct lacks, read from its prototype (the
// constructor's statics): a number, a text and the struct's own member; a
// member neither has takes the handler, which reports it.
constexpr const char* kPrototypeMembers = R"(
.script Mover 1 0
.constructor
  isstaticok
  bt S1
  push.e 5
  conv.e.v
  pop.v.v static.limit
  push.s "lim"
  conv.s.v
  pop.v.v static.name
  setstatic
S1:
  call @@SetStatic@@ 0
  popz.v
  push.v args.argument0
  pop.v.v self.px
  exit
.script protoread 2 1
  push.v args.argument0
  pushfn Mover
  conv.i.v
  call @@NewVDKObject@@ 2
  pop.v.v local.m
  push.v local.m
  push.v target.px
  push.v local.m
  push.v target.limit
  add.v.v
  push.v local.m
  push.v target.name
  push.s "lim"
  conv.s.v
  set.v.v eq
  conv.b.v
  add.v.v
  push.v args.argument1
  push.e 0
  set.e.v lt
  bf done
  push.v local.m
  push.v target.never
  add.v.v
done:
  ret.v
)";

TEST_F(VmFastForms, PrototypeMembersMatchTheHandlers) {
  Load(kPrototypeMembers);
  ExpectSameInBothLoops("protoread");
  EXPECT_EQ(RunIn(false, "protoread", {Num(3), Num(1)}).result, Show(Num(3 + 5 + 1)));
  const Outcome o = RunIn(false, "protoread", {Num(3), Num(-1)});
  EXPECT_FALSE(o.errors.empty() && o.raised.empty()) << Describe(o);
}

// Texts and structs stored into a local array's elements: over a number,
// over each other and over a text, at the array's end, then read back; the
// argument's kind decides what the first store meets.
constexpr const char* kCountedElements = R"(
.script elems 2 2
  push.v args.argument1
  push.i 0
  pop.v.v local.a[]
  push.e 1
  conv.e.v
  push.i 1
  pop.v.v local.a[]
  push.v args.argument0
  push.i 0
  pop.v.v local.a[]
  push.v args.argument0
  push.i 1
  pop.v.v local.a[]
  push.v args.argument0
  push.i 2
  pop.v.v local.a[]
  push.e 7
  conv.e.v
  push.s "n"
  conv.s.v
  call @@NewObject@@ 2
  pop.v.v local.o
  push.v local.o
  push.i 1
  pop.v.v local.a[]
  push.v args.argument1
  push.i 1
  pop.v.v local.a[]
  push.v local.o
  push.i 2
  pop.v.v local.a[]
  push.i 2
  push.v local.a[]
  push.v target.n
  push.e 7
  set.e.v eq
  bf wrong
  push.i 0
  push.v local.a[]
  push.i 1
  push.v local.a[]
  add.v.v
  ret.v
wrong:
  push.v builtin.undefined
  ret.v
)";

TEST_F(VmFastForms, TextsAndStructsStoredIntoElementsMatchTheHandlers) {
  Load(kCountedElements);
  RValue ab = testvalues::Str("ab");
  RValue cd = testvalues::Str("cd");
  ExpectSameInBothLoops("elems", {ab, cd});
  EXPECT_EQ(RunIn(false, "elems", {ab, cd}).result, Show(testvalues::Str("abcd")));
  EXPECT_EQ(RunIn(false, "elems", {Num(2), Num(3)}).result, Show(Num(2 + 3)));
  GC_Collect();  // the arrays holding the texts are the collector's to free
  EXPECT_EQ(ab.str->refCount.load(), 1) << "every reference the stores took is let go";
  EXPECT_EQ(cd.str->refCount.load(), 1);
  RValue_Free(&ab);
  RValue_Free(&cd);
}

// With-blocks over structs, one inside the other: inside the inner block
// self is the inner struct and other the outer one; after each block its
// self and other are back. A block over something else (here a number, no
// instance) takes the handler.
constexpr const char* kWithStructs = R"(
.script withs 2 3
  push.v args.argument0
  push.s "m"
  conv.s.v
  call @@NewObject@@ 2
  pop.v.v local.a
  push.v args.argument1
  push.s "m"
  conv.s.v
  call @@NewObject@@ 2
  pop.v.v local.b
  push.e 0
  conv.e.v
  pop.v.v local.s
  push.v local.a
  push.i -9
  pushenv outerEnd
outer:
  push.v local.b
  push.i -9
  pushenv innerEnd
inner:
  push.v self.m
  push.e 10
  mul.e.v
  push.v other.m
  add.v.v
  pop.v.v local.s
innerEnd:
  popenv inner
  push.v local.s
  push.v self.m
  add.v.v
  pop.v.v local.s
outerEnd:
  popenv outer
  push.e 5
  conv.e.v
  push.i -9
  pushenv numEnd
num:
  push.v local.s
  push.e 1
  add.e.v
  pop.v.v local.s
numEnd:
  popenv num
  push.v local.s
  ret.v
)";

TEST_F(VmFastForms, WithBlocksOverStructsMatchTheHandlers) {
  Load(kWithStructs);
  ExpectSameInBothLoops("withs");
  // (b.m * 10 + a.m) + a.m; the block over 5 finds no instance.
  EXPECT_EQ(RunIn(false, "withs", {Num(2), Num(3)}).result, Show(Num(3 * 10 + 2 + 2)));
}

// Texts compared in the two forms the loop takes itself: a local against a
// constant text (no reference taken), and two values on the stack (both let
// go). Every compare kind, with each branch, over texts that are equal (two
// records of one text, and one record twice), prefixes of each other, empty,
// or apart in case.
TEST_F(VmFastForms, TextComparesMatchTheHandlers) {
  struct Form {
    const char* name;
    const char* compare;
  };
  const Form forms[] = {
      {"textConst", "  push.v local.x\n  push.s \"ab\"\n  conv.s.v\n  set.v.v KIND\n"},
      {"textLocals", "  push.v local.x\n  push.v local.y\n  set.v.v KIND\n"},
  };
  std::string source;
  for (const Form& form : forms) source += CompareScript(form.name, form.compare, false);
  Load(source.c_str());
  std::vector<RValue> texts;
  for (const char* t : {"ab", "abc", "a", "", "b", "aB", "ab"}) {
    texts.push_back(testvalues::Str(t));
    texts.back().str->AddRef();  // the test's own besides: a release too many shows in the count
  }
  for (const Form& form : forms) ExpectSameInBothLoops(form.name, texts);
  // A set bit is a branch not taken: (bt, bf) = (not r, r) for each answer r
  // of lt, le, eq, ne, ge, gt in turn.
  for (const Form& form : forms) {
    const Outcome above = RunIn(false, form.name, {texts[1], texts[0]});  // "abc" against "ab"
    EXPECT_TRUE(above.errors.empty()) << Describe(above);
    EXPECT_EQ(above.result, Show(Num(0b10'10'10'01'01'01))) << form.name;
    const Outcome equal = RunIn(false, form.name, {texts[6], texts[0]});  // "ab", another record
    EXPECT_EQ(equal.result, Show(Num(0b10'01'01'10'01'10))) << form.name;
  }
  GC_Update(kGCOldestGeneration);
  for (RValue& text : texts) {
    EXPECT_EQ(text.str->refCount.load(), 2) << "every reference the compares took is let go, and no more";
    text.str->Release();
    RValue_Free(&text);
  }
}

// Two texts of the table ordered against each other: both interned, so
// apart without a read, but only an equality may conclude that; an order
// reads them ("b" is above "ab" and below "c").
constexpr const char* kTableOrder = R"(
.script tableOrder 0 1
  push.s "b"
  conv.s.v
  pop.v.v local.x
  push.e 0
  conv.e.v
  push.v local.x
  push.s "ab"
  conv.s.v
  set.v.v gt
  bf one
  push.e 1
  add.e.v
one:
  push.v local.x
  push.s "c"
  conv.s.v
  set.v.v lt
  bf two
  push.e 2
  add.e.v
two:
  ret.v
)";

TEST_F(VmFastForms, TextsOfTheTableAreOrderedByTheirBytes) {
  Load(kTableOrder);
  for (const bool debugger : {true, false}) {
    const Outcome o = RunIn(debugger, "tableOrder", {});
    EXPECT_TRUE(o.errors.empty()) << Describe(o);
    EXPECT_EQ(o.result, Show(Num(3))) << (debugger ? "handlers" : "decoded");
  }
}

// A text is one record however many tables name it: a text kept from an
// earlier table equals the same text of the table loaded now (there at
// another entry), in each compare form, in both loops, as a text made at
// run time does; and it differs from another text of the table.
constexpr const char* kKeepWalk = R"(
.script keep 0 0
  push.s "walk"
  conv.s.v
  ret.v
)";
constexpr const char* kSameWalk = R"(
.script pad 0 0
  push.s "idle"
  conv.s.v
  push.s "fall"
  conv.s.v
  add.v.v
  ret.v
.script same 2 1
  push.v args.argument0
  pop.v.v local.t
  push.e 0
  conv.e.v
  push.v local.t
  push.s "walk"
  conv.s.v
  set.v.v eq
  bf two
  push.e 1
  add.e.v
two:
  push.v args.argument0
  push.v args.argument1
  set.v.v eq
  bf four
  push.e 2
  add.e.v
four:
  push.v local.t
  push.s "run"
  conv.s.v
  set.v.v ne
  bf done
  push.e 4
  add.e.v
done:
  ret.v
)";

TEST_F(VmFastForms, ATextOfTwoTablesIsOneRecord) {
  Load(kKeepWalk);
  ASSERT_TRUE(Run("keep"));
  RValue kept = result;
  result = Undef();
  Load(kSameWalk);
  RValue made = testvalues::Str((std::string("wa") + "lk").c_str());
  for (const bool debugger : {false, true}) {
    for (const RValue* first : {&kept, &made}) {
      const Outcome o = RunIn(debugger, "same", {*first, first == &kept ? made : kept});
      EXPECT_EQ(o.result, Show(Num(7))) << (debugger ? "handlers" : "plain") << ", "
                                        << (first == &kept ? "kept" : "made") << " first: " << Describe(o);
    }
  }
  RValue_Free(&made);
  RValue_Free(&kept);
}

// Texts and structs held by locals (over nothing, a number, a text; a
// store read back at once; a slot local of a called script, which takes a
// container), by elements of a local array and of a global one (by a
// constant and by a local index, read and stored).
constexpr const char* kHolders = R"(
.script keep 1 1
  push.v args.argument0
  pop.v.v local.k
  push.v local.k
  ret.v
.script holders 2 5
  push.v args.argument0
  pop.v.v local.t
  push.e 1
  conv.e.v
  pop.v.v local.n
  push.v args.argument1
  pop.v.v local.n
  push.v args.argument0
  pop.v.v local.n
  push.v args.argument1
  pop.v.v local.t
  push.v local.t
  call show_debug_message 1
  popz.v
  push.v local.n
  call keep 1
  call show_debug_message 1
  popz.v
  push.v args.argument0
  push.e 0
  pop.v.v local.a[]
  push.v args.argument1
  push.e 1
  pop.v.v local.a[]
  push.v local.a
  pop.v.v global.ga
  push.e 1
  conv.e.v
  pop.v.v local.i
  push.e 0
  push.v local.a[]
  call show_debug_message 1
  popz.v
  push.v local.i
  conv.v.i
  push.v local.a[]
  call show_debug_message 1
  popz.v
  push.e 0
  push.v local.a[]
  pop.v.v local.t
  push.e 1
  push.v local.a[]
  pop.v.v local.n
  push.v local.t
  call show_debug_message 1
  popz.v
  push.v local.n
  call show_debug_message 1
  popz.v
  push.e 0
  push.v global.ga[]
  call show_debug_message 1
  popz.v
  push.v local.i
  conv.v.i
  push.v global.ga[]
  call show_debug_message 1
  popz.v
  push.v args.argument1
  push.e 0
  pop.v.v global.ga[]
  push.v args.argument0
  push.v local.i
  conv.v.i
  pop.v.v global.ga[]
  push.e 0
  push.v global.ga[]
  call show_debug_message 1
  popz.v
  push.e 1
  push.v global.ga[]
  call show_debug_message 1
  popz.v
  push.e 0
  push.v global.ga[]
  push.e 1
  push.v global.ga[]
  add.v.v
  pop.v.v local.r
  push.e 0
  conv.e.v
  pop.v.v global.ga
  push.v local.r
  ret.v
)";

TEST_F(VmFastForms, TextsAndStructsInLocalsAndArraysMatchTheHandlers) {
  Load(kHolders);
  RValue text = testvalues::Str("ab");
  RValue other = testvalues::Str("cd");
  RValue object{};
  RValue_NewStruct(&object);
  // A reference of the test's own besides: a release too many shows in the
  // count instead of freeing the text under the test.
  text.str->AddRef();
  other.str->AddRef();
  ExpectSameInBothLoops("holders", {text, other, object});
  const Outcome o = RunIn(false, "holders", {text, other});
  EXPECT_TRUE(o.errors.empty()) << Describe(o);
  const std::vector<std::string> printed = {"cd\n", "ab\n", "ab\n", "cd\n", "ab\n", "cd\n",
                                            "ab\n", "cd\n", "cd\n", "ab\n"};
  EXPECT_EQ(o.printed, printed) << Describe(o);
  EXPECT_EQ(o.result, Show(testvalues::Str("cdab")));
  GC_Update(kGCOldestGeneration);
  EXPECT_EQ(text.str->refCount.load(), 2) << "every copy the stores and reads took is let go, and no more";
  EXPECT_EQ(other.str->refCount.load(), 2);
  for (RValue* held : {&text, &other}) {
    held->str->Release();
    RValue_Free(held);
  }
}

// Texts and structs as members read from a struct in a local.
TEST_F(VmFastForms, MembersHoldingTextsAndStructsMatchTheHandlers) {
  Load(kMembers);
  RValue text = testvalues::Str("ab");
  RValue object{};
  RValue_NewStruct(&object);
  text.str->AddRef();  // the test's own besides: a release too many shows in the count
  ExpectSameInBothLoops("members", {text, object});
  GC_Update(kGCOldestGeneration);
  EXPECT_EQ(text.str->refCount.load(), 2) << "every copy the member reads took is let go, and no more";
  text.str->Release();
  RValue_Free(&text);
}

// exit in a called script: its caller gets undefined and goes on in its own
// locals; the run's first unit ends by it.
constexpr const char* kExits = R"(
.script quits 1 2
  push.v args.argument0
  pop.v.v local.q
  push.v local.q
  push.e 1
  set.e.v gt
  bf early
  exit
early:
  push.v local.q
  ret.v
.script exits 2 1
  push.v args.argument1
  pop.v.v local.keep
  push.v args.argument0
  call quits 1
  call show_debug_message 1
  popz.v
  push.v args.argument1
  call quits 1
  call show_debug_message 1
  popz.v
  push.v local.keep
  push.v args.argument0
  push.e 1
  set.e.v gt
  bf done
  pop.v.v local.keep
  exit
done:
  ret.v
)";

TEST_F(VmFastForms, ExitInACalledScriptReturnsUndefined) {
  Load(kExits);
  ExpectSameInBothLoops("exits");
  const Outcome o = RunIn(false, "exits", {Num(5), Num(0)});
  EXPECT_TRUE(o.errors.empty()) << Describe(o);
  const std::vector<std::string> printed = {"undefined\n", "0\n"};
  EXPECT_EQ(o.printed, printed) << Describe(o);
  const Outcome returned = RunIn(false, "exits", {Num(0), Num(7)});
  EXPECT_EQ(returned.result, Show(Num(7))) << Describe(returned);
}

// One record reading and storing member x of two structs given as the
// arguments, read and overwritten in turn (TwoLayouts makes them).
constexpr const char* kTwoLayouts = R"(
.script layouts 2 4
  push.e 0
  conv.e.v
  pop.v.v local.s
  push.e 0
  conv.e.v
  pop.v.v local.i
top:
  push.v local.i
  push.e 4
  set.e.v lt
  bf done
  push.v args.argument1
  pop.v.v local.o
  push.v local.i
  push.e 2
  mod.e.v
  push.e 0
  set.e.v eq
  bf read
  push.v args.argument0
  pop.v.v local.o
read:
  push.v local.o
  push.v target.x
  push.v local.s
  push.e 10
  mul.e.v
  add.v.v
  pop.v.v local.s
  push.v local.i
  push.v local.o
  pop.v.v target.x
  push.v local.i
  push.e 1
  add.e.v
  pop.v.v local.i
  b top
done:
  push.v local.s
  ret.v
)";

// The index of the cell of `object`'s member map that holds `member`.
uint32_t CellOf(const QZObjectBase* object, const RValue* member) {
  const MemberMap* map = object->members;
  for (int32_t i = 0; i < map->Size(); ++i) {
    if (map->Cells()[i].hash != 0 && map->Cells()[i].value == member) return static_cast<uint32_t>(i);
  }
  ADD_FAILURE() << "no cell holds the member";
  return 0;
}

TEST_F(VmFastForms, MemberRecordsReadTheRightCellOfStructsLaidOutApart) {
  Load(kTwoLayouts);
  // a has x alone; b has x and as many more members as it takes for the cell
  // a keeps x in to hold another of b's members (where a record that found
  // x in a looks first).
  RValue a{};
  RValue b{};
  RValue_NewStruct(&a);
  RValue_NewStruct(&b);
  RValue* ax = a.obj->GetOrCreateMember("x");
  *ax = Num(1);
  RValue* bx = b.obj->GetOrCreateMember("x");
  *bx = Num(2);
  const uint32_t hinted = CellOf(a.obj, ax);
  bool apart = false;
  for (int k = 0; k < 200 && !apart; ++k) {
    *b.obj->GetOrCreateMember(("m" + std::to_string(k)).c_str()) = Num(k);
    const MemberMap::Cell& cell = b.obj->members->Cells()[hinted & static_cast<uint32_t>(b.obj->members->Mask())];
    apart = cell.hash != 0 && cell.value != bx;
  }
  ASSERT_TRUE(apart) << "some member of b lies where a keeps x";
  // x read as 1, 2, then the steps stored over them: 0, 1.
  const Outcome plain = RunIn(false, "layouts", {a, b});
  EXPECT_TRUE(plain.errors.empty()) << Describe(plain);
  EXPECT_EQ(plain.result, Show(Num(1201)));
  *ax = Num(1);
  *bx = Num(2);
  const Outcome handlers = RunIn(true, "layouts", {a, b});
  EXPECT_TRUE(plain == handlers) << Describe(plain) << "\nhandlers: " << Describe(handlers);
}

// A locals cache key names one slot, and its entry's byte offset is the line
// it was given (16-byte entries, 32 lines); -1 marks an empty entry.
TEST(VmLocalCacheKeys, KeysNameTheirSlotAndLine) {
  struct Case {
    int32_t slot;
    uint32_t line;
    uint32_t expectLine;
  };
  const Case cases[] = {
      {0, 0, 0},           {1, 1, 1},         {5, 31, 31},        {100000, 7, 7},
      {0x7FFFFFF, 3, 3},   {0x7FFFFFF, 31, 30},  // all ones would be the empty mark
      {0x4000000, 0, 0},   {123, 32 + 9, 9},     // lines wrap at the cache's size
  };
  for (const Case& c : cases) {
    const int32_t key = VM_LocalKey(c.slot, c.line);
    EXPECT_NE(key, -1) << c.slot;
    EXPECT_EQ(VM_LocalKeySlot(key), c.slot) << c.slot << " line " << c.line;
    EXPECT_EQ(VM_LocalKeyOffset(key), c.expectLine * sizeof(VMExecState::LocalCacheEntry))
        << c.slot << " line " << c.line;
  }
  // Two slots on one line keep apart.
  EXPECT_NE(VM_LocalKey(3, 4), VM_LocalKey(4, 4));
  EXPECT_NE(VM_LocalKey(3, 4), VM_LocalKey(3 + (1 << 23), 4));
}

// Two locals' operator, a third local taken with it and a mod or rem by a
// fourth, made an index: the wrapped neighbour's index, as a sum, a
// difference and a product, with the arguments in every place (the divisor
// too) and values already on the stack below the later ones.
constexpr const char* kWrappedIndex = R"(
.script wrapidx 2 5
  push.e 10
  conv.e.v
  push.e 0
  pop.v.v local.a[]
  push.e 20
  conv.e.v
  push.e 1
  pop.v.v local.a[]
  push.e 30
  conv.e.v
  push.e 2
  pop.v.v local.a[]
  push.v args.argument0
  pop.v.v local.x
  push.v args.argument1
  pop.v.v local.d
  push.e 3
  conv.e.v
  pop.v.v local.w
  push.v local.x
  push.v local.w
  add.v.v
  push.v local.d
  add.v.v
  push.v local.w
  mod.v.v
  conv.v.i
  push.v local.a[]
  push.e 100
  mul.e.v
  push.v local.x
  push.v local.d
  sub.v.v
  push.v local.w
  sub.v.v
  push.v local.w
  rem.v.v
  conv.v.i
  push.v local.a[]
  push.e 10
  mul.e.v
  add.v.v
  push.v local.x
  push.v local.w
  mul.v.v
  push.v local.w
  add.v.v
  push.v local.d
  mod.v.v
  conv.v.i
  push.v local.a[]
  add.v.v
  push.v local.x
  push.v local.d
  add.v.v
  push.v local.w
  sub.v.v
  push.v local.w
  mod.v.v
  conv.v.i
  push.v local.a[]
  push.e 1000
  mul.e.v
  add.v.v
  ret.v
)";

TEST_F(VmFastForms, WrappedIndicesOfLocalsMatchTheHandlers) {
  Load(kWrappedIndex);
  ExpectSameInBothLoops("wrapidx", {testvalues::Str("ab"), Num(-0.5), Num(1e10)});
  // a[(x + 3 + d) mod 3] * 100 + a[(x - d - 3) rem 3] * 10 + a[(x * 3 + 3) mod d]
  // + a[(x + d - 3) mod 3] * 1000.
  ExpectNumberResults({
      {"wrapidx", 9, 2, 3000 + 200 + 10 + 30000},
      {"wrapidx", 7.5, 2, 1000 + 100 + 20 + 10000},
  });
}

// A global array's elements read and stored by indices made on the stack: the
// second argument stored at the first argument's index, then the elements 0,
// 1 and 2 read by sums over a local and the one at the first argument read
// again, with a value on the stack below each.
constexpr const char* kGlobalComputedIndex = R"(
.script gcomputed 2 1
  push.e 10
  conv.e.v
  push.e 0
  pop.v.v global.g[]
  push.e 20
  conv.e.v
  push.e 1
  pop.v.v global.g[]
  push.e 30
  conv.e.v
  push.e 2
  pop.v.v global.g[]
  push.e 0
  conv.e.v
  pop.v.v local.k
  push.e 5
  conv.e.v
  push.v args.argument1
  push.v args.argument0
  conv.v.i
  pop.v.v global.g[]
  push.v local.k
  push.e 0
  add.e.v
  conv.v.i
  push.v global.g[]
  add.v.v
  push.v local.k
  push.e 1
  add.e.v
  conv.v.i
  push.v global.g[]
  push.e 10
  mul.e.v
  add.v.v
  push.v local.k
  push.e 2
  add.e.v
  conv.v.i
  push.v global.g[]
  push.e 100
  mul.e.v
  add.v.v
  push.v args.argument0
  conv.v.i
  push.v global.g[]
  push.e 1000
  mul.e.v
  add.v.v
  ret.v
.script gset 0 0
  push.e 2
  conv.e.v
  push.e 1
  pop.v.v global.g[]
  push.e 0
  conv.e.v
  ret.v
.script gread 0 0
  push.e 1
  conv.e.v
  conv.v.i
  push.v global.g[]
  ret.v
.script gstore 0 0
  push.e 3
  conv.e.v
  push.e 1
  conv.e.v
  conv.v.i
  pop.v.v global.g[]
  push.e 4
  conv.e.v
  ret.v
)";

TEST_F(VmFastForms, GlobalElementsByComputedIndicesMatchTheHandlers) {
  Load(kGlobalComputedIndex);
  ExpectSameInBothLoops("gcomputed", {testvalues::Str("ab")});
  // g = [10, 20, 30] with the second argument stored at the first's index.
  ExpectNumberResults({
      {"gcomputed", 1, 4, 5 + 10 + 40 + 3000 + 4000},
      {"gcomputed", 2.5, -1, 5 + 10 + 200 - 100 - 1000},
      {"gcomputed", 0, 7, 5 + 7 + 200 + 3000 + 7000},
  });
  // Each also clears the index error an earlier failed index left (the read
  // after a script that stored g[1] = 2).
  for (const auto& [script, result] : {std::pair{"gread", 2.0}, std::pair{"gstore", 4.0}}) {
    for (const bool debugger : {false, true}) {
      EXPECT_TRUE(RunIn(debugger, "gset", {}).errors.empty());
      Array_SetIndexError(9, 3);
      const Outcome o = RunIn(debugger, script, {});
      EXPECT_TRUE(o.errors.empty()) << script << ": " << Describe(o);
      EXPECT_EQ(o.result, Show(Num(result))) << script;
      EXPECT_FALSE(g_ArrayIndexError.set) << script << " debugger " << debugger;
    }
  }
}

// A local compared with a whole global by each test, both taken from the
// arguments: the sum of the bits of the tests that held.
constexpr const char* kLocalAgainstGlobal = R"(
.script cmpglobal 2 2
  push.v args.argument1
  pop.v.v global.n
  push.v args.argument0
  pop.v.v local.i
  push.e 0
  conv.e.v
  pop.v.v local.r
  push.v local.i
  push.v global.n
  set.v.v lt
  bf ge
  push.v local.r
  push.e 1
  add.e.v
  pop.v.v local.r
ge:
  push.v local.i
  push.v global.n
  set.v.v ge
  bt eq
  push.v local.r
  push.e 2
  add.e.v
  pop.v.v local.r
eq:
  push.v local.i
  push.v global.n
  set.v.v eq
  bf gt
  push.v local.r
  push.e 4
  add.e.v
  pop.v.v local.r
gt:
  push.v local.i
  push.v global.n
  set.v.v gt
  bf done
  push.v local.r
  push.e 8
  add.e.v
  pop.v.v local.r
done:
  push.v local.r
  ret.v
.script cmpglobal_clears 0 1
  push.e 3
  conv.e.v
  pop.v.v local.i
  push.v local.i
  push.v global.n
  set.v.v lt
  bf out
  push.e 5
  conv.e.v
  ret.v
out:
  push.e 6
  conv.e.v
  ret.v
)";

TEST_F(VmFastForms, LocalsComparedWithGlobalsMatchTheHandlers) {
  Load(kLocalAgainstGlobal);
  ExpectSameInBothLoops("cmpglobal", {testvalues::Str("ab"), Num(3 + 1e-15)});
  // lt 1, not ge 2, eq 4, gt 8.
  ExpectNumberResults({
      {"cmpglobal", 1, 2, 1 + 2},
      {"cmpglobal", 2, 2, 4},
      {"cmpglobal", 3, 2, 8},
      {"cmpglobal", 2, 2 + 1e-15, 4},
  });
  // The read of the global clears the index error an earlier failed index left.
  for (const bool debugger : {false, true}) {
    EXPECT_TRUE(RunIn(debugger, "cmpglobal", {Num(0), Num(4)}).errors.empty());
    Array_SetIndexError(9, 3);
    const Outcome o = RunIn(debugger, "cmpglobal_clears", {});
    EXPECT_EQ(o.result, Show(Num(5))) << Describe(o);
    EXPECT_FALSE(g_ArrayIndexError.set) << "debugger " << debugger;
  }
}

// A local copied into another: over a local holding the second argument (of
// every kind, a text the copy must release among them), and into an unset
// local; then the copy's source overwritten, which the copies must not see.
constexpr const char* kLocalCopies = R"(
.script copies 2 3
  push.v args.argument0
  pop.v.v local.a
  push.v args.argument1
  pop.v.v local.b
  push.v local.a
  pop.v.v local.b
  push.v local.a
  pop.v.v local.c
  push.e 100
  conv.e.v
  pop.v.v local.a
  push.v local.b
  push.v local.c
  add.v.v
  push.v local.a
  add.v.v
  ret.v
)";

TEST_F(VmFastForms, LocalsCopiedIntoLocalsMatchTheHandlers) {
  Load(kLocalCopies);
  RValue text = testvalues::Str("ab");
  ExpectSameInBothLoops("copies", {text});
  EXPECT_EQ(text.str->refCount.load(), 1) << "every copy of the text is let go";
  RValue_Free(&text);
  ExpectNumberResults({
      {"copies", 3, 8, 3 + 3 + 100},
      {"copies", -2.25, 0, -2.25 - 2.25 + 100},
  });
}

// An argument and a local added, subtracted and multiplied, each over a
// value already on the stack.
constexpr const char* kArgumentWithLocal = R"(
.script argloc 2 1
  push.v args.argument1
  pop.v.v local.c
  push.e 1000
  conv.e.v
  push.v args.argument0
  push.v local.c
  add.v.v
  push.e 100
  mul.e.v
  add.v.v
  push.v args.argument0
  push.v local.c
  sub.v.v
  push.e 10
  mul.e.v
  add.v.v
  push.v args.argument0
  push.v local.c
  mul.v.v
  add.v.v
  ret.v
)";

TEST_F(VmFastForms, AnArgumentWithALocalMatchesTheHandlers) {
  Load(kArgumentWithLocal);
  ExpectSameInBothLoops("argloc", {testvalues::Str("ab")});
  ExpectNumberResults({
      {"argloc", 3, 2, 1000 + 500 + 10 + 6},
      {"argloc", 7.5, -2, 1000 + 550 + 95 - 15},
  });
}

}  // namespace
