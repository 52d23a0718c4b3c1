/*
 * Follows calls between script routines, built-ins, method values, code units, extensions and
 * with-loops, and checks what is left after one fails. The test routines write what they received
 * into file globals, and raised errors collect in a list; a test makes a call and compares these.
 * The fixture registers built-ins, installs hooks, registers a table of compiled routines and
 * loads a small data file that matches it, in that order. Built-ins are then named by small
 * numbers and scripts by 100000 plus their index. Much of this state is shared by the process, so
 * teardown resets it.
 */
#include "core/call.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdarg>
#include <functional>
#include <cstdio>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/code.h"
#include "core/compiled_module_fixture.h"
#include "core/error.h"
#include "core/exception.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "core/method.h"
#include "core/object.h"
#include "core/object_runtime.h"
#include "core/ref_kind.h"
#include "core/script.h"
#include "core/with_loop.h"
#include "base/console.h"
#include "runner/error_report.h"
#include "base/game_state.h"
#include "base/thread_check.h"
#include "support/test_values.h"

namespace {

using namespace testvalues;

// The texts in the order raised. Outside a script try block a raise returns to its caller, so a
// single call can leave two.
std::vector<std::string> g_raised;
void ObserveError(const char* text) { g_raised.emplace_back(text); }

// Packs the kind into the high 32 bits and the index into the low 32. The index passes through
// uint32_t so that a negative one does not spread its sign bits over the kind: index -1 fills just
// the low half.
RValue Ref(int32_t refKind, int32_t index) {
  RValue v{};
  v.i64 = static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(refKind)) << 32 |
                               static_cast<uint32_t>(index));
  v.kind = kValueRef;
  return v;
}

// ---------------------------------------------------------------------------
// What the compiled routines and built-ins of the tests saw
// ---------------------------------------------------------------------------

struct Seen {
  // The count starts at -1, which tells "no call" from a call with 0 arguments. The event routine
  // also records -1, so its test checks the number of calls as well.
  int calls = 0;
  CInstance* self = nullptr;
  CInstance* other = nullptr;
  int argc = -1;
  double firstArgument = 0.0;
  const char* currentBuiltin = nullptr;
};
Seen g_seen;

void Record(CInstance* self, CInstance* other, int argc, double first) {
  ++g_seen.calls;
  g_seen.self = self;
  g_seen.other = other;
  g_seen.argc = argc;
  g_seen.firstArgument = first;
  // This has to be read during the call, because the caller's built-in is current again once
  // Builtin_Call returns.
  g_seen.currentBuiltin = g_pCurrentBuiltin != nullptr ? g_pCurrentBuiltin->name : nullptr;
}

// Takes up indexes 0 to 4, so that the probe lands on 5. Its -1 would show in a test's result if
// an index were off by one.
void OtherBuiltin(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { RValue_SetReal(&result, -1.0); }
// Built-in 5: the first argument times ten.
void ProbeBuiltin(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  // A built-in gets its arguments as one block of values, while the script routines below get an
  // array of pointers to values.
  Record(self, other, argc, argc > 0 ? args[0].real : 0.0);
  RValue_SetReal(&result, argc > 0 ? args[0].real * 10.0 : 0.0);
}
// Must match the order of the Function_Add calls in SetUp: five fillers come first, so the probe
// is the sixth entry.
constexpr int32_t kProbeBuiltin = 5;

// Built-in 6, registered with two arguments: reads both without looking at
// argc, as the math built-ins do.
std::vector<uint32_t> g_readsTwoKinds;
void ReadsTwoBuiltin(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // Both slots are read even for a count of 0, so a caller that does not pad the block to two
  // values makes this read past its end. Count and kinds go into one vector so that a test can
  // compare them at once.
  g_readsTwoKinds = {static_cast<uint32_t>(argc), static_cast<uint32_t>(RValue_GetKind(&args[0])),
                     static_cast<uint32_t>(RValue_GetKind(&args[1]))};
  RValue_SetReal(&result, 2.0);
}
constexpr int32_t kReadsTwoBuiltin = 6;
// Built-in 7: the same routine taking any number of arguments.
constexpr int32_t kReadsAnyBuiltin = 7;

// vdk_Script_probe: the first argument plus one.
RValue& ProbeScript(CInstance* self, CInstance* other, RValue& result, int argc, RValue** args) {
  Record(self, other, argc, argc > 0 ? args[0]->real : 0.0);
  // The -1 marks a call without arguments; an argument of 0 would give 1.
  RValue_SetReal(&result, argc > 0 ? args[0]->real + 1.0 : -1.0);
  return result;
}
// vdk_Script_point: a constructor.
RValue& PointConstructor(CInstance* self, CInstance*, RValue& result, int, RValue**) {
  // The id must stay 100000 plus this routine's index in the function table. Constructor_Enter
  // raises an error when no permission to construct is in force; otherwise the object gets this
  // struct as its prototype.
  Constructor_Enter(reinterpret_cast<QZObjectBase*>(self), Script_GetStaticStruct(100001));
  return result;
}
// vdk_Object_obj_main_Step_0: an event.
void StepEvent(CInstance* self, CInstance* other) { Record(self, other, -1, 0.0); }

// vdk_Script_inner (a): two declared arguments; fails on line 5 inside the
// caller's try block.
int32_t g_innerArgumentCount = 0;
RValue& InnerScript(CInstance*, CInstance*, RValue& result, int argc, RValue** args) {
  CallStackScope frame("vdk_Script_inner");
  // Pads the single argument from the outer script to the two declared. This block and the frame
  // above are locals, so the throw out of Error_Raise releases both while unwinding.
  ScriptArgs arguments(argc, 2, args);
  g_innerArgumentCount = arguments.count;
  frame.entry.line = 4;
  Error_Raise("inner failed");
  return result;
}

// What the catch block of vdk_Script_outer found.
struct CaughtState {
  // Filled inside the catch block, while the outer routine's frame and arguments still exist;
  // after it returns, these facts could no longer be observed.
  bool caught = false;
  bool headIsOuter = false;
  int32_t tryDepth = -1;
  int32_t textReferences = 0;  // references of the argument text
  std::string message;
  std::vector<std::string> stack;
};
CaughtState g_caught;

// vdk_Script_outer (s): calls inner (s) in a try block and catches its error.
RValue& OuterScript(CInstance* self, CInstance* other, RValue& result, int argc, RValue** args) {
  CallStackScope frame("vdk_Script_outer");
  ScriptArgs arguments(argc, 1, args);
  frame.entry.line = 2;
  try {
    // While this scope lives, a raise on the main thread throws instead of being reported. It ends
    // during unwinding, before the catch block runs, which is why the try depth found there is 0.
    JSTryScope tryBlock(nullptr, nullptr);
    RValue innerResult = Undef();
    // Passes on the outer block's own slot. While the inner routine runs, the text is held by the
    // caller, the outer block and the inner block; in the catch block two of these remain.
    RValue* innerArgs[1] = {arguments.slots[0]};
    InnerScript(self, other, innerResult, 1, innerArgs);
  } catch (QZVDKException& e) {
    g_caught.caught = true;
    g_caught.headIsOuter = CallStack_Head() == &frame.entry;
    g_caught.tryDepth = Error_TryDepth();
    g_caught.textReferences = arguments.slots[0]->str->refCount.load();
    const RValue* message = e.value.obj->FindMember("message");
    g_caught.message = message != nullptr ? RValue_GetStringOrEmpty(message) : "";
    const RValue* stack = e.value.obj->FindMember("stacktrace");
    // The null check sits in the loop condition, so an exception without a stack trace leaves the
    // list empty and the comparison in the test fails cleanly.
    for (int32_t i = 0; stack != nullptr && i < stack->arr->length; ++i) {
      g_caught.stack.emplace_back(RValue_GetStringOrEmpty(&stack->arr->items[i]));
    }
  }
  return result;
}

// vdk_Script_handler (e): the unhandled-exception handler; exits with 7.
RValue& HandlerScript(CInstance*, CInstance*, RValue& result, int, RValue**) {
  RValue_SetReal(&result, 7.0);
  return result;
}

// vdk_Script_recurse: calls itself, by id or through a script reference, until
// the call fails; records how deep it got and how much stack a level takes.
enum class RecurseBy { Id, Reference };
// The last level to be entered leaves its values here, since the call that is refused does not
// reach the routine and so cannot overwrite them.
struct Recursion {
  RecurseBy by = RecurseBy::Id;
  int32_t levels = 0;
  int32_t deepestCount = 0;     // CallDepth_Current at the deepest level
  uintptr_t firstFrame = 0;     // a local's address at level 1
  uintptr_t deepestFrame = 0;   // and at the deepest level
};
Recursion g_recursion;
RValue& RecurseScript(CInstance* self, CInstance* other, RValue& result, int, RValue**) {
  CallStackScope frame("vdk_Script_recurse");
  // Taking the address of a volatile local gives a position on the stack for this level, from
  // which the test works out how much stack the levels used.
  volatile char marker = 0;
  const auto here = reinterpret_cast<uintptr_t>(&marker);
  if (++g_recursion.levels == 1) g_recursion.firstFrame = here;
  g_recursion.deepestFrame = here;
  g_recursion.deepestCount = CallDepth_Current();
  if (g_recursion.by == RecurseBy::Id) {
    RValue inner = Undef();
    // 100006 is 100000 plus this routine's index 6 in the function table. Reordering the table
    // means changing it here, in the reference below and in the two recursion tests.
    Script_CallById(100006, self, other, 0, &inner, nullptr);
    RValue_Free(&inner);
  } else {
    RValue callee = Ref(kRefScript, 100006);
    RValue inner = Undef();
    Method_Invoke(self, other, inner, 0, callee, nullptr);
    RValue_Free(&inner);
  }
  return result;
}

// Table index = script index = code index; 2 is no script.
CompiledFuncEntry g_functions[] = {
    {"vdk_Script_probe", ProbeScript, nullptr},
    {"vdk_Script_point", PointConstructor, nullptr},
    {"vdk_Object_obj_main_Step_0", CompiledFunc_Event(StepEvent), nullptr},
    {"vdk_Script_outer", OuterScript, nullptr},
    {"vdk_Script_inner", InnerScript, nullptr},
    {"vdk_Script_handler", HandlerScript, nullptr},
    {"vdk_Script_recurse", RecurseScript, nullptr},
    {nullptr, nullptr, nullptr},
};
constexpr int32_t kProbeIndex = 0;
constexpr int32_t kPointIndex = 1;
// The data file has a gap at this index, so the event is reachable as a code unit but not as a
// script.
constexpr int32_t kStepIndex = 2;
CallStackEntry* g_head = nullptr;
const CompiledModuleSource kModule{nullptr, 0, nullptr, nullptr, g_functions, &g_head, nullptr, 0};

// Adds scripts in the order of the function table, so that script index, code index and table
// index agree. The gap stands where the event is; without it, each later script would move down by
// one and no longer match its routine.
packer::DataFile MakeDataFile() {
  packer::DataFile file;
  file.AddScript("vdk_Script_probe", 0);
  // The code index is 1; the added bit marks the script as a constructor, which method values made
  // from it then show in their flags.
  file.AddScript("vdk_Script_point", 1 | kCodeIdConstructorBit);
  file.AddScriptGap();
  file.AddScript("vdk_Script_outer", 3);
  file.AddScript("vdk_Script_inner", 4);
  file.AddScript("vdk_Script_handler", 5);
  file.AddScript("vdk_Script_recurse", 6);
  // Makes Script_Prepare run the probe once, which the fixture keeps for the test of global
  // initialisation.
  file.AddGlobalInit(kProbeIndex);
  file.AddChunk("SCPT");
  file.AddChunk("GLOB");
  file.AddChunk("STRG");
  return file;
}

// ---------------------------------------------------------------------------
// Fixture: a collector world, the built-ins, the scripts of the module above
// ---------------------------------------------------------------------------

class CallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GC_SetMultithreaded(false);
    GC_Reset();
    // The global struct goes straight into the oldest generation, and the setting returns to 0
    // afterwards so that objects made by the tests start young.
    GC_SetAllocGeneration(kGCOldestGeneration);
    global_ = QZObjectBase::Alloc(0, kValueUnset, kObjKindEngineStruct);
    GC_InitRoots(global_);
    GC_SetAllocGeneration(0);

    savedRelease_ = g_pReleaseConsole;
    savedDebug_ = g_pDebugConsole;
    g_pReleaseConsole = &quiet_;
    g_pDebugConsole = &quiet_;
    g_raised.clear();
    Error_SetObserver(ObserveError);
    g_seen = Seen{};

    // The table must be empty here: the first built-in added has to get index 0 for the fixed
    // numbers 5, 6 and 7 to hold.
    Function_FreeTable();
    const char* names[] = {"b0", "b1", "b2", "b3", "b4"};
    for (const char* name : names) Function_Add(name, OtherBuiltin, 0, 0);
    Function_Add("probe", ProbeBuiltin, 1, 0);  // kProbeBuiltin
    Function_Add("reads_two", ReadsTwoBuiltin, 2, 0);  // kReadsTwoBuiltin
    Function_Add("reads_any", ReadsTwoBuiltin, -1, 0);  // kReadsAnyBuiltin
    // Comes after the fixed entries so that whatever it adds cannot shift their numbers. Tests
    // find such a built-in by name instead.
    Call_RegisterBuiltins();

    ObjectRuntime_Install();
    Method_InstallHooks();
    Call_Init();
    Method_SetBoundOtherSwitch(true);

    Code_SetCompiledMode(true);
    CompiledModule_Register(&kModule);
    // A failed assertion here ends SetUp and skips the test body, but TearDown still runs and has
    // to cope with a fixture that is half built.
    ASSERT_TRUE(CompiledModule_Init(&desc_));
    const packer::PackResult packed = MakeDataFile().Build();
    ASSERT_TRUE(packed.Ok()) << packed.error;
    image_ = packed.image;
    const fixture::ChunkBody glob = fixture::FindChunk(image_, "GLOB");
    // The list of initialisers has to be loaded before Script_Prepare, which runs them. The image
    // is a member so that it outlives the scripts loaded from it.
    Script_LoadGlobalInits(glob.body, glob.size);
    const fixture::ChunkBody scripts = fixture::FindChunk(image_, "SCPT");
    Script_Init();
    Script_Load(scripts.body, scripts.size, image_.data(), static_cast<uint32_t>(image_.size()));
    ASSERT_TRUE(Script_Prepare());  // runs the probe as global initialisation
    // Keeps what the probe saw during preparation, then starts the record afresh; otherwise each
    // test would begin with one call already counted.
    globalInit_ = g_seen;
    g_seen = Seen{};

    a_ = AsInstance(NewStruct());
    b_ = AsInstance(NewStruct());
  }

  void TearDown() override {
    for (CCode* code : units_) delete code;
    Call_Shutdown();
    Script_Free();
    Code_Shutdown();
    CompiledModule_Forget();
    CompiledModule_Register(nullptr);
    // Empty hook sets and null handlers take out what SetUp or a single test installed, so that
    // later tests do not call into this fixture's routines.
    Script_SetRuntimeHooks(ScriptRuntimeHooks{});
    Exception_SetHandlerCall(nullptr);
    WithLoop_SetSources(WithLoopSources{});
    Extension_SetCallHooks(ExtensionCallHooks{});
    Code_SetExecutionEnabled(true);
    Function_FreeTable();
    Error_SetObserver(nullptr);
    ErrorReport_Reset();
    // The recursion test outside a try leaves an abort request here, and the code unit test leaves
    // execution switched off. Both are reset so that they do not reach the next test.
    g_PendingRoomChange = kRoomChangeNone;
    g_pReleaseConsole = savedRelease_;
    g_pDebugConsole = savedDebug_;
    GC_Shutdown();
    // The final collection runs while the object hooks are still installed; they are cleared only
    // after the collector has been reset.
    GC_Update(kGCOldestGeneration);
    GC_Reset();
    Object_SetRuntimeHooks(ObjectRuntimeHooks{});
    GC_SetMultithreaded(true);
  }

  // A struct kept alive as a root for the test.
  QZObjectBase* NewStruct() {
    QZObjectBase* object = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
    GC_AddRoot(object);
    return object;
  }
  // The fixture owns the unit and deletes it in TearDown, so a test may hold the pointer but must
  // not delete it.
  CCode* NewUnit(uint32_t codeId, int32_t constructionKind) {
    units_.push_back(new CCode(codeId, constructionKind));
    return units_.back();
  }

  QZObjectBase* global_ = nullptr;
  Seen globalInit_;         // what the global initialisation saw
  CInstance* a_ = nullptr;  // the caller's self
  CInstance* b_ = nullptr;  // the caller's other
  DummyConsole quiet_;
  tagIConsole* savedRelease_ = nullptr;
  tagIConsole* savedDebug_ = nullptr;
  CompiledModuleDesc desc_{};
  std::vector<uint8_t> image_;
  std::vector<CCode*> units_;
};

const char* const kNotMethod = "argument is not a method, unable to call";

// ------------------------------------------------------------ Method_Invoke

TEST_F(CallTest, InvokeByFunctionIndexCallsTheBuiltinOrScriptUnbound) {
  // The result tells which routine was reached: the built-in turns 4 into 40, the script turns it
  // into 5. Self and other must arrive unchanged, since none of these callees is bound to an
  // object.
  const struct {
    const char* name;
    RValue callee;
    double expected;  // result for the argument 4
  } cases[] = {
      {"number naming a built-in", Num(kProbeBuiltin), 40.0},
      {"int32 naming a script", [] { RValue v{}; RValue_FromInt32(&v, 100000 + kProbeIndex); return v; }(), 5.0},
      {"script reference", Ref(kRefScript, 100000 + kProbeIndex), 5.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_seen = Seen{};
    RValue argument = Num(4.0);
    RValue* args[1] = {&argument};
    RValue result = Undef();
    Method_Invoke(a_, b_, result, 1, c.callee, args);
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.self, a_);
    EXPECT_EQ(g_seen.other, b_);
    EXPECT_EQ(g_seen.argc, 1);
    // The kind is asserted first, because the real field has a meaning only when the value holds a
    // number.
    ASSERT_EQ(RValue_GetKind(&result), kValueNumber);
    EXPECT_EQ(result.real, c.expected);
  }
  EXPECT_TRUE(g_raised.empty());
}

TEST_F(CallTest, InvokeRefusesWhatIsNotCallableAndLeavesTheResult) {
  RValue text{};
  // The text is the name of a registered built-in, to show that a callee given as text is not
  // looked up by name.
  RValue_CreateString(&text, "probe");
  // A number that names nothing raises twice: once from the lookup and once from the refusal. The
  // other callees raise only the refusal. Index 9 fits this test only while the table of built-ins
  // ends before it; eight come from the fixture itself.
  const struct {
    const char* name;
    RValue callee;
    std::vector<std::string> raised;
  } cases[] = {
      {"negative index", Num(-1), {"attempting to call invalid function with script index -1", kNotMethod}},
      {"index past the built-ins", Num(9), {"attempting to call invalid function with script index 9", kNotMethod}},
      {"missing script", Num(100002), {"attempting to call invalid function with script index 100002", kNotMethod}},
      {"reference of another kind", Ref(kRefSprite, kProbeBuiltin), {kNotMethod}},
      {"text", text, {kNotMethod}},
      {"plain struct", Obj(reinterpret_cast<QZObjectBase*>(a_)), {kNotMethod}},
      {"undefined", Undef(), {kNotMethod}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_raised.clear();
    // The 42 is a marker: if a refused call wrote any result, even undefined, the check below
    // would fail.
    RValue result = Num(42.0);
    Method_Invoke(a_, b_, result, 0, c.callee, nullptr);
    EXPECT_EQ(g_raised, c.raised);
    EXPECT_EQ(result.real, 42.0);
    EXPECT_EQ(g_seen.calls, 0);
  }
  RValue_Free(&text);
}

TEST_F(CallTest, BoundMethodRunsOnItsObjectWithOtherChosenByTheSwitch) {
  QZObjectBase* bound = NewStruct();
  RValue boundMethod{}, unboundMethod{};
  Method_CreateFromFunction(&boundMethod, ProbeScript, bound);
  Method_CreateFromFunction(&unboundMethod, ProbeScript, nullptr);
  // The values are plain locals, so the method objects are registered as roots to keep them from
  // being collected during the test.
  GC_AddRoot(boundMethod.obj);
  GC_AddRoot(unboundMethod.obj);
  // With the switch on, a bound method sees the caller's self as its other; with it off, the
  // caller's other. An unbound method keeps the caller's pair even with the switch on.
  const struct {
    const char* name;
    const RValue* method;
    bool otherSwitch;
    CInstance* self;
    CInstance* other;
  } cases[] = {
      {"bound, switch on", &boundMethod, true, AsInstance(bound), a_},
      {"bound, switch off", &boundMethod, false, AsInstance(bound), b_},
      {"unbound, switch on", &unboundMethod, true, a_, b_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Method_SetBoundOtherSwitch(c.otherSwitch);
    g_seen = Seen{};
    RValue result = Undef();
    RValue argument = Num(1.0);
    RValue* args[1] = {&argument};
    Method_Invoke(a_, b_, result, 1, *c.method, args);
    EXPECT_EQ(g_seen.self, c.self);
    EXPECT_EQ(g_seen.other, c.other);
    EXPECT_EQ(result.real, 2.0);
  }
}

// ------------------------------------------------------------ Builtin_Call

TEST_F(CallTest, BuiltinCallBorrowsArgumentsAndScopesTheCurrentBuiltin) {
  BuiltinFunction* outer = &g_BuiltinFunctions[0];
  // Pretends that a built-in is already running, so that the call below is nested and has
  // something to restore.
  g_pCurrentBuiltin = outer;
  RValue text{};
  RValue_CreateString(&text, "kept");
  RValue first = Num(3.0);
  RValue* args[2] = {&first, &text};
  RValue result{};
  // The result begins as a text, so the call has to replace a value of another kind that holds a
  // string.
  RValue_CreateString(&result, "old result");

  // Two arguments go to a built-in registered with one. The extra one is passed on and counted,
  // and the first gives 3 times ten.
  Builtin_Call(a_, b_, result, 2, kProbeBuiltin, args);
  EXPECT_STREQ(g_seen.currentBuiltin, "probe");
  EXPECT_EQ(g_seen.argc, 2);
  EXPECT_EQ(g_seen.self, a_);
  EXPECT_EQ(result.real, 30.0);
  EXPECT_EQ(g_pCurrentBuiltin, outer) << "the caller's built-in is current again";
  EXPECT_EQ(text.str->refCount.load(), 1) << "arguments are borrowed, not copied";

  // An index that failed to bind calls nothing and leaves undefined.
  Builtin_Call(a_, b_, result, 0, -1, nullptr);
  EXPECT_EQ(RValue_GetKind(&result), kValueUndefined);
  // Still the one call from above: the index -1 reached no routine.
  EXPECT_EQ(g_seen.calls, 1);
  g_pCurrentBuiltin = nullptr;
  RValue_Free(&text);
}

TEST_F(CallTest, EveryBuiltinPathPadsToTheRegisteredCount) {
  // The first number is the argument count the built-in was told, the other two are the kinds in
  // its slots. Padded means told 2 although nothing was given, with both slots undefined.
  const std::vector<uint32_t> padded = {2u, kValueUndefined, kValueUndefined};
  RValue one = Num(1.0);
  // Some cases pass this block with a count of 0. The number in it must then be ignored, so the
  // first slot has to read as undefined.
  RValue* oneArg[1] = {&one};
  struct Case {
    const char* name;
    int argc;
    std::function<void(RValue&, int)> call;
    std::vector<uint32_t> seen;
  } cases[] = {
      {"Builtin_Call", 0, [&](RValue& r, int n) { Builtin_Call(a_, b_, r, n, kReadsTwoBuiltin, oneArg); }, padded},
      {"Builtin_Call with one", 1, [&](RValue& r, int n) { Builtin_Call(a_, b_, r, n, kReadsTwoBuiltin, oneArg); },
       {2u, kValueNumber, kValueUndefined}},
      {"Method_Invoke by index", 0,
       [&](RValue& r, int n) { Method_Invoke(a_, b_, r, n, Num(kReadsTwoBuiltin), nullptr); }, padded},
      {"method value", 0,
       [&](RValue& r, int n) {
         // The method value is made for this call alone and released after it, so this path leaves
         // nothing behind for the next case.
         RValue method = Undef();
         Method_FromFunctionIndex(&method, kReadsTwoBuiltin);
         Method_Call(a_, &r, &method, n, nullptr);
         RValue_Free(&method);
       },
       padded},
      {"Script_CallById", 0,
       [&](RValue& r, int n) { Script_CallById(kReadsTwoBuiltin, a_, b_, n, &r, nullptr); }, padded},
      // One taking any number is told what was given, its block still padded.
      {"any: Builtin_Call", 0, [&](RValue& r, int n) { Builtin_Call(a_, b_, r, n, kReadsAnyBuiltin, oneArg); },
       {0u, kValueUndefined, kValueUndefined}},
      {"any: Method_Invoke by index", 1,
       [&](RValue& r, int n) { Method_Invoke(a_, b_, r, n, Num(kReadsAnyBuiltin), oneArg); },
       {1u, kValueNumber, kValueUndefined}},
      {"any: Script_CallById", 0,
       [&](RValue& r, int n) { Script_CallById(kReadsAnyBuiltin, a_, b_, n, &r, nullptr); },
       {0u, kValueUndefined, kValueUndefined}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so that a call which does not reach the built-in cannot pass on the record of the
    // case before.
    g_readsTwoKinds.clear();
    RValue result = Undef();
    c.call(result, c.argc);
    EXPECT_EQ(g_readsTwoKinds, c.seen);
    EXPECT_EQ(result.real, 2.0);
  }
  EXPECT_TRUE(g_raised.empty());
}

TEST_F(CallTest, ScriptCallByIdTakesANullResult) {
  RValue argument = Num(4.0);
  // Here the arguments are one block of values, not pointers, so the address of a single value
  // serves as a block of one.
  EXPECT_TRUE(Script_CallById(100000 + kProbeIndex, a_, b_, 1, nullptr, &argument));
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_TRUE(Script_CallById(kProbeBuiltin, a_, b_, 1, nullptr, &argument));
  EXPECT_EQ(g_seen.calls, 2);
}

// Runs f on a thread with the game's main-thread stack, marked as the main
// thread while it runs (errors inside script try blocks are thrown only there).
void OnGameStack(const std::function<void()>& f) {
  // Thread start takes a single untyped pointer. The job lives on this function's stack, which
  // works because the join below waits for the thread before returning.
  struct Job {
    const std::function<void()>* f;
  } job{&f};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kMainThreadStackBytes), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  Thread_MarkMain();
                  (*static_cast<Job*>(p)->f)();
                  return nullptr;
                },
                &job),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  // The other thread had taken over the mark of the main thread; this hands it back to the calling
  // one, on which the rest of the test runs.
  Thread_MarkMain();
}

TEST_F(CallTest, RunawayRecursionIsACatchableErrorOnEveryPath) {
  for (RecurseBy by : {RecurseBy::Id, RecurseBy::Reference}) {
    SCOPED_TRACE(by == RecurseBy::Id ? "by id" : "by reference");
    g_recursion = Recursion{};
    g_recursion.by = by;
    g_raised.clear();
    std::string caught;
    int32_t depthAfter = -1;
    bool stackRestored = false;
    OnGameStack([&] {
      CallStackEntry* head = CallStack_Head();
      try {
        // Turns the overflow error into an exception. It passes through every level on its way
        // out, so each frame and depth count has to be undone by a destructor.
        JSTryScope tryBlock(nullptr, nullptr);
        RValue result = Undef();
        Script_CallById(100006, a_, b_, 0, &result, nullptr);
      } catch (const QZVDKException& e) {
        caught = RValue_GetStringOrEmpty(e.value.obj->FindMember("message"));
      }
      depthAfter = CallDepth_Current();
      stackRestored = CallStack_Head() == head;
    });
    EXPECT_NE(caught.find("Call stack overflow"), std::string::npos) << caught;
    // The level at the limit is still entered, and the call after it is the one refused.
    EXPECT_EQ(g_recursion.deepestCount, kMaxCallDepth);
    EXPECT_EQ(depthAfter, 0);
    EXPECT_TRUE(stackRestored);
    // The limit must sit well inside the game's stack: the deepest path used
    // less than a quarter of it (this also holds under the sanitizers, where
    // frames are largest).
    const uintptr_t used = g_recursion.firstFrame - g_recursion.deepestFrame;
    EXPECT_LT(used, kMainThreadStackBytes / 4) << used / g_recursion.levels << " bytes a level";
    std::printf("[ info ] %zu bytes of stack a level\n", static_cast<size_t>(used / g_recursion.levels));
  }
}

TEST_F(CallTest, RunawayRecursionOutsideATryIsReportedAndUnwinds) {
  g_recursion = Recursion{};
  int32_t depthAfter = -1;
  OnGameStack([&] {
    RValue result = Undef();
    // Without a try scope the overflow is reported and the refused call simply returns. Each level
    // then returns in the normal way without calling again, so exactly one error is expected.
    Script_CallById(100006, a_, b_, 0, &result, nullptr);
    depthAfter = CallDepth_Current();
  });
  EXPECT_EQ(g_recursion.levels, kMaxCallDepth);
  EXPECT_EQ(depthAfter, 0);
  ASSERT_EQ(g_raised.size(), 1u);
  EXPECT_NE(g_raised[0].find("Call stack overflow"), std::string::npos);
  EXPECT_EQ(g_PendingRoomChange.load(), kRoomChangeAbort);
}

// ------------------------------------------------------------ Code_Execute

TEST_F(CallTest, ExecuteRunsCompiledUnitsInTheirFormAndConstants) {
  // A unit finds its routine through its code index, so these two run the probe script and the
  // step event from the function table.
  CCode* script = NewUnit(kProbeIndex, 0);
  CCode* event = NewUnit(kStepIndex, 0);
  RValue result = Undef();

  // Set beforehand to show that executing a unit clears an error left pending by something
  // earlier.
  Error_SetPending(true);
  EXPECT_TRUE(Code_Execute(a_, b_, script, &result, 0));
  EXPECT_FALSE(Error_IsPending()) << "a unit starts with no pending error";
  EXPECT_EQ(g_seen.argc, 0) << "script form, no arguments";
  // The probe gives -1 when it gets no argument.
  EXPECT_EQ(result.real, -1.0);

  g_seen = Seen{};
  EXPECT_TRUE(Code_ExecuteChecked(a_, b_, event, &result, 0));
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.argc, -1) << "event form";
  EXPECT_EQ(g_seen.self, a_);
  EXPECT_EQ(g_seen.other, b_);

  // Code index 9 lies outside the function table, so no routine could run for it. With
  // construction kind 2, the result is taken from the unit's stored value.
  CCode* constant = NewUnit(9, 2);
  RValue_SetReal(&constant->value, 12.5);
  EXPECT_TRUE(Code_ExecuteWithResult(a_, b_, constant, &result, 0));
  EXPECT_EQ(result.real, 12.5);

  Code_SetExecutionEnabled(false);
  g_seen = Seen{};
  // Execution reports success although it is switched off, so callers cannot learn from the return
  // value that nothing ran.
  EXPECT_TRUE(Code_Execute(a_, b_, script, &result, 0));
  EXPECT_EQ(g_seen.calls, 0) << "-oldexec runs nothing";
}

TEST_F(CallTest, ScriptPreparationRunsGlobalInitialisationThroughTheHooks) {
  EXPECT_EQ(globalInit_.calls, 1);
  // Global initialisation has no calling instance; the global struct serves as both self and
  // other.
  EXPECT_EQ(globalInit_.self, AsInstance(global_));
  EXPECT_EQ(globalInit_.other, AsInstance(global_));
  EXPECT_EQ(globalInit_.argc, 0);
}

// ------------------------------------------------------------ unwinding

TEST_F(CallTest, CaughtErrorRestoresCallStackAndReleasesArgumentBlocks) {
  g_caught = CaughtState{};
  RValue text{};
  RValue_CreateString(&text, "payload");
  RValue* args[1] = {&text};
  RValue result = Undef();

  // Called directly and not by id, so that the call stack holds just the two frames the test
  // expects.
  OuterScript(a_, b_, result, 1, args);

  ASSERT_TRUE(g_caught.caught);
  EXPECT_EQ(g_innerArgumentCount, 2) << "padded to the declared count";
  EXPECT_TRUE(g_caught.headIsOuter) << "the inner frame's entry is gone";
  EXPECT_EQ(g_caught.tryDepth, 0);
  EXPECT_EQ(g_caught.textReferences, 2) << "the caller's and the outer block's; the inner block is freed";
  EXPECT_EQ(g_caught.message, "inner failed");
  EXPECT_EQ(g_caught.stack, (std::vector<std::string>{"vdk_Script_inner (line 4)", "vdk_Script_outer (line 2)"}));
  EXPECT_EQ(CallStack_Head(), nullptr);
  EXPECT_EQ(text.str->refCount.load(), 1);
  RValue_Free(&text);
}

TEST_F(CallTest, UnhandledExceptionHandlerIsCalledAsAMethod) {
  // In this style the child process runs the test again from its start, instead of continuing from
  // a copy of a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Runner_SetGameEndSequence(nullptr);
  const int32_t handler = Script_LookupName("vdk_Script_handler");
  ASSERT_GE(handler, 0);
  RValue_Free(&g_UnhandledExceptionHandler);
  // The lookup returns a script index. It may be used on the function table because both follow
  // the same order.
  Method_CreateFromFunction(&g_UnhandledExceptionHandler, g_functions[handler].function, nullptr);
  GC_AddRoot(g_UnhandledExceptionHandler.obj);
  RValue thrown = Num(1.0);
  // The handler's return value 7 becomes the exit code. The exit happens in the child process, so
  // this test goes on afterwards.
  EXPECT_EXIT(Exception_Unhandled(&thrown), testing::ExitedWithCode(7), "");
  // Drops the global's reference to the method object before TearDown collects and resets the heap
  // that holds it.
  g_UnhandledExceptionHandler = Undef();
}

// ------------------------------------------------------------ debug_get_callstack

std::vector<std::string> CallstackTexts(const RValue& value) {
  std::vector<std::string> texts;
  // Anything but an array gives an empty list, which matches none of the expected lists, as each
  // of them has at least the closing entry.
  if (RValue_GetKind(&value) != kValueArray) return texts;
  for (int32_t i = 0; i < value.arr->length; ++i) {
    const RValue* item = &value.arr->items[i];
    // Numbers get a "#" in front, so that the closing 0 of a call stack cannot be confused with a
    // text. It becomes "#0.000000".
    texts.emplace_back(RValue_GetKind(item) == kValueString ? RValue_GetStringOrEmpty(item)
                                                             : "#" + std::to_string(item->real));
  }
  return texts;
}

TEST_F(CallTest, DebugGetCallstackListsInnermostFirstUpToTheLimit) {
  int32_t index = -1;
  ASSERT_TRUE(Function_Find("debug_get_callstack", &index));
  CallStackScope builtinFrame("show_message");
  // A line of -1 stands for a frame without a position: the name is listed alone, with no line
  // number after it.
  builtinFrame.entry.line = -1;
  CallStackScope outer("vdk_Script_outer");
  // Stored lines count from 0 and the built-in adds one: 6 is listed as 7, and 2 in the inner
  // frame as 3. The frames are opened outermost first, so the last one is the innermost.
  outer.entry.line = 6;
  CallStackScope inner("vdk_Script_inner");
  inner.entry.line = 2;

  // The list ends with the number 0, which the limit does not count: limit 1 gives one frame and
  // the 0, and a negative limit gives the 0 alone.
  const std::string zero = "#" + std::to_string(0.0);
  const struct {
    const char* name;
    int argc;
    double limit;
    std::vector<std::string> expected;
  } cases[] = {
      {"no limit", 0, 0, {"vdk_Script_inner:3", "vdk_Script_outer:7", "show_message", zero}},
      {"limit 1", 1, 1, {"vdk_Script_inner:3", zero}},
      {"limit 2", 1, 2, {"vdk_Script_inner:3", "vdk_Script_outer:7", zero}},
      {"negative limit", 1, -3, {zero}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RValue limit = Num(c.limit);
    RValue* args[1] = {&limit};
    RValue result = Undef();
    Builtin_Call(a_, b_, result, c.argc, index, args);
    EXPECT_EQ(CallstackTexts(result), c.expected);
    RValue_Free(&result);
  }
}

// ------------------------------------------------------------ constructors and statics

TEST_F(CallTest, ConstructorRefusesDirectCallsButNotNew) {
  QZObjectBase* statics = Script_GetStaticStruct(100000 + kPointIndex);
  ASSERT_NE(statics, nullptr);

  QZObjectBase* direct = NewStruct();
  RValue result = Undef();
  // No permission is in force here, so the routine raises; with no try block around it, it then
  // returns as usual and the test goes on.
  PointConstructor(AsInstance(direct), b_, result, 0, nullptr);
  EXPECT_EQ(g_raised, (std::vector<std::string>{
                          "calling a constructor directly - constructors should only be called using new\n"}));

  g_raised.clear();
  QZObjectBase* made = NewStruct();
  // Remembered so that the last check can show that the scope puts back the permission it found.
  const int32_t before = Constructor_GetPermission();
  {
    ConstructPermissionScope permission;
    PointConstructor(AsInstance(made), b_, result, 0, nullptr);
  }
  EXPECT_TRUE(g_raised.empty());
  EXPECT_EQ(made->prototype, statics);
  EXPECT_EQ(Constructor_GetPermission(), before);
}

TEST_F(CallTest, StaticStructsAreMadeOnceAndSharedWithMethodValues) {
  QZObjectBase* point = Script_GetStaticStruct(100000 + kPointIndex);
  ASSERT_NE(point, nullptr);
  EXPECT_EQ(Script_GetStaticStruct(100000 + kPointIndex), point);
  EXPECT_NE(Script_GetStaticStruct(100000 + kProbeIndex), point);
  // 99999 lies just below the range of script ids, and index 50 lies past both the scripts and the
  // code units of this fixture.
  EXPECT_EQ(Script_GetStaticStruct(99999), nullptr);
  EXPECT_EQ(Script_GetStaticStruct(100000 + 50), nullptr);

  // Without a script at that index, the code unit with it has the struct.
  CCode* event = NewUnit(kStepIndex, 0);
  QZObjectBase* eventStatics = Script_GetStaticStruct(100000 + kStepIndex);
  EXPECT_NE(eventStatics, nullptr);
  EXPECT_EQ(event->staticStruct, eventStatics);

  RValue constructor{}, plain{};
  Method_CreateFromFunction(&constructor, PointConstructor, nullptr);
  Method_CreateFromFunction(&plain, HandlerScript, nullptr);
  // The method was made from nothing but the routine's address. That was enough to find the
  // script, and with it the shared static struct, the constructor flag and the class name, which
  // is the script name without its "vdk_Script_" prefix.
  auto* method = static_cast<CScriptRef*>(constructor.obj);
  EXPECT_EQ(method->staticStruct, point);
  EXPECT_NE(method->flags & kObjFlagConstructor, 0);
  EXPECT_STREQ(point->className, "point");
  EXPECT_EQ(static_cast<CScriptRef*>(plain.obj)->flags & kObjFlagConstructor, 0);

  // A routine of no script makes a plain method.
  RValue loose{};
  // This routine is not in the module's function table, so no script and no static struct can be
  // found for it.
  Method_CreateFromFunction(&loose, fixture::Script_add_points, nullptr);
  EXPECT_EQ(static_cast<CScriptRef*>(loose.obj)->staticStruct, nullptr);

  QZObjectBase* named = NewStruct();
  Struct_SetClassNameOnce(named, "first");
  Struct_SetClassNameOnce(named, "second");
  EXPECT_STREQ(named->className, "first");
}

// ------------------------------------------------------------ extension calls

struct ExtensionSeen {
  int calls = 0;
  int32_t n = 0;
  int32_t textReferences = 0;
};
ExtensionSeen g_extensionSeen;

// Maps extension functions 1, 2 and 3 to kinds 0, 1 and 2, and anything else to -1. The test
// expects calls for kinds 0 and 2 only.
int32_t FakeKind(int32_t n) { return n == 1 ? 0 : n == 2 ? 1 : n == 3 ? 2 : -1; }
bool FakeCall(CInstance*, CInstance*, int32_t n, int32_t argc, RValue* args, RValue* result) {
  ++g_extensionSeen.calls;
  g_extensionSeen.n = n;
  // Reads the first argument as a text without checking its kind, so a test that uses this hook
  // has to pass a text first.
  g_extensionSeen.textReferences = argc > 0 ? args[0].str->refCount.load() : 0;
  RValue_SetReal(result, n);
  return true;
}

TEST_F(CallTest, ExtensionCallsRunOnlyForDllAndNativeKinds) {
  RValue text{};
  RValue_CreateString(&text, "file.txt");
  RValue* args[1] = {&text};
  RValue result = Undef();
  // Without the extension system every id names nothing.
  Extension_CallById(a_, b_, result, 1, 500001, args);
  EXPECT_EQ(RValue_GetKind(&result), kValueUndefined);

  Extension_SetCallHooks(ExtensionCallHooks{FakeKind, FakeCall});
  const struct {
    int32_t id;
    int calls;
  } cases[] = {{500001, 1}, {500002, 0}, {500003, 1}, {500004, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    g_extensionSeen = ExtensionSeen{};
    Extension_CallById(a_, b_, result, 1, c.id, args);
    EXPECT_EQ(g_extensionSeen.calls, c.calls);
    if (c.calls > 0) {
      EXPECT_EQ(g_extensionSeen.n, c.id - 500000);
      EXPECT_EQ(g_extensionSeen.textReferences, 2) << "the callee gets counted copies";
    }
    // Holds for the refused ids as well as for those that ran: the copies made for the callee are
    // released once the call is over.
    EXPECT_EQ(text.str->refCount.load(), 1);
  }
  RValue_Free(&text);
}

// ------------------------------------------------------------ with-loops

// The room and the objects of the with-loop tests.
struct World {
  std::vector<CInstance*> room;
  std::vector<CInstance*> objectList;  // object 1's list
  std::vector<CInstance*> changed;     // changed their object
};
World g_world;

// Visits in list order. The loop later runs from the last instance collected to the first, so
// expected visits are the reverse of these lists.
void VisitAll(const std::vector<CInstance*>& list, WithInstanceVisitor visit, void* context) {
  for (CInstance* instance : list) visit(instance, context);
}
// These entries are plain function pointers and cannot capture anything, so they reach the test's
// lists through the file global.
const WithLoopSources kSources{
    [](WithInstanceVisitor visit, void* context) { VisitAll(g_world.room, visit, context); },
    [](int32_t objectIndex, WithInstanceVisitor visit, void* context) {
      if (objectIndex == 1) VisitAll(g_world.objectList, visit, context);
    },
    [](WithInstanceVisitor visit, void* context) { VisitAll(g_world.changed, visit, context); },
    nullptr,
    [](CInstance* instance, int32_t objectIndex) { return instance->object_index == objectIndex; },
};

class WithLoopTest : public CallTest {
 protected:
  void SetUp() override {
    CallTest::SetUp();
    WithLoop_SetSources(kSources);
    for (int i = 0; i < 5; ++i) {
      // Instance 2 alone is of object 2, the rest are of object 1. The ids run from 100001 to
      // 100005, so instance i has id 100001 + i.
      const int32_t object = i == 2 ? 2 : 1;
      CInstance* instance = new CInstance(0.0f, 0.0f, 100001 + i, object, false);
      instance->instFlags |= kInstFlagActive;
      GC_AddRoot(instance);
      InstanceMap_Add(instance);
      inst_.push_back(instance);
    }
    inst_[3]->instFlags |= kInstFlagDeactivated;
    inst_[4]->instFlags &= ~kInstFlagActive;  // its Create event has not started
    g_world.room = inst_;
    // The deactivated instance 3 is listed on purpose: the source hands it over, and the loop has
    // to leave it out itself.
    g_world.objectList = {inst_[0], inst_[1], inst_[3]};
    g_world.changed = {};
  }
  void TearDown() override {
    // The instances leave the map before the base class tears down the collector that owns them,
    // so the map is not left with dead pointers.
    for (CInstance* instance : inst_) InstanceMap_Remove(instance);
    g_world = World{};
    CallTest::TearDown();
  }

  struct Run {
    int32_t count;
    std::vector<CInstance*> selves;  // self at each visit
    CInstance* firstOther;
    bool restored;
  };
  Run RunLoop(const RValue& target) {
    CInstance* self = a_;
    CInstance* other = b_;
    WithLoop loop;
    // Braced initialisers are evaluated from left to right, so "other" is read after
    // WithLoop_Begin has changed it. Reordering the fields of Run would change what is recorded.
    Run run{WithLoop_Begin(&loop, &self, &other, &target), {}, other, false};
    if (run.count > 0) {
      // Begin has already put the first instance into self, so the body runs once before the first
      // step to the next.
      do {
        run.selves.push_back(self);
      } while (WithLoop_Next(&loop, &self));
    }
    // Called for counts of 0 and -1 as well; self and other must be the caller's again in each
    // case.
    WithLoop_End(&loop, &self, &other);
    run.restored = self == a_ && other == b_;
    return run;
  }

  std::vector<CInstance*> inst_;
};

TEST_F(WithLoopTest, TargetsResolveToTheirVisits) {
  QZObjectBase* structure = NewStruct();
  RValue array{};
  array.arr = Array_Create();
  array.kind = kValueArray;
  // A count of -1 marks a target that stands for nobody, and 0 one that has no visits; in both,
  // "other" stays the caller's. Once a loop is entered, "other" becomes the caller's self. For
  // "all", instance 3 is deactivated and instance 4 not yet active, which leaves 2, 1 and 0.
  const struct {
    const char* name;
    RValue target;
    int32_t count;
    std::vector<CInstance*> selves;
    CInstance* firstOther;
    std::vector<std::string> raised;
  } cases[] = {
      {"struct", Obj(structure), 1, {AsInstance(structure)}, a_, {}},
      {"self", Num(-1), 1, {a_}, a_, {}},
      {"other", Num(-2), 1, {b_}, a_, {}},
      {"all, newest first, only live ones", Num(-3), 3, {inst_[2], inst_[1], inst_[0]}, a_, {}},
      {"object index skips a deactivated instance", Num(1), 2, {inst_[1], inst_[0]}, a_, {}},
      {"object without instances", Num(7), 0, {}, b_, {}},
      {"instance id", Num(100002), 1, {inst_[1]}, a_, {}},
      {"deactivated instance id", Num(100004), 0, {}, b_, {}},
      {"unknown instance id", Num(100099), 0, {}, b_, {}},
      {"noone", Num(-4), -1, {}, b_, {}},
      {"-9 counts as noone", Num(-9), -1, {}, b_, {}},
      {"-8", Num(-8), 0, {}, b_, {}},
      {"undefined", Undef(), -1, {}, b_, {}},
      {"array", array, 0, {}, b_, {"invalid with reference"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_raised.clear();
    const Run run = RunLoop(c.target);
    EXPECT_EQ(run.count, c.count);
    EXPECT_EQ(run.selves, c.selves);
    EXPECT_EQ(run.firstOther, c.firstOther);
    EXPECT_TRUE(run.restored);
    EXPECT_EQ(g_raised, c.raised);
  }
  RValue_Free(&array);
}

TEST_F(WithLoopTest, InstanceCollectedTwiceIsVisitedOnceAtItsLastPlace) {
  // Instance 0 changed its object to 1 this frame: met in the list and again
  // among the changed ones; instance 2 (object 2) changed too but is not of 1.
  g_world.changed = {inst_[0], inst_[2]};
  const Run run = RunLoop(Num(1));
  EXPECT_EQ(run.count, 2);
  // Collected in order are 0, 1 and then 0 again, with the deactivated 3 left out. The later place
  // of 0 counts, so the list is 1, 0 and is walked from its end.
  EXPECT_EQ(run.selves, (std::vector<CInstance*>{inst_[0], inst_[1]}));
  EXPECT_TRUE(WithList_IsEmpty());
}

TEST_F(WithLoopTest, CleanupFreesTheListWhenTheBodyThrows) {
  CInstance* self = a_;
  CInstance* other = b_;
  WithLoop loop;
  RValue all = Num(-3);
  try {
    ASSERT_EQ(WithLoop_Begin(&loop, &self, &other, &all), 3);
    // The throw skips any call to WithLoop_End, so this guard's destructor is what frees the list.
    // It has to be made after Begin, when there is a list to free.
    WithLoopGuard guard(&loop);
    throw QZVDKException(Num(1.0));
  } catch (QZVDKException&) {
  }
  EXPECT_EQ(loop.list, nullptr);
  // Stepping a loop whose list is gone ends it instead of reading the freed list.
  EXPECT_FALSE(WithLoop_Next(&loop, &self));
}

TEST_F(CallTest, LocalsContainerHasRoomAndNoPrototype) {
  EXPECT_EQ(VM_CreateLocals(0), nullptr);
  QZObjectBase* locals = VM_CreateLocals(4);
  ASSERT_NE(locals, nullptr);
  EXPECT_STREQ(locals->className, "Locals");
  EXPECT_EQ(locals->prototype, nullptr);
  // Checks for at least the requested room rather than an exact size, so a container that rounds
  // its capacity up passes too.
  EXPECT_GE(locals->memberHint, 4u);
  Profiler_ScopeEnd();  // no profiler: nothing to end, nothing to break
}

}  // namespace
