// The collector's safe point inside a run: garbage that a long loop makes is
// collected before the run ends, and every value the interpreter's frames
// still hold (locals, arguments, entries of a caller's stack under its call,
// above and below raw entries) survives the steps.
#include <gtest/gtest.h>

#include "core/object_table.h"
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

}  // namespace
