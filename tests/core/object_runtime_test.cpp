/*
 * Checks the runtime's object operations on a live collector: conversions, property definition and
 * deletion, literals, new and instanceof, struct text, JSON and exceptions. The fixture rebuilds
 * the collector, the hooks, the function table and a three-script module around each test, then
 * makes two rooted structs that serve as self and other. Tests call the routines directly or by
 * registered name and compare results, member flags and reference counts. Raised errors land in
 * g_raised through an observer, so an empty list means nothing was raised. Hand-written script
 * frames note what they saw in globals, which SetUp clears first.
 */
#include "core/object_runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/array.h"
#include "core/call.h"
#include "core/code.h"
#include "core/compiled_module_fixture.h"
#include "core/error.h"
#include "core/exception.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/internal_builtins.h"
#include "core/js_number.h"
#include "core/method.h"
#include "core/object.h"
#include "core/object_json.h"
#include "core/script.h"
#include "core/value_convert.h"
#include "core/value_text.h"
#include "core/variable_names.h"
#include "base/console.h"
#include "runner/error_report.h"
#include "base/game_state.h"
#include "support/test_values.h"
#include "support/capture_console.h"

namespace {

using ::testing::AnyOf;

// The release console of death tests: what the child shows ends up on stderr.
class StderrConsole : public tagIConsole {
 public:
  // Expands the format here with vfprintf, so the finished text reaches stderr, the stream a gtest
  // death test matches its pattern against.
  void Output(const char* format, ...) override {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
  }
};

// Error texts in the order they were raised. SetUp empties the list, and table tests that expect
// errors empty it again for each row so that a row is compared with its own errors alone.
std::vector<std::string> g_raised;
// Builds a std::string from the text, so the entry does not depend on the caller's buffer staying
// alive.
void ObserveError(const char* text) { g_raised.emplace_back(text); }

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

using testvalues::Bool;
using testvalues::Kind;
using testvalues::Num;
using testvalues::Obj;
using testvalues::Undef;
using testvalues::Unset;

// A string value owned by the test's list (released at the end of the test).
std::vector<RValue> g_ownedStrings;
// The list gets a raw copy that shares the one reference made here, without counting a second one.
// A new text therefore has a count of 1, which the reference checks build on, and a test must not
// free the returned value itself because TearDown does.
RValue Str(const char* text) {
  RValue v{};
  RValue_CreateString(&v, text);
  g_ownedStrings.push_back(v);
  return v;
}

// Returns a std::string so that the text outlives the local builder it was written into.
std::string TextOf(RValue value) {
  TextBuilder text;
  RValue_AppendText(&value, &text);
  return text.Text();
}

// ---------------------------------------------------------------------------
// Built-in routines that method values of the tests run
// ---------------------------------------------------------------------------

void ReturnFive(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { RValue_SetReal(&result, 5.0); }
// Answers with text instead of a number, so a numeric conversion that goes through this routine
// still has to parse "7" into 7.0.
void ReturnSevenText(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { RValue_SetString(&result, "7"); }
void ReturnNewObject(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  // The slot's old value is released before a new struct is written over it; otherwise a counted
  // value in it would lose its reference without a release.
  RValue_Free(&result);
  JS_NewObject(&result);
}

// A getter and setter for property pairs: the value lives here.
double g_pairValue = 0.0;
// The self that the last getter or setter ran with. It shows whether an inherited pair was called
// on the object being accessed or on the prototype that holds the pair.
QZObjectBase* g_pairSelf = nullptr;
void PairGet(RValue& result, CInstance* self, CInstance*, int32_t, RValue*) {
  g_pairSelf = AsObject(self);
  RValue_SetReal(&result, g_pairValue);
}
// Reads the number field without converting, so callers have to pass a real number. With no
// argument the stored value stays as it was.
void PairSet(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args) {
  g_pairSelf = AsObject(self);
  if (argc > 0) g_pairValue = args[0].real;
}

// A native getter for accessor objects.
void FortyTwo(QZObjectBase*, RValue* result, int64_t) { RValue_FromReal(result, 42.0); }

// ---------------------------------------------------------------------------
// A small compiled module: two constructors and a plain script
// ---------------------------------------------------------------------------

struct ConstructorSeen {
  int calls = 0;
  QZObjectBase* self = nullptr;
  CInstance* other = nullptr;
  // The -1 defaults cannot be mistaken for a real observation: a constructor run without arguments
  // records argc 0, while one that never ran leaves -1.
  int argc = -1;
  int32_t inConstructor = -1;
};
ConstructorSeen g_ctorSeen;

// vdk_Script_Vec (x): a constructor storing its argument.
RValue& VecConstructor(CInstance* self, CInstance* other, RValue& result, int argc, RValue** args) {
  // The literal is the id that kVecId names further down. The tests of new expect the made
  // object's prototype to be this script's static struct.
  Constructor_Enter(AsObject(self), Script_GetStaticStruct(100000));
  ++g_ctorSeen.calls;
  g_ctorSeen.self = AsObject(self);
  g_ctorSeen.other = other;
  g_ctorSeen.argc = argc;
  // Sampled while the constructor is running: the test expects 1 here and 0 again once new has
  // returned.
  g_ctorSeen.inConstructor = Run_InConstructor;
  // Compiled scripts get an array of pointers to values, unlike built-in routines, which get the
  // values in one block. When new passes no argument the struct is left without an "x".
  if (argc > 0) AsObject(self)->AddRValue("x", args[0]);
  RValue_SetReal(&result, -1.0);  // discarded by new
  return result;
}
// vdk_Script_Plain: no constructor.
RValue& PlainScript(CInstance*, CInstance*, RValue& result, int, RValue**) { return result; }
// vdk_Script_Vec3: a constructor whose statics inherit Vec's (set by the test).
RValue& Vec3Constructor(CInstance* self, CInstance*, RValue& result, int, RValue**) {
  // The literal equals kVec3Id. With the statics linked by the test, an object made here reaches
  // Vec's statics in two steps: object to Vec3 statics, then Vec3 statics to Vec statics.
  Constructor_Enter(AsObject(self), Script_GetStaticStruct(100002));
  return result;
}

// Indices of the internal built-ins the compiled frames below call.
int32_t g_tryHookIndex = -1;
int32_t g_tryUnhookIndex = -1;
int32_t g_throwIndex = -1;
int32_t g_finishCatchIndex = -1;
int32_t g_finishFinallyIndex = -1;

// A result slot released when the scope ends, also when an exception leaves it.
struct Scratch {
  ~Scratch() { RValue_Free(&value); }
  // Undefined from the start, so the destructor finds an initialised value even when the call
  // throws before it has written a result.
  RValue value = Undef();
};

// Calls a built-in by its table index and drops the result. "@@throw@@" leaves through here as a
// C++ exception, which is why the result sits in a Scratch and not in a plain local.
void CallInternal(CInstance* self, CInstance* other, int32_t index, int argc, RValue** args) {
  Scratch scratch;
  Builtin_Call(self, other, scratch.value, argc, index, args);
}

// The unhook of a compiled try statement: runs when its protected part is
// left, normally or by an exception.
class TryUnhook {
 public:
  TryUnhook(CInstance* self, CInstance* other) : m_self(self), m_other(other) {}
  // During a throw this runs while the stack unwinds, before the body of the catch handler starts,
  // so the handler already sees the lowered try depth. The built-in must not throw from here: an
  // exception leaving a destructor during unwinding ends the program.
  ~TryUnhook() { CallInternal(m_self, m_other, g_tryUnhookIndex, 0, nullptr); }

 private:
  CInstance* m_self;
  CInstance* m_other;
};

// The script frames call this before their try block and so before the TryUnhook guard exists. If
// the hook itself threw, no unhook would follow it; once it returns, the guard gives exactly one.
void TryHook(CInstance* self, CInstance* other) {
  RValue offsets[2] = {Num(1), Num(2)};
  RValue* hookArgs[2] = {&offsets[0], &offsets[1]};
  CallInternal(self, other, g_tryHookIndex, 2, hookArgs);
}

// vdk_Script_thrower (v): throws its argument from its own frame.
bool g_afterThrow = false;
RValue& ThrowerScript(CInstance* self, CInstance* other, RValue& result, int argc, RValue** args) {
  // The scope's entry has to leave the call stack while the exception unwinds this frame.
  // CatcherScript checks that by looking for its own entry at the head inside its catch block.
  CallStackScope frame("vdk_Script_thrower");
  // The argument block holds its own copy of the value for as long as the frame lives. Unwinding
  // must release it, which the tests see in the text's count being back at 1.
  ScriptArgs arguments(argc, 1, args);
  frame.entry.line = 3;
  RValue* throwArgs[1] = {arguments.slots[0]};
  CallInternal(self, other, g_throwIndex, 1, throwArgs);
  // Reached only if the throw built-in returns normally; the test expects the flag to stay false.
  g_afterThrow = true;
  return result;
}

// What the catch and finally blocks of the catching frames found.
struct TrySeen {
  bool caught = false;
  bool headIsCatcher = false;
  // Starts at -1 because the expected depth is 0, so a catch block that never ran cannot pass the
  // check.
  int32_t depthInCatch = -1;
  std::string pending;
  bool finallyRan = false;
  // Starts as true, the opposite of what the catching frame should find. For the frame without a
  // catch clause true is the expected answer, so that test relies on finallyRan as well to know
  // that the sample was taken.
  bool pendingInFinally = true;
};
TrySeen g_try;

// vdk_Script_catcher (v): try { thrower(v) } catch (e) { ... } finally { ... }
RValue& CatcherScript(CInstance* self, CInstance* other, RValue& result, int argc, RValue** args) {
  CallStackScope frame("vdk_Script_catcher");
  ScriptArgs arguments(argc, 1, args);
  TryHook(self, other);
  try {
    // The guard lives inside the try block, so it is destroyed on both ways out: at the closing
    // brace or while the exception passes.
    TryUnhook unhook(self, other);
    RValue innerResult = Undef();
    RValue* innerArgs[1] = {arguments.slots[0]};
    ThrowerScript(self, other, innerResult, 1, innerArgs);
  } catch (QZVDKException& e) {
    // Hands the caught C++ exception to the runtime first; after that the thrown value can be read
    // as the pending exception, as is done a few lines below.
    JS_CompiledCatch(e);
    g_try.caught = true;
    g_try.headIsCatcher = CallStack_Head() == &frame.entry;
    g_try.depthInCatch = Error_TryDepth();
    // The text is copied into a std::string before the finish call below, after which nothing is
    // expected to be pending any more.
    g_try.pending = RValue_GetStringOrEmpty(JS_GetPendingException());
    // Ends the exception's pending state. Leaving this out would make the finish_finally call
    // below treat the value as uncaught and throw it on.
    CallInternal(self, other, g_finishCatchIndex, 0, nullptr);
  }
  // The code after the handler acts as the finally block: it is reached when the protected part
  // ends normally and also after the catch.
  g_try.finallyRan = true;
  // Sampled before the finish_finally call, because that call ends the pending state when it
  // throws the value on.
  g_try.pendingInFinally = JS_IsExceptionPending();
  // With nothing pending this call simply returns and the script ends normally. In
  // FinallyOnlyScript the same call leaves by an exception.
  CallInternal(self, other, g_finishFinallyIndex, 0, nullptr);
  return result;
}

// vdk_Script_finally_only (v): try { thrower(v) } finally { ... }
RValue& FinallyOnlyScript(CInstance* self, CInstance* other, RValue& result, int argc, RValue** args) {
  CallStackScope frame("vdk_Script_finally_only");
  ScriptArgs arguments(argc, 1, args);
  TryHook(self, other);
  try {
    TryUnhook unhook(self, other);
    RValue innerResult = Undef();
    RValue* innerArgs[1] = {arguments.slots[0]};
    ThrowerScript(self, other, innerResult, 1, innerArgs);
  } catch (QZVDKException& e) {
    JS_CompiledCatch(e);  // no catch clause: the finally rethrows it
  }
  g_try.finallyRan = true;
  g_try.pendingInFinally = JS_IsExceptionPending();
  // The value is still pending here, so this call throws it to the caller and the return below is
  // not reached. The frame's entry and the argument block are released by that second unwinding.
  CallInternal(self, other, g_finishFinallyIndex, 0, nullptr);
  return result;
}

// Rows stand in the same order as the scripts that MakeDataFile adds with code ids 0, 1 and 2, and
// the names match as well. Reordering one side without the other would pair a script with the
// wrong function. The row of nulls closes the table.
CompiledFuncEntry g_functions[] = {
    {"vdk_Script_Vec", VecConstructor, nullptr},
    {"vdk_Script_Plain", PlainScript, nullptr},
    {"vdk_Script_Vec3", Vec3Constructor, nullptr},
    {nullptr, nullptr, nullptr},
};
// A script id here is 100000 plus the script's index in the data file, so index 2 gives 100002.
// Adding a script in front of these would shift them, together with the literals used inside the
// constructors.
constexpr int32_t kVecId = 100000;
constexpr int32_t kPlainId = 100001;
constexpr int32_t kVec3Id = 100002;
// The module source holds the address of this pointer, so it has static lifetime like the source
// itself.
CallStackEntry* g_head = nullptr;
const CompiledModuleSource kModule{nullptr, 0, nullptr, nullptr, g_functions, &g_head, nullptr, 0};

packer::DataFile MakeDataFile() {
  packer::DataFile file;
  // The constructor bit is combined with the code index. The plain script lacks the bit, and that
  // is why new of kPlainId is refused with "must be a constructor".
  file.AddScript("vdk_Script_Vec", 0 | kCodeIdConstructorBit);
  file.AddScript("vdk_Script_Plain", 1);
  file.AddScript("vdk_Script_Vec3", 2 | kCodeIdConstructorBit);
  file.AddChunk("SCPT");
  file.AddChunk("STRG");
  return file;
}

// ---------------------------------------------------------------------------
// Fixture: a collector world with the runtime, the method layer, the call
// paths, the internal built-ins and the module above
// ---------------------------------------------------------------------------

class ObjectRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Turned off for the length of the test; TearDown turns it on again as its last step.
    GC_SetMultithreaded(false);
    GC_Reset();
    Variable_InitTables(0, 0, 0);
    // Only the global struct is allocated in the oldest generation. The level goes back to 0
    // straight after the roots are set up, so later objects start young.
    GC_SetAllocGeneration(kGCOldestGeneration);
    global_ = QZObjectBase::Alloc(0, kValueUnset, kObjKindEngineStruct);
    GC_InitRoots(global_);
    GC_SetAllocGeneration(0);

    // The consoles are process-wide pointers. The old ones are kept so that TearDown can put them
    // back before quiet_ is destroyed with the fixture.
    savedRelease_ = g_pReleaseConsole;
    savedDebug_ = g_pDebugConsole;
    g_pReleaseConsole = &quiet_;
    g_pDebugConsole = &quiet_;
    g_raised.clear();
    Error_SetObserver(ObserveError);
    g_ctorSeen = ConstructorSeen{};
    g_try = TrySeen{};
    g_afterThrow = false;

    // State that an earlier test left in the runtime is dropped before the hooks go in again, so
    // each test starts without a pending exception.
    ObjectRuntime_Forget();
    ObjectRuntime_ResetExceptionState();
    ObjectRuntime_Install();
    Method_InstallHooks();
    Call_Init();
    // The table is emptied before registration, so the internal built-ins are not added behind
    // those of an earlier test. Index 0 is then a built-in, which the tests that pass Num(0) as a
    // function depend on.
    Function_FreeTable();
    Internal_RegisterBuiltins();
    // A failed ASSERT ends SetUp and gtest skips the test body, but TearDown still runs. The
    // cleanup must therefore cope with a world that is only partly built.
    ASSERT_TRUE(Function_Find("@@try_hook@@", &g_tryHookIndex));
    ASSERT_TRUE(Function_Find("@@try_unhook@@", &g_tryUnhookIndex));
    ASSERT_TRUE(Function_Find("@@throw@@", &g_throwIndex));
    ASSERT_TRUE(Function_Find("@@finish_catch@@", &g_finishCatchIndex));
    ASSERT_TRUE(Function_Find("@@finish_finally@@", &g_finishFinallyIndex));

    Code_SetCompiledMode(true);
    CompiledModule_Register(&kModule);
    ASSERT_TRUE(CompiledModule_Init(&desc_));
    const packer::PackResult packed = MakeDataFile().Build();
    ASSERT_TRUE(packed.Ok()) << packed.error;
    // The image is kept in the fixture because the loaded scripts point into it: their names are
    // read from these bytes. It has to stay unchanged in place until Script_Free has run.
    image_ = packed.image;
    const fixture::ChunkBody scripts = fixture::FindChunk(image_, "SCPT");
    Script_Init();
    Script_Load(scripts.body, scripts.size, image_.data(), static_cast<uint32_t>(image_.size()));
    ASSERT_TRUE(Script_Prepare());

    // Made last, when the collector and the object runtime are in place. Both are plain structs
    // viewed as instances, and tests turn them back with AsObject to compare pointers.
    a_ = AsInstance(NewRooted());
    b_ = AsInstance(NewRooted());
  }

  void TearDown() override {
    // Gives back the single reference that Str created for each text; references taken by members
    // or arrays are counted separately.
    for (RValue& v : g_ownedStrings) RValue_Free(&v);
    g_ownedStrings.clear();
    ObjectRuntime_ResetExceptionState();
    // Default-constructed hooks take the interpreter out of play again. Without this, the test
    // that claims an interpreter is running would change how JS_Throw behaves in later tests.
    JS_SetInterpreterHooks(JSInterpreterHooks{});
    Json_SetValueConverter(nullptr);
    Call_Shutdown();
    Script_Free();
    Code_Shutdown();
    CompiledModule_Forget();
    // A null source replaces the pointer to kModule, so no module stays registered between tests.
    CompiledModule_Register(nullptr);
    Script_SetRuntimeHooks(ScriptRuntimeHooks{});
    Exception_SetHandlerCall(nullptr);
    Function_FreeTable();
    Error_SetObserver(nullptr);
    ErrorReport_Reset();
    // A room change requested while a test ran must not carry over into the next one.
    g_PendingRoomChange = kRoomChangeNone;
    g_pReleaseConsole = savedRelease_;
    g_pDebugConsole = savedDebug_;
    GC_Shutdown();
    GC_Update(kGCOldestGeneration);
    GC_Reset();
    // The object hooks are cleared only after the last collector calls above, so they are still
    // installed while those calls run.
    g_StructToStringHook = nullptr;
    Object_SetRuntimeHooks(ObjectRuntimeHooks{});
    GC_SetMultithreaded(true);
  }

  // A new "struct" object kept alive as a root for the test.
  QZObjectBase* NewRooted() {
    RValue v{};
    JS_NewObject(&v);
    // Nothing but the test's local pointer refers to the new object, so without a root a
    // collection could take it away. Tests do not remove these roots one by one; they end with the
    // collector shutdown.
    GC_AddRoot(v.obj);
    return v.obj;
  }
  // A built-in function object kept alive as a root.
  RValue Function(BuiltinRoutine routine) {
    RValue v{};
    // The 0 becomes the function's "length" and false leaves it without the constructor role, so
    // "@@new@@" refuses such a function.
    JS_NewBuiltinFunction(&v, routine, 0, false);
    GC_AddRoot(v.obj);
    return v;
  }
  // A property pair from "@@NewProperty@@" (setter, getter); a null routine
  // leaves that half out.
  RValue Pair(BuiltinRoutine getter, BuiltinRoutine setter) {
    // The half that is missing is passed as undefined, so the built-in still gets two arguments in
    // their fixed places.
    RValue args[2] = {setter != nullptr ? Function(setter) : Undef(),
                      getter != nullptr ? Function(getter) : Undef()};
    RValue pair = Undef();
    F_NewProperty(pair, a_, b_, 2, args);
    GC_AddRoot(pair.obj);
    return pair;
  }

  QZObjectBase* global_ = nullptr;
  CInstance* a_ = nullptr;  // the caller's self
  CInstance* b_ = nullptr;  // the caller's other
  DummyConsole quiet_;
  tagIConsole* savedRelease_ = nullptr;
  tagIConsole* savedDebug_ = nullptr;
  CompiledModuleDesc desc_{};
  std::vector<uint8_t> image_;
};

// ---------------------------------------------------------------------------
// Conversions
// ---------------------------------------------------------------------------

int32_t InstanceId(QZObjectBase*) { return 100007; }

TEST_F(ObjectRuntimeTest, ToNumberConvertsEveryKind) {
  QZObjectBase* withValueOf = NewRooted();
  RValue five = Function(ReturnFive);
  withValueOf->AddRValue("valueOf", &five);
  QZObjectBase* withToString = NewRooted();
  RValue seven = Function(ReturnSevenText);
  withToString->AddRValue("toString", &seven);
  QZObjectBase* plain = NewRooted();  // the root prototype's text "{  }" is no number
  QZObjectBase* instance = QZObjectBase::Alloc(0, kValueUnset, kObjKindInstance);
  GC_AddRoot(instance);
  const InstanceIdHook savedIdHook = g_InstanceIdHook;
  // Gives the instance a recognisable id, so the conversion of an instance object is expected to
  // yield 100007.
  g_InstanceIdHook = InstanceId;

  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    // The ref row packs 0x1000005 into the upper 32 bits and 9 into the lower ones. Only the lower
    // half is expected as the number, giving 9.0.
    RValue value;
    // Asks for an int64 result where the text allows one: "0x10" with the flag gives the int64 16,
    // while " 0x1F " without it gives the double 31.0. The text "0x100000000" is 4294967296,
    // beyond 32 bits, and comes back as int64 even without the flag.
    bool int64Wanted;
    int status;
    uint32_t kind;
    double real;     // number results (NaN: any NaN)
    int64_t i64;     // int64 results
    // Marks rows whose NaN must have one exact bit pattern. The array row is also NaN, but it
    // comes from a failed conversion, so there only NaN itself is required.
    bool textNaN;    // the NaN of a text that is no number
  } cases[] = {
      {"number", Num(2.5), false, kJSConvertDone, kValueNumber, 2.5, 0, false},
      {"bool", Bool(true), false, kJSConvertDone, kValueNumber, 1.0, 0, false},
      {"int32", Kind(kValueInt32, -7), false, kJSConvertDone, kValueNumber, -7.0, 0, false},
      {"int64", Kind(kValueInt64, int64_t{1} << 40), false, kJSConvertDone, kValueNumber, 1099511627776.0, 0, false},
      {"ref", Kind(kValueRef, (int64_t{0x1000005} << 32) | 9), false, kJSConvertDone, kValueNumber, 9.0, 0, false},
      {"null", Kind(kValueNull, 0), false, kJSConvertDone, kValueNumber, 0.0, 0, false},
      {"undefined", Undef(), false, kJSConvertDone, kValueNumber, 0.0, 0, false},
      {"hex text with spaces", Str(" 0x1F "), false, kJSConvertDone, kValueNumber, 31.0, 0, false},
      {"0x alone", Str("0x"), false, kJSConvertDone, kValueNumber, kNaN, 0, true},
      {"digits then letters", Str("12ab"), false, kJSConvertDone, kValueNumber, kNaN, 0, true},
      {"two spaces", Str("  "), false, kJSConvertDone, kValueNumber, 0.0, 0, false},
      {"-Infinity", Str("-Infinity"), false, kJSConvertDone, kValueNumber, -kInf, 0, false},
      {"large hex", Str("0x100000000"), false, kJSConvertDone, kValueInt64, 0, int64_t{4294967296}, false},
      {"small hex as int64", Str("0x10"), true, kJSConvertDone, kValueInt64, 0, 16, false},
      {"decimal text", Str("-1.5e2"), false, kJSConvertDone, kValueNumber, -150.0, 0, false},
      {"instance", Obj(instance), false, kJSConvertDone, kValueNumber, 100007.0, 0, false},
      {"struct with valueOf", Obj(withValueOf), false, kJSConvertDone, kValueNumber, 5.0, 0, false},
      {"struct with toString", Obj(withToString), false, kJSConvertDone, kValueNumber, 7.0, 0, false},
      {"struct with the default text", Obj(plain), false, kJSConvertDone, kValueNumber, kNaN, 0, true},
      {"array", Kind(kValueArray, 0), false, kJSConvertFailed, kValueNumber, kNaN, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RValue result = Undef();
    EXPECT_EQ(JS_ToNumber(&result, &c.value, c.int64Wanted), c.status);
    // The kind is asserted first because the checks below read the field that belongs to it;
    // another kind would make them compare unrelated bits.
    ASSERT_EQ(RValue_GetKind(&result), static_cast<int32_t>(c.kind));
    if (c.kind == kValueInt64) {
      EXPECT_EQ(result.i64, c.i64);
    } else if (std::isnan(c.real)) {
      // NaN compares unequal to itself, so an equality check could never pass here.
      EXPECT_TRUE(std::isnan(result.real));
      if (c.textNaN) {
        // The integer field shares its storage with the double, so reading it gives the raw bits
        // of the NaN.
        EXPECT_EQ(static_cast<uint64_t>(result.i64), kJSNumberNaNBits);
      }
    } else {
      EXPECT_EQ(result.real, c.real);
    }
  }
  // Covers the failed array row too: a conversion that cannot be done is reported through its
  // status and raises no error.
  EXPECT_TRUE(g_raised.empty());
  g_InstanceIdHook = savedIdHook;
}

// The rows cover places where the text is not obvious: negative zero loses its sign, 1e21 switches
// to exponent form, and 2 to the power 62 is written with all its digits. Struct text follows
// other rules for fractions: 1.5 is "1.5" here but "1.50" there.
TEST_F(ObjectRuntimeTest, ToStringGivesTheShortestTextOfEachKind) {
  QZObjectBase* withToString = NewRooted();
  RValue seven = Function(ReturnSevenText);
  withToString->AddRValue("toString", &seven);
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    RValue value;
    const char* text;
  } cases[] = {
      {"fraction", Num(1.5), "1.5"},
      {"third", Num(1.0 / 3.0), "0.3333333333333333"},
      {"negative zero", Num(-0.0), "0"},
      {"large", Num(1e21), "1e+21"},
      {"NaN", Num(std::nan("")), "NaN"},
      {"infinity", Num(-kInf), "-Infinity"},
      {"int32", Kind(kValueInt32, -12), "-12"},
      {"int64", Kind(kValueInt64, int64_t{1} << 62), "4611686018427387904"},
      {"text", Str("abc"), "abc"},
      {"undefined", Undef(), "undefined"},
      {"null", Kind(kValueNull, 0), "null"},
      {"true", Bool(true), "true"},
      {"false", Bool(false), "false"},
      {"struct", Obj(withToString), "7"},
      {"pointer", Kind(kValuePtr, 0), "[[unknown]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RValue result = Undef();
    JS_ToString(&result, &c.value);
    ASSERT_EQ(RValue_GetKind(&result), kValueString);
    EXPECT_STREQ(RValue_GetStringOrEmpty(&result), c.text);
    // The text result holds a reference of its own, so it is released in each round; otherwise the
    // "abc" row would leave its string with one count too many.
    RValue_Free(&result);
  }
}

// The kind takes part in the comparison, so the number 2 and the int32 2 differ. The two equal
// texts are separate strings made by separate Str calls, which means content is compared and not
// the pointer, whereas two structs count as the same only if they are one object.
TEST_F(ObjectRuntimeTest, SameValueComparesByKindAndValue) {
  QZObjectBase* one = NewRooted();
  QZObjectBase* two = NewRooted();
  const struct {
    const char* name;
    RValue a, b;
    bool same;
  } cases[] = {
      {"equal numbers", Num(2), Num(2), true},
      {"NaN", Num(std::nan("")), Num(std::nan("")), false},
      {"number and int32", Num(2), Kind(kValueInt32, 2), false},
      {"equal texts", Str("a"), Str("a"), true},
      {"different texts", Str("a"), Str("b"), false},
      {"bools", Bool(true), Bool(true), true},
      {"undefined", Undef(), Undef(), true},
      {"same object", Obj(one), Obj(one), true},
      {"other object", Obj(one), Obj(two), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JS_SameValue(&c.a, &c.b), c.same);
  }
}

// A method value is a struct by kind, so "function" has to come from looking at the object itself.
// A struct value with a null pointer must still answer "object", which means that look cannot
// happen before a null check.
TEST_F(ObjectRuntimeTest, TypeofNamesEveryKind) {
  QZObjectBase* object = NewRooted();
  RValue method = Function(ReturnFive);
  const struct {
    const char* name;
    RValue value;
    const char* text;
  } cases[] = {
      {"number", Num(1), "number"},
      {"int32", Kind(kValueInt32, 1), "number"},
      {"int64", Kind(kValueInt64, 1), "number"},
      {"ref", Kind(kValueRef, 1), "number"},
      {"string", Str("s"), "string"},
      {"undefined", Undef(), "undefined"},
      {"unset", Unset(), "undefined"},
      {"method", method, "function"},
      {"struct", Obj(object), "object"},
      {"null object", Obj(nullptr), "object"},
      {"null", Kind(kValueNull, 0), "object"},
      {"bool", Bool(false), "boolean"},
      {"array", Kind(kValueArray, 0), "[[unknown]]"},
      {"pointer", Kind(kValuePtr, 0), "[[unknown]]"},
      {"accessor", Kind(kValueAccessor, 0), "[[unknown]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows are const while the routine takes a mutable argument pointer, so it is given a
    // local copy.
    RValue argument = c.value;
    RValue result = Undef();
    F_Typeof(result, a_, b_, 1, &argument);
    EXPECT_STREQ(RValue_GetStringOrEmpty(&result), c.text);
    RValue_Free(&result);
  }
}

// ---------------------------------------------------------------------------
// Property protocol
// ---------------------------------------------------------------------------

TEST_F(ObjectRuntimeTest, DefineOwnPropertyRefusesWhatTheAttributesForbid) {
  RValue getterPair = Pair(PairGet, nullptr);
  RValue otherPair = Pair(PairGet, PairSet);
  const RValue none = Unset();
  const struct {
    const char* name;
    RValue current;   // the member before (unset: none)
    // The rows show the meaning of the bits: 1 is enumerable, 2 is configurable and 4 is writable.
    // So 5 is an enumerable, writable member that is fixed, and 7 has all three.
    uint32_t fc;
    bool extensible;
    RValue value;
    uint32_t fv;
    // Decides only how a refusal is reported: the same refused definition returns kJSDefineRefused
    // without the flag and kJSDefineRefusedThrow with it. The object is left alone in both cases.
    bool throwFlag;
    int result;
    double stored;    // the number stored afterwards (NaN: the member is not a number)
    // Compared only when the member exists. A configurable data member with flags 6 that becomes a
    // pair keeps 6 although 7 was asked for, while a configurable member given a new number takes
    // the new flags, as in 7 to 0.
    uint32_t flags;   // its flags afterwards
    const char* raised;
  } cases[] = {
      {"new member", none, 0, true, Num(1), 5, false, kJSDefineDone, 1, 5, nullptr},
      {"new member, not extensible", none, 0, false, Num(1), 7, false, kJSDefineRefused, std::nan(""), 0, nullptr},
      {"... with the throw flag", none, 0, false, Num(1), 7, true, kJSDefineRefusedThrow, std::nan(""), 0, nullptr},
      {"fixed member made configurable", Num(1), 5, true, Num(2), 7, true, kJSDefineRefusedThrow, 1, 5, nullptr},
      {"fixed member made enumerable", Num(1), 4, true, Num(2), 5, false, kJSDefineRefused, 1, 4, nullptr},
      {"fixed writable member", Num(1), 4, true, Num(2), 4, false, kJSDefineDone, 2, 4, nullptr},
      {"read-only member, other value", Num(1), 0, true, Num(2), 0, false, kJSDefineRefused, 1, 0, nullptr},
      {"read-only member, same value", Num(1), 0, true, Num(1), 0, false, kJSDefineDone, 1, 0, nullptr},
      {"read-only member made writable", Num(1), 1, true, Num(1), 5, false, kJSDefineRefused, 1, 1, nullptr},
      {"configurable member", Num(1), 7, true, Num(3), 0, false, kJSDefineDone, 3, 0, nullptr},
      {"undefined member counts as none", Undef(), 0, true, Num(4), 7, false, kJSDefineDone, 4, 7, nullptr},
      {"unset value changes nothing", Num(1), 0, true, Unset(), 7, false, kJSDefineDone, 1, 0, nullptr},
      {"fixed data member to pair", Num(1), 4, true, getterPair, 7, false, kJSDefineRefused, 1, 4, nullptr},
      {"configurable data member to pair", Num(1), 6, true, getterPair, 7, false, kJSDefineDone, std::nan(""), 6,
       nullptr},
      {"pair to pair", getterPair, 7, true, otherPair, 7, false, kJSDefineRefused, std::nan(""), 7,
       "these are both accessors i guess??"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_raised.clear();
    QZObjectBase* object = NewRooted();
    // An unset current value means that the object starts without the member at all. That differs
    // from the undefined row, where the member exists but is treated as if it did not.
    if (RValue_GetKind(&c.current) != kValueUnset) object->AddRValue("p", &c.current, c.fc);
    if (!c.extensible) object->flags &= ~kObjFlagExtensible;
    RValue value = c.value;
    // The attributes asked for travel in the value's own flags field; there is no separate
    // parameter for them.
    value.flags = c.fv;
    EXPECT_EQ(JS_DefineOwnProperty(object, "p", &value, c.throwFlag), c.result);
    const RValue* cell = object->FindMember("p");
    // A cell can exist and still hold an unset value, which counts as absent, so finding the cell
    // is not enough.
    const bool present = cell != nullptr && RValue_GetKind(cell) != kValueUnset;
    if (std::isnan(c.stored)) {
      if (present) {
        // NaN in the row allows two outcomes: no member at all, or a member holding something
        // other than a number, such as the pair.
        EXPECT_NE(RValue_GetKind(cell), kValueNumber);
      }
    } else {
      ASSERT_NE(cell, nullptr);
      ASSERT_EQ(RValue_GetKind(cell), kValueNumber);
      EXPECT_EQ(cell->real, c.stored);
    }
    if (present) {
      EXPECT_EQ(cell->flags, c.flags);
    }
    // The whole list is compared, so a row that expects no error also fails when one is raised.
    EXPECT_EQ(g_raised, c.raised != nullptr ? std::vector<std::string>{c.raised} : std::vector<std::string>{});
  }
}

TEST_F(ObjectRuntimeTest, DeleteRemovesOnlyConfigurableMembers) {
  QZObjectBase* object = NewRooted();
  RValue one = Num(1);
  object->AddRValue("loose", &one, kMemberAttrOrdinary);
  // Masks out just the configurable bit, so this member differs from an ordinary engine member in
  // the one property that deletion looks at.
  object->AddRValue("fixed", &one, kMemberAttrEngine & ~kMemberConfigurable);
  RValue result = Undef();

  JS_DeleteProperty(object, &result, "loose", false);
  EXPECT_EQ(RValue_GetKind(&result), kValueBool);
  // A bool value keeps its answer in the number field as 1.0 or 0.0.
  EXPECT_EQ(result.real, 1.0);
  EXPECT_FALSE(object->HasMember("loose"));

  JS_DeleteProperty(object, &result, "fixed", false);
  EXPECT_EQ(result.real, 0.0);
  EXPECT_TRUE(object->HasMember("fixed"));
  EXPECT_TRUE(g_raised.empty());

  // The last argument is the strict flag. The answer stays false, and the refusal is now raised as
  // an error as well.
  JS_DeleteProperty(object, &result, "fixed", true);
  EXPECT_EQ(result.real, 0.0);
  EXPECT_EQ(g_raised,
            std::vector<std::string>{"Trying to delete a non-configurable variable in a strict mode script."});

  // Deleting a name that the object does not have succeeds, even in strict mode, because nothing
  // stands in the way.
  JS_DeleteProperty(object, &result, "never_named_anywhere", true);
  EXPECT_EQ(result.real, 1.0);

  // An "Arguments" object deletes its elements by index inside its holder.
  RValue args[2] = {Num(10), Num(20)};
  RValue arguments = Undef();
  Arguments_Create(&arguments, static_cast<CScriptRef*>(Function(ReturnFive).obj), 2, args);
  GC_AddRoot(arguments.obj);
  JS_DeleteProperty(arguments.obj, &result, "1", false);
  EXPECT_EQ(result.real, 1.0);
  // The element's slot stays in the holder and becomes undefined, so the indices do not move:
  // element 0 still holds 10.
  EXPECT_EQ(RValue_GetKind(Arguments_GetHolder(arguments.obj)->FindSlot(1)), kValueUndefined);
  EXPECT_EQ(Arguments_GetHolder(arguments.obj)->FindSlot(0)->real, 10.0);
  // Index 5 lies beyond the two arguments and answers false, unlike a missing named member of an
  // ordinary object, which answers true.
  JS_DeleteProperty(arguments.obj, &result, "5", false);
  EXPECT_EQ(result.real, 0.0);
}

TEST_F(ObjectRuntimeTest, PutGoesThroughSettersAndRespectsReadOnlyMembers) {
  QZObjectBase* prototype = NewRooted();
  RValue one = Num(1);
  // Flags of 0 leave the member without the writable bit. Although it sits in the prototype, it
  // must also stop the object below from getting a member of that name by assignment.
  prototype->AddRValue("inherited_fixed", &one, 0);
  RValue pair = Pair(PairGet, PairSet);
  prototype->AddRValue("level", &pair, kMemberAttrOrdinary);
  QZObjectBase* object = NewRooted();
  object->prototype = prototype;
  object->AddRValue("own_fixed", &one, kMemberEnumerable);

  RValue nine = Num(9);
  g_pairValue = 0;
  // "level" is not the object's own, so the lookup goes up to the prototype, finds the pair and
  // calls PairSet with 9. No own member is created on the way, which the checks below confirm.
  JS_Put(object, &nine, "level", true);  // the prototype's setter, with the object as self
  EXPECT_EQ(g_pairValue, 9.0);
  EXPECT_EQ(g_pairSelf, object);
  EXPECT_FALSE(object->HasMember("level"));

  RValue read = Undef();
  JS_GetPropertyValue(object, &read, "level");  // through the getter
  EXPECT_EQ(read.real, 9.0);

  const struct {
    const char* name;
    bool canPut;
  } cases[] = {{"own_fixed", false}, {"inherited_fixed", false}, {"level", true}, {"fresh_name", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JS_CanPut(object, c.name), c.canPut);
  }
  // Without the throw flag a refused write is dropped silently, and the old value 1 stays.
  JS_Put(object, &nine, "own_fixed", false);
  EXPECT_EQ(object->FindMember("own_fixed")->real, 1.0);
  EXPECT_TRUE(g_raised.empty());
  JS_Put(object, &nine, "inherited_fixed", true);
  EXPECT_EQ(g_raised, std::vector<std::string>{"NoMessage"});
  EXPECT_FALSE(object->HasMember("inherited_fixed"));

  JS_Put(object, &nine, "fresh_name", false);
  ASSERT_TRUE(object->HasMember("fresh_name"));
  // A member created by assignment gets the ordinary attributes, so it can be changed and deleted
  // later.
  EXPECT_EQ(object->FindMember("fresh_name")->flags, kMemberAttrOrdinary);

  // With the extensible bit cleared, a name that exists nowhere in the chain can no longer be
  // added, although "fresh_name" could be a moment ago.
  object->flags &= ~kObjFlagExtensible;
  EXPECT_FALSE(JS_CanPut(object, "another_name"));
}

// ---------------------------------------------------------------------------
// Literals
// ---------------------------------------------------------------------------

TEST_F(ObjectRuntimeTest, LiteralBuiltinsBuildArraysObjectsAndNull) {
  RValue elements[3] = {Num(1), Str("two"), Undef()};
  RValue array = Undef();
  F_NewVDKArray(array, a_, b_, 3, elements);
  ASSERT_EQ(RValue_GetKind(&array), kValueArray);
  ASSERT_EQ(array.arr->length, 3);
  EXPECT_EQ(array.arr->items[0].real, 1.0);
  EXPECT_STREQ(RValue_GetStringOrEmpty(&array.arr->items[1]), "two");
  // One reference belongs to the test's list and one to the array's element. Freeing the array
  // below gives the second one back.
  EXPECT_EQ(elements[1].str->refCount.load(), 2);  // shared with the array
  EXPECT_EQ(RValue_GetKind(&array.arr->items[2]), kValueUndefined);
  RValue_Free(&array);

  // Names and values alternate, so four arguments describe two members.
  RValue pairs[4] = {Str("x"), Num(3), Str("y"), Str("why")};
  RValue object = Undef();
  F_NewObject(object, a_, b_, 4, pairs);
  ASSERT_EQ(RValue_GetKind(&object), kValueStruct);
  EXPECT_STREQ(object.obj->className, "struct");
  EXPECT_EQ(object.obj->prototype, JS_MakeRootPrototype());
  EXPECT_EQ(object.obj->FindMember("x")->real, 3.0);
  EXPECT_EQ(object.obj->FindMember("x")->flags, kMemberAttrOrdinary);
  EXPECT_STREQ(RValue_GetStringOrEmpty(object.obj->FindMember("y")), "why");

  RValue doomed = Str("doomed");
  RValue copy{};
  // The copy takes a reference of its own, making two. The delete built-in must release that one
  // and leave the argument undefined, so that the test's single reference remains at the end.
  RValue_CopyConstruct(&copy, &doomed);
  RValue result = Num(1);
  BuiltinRoutine routine = nullptr;
  int32_t index = -1;
  ASSERT_TRUE(Function_Find("@@delete@@", &index));
  Function_GetInfo(index, nullptr, &routine, nullptr);
  routine(result, a_, b_, 1, &copy);
  EXPECT_EQ(RValue_GetKind(&copy), kValueUndefined);
  EXPECT_EQ(RValue_GetKind(&result), kValueUndefined);
  EXPECT_EQ(doomed.str->refCount.load(), 1);
}

// A literal's members enumerate as the same members added one by one to a
// struct expecting one, whatever map each starts with. Repeated names keep
// one member, and a sixth member grows both maps alike.
TEST_F(ObjectRuntimeTest, LiteralMembersEnumerateAsMembersAddedOneByOne) {
  const std::vector<std::vector<const char*>> cases = {
      {"a"}, {"left", "right"}, {"right", "left"}, {"q", "q"}, {"x", "y", "z", "x"},
      {"m0", "m1", "m2", "m3", "m4", "m5"}};
  for (const std::vector<const char*>& names : cases) {
    SCOPED_TRACE(names.size());
    std::vector<RValue> pairs;
    for (const char* name : names) {
      pairs.push_back(Str(name));
      // The size is read after the name went in, so the values run 1, 3, 5 and so on. Repeated
      // names thus carry different values, as in "q" with 1 and then 3, and the comparison shows
      // which one was kept.
      pairs.push_back(Num(static_cast<double>(pairs.size())));
    }
    RValue literal = Undef();
    F_NewObject(literal, a_, b_, static_cast<int32_t>(pairs.size()), pairs.data());
    QZObjectBase* added = QZObjectBase::Alloc(1, kValueUnset, kObjKindStruct);
    // Steps by two because each name is followed by its value.
    for (size_t k = 0; k < pairs.size(); k += 2) {
      added->AddRValue(RValue_GetStringOrEmpty(&pairs[k]), &pairs[k + 1], kMemberAttrOrdinary);
    }
    // The members in the order they enumerate (cell order), with their values.
    auto inOrder = [](const MemberMap* map) {
      std::vector<std::pair<uint32_t, double>> members;
      for (int32_t i = 0; i < map->Size(); ++i) {
        // Cells that are not live are passed over. What remains is compared by key and number in
        // cell order, so a different layout of the two maps shows up as a mismatch.
        if (map->Cells()[i].IsLive()) members.emplace_back(map->Cells()[i].key, map->Cells()[i].value->real);
      }
      return members;
    };
    EXPECT_EQ(inOrder(literal.obj->members), inOrder(added->members));
  }
}

// The routine registered under a name.
BuiltinRoutine Internal(const char* name) {
  // An unknown name leaves the routine null and reports nothing here, so a loop over names has to
  // check the result before calling it.
  int32_t index = -1;
  BuiltinRoutine routine = nullptr;
  if (Function_Find(name, &index)) Function_GetInfo(index, nullptr, &routine, nullptr);
  return routine;
}

TEST_F(ObjectRuntimeTest, ValueBuiltinsGiveSelfOtherGlobalAndInstances) {
  Internal_SetGlobalScope(global_);
  const struct {
    const char* name;
    std::vector<RValue> args;
    uint32_t kind;
    QZObjectBase* object;
  } cases[] = {
      {"@@This@@", {}, kValueStruct, AsObject(a_)},
      {"@@Other@@", {}, kValueStruct, AsObject(b_)},
      {"@@Global@@", {}, kValueStruct, global_},
      {"@@GlobalScope@@", {}, kValueStruct, global_},
      {"@@Null@@", {}, kValueNull, nullptr},
      {"@@NullObject@@", {}, kValueStruct, nullptr},
      {"@@GetInstance@@", {Num(-1)}, kValueStruct, AsObject(a_)},
      {"@@GetInstance@@", {Num(-2)}, kValueStruct, AsObject(b_)},
      {"@@GetInstance@@", {Num(-4)}, kValueStruct, nullptr},
      {"@@GetInstance@@", {Num(100123)}, kValueStruct, nullptr},  // no such instance
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltinRoutine routine = Internal(c.name);
    ASSERT_NE(routine, nullptr);
    std::vector<RValue> args = c.args;
    // Starts as the number 99, a kind that no row expects, so a routine that leaves its result
    // untouched fails.
    RValue result = Num(99);
    routine(result, a_, b_, static_cast<int32_t>(args.size()), args.data());
    EXPECT_EQ(RValue_GetKind(&result), static_cast<int32_t>(c.kind));
    if (c.kind == kValueStruct) {
      EXPECT_EQ(result.obj, c.object);
    }
  }
  // The global struct ends with this test's collector world, so the pointer to it must not stay
  // behind.
  Internal_SetGlobalScope(nullptr);

  // The interpreter's keyed read of a struct names the member by the key's text.
  QZObjectBase* object = NewRooted();
  RValue text = Str("seven");
  object->AddRValue("7", &text);
  RValue objectValue = Obj(object);
  RValue key = Num(7);
  RValue read = Undef();
  // The number 7 is turned into the text "7", which is the member's name, so a struct can be read
  // with a numeric key.
  ASSERT_TRUE(JS_GetArrayLikeElement(&objectValue, &key, &read));
  EXPECT_STREQ(RValue_GetStringOrEmpty(&read), "seven");
  EXPECT_EQ(text.str->refCount.load(), 3);  // the test, the member and the copy read
  RValue_Free(&read);
  RValue absent = Str("absent");
  EXPECT_FALSE(JS_GetArrayLikeElement(&objectValue, &absent, &read));
  // Here the number 7 is also the container. A value that cannot be indexed answers false and does
  // not raise an error.
  EXPECT_FALSE(JS_GetArrayLikeElement(&key, &key, &read));
}

// The hook is a plain function pointer and cannot carry data, so the unit it reports is handed
// over through this global.
CCode* g_runningCode = nullptr;
CCode* RunningCode() { return g_runningCode; }

TEST_F(ObjectRuntimeTest, StaticBuiltinsLinkTheRunningUnitsStatics) {
  QZObjectBase* self = AsObject(a_);
  QZObjectBase* before = self->prototype;
  RValue vec = Num(kVecId);
  RValue ignored = Undef();
  Internal_SetCurrentCodeHook(nullptr);  // nothing runs: nothing changes
  F_SetStatic(ignored, a_, b_, 0, nullptr);
  EXPECT_EQ(self->prototype, before);

  // The unit lives on the stack, so the hook and the global pointer to it are both cleared before
  // the test ends.
  CCode unit(7, 0);
  unit.name = "vdk_Script_Vec4";
  g_runningCode = &unit;
  Internal_SetCurrentCodeHook(RunningCode);
  F_SetStatic(ignored, a_, b_, 0, nullptr);
  // The unit had no statics before. The call creates them under the unit's name and makes them the
  // prototype of self.
  ASSERT_NE(unit.staticStruct, nullptr);
  EXPECT_EQ(self->prototype, unit.staticStruct);
  EXPECT_STREQ(unit.staticStruct->className, "vdk_Script_Vec4");

  F_CopyStatic(ignored, a_, b_, 1, &vec);
  // Links the running unit's statics below those of the given script. Self now reaches Vec's
  // statics through the unit's own, and self's direct prototype is not changed by this call.
  EXPECT_EQ(unit.staticStruct->prototype, Script_GetStaticStruct(kVecId));
  RValue plainIndex = Num(2);  // a plain script index names the same statics as 100002
  F_CopyStatic(ignored, a_, b_, 1, &plainIndex);
  EXPECT_EQ(unit.staticStruct->prototype, Script_GetStaticStruct(kVec3Id));

  Internal_SetCurrentCodeHook(nullptr);
  g_runningCode = nullptr;
}

// A console that keeps what it is given.
TEST_F(ObjectRuntimeTest, HarnessBuiltinsPrintAndFail) {
  CaptureConsole debug;
  g_pDebugConsole = &debug;
  RValue text = Str("hello");
  Internal("$PRINT")(text, a_, b_, 1, &text);
  RValue number = Num(2.5);
  Internal("$PRINT")(text, a_, b_, 1, &number);
  // Each print adds a line break, and a number with a fraction is shown with two decimals: 2.5
  // becomes "2.50".
  EXPECT_EQ(debug.lines, (std::vector<std::string>{"hello\n", "2.50\n"}));
  // The capturing console is a local object, so the global pointer goes back to the fixture's
  // console before that object dies.
  g_pDebugConsole = &quiet_;

  for (const char* name : {"$FAIL", "$ERROR", "ERROR", "testFailed"}) {
    SCOPED_TRACE(name);
    g_raised.clear();
    RValue message = Str("check %s failed");  // used as it stands, never as a format
    RValue result = Undef();
    Internal(name)(result, a_, b_, 1, &message);
    EXPECT_EQ(g_raised, std::vector<std::string>{"check %s failed"});
  }
}

// ---------------------------------------------------------------------------
// new and instanceof
// ---------------------------------------------------------------------------

TEST_F(ObjectRuntimeTest, NewRunsACompiledConstructorOnANewStruct) {
  // The first argument names the constructor and the rest are passed on to it. The constructor
  // therefore sees one argument, the 4 that ends up in "x".
  RValue args[2] = {Num(kVecId), Num(4)};
  RValue made = Undef();
  // The permission belongs to the caller, so new has to put it back after the constructor has run;
  // it is compared again below.
  const int32_t permissionBefore = Constructor_GetPermission();
  F_NewVDKObject(made, a_, b_, 2, args);
  ASSERT_TRUE(g_raised.empty()) << g_raised[0];

  ASSERT_EQ(RValue_GetKind(&made), kValueStruct);
  QZObjectBase* object = made.obj;
  EXPECT_EQ(g_ctorSeen.calls, 1);
  EXPECT_EQ(g_ctorSeen.self, object);
  EXPECT_EQ(g_ctorSeen.other, a_);  // an unbound constructor sees the caller's self
  EXPECT_EQ(g_ctorSeen.argc, 1);
  EXPECT_EQ(g_ctorSeen.inConstructor, 1);
  EXPECT_EQ(Run_InConstructor, 0);
  EXPECT_EQ(Constructor_GetPermission(), permissionBefore);
  EXPECT_EQ(object->FindMember("x")->real, 4.0);
  // The class name is the script's name without its "vdk_Script_" prefix, the same short form that
  // names the member in the global struct.
  EXPECT_STREQ(object->className, "Vec");
  EXPECT_EQ(object->prototype, Script_GetStaticStruct(kVecId));
  // The script's method value is kept in the global struct under its name.
  const RValue* global = global_->FindMember("Vec");
  ASSERT_NE(global, nullptr);
  ASSERT_NE(Method_FromValue(global), nullptr);

  // instanceof (rhs first): Vec's objects, also through inherited statics.
  Script_GetStaticStruct(kVec3Id)->prototype = Script_GetStaticStruct(kVecId);
  RValue vec3Args[1] = {Num(kVec3Id)};
  RValue made3 = Undef();
  F_NewVDKObject(made3, a_, b_, 1, vec3Args);
  GC_AddRoot(made.obj);
  GC_AddRoot(made3.obj);
  RValue vec3Method{};
  Method_CreateFromFunction(&vec3Method, Vec3Constructor, nullptr);
  GC_AddRoot(vec3Method.obj);
  const struct {
    const char* name;
    RValue rhs, lhs;
    bool answer;
  } cases[] = {
      {"Vec of a Vec", *global, made, true},
      {"Vec of a Vec3", *global, made3, true},
      {"Vec3 of a Vec", vec3Method, made, false},
      {"Vec of a plain struct", *global, Obj(AsObject(a_)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RValue instanceofArgs[2] = {c.rhs, c.lhs};
    RValue answer = Undef();
    F_InstanceOf(answer, a_, b_, 2, instanceofArgs);
    ASSERT_EQ(RValue_GetKind(&answer), kValueBool);
    EXPECT_EQ(answer.real != 0.0, c.answer);
  }
  EXPECT_TRUE(g_raised.empty());
}

TEST_F(ObjectRuntimeTest, NewAndInstanceofRefuseWhatTheyCannotUse) {
  RValue object = Obj(AsObject(a_));
  RValue function = Function(ReturnFive);  // a built-in function object: no prototype in member 0
  const struct {
    const char* name;
    BuiltinRoutine routine;
    std::vector<RValue> args;
    const char* raised;
  } cases[] = {
      {"new of a plain script", F_NewVDKObject, {Num(kPlainId)}, "target function for 'new' must be a constructor"},
      {"new of a built-in index", F_NewVDKObject, {Num(0)}, "Trying to construct something that isn't a function"},
      {"new of a struct", F_NewVDKObject, {object}, "Trying to construct something that isn't a function"},
      {"@@new@@ of a number", F_New, {Num(1)}, "Trying to construct something which isn't an object"},
      {"@@new@@ of a struct", F_New, {object}, "Trying to construct something that isn't a function"},
      {"@@new@@ without constructor", F_New, {function},
       "Trying to construct something that does not have a constructor"},
      {"instanceof of a number", F_InstanceOf, {Num(1), object},
       "Trying to look for instances of something which isn't an object"},
      {"instanceof of a struct", F_InstanceOf, {object, object},
       "Trying to find instances of something which isn't a function (2)"},
      {"instanceof without prototype", F_InstanceOf, {function, object},
       "Left-hand side of instanceof is not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_raised.clear();
    std::vector<RValue> args = c.args;
    RValue result = Undef();
    c.routine(result, a_, b_, static_cast<int32_t>(args.size()), args.data());
    EXPECT_EQ(g_raised, std::vector<std::string>{c.raised});
    RValue_Free(&result);
  }
  // VecConstructor was not entered in these rows: the refusal comes before a constructor is run.
  EXPECT_EQ(g_ctorSeen.calls, 0);
}

// What a built-in constructor method was handed.
struct BuiltinCtorSeen {
  int calls = 0;
  QZObjectBase* self = nullptr;
  // These copies count no references, so they may be compared only while the test's own values are
  // still alive, and they must not be freed.
  std::vector<RValue> args;  // raw copies
  int32_t textRefs = -1;     // references of the first text argument during the call
};
BuiltinCtorSeen g_builtinCtorSeen;
void RecordingConstructor(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args) {
  ++g_builtinCtorSeen.calls;
  g_builtinCtorSeen.self = AsObject(self);
  g_builtinCtorSeen.args.assign(args, args + argc);
  // Stops at the first text argument, because the count stored there is no longer negative.
  for (int32_t i = 0; i < argc && g_builtinCtorSeen.textRefs < 0; ++i) {
    if (RValue_GetKind(&args[i]) == kValueString) g_builtinCtorSeen.textRefs = args[i].str->refCount;
  }
}

// A constructor that is not a compiled function gets reference copies of the
// arguments, however many: they are taken for the call and given back after.
TEST_F(ObjectRuntimeTest, NewHandsAConstructorMethodEveryArgument) {
  RValue constructor{};
  RValue_NewMethodObject(&constructor);
  auto* method = static_cast<CScriptRef*>(constructor.obj);
  method->builtinRoutine = RecordingConstructor;
  // The method object is built by hand and has no script entry that would mark it as a
  // constructor, so the flag is set directly.
  method->flags |= kObjFlagConstructor;
  GC_AddRoot(method);
  RValue text = Str("shared");
  const int32_t textRefs = text.str->refCount;
  // Covers no arguments, the steps across 8, and a count well above it, so a limit on how many
  // arguments are copied at once would show as a missing or wrong one.
  for (int count : {0, 1, 7, 8, 9, 20}) {
    SCOPED_TRACE(count);
    g_builtinCtorSeen = BuiltinCtorSeen{};
    std::vector<RValue> args = {constructor};
    // The last argument is the shared text and the others are multiples of ten. For a count of 9
    // the constructor sees 0, 10, up to 70, and then the text.
    for (int i = 0; i < count; ++i) args.push_back(i == count - 1 ? text : Num(i * 10));
    RValue made = Undef();
    F_NewVDKObject(made, a_, b_, static_cast<int32_t>(args.size()), args.data());
    ASSERT_TRUE(g_raised.empty()) << g_raised[0];
    ASSERT_EQ(RValue_GetKind(&made), kValueStruct);
    EXPECT_EQ(g_builtinCtorSeen.calls, 1);
    EXPECT_EQ(g_builtinCtorSeen.self, made.obj);
    ASSERT_EQ(g_builtinCtorSeen.args.size(), static_cast<size_t>(count));
    // Written as i + 1 < count so that the last argument, which is the text, is left out, and so
    // that a count of 0 runs no rounds.
    for (int i = 0; i + 1 < count; ++i) EXPECT_EQ(g_builtinCtorSeen.args[i].real, i * 10) << "argument " << i;
    if (count > 0) {
      EXPECT_EQ(g_builtinCtorSeen.args.back().str, text.str);
      EXPECT_EQ(g_builtinCtorSeen.textRefs, textRefs + 1);  // the copy's reference
    }
    // The call's copies are gone again, so the count is back at its starting value after each
    // round.
    EXPECT_EQ(text.str->refCount, textRefs);
  }
}

// `new` of a script id takes the global struct's member named after the
// script as it is at that moment: a member replaced since, or a script name
// whose text changed in place, is seen on the next `new`.
TEST_F(ObjectRuntimeTest, NewOfAScriptIdReadsTheMemberOfItsCurrentName) {
  RValue args[1] = {Num(kVecId)};
  RValue made = Undef();
  // This first call also stores the script's method in the global struct as "Vec", the member that
  // is replaced next.
  F_NewVDKObject(made, a_, b_, 1, args);
  EXPECT_EQ(made.obj->prototype, Script_GetStaticStruct(kVecId));

  RValue vec3{};
  Method_FromFunctionIndex(&vec3, kVec3Id);
  // From now on the id still says Vec, but the member found under that name is Vec3's method, and
  // that is the one expected to run.
  global_->AddRValue("Vec", &vec3);
  RValue replaced = Undef();
  F_NewVDKObject(replaced, a_, b_, 1, args);
  EXPECT_EQ(replaced.obj->prototype, Script_GetStaticStruct(kVec3Id));
  EXPECT_STREQ(replaced.obj->className, "Vec3");  // the class of the script that ran

  // The script's name lies in the data image: "vdk_Script_Vec" becomes "Vex".
  char* name = const_cast<char*>(Script_Get(0)->name);
  ASSERT_STREQ(name, "vdk_Script_Vec");
  // The prefix "vdk_Script_" takes up indices 0 to 10, so V, e and c are at 11, 12 and 13. Writing
  // to the bytes is allowed because the fixture's image is an ordinary vector, built anew for each
  // test.
  name[13] = 'x';
  RValue renamed = Undef();
  F_NewVDKObject(renamed, a_, b_, 1, args);
  // No member is called "Vex" yet, so new makes the method from the script itself, which still has
  // its own statics. The replaced "Vec" member no longer plays a part.
  EXPECT_EQ(renamed.obj->prototype, Script_GetStaticStruct(kVecId));
  EXPECT_STREQ(renamed.obj->className, "Vex");
  const RValue* member = global_->FindMember("Vex");
  ASSERT_NE(member, nullptr);
  ASSERT_NE(Method_FromValue(member), nullptr);
  EXPECT_EQ(Method_FromValue(member)->staticStruct, Script_GetStaticStruct(kVecId));
  EXPECT_TRUE(g_raised.empty());
}

TEST_F(ObjectRuntimeTest, MissingConstructorThrowsAReferenceError) {
  const struct {
    const char* name;
    BuiltinRoutine routine;
    std::vector<RValue> args;
    const char* message;
  } cases[] = {
      {"new", F_NewVDKObject, {Unset()}, "Trying to find a constructor which does not exist"},
      {"@@new@@", F_New, {Unset()}, "Trying to find a constructor which does not exist"},
      {"instanceof lhs", F_InstanceOf, {Num(1), Unset()}, "lhs of instanceof does not exist"},
      {"instanceof rhs", F_InstanceOf, {Unset(), Num(1)}, "rhs of instanceof does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RValue> args = c.args;
    RValue result = Undef();
    try {
      c.routine(result, a_, b_, static_cast<int32_t>(args.size()), args.data());
      // Reached only when the routine returns. The catch block holds the real checks, so without
      // this line a missing throw would pass unnoticed.
      ADD_FAILURE() << "nothing thrown";
    } catch (const QZVDKException& e) {
      ASSERT_EQ(RValue_GetKind(&e.value), kValueStruct);
      QZObjectBase* error = e.value.obj;
      EXPECT_STREQ(error->className, "Error");
      EXPECT_EQ(error->prototype, nullptr);
      EXPECT_STREQ(RValue_GetStringOrEmpty(error->FindMember("message")), c.message);
      EXPECT_STREQ(RValue_GetStringOrEmpty(error->FindMember("name")), "ReferenceError");
      EXPECT_STREQ(RValue_GetStringOrEmpty(error->FindMember("callstack")), "");
      // Slot 0 of the error holds an object whose "constructor" member points back at the error.
      // The two refer to each other, so code that walks these links has to expect a cycle.
      const RValue* holder = error->FindSlot(0);
      ASSERT_NE(holder, nullptr);
      EXPECT_EQ(holder->flags, kMemberAttrEngine);
      EXPECT_EQ(holder->obj->FindMember("constructor")->obj, error);
    }
    RValue_Free(&result);
    // An exception that travels as a C++ exception and is caught here leaves nothing pending in
    // the runtime.
    EXPECT_FALSE(JS_IsExceptionPending());
  }
}

TEST_F(ObjectRuntimeTest, BuiltinConstructorsMakeStructsThroughTheirHook) {
  RValue constructor{};
  // The 2 becomes the function's "length", stored with flags 0 and so neither writable nor
  // deletable. The true lets "@@new@@" accept the function.
  JS_NewBuiltinFunction(&constructor, ReturnNewObject, 2, true);
  GC_AddRoot(constructor.obj);
  auto* function = static_cast<CScriptRef*>(constructor.obj);
  EXPECT_STREQ(function->className, "Function");
  EXPECT_EQ(function->prototype, Method_GetPrototype());
  EXPECT_EQ(function->FindMember("length")->real, 2.0);
  EXPECT_EQ(function->FindMember("length")->flags, 0u);

  RValue args[2] = {constructor, Num(1)};
  RValue made = Undef();
  F_New(made, a_, b_, 2, args);
  ASSERT_EQ(RValue_GetKind(&made), kValueStruct);
  EXPECT_STREQ(made.obj->className, "struct");
  GC_AddRoot(made.obj);

  // A function whose member 0 holds a prototype answers instanceof by it.
  QZObjectBase* prototype = NewRooted();
  // The new prototype goes into slot 0, where instanceof looks for a function object's prototype.
  // The made struct is linked to it by hand below, so the answer depends on this link alone.
  function->AddObjectAtSlot(0, prototype, kMemberAttrEngine);
  made.obj->prototype = prototype;
  RValue instanceofArgs[2] = {constructor, made};
  RValue answer = Undef();
  F_InstanceOf(answer, a_, b_, 2, instanceofArgs);
  EXPECT_EQ(answer.real, 1.0);
  EXPECT_TRUE(g_raised.empty());
}

// ---------------------------------------------------------------------------
// Struct text and JSON
// ---------------------------------------------------------------------------

TEST_F(ObjectRuntimeTest, StructTextListsVisibleMembers) {
  QZObjectBase* empty = NewRooted();
  EXPECT_EQ(TextOf(Obj(empty)), "{  }");

  QZObjectBase* single = NewRooted();
  RValue elements[2] = {Str("x"), Num(2)};
  RValue array = Undef();
  F_NewVDKArray(array, a_, b_, 2, elements);
  single->AddRValue("list", &array);
  // The member keeps its own reference to the array, so the local one can be given up before the
  // text is built.
  RValue_Free(&array);
  EXPECT_EQ(TextOf(Obj(single)), "{ list : [ \"x\",2 ] }");

  QZObjectBase* two = NewRooted();
  RValue text = Str("hi");
  RValue undefined = Undef();
  two->AddRValue("greeting", &text);
  two->AddRValue("missing", &undefined);
  // The order of the two members depends on the map, so both orders are accepted.
  EXPECT_THAT(TextOf(Obj(two)), AnyOf("{ greeting : \"hi\", missing : undefined }",
                                               "{ missing : undefined, greeting : \"hi\" }"));

  // Hidden: "@@" names, the initialised marker, unset members.
  QZObjectBase* hidden = NewRooted();
  RValue one = Num(1.5);
  hidden->AddRValue("@@secret", &one);
  hidden->AddRValueAtSlot(kStaticInitialisedSlot, &one);
  hidden->AddRValue("gone", &one);
  RValue deleted = Undef();
  JS_DeleteProperty(hidden, &deleted, "gone", false);
  hidden->AddRValue("shown", &one);
  // Three of the four members stay hidden. The remaining fraction is written with two decimals,
  // while the whole number 2 above is written without any.
  EXPECT_EQ(TextOf(Obj(hidden)), "{ shown : 1.50 }");

  // A struct holding itself, and one holding another struct.
  QZObjectBase* self = NewRooted();
  self->AddObject("me", self);
  // The warning takes the place of the repeated struct as a quoted text. That ends the walk, which
  // would otherwise never finish on a struct that holds itself.
  EXPECT_EQ(TextOf(Obj(self)), "{ me : \"Warning: recursive struct found\" }");
  QZObjectBase* outer = NewRooted();
  outer->AddObject("inner", single);
  EXPECT_EQ(TextOf(Obj(outer)), "{ inner : { list : [ \"x\",2 ] } }");

  // Accessors up the prototype chain are shown through their getter.
  QZObjectBase* prototype = NewRooted();
  prototype->AddObject("answer", Property_Create(nullptr, FortyTwo, nullptr), kMemberAttrEngine);
  QZObjectBase* derived = NewRooted();
  derived->prototype = prototype;
  EXPECT_EQ(TextOf(Obj(derived)), "{ answer : 42 }");
}

TEST_F(ObjectRuntimeTest, ExceptionStructPrintsThroughTheDefaultText) {
  const char* lines[] = {"vdk_Script_main (line 3)"};
  RValue thrown{};
  Exception_MakeStruct(&thrown, "bad", "long", "vdk_Script_main", 0, lines, 1);
  GC_AddRoot(thrown.obj);
  const std::string text = TextOf(thrown);
  // Searching backwards from position 0 can match only at the very start, so this checks that the
  // text begins with the brace. The other checks look for pieces, so they do not depend on the
  // order of the members.
  EXPECT_EQ(text.rfind("{ ", 0), 0u) << text;
  EXPECT_NE(text.find("message : \"bad\""), std::string::npos) << text;
  EXPECT_NE(text.find("stacktrace : [ \"vdk_Script_main (line 3)\" ]"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 2), " }");
}

// The JSON writer's converter, as far as these tests need it.
json_object* TestConverter(const char*, const RValue* value) {
  switch (RValue_GetKind(value)) {
    case kValueNumber: return json_object_new_double(value->real);
    case kValueString: return json_object_new_string(RValue_GetStringOrEmpty(value));
    case kValueArray: {
      json_object* array = json_object_new_array();
      // A null array pointer gives an empty JSON array instead of being read.
      for (int32_t i = 0; value->arr != nullptr && i < value->arr->length; ++i) {
        // The JSON array takes over the reference to the new element, so it is not released here.
        json_object_array_add(array, TestConverter("", &value->arr->items[i]));
      }
      return array;
    }
    // Goes back into the struct writer, which calls this converter for the members. Nested structs
    // and arrays are therefore handled by the two functions calling each other.
    case kValueStruct: return Struct_ToJsonObject(value->obj);
    default: return nullptr;
  }
}

TEST_F(ObjectRuntimeTest, StructBecomesAJsonObjectWithItsPrototypeMembers) {
  Json_SetValueConverter(TestConverter);
  QZObjectBase* leaf = NewRooted();
  RValue text = Str("deep");
  leaf->AddRValue("word", &text);
  QZObjectBase* object = NewRooted();
  RValue elements[2] = {Num(1), Obj(leaf)};
  RValue array = Undef();
  F_NewVDKArray(array, a_, b_, 2, elements);
  object->AddRValue("items", &array);
  RValue_Free(&array);
  RValue two = Num(2);
  object->AddRValue("own", &two);
  object->AddObject("child", leaf);
  RValue method = Function(ReturnFive);
  // Function objects are expected to be left out, as are the "@@" name and the marker slot added
  // below; none of them appears in the expected JSON.
  object->AddRValue("method_member", &method);
  object->AddRValue("@@internal", &two);
  object->AddRValueAtSlot(kStaticInitialisedSlot, &two);

  QZObjectBase* prototype = NewRooted();
  RValue shadowed = Num(-1);
  // The object has an "own" member with 2, so this -1 from the prototype must not appear or
  // overwrite it.
  prototype->AddRValue("own", &shadowed);
  RValue inherited = Str("up");
  prototype->AddRValue("inherited", &inherited);
  prototype->AddObject("computed", Property_Create(nullptr, FortyTwo, nullptr), kMemberAttrEngine);
  object->prototype = prototype;

  json_object* json = Struct_ToJsonObject(object);
  json_object* expected = json_tokener_parse(
      R"({"items": [1.0, {"word": "deep"}], "own": 2.0, "child": {"word": "deep"},
          "inherited": "up", "computed": 42.0})");
  ASSERT_NE(expected, nullptr);
  // The comparison does not depend on the order of the keys, but it does tell integers from
  // doubles. The expected text therefore writes 1.0 and 2.0, as the converter makes doubles.
  EXPECT_TRUE(json_object_equal(json, expected)) << json_object_to_json_string(json);
  // The test holds one reference to each of the two trees, and releasing it frees the nested
  // values with them.
  json_object_put(json);
  json_object_put(expected);
}

// ---------------------------------------------------------------------------
// Exceptions
// ---------------------------------------------------------------------------

TEST_F(ObjectRuntimeTest, ThrownValuesLeaveCompiledCodeAsTheyWere) {
  RValue number = Num(5);
  try {
    JS_Throw(&number);
    ADD_FAILURE() << "nothing thrown";
  } catch (const QZVDKException& e) {
    EXPECT_EQ(RValue_GetKind(&e.value), kValueNumber);
    EXPECT_EQ(e.value.real, 5.0);
  }
  EXPECT_FALSE(JS_IsExceptionPending());

  const char* lines[] = {"x"};
  RValue structValue{};
  Exception_MakeStruct(&structValue, "m", "l", "s", 0, lines, 1);
  try {
    JS_Throw(&structValue);
    ADD_FAILURE() << "nothing thrown";
  } catch (const QZVDKException& e) {
    // The struct that arrives is the very object that was thrown, neither copied nor wrapped.
    EXPECT_EQ(e.value.obj, structValue.obj);
  }
  EXPECT_TRUE(g_raised.empty());
}

// Fixed answers for the interpreter hooks, which the next test combines as "running" but "no
// handler found".
bool Yes() { return true; }
bool No() { return false; }

TEST_F(ObjectRuntimeTest, InterpreterRunWithoutHandlerRaisesTheValueText) {
  JSInterpreterHooks hooks;
  hooks.isRunning = Yes;
  hooks.unwindToHandler = No;
  JS_SetInterpreterHooks(hooks);

  RValue number = Num(1.5);
  // No C++ exception leaves here: the error observer only records the text and JS_Throw returns,
  // so the test goes straight on.
  JS_Throw(&number);
  QZObjectBase* error = NewRooted();
  RValue callstack = Str("at line 4");
  // For a struct with this member the raised text has two parts: the struct's own text, then the
  // call stack on a line of its own.
  error->AddRValue("callstack", &callstack);
  RValue errorValue = Obj(error);
  JS_Throw(&errorValue);
  EXPECT_EQ(g_raised,
            (std::vector<std::string>{"Unable to find a handler for exception 1.5\n",
                                      "Unable to find a handler for exception { callstack : \"at line 4\" }\n"
                                      "at line 4\n"}));
  EXPECT_FALSE(JS_IsExceptionPending());

  // An exception struct is rethrown as the engine exception even then.
  const char* lines[] = {"x"};
  RValue structValue{};
  Exception_MakeStruct(&structValue, "m", "l", "s", 0, lines, 1);
  EXPECT_THROW(JS_Throw(&structValue), QZVDKException);
}

TEST_F(ObjectRuntimeTest, UncaughtThrownNumberReachesTheTopLevelAsItsText) {
  // In this style gtest starts the test program again for the child process, which runs this test
  // from the beginning, instead of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StderrConsole stderrConsole;
  g_pReleaseConsole = &stderrConsole;
  RValue number = Num(1.5);
  EXPECT_EXIT(
      {
        try {
          JS_Throw(&number);
        } catch (const QZVDKException& e) {
          // Expected to end the child process with exit code 1 after printing. If it returned, the
          // death test would fail.
          Exception_Unhandled(&e.value);
        }
      },
      testing::ExitedWithCode(1), "^ERROR!!! :: 1.5\n\n$");
  // The console is a local object, so the global pointer is set back before it is destroyed.
  g_pReleaseConsole = &quiet_;
}

TEST_F(ObjectRuntimeTest, CompiledTryCatchFinallyAcrossTwoFrames) {
  RValue text = Str("boom");
  RValue* args[1] = {&text};
  RValue result = Undef();
  // The value passes from the thrower's frame into this script's catch block and goes no further,
  // so the call returns normally although something was thrown.
  CatcherScript(a_, b_, result, 1, args);

  EXPECT_TRUE(g_try.caught);
  EXPECT_FALSE(g_afterThrow);
  EXPECT_TRUE(g_try.headIsCatcher);  // the thrower's entry is gone
  EXPECT_EQ(g_try.depthInCatch, 0);  // the unhook ran before the catch code
  EXPECT_EQ(g_try.pending, "boom");
  EXPECT_TRUE(g_try.finallyRan);
  EXPECT_FALSE(g_try.pendingInFinally);  // the catch finished it
  EXPECT_EQ(CallStack_Head(), nullptr);
  EXPECT_EQ(Error_TryDepth(), 0);
  EXPECT_FALSE(JS_IsExceptionPending());
  EXPECT_EQ(text.str->refCount.load(), 1);  // every argument block released its copy
  EXPECT_TRUE(g_raised.empty());
}

TEST_F(ObjectRuntimeTest, FinallyWithoutCatchThrowsTheValueOnToTheCaller) {
  RValue text = Str("boom");
  RValue* args[1] = {&text};
  RValue result = Undef();
  try {
    FinallyOnlyScript(a_, b_, result, 1, args);
    // Reached only if the finish_finally call in the script returned instead of throwing the value
    // on.
    ADD_FAILURE() << "nothing thrown";
  } catch (const QZVDKException& e) {
    EXPECT_STREQ(RValue_GetStringOrEmpty(&e.value), "boom");
  }
  EXPECT_TRUE(g_try.finallyRan);
  // The value was still pending while the finally block ran. The checks below show that the
  // pending state, the try depth and the call stack are all cleared once it has left the script.
  EXPECT_TRUE(g_try.pendingInFinally);
  EXPECT_EQ(CallStack_Head(), nullptr);
  EXPECT_EQ(Error_TryDepth(), 0);
  EXPECT_FALSE(JS_IsExceptionPending());
  EXPECT_EQ(text.str->refCount.load(), 1);
}

// ---------------------------------------------------------------------------
// The unhandled-exception handler
// ---------------------------------------------------------------------------

TEST_F(ObjectRuntimeTest, UnhandledHandlerIsStoredAsARootAndReturnsThePrevious) {
  RValue first = Function(ReturnFive);
  RValue result = Undef();
  F_ExceptionUnhandledHandler(result, a_, b_, 1, &first);
  // There was no handler before, so the previous one is reported as undefined.
  EXPECT_EQ(RValue_GetKind(&result), kValueUndefined);
  EXPECT_EQ(g_UnhandledExceptionHandler.obj, first.obj);

  RValue byIndex = Num(0);  // built-in 0 becomes a function object
  F_ExceptionUnhandledHandler(result, a_, b_, 1, &byIndex);
  EXPECT_EQ(result.obj, first.obj);
  ASSERT_NE(Method_FromValue(&g_UnhandledExceptionHandler), nullptr);
  EXPECT_NE(g_UnhandledExceptionHandler.obj, first.obj);
  // Only the handler keeps it: it survives a full collection.
  QZObjectBase* handler = g_UnhandledExceptionHandler.obj;
  GC_Collect();
  EXPECT_EQ(Method_FromValue(&g_UnhandledExceptionHandler), handler);
  // The object is looked at again after the collection to see that it is still a method object,
  // not just that the pointer has kept its value.
  EXPECT_EQ(handler->kind, kObjKindMethod);

  const struct {
    const char* name;
    RValue value;
    const char* raised;
  } refused[] = {
      {"bad index", Num(-5), "attempting to call invalid function with script index -5"},
      {"struct", Obj(AsObject(a_)), "argument needs to be callable"},
      {"string", Str("f"), "argument needs to be callable"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    g_raised.clear();
    RValue value = c.value;
    F_ExceptionUnhandledHandler(result, a_, b_, 1, &value);
    EXPECT_EQ(g_raised, std::vector<std::string>{c.raised});
    // A refused argument must leave the stored handler as it was, so a wrong call does not lose
    // the one in use.
    EXPECT_EQ(g_UnhandledExceptionHandler.obj, handler);
  }
  RValue undefined = Undef();
  // Undefined is accepted and clears the handler. It also keeps the global from pointing at an
  // object of this test's collector world once that is gone.
  F_ExceptionUnhandledHandler(result, a_, b_, 1, &undefined);
  EXPECT_EQ(RValue_GetKind(&g_UnhandledExceptionHandler), kValueUndefined);
  RValue_Free(&result);
}

}  // namespace
