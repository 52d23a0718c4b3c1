/*
 * Checks how method values are called, built from function indices, padded with arguments,
 * attached to properties and tied to the collector. Fake routines stand in for the built-in,
 * compiled, interpreted and extension callees; each writes what it received into the shared g_seen
 * and returns a number that identifies it. A test builds a method, calls it through the method
 * layer, then compares g_seen and the result with the expected values. The fixture swaps in
 * process-wide hooks, consoles and tables before each test and puts them back or clears them
 * afterwards. Tests that use script indices must call LoadScripts first.
 */
#include "core/method.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/arg_getters.h"
#include "core/array.h"
#include "core/call.h"
#include "core/code.h"
#include "core/compiled_module_fixture.h"
#include "core/error.h"
#include "core/exception.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/object.h"
#include "core/object_runtime.h"
#include "core/script.h"
#include "core/value_text.h"
#include "base/console.h"
#include "runner/error_report.h"
#include "core/variable_names.h"
#include "support/test_values.h"

namespace {

using namespace testvalues;

// Texts of raised errors in the order they were reported. SetUp empties the list, so a test can
// check either that nothing was raised or the exact message.
std::vector<std::string> g_raised;
void ObserveError(const char* text) { g_raised.emplace_back(text); }

// ---------------------------------------------------------------------------
// What the called routines saw
// ---------------------------------------------------------------------------

struct Seen {
  // Counts calls since the last reset, so a test can tell "ran once" from "ran twice" as well as
  // from "did not run".
  int calls = 0;
  QZObjectBase* self = nullptr;
  QZObjectBase* other = nullptr;
  QZObjectBase* context = nullptr;  // the collector's owner context during the call
  // Starts at -1 so that a call with zero arguments is distinguishable from no call at all.
  int argc = -1;
  std::vector<RValue> args;          // raw copies of what the routine received
  QZObjectBase* locals = nullptr;    // interpreter calls only
  // Copied while the interpreter fake runs, because the locals container may already be released
  // when the test gets to look at it.
  QZObjectBase* localsOuter = nullptr;
  bool hadArgumentsObject = false;
  RValue argumentsObject{};
};
// Shared by the recording fakes. Tests that make several calls assign a fresh Seen{} between them,
// otherwise calls would add up and old pointers would pass for new ones.
Seen g_seen;

// Must run inside the callee: the owner context is read here while the call is still in progress,
// and it has been taken off again by the time the caller returns.
void Record(CInstance* self, CInstance* other, int argc) {
  ++g_seen.calls;
  g_seen.self = AsObject(self);
  g_seen.other = AsObject(other);
  g_seen.context = GC_GetContextTop();
  g_seen.argc = argc;
}

// Built-ins receive their arguments as one contiguous array, so a pointer range copies them. With
// argc 0 the range is empty, which also covers a null args pointer. The result 42 marks this
// routine.
void RecordingBuiltin(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  Record(self, other, argc);
  g_seen.args.assign(args, args + argc);
  RValue_SetReal(&result, 42.0);
}
// Exists to occupy index 1, which makes 2 the first index past the built-ins. It records nothing.
void SecondBuiltin(RValue&, CInstance*, CInstance*, int32_t, RValue*) {}

// Compiled functions receive an array of pointers to values rather than an array of values, so
// each argument is dereferenced and copied on its own. The result 7 marks this routine.
RValue& RecordingCompiled(CInstance* self, CInstance* other, RValue& result, int argc, RValue** args) {
  Record(self, other, argc);
  g_seen.args.clear();
  for (int i = 0; i < argc; ++i) g_seen.args.push_back(*args[i]);
  RValue_SetReal(&result, 7.0);
  return result;
}

// Leaves by exception without touching result, which makes the caller's cleanup depend on stack
// unwinding instead of a normal return.
RValue& ThrowingCompiled(CInstance*, CInstance*, RValue& result, int, RValue**) {
  RValue thrown{};
  RValue_FromReal(&thrown, 13.0);
  throw QZVDKException(thrown);
  return result;
}

// The interpreter's entry as a script method sees it.
void FakeInterpreter(CCode*, CInstance* self, CInstance* other, RValue* result, QZObjectBase* locals, int32_t argc,
                     RValue* args, RValue* argumentsObject) {
  Record(self, other, argc);
  g_seen.args.assign(args, args + argc);
  g_seen.locals = locals;
  // The outer link is what ties the locals to the method's context; a call without a locals
  // container records null here.
  g_seen.localsOuter = locals != nullptr ? locals->outerLink : nullptr;
  g_seen.hadArgumentsObject = argumentsObject != nullptr;
  if (argumentsObject != nullptr) g_seen.argumentsObject = *argumentsObject;
  RValue_SetReal(result, 99.0);
}

// Accepts extension number 3 alone. The number is what remains after the 500000 base, so index
// 500003 is callable while 500000 and 500004 are not.
int32_t FakeExtensionKind(int32_t n) { return n == 3 ? 0 : -1; }
// Puts the received number back on top of 500000, so a result of 500003 proves that n arrived as 3
// and not as the full index.
bool FakeExtensionCall(CInstance* self, CInstance* other, int32_t n, int32_t argc, RValue*, RValue* result) {
  Record(self, other, argc);
  RValue_SetReal(result, 500000.0 + n);
  return true;
}

// A native record that accessors read.
struct Gauge {
  double level = 0;
  QZObjectBase* seenSelf = nullptr;  // what the getter was handed
};
// The cast holds only for accessors created with a Gauge as their owner, because the owner pointer
// is passed through as self. It is not a collector object and must not be used as one.
void GaugeGet(QZObjectBase* self, RValue* result, int64_t) {
  Gauge* gauge = reinterpret_cast<Gauge*>(self);
  RValue_FromReal(result, gauge->level);
}
// A native class's getter: it receives the object read.
QZObjectBase* g_nativeSeenSelf = nullptr;
// Stores the object it was handed, so the test can tell whether an accessor without an owner
// passes on the object being read.
void NativeNameGet(QZObjectBase* self, RValue* result, int64_t) {
  g_nativeSeenSelf = self;
  RValue_FromReal(result, 5.0);
}

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

RValue Real(double d) {
  RValue v{};
  RValue_FromReal(&v, d);
  return v;
}
// Wraps the pointer without rooting the object, so the caller must keep it alive across
// collections. A null pointer is allowed and gives a struct value with no object behind it.
RValue Object(QZObjectBase* object) {
  RValue v{};
  v.obj = object;
  v.kind = kValueStruct;
  return v;
}
// Writes the payload as raw 64 bits. Kinds that store a double need its bit pattern:
// 0x3FF0000000000000 is 1.0 and 0x4008000000000000 is 3.0.
RValue OfKind(uint32_t kind, int64_t payload) {
  RValue v{};
  v.i64 = payload;
  v.kind = kind;
  return v;
}
// Packs the reference kind into the upper 32 bits and the index into the lower 32. Both go through
// uint32_t first, since a negative index would otherwise sign-extend over the kind: -1 must become
// 0xFFFFFFFF in the low half only.
RValue Ref(int32_t refKind, int32_t index) {
  return OfKind(kValueRef, static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(refKind)) << 32) |
                                                static_cast<uint32_t>(index)));
}

// ---------------------------------------------------------------------------
// Fixture: a collector world with the method layer installed
// ---------------------------------------------------------------------------

class MethodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_raised.clear();
    g_seen = Seen{};
    Error_SetObserver(ObserveError);
    // Raised errors are reported on the consoles; keep them out of the test output.
    savedRelease_ = g_pReleaseConsole;
    savedDebug_ = g_pDebugConsole;
    g_pReleaseConsole = &quiet_;
    g_pDebugConsole = &quiet_;
    // The current hooks are read before the install calls further down replace them; saving them
    // later would make TearDown restore the test's own hooks.
    savedObjectHooks_ = Object_GetRuntimeHooks();
    savedCallable_ = g_MethodIsCallableHook;
    savedFromIndex_ = g_MethodFromIndexHook;
    savedStructText_ = g_StructToStringHook;

    // Brings the collector to a known state before anything is allocated. Shutdown, an update of
    // the oldest generation and a reset are the same steps TearDown ends with, so leftovers of
    // other tests do not carry over.
    GC_SetHeadless(false);
    GC_SetEnabled(true);
    GC_SetMultithreaded(false);
    GC_Shutdown();
    GC_Update(kGCOldestGeneration);
    GC_Reset();
    // The setting applies to the allocations that follow it. The global object goes into the
    // oldest generation, then the setting returns to 0 for the objects the tests create.
    GC_SetAllocGeneration(kGCOldestGeneration);
    global_ = QZObjectBase::Alloc(0, kValueUnset, kObjKindEngineStruct);
    GC_InitRoots(global_);
    GC_SetAllocGeneration(0);

    ObjectRuntime_Install();
    Method_InstallHooks();
    // Indices follow the order of adding, so the table must be empty here for "recording" to
    // become 0 and "second" to become 1. The tests write these numbers out.
    Function_FreeTable();
    Function_Add("recording", RecordingBuiltin, 3, 0);  // built-in 0
    Function_Add("second", SecondBuiltin, 0, 0);        // built-in 1
    Code_SetCompiledMode(true);
    Code_SetInterpreterHook(FakeInterpreter);
    Extension_SetCallHooks(ExtensionCallHooks{FakeExtensionKind, FakeExtensionCall});

    a_ = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
    b_ = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
    s_ = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
    // Rooted because tests run collections and compare against these pointers afterwards.
    for (QZObjectBase* o : {a_, b_, s_}) GC_AddRoot(o);
  }

  void TearDown() override {
    // Scripts made by NewScriptMethod belong to this list and not to the methods that point at
    // them, so they are deleted here.
    for (CScript* script : ownScripts_) delete script;
    Script_Free();
    Code_SetInterpreterHook(nullptr);
    Extension_SetCallHooks(ExtensionCallHooks{});
    Function_FreeTable();
    Method_ForgetPrototype();
    GC_Shutdown();
    GC_Update(kGCOldestGeneration);
    GC_Reset();
    GC_SetMethodCallHook(nullptr);
    GC_SetShutdownHook(nullptr);
    Method_SetThrowPendingHook(nullptr);
    g_StructToStringHook = savedStructText_;
    g_MethodIsCallableHook = savedCallable_;
    g_MethodFromIndexHook = savedFromIndex_;
    Object_SetRuntimeHooks(savedObjectHooks_);
    Error_SetObserver(nullptr);
    ErrorReport_Reset();
    // quiet_ is a member of the fixture, so the global console pointers must stop pointing at it
    // before the fixture is destroyed.
    g_pReleaseConsole = savedRelease_;
    g_pDebugConsole = savedDebug_;
  }

  // A method value that runs a built-in routine or a compiled function.
  RValue NewMethod(BuiltinRoutine routine, CompiledScriptFunction compiled, QZObjectBase* bound) {
    // Pass one routine and leave the other null; that choice decides whether the call takes the
    // built-in or the compiled path. A null bound object leaves the method unbound.
    RValue value{};
    RValue_NewMethodObject(&value);
    auto* method = static_cast<CScriptRef*>(value.obj);
    method->builtinRoutine = routine;
    method->compiledFunction = compiled;
    if (bound != nullptr) method->boundSelf = Object(bound);
    // Rooting keeps the method alive although the test holds it just in a local value that the
    // collector does not see.
    GC_AddRoot(method);
    return value;
  }

  // A bytecode script whose unit declares `flags` and `locals`, made without a
  // data file (the interpreter is the fake above).
  CScriptRef* NewScriptMethod(int32_t flags, int32_t locals) {
    // The code object carries no bytecode. The flags and the locals count are set by hand, since
    // those are what the tests vary and the fake interpreter ignores the code it is given.
    auto* script = new CScript();
    script->name = "scr_probe";
    script->code = new CCode(0, 0);
    script->code->flags = flags;
    script->code->localsCount = locals;
    // Registered at once so that TearDown frees the script even when an assertion ends the test
    // early.
    ownScripts_.push_back(script);
    RValue value{};
    RValue_NewMethodObject(&value);
    auto* method = static_cast<CScriptRef*>(value.obj);
    method->script = script;
    GC_AddRoot(method);
    return method;
  }

  // Loads a script table: scripts 0 and 2 exist, 1 is a gap.
  void LoadScripts() {
    // Produces the ids 100000 and 100002 with a hole at 100001, which lets tests cover a valid
    // index on either side of a missing one.
    packer::DataFile file;
    file.AddScript("vdk_Script_first", 0);
    file.AddScriptGap();
    file.AddScript("vdk_Script_third", 2);
    file.AddChunk("SCPT");
    file.AddChunk("STRG");
    const packer::PackResult packed = file.Build();
    ASSERT_TRUE(packed.Ok()) << packed.error;
    // Kept in a member because the loader below is handed raw pointers into this buffer; a local
    // copy would be gone when this function returns.
    image_ = packed.image;
    const fixture::ChunkBody scripts = fixture::FindChunk(image_, "SCPT");
    Script_Init();
    Script_Load(scripts.body, scripts.size, image_.data(), static_cast<uint32_t>(image_.size()));
  }

  QZObjectBase* global_ = nullptr;
  QZObjectBase* a_ = nullptr;  // the caller's self
  QZObjectBase* b_ = nullptr;  // the caller's other
  QZObjectBase* s_ = nullptr;  // a bound self
  std::vector<CScript*> ownScripts_;
  std::vector<uint8_t> image_;
  ObjectRuntimeHooks savedObjectHooks_{};
  MethodIsCallableHook savedCallable_ = nullptr;
  MethodFromIndexHook savedFromIndex_ = nullptr;
  StructToStringHook savedStructText_ = nullptr;
  DummyConsole quiet_;
  tagIConsole* savedRelease_ = nullptr;
  tagIConsole* savedDebug_ = nullptr;
};

// ---------------------------------------------------------------------------
// Callability
// ---------------------------------------------------------------------------

TEST_F(MethodTest, CallabilityFollowsTheFunctionIdRanges) {
  LoadScripts();
  RValue method = NewMethod(RecordingBuiltin, nullptr, nullptr);
  QZObjectBase* plain = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  // A string that looks like the valid index 0. It must still be refused, which shows that text is
  // not converted to a function index.
  RValue text{};
  RValue_CreateString(&text, "0");

  // One index space holds three ranges: built-ins from 0, scripts from 100000, extensions from
  // 500000. Reals are truncated, so 1.9 means built-in 1. The bool row holds the bits of 1.0 and
  // therefore also names index 1. A reference must be of the script kind, but its index may lie in
  // the built-in range.
  const struct {
    const char* label;
    RValue value;
    bool callable;
  } cases[] = {
      {"built-in 0", Real(0), true},
      {"built-in 1, truncated", Real(1.9), true},
      {"one past the built-ins", Real(2), false},
      {"negative", Real(-1), false},
      {"int32 built-in", OfKind(kValueInt32, 1), true},
      {"int64 built-in", OfKind(kValueInt64, 0), true},
      {"true is index 1", OfKind(kValueBool, 0x3FF0000000000000), true},
      {"script 0", Real(100000), true},
      {"script gap", Real(100001), false},
      {"script 2", Real(100002), true},
      {"below the script range", Real(99999), false},
      {"extension 3", Real(500003), true},
      {"unknown extension", Real(500004), false},
      {"extension 0 is never callable", Real(500000), false},
      {"script reference", Ref(kRefScript, 100002), true},
      {"script reference to a built-in", Ref(kRefScript, 1), true},
      {"script reference to nothing", Ref(kRefScript, -1), false},
      {"sprite reference", Ref(kRefSprite, 0), false},
      {"digit text", text, false},
      {"undefined", Undef(), false},
      {"null", OfKind(kValueNull, 0), false},
      {"plain struct", Object(plain), false},
      {"struct without object", Object(nullptr), false},
      {"method value", method, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Method_IsCallable(&c.value), c.callable) << c.label;
    // The installed hook has to agree with the direct function on every row, because other code
    // asks through the hook.
    EXPECT_EQ(g_MethodIsCallableHook(&c.value), c.callable) << c.label << " (hook)";
  }
  // The table holds a copy of this value, so the string is released after the loop has used it.
  RValue_Free(&text);
  // Refusing a value is an ordinary answer: none of the uncallable rows may raise an error.
  EXPECT_TRUE(g_raised.empty());
}

// ---------------------------------------------------------------------------
// Self and other
// ---------------------------------------------------------------------------

TEST_F(MethodTest, BoundMethodsRunWithTheirSelfAndTheCallersSelfAsOther) {
  // The plain form takes a self and uses it as other too; the second form takes both. Binding
  // overrides self in either form and moves the caller's self into other.
  enum Form { kCall, kCallWithOther };
  enum Role { kA, kB, kS };  // the caller's self, the caller's other, the bound self
  const auto role = [this](Role r) { return r == kA ? a_ : r == kB ? b_ : s_; };
  // Covers both call forms, bound and unbound, for built-in and compiled routines. Example:
  // calling a bound method with self a_ and other b_ runs it with self s_ and other a_, and b_ is
  // not seen at all.
  const struct {
    const char* label;
    Form form;
    bool bound;
    bool compiled;
    Role self;
    Role other;
  } cases[] = {
      {"Call, unbound built-in", kCall, false, false, kA, kA},
      {"Call, bound built-in", kCall, true, false, kS, kA},
      {"CallWithOther, unbound built-in", kCallWithOther, false, false, kA, kB},
      {"CallWithOther, bound built-in", kCallWithOther, true, false, kS, kA},
      {"Call, unbound compiled", kCall, false, true, kA, kA},
      {"Call, bound compiled", kCall, true, true, kS, kA},
      {"CallWithOther, unbound compiled", kCallWithOther, false, true, kA, kB},
      {"CallWithOther, bound compiled", kCallWithOther, true, true, kS, kA},
  };
  for (const auto& c : cases) {
    g_seen = Seen{};
    RValue method = c.compiled ? NewMethod(nullptr, RecordingCompiled, c.bound ? s_ : nullptr)
                               : NewMethod(RecordingBuiltin, nullptr, c.bound ? s_ : nullptr);
    RValue args[2] = {Real(1), Real(2)};
    RValue result = Undef();
    const int outcome = c.form == kCall
                            ? Method_Call(AsInstance(a_), &result, &method, 2, args)
                            : Method_CallWithOther(AsInstance(a_), AsInstance(b_), &result, &method, 2, args);
    EXPECT_EQ(outcome, kMethodCallDone) << c.label;
    EXPECT_EQ(g_seen.calls, 1) << c.label;
    EXPECT_EQ(g_seen.self, role(c.self)) << c.label;
    EXPECT_EQ(g_seen.other, role(c.other)) << c.label;
    EXPECT_EQ(g_seen.context, role(c.self)) << c.label << ": the call's self is the owner context";
    ASSERT_EQ(g_seen.argc, 2) << c.label;
    // Checking the second argument shows that the values keep their positions on both paths, the
    // contiguous array and the array of pointers.
    EXPECT_EQ(g_seen.args[1].real, 2.0) << c.label;
    EXPECT_EQ(RValue_GetKind(&result), kValueNumber) << c.label;
    // The owner context pushed for the call must be popped again; a leftover entry would become
    // the context of later work.
    EXPECT_EQ(GC_ContextDepth(), 0) << c.label;
  }
}

TEST_F(MethodTest, OnlyMethodValuesAreCalledByValue) {
  QZObjectBase* plain = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  // The number 0 is a callable index according to Method_IsCallable, yet the call functions take
  // method values only and do not convert it. The last entry is a struct value with a null object.
  const RValue values[] = {Real(0), Undef(), Object(plain), Object(nullptr)};
  for (RValue value : values) {
    // The marker -3 would be replaced if a refused call wrote a result, even undefined.
    RValue result = Real(-3);
    EXPECT_EQ(Method_Call(AsInstance(a_), &result, &value, 0, nullptr), kMethodCallNotMethod);
    EXPECT_EQ(Method_CallWithOther(AsInstance(a_), AsInstance(b_), &result, &value, 0, nullptr),
              kMethodCallNotMethod);
    EXPECT_EQ(result.real, -3.0) << "the result is left alone";
  }
  EXPECT_EQ(g_seen.calls, 0);
}

TEST_F(MethodTest, ExtensionMethodsCallTheExtensionSystem) {
  RValue method{};
  // Index 500003 lies 3 past the extension base, so the method stores 3 as its extension number.
  Method_FromFunctionIndex(&method, 500003);
  ASSERT_NE(Method_FromValue(&method), nullptr);
  EXPECT_EQ(static_cast<CScriptRef*>(method.obj)->extensionId, 3);
  RValue result = Undef();
  EXPECT_EQ(Method_CallWithOther(AsInstance(a_), AsInstance(b_), &result, &method, 0, nullptr), kMethodCallDone);
  // The method is unbound, so the caller's self and other reach the extension unchanged.
  EXPECT_EQ(g_seen.self, a_);
  EXPECT_EQ(g_seen.other, b_);
  EXPECT_EQ(result.real, 500003.0);
}

TEST_F(MethodTest, AnExceptionLeavingACompiledMethodRestoresTheOwnerContext) {
  RValue method = NewMethod(nullptr, ThrowingCompiled, nullptr);
  RValue result = Undef();
  // Taken before the call, so the check compares against the depth at entry rather than assuming
  // it is zero.
  const int depth = GC_ContextDepth();
  EXPECT_THROW(Method_Call(AsInstance(a_), &result, &method, 0, nullptr), QZVDKException);
  EXPECT_EQ(GC_ContextDepth(), depth);
}

// ---------------------------------------------------------------------------
// Script methods: locals, padding, the "Arguments" object
// ---------------------------------------------------------------------------

TEST_F(MethodTest, ScriptMethodPadsMissingArgumentsUpToItsLength) {
  // Padding adds undefined values up to the truncated length and never drops any: 2.7 with one
  // argument gives two, while a length of 2 with four arguments stays at four. A length is ignored
  // if it is not of a number kind, is NaN or is absurdly large. The bool row holds the bits of
  // 3.0, so reading its payload without checking the kind would pad to three.
  const struct {
    const char* label;
    RValue length;     // the method's own "length" member (unset: none)
    int supplied;
    int expected;      // arguments the interpreter receives
  } cases[] = {
      {"no length", OfKind(kValueUnset, 0), 1, 1},
      {"three declared, one given", Real(3), 1, 3},
      {"fractional length truncates", Real(2.7), 1, 2},
      {"more given than declared", Real(2), 4, 4},
      {"a length that is not a number", OfKind(kValueBool, 0x4008000000000000), 1, 1},
      {"an absurd length is ignored", Real(1e12), 1, 1},
      {"NaN", Real(std::nan("")), 1, 1},
  };
  for (const auto& c : cases) {
    g_seen = Seen{};
    CScriptRef* method = NewScriptMethod(0, 2);
    // The unset row adds no member, which tests a method without any "length" instead of one whose
    // length is unset.
    if (RValue_GetKind(&c.length) != static_cast<int32_t>(kValueUnset)) method->AddRValue("length", &c.length);
    // Sized to the supplied count alone, so padded arguments cannot be found in the caller's array
    // and must come from storage of the call.
    std::vector<RValue> args(static_cast<size_t>(c.supplied), Real(8));
    RValue result = Undef();
    EXPECT_EQ(Method_CallCore(AsInstance(a_), AsInstance(b_), &result, method, c.supplied, args.data()),
              kMethodCallDone)
        << c.label;
    // Has to stop the test on a mismatch, because the loop below indexes the recorded arguments up
    // to the expected count.
    ASSERT_EQ(g_seen.argc, c.expected) << c.label;
    for (int i = 0; i < c.expected; ++i) {
      EXPECT_EQ(RValue_GetKind(&g_seen.args[static_cast<size_t>(i)]),
                static_cast<int32_t>(i < c.supplied ? kValueNumber : kValueUndefined))
          << c.label << " argument " << i;
    }
    EXPECT_EQ(g_seen.self, a_) << c.label;
    EXPECT_EQ(g_seen.other, b_) << c.label;
    EXPECT_FALSE(g_seen.hadArgumentsObject) << c.label;
    EXPECT_EQ(result.real, 99.0) << c.label;
  }
}

// The padding reads "length" by the slot the name has now: new name tables
// give the name another slot than calls before them used.
TEST_F(MethodTest, ScriptMethodFindsItsLengthInNewNameTables) {
  const struct {
    const char* label;
    int32_t namesBefore;  // names made before "length" in the new tables
    double length;
  } cases[] = {{"length second", 1, 3}, {"length first", 0, 4}, {"length third", 2, 5}};
  // Negative means no earlier pass, so the first round skips the check of the old slot.
  int32_t lastSlot = -1;
  for (const auto& c : cases) {
    // Starts the name tables over. The filler names made next take slots ahead of "length", which
    // moves it to a different slot in each round.
    Variable_InitTables(0, 0, 0);
    for (int32_t i = 0; i < c.namesBefore; ++i) {
      Variable_SlotForName(kMemberScopeKind, ("filler" + std::to_string(i)).c_str());
    }
    CScriptRef* method = NewScriptMethod(0, 1);
    RValue length = Real(c.length);
    method->AddRValue("length", &length);
    const int32_t slot = Variable_FindSlot(kMemberScopeKind, "length");
    // Guards the test itself: if the slot had not moved, a call that remembered the old slot would
    // pass unnoticed.
    ASSERT_NE(slot, lastSlot) << c.label;
    g_seen = Seen{};
    RValue args[1] = {Real(8)};
    RValue result = Undef();
    Method_CallCore(AsInstance(a_), AsInstance(b_), &result, method, 1, args);
    // One argument is supplied each time, so counts of 3, 4 and 5 can come only from reading the
    // current method's length.
    EXPECT_EQ(g_seen.argc, static_cast<int>(c.length)) << c.label;
    if (lastSlot >= 0) {
      EXPECT_EQ(method->FindSlot(lastSlot), nullptr) << c.label;  // nothing made at the old slot
    }
    lastSlot = slot;
  }
}

TEST_F(MethodTest, LocalsContainerHangsOffTheContextAndIsReleasedUnlessKept) {
  // The unit's flags decide the fate of the locals. A unit that keeps its locals or uses its
  // arguments may leave references to the container behind, so the container is not recycled after
  // the call.
  const struct {
    const char* label;
    int32_t flags;
    bool released;
  } cases[] = {
      {"plain unit", 0, true},
      {"unit keeping its locals", kCodeFlagKeepsLocals, false},
      {"unit reading its arguments", kCodeFlagUsesArguments, false},
  };
  for (const auto& c : cases) {
    g_seen = Seen{};
    CScriptRef* method = NewScriptMethod(c.flags, 4);
    // The method's context, not the caller's self, is expected as the outer link; self is a_ here
    // so the two cannot be confused.
    method->context = Object(s_);
    RValue result = Undef();
    Method_CallCore(AsInstance(a_), AsInstance(a_), &result, method, 0, nullptr);
    ASSERT_NE(g_seen.locals, nullptr) << c.label;
    EXPECT_EQ(g_seen.localsOuter, s_) << c.label;
    // A released container waits in the struct recycle list for the next allocation.
    EXPECT_EQ(QZObjectBase_RecycleHead(kObjKindStruct) == g_seen.locals, c.released) << c.label;
  }
}

TEST_F(MethodTest, ArgumentsObjectHoldsTheCallsArgumentsAndAHiddenCallee) {
  CScriptRef* method = NewScriptMethod(kCodeFlagUsesArguments, 1);
  // Declares three parameters while two arguments are passed, so the count given and the padded
  // count differ and the checks can tell them apart.
  RValue length = Real(3);
  method->AddRValue("length", &length);
  RValue text{};
  RValue_CreateString(&text, "two");
  RValue args[2] = {Real(1), text};
  RValue result = Undef();
  Method_CallCore(AsInstance(a_), AsInstance(a_), &result, method, 2, args);
  // The lookup of "1" below reads the text after this release, so it depends on a reference held
  // by the arguments object.
  RValue_Free(&text);

  ASSERT_TRUE(g_seen.hadArgumentsObject);
  EXPECT_EQ(g_seen.argc, 3) << "the call itself is padded";
  QZObjectBase* arguments = g_seen.argumentsObject.obj;
  ASSERT_NE(arguments, nullptr);
  EXPECT_STREQ(arguments->className, "Arguments");
  EXPECT_EQ(arguments->getPropertyHook, Arguments_GetProperty);

  // The holder spans the declared length of 3. Index 2 lies inside it and reads undefined, while
  // index 3 lies outside, is looked up as an ordinary property and stays unset.
  const struct {
    const char* name;
    int32_t kind;
    double number;      // for numbers
    const char* text;   // for strings
  } cases[] = {
      {"length", kValueNumber, 2, nullptr},  // the count given, not the padded one
      {"0", kValueNumber, 1, nullptr},
      {"1", kValueString, 0, "two"},
      {"2", kValueUndefined, 0, nullptr},    // inside the holder: the declared length
      {"3", static_cast<int32_t>(kValueUnset), 0, nullptr},  // past it: an own property, absent
  };
  for (const auto& c : cases) {
    RValue value;
    // Starts as unset so that a lookup that finds nothing is told apart from one that yields
    // undefined.
    RValue_MakeUnset(&value);
    Arguments_GetProperty(arguments, &value, c.name);
    ASSERT_EQ(RValue_GetKind(&value), c.kind) << c.name;
    if (c.kind == kValueNumber) {
      EXPECT_EQ(value.real, c.number) << c.name;
    }
    if (c.kind == kValueString) {
      EXPECT_STREQ(RValue_GetStringOrEmpty(&value), c.text) << c.name;
    }
    if (std::string(c.name) == "length") {
      EXPECT_EQ(value.flags & kMemberEnumerable, 0u);
    }
  }

  const RValue* callee = arguments->FindMember("callee");
  ASSERT_NE(callee, nullptr);
  EXPECT_EQ(callee->obj, method);
  EXPECT_EQ(callee->flags, kMemberAttrEngine) << "callee is neither enumerable nor configured by scripts";

  // Stores by index land in the holder; other names become members.
  RValue stored = Real(77);
  // "1" parses as an index and replaces the second argument in the holder; "extra" does not parse
  // and is added as a member of the arguments object.
  Arguments_PutProperty(arguments, &stored, "1");
  Arguments_PutProperty(arguments, &stored, "extra");
  RValue value;
  Arguments_GetProperty(arguments, &value, "1");
  EXPECT_EQ(value.real, 77.0);
  ASSERT_NE(arguments->FindMember("extra"), nullptr);
  EXPECT_EQ(arguments->FindMember("extra")->real, 77.0);

  // The string argument is held by the holder: it survives its caller's release.
  QZObjectBase* holder = Arguments_GetHolder(arguments);
  ASSERT_NE(holder, nullptr);
  // The holder is sized by the declared length of 3, not by the two arguments given.
  EXPECT_EQ(holder->memberHint, 3u);
}

// Uses no fixture, as parsing depends on the text alone. Signs, spaces, trailing letters and the
// empty name are refused, leading zeros are accepted, and a value too large for int32 is clamped
// to INT32_MAX instead of wrapping.
TEST(MethodArgumentsIndex, OnlyDigitNamesAreIndices) {
  const struct {
    const char* name;
    bool index;
    int32_t value;
  } cases[] = {
      {"0", true, 0},     {"17", true, 17},       {"007", true, 7},         {"", false, 0},
      {"-1", false, 0},   {"1a", false, 0},       {" 1", false, 0},         {"length", false, 0},
      {"99999999999", true, INT32_MAX},
  };
  for (const auto& c : cases) {
    int32_t value = -5;
    EXPECT_EQ(Arguments_ParseIndex(c.name, &value), c.index) << c.name;
    // The output is checked for accepted names only; what a refused name leaves in it is not part
    // of the contract tested here.
    if (c.index) {
      EXPECT_EQ(value, c.value) << c.name;
    }
  }
  // A null name is refused even when the output pointer is null as well.
  EXPECT_FALSE(Arguments_ParseIndex(nullptr, nullptr));
}

// ---------------------------------------------------------------------------
// Methods from function indices and the method prototype
// ---------------------------------------------------------------------------

TEST_F(MethodTest, FunctionIndicesBecomeUnboundMethods) {
  LoadScripts();
  RValue builtin{};
  Method_FromFunctionIndex(&builtin, 0);
  CScriptRef* function = Method_FromValue(&builtin);
  ASSERT_NE(function, nullptr);
  EXPECT_EQ(function->builtinRoutine, RecordingBuiltin);
  EXPECT_FALSE(Method_IsBound(function));
  EXPECT_STREQ(function->className, "Function");

  RValue script{};
  Method_FromFunctionIndex(&script, 100002);
  CScriptRef* method = Method_FromValue(&script);
  ASSERT_NE(method, nullptr);
  EXPECT_STREQ(method->className, "method");
  EXPECT_EQ(method->prototype, Method_GetPrototype());
  // A script method shares the static struct of its script instead of getting one of its own.
  EXPECT_EQ(method->staticStruct, Script_GetStaticStruct(100002));
  EXPECT_NE(method->staticStruct, nullptr);

  // Covers a negative index, the script gap, an extension the fake does not know, and 400000,
  // which falls between the script and extension ranges.
  for (int32_t nothing : {-1, 100001, 500004, 2 | 0x1000000, 400000}) {
    // Starts as a number, so reading undefined afterwards proves that the function wrote it.
    RValue value = Real(1);
    Method_FromFunctionIndex(&value, nothing);
    EXPECT_EQ(RValue_GetKind(&value), static_cast<int32_t>(kValueUndefined)) << nothing;
  }

  // The argument getters turn an index into a method through the hook, and
  // calling it runs the built-in unbound.
  RValue index = Real(0);
  RValue* got = Arg_GetMethod(&index, 0, AsInstance(a_), AsInstance(b_));
  ASSERT_NE(got, nullptr);
  ASSERT_NE(Method_FromValue(got), nullptr);
  RValue result = Undef();
  Method_CallWithOther(AsInstance(a_), AsInstance(b_), &result, got, 0, nullptr);
  EXPECT_EQ(g_seen.self, a_);
  EXPECT_EQ(g_seen.other, b_);
  EXPECT_EQ(result.real, 42.0);
}

TEST_F(MethodTest, MethodPrototypeIsSharedAndNamesTheFunction) {
  RValue method = NewMethod(RecordingBuiltin, nullptr, nullptr);
  static_cast<CScriptRef*>(method.obj)->name = "on_click";
  RValue another = NewMethod(nullptr, RecordingCompiled, nullptr);
  QZObjectBase* proto = Method_GetPrototype();
  ASSERT_NE(proto, nullptr);
  EXPECT_STREQ(proto->className, "[[Method]]");
  EXPECT_EQ(proto->kind, kObjKindEngineStruct);
  EXPECT_EQ(proto->prototype, nullptr);
  EXPECT_EQ(method.obj->prototype, proto);
  EXPECT_EQ(another.obj->prototype, proto);

  const RValue* toString = proto->FindMember("toString");
  ASSERT_NE(toString, nullptr);
  EXPECT_EQ(toString->flags, kMemberAttrEngine);
  // A mutable copy, since the member is reached through a const pointer and the call takes a
  // non-const one.
  RValue function = *toString;
  RValue text = Undef();
  // The method being described is passed as self, which is where toString gets the name "on_click"
  // from.
  ASSERT_EQ(Method_Call(AsInstance(method.obj), &text, &function, 0, nullptr), kMethodCallDone);
  EXPECT_STREQ(RValue_GetStringOrEmpty(&text), "function on_click");
  RValue_Free(&text);

  // The prototype survives collections as a root.
  GC_Collect();
  EXPECT_EQ(Method_GetPrototype(), proto);
}

// ---------------------------------------------------------------------------
// Property pairs and accessors
// ---------------------------------------------------------------------------

TEST_F(MethodTest, PropertyPairsRunTheirGetterAndSetterWithSelf) {
  // Two slots, one for the getter and one for the setter. The pair is rooted, and the methods
  // placed in it are rooted separately by NewMethod.
  QZObjectBase* pair = QZObjectBase::Alloc(2, kValueUnset, kObjKindPropertyPair);
  GC_AddRoot(pair);
  RValue getter = NewMethod(RecordingBuiltin, nullptr, nullptr);
  // The stored copy carries the accessor kind instead of the struct kind; the object behind it is
  // still the same method.
  getter.kind = kValueAccessor;
  pair->AddRValueAtSlot(kPropertyPairGetterSlot, &getter);
  RValue pairValue = Object(pair);

  RValue result = Undef();
  EXPECT_EQ(PropertyPair_CallGetter(AsInstance(a_), &result, &pairValue), kMethodCallDone);
  EXPECT_EQ(result.real, 42.0);
  EXPECT_EQ(g_seen.self, a_);
  // The pair functions take a single self, so the getter sees it as other too. It receives no
  // arguments.
  EXPECT_EQ(g_seen.other, a_);
  EXPECT_EQ(g_seen.argc, 0);

  // No setter: nothing runs.
  g_seen = Seen{};
  RValue value = Real(6);
  // The pair has just a getter at this point, so the store must be skipped quietly.
  PropertyPair_CallSetter(AsInstance(a_), &value, &pairValue);
  EXPECT_EQ(g_seen.calls, 0);

  RValue setter = NewMethod(nullptr, RecordingCompiled, nullptr);
  setter.kind = kValueAccessor;
  pair->AddRValueAtSlot(kPropertyPairSetterSlot, &setter);
  EXPECT_EQ(PropertyPair_CallSetter(AsInstance(b_), &value, &pairValue), kMethodCallDone);
  ASSERT_EQ(g_seen.argc, 1);
  // The setter gets the assigned value as its single argument.
  EXPECT_EQ(g_seen.args[0].real, 6.0);
  EXPECT_EQ(g_seen.self, b_);

  // A pair whose getter was never set reads undefined.
  QZObjectBase* empty = QZObjectBase::Alloc(2, kValueUnset, kObjKindPropertyPair);
  RValue emptyValue = Object(empty);
  // Preset to 1 so that undefined must be written by the call and cannot be a leftover.
  result = Real(1);
  PropertyPair_CallGetter(AsInstance(a_), &result, &emptyValue);
  EXPECT_EQ(RValue_GetKind(&result), static_cast<int32_t>(kValueUndefined));
}

TEST_F(MethodTest, AccessorsReadThroughTheirGetter) {
  Gauge gauge;
  gauge.level = 0.25;
  // The owner is a plain record on the stack that the getter casts back. It must outlive every
  // read made through the accessor.
  QZObjectBase* accessor = Property_Create(&gauge, GaugeGet, nullptr);
  EXPECT_EQ(accessor->kind, kObjKindAccessor);
  EXPECT_STREQ(accessor->className, "Property");
  EXPECT_EQ(accessor->prototype, nullptr);
  ASSERT_NE(accessor->FindSlot(kAccessorSetterSlot), nullptr);
  // The setter slot exists even for a read-only property and holds a null pointer, so the slot's
  // presence says nothing about writability.
  EXPECT_EQ(accessor->FindSlot(kAccessorSetterSlot)->ptr, nullptr);
  EXPECT_EQ(accessor->FindSlot(kAccessorOwnerSlot)->flags, 0u);

  // Held as a member, the accessor reads as its getter's value.
  a_->AddObject("level", accessor);
  const int32_t slot = Variable_FindSlot(kMemberScopeKind, "level");
  // GetSlotRef runs the getter and returns its value, unlike FindSlot, which returns the stored
  // accessor itself.
  RValue* read = a_->GetSlotRef(slot);
  ASSERT_EQ(RValue_GetKind(read), kValueNumber);
  EXPECT_EQ(read->real, 0.25);
  gauge.level = 0.5;
  // A second read after changing the record shows that the getter runs again and its earlier value
  // is not reused.
  EXPECT_EQ(a_->GetSlotRef(slot)->real, 0.5);

  // A native class's shared prototype: accessors without owner read the object itself.
  static const NativePropertyRow rows[] = {{"gauge_name", NativeNameGet, nullptr}};
  // Filled in by the setup call, which receives its address so that objects of the class can share
  // one prototype.
  QZObjectBase* prototype = nullptr;
  QZObjectBase* native = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  native->SetupNativePrototype(&prototype, "Native", "NativePrototype", rows, 1);
  ASSERT_NE(prototype, nullptr);
  g_nativeSeenSelf = nullptr;
  RValue* name = native->GetSlotRef(Variable_FindSlot(kMemberScopeKind, "gauge_name"));
  EXPECT_EQ(name->real, 5.0);
  EXPECT_EQ(g_nativeSeenSelf, native);
}

// ---------------------------------------------------------------------------
// Weak references
// ---------------------------------------------------------------------------

TEST_F(MethodTest, WeakReferenceReadsUndefinedOnceItsTargetIsCollected) {
  auto* weak = new CWeakRef();
  // The weak reference is rooted but its target is not, so the later collection may free the
  // target and nothing else.
  GC_AddRoot(weak);
  QZObjectBase* target = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  // Linking takes both calls: the first points the weak reference at the target, the second
  // registers it with the target, so that freeing the target can clear the pointer.
  weak->SetTarget(target);
  target->AddWeakRef(weak);

  const int32_t refSlot = Variable_FindSlot(kMemberScopeKind, "ref");
  ASSERT_GE(refSlot, 0);
  // FindSlot shows the raw member, an accessor, whereas GetSlotRef below goes through it and
  // yields the target.
  const RValue* member = weak->FindSlot(refSlot);
  ASSERT_NE(member, nullptr);
  ASSERT_NE(member->obj, nullptr);
  EXPECT_EQ(member->obj->kind, kObjKindAccessor);

  RValue* ref = weak->GetSlotRef(refSlot);
  ASSERT_EQ(RValue_GetKind(ref), kValueStruct);
  EXPECT_EQ(ref->obj, target);

  // An element of "ref" is no array.
  RValue element = Real(3);
  // Reading with an index raises an error and still overwrites the output, so the 3 put there
  // beforehand must turn into undefined.
  CWeakRef_GetRef(weak, &element, 0);
  ASSERT_EQ(g_raised.size(), 1u);
  EXPECT_EQ(g_raised[0], "trying to index a property which is not an array");
  EXPECT_EQ(RValue_GetKind(&element), static_cast<int32_t>(kValueUndefined));

  // Nothing but the weak reference points at the target: a collection frees it.
  GC_Collect();
  // The pointer is cleared rather than left dangling. From here on the local target must not be
  // used, as its object is gone.
  EXPECT_EQ(weak->target, nullptr);
  ref = weak->GetSlotRef(refSlot);
  EXPECT_EQ(RValue_GetKind(ref), static_cast<int32_t>(kValueUndefined));

  // The weak reference itself stays usable.
  QZObjectBase* second = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  // Rooted this time, so the same kind of collection must leave both the object and the link to it
  // in place.
  GC_AddRoot(second);
  weak->SetTarget(second);
  second->AddWeakRef(weak);
  GC_Collect();
  EXPECT_EQ(weak->GetSlotRef(refSlot)->obj, second);
}

}  // namespace
