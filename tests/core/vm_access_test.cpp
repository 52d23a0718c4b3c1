// Variable access by scope: locals, arguments, globals, self, object indices,
// computed members, static structs, stack targets and the pop forms.
#include <string>
#include <vector>

#include "core/array.h"
#include "core/instance.h"
#include "core/variable_access.h"
#include "core/variable_names.h"
#include "vm_fixture.h"

namespace {

using namespace testvalues;
using vmtest::Show;

class VmAccess : public vmtest::VmTest {};

// The two instructions report an unset local in different words: pushloc speaks of a "local
// variable", push.v uses the general "Variable" form. The checks match the text around the number
// in parentheses, so they don't depend on the slot the name was given.
TEST_F(VmAccess, UnsetLocalsReportByInstruction) {
  Load(R"(
.script by_push_l 0 2
  pushloc never
  ret.v
.script by_push 0 2
  push.v local.never
  ret.v
)");
  Run("by_push_l");
  EXPECT_NE(FirstError().find("local variable never("), std::string::npos) << FirstError();
  EXPECT_NE(FirstError().find(") not set before reading it."), std::string::npos);
  // FirstError reads the oldest entry, so the first script's error must go before the second
  // script runs.
  vmtest::VmErrors().clear();
  Run("by_push");
  EXPECT_NE(FirstError().find("Variable "), std::string::npos) << FirstError();
  EXPECT_NE(FirstError().find(".never("), std::string::npos) << FirstError();
  EXPECT_NE(FirstError().find("not set before reading it."), std::string::npos);
}

// Covers an argument named directly and one whose index comes from the stack. With two arguments
// passed, argument3 and index 5 are past the end and read as undefined without an error, while
// index 1 gives the second argument.
TEST_F(VmAccess, ArgumentsPastTheCountReadUndefined) {
  Load(R"(
.script fourth 0 0
  push.v args.argument3
  ret.v
.script by_index 0 0
  push.e 5
  push.v args.argument[]
  ret.v
.script second 0 0
  push.e 1
  push.v args.argument[]
  ret.v
)");
  Run("fourth", {Num(1), Num(2)});
  EXPECT_EQ(Result(), Show(Undef()));
  Run("by_index", {Num(1), Num(2)});
  EXPECT_EQ(Result(), Show(Undef()));
  Run("second", {Num(1), Num(2)});
  EXPECT_EQ(Result(), Show(Num(2)));
  EXPECT_TRUE(Errors().empty()) << FirstError();
}

TEST_F(VmAccess, GlobalsSelfStaticAndStackKinds) {
  Load(R"(
.script set_global 0 0
  push.e 9
  conv.e.v
  pop.v.v global.g
  pushglb g
  ret.v
.script missing_global 0 0
  pushglb nowhere
  ret.v
.script self_field 0 0
  push.e 5
  conv.e.v
  push.i -1
  pop.v.v stack.x
  push.v self.x
  push.v self.x
  add.v.v
  ret.v
.script statics 0 0
  push.s "kept"
  conv.s.v
  pop.v.v static.s
  push.v static.s
  ret.v
.script target_read 1 0
  push.v args.argument0
  push.v target.x
  ret.v
)");
  Run("set_global");
  EXPECT_EQ(Result(), Show(Num(9)));
  Run("missing_global");
  EXPECT_NE(FirstError().find("global variable name 'nowhere' index ("), std::string::npos) << FirstError();
  // This error was expected. Clearing it lets the final check cover the scripts that should run
  // cleanly.
  vmtest::VmErrors().clear();

  RValue object{};
  RValue_NewStruct(&object);
  // The struct is passed as self. The script stores 5 through target -1 taken from the stack and
  // reads it twice through self.x, so a sum of 10 shows that both forms reach the same member.
  Run("self_field", {}, reinterpret_cast<CInstance*>(object.obj));
  EXPECT_EQ(Result(), Show(Num(10)));
  // Depends on the run above having left x = 5 in the same struct, now reached through an argument
  // used as the target.
  Run("target_read", {object});
  EXPECT_EQ(Result(), Show(Num(5)));
  Run("statics");
  RValue kept = Str("kept");
  EXPECT_EQ(Result(), Show(kept));
  RValue_Free(&kept);
  EXPECT_TRUE(Errors().empty()) << FirstError();
}

// Arrays that bytecode fills an element at a time grow by half their capacity
// from the first such store, wherever they live (a local, a global, a member
// of self), so that filling one takes a few blocks rather than one per
// element; an array stored whole keeps growing exactly.
TEST_F(VmAccess, ArraysFilledAnElementAtATimeGrowByHalf) {
  // The loop stores i at index i for 0 to 39 in three arrays. The script hands the self and local
  // arrays out, through global.member and its return value, so that the test can inspect them
  // afterwards.
  Load(R"(
.script fill 1 2
  push.v args.argument0
  pop.v.v global.whole
  push.e 0
  conv.e.v
  pop.v.v local.i
top:
  push.v local.i
  push.i 40
  set.i.v lt
  bf done
  push.v local.i
  push.v local.i
  conv.v.i
  pop.v.v global.filled[]
  push.v local.i
  push.v local.i
  conv.v.i
  pop.v.v self.m[]
  push.v local.i
  push.v local.i
  conv.v.i
  pop.v.v local.a[]
  push.v local.i
  push.e 1
  add.e.v
  pop.v.v local.i
  b top
done:
  push.v self.m
  pop.v.v global.member
  push.v local.a
  ret.v
)");
  RValue object{};
  RValue_NewStruct(&object);
  RValue stored = Arr(Array_Create());
  ASSERT_TRUE(Run("fill", {stored}, reinterpret_cast<CInstance*>(object.obj)));
  // Releases the test's own hold. global.whole must keep the array alive by itself, because it is
  // inspected further down.
  RValue_Free(&stored);
  ASSERT_TRUE(Errors().empty()) << FirstError();
  // Globals are members of the global struct, so their slots are looked up with the member kind.
  const RValue* global = Variable_GlobalStruct()->FindSlot(Variable_SlotForName(kMemberScopeKind, "filled"));
  const RValue* member = Variable_GlobalStruct()->FindSlot(Variable_SlotForName(kMemberScopeKind, "member"));
  ASSERT_TRUE(global != nullptr && member != nullptr);
  for (const RValue* filled : {global, member, static_cast<const RValue*>(&result)}) {
    ASSERT_EQ(filled->kind & kKindWordMask, kValueArray);
    EXPECT_EQ(filled->arr->length, 40);
    EXPECT_NE(filled->arr->flags & kArrayFlagGrowGeometric, 0);
    EXPECT_EQ(filled->arr->items[39].real, 39.0);
  }
  const RValue* whole = Variable_GlobalStruct()->FindSlot(Variable_SlotForName(kMemberScopeKind, "whole"));
  ASSERT_TRUE(whole != nullptr && (whole->kind & kKindWordMask) == kValueArray);
  // No element was stored into this array by the script, so the flag must still be clear.
  EXPECT_EQ(whole->arr->flags & kArrayFlagGrowGeometric, 0);
}

// push.s shares one string per table entry: the text stays what the program
// says after the string takes part in other values, a value outlives the
// table it came from, and a new program's table gives its own texts.
TEST_F(VmAccess, ConstantStringsFollowTheirTable) {
  // "doubled" uses the same table entry twice in one addition. If the addition changed the shared
  // string in place, the second run, or "word" after it, would return a longer text.
  Load(R"(
.script word 0 0
  push.s "alpha"
  conv.s.v
  ret.v
.script doubled 0 1
  push.s "alpha"
  conv.s.v
  pop.v.v local.a
  push.v local.a
  push.s "alpha"
  conv.s.v
  add.v.v
  ret.v
)");
  RValue alpha = Str("alpha");
  RValue doubled = Str("alphaalpha");
  Run("word");
  // A copy of its own, because later runs replace result. It is compared again after the second
  // Load has brought in a different string table.
  RValue kept{};
  RValue_CopyConstruct(&kept, &result);
  Run("doubled");
  EXPECT_EQ(Result(), Show(doubled));
  Run("doubled");
  EXPECT_EQ(Result(), Show(doubled));
  Run("word");
  EXPECT_EQ(Result(), Show(alpha));

  Load(R"(
.script other 0 0
  push.s "beta"
  conv.s.v
  ret.v
)");
  Run("other");
  RValue beta = Str("beta");
  EXPECT_EQ(Result(), Show(beta));
  EXPECT_EQ(Show(kept), Show(alpha));
  EXPECT_TRUE(Errors().empty()) << FirstError();
  for (RValue* v : {&alpha, &doubled, &beta, &kept}) RValue_Free(v);
}

TEST_F(VmAccess, PopFormsConvertTheirValues) {
  // The pop's type letters decide what is stored: the same 64-bit 5 becomes a plain number through
  // pop.i.l and stays 64-bit through pop.v.l. In write_mode, local.a starts as the number 3 and is
  // an array after being pushed for writing at index 0. In delete_local, the delete form leaves
  // true on the stack, which ret.v returns.
  Load(R"(
.script long_as_i 0 2
  push.l 5
  pop.i.l local.x
  push.v local.x
  ret.v
.script long_as_v 0 2
  push.l 5
  pop.v.l local.x
  push.v local.x
  ret.v
.script bool_value 0 2
  push.b 1
  pop.v.b local.x
  push.v local.x
  ret.v
.script write_mode 0 2
  push.e 3
  conv.e.v
  pop.v.v local.a
  push.e 0
  push.v local.a!
  popz.v
  push.v local.a
  ret.v
.script delete_local 0 2
  push.v builtin.undefined
  pop.v.v local.x
  pop.v.del local.x
  ret.v
.script to_all 0 0
  push.e 1
  conv.e.v
  pop.v.v all.x
  exit
)");
  Run("long_as_i");
  EXPECT_EQ(Result(), Show(Num(5)));
  Run("long_as_v");
  EXPECT_EQ(Result(), Show(I64(5)));
  Run("bool_value");
  EXPECT_EQ(Result(), Show(Bool(1)));
  Run("write_mode");
  EXPECT_EQ(RValue_GetKind(&result), static_cast<int32_t>(kValueArray));
  Run("delete_local");
  EXPECT_EQ(Result(), Show(Bool(1)));
  EXPECT_TRUE(Errors().empty()) << FirstError();
  vmtest::VmErrors().clear();
  Run("to_all");
  ASSERT_FALSE(Errors().empty());
  // rfind with position 0 can match only at the start, so this is a prefix test. The (-3) in the
  // text is the target that "all" stands for.
  EXPECT_EQ(FirstError().rfind("Pop :: Execution Error - Variable references invalid object (-3).x", 0), 0u)
      << FirstError();
}

TEST_F(VmAccess, ComputedMembers) {
  // pushv expects the member name below the object on the stack. popv.v.v expects the value below
  // both, so write_member pushes 4, then "count", then the struct.
  Load(R"(
.script read_member 1 0
  push.s "name"
  conv.s.v
  push.v args.argument0
  pushv
  ret.v
.script write_member 1 0
  push.e 4
  conv.e.v
  push.s "count"
  conv.s.v
  push.v args.argument0
  popv.v.v
  push.s "count"
  conv.s.v
  push.v args.argument0
  pushv
  ret.v
.script from_undefined 0 0
  push.s "name"
  conv.s.v
  push.v builtin.undefined
  pushv
  ret.v
)");
  RValue object{};
  RValue_NewStruct(&object);
  object.obj->AddString("name", "box");
  Run("read_member", {object});
  RValue box = Str("box");
  EXPECT_EQ(Result(), Show(box));
  RValue_Free(&box);
  Run("write_member", {object});
  EXPECT_EQ(Result(), Show(Num(4)));
  EXPECT_TRUE(Errors().empty()) << FirstError();

  Run("from_undefined");
  // Stops the test here if nothing was raised, since the next line reads the first entry.
  ASSERT_FALSE(raised.empty());
  EXPECT_NE(raised[0].find("cannot be resolved."), std::string::npos) << raised[0];
  // The same script now gives undefined instead of raising. raised isn't cleared in between, so
  // the check relies on Run starting with an empty list. The setting outlives the run and has to
  // be switched back below.
  VM_SetBadRefsIgnored(true);
  Run("from_undefined");
  EXPECT_TRUE(raised.empty());
  EXPECT_EQ(Result(), Show(Undef()));
  VM_SetBadRefsIgnored(false);
}

// Object indices: writes reach every live instance of the object, reads the first.
std::vector<CInstance*>* g_instances = nullptr;
// Matches the object index exactly and passes context through untouched. The signature has no room
// for the instance list, so g_instances must point to one for as long as this hook is installed.
void VisitObject(int32_t objectIndex, WithInstanceVisitor visit, void* context) {
  for (CInstance* instance : *g_instances) {
    if (instance->object_index == objectIndex) visit(instance, context);
  }
}

TEST_F(VmAccess, ObjectIndexWritesEveryInstanceAndReadsTheFirst) {
  std::vector<CInstance*> instances;
  for (int i = 0; i < 3; ++i) {
    // The first two instances belong to object 5 and the third to object 6, which must not receive
    // the write.
    auto* instance = new CInstance(0, 0, 300001 + i, i < 2 ? 5 : 6, false);
    instance->instFlags |= kInstFlagActive;
    instances.push_back(instance);
  }
  g_instances = &instances;
  // The hooks are shared by the whole process. The test changes a copy of them and puts the saved
  // set back before it clears g_instances.
  const VariableAccessHooks saved = Variable_GetAccessHooks();
  VariableAccessHooks hooks = saved;
  hooks.objectName = [](int32_t index) -> const char* { return index == 5 || index == 6 ? "obj" : nullptr; };
  hooks.forEachObjectInstance = VisitObject;
  Variable_SetAccessHooks(hooks);
  Load(R"(
.script write_five 0 0
  push.e 7
  conv.e.v
  pop.v.v 5.hp
  push.v 5.hp
  ret.v
)");
  Run("write_five");
  EXPECT_EQ(Result(), Show(Num(7)));
  RValue hp{};
  for (int i = 0; i < 3; ++i) {
    // Clears the value left by the previous instance, so a read that finds nothing can't show the
    // earlier 7.
    RValue_MakeUnset(&hp);
    const bool has = Variable_GetValue(reinterpret_cast<QZObjectBase*>(instances[i]), Variable_FindMemberSlot("hp"),
                                       INT32_MIN, &hp, false, false);
    EXPECT_EQ(has, i < 2) << i;
  }
  Variable_SetAccessHooks(saved);
  g_instances = nullptr;
}

}  // namespace
