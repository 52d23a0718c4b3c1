// `new` as scripts use it: constructors run by the built-in, nested in the
// run that asked, with the structs, methods and statics they make.
#include <gtest/gtest.h>

#include <string>

#include "core/bucket.h"
#include "core/vm_fixture.h"

namespace {

using testvalues::Num;
using vmtest::Show;

class VmConstruct : public vmtest::VmTest {
 protected:
  // The member of a struct value, or null.
  static const RValue* Member(const RValue* holder, const char* name) {
    if ((holder->kind & kKindWordMask) != kValueStruct || holder->obj == nullptr) return nullptr;
    return holder->obj->FindMember(name);
  }
};

// Node(d) makes two children of depth d - 1 below depth 0: every level is a
// run of its own, started by `new` from the run of the level above, and
// siblings start one after the other. Deep(n) reaches n levels of script
// recursion inside its constructor, which grows that run's stack.
constexpr const char* kNestedConstructors = R"(
.script Node 1 0
.constructor
  isstaticok
  bt S1
  setstatic
S1:
  call @@SetStatic@@ 0
  popz.v
  push.v args.argument0
  pop.v.v self.depth
  push.v args.argument0
  push.e 0
  set.e.v gt
  bf done
  push.v args.argument0
  push.e 1
  sub.e.v
  pushfn Node
  conv.i.v
  call @@NewVDKObject@@ 2
  pop.v.v self.left
  push.v args.argument0
  push.e 1
  sub.e.v
  pushfn Node
  conv.i.v
  call @@NewVDKObject@@ 2
  pop.v.v self.right
done:
  exit
.script down 1 0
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
  ret.v
.script Deep 1 0
.constructor
  isstaticok
  bt S1
  setstatic
S1:
  call @@SetStatic@@ 0
  popz.v
  push.v args.argument0
  call down 1
  pop.v.v self.sum
  push.e 2
  conv.e.v
  pushfn Node
  conv.i.v
  call @@NewVDKObject@@ 2
  pop.v.v self.tree
  exit
.script Leaf 1 0
.constructor
  isstaticok
  bt S1
  setstatic
S1:
  call @@SetStatic@@ 0
  popz.v
  push.v args.argument0
  pop.v.v self.depth
  exit
.script swapped 1 0
  pushfn Leaf
  conv.i.v
  push.v builtin.undefined
  call method 2
  pop.v.v global.Node
  push.v args.argument0
  pushfn Node
  conv.i.v
  call @@NewVDKObject@@ 2
  ret.v
.script tree 1 0
  push.v args.argument0
  pushfn Node
  conv.i.v
  call @@NewVDKObject@@ 2
  ret.v
.script deep 1 0
  push.v args.argument0
  pushfn Deep
  conv.i.v
  call @@NewVDKObject@@ 2
  ret.v
)";

// Nodes below a Node struct, each checked for the depth its parent gave it;
// -1 when one is missing or wrong.
int CountNodes(const RValue* node, int depth) {
  const RValue* d = (node->kind & kKindWordMask) == kValueStruct && node->obj != nullptr
                        ? node->obj->FindMember("depth")
                        : nullptr;
  if (d == nullptr || Show(*d) != Show(Num(depth))) return -1;
  if (depth == 0) return 1;
  const int left = CountNodes(node->obj->FindMember("left"), depth - 1);
  const int right = CountNodes(node->obj->FindMember("right"), depth - 1);
  return left < 0 || right < 0 ? -1 : 1 + left + right;
}

TEST_F(VmConstruct, NestedConstructorRunsGiveBackEveryStack) {
  Load(kNestedConstructors);
  const uint32_t before = VMStackPool.CellsInUse();
  ASSERT_TRUE(Run("tree", {Num(4)}));
  EXPECT_TRUE(Errors().empty()) << FirstError();
  EXPECT_EQ(CountNodes(&result, 4), 31);
  EXPECT_STREQ(result.obj->className, "Node");
  EXPECT_EQ(VMStackPool.CellsInUse(), before);

  // A constructor whose run grows its stack, then starts three more runs.
  ASSERT_TRUE(Run("deep", {Num(3000)}));
  EXPECT_TRUE(Errors().empty()) << FirstError();
  const RValue* sum = Member(&result, "sum");
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(Show(*sum), Show(Num(3000)));
  const RValue* tree = Member(&result, "tree");
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(CountNodes(tree, 2), 7);
  EXPECT_EQ(VMStackPool.CellsInUse(), before);
}

// `new` of a script id runs the method that the script's name holds in the
// global struct at that moment, and the struct is of that method's class.
TEST_F(VmConstruct, NewOfAScriptIdRunsWhatItsNameHoldsNow) {
  Load(kNestedConstructors);
  ASSERT_TRUE(Run("swapped", {Num(7)}));
  EXPECT_TRUE(Errors().empty()) << FirstError();
  ASSERT_EQ(result.kind, kValueStruct);
  EXPECT_STREQ(result.obj->className, "Leaf");
  const RValue* depth = Member(&result, "depth");
  ASSERT_NE(depth, nullptr);
  EXPECT_EQ(Show(*depth), Show(Num(7)));
  EXPECT_EQ(Member(&result, "left"), nullptr);
}

}  // namespace
