// Calls, returns, the stack, the break family, branches, dup, with-blocks and
// try blocks, run as assembled programs.
#include <string>
#include <vector>

#include "core/call.h"
#include "core/code.h"
#include "core/compiled_module.h"
#include "core/error.h"
#include "core/exception.h"
#include "core/ref_kind.h"
#include "core/script.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/instance.h"
#include "core/method.h"
#include "core/object.h"
#include "core/variable_access.h"
#include "core/vm_buffer.h"
#include "vm_fixture.h"

namespace {

using namespace testvalues;
using vmtest::Show;

class VmControl : public vmtest::VmTest {};

TEST_F(VmControl, DeepRecursionGrowsTheStackWithoutChangingValues) {
  Load(R"(
; down(n): n == 0 ? 0 : down(n - 1) + 1, with a local kept across the call
.script down 1 1
  push.v args.argument0
  pop.v.v local.keep
  push.v args.argument0
  push.e 0
  set.e.v eq
  bf more
  push.e 0
  conv.e.v
  ret.v
more:
  push.v args.argument0
  push.e 1
  sub.e.v
  call down 1
  push.e 1
  add.e.v
  push.v local.keep
  push.v args.argument0
  set.v.v eq
  bt same
  push.s "local lost"
  conv.s.v
  call show_debug_message 1
  popz.v
same:
  ret.v
)");
  Run("down", {Num(3000)});
  EXPECT_TRUE(Errors().empty()) << FirstError();
  EXPECT_EQ(Result(), Show(Num(3000)));
  EXPECT_FALSE(debug.Has("local lost"));
}

TEST_F(VmControl, MissingArgumentsAreUndefinedAndExtraOnesCount) {
  Load(R"(
.script third 3 0
  push.v args.argument2
  ret.v
.script count 3 0
  push.v builtin.argument_count
  ret.v
.script from_bytecode 0 0
  push.e 7
  conv.e.v
  call third 1
  ret.v
.script count_from_bytecode 0 0
  push.e 1
  conv.e.v
  push.e 2
  conv.e.v
  push.e 3
  conv.e.v
  push.e 4
  conv.e.v
  call count 4
  ret.v
)");
  Run("third", {Num(1)});
  EXPECT_EQ(Result(), Show(Undef()));
  Run("from_bytecode");
  EXPECT_EQ(Result(), Show(Undef()));
  Run("count", {Num(1)});
  EXPECT_EQ(Result(), Show(Num(3)));
  Run("count_from_bytecode");
  EXPECT_EQ(Result(), Show(Num(4)));
  EXPECT_TRUE(Errors().empty()) << FirstError();
}

TEST_F(VmControl, RunningOffTheEndReturnsZeroAndExitReturnsUndefined) {
  Load(R"(
.script falls_off 0 0
  push.e 1
  popz.e
.script exits 0 0
  exit
.script caller 0 0
  call falls_off 0
  call exits 0
  call show_debug_message 1
  popz.v
  ret.v
)");
  Run("caller");
  EXPECT_EQ(Result(), Show(Num(0)));
  ASSERT_EQ(debug.lines.size(), 1u);
  EXPECT_EQ(debug.lines[0], "undefined\n");
}

TEST_F(VmControl, BreakFamily) {
  struct Case {
    const char* body;
    const char* error;     // VM error, or null
    const char* expected;  // Show() of the result when no error
  };
  const std::vector<Case> cases = {
      {"push.i 31999\n chkindex\n conv.i.v\n ret.v", nullptr, "number:31999"},
      {"push.i 32000\n chkindex\n conv.i.v\n ret.v", "Array index must be < 32000", nullptr},
      {"push.i -1\n chkindex\n conv.i.v\n ret.v", "Array index must be positive", nullptr},
      {"break 1\n exit", "Unhandled break instruction 00000001", nullptr},
      {"break -12\n exit", "Unhandled break instruction fffffff4", nullptr},
      {"isstaticok\n conv.b.v\n ret.v", nullptr, "bool:0"},
      {"setstatic\n isstaticok\n conv.b.v\n ret.v", nullptr, "bool:1"},
      {"push.v builtin.undefined\n isnullish\n conv.b.v\n ret.v", nullptr, "bool:1"},
      {"push.e 3\n conv.e.v\n isnullish\n conv.b.v\n ret.v", nullptr, "bool:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Load(std::string(".script t 0 0\n ") + c.body + "\n");
    vmtest::VmErrors().clear();
    Run("t");
    if (c.error != nullptr) {
      EXPECT_EQ(FirstError(), c.error);
    } else {
      EXPECT_TRUE(Errors().empty()) << FirstError();
      EXPECT_EQ(Result(), c.expected);
    }
  }
}

TEST_F(VmControl, PushRefMakesTypedReferences) {
  Load(R"(
.script sprite 0 0
  pushref 1 5
  ret.v
.script instance 0 0
  pushref 14 100003
  ret.v
)");
  Run("sprite");
  EXPECT_EQ(RValue_GetKind(&result), static_cast<int32_t>(kValueRef));
  EXPECT_EQ(result.i64 >> 32, kRefSprite);
  EXPECT_EQ(result.i64 & 0xFFFFFFFF, 5);
  Run("instance");
  EXPECT_EQ(result.i64 >> 32, kRefInstance);
  EXPECT_EQ(result.i64 & 0xFFFFFFFF, 100003);
}

TEST_F(VmControl, NestedArrayElementsThroughPushacPopafPushaf) {
  // a[2][3] = 7; b[1][2][3] = 5; return a[2][3] + b[1][2][3] + a[2][0]
  Load(R"(
.script nested 0 2
  push.e 7
  conv.e.v
  push.e 2
  push.v local.a!
  push.e 3
  popaf
  push.e 5
  conv.e.v
  push.e 1
  push.v local.b!
  push.e 2
  pushac
  push.e 3
  popaf
  push.e 2
  push.v local.a[]
  push.e 3
  pushaf
  push.e 1
  push.v local.b[]
  push.e 2
  pushaf
  push.e 3
  pushaf
  add.v.v
  push.e 2
  push.v local.a[]
  push.e 0
  pushaf
  add.v.v
  ret.v
.script out_of_range 0 1
  push.e 1
  conv.e.v
  push.e 0
  push.v local.a!
  push.e 0
  popaf
  push.e 0
  push.v local.a[]
  push.e 5
  pushaf
  ret.v
)");
  Run("nested");
  EXPECT_TRUE(Errors().empty()) << FirstError();
  EXPECT_EQ(Result(), Show(Num(12)));
  Run("out_of_range");
  EXPECT_EQ(FirstError(), "Variable Index [5] out of range [1]");
}

TEST_F(VmControl, BranchesDrainMessagesEvery4096th) {
  static int pumps = 0;
  pumps = 0;
  VM_SetMessagePump([] { ++pumps; });
  Load(R"(
.script loop 1 1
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
  b top
done:
  push.v local.i
  ret.v
)");
  VM_SetBranchCount(0);
  // 2 branches per round and one last bf: 2 * 4095 + 1 = 8191 branches.
  Run("loop", {Num(4095)});
  EXPECT_EQ(VM_BranchCount(), 8191u);
  EXPECT_EQ(pumps, 1);
  Run("loop", {Num(0)});  // the 8192nd branch
  EXPECT_EQ(pumps, 2);
  VM_SetMessagePump(nullptr);
}

TEST_F(VmControl, DupAndSwap) {
  Load(R"(
.script dup_two 0 0
  push.e 1
  conv.e.v
  push.e 2
  conv.e.v
  dup.v 2
  sub.v.v
  sub.v.v
  sub.v.v
  ret.v
.script swap_ints 0 0
  push.i 10
  push.i 3
  dupswap.i 1 1
  sub.i.i
  ret.i
.script pop_swap 0 0
  push.i 10
  push.i 3
  pop.e.i 4 0
  sub.i.i
  ret.i
.script dup_string 0 0
  push.s "ab"
  dup.s 1
  add.s.s
  ret.s
.script swap_real 0 0
  push.d 1
  push.d 2
  dupswap.d 1 1
  exit
)");
  Run("dup_two");  // 1 - (2 - (1 - 2)) = -2 with the stack 1 2 1 2
  EXPECT_EQ(Result(), Show(Num(-2)));
  Run("swap_ints");
  EXPECT_EQ(Result(), Show(Num(-7)));
  Run("pop_swap");
  EXPECT_EQ(Result(), Show(Num(-7)));
  Run("dup_string");
  const RValue abab = Str("abab");
  EXPECT_EQ(Result(), Show(abab));
  RValue copy = abab;
  RValue_Free(&copy);
  EXPECT_TRUE(Errors().empty()) << FirstError();
  Run("swap_real");
  EXPECT_EQ(FirstError(), "Argument type 0 currently unhandled by DoDup swap mode");
}

TEST_F(VmControl, MalformedUnitsAreRefusedBeforeTheyRun) {
  Load(R"(
.script wild_branch 0 0
  .word 0xB6000100
  exit
.script into_operand 0 0
  b inside
  push.d 1.5
inside:
  exit
)");
  Run("wild_branch");
  ASSERT_FALSE(raised.empty());
  EXPECT_NE(raised[0].find("Bytecode of wild_branch is malformed"), std::string::npos) << raised[0];
  // A branch into the middle of an instruction (its operand) is refused too.
  Load(R"(
.script into_operand 0 0
  .word 0xB6000002
  push.d 1.5
  exit
)");
  Run("into_operand");
  ASSERT_FALSE(raised.empty());
  EXPECT_NE(raised[0].find("malformed"), std::string::npos);
  EXPECT_TRUE(Errors().empty());
}

// Bytecode comes from data files: a unit whose instructions would read entries
// nobody pushed, read one type's bits as another's, grow the stack without end
// or run a handler by an opcode nobody validated is refused before it runs.
TEST_F(VmControl, UnprovableBytecodeIsRefusedBeforeItRuns) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"popz.v\n exit", "takes a value from an empty stack"},
      {"call show_debug_message 3\n exit", "takes a value from an empty stack"},
      {"dup.v 200\n exit", "duplicates entries that are not whole"},
      {"push.i 1\n pop.e.i 64 0\n exit", "rearranges entries that are not there"},
      {"push.d 1.0\n push.d 2.0\n pop.e.d 4 0\n exit", "moves bytes below the stack top"},
      {"add.v.v\n exit", "takes a value from an empty stack"},
      // One changed type byte: a double's bits would be taken as a string.
      {"push.d 1.0\n push.e 1\n add.e.ds\n exit", "takes a string where an 8-byte number lies"},
      {"push.d 1.0\n push.e 1\n add.e.s\n exit", "takes a string where an 8-byte number lies"},
      {"push.d 1.0\n popz.s\n exit", "takes a string where an 8-byte number lies"},
      {"push.d 1.0\n conv.s.v\n exit", "takes a string where an 8-byte number lies"},
      // A call whose opcode byte lost a bit runs the branch handler's slot.
      {"push.e 1\n conv.e.v\n .word 0xD8020001\n .word 0\n exit", "has the unknown opcode d8"},
      // A loop that pushes on every turn.
      {"top:\n push.i 1\n b top", "is reached with 0 stack entries on one path and 1 on another"},
      // An instance kind computed at run time could name a stack target,
      // taking a value that is not there.
      {"push.v self.k\n conv.v.i\n push.v stack.x\n ret.v", "instance kind from the stack that is not known"},
      {"push.v self.a\n push.v self.b\n call @@try_hook@@ 2\n exit", "handler offsets that are not known"},
      // The debugger's trap words with no breakpoint behind them: running one
      // would run itself again without end.
      {"break 0\n exit", "is a breakpoint trap with no breakpoint set"},
      {".word 0xFFFF0000\n exit", "is a breakpoint trap with no breakpoint set"},
  };
  for (const auto& [body, why] : cases) {
    SCOPED_TRACE(body);
    Load(std::string(".script t 0 0\n ") + body + "\n");
    vmtest::VmErrors().clear();
    Run("t");
    ASSERT_FALSE(raised.empty());
    EXPECT_NE(raised[0].find("Bytecode of t is malformed: "), std::string::npos) << raised[0];
    EXPECT_NE(raised[0].find(why), std::string::npos) << raised[0];
    EXPECT_TRUE(Errors().empty()) << FirstError();
  }
}

// An operator or conversion word with a type that names no entry always fails, whatever
// lies on the stack: the entries under it are never read as its other type.
TEST_F(VmControl, OperatorsWithAnEntrylessTypeFailWithoutReadingTheStack) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      // A string's place holds the bits of 1 and of a double's low half.
      {"push.d 1.0\n push.e 1\n .word 0x0DB60000\n exit", "DoSub:: Execution Error"},  // sub.s, type 11
      {"push.d 1.0\n push.e 1\n .word 0x0CB60000\n exit", "DoAdd :: Execution Error"},  // add.s, type 11
      {"push.d 1.0\n push.e 1\n .word 0x15B60100\n exit", "DoSet :: Execution Error"},  // set.s, type 11
      {"push.d 1.0\n push.e 1\n .word 0x07B60000\n exit", "DoConv :: Execution Error"}, // conv.s to type 11
      // Stores of the entry types that are no storable value (.e, .f, .ds):
      // the run must not go on past them, where the verifier stopped.
      {"push.e 1\n pop.v.e global.x\n popz.v\n exit", "Pop :: Execution Engine"},
      {"push.e 1\n pop.i.e global.x\n popz.v\n exit", "Pop :: Execution Engine"},
      {"push.e 1\n pop.v.f global.x\n popz.v\n exit", "Pop :: Execution Engine"},
      {"push.s \"t\"\n pop.v.ds global.x\n popz.v\n exit", "Pop :: Execution Engine"},
  };
  for (const auto& [body, error] : cases) {
    SCOPED_TRACE(body);
    Load(std::string(".script t 0 0\n ") + body + "\n");
    vmtest::VmErrors().clear();
    Run("t");
    EXPECT_EQ(FirstError(), error);
  }
}

// What the verifier must accept: paths that meet with the same shape, with
// loops, try handlers and entries moved by dup and pop.e.
TEST_F(VmControl, ProvableShapesStillRun) {
  Load(R"(
.script loops 0 1
  push.e 0
  conv.e.v
  pop.v.v local.i
again:
  push.v local.i
  push.e 3
  set.e.v lt
  bf done
  push.v local.i
  push.e 1
  add.e.v
  pop.v.v local.i
  b again
done:
  push.e 7
  push.e 5
  pop.e.i 4 0
  sub.i.i
  conv.i.v
  push.v local.i
  dupswap.v 1 1
  sub.v.v
  ret.v
)");
  Run("loops");
  EXPECT_TRUE(Errors().empty()) << FirstError();
  EXPECT_TRUE(raised.empty()) << raised[0];
  // 3 - (5 - 7)
  EXPECT_EQ(Result(), Show(Num(5)));
}

// A recursion whose frames are large reaches the run's stack limit and ends
// with a VM error, instead of taking memory until the call-depth limit.
TEST_F(VmControl, TheInterpreterStackIsBounded) {
  Load(R"(
.script deep 0 0
  push.e 0
  conv.e.v
  dup.v 1
  dup.v 2
  dup.v 4
  dup.v 8
  dup.v 16
  dup.v 32
  dup.v 64
  dup.v 128
  dup.v 256
  dup.v 512
  call deep 0
  ret.v
)");
  Run("deep");
  ASSERT_FALSE(Errors().empty());
  EXPECT_NE(FirstError().find("Stack overflow in deep"), std::string::npos) << FirstError();
}

TEST_F(VmControl, WithBlocksMustPairUp) {
  Load(R"(
.script lone_popenv 0 0
  push.e 1
back:
  popenv back
  exit
)");
  Run("lone_popenv");
  ASSERT_FALSE(raised.empty());
  EXPECT_NE(raised[0].find("has no matching partner"), std::string::npos) << raised[0];
}

TEST_F(VmControl, RunawayRecursionRaisesTheCallDepthError) {
  Load(R"(
.script forever 0 0
  call forever 0
  ret.v
)");
  Run("forever");
  EXPECT_FALSE(raised.empty());
  EXPECT_EQ(CallDepth_Current(), 0);
}

TEST_F(VmControl, TryCatchAcrossFrames) {
  Load(R"(
.script thrower 0 0
  push.s "boom"
  conv.s.v
  call @@throw@@ 1
  popz.v
  push.s "after throw"
  conv.s.v
  call show_debug_message 1
  exit
.script catcher 0 1
  push.i -1
  conv.i.v
  push.i @caught
  conv.i.v
  call @@try_hook@@ 2
  popz.v
  call thrower 0
  popz.v
  call @@try_unhook@@ 0
  popz.v
  push.s "not thrown"
  conv.s.v
  ret.v
caught:
  pop.v.v local.e
  call @@try_unhook@@ 0
  popz.v
  call @@finish_catch@@ 0
  popz.v
  push.v local.e
  ret.v
)");
  Run("catcher");
  EXPECT_TRUE(Errors().empty()) << FirstError();
  const RValue boom = Str("boom");
  EXPECT_EQ(Result(), Show(boom));
  RValue copy = boom;
  RValue_Free(&copy);
  EXPECT_FALSE(debug.Has("after throw"));
  EXPECT_FALSE(JS_IsExceptionPending());
  EXPECT_EQ(Error_TryDepth(), 0);
}

// A catch block that throws again hands the throw outwards: to the enclosing
// try block, or out of the run when there is none; never back to itself.
TEST_F(VmControl, AThrowInsideACatchGoesToTheEnclosingTry) {
  Load(R"(
.script nested 0 1
  push.i -1
  conv.i.v
  push.i @outer
  conv.i.v
  call @@try_hook@@ 2
  popz.v
  push.i -1
  conv.i.v
  push.i @inner
  conv.i.v
  call @@try_hook@@ 2
  popz.v
  push.s "first"
  conv.s.v
  call @@throw@@ 1
  popz.v
  exit
inner:
  push.s "again"
  conv.s.v
  call @@throw@@ 1
  popz.v
  exit
outer:
  pop.v.v local.e
  call @@try_unhook@@ 0
  popz.v
  call @@finish_catch@@ 0
  popz.v
  push.v local.e
  ret.v
.script alone 0 0
  push.i -1
  conv.i.v
  push.i @caught
  conv.i.v
  call @@try_hook@@ 2
  popz.v
  push.s "first"
  conv.s.v
  call @@throw@@ 1
  popz.v
  exit
caught:
  push.v self.missing
  ret.v
)");
  Run("nested");
  EXPECT_TRUE(Errors().empty()) << FirstError();
  const RValue again = Str("again");
  EXPECT_EQ(Result(), Show(again));
  RValue copy = again;
  RValue_Free(&copy);
  EXPECT_EQ(Error_TryDepth(), 0);

  // Without an enclosing try the error leaves the run as the engine
  // exception, to the native caller.
  EXPECT_THROW(Run("alone"), QZVDKException);
  EXPECT_EQ(Error_TryDepth(), 0);
}

TEST_F(VmControl, FinallyRunsAndRethrowsToTheOuterCatch) {
  Load(R"(
.script inner 0 0
  push.i @fin
  conv.i.v
  push.i -1
  conv.i.v
  call @@try_hook@@ 2
  popz.v
  push.e 42
  conv.e.v
  call @@throw@@ 1
  popz.v
  exit
fin:
  popz.v
  call @@try_unhook@@ 0
  popz.v
  push.s "finally ran"
  conv.s.v
  call show_debug_message 1
  popz.v
  call @@finish_finally@@ 0
  popz.v
  exit
.script outer 0 0
  push.i -1
  conv.i.v
  push.i @caught
  conv.i.v
  call @@try_hook@@ 2
  popz.v
  call inner 0
  popz.v
  push.s "no throw"
  conv.s.v
  ret.v
caught:
  call @@try_unhook@@ 0
  popz.v
  call @@finish_catch@@ 0
  popz.v
  ret.v
)");
  Run("outer");
  EXPECT_TRUE(Errors().empty()) << FirstError();
  EXPECT_TRUE(debug.Has("finally ran"));
  EXPECT_EQ(Result(), Show(Num(42)));
}

TEST_F(VmControl, RuntimeErrorsInsideTryReachTheCatchAsExceptionStruct) {
  Load(R"(
.script guarded 0 1
  push.i -1
  conv.i.v
  push.i @caught
  conv.i.v
  call @@try_hook@@ 2
  popz.v
  push.i 1
  push.i 0
  div.i.i
  popz.i
  push.s "no error"
  conv.s.v
  ret.v
caught:
  call @@try_unhook@@ 0
  popz.v
  call @@finish_catch@@ 0
  popz.v
  pop.v.v local.e
  push.s "message"
  conv.s.v
  push.v local.e
  pushv
  ret.v
)");
  Run("guarded");
  EXPECT_TRUE(Errors().empty()) << FirstError();
  ASSERT_EQ(RValue_GetKind(&result), static_cast<int32_t>(kValueString));
  EXPECT_NE(std::string(RValue_GetStringOrEmpty(&result)).find("DoDiv :: Divide by zero"), std::string::npos);
}

// Leaving a try block gives back the self and other its hook ran with, also
// from inside a with-block entered since. Run twice: the first hook makes its
// record, the second reuses the one the first left behind.
TEST_F(VmControl, LeavingATryBlockRestoresTheSelfAndOtherOfItsHook) {
  Load(R"(
.script main 2 1
  push.v args.argument0
  push.i -9
  pushenv end1
start1:
  push.i -1
  conv.i.v
  push.i -1
  conv.i.v
  call @@try_hook@@ 2
  popz.v
  push.v args.argument1
  push.i -9
  pushenv end2
start2:
  call @@try_unhook@@ 0
  popz.v
  push.v other.tag
  push.v self.tag
  add.v.v
  pop.v.v local.t
end2:
  popenv start2
end1:
  popenv start1
  push.v local.t
  ret.v
)");
  RValue outer{}, hooked{}, inner{};
  for (auto [value, tag] : {std::pair{&outer, "outer"}, std::pair{&hooked, "hooked"}, std::pair{&inner, "inner"}}) {
    RValue_NewStruct(value);
    value->obj->AddString("tag", tag);
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(Run("main", {hooked, inner}, reinterpret_cast<CInstance*>(outer.obj)));
    EXPECT_TRUE(Errors().empty()) << FirstError();
    EXPECT_STREQ(RValue_GetStringOrEmpty(&result), "outerhooked");  // other.tag + self.tag
  }
  EXPECT_EQ(Error_TryDepth(), 0);
}

TEST_F(VmControl, UncaughtThrowLeavesToTheNativeCaller) {
  Load(R"(
.script lone 0 0
  push.s "loose"
  conv.s.v
  call @@throw@@ 1
  popz.v
  exit
)");
  bool threw = false;
  try {
    Run("lone");
  } catch (const QZVDKException&) {
    threw = true;
  }
  // A plain value without a handler is reported as unhandled rather than thrown.
  EXPECT_FALSE(threw);
  ASSERT_FALSE(raised.empty());
  EXPECT_EQ(raised.back(), "Unable to find a handler for exception loose\n");
  ObjectRuntime_ResetExceptionState();
}

void FailsBuiltin(RValue&, CInstance*, CInstance*, int32_t, RValue*) { Error_Raise("vm_fails failed"); }

// A throw, and an error that ends the run, drop the values on the stacks of
// the frames they leave: a text on the catcher's stack under its call, one on
// the thrower's own, the arguments of the call that threw, the thrown text
// once the catch is done with it. Each run gets texts made at run time
// (counted), which only the test holds at the end.
TEST_F(VmControl, ValuesThatAThrowOrAnErrorDropsAreReleased) {
  Function_Add("vm_fails", FailsBuiltin, 1, 0);
  Load(R"(
.script thrower 2 0
  push.v args.argument0
  push.v args.argument1
  call @@throw@@ 1
  popz.v
  popz.v
  exit
.script failer 2 0
  push.v args.argument0
  push.v args.argument1
  call vm_fails 1
  popz.v
  popz.v
  exit
.script across 2 1
  push.i -1
  conv.i.v
  push.i @caught
  conv.i.v
  call @@try_hook@@ 2
  popz.v
  push.v args.argument0
  push.v args.argument1
  push.v args.argument0
  call thrower 2
  add.v.v
  popz.v
  push.s "not thrown"
  conv.s.v
  ret.v
caught:
  pop.v.v local.e
  call @@try_unhook@@ 0
  popz.v
  call @@finish_catch@@ 0
  popz.v
  push.v local.e
  ret.v
.script same 2 1
  push.i -1
  conv.i.v
  push.i @caught
  conv.i.v
  call @@try_hook@@ 2
  popz.v
  push.v args.argument0
  push.v args.argument1
  call @@throw@@ 1
  popz.v
  push.s "not thrown"
  conv.s.v
  ret.v
caught:
  pop.v.v local.e
  call @@try_unhook@@ 0
  popz.v
  call @@finish_catch@@ 0
  popz.v
  push.v local.e
  ret.v
.script routine 2 1
  push.i -1
  conv.i.v
  push.i @caught
  conv.i.v
  call @@try_hook@@ 2
  popz.v
  push.v args.argument0
  push.v args.argument1
  push.v args.argument0
  call failer 2
  add.v.v
  popz.v
  push.s "not thrown"
  conv.s.v
  ret.v
caught:
  pop.v.v local.e
  call @@try_unhook@@ 0
  popz.v
  call @@finish_catch@@ 0
  popz.v
  push.s "caught"
  conv.s.v
  ret.v
.script uncaught 2 0
  push.v args.argument0
  push.v args.argument1
  push.v args.argument0
  call failer 2
  add.v.v
  ret.v
)");
  const struct {
    const char* script;
    bool caught;
  } cases[] = {{"across", true}, {"same", true}, {"routine", true}, {"uncaught", false}};
  for (const auto& c : cases) {
    // Made at run time, so counted: the literals above are static texts.
    RValue a2 = Str((std::string("under ") + c.script).c_str());
    RValue b2 = Str((std::string("thrown by ") + c.script).c_str());
    Run(c.script, {a2, b2});
    EXPECT_EQ(Errors().empty(), c.caught) << c.script << ": " << FirstError();
    RValue_Free(&result);
    result = Undef();
    ObjectRuntime_ResetExceptionState();
    EXPECT_EQ(a2.str->refCount.load(), 1) << c.script << ": the text under the calls";
    EXPECT_EQ(b2.str->refCount.load(), 1) << c.script << ": the thrown text";
    RValue_Free(&a2);
    RValue_Free(&b2);
    vmtest::VmErrors().clear();
  }
}

class VmControlLoops : public vmtest::BothLoopsTest {};

// A unit may return with entries still on its stack below what it returns:
// the return abandons its frame's stack, so their values are released then,
// at the run's first level and in a callee, by ret and by exit, in either
// loop. "thrown" is the seed that found it: a throw that nothing catches lets
// the script go on to an exit that leaves a text behind.
TEST_F(VmControlLoops, ValuesAReturnLeavesOnItsStackAreReleased) {
  Load(R"(
.script exits 1 0
  push.v args.argument0
  push.v args.argument0
  popz.v
  exit
.script returns 1 0
  push.v args.argument0
  push.v args.argument0
  ret.v
.script exits_below 1 0
  push.v args.argument0
  call exits 1
  ret.v
.script returns_below 1 0
  push.v args.argument0
  call returns 1
  popz.v
  push.i 1
  conv.i.v
  ret.v
.script thrown 1 0
  push.v args.argument0
  push.v args.argument0
  push.v args.argument0
  call @@throw@@ 1
  popz.v
  exit
)");
  for (const char* script : {"exits", "returns", "exits_below", "returns_below", "thrown"}) {
    for (const bool debugger : {true, false}) {
      RValue text = Str((std::string("left on ") + script).c_str());
      RunIn(debugger, script, {text});
      RValue_Free(&result);
      result = Undef();
      ObjectRuntime_ResetExceptionState();
      EXPECT_EQ(text.str->refCount.load(), 1) << script << (debugger ? " (handlers)" : " (decoded)");
      RValue_Free(&text);
    }
  }
}

// A unit that runs off its end hands over the value on top, which the end of
// the run then no longer holds; a value left below it is released.
TEST_F(VmControl, TheValueARunHandsOverIsNotReleasedWithItsStack) {
  Load(R"(
.script ends 2 0
  push.v args.argument1
  push.v args.argument0
  call string 1
)");
  RValue handed = Str((std::string("handed") + "over").c_str());
  RValue below = Str((std::string("left") + "below").c_str());
  Run("ends", {handed, below});
  EXPECT_TRUE(Errors().empty()) << FirstError();
  EXPECT_EQ(Result(), Show(handed));
  EXPECT_EQ(handed.str->refCount.load(), 2) << "the run's result and the test hold it";
  EXPECT_EQ(below.str->refCount.load(), 1);
  RValue_Free(&handed);
  RValue_Free(&below);
}

// A text of the data file's table is one shared record, which copies and
// releases leave alone: a value made from it keeps its text after the table
// is replaced and new texts of its size are made, and after its other copies
// are released.
TEST_F(VmControl, TableTextsOutliveTheTableTheyCameFrom) {
  Load(R"(
.script keep 0 0
  push.s "kept past its table"
  conv.s.v
  ret.v
)");
  ASSERT_TRUE(Run("keep"));
  RValue first = result;
  result = Undef();
  ASSERT_TRUE(Run("keep"));
  RValue second = result;
  result = Undef();
  ASSERT_EQ(RValue_GetKind(&first), kValueString);
  EXPECT_EQ(first.str, second.str) << "every push of the entry shares its record";
  Load(R"(
.script other 0 0
  push.s "another table"
  conv.s.v
  ret.v
)");
  std::vector<RValue> fresh;
  for (int i = 0; i < 64; ++i) fresh.push_back(Str(std::string(19, static_cast<char>('a' + i % 26)).c_str()));
  RValue_Free(&first);
  for (int i = 0; i < 64; ++i) fresh.push_back(Str(std::string(19, static_cast<char>('a' + i % 26)).c_str()));
  ASSERT_EQ(RValue_GetKind(&second), kValueString);
  EXPECT_STREQ(second.str->text, "kept past its table");
  EXPECT_EQ(second.str->Length(), 19u);
  RValue_Free(&second);
  for (RValue& v : fresh) RValue_Free(&v);
}

TEST_F(VmControl, CallvRunsMethodsAndPadsToTheirLength) {
  Load(R"(
.script count 0 0
  push.v builtin.argument_count
  ret.v
.script twice 1 0
  push.v args.argument0
  push.e 2
  mul.e.v
  ret.v
.script call_value 1 0
  push.e 21
  conv.e.v
  push.e -1
  conv.e.v
  push.v args.argument0
  call.v 1
  ret.v
.script call_number 0 0
  push.e 5
  conv.e.v
  push.e -1
  conv.e.v
  pushfn twice
  conv.i.v
  call.v 1
  ret.v
.script call_builtin_by_number 0 0
  push.d -3.5
  conv.d.v
  push.e -1
  conv.e.v
  pushfn abs
  conv.i.v
  call.v 1
  ret.v
.script call_bad 0 0
  push.e 1
  conv.e.v
  push.s "not callable"
  conv.s.v
  call.v 0
  exit
)");
  // Called by number before any method of it was made, the script runs with
  // none made for the call, and leaves what making one would: its static
  // struct, named after it.
  Run("call_number");
  EXPECT_EQ(Result(), Show(Num(10)));
  const QZObjectBase* statics = Script_GetStaticStruct(VmRuntime_FunctionId("twice"));
  ASSERT_NE(statics, nullptr);
  ASSERT_NE(statics->className, nullptr);
  EXPECT_STREQ(statics->className, "twice");

  RValue method{};
  Method_FromFunctionIndex(&method, VmRuntime_FunctionId("twice"));
  ASSERT_EQ(RValue_GetKind(&method), static_cast<int32_t>(kValueStruct));
  Run("call_value", {method});
  EXPECT_EQ(Result(), Show(Num(42)));

  RValue counter{};
  Method_FromFunctionIndex(&counter, VmRuntime_FunctionId("count"));
  counter.obj->AddReal("length", 3);
  Run("call_value", {counter});
  EXPECT_EQ(Result(), Show(Num(3)));

  Run("call_builtin_by_number");
  EXPECT_EQ(Result(), Show(Num(3.5)));
  Run("call_bad");
  ASSERT_FALSE(raised.empty());
  EXPECT_EQ(raised.back(), "Invalid callv target #2");
  EXPECT_TRUE(Errors().empty()) << FirstError();
}

// Records the count it was told and the kinds of its first three arguments,
// reading them without looking at the count.
std::vector<int32_t> g_readsThree;
void ReadsThreeBuiltin(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  g_readsThree = {argc, RValue_GetKind(&args[0]), RValue_GetKind(&args[1]), RValue_GetKind(&args[2])};
  RValue_SetReal(&result, 1.0);
}

// A method value lets a script call a built-in with fewer arguments than it
// reads; the block it gets is padded with undefined, whether it was registered
// with a count or takes any number.
TEST_F(VmControl, BuiltinsCalledThroughMethodValuesReadUndefinedPastWhatWasGiven) {
  // The fixture lays the built-in table down afresh for each test.
  Function_Add("vm_reads_three", ReadsThreeBuiltin, 3, 0);
  Function_Add("vm_reads_any", ReadsThreeBuiltin, -1, 0);
  Load(R"(
.script call_value 1 0
  push.e 7
  conv.e.v
  push.e -1
  conv.e.v
  push.v args.argument0
  call.v 1
  ret.v
)");
  const int32_t number = kValueNumber, undefined = kValueUndefined;
  const struct {
    const char* name;
    std::vector<int32_t> seen;
  } cases[] = {
      {"vm_reads_three", {1, number, undefined, undefined}},  // told what was given
      {"vm_reads_any", {1, number, undefined, undefined}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t id = -1;
    ASSERT_TRUE(Function_Find(c.name, &id));
    RValue method{};
    Method_FromFunctionIndex(&method, id);
    g_readsThree.clear();
    Run("call_value", {method});
    EXPECT_EQ(g_readsThree, c.seen);
    EXPECT_EQ(Result(), Show(Num(1)));
  }
  EXPECT_TRUE(Errors().empty()) << FirstError();
}

// What a built-in saw while it ran, called straight from bytecode.
struct SeenInCall {
  std::vector<int32_t> kinds;  // count told, then the kinds of three arguments
  std::string current;         // the current built-in's name
  std::string traced;          // the innermost call stack entry's name
  bool traceRestored = false;  // the entry below it is the caller's
  int contextDepth = 0;
  QZObjectBase* contextTop = nullptr;
};
SeenInCall g_seenInCall;
CallStackEntry* g_headBeforeCall = nullptr;
int g_depthBeforeCall = 0;

// Records what it sees, reading three arguments without looking at the count,
// and leaves a counted value in its first argument: what it leaves there is
// the stack's to release.
void SeesItsCallBuiltin(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SeenInCall& seen = g_seenInCall;
  seen.kinds = {argc, RValue_GetKind(&args[0]), RValue_GetKind(&args[1]), RValue_GetKind(&args[2])};
  seen.current = g_pCurrentBuiltin != nullptr ? g_pCurrentBuiltin->name : "";
  CallStackEntry* head = CallStack_Head();
  seen.traced = head != nullptr ? head->name : "";
  seen.traceRestored = head != nullptr && head->previous == g_headBeforeCall;
  seen.contextDepth = GC_ContextDepth() - g_depthBeforeCall;
  seen.contextTop = GC_GetContextTop();
  RValue_FreeIfCounted(&args[0]);
  RValue_SetString(&args[0], "left in the argument");
  RValue_SetReal(&result, argc * 10.0);
}

// A direct call runs the routine on the stack's arguments or on a padded
// block: either way it is the current built-in, on the call stack, under a
// null collector context of its own, reads undefined past what was given, and
// all of it is undone when it returns.
TEST_F(VmControl, DirectBuiltinCallsSetTheirScopeAndPadWhatTheyRead) {
  Function_Add("vm_sees_three", SeesItsCallBuiltin, 3, 0);
  Function_Add("vm_sees_any", SeesItsCallBuiltin, -1, 0);
  Load(R"(
.script one_three 0 0
  push.e 7
  conv.e.v
  call vm_sees_three 1
  ret.v
.script three_three 0 0
  push.s "c"
  conv.s.v
  push.e 2
  conv.e.v
  push.e 1
  conv.e.v
  call vm_sees_three 3
  ret.v
.script one_any 0 0
  push.s "a"
  conv.s.v
  call vm_sees_any 1
  ret.v
)");
  const int32_t number = kValueNumber, string = kValueString, undefined = kValueUndefined;
  const struct {
    const char* script;
    const char* name;
    std::vector<int32_t> kinds;
  } cases[] = {
      {"one_three", "vm_sees_three", {1, number, undefined, undefined}},
      {"three_three", "vm_sees_three", {3, number, number, string}},  // the stack's own block
      {"one_any", "vm_sees_any", {1, string, undefined, undefined}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    g_headBeforeCall = CallStack_Head();
    g_depthBeforeCall = GC_ContextDepth();
    BuiltinFunction* before = g_pCurrentBuiltin;
    g_seenInCall = {};
    Run(c.script);
    EXPECT_EQ(g_seenInCall.kinds, c.kinds);
    EXPECT_EQ(g_seenInCall.current, c.name);
    EXPECT_EQ(g_seenInCall.traced, c.name);
    EXPECT_TRUE(g_seenInCall.traceRestored);
    EXPECT_EQ(g_seenInCall.contextDepth, 1);
    EXPECT_EQ(g_seenInCall.contextTop, nullptr);
    EXPECT_EQ(Result(), Show(Num(c.kinds[0] * 10.0)));
    EXPECT_EQ(CallStack_Head(), g_headBeforeCall);
    EXPECT_EQ(GC_ContextDepth(), g_depthBeforeCall);
    EXPECT_EQ(g_pCurrentBuiltin, before);
  }
  EXPECT_TRUE(Errors().empty()) << FirstError();
}

// ---------------------------------------------------------------------------
// with-blocks over instances of a room
// ---------------------------------------------------------------------------

std::vector<CInstance*>* g_room = nullptr;
void VisitRoom(WithInstanceVisitor visit, void* context) {
  for (CInstance* instance : *g_room) visit(instance, context);
}

class VmWith : public vmtest::VmTest {
 protected:
  void SetUp() override {
    VmTest::SetUp();
    VariableAccessHooks hooks = Variable_GetAccessHooks();
    m_saved = hooks;
    hooks.forEachRoomInstance = VisitRoom;
    hooks.hasCurrentRoom = [] { return true; };
    Variable_SetAccessHooks(hooks);
    g_room = &room;
    Load(R"(
.script visit_all 0 0
  push.i -3
  pushenv end
start:
  push.v self.id
  call show_debug_message 1
  popz.v
end:
  popenv start
  exit
.script visit_noone 0 0
  push.i -4
  pushenv end
start:
  push.s "ran"
  conv.s.v
  call show_debug_message 1
  popz.v
end:
  popenv start
  exit
.script visit_global 0 0
  push.i -5
  pushenv end
start:
end:
  popenv start
  exit
.script visit_struct 1 0
  push.v args.argument0
  push.i -9
  pushenv end
start:
  push.v self.tag
  call show_debug_message 1
  popz.v
end:
  popenv start
  exit
.script leave_early 0 0
  push.i -3
  pushenv end
start:
  push.v self.id
  call show_debug_message 1
  popz.v
  popenv.break
  b out
end:
  popenv start
out:
  exit
)");
  }
  void TearDown() override {
    Variable_SetAccessHooks(m_saved);
    g_room = nullptr;
    VmTest::TearDown();
  }
  void AddInstances(int n) {
    for (int i = 0; i < n; ++i) {
      auto* instance = new CInstance(0, 0, 200001 + static_cast<int32_t>(room.size()), 0, false);
      instance->instFlags |= kInstFlagActive;
      room.push_back(instance);
    }
  }
  std::vector<std::string> Visited() const { return debug.lines; }

  std::vector<CInstance*> room;
  VariableAccessHooks m_saved;
};

TEST_F(VmWith, OneTwoAndThreeInstancesInTheDocumentedOrder) {
  AddInstances(1);
  Run("visit_all");
  EXPECT_EQ(Visited(), (std::vector<std::string>{"ref instance 200001\n"}));
  debug.lines.clear();
  AddInstances(1);
  Run("visit_all");
  EXPECT_EQ(Visited(), (std::vector<std::string>{"ref instance 200001\n", "ref instance 200002\n"}));
  debug.lines.clear();
  AddInstances(1);
  Run("visit_all");
  EXPECT_EQ(Visited(), (std::vector<std::string>{"ref instance 200003\n", "ref instance 200002\n", "ref instance 200001\n"}));
  EXPECT_TRUE(Errors().empty()) << FirstError();
}

TEST_F(VmWith, DeadInstancesNooneAndGlobal) {
  AddInstances(2);
  room[0]->instFlags |= kInstFlagDestroyed;
  Run("visit_all");
  EXPECT_EQ(Visited(), (std::vector<std::string>{"ref instance 200002\n"}));
  debug.lines.clear();
  Run("visit_noone");
  EXPECT_TRUE(Visited().empty());
  Run("visit_global");
  EXPECT_EQ(FirstError(), "Cannot use global in with statement");
}

TEST_F(VmWith, StructTargetAndEarlyExit) {
  RValue s{};
  RValue_NewStruct(&s);
  s.obj->AddString("tag", "inside");
  Run("visit_struct", {s});
  EXPECT_EQ(Visited(), (std::vector<std::string>{"inside\n"}));
  debug.lines.clear();
  AddInstances(3);
  Run("leave_early");
  EXPECT_EQ(Visited(), (std::vector<std::string>{"ref instance 200003\n"}));
  EXPECT_TRUE(Errors().empty()) << FirstError();
}

}  // namespace

// ---------------------------------------------------------------------------
// The debugger loop and breakpoints
// ---------------------------------------------------------------------------

namespace {

int g_waits = 0;
int g_updates = 0;
int g_stepTests = 0;
bool g_pauseNext = false;
void (*g_onUpdate)() = nullptr;
void (*g_onWait)() = nullptr;

// The parameter: the debugger tells the loop whether a step is pending (so
// that the loop may run the plain loop between services), or not.
class VmDebugger : public vmtest::VmTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    VmTest::SetUp();
    g_waits = 0;
    g_updates = 0;
    g_stepTests = 0;
    g_pauseNext = false;
    g_onUpdate = nullptr;
    g_onWait = nullptr;
    VMDebuggerHooks hooks;
    hooks.serverExists = [] { return true; };
    hooks.gameRunning = [] { return true; };
    hooks.update = [] {
      ++g_updates;
      if (g_onUpdate != nullptr) g_onUpdate();
    };
    hooks.lastServiceTime = []() -> int64_t { return 0; };
    hooks.now = []() -> int64_t { return 1000000; };
    hooks.waitWhilePaused = [] {
      ++g_waits;
      if (g_onWait != nullptr) g_onWait();
    };
    hooks.stepStopDue = [](VMExecState*) {
      ++g_stepTests;
      const bool due = g_pauseNext;
      g_pauseNext = false;
      return due;
    };
    if (GetParam()) hooks.stepPending = [] { return g_pauseNext; };
    VM_SetDebuggerHooks(hooks);
    Load(R"(
.script sum 1 2
  push.e 0
  conv.e.v
  pop.v.v local.total
  push.e 0
  conv.e.v
  pop.v.v local.i
top:
  push.v local.i
  push.v args.argument0
  set.v.v lt
  bf done
  push.v local.total
  push.v local.i
  add.v.v
  pop.v.v local.total
  push.v local.i
  push.e 1
  add.e.v
  pop.v.v local.i
  b top
done:
  push.v local.total
  ret.v
)");
  }
  void TearDown() override {
    Breakpoint_ResetAll();
    VM_SetDebuggerHooks(VMDebuggerHooks{});
    VmTest::TearDown();
  }
  // The instruction word at a byte offset of a script's bytecode.
  static uint32_t* Instruction(const char* script, int32_t offset) {
    CScript* s = Script_Get(Script_LookupName(script));
    return reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(s->GetCode()->bytecode->bytecode) + offset);
  }
};

TEST_P(VmDebugger, TheDebuggerLoopGivesTheSameResultsAndServicesTheDebugger) {
  VM_SetBranchCount(0);
  Run("sum", {Num(5000)});
  EXPECT_EQ(Result(), Show(Num(5000.0 * 4999 / 2)));
  EXPECT_GE(g_updates, 1);  // 20001 instructions or 4096 branches passed at least once
  EXPECT_EQ(g_waits, 0);
  EXPECT_TRUE(Errors().empty()) << FirstError();
  // Told that no step is pending, the loop asks about none.
  if (GetParam()) {
    EXPECT_EQ(g_stepTests, 0);
  }
}

// The debugger may begin a step or set a breakpoint at any service; the loop
// must stop for it at once rather than run on past the break word.
TEST_P(VmDebugger, AStepOrBreakpointBegunAtAServiceStops) {
  for (const bool breakpoint : {false, true}) {
    SCOPED_TRACE(breakpoint ? "breakpoint" : "step");
    g_waits = 0;
    g_updates = 0;
    VM_SetBranchCount(0);
    if (breakpoint) {
      g_onUpdate = [] {
        if (g_updates == 1) {
          ASSERT_TRUE(Breakpoint_Set(Instruction("sum", 32), nullptr, 0));
        }
      };
      // Cleared at the first stop: exactly one stop.
      g_onWait = [] { Breakpoint_Clear(Instruction("sum", 32)); };
    } else {
      g_onUpdate = [] {
        if (g_updates == 1) g_pauseNext = true;
      };
    }
    Run("sum", {Num(5000)});
    EXPECT_EQ(Result(), Show(Num(5000.0 * 4999 / 2)));
    EXPECT_GE(g_updates, 1);
    EXPECT_EQ(g_waits, 1);
    EXPECT_FALSE(g_pauseNext);
    EXPECT_TRUE(Errors().empty()) << FirstError();
  }
}

TEST_P(VmDebugger, BreakpointsStopAndStayPatched) {
  // Offset 32: "push.v local.i" at the top of the loop, run 4 times for n = 3.
  uint32_t* at = Instruction("sum", 32);
  const uint32_t original = *at;
  ASSERT_TRUE(Breakpoint_Set(at, nullptr, 0));
  EXPECT_EQ(*at, kBreakpointWord);
  EXPECT_FALSE(Breakpoint_Set(at, nullptr, 0));  // one per address
  Run("sum", {Num(3)});
  EXPECT_EQ(Result(), Show(Num(3)));
  EXPECT_EQ(g_waits, 4);
  EXPECT_EQ(*at, kBreakpointWord);
  ASSERT_TRUE(Breakpoint_Clear(at));
  EXPECT_EQ(*at, original);
}

TEST_P(VmDebugger, APauseRequestStopsAtTheNextInstruction) {
  g_pauseNext = true;
  Run("sum", {Num(3)});
  EXPECT_EQ(Result(), Show(Num(3)));
  EXPECT_EQ(g_waits, 1);
}

INSTANTIATE_TEST_SUITE_P(StepKnown, VmDebugger, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "PlainLoopBetweenSteps" : "EveryInstruction";
                         });

// ---------------------------------------------------------------------------
// The profiler seams
// ---------------------------------------------------------------------------

std::vector<std::string> g_sections;
bool g_takeCode = true;

class VmProfiler : public vmtest::VmTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    VmTest::SetUp();
    g_sections.clear();
    g_takeCode = true;
    VMDebuggerHooks debugger;
    // Under the debugger every call goes through the general handlers.
    if (GetParam()) debugger.serverExists = [] { return true; };
    VM_SetDebuggerHooks(debugger);
    VMProfilerHooks hooks;
    hooks.enter = [](int32_t kind, int32_t id) {
      if (kind == kVMProfileCode && !g_takeCode) return false;
      g_sections.push_back(kind == kVMProfileBuiltin ? std::string("B ") + g_BuiltinFunctions[id].name
                                                     : "C " + std::to_string(id));
      return true;
    };
    hooks.leave = [] { g_sections.push_back("-"); };
    VM_SetProfilerHooks(hooks);
  }
  void TearDown() override {
    VM_SetProfilerHooks(VMProfilerHooks{});
    VM_SetDebuggerHooks(VMDebuggerHooks{});
    VmTest::TearDown();
  }
  static std::string CodeOf(const char* script) {
    return "C " + std::to_string(Script_Get(Script_LookupName(script))->GetCode()->index);
  }
};

// Every section opened is closed once, also when a throw unwinds the frame
// and the built-in that threw; a section the profiler did not take is not
// closed.
TEST_P(VmProfiler, SectionsOpenAroundBuiltinsAndScriptCallsAndCloseOnThrows) {
  Load(R"(
.script leaf 1 0
  push.v args.argument0
  call show_debug_message 1
  popz.v
  push.e 7
  conv.e.v
  ret.v
.script thrower 0 0
  push.s "boom"
  conv.s.v
  call @@throw@@ 1
  popz.v
  exit
.script main 0 1
  push.s "hi"
  conv.s.v
  call leaf 1
  pop.v.v local.r
  push.i -1
  conv.i.v
  push.i @caught
  conv.i.v
  call @@try_hook@@ 2
  popz.v
  call thrower 0
  popz.v
  exit
caught:
  popz.v
  call @@try_unhook@@ 0
  popz.v
  call @@finish_catch@@ 0
  popz.v
  push.v local.r
  ret.v
)");
  const std::string leaf = CodeOf("leaf");
  const std::string thrower = CodeOf("thrower");
  for (const bool takeCode : {true, false}) {
    SCOPED_TRACE(takeCode ? "script sections taken" : "script sections refused");
    g_sections.clear();
    g_takeCode = takeCode;
    ASSERT_TRUE(Run("main"));
    EXPECT_TRUE(Errors().empty()) << FirstError();
    EXPECT_EQ(Result(), Show(Num(7)));
    std::vector<std::string> expected = {leaf,    "B show_debug_message", "-", "-", "B @@try_hook@@", "-",
                                         thrower, "B @@throw@@",          "-", "-", "B @@try_unhook@@", "-",
                                         "B @@finish_catch@@", "-"};
    if (!takeCode) {
      // Without the script sections, their closings go too.
      expected = {"B show_debug_message", "-", "B @@try_hook@@", "-", "B @@throw@@", "-",
                  "B @@try_unhook@@", "-", "B @@finish_catch@@", "-"};
    }
    EXPECT_EQ(g_sections, expected);
  }
}

// The math built-ins that the plain loop computes in place still open their
// sections while a profiler is installed.
TEST_P(VmProfiler, MathBuiltinsOpenTheirSections) {
  Load(R"(
.script main 0 0
  push.d 6.25
  conv.d.v
  call sqrt 1
  call cos 1
  popz.v
  exit
)");
  ASSERT_TRUE(Run("main"));
  EXPECT_TRUE(Errors().empty()) << FirstError();
  const std::vector<std::string> expected = {"B sqrt", "-", "B cos", "-"};
  EXPECT_EQ(g_sections, expected);
}

INSTANTIATE_TEST_SUITE_P(Loops, VmProfiler, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "DebuggerLoop" : "PlainLoop";
});

// An error at an instruction that is not a call drops the values below its
// operands on its frame's stack, caught by a try in the same frame or in a
// caller, or ending the run: by a plain instruction (an integer division by
// zero), by a fused record that falls back to its instructions (a local's
// remainder by a constant zero) and by a built-in that fails, in either loop.
TEST_F(VmControlLoops, ValuesUnderAFailedInstructionAreReleased) {
  Function_Add("vm_fails", FailsBuiltin, 1, 0);
  const std::string guard = R"(
  push.i -1
  conv.i.v
  push.i @caught
  conv.i.v
  call @@try_hook@@ 2
  popz.v
  BODY
  push.s "not thrown"
  conv.s.v
  ret.v
caught:
  pop.v.v local.e
  call @@try_unhook@@ 0
  popz.v
  call @@finish_catch@@ 0
  popz.v
  push.s "caught"
  conv.s.v
  ret.v
)";
  const struct {
    const char* name;
    const char* body;
  } bodies[] = {
      {"divides", "push.v args.argument0\n push.i 1\n push.i 0\n div.i.i\n popz.i\n popz.v"},
      {"mods", "push.d 5\n conv.d.v\n pop.v.v local.r\n push.v args.argument0\n push.v local.r\n push.e 0\n"
               " mod.e.v\n popz.v\n popz.v"},
      {"fails", "push.v args.argument0\n push.v args.argument0\n call vm_fails 1\n popz.v\n popz.v"},
  };
  auto guarded = [&guard](const std::string& body) {
    std::string text = guard;
    return text.replace(text.find("BODY"), 4, body);
  };
  std::string source;
  for (const auto& b : bodies) {
    const std::string calls =
        std::string("push.v args.argument0\n push.v args.argument0\n call ") + b.name + " 1\n popz.v\n popz.v";
    source += std::string(".script ") + b.name + " 1 2\n  " + b.body + "\n  exit\n";
    source += std::string(".script same_") + b.name + " 1 2" + guarded(b.body);
    source += std::string(".script across_") + b.name + " 1 1" + guarded(calls);
    source += std::string(".script below_") + b.name + " 1 0\n  " + calls + "\n  exit\n";
  }
  Load(source);
  for (const auto& b : bodies) {
    for (const std::string prefix : {"", "same_", "across_", "below_"}) {
      const std::string script = prefix + b.name;
      const bool caught = prefix == "same_" || prefix == "across_";
      for (const bool debugger : {true, false}) {
        RValue text = Str(("under " + script).c_str());
        const auto outcome = RunIn(debugger, script.c_str(), {text});
        if (caught) {
          EXPECT_TRUE(outcome.errors.empty()) << script << ": " << FirstError();
          EXPECT_STREQ(RValue_GetStringOrEmpty(&result), "caught") << script;
        } else {
          EXPECT_FALSE(outcome.errors.empty() && outcome.raised.empty()) << script << ": no error";
        }
        RValue_Free(&result);
        result = Undef();
        ObjectRuntime_ResetExceptionState();
        EXPECT_EQ(text.str->refCount.load(), 1) << script << (debugger ? " (handlers)" : " (decoded)");
        RValue_Free(&text);
      }
    }
  }
}

}  // namespace
