/*
 * Checks the built-ins that clone, read, write, list, remove and walk the variables of structs and
 * of the global object. Tests build structs with NewStruct and SetMember, run a built-in by name
 * through Call, then look at the stored members or the prototype directly, so a wrong result
 * cannot hide behind a matching getter. Error cases collect their messages in a RaisedCapture. The
 * walk test shares namespace-level state with its callback, because a built-in function pointer
 * carries no context.
 */
#include "corelib/variable_builtins.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/array.h"
#include "core/builtin_variables.h"
#include "core/variable_names.h"
#include "corelib/builtin_call.h"
#include "corelib/object_world.h"
#include "support/test_values.h"

namespace {

using namespace testvalues;
using builtincall::ArrayOf;
using builtincall::Call;
using builtincall::Elements;
using builtincall::MethodOf;
using builtincall::Text;

class VariableBuiltinsTest : public ObjectWorld {
 protected:
  void SetUp() override {
    ObjectWorld::SetUp();
    // Runs after the base SetUp, which prepares the world that the functions are registered in.
    // Call finds a function by name, so it must be registered before a test body starts.
    Variable_RegisterBuiltins();
  }
  RValue Name(const char* text) { return Str(text); }
};

// ---------------------------------------------------------------- deep copy

TEST_F(VariableBuiltinsTest, CloneOfACycleHoldsItsOwnCopy) {
  QZObjectBase* s = NewStruct();
  SetMember(s, "self", ObjValue(s));
  SetMember(s, "n", Num(4));
  RValue copy = Call("variable_clone", {ObjValue(s)});
  ASSERT_EQ(copy.kind, kValueStruct);
  QZObjectBase* c = copy.obj;
  EXPECT_NE(c, s);
  // An object met again during the copy is answered with the copy already made for it. The cycle
  // therefore closes on the new struct and neither leads back to the source nor unrolls into
  // further copies.
  EXPECT_EQ(Member(c, "self")->obj, c);
  EXPECT_EQ(Member(c, "n")->real, 4);
  EXPECT_EQ(Member(s, "self")->obj, s);
  RValue_Free(&copy);
}

TEST_F(VariableBuiltinsTest, CloneKeepsSharingAndRebindsMethods) {
  QZObjectBase* s = NewStruct();
  // One array sits under two members, so the clone must hold one new array under both names, not
  // two equal ones.
  RValue shared = ArrayOf({Num(1), Num(2)});
  SetMember(s, "a", shared);
  SetMember(s, "b", shared);
  // The function can be null because this method is only copied and never called.
  RValue method = MethodOf(nullptr);
  // The method is bound to the very struct being cloned, which is the case where the copy has to
  // be bound to the clone. The source method must keep its own binding.
  static_cast<CScriptRef*>(method.obj)->boundSelf = ObjValue(s);
  SetMember(s, "m", method);

  RValue copy = Call("variable_clone", {ObjValue(s)});
  QZObjectBase* c = copy.obj;
  const RValue* a = Member(c, "a");
  const RValue* b = Member(c, "b");
  EXPECT_EQ(a->arr, b->arr);
  EXPECT_NE(a->arr, shared.arr);
  EXPECT_EQ(Elements(*a), (std::vector<std::string>{"1", "2"}));
  const CScriptRef* copied = Method_FromValue(Member(c, "m"));
  // Fatal, because the lines below read through the pointer.
  ASSERT_NE(copied, nullptr);
  EXPECT_NE(copied, method.obj);
  EXPECT_EQ(copied->boundSelf.obj, c);
  EXPECT_EQ(static_cast<CScriptRef*>(method.obj)->boundSelf.obj, s);
  RValue_Free(&copy);
  RValue_Free(&shared);
}

TEST_F(VariableBuiltinsTest, CloneDepthLimitsTheCopy) {
  QZObjectBase* s = NewStruct();
  QZObjectBase* inner = NewStruct();
  SetMember(s, "inner", ObjValue(inner));
  // Depth 0 still copies the outer struct and shares what it holds. A negative depth acts the
  // same, so -3 does not mean unlimited. Depth 1 copies one level further and replaces inner too.
  for (double depth : {0.0, -3.0}) {
    RValue copy = Call("variable_clone", {ObjValue(s), Num(depth)});
    EXPECT_NE(copy.obj, s);
    EXPECT_EQ(Member(copy.obj, "inner")->obj, inner) << depth;
    RValue_Free(&copy);
  }
  RValue deep = Call("variable_clone", {ObjValue(s), Num(1)});
  EXPECT_NE(Member(deep.obj, "inner")->obj, inner);
  RValue_Free(&deep);
}

TEST_F(VariableBuiltinsTest, CloneOfOtherKinds) {
  // Objects of other kinds are shared and said so.
  CWeakRef* weak = new CWeakRef();
  GC_AddRoot(weak);
  RValue copy = Call("variable_clone", {ObjValue(weak)});
  EXPECT_EQ(copy.obj, weak);
  EXPECT_TRUE(debug.Has("object will only be shallow copied"));

  RaisedCapture raised;
  // The global object is refused outright with an error and an undefined result, unlike the weak
  // reference above, which is passed on as it is.
  RValue engine = Call("variable_clone", {ObjValue(global)});
  EXPECT_EQ(engine.kind, kValueUndefined);
  Call("variable_clone", {Unset()});
  // Fatal, so that a missing message cannot lead to an index past the end of the list.
  ASSERT_EQ(raised.messages.size(), 2u);
  EXPECT_EQ(raised.messages[0], "variable_clone(): Unable to clone a static structure");
  EXPECT_EQ(raised.messages[1], "variable_clone :: argument is unset");
  RValue text = Str("shared");
  RValue same = Call("variable_clone", {text});
  // Strings are shared, not duplicated: both values point to the same text. Each still holds its
  // own reference, so each is freed.
  EXPECT_EQ(same.str, text.str);
  RValue_Free(&same);
  RValue_Free(&text);
}

TEST_F(VariableBuiltinsTest, CloneVariablesCopiesIntoAnotherObject) {
  QZObjectBase* from = NewStruct();
  QZObjectBase* to = NewStruct();
  SetMember(from, "list", ArrayOf({Num(7)}));
  // The target starts with a member of the same name, so the copy must replace it, not only add to
  // the object.
  SetMember(to, "list", Num(1));
  RValue method = MethodOf(nullptr);
  static_cast<CScriptRef*>(method.obj)->boundSelf = ObjValue(from);
  SetMember(from, "m", method);
  // Copying into an existing object follows the rules of a clone: the array is duplicated, and a
  // method bound to the source is bound to the target.
  Object_CloneVariables(to, from, kVariableCloneDepth);
  EXPECT_NE(Member(to, "list")->arr, Member(from, "list")->arr);
  EXPECT_EQ(Elements(*Member(to, "list")), std::vector<std::string>{"7"});
  EXPECT_EQ(Method_FromValue(Member(to, "m"))->boundSelf.obj, to);
}

// ---------------------------------------------------------------- members

TEST_F(VariableBuiltinsTest, ReadWriteAndExistence) {
  QZObjectBase* s = NewStruct();
  QZObjectBase* proto = NewStruct();
  s->prototype = proto;
  SetMember(proto, "inherited", Num(1));
  // The member has a slot but its value is unset, and the exists checks must treat it as absent.
  SetMember(s, "gone", Unset());
  // The short struct_ names and the long variable_struct_ names are mixed on purpose below, so
  // both spellings are seen to reach the same members.
  Call("struct_set", {ObjValue(s), Str("x"), Num(5)});
  EXPECT_EQ(Member(s, "x")->real, 5);
  EXPECT_EQ(Call("variable_struct_get", {ObjValue(s), Str("x")}).real, 5);
  EXPECT_EQ(Call("struct_get", {ObjValue(s), Str("nothing")}).kind, kValueUndefined);
  EXPECT_EQ(Call("variable_struct_exists", {ObjValue(s), Str("inherited")}).real, 1);
  EXPECT_EQ(Call("variable_struct_exists", {ObjValue(s), Str("gone")}).real, 0);
  EXPECT_EQ(Call("struct_exists", {ObjValue(s), Str("never")}).real, 0);

  // The hash belongs to the name, not to the struct. It stays usable after x is rewritten and is
  // used once more at the end to remove it.
  RValue hash = Call("variable_get_hash", {Str("x")});
  EXPECT_EQ(Call("struct_get_from_hash", {ObjValue(s), hash}).real, 5);
  EXPECT_EQ(Call("struct_exists_from_hash", {ObjValue(s), hash}).real, 1);
  Call("struct_set_from_hash", {ObjValue(s), hash, Num(6)});
  EXPECT_EQ(Member(s, "x")->real, 6);
  EXPECT_EQ(Call("variable_get_hash", {Str("@@Dispose@@")}).real, -1);

  // The post form returns the value from before the write, here 6 while 8 is stored, or undefined
  // if the member is new. The pre form returns the value just written.
  RValue old = Call("variable_struct_set_post", {ObjValue(s), Str("x"), Num(8)});
  EXPECT_EQ(old.real, 6);
  RValue fresh = Call("variable_struct_set_post", {ObjValue(s), Str("y"), Num(1)});
  EXPECT_EQ(fresh.kind, kValueUndefined);
  RValue stored = Call("variable_struct_set_pre", {ObjValue(s), Str("x"), Num(9)});
  EXPECT_EQ(stored.real, 9);
  EXPECT_EQ(Member(s, "x")->real, 9);

  // Removal touches only the object's own members.
  SetMember(s, "inherited", Num(2));
  Call("struct_remove", {ObjValue(s), Str("inherited")});
  // Member looks only at the object itself, so null here goes together with the prototype still
  // holding its 1.
  EXPECT_EQ(Member(s, "inherited"), nullptr);
  EXPECT_EQ(Member(proto, "inherited")->real, 1);
  Call("struct_remove_from_hash", {ObjValue(s), hash});
  EXPECT_EQ(Member(s, "x"), nullptr);
}

TEST_F(VariableBuiltinsTest, WriteNameChecks) {
  QZObjectBase* s = NewStruct();
  RaisedCapture raised;
  Call("struct_set", {ObjValue(s), Str("@@hidden"), Num(1)});
  // The texts differ by entry point: struct_set puts the long function name before the empty-name
  // error, while the pre form gives the bare text.
  Call("struct_set", {ObjValue(s), Str(""), Num(1)});
  Call("variable_struct_set_pre", {ObjValue(s), Str(""), Num(1)});
  ASSERT_EQ(raised.messages.size(), 3u);
  EXPECT_EQ(raised.messages[0], "illegal to use internal names (names that start with @@)");
  EXPECT_EQ(raised.messages[1], "variable_struct_set: illegal to use empty names");
  EXPECT_EQ(raised.messages[2], "illegal to use empty names");
}

TEST_F(VariableBuiltinsTest, NamesAndCounts) {
  QZObjectBase* s = NewStruct();
  RValue names = Call("struct_get_names", {ObjValue(s)});
  EXPECT_EQ(names.kind, kValueArray);
  EXPECT_TRUE(Elements(names).empty());
  SetMember(s, "a", Num(1));
  SetMember(s, "b", Num(2));
  SetMember(s, "c", Unset());
  names = Call("variable_struct_get_names", {ObjValue(s)});
  std::vector<std::string> listed = Elements(names);
  // Sorted because the test relies only on which names are listed, not on their order. The unset c
  // is missing from the list and from the count.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Call("struct_names_count", {ObjValue(s)}).real, 2);
  // A target that does not exist counts as -1, which keeps it apart from an existing struct with
  // no members.
  EXPECT_EQ(Call("struct_names_count", {Num(100500)}).real, -1);
}

TEST_F(VariableBuiltinsTest, GlobalsIgnoreInstanceBuiltins) {
  Call("variable_global_set", {Str("score"), Num(12)});
  EXPECT_EQ(Call("variable_global_get", {Str("score")}).real, 12);
  EXPECT_EQ(Call("variable_global_exists", {Str("score")}).real, 1);
  EXPECT_EQ(Call("variable_global_exists", {Str("unknown_name")}).real, 0);
  // Makes sure that built-in 0 exists before its name is used below.
  ASSERT_GT(Variable_BuiltIn_InstanceCount(), 0);
  const char* instanceBuiltin = Variable_BuiltIn_GetName(0);
  Call("variable_global_set", {Str(instanceBuiltin), Num(3)});
  EXPECT_EQ(Call("variable_global_get", {Str(instanceBuiltin)}).kind, kValueUndefined);
  // Reading back undefined could also mean that the getter hides the value, so the slot itself is
  // checked to show that nothing was stored.
  EXPECT_EQ(global->FindSlot(0), nullptr);
}

TEST_F(VariableBuiltinsTest, StaticStructs) {
  QZObjectBase* s = NewStruct();
  QZObjectBase* statics = NewStruct();
  Call("static_set", {ObjValue(s), ObjValue(statics)});
  EXPECT_EQ(s->prototype, statics);
  EXPECT_EQ(Call("static_get", {ObjValue(s)}).obj, statics);
  RaisedCapture raised;
  // Two loops are tried: a struct as its own static, and statics pointing back to s, which already
  // points to statics. Both must be refused before anything changes.
  Call("static_set", {ObjValue(s), ObjValue(s)});
  Call("static_set", {ObjValue(statics), ObjValue(s)});
  ASSERT_EQ(raised.messages.size(), 2u);
  EXPECT_EQ(raised.messages[0], "static_set :: infinite loop detected, unable to set");
  EXPECT_EQ(s->prototype, statics);
  EXPECT_EQ(Call("static_get", {Num(5)}).kind, kValueUndefined);
}

// The callback removes a member it has not reached yet and adds new ones.
QZObjectBase* g_walked = nullptr;
std::vector<std::string> g_seen;
void MutatingVisitor(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // A failed fatal assertion returns only from this callback, not from the test that started the
  // walk.
  ASSERT_EQ(argc, 2);
  g_seen.push_back(Text(args[0]));
  // Removes whichever of the two is not being visited, so the test holds for either visiting
  // order.
  const std::string removed = Text(args[0]) == "a" ? "b" : "a";
  const int32_t slot = Variable_FindSlot(kMemberScopeKind, removed.c_str());
  if (g_walked->members != nullptr && g_walked->FindSlot(slot) != nullptr) g_walked->members->Remove(slot);
  // The visit number is part of the name, as in added1_0 to added1_19, so each visit adds twenty
  // new members. A walk over the live members could keep finding more.
  for (int i = 0; i < 20; ++i) {
    RValue n{};
    RValue_FromReal(&n, i);
    g_walked->AddRValue(("added" + std::to_string(g_seen.size()) + "_" + std::to_string(i)).c_str(), &n);
  }
}

TEST_F(VariableBuiltinsTest, ForeachWalksASnapshotOfTheMembers) {
  g_walked = NewStruct();
  // Both globals are set anew so that a repeated run does not count visits from the one before.
  g_seen.clear();
  SetMember(g_walked, "a", Num(1));
  SetMember(g_walked, "b", Num(2));
  RValue method = MethodOf(MutatingVisitor);
  Call("struct_foreach", {ObjValue(g_walked), method});
  // One of the two was removed before its turn; none of the added ones is visited.
  ASSERT_EQ(g_seen.size(), 1u);
  RaisedCapture raised;
  Call("struct_foreach", {Num(1), method});
  EXPECT_EQ(raised.messages.at(0), "struct_foreach :: argument 0 should be of type struct");
}

}  // namespace
