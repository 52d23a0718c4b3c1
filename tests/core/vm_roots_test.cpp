// The collector's safe point inside a run: garbage that a long loop makes is
// collected before the run ends, and every value the interpreter's frames
// still hold (locals, arguments, entries of a caller's stack under its call,
// above and below raw entries) survives the steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "core/function_table.h"
#include "core/gc.h"
#include "core/method.h"
#include "core/script.h"
#include "core/object_table.h"
#include "core/vm_internal.h"
#include "platform/os/os.h"
#include "vm_fixture.h"

namespace {

using testvalues::Num;
using vmtest::Show;

class VmRoots : public vmtest::VmTest {};

// main leaves a struct on its stack under a raw int and passes another as the
// argument; worker keeps a third in a local and makes 60000 structs that
// nothing keeps. Each kept struct is read after the loop.
constexpr const char* kGarbageLoop = R"(
.script worker 1 2
  push.e 0
  conv.e.v
  pop.v.v local.i
  push.e 40
  conv.e.v
  push.s "k"
  conv.s.v
  call @@NewObject@@ 2
  pop.v.v local.keep
top:
  push.v local.i
  push.i 60000
  set.i.v lt
  bf done
  push.v local.i
  push.s "g"
  conv.s.v
  call @@NewObject@@ 2
  popz.v
  push.v local.i
  push.e 1
  add.e.v
  pop.v.v local.i
  b top
done:
  push.v local.keep
  push.v target.k
  push.v args.argument0
  push.v target.a
  add.v.v
  ret.v
.script main 0 1
  push.e 2
  conv.e.v
  push.s "x"
  conv.s.v
  call @@NewObject@@ 2
  push.i 7
  push.e 300
  conv.e.v
  push.s "a"
  conv.s.v
  call @@NewObject@@ 2
  call worker 1
  pop.v.v local.r
  popz.i
  push.v target.x
  push.v local.r
  add.v.v
  ret.v
)";

TEST_F(VmRoots, GarbageOfALongRunIsCollectedAndHeldValuesSurvive) {
  Load(kGarbageLoop);
  const int32_t before = g_GCObjectTable.Count();
  ASSERT_TRUE(Run("main"));
  EXPECT_TRUE(Errors().empty()) << FirstError();
  EXPECT_EQ(Result(), Show(Num(2 + 40 + 300)));
  // Without collection inside the run all 60000 would still be registered.
  EXPECT_LT(g_GCObjectTable.Count() - before, 20000);
}

// In the second run of main, its call of worker is the decoded loop's own,
// whose locals are kept in a slot area rather than a container: the struct
// worker keeps there lives through every collection its loop runs into.
constexpr const char* kSlotHeld = R"(
.script twice 0 0
  call main 0
  call main 0
  add.v.v
  ret.v
)";

TEST_F(VmRoots, StructsHeldInSlotAreasSurviveCollections) {
  Load(std::string(kGarbageLoop) + kSlotHeld);
  const int32_t before = g_GCObjectTable.Count();
  ASSERT_TRUE(Run("twice"));
  EXPECT_TRUE(Errors().empty()) << FirstError();
  EXPECT_EQ(Result(), Show(Num(2 * (2 + 40 + 300))));
  EXPECT_LT(g_GCObjectTable.Count() - before, 20000);
}

// The roots of a state whose frame keeps a struct only in its slot area:
// hold's second call is the decoded loop's own, and vm_take_roots lists what
// the collector would be given there.
constexpr const char* kSlotRoots = R"(
.script hold 0 1
  push.e 7
  conv.e.v
  push.s "k"
  conv.s.v
  call @@NewObject@@ 2
  pop.v.v local.o
  call vm_take_roots 0
  popz.v
  push.v local.o
  call vm_note_struct 1
  ret.v
.script run 0 0
  call hold 0
  popz.v
  call hold 0
  ret.v
)";

std::vector<QZObjectBase*> g_roots;
std::vector<QZObjectBase*> g_noted;
void TakeRootsBuiltin(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  g_roots.clear();
  const VMExecState* st = VM_CurrentState();
  VM_ForEachRoot(
      st, st->sp, [](QZObjectBase* root, void*) { g_roots.push_back(root); }, nullptr);
  result = testvalues::Undef();
}
void NoteStructBuiltin(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  g_noted.push_back(args[0].obj);
  result = testvalues::Undef();
}

TEST_F(VmRoots, SlotAreasGiveTheirStructsAsRoots) {
  Function_Add("vm_take_roots", TakeRootsBuiltin, 0, 0);
  Function_Add("vm_note_struct", NoteStructBuiltin, 1, 0);
  Load(kSlotRoots);
  g_noted.clear();
  ASSERT_TRUE(Run("run"));
  EXPECT_TRUE(Errors().empty()) << FirstError();
  ASSERT_EQ(g_noted.size(), 2u);
  EXPECT_NE(std::find(g_roots.begin(), g_roots.end(), g_noted[1]), g_roots.end());
}

// main keeps a struct on its stack while churn makes 60000 structs that
// nothing keeps, so the collector steps at churn's safe points with the struct
// among their roots; main reads it afterwards and lets it go.
constexpr const char* kHeldThenDropped = R"(
.script churn 0 1
  push.e 0
  conv.e.v
  pop.v.v local.i
top:
  push.v local.i
  push.i 60000
  set.i.v lt
  bf done
  push.v local.i
  push.s "g"
  conv.s.v
  call @@NewObject@@ 2
  popz.v
  push.v local.i
  push.e 1
  add.e.v
  pop.v.v local.i
  b top
done:
  push.e 0
  conv.e.v
  ret.v
.script main 0 0
  push.e 5
  conv.e.v
  push.s "k"
  conv.s.v
  call @@NewObject@@ 2
  call churn 0
  popz.v
  dup.v
  call vm_note_struct 1
  popz.v
  push.v target.k
  ret.v
)";

bool OnStructRecycleList(const QZObjectBase* object);

// What a step holds for a script it holds for that step only: once the script
// lets go, the struct is garbage to a collection of its own generation, as if
// no step had ever seen it. (Made a root of the world for each step, it would
// have been remembered and kept by every such collection.)
TEST_F(VmRoots, StructsHeldForAStepAreNotRememberedAfterIt) {
  Function_Add("vm_note_struct", NoteStructBuiltin, 1, 0);
  Load(kHeldThenDropped);
  g_noted.clear();
  const int32_t before = g_GCObjectTable.Count();
  ASSERT_TRUE(Run("main"));
  EXPECT_TRUE(Errors().empty()) << FirstError();
  EXPECT_EQ(Result(), Show(Num(5)));
  EXPECT_LT(g_GCObjectTable.Count() - before, 20000) << "no step ran while the struct was held";
  ASSERT_EQ(g_noted.size(), 1u);
  QZObjectBase* held = g_noted[0];
  EXPECT_EQ(held->flags & (kObjFlagRemembered | kObjFlagRememberedYounger), 0);
  GC_Update(held->generation);
  EXPECT_TRUE(OnStructRecycleList(held));
}

// make builds a binary tree of structs by recursion, so the subtrees made so
// far wait on the stacks of the calls still building; main builds twelve of
// depth 12 (8,191 structs each) into one local, each replacing the last, and
// notes how many objects are registered after each. Collections must keep up
// with the script's safe points, however far apart, and free each dead tree.
constexpr const char* kTreeChurn = R"(
.script make 1 0
  push.v args.argument0
  push.e 0
  set.e.v eq
  bf inner
  push.v builtin.undefined
  push.s "right"
  conv.s.v
  push.v builtin.undefined
  push.s "left"
  conv.s.v
  call @@NewObject@@ 4
  ret.v
inner:
  push.v args.argument0
  push.e 1
  sub.e.v
  call make 1
  push.s "right"
  conv.s.v
  push.v args.argument0
  push.e 1
  sub.e.v
  call make 1
  push.s "left"
  conv.s.v
  call @@NewObject@@ 4
  ret.v
.script main 0 2
  push.e 0
  conv.e.v
  pop.v.v local.i
top:
  push.v local.i
  push.e 12
  set.e.v lt
  bf done
  push.e 12
  conv.e.v
  call make 1
  pop.v.v local.t
  call vm_note_count 0
  popz.v
  push.v local.i
  push.e 1
  add.e.v
  pop.v.v local.i
  b top
done:
  push.v local.t
  push.v target.left
  push.v target.right
  push.v target.left
  push.v target.left
  ret.v
)";

int32_t g_mostRegistered = 0;
void NoteCountBuiltin(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  g_mostRegistered = std::max(g_mostRegistered, g_GCObjectTable.Count());
  result = testvalues::Undef();
}

// A clock that moves on 3 us at every reading. The steps at safe points work
// by the objects made, not by the clock, but the collector's timings steer
// its choice of generation: with this clock they are the same on any machine.
std::atomic<int64_t> g_fakeNow{0};
int64_t FakeClock() { return g_fakeNow += 3; }

TEST_F(VmRoots, DeadTreesOfARecursiveBuildAreFreedWhileItRuns) {
  Function_Add("vm_note_count", NoteCountBuiltin, 0, 0);
  Load(kTreeChurn);
  const int32_t before = g_GCObjectTable.Count();
  g_mostRegistered = 0;
  os::SetFakeClock(&FakeClock);
  const bool ran = Run("main");
  os::SetFakeClock(nullptr);
  ASSERT_TRUE(ran);
  EXPECT_TRUE(Errors().empty()) << FirstError();
  EXPECT_EQ(result.kind & kKindWordMask, static_cast<uint32_t>(kValueStruct)) << "the last tree lost nodes";
  // 98,292 structs in all; two trees are live as the next is built, and the
  // collections that free the dead ones start every so many objects.
  EXPECT_LT(g_mostRegistered - before, 6 * 8191);
}

// A container a call gave back is kept for the next call of its function
// while the collector runs between: no step may free it under the pool
// (a swept struct would wait on the recycle list for another owner). A
// method call keeps containers (a plain script call keeps its locals in a
// slot area instead): main calls hold through the method value it is given.
constexpr const char* kKeptLocals = R"(
.script hold 1 1
  push.v args.argument0
  push.s "k"
  conv.s.v
  call @@NewObject@@ 2
  pop.v.v local.s
  call vm_note_locals 0
  popz.v
  push.v local.s
  push.v target.k
  ret.v
.script main 2 0
  push.v args.argument0
  push.e 0
  conv.e.v
  push.v args.argument1
  call.v 1
  ret.v
)";

std::vector<QZObjectBase*> g_notedLocals;
void NoteLocalsBuiltin(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  g_notedLocals.push_back(VM_CurrentState()->locals);
  result = testvalues::Undef();
}

bool OnStructRecycleList(const QZObjectBase* object) {
  for (QZObjectBase* o = QZObjectBase_RecycleHead(kObjKindStruct); o != nullptr; o = o->recycleNext) {
    if (o == object) return true;
  }
  return false;
}

TEST_F(VmRoots, KeptLocalsContainersOutliveCollections) {
  Function_Add("vm_note_locals", NoteLocalsBuiltin, 0, 0);
  Load(kKeptLocals);
  RValue hold{};
  Method_FromFunctionIndex(&hold, Script_FindIndexByName("hold"));
  GC_AddRoot(hold.obj);
  g_notedLocals.clear();
  for (int run = 1; run <= 4; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(Run("main", {Num(run), hold}));
    EXPECT_EQ(Result(), Show(Num(run)));
    // Between runs two and three, and after four, nothing reaches the container.
    if (run % 2 == 0) {
      GC_Collect();
      EXPECT_FALSE(OnStructRecycleList(g_notedLocals.back()));
    }
  }
  EXPECT_TRUE(Errors().empty()) << FirstError();
  ASSERT_EQ(g_notedLocals.size(), 4u);
  for (QZObjectBase* locals : g_notedLocals) EXPECT_EQ(locals, g_notedLocals[0]) << "one container serves every call";
}

}  // namespace
