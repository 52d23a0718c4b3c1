// `new` as scripts use it: constructors run by the built-in, nested in the
// run that asked, with the structs, methods and statics they make.
#include <gtest/gtest.h>

#include <string>

#include "core/bucket.h"
#include "core/call.h"
#include "core/function_table.h"
#include "core/interpreter.h"
#include "core/method.h"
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

// Whether the run that called it had a locals container, as "yes" or "no".
void LocalsProbe(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  const VMExecState* st = VM_CurrentState();
  RValue_SetString(&result, st != nullptr && st->locals != nullptr ? "yes" : "no");
}

// Plain(a) touches no local; Keeps(a) keeps a in a local and reads it back;
// Stores(a), a unit without locals, only stores one; Scoped(a), a unit without locals, reads its argument through the argument
// scope, whose deeper levels are the container's outer links. Each stores
// what the probe saw in self.had.
constexpr const char* kLocalsConstructors = R"(
.script Plain 1 0
.constructor
  call @@SetStatic@@ 0
  popz.v
  push.v args.argument0
  pop.v.v self.v
  call probe_locals 0
  pop.v.v self.had
  exit
.script Keeps 1 1
.constructor
  call @@SetStatic@@ 0
  popz.v
  push.v args.argument0
  pop.v.v local.t
  push.v local.t
  pop.v.v self.v
  call probe_locals 0
  pop.v.v self.had
  exit
.script Stores 1 0
.constructor
  call @@SetStatic@@ 0
  popz.v
  push.v args.argument0
  pop.v.v local.t
  push.v args.argument0
  pop.v.v self.v
  call probe_locals 0
  pop.v.v self.had
  exit
.script Scoped 1 0
.constructor
  call @@SetStatic@@ 0
  popz.v
  push.v argscope.argument0
  pop.v.v self.v
  call probe_locals 0
  pop.v.v self.had
  exit
.script makePlain 1 0
  push.v args.argument0
  pushfn Plain
  conv.i.v
  call @@NewVDKObject@@ 2
  ret.v
.script makeKeeps 1 0
  push.v args.argument0
  pushfn Keeps
  conv.i.v
  call @@NewVDKObject@@ 2
  ret.v
.script makeStores 1 0
  push.v args.argument0
  pushfn Stores
  conv.i.v
  call @@NewVDKObject@@ 2
  ret.v
.script makeScoped 1 0
  push.v args.argument0
  pushfn Scoped
  conv.i.v
  call @@NewVDKObject@@ 2
  ret.v
)";

// A method call that `new` makes runs its constructor without a locals
// container only when no word of the unit can reach one and no debugger could
// look at the frame; the values come out the same either way, and the same as
// with every call making one (no interpreter answer installed).
TEST_F(VmConstruct, AConstructorGetsALocalsContainerWhenSomethingCouldReachIt) {
  Function_Add("probe_locals", LocalsProbe, 0, 0);
  Load(kLocalsConstructors);
  const struct {
    const char* script;  // the script that makes one
    bool debugger;
    const char* v;    // what the constructor stored
    const char* had;  // with the interpreter's answer installed
  } cases[] = {
      {"makePlain", false, "number:42", "no"},
      {"makeKeeps", false, "number:42", "yes"},
      {"makeStores", false, "number:42", "yes"},
      {"makeScoped", false, "undefined:undefined", "yes"},
      {"makePlain", true, "number:42", "yes"},
      {"makeKeeps", true, "number:42", "yes"},
  };
  const VMLocalsNeededHook installed = Code_GetLocalsNeededHook();
  ASSERT_NE(installed, nullptr);
  for (const auto& c : cases) {
    for (const bool answered : {true, false}) {
      SCOPED_TRACE(std::string(c.script) + (c.debugger ? " under a debugger" : "") +
                   (answered ? "" : ", every call making one"));
      VMDebuggerHooks hooks;
      if (c.debugger) hooks.serverExists = [] { return true; };
      VM_SetDebuggerHooks(hooks);
      Code_SetLocalsNeededHook(answered ? installed : nullptr);
      const bool ran = Run(c.script, {Num(42)});
      Code_SetLocalsNeededHook(installed);
      VM_SetDebuggerHooks(VMDebuggerHooks{});
      ASSERT_TRUE(ran);
      EXPECT_TRUE(Errors().empty()) << FirstError();
      const RValue* v = Member(&result, "v");
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(Show(*v), c.v);
      const RValue* had = Member(&result, "had");
      ASSERT_NE(had, nullptr);
      EXPECT_EQ(Show(*had), "string:" + std::string(answered ? c.had : "yes"));
    }
  }
}

// A method value made after another was released may take the released one's
// block, and starts as a new method value all the same: none of the old one's
// members, binding, routine, name or flags, and known to the collector.
TEST_F(VmConstruct, AMethodValueMadeFromAReleasedOnesBlockStartsAfresh) {
  RValue first{};
  RValue_NewMethodObject(&first);
  auto* old = static_cast<CScriptRef*>(first.obj);
  RValue bound{};
  RValue_NewStruct(&bound);
  old->boundSelf = bound;
  old->flags |= kObjFlagConstructor;
  old->name = "released";
  old->builtinRoutine = LocalsProbe;
  old->extensionId = 4;
  const RValue tag = Num(7);
  old->AddRValue("tag", &tag);
  old->Release(false);

  RValue second{};
  RValue_NewMethodObject(&second);
  ASSERT_EQ(second.obj, old) << "the released block is taken first";
  const auto* made = static_cast<const CScriptRef*>(second.obj);
  EXPECT_EQ(made->kind, kObjKindMethod);
  EXPECT_EQ(made->FindMember("tag"), nullptr);
  EXPECT_FALSE(Method_IsBound(made));
  EXPECT_EQ(made->flags & kObjFlagConstructor, 0u);
  EXPECT_EQ(made->name, nullptr);
  EXPECT_EQ(made->builtinRoutine, nullptr);
  EXPECT_EQ(made->script, nullptr);
  EXPECT_EQ(made->extensionId, -1);
  ASSERT_NE(made->prototype, nullptr);
  EXPECT_STREQ(made->prototype->className, "[[Method]]");
  EXPECT_GE(made->gcSlot, 0) << "registered with the collector again";
  second.obj->Release(false);
  bound.obj->Release(false);
}

}  // namespace
