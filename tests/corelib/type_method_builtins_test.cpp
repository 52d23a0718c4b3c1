// Type tests, handles, and the method and weak-reference built-ins.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/gc.h"
#include "core/ref_kind.h"
#include "core/value_text.h"
#include "corelib/builtin_call.h"
#include "corelib/method_builtins.h"
#include "corelib/object_world.h"
#include "corelib/type_builtins.h"
#include "support/test_values.h"

namespace {

using namespace testvalues;
using builtincall::ArrayOf;
using builtincall::Call;
using builtincall::Form;
using builtincall::MethodOf;
using builtincall::Text;

// Drives the type, handle, method and weak-reference built-ins by name through Call, then compares
// result kinds, text forms and raised messages. SetUp builds the object world first, then
// registers the functions. Probe goes in before the others, so function index 0 reaches it, and
// each call to it leaves one line in g_calls. Handle lookups are answered by hooks that a test
// installs itself and TearDown resets. Hooks, method cache and g_calls outlive a single test, so
// they are cleared around each one.
class TypeMethodTest : public ObjectWorld {
 protected:
  void SetUp() override {
    ObjectWorld::SetUp();
    // Unbound methods are cached by function index outside the fixture. An entry kept from an
    // earlier test would hand this one an object made in that test's world.
    MethodBuiltins_ForgetCache();
    Function_Add("probe", Probe, -1, 0);  // built-in 0; any count, so calls show exactly what was passed
    // These registrations must stay below probe: the tests pass Num(0) to is_callable and method
    // and expect Probe, and a function added earlier would take that index.
    Type_RegisterBuiltins();
    MethodBuiltins_RegisterBuiltins();
    g_calls.clear();
  }
  void TearDown() override {
    Handle_SetHooks(HandleHooks{});
    MethodBuiltins_ForgetCache();
    ObjectWorld::TearDown();
  }
  // Fits only calls that must answer with a bool. A wrong kind is a non-fatal failure and the real
  // field is still read, so tests that expect undefined use Call and check the kind themselves.
  static bool B(const char* name, std::vector<RValue> args) {
    const RValue r = Call(name, args);
    EXPECT_EQ(r.kind, kValueBool) << name;
    return r.real != 0;
  }

  // Records each call's arguments as their text forms.
  static void Probe(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    std::string seen;
    // Arguments 3 and 2 are recorded as "3,2". A call without arguments still pushes an empty
    // string, so it can be told from a call that never happened.
    for (int32_t i = 0; i < argc; ++i) seen += (i ? "," : "") + Form(args[i]);
    g_calls.push_back(seen);
    RValue_SetReal(&result, argc);
  }
  static std::vector<std::string> g_calls;
};
std::vector<std::string> TypeMethodTest::g_calls;

// ---------------------------------------------------------------- type tests

TEST_F(TypeMethodTest, KindTests) {
  QZObjectBase* s = NewStruct();
  RValue method = MethodOf(Probe);
  RValue flagged = Num(1);
  // The mark changes the kind word but not the number: is_real has to refuse the marked value
  // while is_numeric still accepts it.
  flagged.kind |= 0x80000000u;  // a ds container mark in the top byte
  struct Case {
    const char* name;
    RValue value;
    bool expected;
  };
  // Two groups depend on more than the kind. is_callable takes 0 because probe is registered there
  // and refuses 4000, which names no function. is_nan reads text as a number, so "12" is false and
  // "abc" true, whereas is_infinity is false for text that is not a number.
  const Case cases[] = {
      {"is_real", Num(5), true},          {"is_real", flagged, false},      {"is_numeric", flagged, true},
      {"is_numeric", Bool(1), true},      {"is_numeric", Ref(kRefDsList, 1), true},
      {"is_numeric", Str("5"), false},    {"is_int32", I32(1), true},       {"is_int64", I64(1), true},
      {"is_bool", Bool(0), true},         {"is_undefined", Undef(), true},  {"is_handle", Ref(kRefBuffer, 0), true},
      {"is_struct", ObjValue(s), true},   {"is_struct", method, true},      {"is_method", method, true},
      {"is_method", ObjValue(s), false},  {"is_callable", method, true},    {"is_callable", Num(0), true},
      {"is_callable", Num(4000), false},  {"is_nan", Str("abc"), true},     {"is_nan", Str("12"), false},
      {"is_nan", Undef(), true},          {"is_nan", Num(NAN), true},       {"is_nan", Num(1), false},
      {"is_infinity", Str("x"), false},   {"is_infinity", Num(-INFINITY), true},
  };
  for (const Case& c : cases) {
    RValue v = c.value;
    EXPECT_EQ(B(c.name, {v}), c.expected) << c.name << " " << Form(c.value);
  }
}

TEST_F(TypeMethodTest, ConversionsAndNames) {
  EXPECT_EQ(Call("real", {Str("2.5")}).real, 2.5);
  EXPECT_EQ(Call("bool", {Num(0.7)}).kind, kValueBool);
  // An int64 result is held in i64, not in real, so the kind is checked before the value.
  RValue big = Call("int64", {Str("123")});
  EXPECT_EQ(big.kind, kValueInt64);
  EXPECT_EQ(big.i64, 123);
  QZObjectBase* s = NewStruct();
  RValue method = MethodOf(Probe);
  struct Case {
    RValue value;
    const char* expected;
  };
  const Case cases[] = {{Num(1), "number"},  {I32(1), "int32"},          {Ref(kRefSprite, 1), "ref"},
                        {ObjValue(s), "struct"}, {method, "method"},      {Bool(1), "bool"},
                        {Undef(), "undefined"}, {Kind(kValueNull), "null"}};
  for (const Case& c : cases) EXPECT_EQ(Text(Call("typeof", {c.value})), c.expected);
  // Collects raised messages in call order, so the list below also proves that each of the two
  // calls raised exactly once.
  RaisedCapture raised;
  Call("typeof", {Unset()});
  Call("instanceof", {});
  EXPECT_EQ(raised.messages, (std::vector<std::string>{"typeof : argument is unset", "too many arguments to instanceof"}));
  EXPECT_EQ(Call("instanceof", {Num(123)}).kind, kValueUndefined);
  EXPECT_EQ(Text(Call("instanceof", {ObjValue(s)})), "struct");
  EXPECT_EQ(Text(Call("instanceof", {method})), "function");
  // With a prototype set, instanceof takes the prototype's className and drops the "vdk_Script_"
  // prefix, which turns "vdk_Script_Enemy" into "Enemy".
  QZObjectBase* proto = NewStruct();
  proto->className = "vdk_Script_Enemy";
  s->prototype = proto;
  EXPECT_EQ(Text(Call("instanceof", {ObjValue(s)})), "Enemy");
  // A plain NewStruct already answers "struct", so both the class name and the prototype are
  // cleared to reach the "<unknown>" fallback.
  QZObjectBase* anonymous = NewStruct();
  anonymous->className = nullptr;
  anonymous->prototype = nullptr;
  EXPECT_EQ(Text(Call("instanceof", {ObjValue(anonymous)})), "<unknown>");
}

TEST_F(TypeMethodTest, StringConversionsSitAfterBool) {
  int32_t boolId = -1, stringId = -1, handleId = -1;
  // Built-ins are identified by their position in the table, so registration order matters here:
  // string must follow bool directly, and "@@string@@" must follow string. handle_parse only has
  // to be present.
  ASSERT_TRUE(Function_Find("bool", &boolId));
  ASSERT_TRUE(Function_Find("string", &stringId));
  ASSERT_TRUE(Function_Find("handle_parse", &handleId));
  EXPECT_EQ(stringId, boolId + 1);
  EXPECT_STREQ(g_BuiltinFunctions[boolId + 2].name, "@@string@@");
}

// ---------------------------------------------------------------- handles

bool g_list0Exists = false;
TEST_F(TypeMethodTest, HandleParseRoundTrips) {
  g_list0Exists = false;  // a repeated run starts with no list again
  HandleHooks hooks;
  // The lambda captures nothing, so the state that changes during the test lives in the
  // namespace-level flag. Flipping it makes list 0 appear without installing the hooks again.
  hooks.dsExists = [](int32_t index, int32_t type) { return g_list0Exists && index == 0 && type == kDsTypeList; };
  hooks.instanceLastId = [] { return 100010; };
  hooks.tableCount = [](int32_t kind) { return kind == kRefBuffer ? 3 : 0; };
  hooks.assetFindByName = [](const char* name) { return std::strcmp(name, "spr_ball") == 0 ? 7 : -1; };
  Handle_SetHooks(hooks);
  // TearDown resets the handle hooks but not this one, so the test puts it back itself. Keep fatal
  // assertions out of the part in between, since an early return would leave the hook installed.
  AssetNameHook savedNames = g_AssetNameHook;
  g_AssetNameHook = [](int32_t index, int32_t kind) -> const char* {
    // The name hook gets the kind without the 0x1000000 base that the kRef constants carry, hence
    // the subtraction.
    return index == 7 && kind == kRefSprite - 0x1000000 ? "spr_ball" : nullptr;
  };

  auto parse = [](const char* text) {
    RValue r = Call("handle_parse", {Str(text)});
    return r;
  };
  // A reference packs its kind into the upper 32 bits of i64 and its index into the lower 32. The
  // cast back to int32_t turns a lower half of 0xFFFFFFFF into -1.
  auto index = [](const RValue& r) { return static_cast<int32_t>(r.i64 & 0xFFFFFFFF); };
  auto kind = [](const RValue& r) { return static_cast<int32_t>(r.i64 >> 32); };
  RValue r = parse("ref ds_list 0");
  // A well-formed text whose target does not exist still yields a reference of the right kind,
  // only with index -1.
  EXPECT_EQ(kind(r), kRefDsList);
  EXPECT_EQ(index(r), -1);
  g_list0Exists = true;
  EXPECT_EQ(index(parse("ref ds_list 0")), 0);
  // Instances that are not found get -4 instead of the -1 used for the other kinds here.
  EXPECT_EQ(index(parse("ref instance 5")), -4);
  EXPECT_EQ(index(parse("ref instance 100004")), 100004);
  EXPECT_EQ(index(parse("ref buffer 2")), 2);
  EXPECT_EQ(index(parse("ref buffer -2")), -1);  // negative indices never pass
  EXPECT_EQ(index(parse("ref sprite spr_ball")), 7);
  // Text that cannot be read as a reference gives undefined, not a reference with a bad index: a
  // wrong leading word, a missing index and an unknown kind name.
  EXPECT_EQ(parse("reference 3").kind, kValueUndefined);
  EXPECT_EQ(parse("ref ds_list").kind, kValueUndefined);
  EXPECT_EQ(parse("ref nothing 1").kind, kValueUndefined);
  // The text form of a reference reads back as the same reference.
  RValue sprite = Ref(kRefSprite, 7);
  EXPECT_EQ(Form(sprite), "ref sprite spr_ball");
  EXPECT_EQ(parse(Form(sprite).c_str()).i64, sprite.i64);
  // A negative index is not refused for every kind: -5 is valid for a layer, while -1 is not for a
  // surface.
  EXPECT_TRUE(Handle_IsValid(kRefLayer, -5));
  EXPECT_FALSE(Handle_IsValid(kRefSurface, -1));
  g_AssetNameHook = savedNames;
}

// ---------------------------------------------------------------- methods

TEST_F(TypeMethodTest, UnboundMethodsAreCachedBoundOnesAreNew) {
  RValue first = Call("method", {Undef(), Num(0)});
  RValue second = Call("method", {Undef(), Num(0)});
  ASSERT_EQ(first.kind, kValueStruct);
  EXPECT_EQ(first.obj, second.obj);
  QZObjectBase* s = NewStruct();
  RValue bound1 = Call("method", {ObjValue(s), Num(0)});
  RValue bound2 = Call("method", {ObjValue(s), Num(0)});
  EXPECT_NE(bound1.obj, bound2.obj);
  EXPECT_EQ(Call("method_get_self", {bound1}).obj, s);
  EXPECT_EQ(Call("method_get_self", {first}).kind, kValueUndefined);
  // The index comes back as a script reference even though function 0 is a built-in. Comparing i64
  // checks kind and index together.
  RValue index = Call("method_get_index", {first});
  EXPECT_EQ(index.kind, kValueRef);
  EXPECT_EQ(index.i64, Ref(kRefScript, 0).i64);
  EXPECT_EQ(Call("method", {Undef(), Num(-1)}).kind, kValueUndefined);
  RaisedCapture raised;
  EXPECT_EQ(Call("method", {Num(100500), Num(0)}).kind, kValueUndefined);
  EXPECT_EQ(raised.messages.at(0), "Unable to find instance for id 100500");
  EXPECT_EQ(Call("method", {Num(-16), Num(0)}).kind, kValueStruct);
}

// A target of self or other binds the instance it names; noone of either
// is refused. The self alias goes the with-loop's way and must agree.
TEST_F(TypeMethodTest, MethodBindsTheSelfOrOtherItNames) {
  QZObjectBase* self = NewStruct();
  QZObjectBase* other = NewStruct();
  const struct {
    const char* label;
    double target;
    QZObjectBase* self;
    QZObjectBase* other;
    QZObjectBase* bound;  // null: refused
  } cases[] = {
      {"self", -1, self, other, self},
      {"other", -2, self, other, other},
      {"self alias", -6, self, other, self},
      {"self with only an other", -1, nullptr, other, nullptr},
      {"other with only a self", -2, self, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new capture for each case keeps the messages of a refused target out of the next case's
    // empty check.
    RaisedCapture raised;
    RValue made = Call("method", {Num(c.target), Num(0)}, AsInstance(c.self), AsInstance(c.other));
    if (c.bound == nullptr) {
      EXPECT_EQ(made.kind, kValueUndefined);
      // The cast to int matters: std::to_string on the double would give "-1.000000", while the
      // message holds "-1".
      EXPECT_EQ(raised.messages, std::vector<std::string>{"Unable to find instance for id " +
                                                          std::to_string(static_cast<int>(c.target))});
      continue;
    }
    ASSERT_EQ(made.kind, kValueStruct);
    EXPECT_EQ(Call("method_get_self", {made}).obj, c.bound);
    EXPECT_TRUE(raised.messages.empty());
  }
}

TEST_F(TypeMethodTest, MethodCallTakesARangeOfTheArray) {
  RValue m = Call("method", {Undef(), Num(0)});
  RValue items = ArrayOf({Num(1), Num(2), Num(3)});
  // Offset -1 counts from the end and lands on 3, and count -2 walks backward from there, giving
  // "3,2". Without a count the rest of the array is passed, so offset 1 gives "2,3".
  Call("method_call", {m, items, Num(-1), Num(-2)});
  Call("method_call", {m, items, Num(1)});
  Call("method_call", {m});
  // Offsets outside the array are pulled to its nearest end: -10 starts at the first element and
  // gives "1,2", while 3 starts at the last and gives "3".
  Call("method_call", {m, items, Num(-10), Num(2)});
  Call("method_call", {m, items, Num(3), Num(-1)});
  // Offsets and counts past the 64-bit range (NaN too, either sign) are
  // INT64_MIN, as the processor converts them: a far offset starts at 0, a
  // far count runs backward, cut to the array like any other far range.
  Call("method_call", {m, items, Num(0), Num(1e300)});
  Call("method_call", {m, items, Num(1e300), Num(1)});
  Call("method_call", {m, items, Num(2), Num(-1e300)});
  Call("method_call", {m, items, Num(0), Num(std::nan(""))});
  EXPECT_EQ(g_calls, (std::vector<std::string>{"3,2", "2,3", "", "1,2", "3", "1", "1", "3,2,1", "1"}));
  RaisedCapture raised;
  Call("method_call", {});
  Call("method_call", {m, Num(1)});
  EXPECT_EQ(raised.messages, (std::vector<std::string>{"method_call : wrong number of arguments",
                                                       "method_call : argument 1 must be an array"}));
}

TEST_F(TypeMethodTest, WeakReferencesFollowTheirTarget) {
  QZObjectBase* target = NewStruct();
  RValue weak = Call("weak_ref_create", {ObjValue(target)});
  ASSERT_EQ(weak.kind, kValueStruct);
  // Roots the weak reference itself, so the collection below can take only the target.
  GC_AddRoot(weak.obj);
  EXPECT_TRUE(B("weak_ref_alive", {weak}));
  EXPECT_EQ(Call("weak_ref_alive", {Num(5)}).kind, kValueUndefined);
  RValue list = ArrayOf({weak});
  EXPECT_TRUE(B("weak_ref_any_alive", {list}));
  // The array has one element, so offset 5 lies outside it and the answer is undefined, not false.
  EXPECT_EQ(Call("weak_ref_any_alive", {list, Num(5)}).kind, kValueUndefined);
  // One element that is not a weak reference makes the answer undefined, even with a live
  // reference in front of it.
  EXPECT_EQ(Call("weak_ref_any_alive", {ArrayOf({weak, Num(1)})}).kind, kValueUndefined);
  // The target dies: the collector clears the reference.
  GC_RemoveRoot(target);
  // Collecting up to the oldest generation keeps the target's age from sparing it. The flush has
  // to come before the reference is queried again.
  GC_Update(kGCOldestGeneration);
  GC_FlushThreadResults();
  EXPECT_FALSE(B("weak_ref_alive", {weak}));
  EXPECT_FALSE(B("weak_ref_any_alive", {ArrayOf({weak, weak})}));
  RaisedCapture raised;
  Call("weak_ref_create", {Num(100500)});
  EXPECT_EQ(raised.messages.at(0), "invalid argument passed to weak_ref_create");
}

}  // namespace
