// Breakpoints and stepping through the interpreter: two assembled scripts with
// source lines, a breakpoint set by a debugger request, and step commands
// given each time the game stops.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/byte_reader.h"
#include "core/code.h"
#include "core/error.h"
#include "core/interpreter.h"
#include "core/script.h"
#include "core/vm_buffer.h"
#include "core/vm_fixture.h"
#include "debug/code_listing.h"
#include "debug/debug_eval.h"
#include "debug/debug_link.h"
#include "debug/debug_writer.h"

namespace {

constexpr char kProgram[] = R"(
.script callee 0 1
  push.e 5
  conv.e.v
  pop.v.v local.a
  push.v local.a
  ret.v
.script caller 0 2
  call callee 0
  pop.v.v local.x
  push.e 2
  conv.e.v
  pop.v.v local.y
  push.v local.x
  push.v local.y
  add.v.v
  ret.v
.script read_a 0 0
  push.v local.a
  ret.v
)";

// Source lines and the instruction each starts at.
struct Unit {
  const char* name;
  const char* source;
  std::vector<int32_t> lineStarts;  // instruction index of each line's first instruction
  std::vector<int32_t> positions;   // character position of each line in the source
  std::vector<uint32_t> table;      // word count, then {offset, position} pairs
};
Unit g_units[] = {
    {"callee", "a = 5;\nreturn a;", {0, 3}, {0, 7}, {}},
    {"caller", "x = callee();\ny = 2;\nreturn x + y;", {0, 2, 5}, {0, 14, 21}, {}},
};

const char* SourceOf(int32_t index) { return index >= 0 && index < 2 ? g_units[index].source : nullptr; }
const uint32_t* LinesOf(int32_t index) { return index >= 0 && index < 2 ? g_units[index].table.data() : nullptr; }
const CodeDebugInfo kDebugInfo = {SourceOf, LinesOf};

// What each stop saw, and the debugger's answer to each stop in turn.
std::vector<std::string> g_stops;
std::vector<int32_t> g_answers;  // step modes; kDebugStepNone: resume
// A watches request run at each stop, and its replies.
std::vector<uint8_t> g_watchRequest;
std::vector<std::vector<uint8_t>> g_watchReplies;

void Stopped() {
  const VMExecState* st = VM_CurrentState();
  const int32_t line = Debug_MapSourceLine(Debug_FindLineEntry(st->lineTable, st->pc), st->source);
  g_stops.push_back(std::string(st->source == g_units[0].source ? "callee" : "caller") + ":" +
                    std::to_string(line));
  if (!g_watchRequest.empty()) {
    ByteReader r(g_watchRequest.data(), g_watchRequest.size());
    DebugWriter out;
    EXPECT_TRUE(Debug_ReplyWatches(r, out));
    g_watchReplies.push_back(out.Data());
  }
  const size_t n = g_stops.size() - 1;
  const int32_t answer = n < g_answers.size() ? g_answers[n] : kDebugStepNone;
  if (answer != kDebugStepNone) Debug_BeginStep(st, answer);
}

class DebugStepping : public vmtest::VmTest {
 protected:
  void SetUp() override {
    VmTest::SetUp();
    Debug_ResetLink();
    g_stops.clear();
    g_answers.clear();
    g_watchRequest.clear();
    g_watchReplies.clear();
    // The word count is read when the units are made; the offsets follow.
    for (Unit& u : g_units) {
      u.table.assign(1 + 2 * u.lineStarts.size(), 0);
      u.table[0] = static_cast<uint32_t>(2 * u.lineStarts.size());
    }
    Code_SetDebugInfo(&kDebugInfo);
    Load(kProgram);
    // The line tables get their offsets once the code is assembled.
    for (int32_t i = 0; i < 2; ++i) {
      Unit& u = g_units[i];
      CCode* code = Script_Get(Script_LookupName(u.name))->GetCode();
      ASSERT_EQ(code->index, i);
      ASSERT_NE(code->lineTable, nullptr);
      uint32_t offset = 0;
      int32_t instruction = 0;
      for (size_t line = 0; line < u.lineStarts.size(); ++line) {
        for (; instruction < u.lineStarts[line]; ++instruction) {
          offset = VM_InstructionEnd(code->bytecode->bytecode, offset);
        }
        u.table[1 + 2 * line] = offset;
        u.table[2 + 2 * line] = static_cast<uint32_t>(u.positions[line]);
      }
    }
    VMDebuggerHooks hooks;
    hooks.serverExists = [] { return true; };
    hooks.gameRunning = [] { return true; };
    hooks.stepStopDue = Debug_StepStopDue;
    // The runner's wiring: the plain loop runs while no step is pending.
    hooks.stepPending = [] { return Debug_StepMode() >= 0; };
    hooks.waitWhilePaused = Stopped;
    VM_SetDebuggerHooks(hooks);
  }
  void TearDown() override {
    Debug_ResetLink();
    Breakpoint_ResetAll();
    VM_SetDebuggerHooks(VMDebuggerHooks{});
    Code_SetDebugInfo(nullptr);
    VmTest::TearDown();
  }
  // A breakpoint on the caller's first instruction, as a debugger sets it.
  void BreakAtCallerStart() {
    const uint8_t* code = Script_Get(Script_LookupName("caller"))->GetCode()->bytecode->bytecode;
    DebugWriter p;
    for (uint32_t w : {kDebugMagic, kDebugSecondWord, 0u, 9u, 1u}) p.U32(w);
    p.U64(reinterpret_cast<uintptr_t>(code));
    p.U32(1);
    p.U32(0);
    p.PatchU32(8, static_cast<uint32_t>(p.Pos()));
    DebugWriter reply;
    EXPECT_FALSE(ProcessDebugPacket(p.Data().data(), p.Data().size(), reply));
    Breakpoint_PatchAll();
    ASSERT_EQ(ReadU32(code), 0xFFFF0000u);
  }
};

TEST_F(DebugStepping, StepsFollowLinesAcrossTwoScripts) {
  struct Case {
    const char* what;
    std::vector<int32_t> answers;
    std::vector<std::string> stops;
    int32_t pendingAfter;  // a step still waiting for its stop when the run ends
  } cases[] = {
      {"over, over", {kDebugStepOver, kDebugStepOver}, {"caller:1", "caller:2", "caller:3"}, kDebugStepNone},
      {"into the callee, over, out", {kDebugStepInto, kDebugStepOver, kDebugStepOut},
       {"caller:1", "callee:1", "callee:2", "caller:1"}, kDebugStepNone},
      // Further lines of the same unit at the same depth do not stop a step
      // out; it waits for the next code that runs.
      {"out of the outermost call", {kDebugStepOut}, {"caller:1"}, kDebugStepOut},
  };
  for (const Case& c : cases) {
    g_stops.clear();
    g_answers = c.answers;
    BreakAtCallerStart();
    ASSERT_TRUE(Run("caller"));
    EXPECT_EQ(Result(), "number:7") << c.what;
    EXPECT_EQ(g_stops, c.stops) << c.what;
    EXPECT_EQ(Debug_StepMode(), c.pendingAfter) << c.what;
    Debug_ResetLink();
  }
}

TEST_F(DebugStepping, WatchReadsTheLocalOfThePausedCall) {
  // read_a's code with "a" named for the link to resolve.
  const VMBuffer* code = Script_Get(Script_LookupName("read_a"))->GetCode()->bytecode;
  DebugWriter w;
  w.U32(1);
  w.U32(21);
  w.U32(2);
  w.Bytes("a", 2);
  w.U32(static_cast<uint32_t>(code->size));
  w.Bytes(code->bytecode, static_cast<size_t>(code->size));
  w.U32(1);  // one variable: "a", once, at offset 0
  w.U32(2);
  w.Bytes("a", 2);
  w.U32(1);
  w.U32(0);
  w.U32(0);
  w.U32(0);  // no functions
  w.U32(0);  // no strings
  w.U32(0);
  g_watchRequest = w.Data();
  // Stop in the callee at its second line, after a = 5.
  g_answers = {kDebugStepInto, kDebugStepOver};
  BreakAtCallerStart();
  ASSERT_TRUE(Run("caller"));
  ASSERT_EQ(g_stops, (std::vector<std::string>{"caller:1", "callee:1", "callee:2"}));
  ASSERT_EQ(g_watchReplies.size(), 3u);
  ByteReader r(g_watchReplies[2].data(), g_watchReplies[2].size());
  EXPECT_EQ(r.U32(), 1u);
  EXPECT_EQ(r.U32(), 21u);
  const uint32_t kind = r.U32();
  const double value = (kind & 0xFFFFFF) == 0 ? r.F64() : -1;
  EXPECT_EQ(value, 5.0) << "kind " << kind;
}

TEST_F(DebugStepping, NoBreakWordIsLeftAfterADisconnect) {
  BreakAtCallerStart();
  Debug_SetConnected(true);
  Debug_SetConnected(false);
  Breakpoint_ClearAll();
  g_stops.clear();
  ASSERT_TRUE(Run("caller"));
  EXPECT_TRUE(g_stops.empty());
  EXPECT_EQ(Result(), "number:7");
}

// ---------------------------------------------------------------------------
// Conditions and watches
// ---------------------------------------------------------------------------

constexpr char kExpressions[] = R"(
.script half 0 0
  push.d 0.5
  conv.d.v
  ret.v
.script half_then_operandless_word 0 0
  push.d 0.5
  conv.d.v
  ret.v
  .word 0xC2090000
.script above_half 0 0
  push.d 0.5000001
  conv.d.v
  ret.v
.script bad_index 0 0
  push.e 1
  conv.e.v
  pop.v.v local.a
  push.e 0
  conv.e.v
  push.v local.a
  div.v.v
  ret.v
.script greeting 0 0
  push.s "x"
  conv.s.v
  ret.v
.script counts_to_three_then_zero 0 0
  push.i 3
top:
  dup.i 1
  push.i 0
  set.i.i gt
  bf done
  push.i 1
  sub.i.i
  b top
done:
  popz.i
  push.e 0
  conv.e.v
  ret.v
)";

// An expression blob over the bytecode of an assembled script.
std::vector<uint8_t> Blob(const char* script, const std::vector<std::string>& strings = {},
                          const std::vector<uint32_t>& stringPushes = {}) {
  const VMBuffer* code = Script_Get(Script_LookupName(script))->GetCode()->bytecode;
  DebugWriter w;
  w.U32(sizeof "expr");
  w.Bytes("expr", sizeof "expr");
  w.U32(static_cast<uint32_t>(code->size));
  w.Bytes(code->bytecode, static_cast<size_t>(code->size));
  w.U32(0);  // variable references
  w.U32(0);  // function references
  w.U32(static_cast<uint32_t>(strings.size()));
  for (const std::string& t : strings) {
    w.U32(static_cast<uint32_t>(t.size() + 1));
    w.Bytes(t.c_str(), t.size() + 1);
  }
  w.U32(static_cast<uint32_t>(stringPushes.size()));
  for (uint32_t at : stringPushes) w.U32(at);
  return w.Data();
}

class DebugExpressions : public vmtest::VmTest {
 protected:
  void SetUp() override {
    VmTest::SetUp();
    Load(kExpressions);
  }
};

TEST_F(DebugExpressions, ConditionsBreakAboveOneHalfOrWhenTheyFail) {
  struct Case {
    const char* script;
    bool breaks;
  } cases[] = {{"half", false}, {"above_half", true}, {"bad_index", true}, {"greeting", true},
               // Code that branches back could spin for ever: it is not run.
               {"counts_to_three_then_zero", true}};
  for (const Case& c : cases) {
    const std::vector<uint8_t> blob = Blob(c.script);
    EXPECT_EQ(Debug_ConditionTrue(blob.data(), static_cast<int32_t>(blob.size())), c.breaks) << c.script;
  }
  // A damaged blob breaks rather than running anything.
  const std::vector<uint8_t> blob = Blob("half");
  EXPECT_TRUE(Debug_ConditionTrue(blob.data(), static_cast<int32_t>(blob.size()) - 3));
  EXPECT_FALSE(Error_IsSuppressed());
}

// No path reaches the expression's last word, so the verifier never sees it,
// but the loop decodes every word: a pushglb whose type gives it no operand,
// at the very end of the code, must not be read past the end.
TEST_F(DebugExpressions, UnreachableWordsAreDecodedWithinTheCode) {
  const std::vector<uint8_t> blob = Blob("half_then_operandless_word");
  EXPECT_FALSE(Debug_ConditionTrue(blob.data(), static_cast<int32_t>(blob.size())));
}

TEST_F(DebugExpressions, WatchesAnswerValuesOrUnableToEvaluate) {
  // The watch of the string push reads the expression's own string table.
  std::vector<uint8_t> request;
  DebugWriter w;
  w.U32(3);
  struct Watch {
    uint32_t id;
    std::vector<uint8_t> blob;
  } watches[] = {{11, Blob("half")}, {12, Blob("bad_index")}, {13, Blob("greeting", {"from the debugger"}, {4})}};
  for (const Watch& x : watches) {
    w.U32(x.id);
    w.Bytes(x.blob.data(), x.blob.size());
  }
  ByteReader r(w.Data().data(), w.Data().size());
  DebugWriter out;
  ASSERT_TRUE(Debug_ReplyWatches(r, out));
  ByteReader reply(out.Data().data(), out.Data().size());
  EXPECT_EQ(reply.U32(), 3u);
  EXPECT_EQ(reply.U32(), 11u);
  EXPECT_EQ(reply.U32(), 0u);
  EXPECT_EQ(reply.F64(), 0.5);
  EXPECT_EQ(reply.U32(), 12u);
  EXPECT_EQ(reply.U32(), 1u);
  ASSERT_EQ(reply.U32(), sizeof "Unable to evaluate");
  EXPECT_STREQ(reinterpret_cast<const char*>(reply.Here()), "Unable to evaluate");
  reply.Skip(sizeof "Unable to evaluate");
  EXPECT_EQ(reply.U32(), 13u);
  EXPECT_EQ(reply.U32(), 1u);
  ASSERT_EQ(reply.U32(), sizeof "from the debugger");
  EXPECT_STREQ(reinterpret_cast<const char*>(reply.Here()), "from the debugger");
}

TEST_F(DebugExpressions, BlobsWithPatchOffsetsOutsideTheCodeAreRefused) {
  const std::vector<uint8_t> good = Blob("greeting", {"s"}, {4});
  struct Case {
    const char* what;
    std::vector<uint8_t> blob;
  } cases[] = {
      {"string push past the end", Blob("greeting", {"s"}, {4000})},
      {"string push at 0", Blob("greeting", {"s"}, {0})},
      {"misaligned string push", Blob("greeting", {"s"}, {6})},
      {"cut short", std::vector<uint8_t>(good.begin(), good.end() - 1)},
  };
  for (const Case& c : cases) {
    ByteReader r(c.blob.data(), c.blob.size());
    DebugExpression e;
    EXPECT_FALSE(Debug_ReadExpression(r, &e)) << c.what;
  }
  ByteReader r(good.data(), good.size());
  DebugExpression e;
  EXPECT_TRUE(Debug_ReadExpression(r, &e));
}

}  // namespace
