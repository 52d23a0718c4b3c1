// End-to-end check of the runtime core wired the way the runner wires it: the
// real allocator, object runtime, method values, call layer, variable access,
// built-in tables, collector and global save, driving a small compiled game
// module bound by name against a packer-built data file. Only subsystems the
// core does not contain (rooms, objects, graphics, interpreter, extensions)
// are absent. Each test exercises a path that crosses several modules, so that
// a hook left uninstalled or two modules disagreeing on a value shows here.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/arg_getters.h"
#include "core/array.h"
#include "core/builtin_variables.h"
#include "core/call.h"
#include "core/code.h"
#include "core/compiled_module.h"
#include "core/compiled_module_fixture.h"
#include "core/error.h"
#include "core/exception.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/global_save.h"
#include "core/instance.h"
#include "core/internal_builtins.h"
#include "core/memory_manager.h"
#include "core/method.h"
#include "core/object.h"
#include "core/object_runtime.h"
#include "core/runner_state.h"
#include "core/rvalue.h"
#include "core/script.h"
#include "core/value_convert.h"
#include "core/value_text.h"
#include "core/variable_access.h"
#include "core/variable_names.h"
#include "corelib/buffer.h"
#include "corelib/digest.h"
#include "corelib/math_builtins.h"
#include "packer/data_file.h"
#include "base/thread_check.h"

namespace {

// ---------------------------------------------------------------------------
// The game module: what its compiler would have emitted
// ---------------------------------------------------------------------------

CompiledVarRef var_player{"player", -1};
// The ids start at -1 and are set when the module is bound by name. Code reads the id at each
// call, so none of these may be used before StartRuntime has finished.
CompiledVarRef var_scores{"scores", -1};
CompiledVarRef var_scores_copy{"scores_copy", -1};
CompiledVarRef var_lives{"lives", -1};

// After start-up fn_make_player has to hold kFunctionIdScriptBase + 1, its place in the data
// file's script table. The order of the functions here, in g_functions and in that table therefore
// has to agree.
CompiledVarRef fn_init{"vdk_GlobalScript_game_init", 100000};
CompiledVarRef fn_make_player{"vdk_Script_make_player", 100001};
CompiledVarRef fn_build_scores{"vdk_Script_build_scores", 100002};
CompiledVarRef fn_double_it{"vdk_Script_double_it", 100003};
CompiledVarRef fn_best_doubled{"vdk_Script_best_doubled", 100004};
CompiledVarRef fn_safe_sqrt{"vdk_Script_safe_sqrt", 100005};
CompiledVarRef fn_make_temp{"vdk_Script_make_temp", 100006};
CompiledVarRef fn_edit_scores{"vdk_Script_edit_scores", 100007};

// Built-ins the module calls, known by name until binding fills in the index. They have to be
// registered before the module is bound.
CompiledPatchRef patch_new_object{"@@NewObject@@", 0};
CompiledPatchRef patch_new_array{"@@NewVDKArray@@", 0};
CompiledPatchRef patch_max{"max", 0};
CompiledPatchRef patch_sqrt{"sqrt", 0};
CompiledPatchRef patch_callstack{"debug_get_callstack", 0};

// Passed by address in kModule, so the runtime and this module share one list head.
CallStackEntry* g_callStackHead = nullptr;

// A compiled function's prologue and epilogue: its call-stack entry, and the
// array owner token set to its self for the arrays it makes and writes.
class Frame {
 public:
  Frame(const char* name, CInstance* self) : savedToken_(g_ArrayOwnerToken) {
    CallStack_Push(&entry_, name);
    // The token is the address of self, so calls with different selves count as different array
    // owners. The copy-on-write test depends on this.
    g_ArrayOwnerToken = static_cast<int64_t>(reinterpret_cast<intptr_t>(self));
  }
  // Undone in the reverse order of the constructor. As a destructor it also runs when an exception
  // leaves the function, so neither the token nor the entry outlasts the call.
  ~Frame() {
    g_ArrayOwnerToken = savedToken_;
    CallStack_Pop(&entry_);
  }
  // The call stack is given the address of entry_, so a copied Frame would pop an entry that was
  // never pushed.
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

 private:
  CallStackEntry entry_{};
  // The caller's token, put back on exit so that nested calls each return to their own owner.
  int64_t savedToken_;
};

// Calls built-in `patch` with the values as its arguments.
RValue& CallPatch(CInstance* self, CInstance* other, RValue& result, const CompiledPatchRef& patch,
                  std::vector<RValue*> args) {
  // Reads the index at the time of the call, so the patch must be bound by then. The vector holds
  // only pointers; the values stay with the caller.
  return Builtin_Call(self, other, result, static_cast<int>(args.size()), patch.index, args.data());
}

// Scoped RValue: released at the end of its scope.
struct Owned {
  // Starting from unset makes the release valid even when nothing was stored, for example when an
  // ASSERT leaves a test early.
  Owned() { RValue_MakeUnset(&v); }
  ~Owned() { RValue_Free(&v); }
  // Two copies of one value would release the same reference twice.
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  RValue v;
};

// global.lives = 3
RValue& GlobalScript_game_init(CInstance*, CInstance*, RValue& result, int, RValue**) {
  Owned lives;
  RValue_FromReal(&lives.v, 3.0);
  Variable_SetGlobal(var_lives.id, &lives.v, kArrayWholeValue);
  return result;
}

// global.player = { hp: 10, name: "bob" }; return global.player
RValue& Script_make_player(CInstance* self, CInstance* other, RValue& result, int, RValue**) {
  Frame frame("vdk_Script_make_player", self);
  Owned hpKey, hp, nameKey, name, created;
  RValue_CreateString(&hpKey.v, "hp");
  RValue_FromReal(&hp.v, 10.0);
  RValue_CreateString(&nameKey.v, "name");
  RValue_CreateString(&name.v, "bob");
  // Names and values alternate in the argument list: hp, 10, name, "bob".
  CallPatch(self, other, created.v, patch_new_object, {&hpKey.v, &hp.v, &nameKey.v, &name.v});
  Variable_SetGlobal(var_player.id, &created.v, kArrayWholeValue);
  // The result slot may still hold an earlier value, so that is released before the getter writes
  // into it.
  RValue_Free(&result);
  // Read back from the global instead of copied from created, so the caller sees what the global
  // really holds.
  Variable_GetGlobal(var_player.id, kArrayWholeValue, &result, false, false);
  return result;
}

// global.scores = [1, 2, 3]
RValue& Script_build_scores(CInstance* self, CInstance* other, RValue& result, int, RValue**) {
  Frame frame("vdk_Script_build_scores", self);
  Owned one, two, three, scores;
  RValue_FromReal(&one.v, 1.0);
  RValue_FromReal(&two.v, 2.0);
  RValue_FromReal(&three.v, 3.0);
  // Made while this call's Frame is in force, so the array belongs to the self of this call.
  CallPatch(self, other, scores.v, patch_new_array, {&one.v, &two.v, &three.v});
  Variable_SetGlobal(var_scores.id, &scores.v, kArrayWholeValue);
  return result;
}

// var copy = global.scores; copy[0] = 99; global.scores_copy = copy
RValue& Script_edit_scores(CInstance* self, CInstance*, RValue& result, int, RValue**) {
  Frame frame("vdk_Script_edit_scores", self);
  Owned copy, ninetyNine;
  // From here copy and the global refer to the same array; nothing has been duplicated yet.
  Variable_GetGlobal(var_scores.id, kArrayWholeValue, &copy.v, false, false);
  RValue_FromReal(&ninetyNine.v, 99.0);
  // This self is not the one that built the array, so the write has to split off a new one. Copy
  // then reads [ 99,2,3 ] while the global keeps [ 1,2,3 ].
  Array_SetElement(&copy.v, &ninetyNine.v, reinterpret_cast<QZObjectBase*>(self), 0);
  Variable_SetGlobal(var_scores_copy.id, &copy.v, kArrayWholeValue);
  return result;
}

// return n * 2
RValue& Script_double_it(CInstance*, CInstance*, RValue& result, int argc, RValue** args) {
  // The -1 marks a call that arrived without arguments. If the value were lost on the way through
  // the method, best_doubled would report -1 and not 42.
  RValue_SetReal(&result, argc > 0 ? RValue_ToReal(args[0]) * 2.0 : -1.0);
  return result;
}

// var m = method(undefined, double_it); return [m(max(a, b)), debug_get_callstack()]
RValue& Script_best_doubled(CInstance* self, CInstance* other, RValue& result, int argc, RValue** args) {
  Frame frame("vdk_Script_best_doubled", self);
  Owned best, method, doubled, stack;
  // Passes the caller's arguments on with their count: max(4, 21, -8) gives 21, which the method
  // below doubles to 42.
  Builtin_Call(self, other, best.v, argc, patch_max.index, args);
  Method_FromFunctionIndex(&method.v, fn_double_it.id);
  RValue* callArgs[] = {&best.v};
  Method_Invoke(self, other, doubled.v, 1, method.v, callArgs);
  // Taken while this function's Frame is still on the stack, which is why entry 0 names
  // vdk_Script_best_doubled.
  Builtin_Call(self, other, stack.v, 0, patch_callstack.index, nullptr);
  RValue_Free(&result);
  CallPatch(self, other, result, patch_new_array, {&doubled.v, &stack.v});
  return result;
}

// try { return sqrt(x); } catch (e) { return e; }
RValue& Script_safe_sqrt(CInstance* self, CInstance* other, RValue& result, int argc, RValue** args) {
  Frame frame("vdk_Script_safe_sqrt", self);
  try {
    // Declared inside the try block, so it is already destroyed when the catch body starts. The
    // test expects a try depth of 0 after the call.
    JSTryScope scope(nullptr, nullptr);
    Builtin_Call(self, other, result, argc, patch_sqrt.index, args);
  } catch (const QZVDKException& caught) {
    // Comes first because it turns the caught C++ exception into the value that
    // JS_GetPendingException returns.
    JS_CompiledCatch(caught);
    RValue_Free(&result);
    // The result takes its own copy here, before JS_FinishCatch ends the pending exception.
    RValue_CopyConstruct(&result, JS_GetPendingException());
    JS_FinishCatch();
  }
  return result;
}

// return { tag: "temp" } (kept nowhere)
RValue& Script_make_temp(CInstance* self, CInstance* other, RValue& result, int, RValue**) {
  Owned key, tag;
  RValue_CreateString(&key.v, "tag");
  RValue_CreateString(&tag.v, "temp");
  RValue_Free(&result);
  // The result is the struct's only holder. Once the caller frees it nothing reaches the struct,
  // as the collector test needs.
  CallPatch(self, other, result, patch_new_object, {&key.v, &tag.v});
  return result;
}

// The position counts: MakeDataFile uses it as the script index, with the global init at 0. New
// functions go before the null row, which ends the loop there.
CompiledFuncEntry g_functions[] = {
    {"vdk_GlobalScript_game_init", GlobalScript_game_init, &fn_init},
    {"vdk_Script_make_player", Script_make_player, &fn_make_player},
    {"vdk_Script_build_scores", Script_build_scores, &fn_build_scores},
    {"vdk_Script_double_it", Script_double_it, &fn_double_it},
    {"vdk_Script_best_doubled", Script_best_doubled, &fn_best_doubled},
    {"vdk_Script_safe_sqrt", Script_safe_sqrt, &fn_safe_sqrt},
    {"vdk_Script_make_temp", Script_make_temp, &fn_make_temp},
    {"vdk_Script_edit_scores", Script_edit_scores, &fn_edit_scores},
    {nullptr, nullptr, nullptr},
};

// Ends in null because it is passed on without a count. A new variable has to be listed here to be
// bound.
CompiledVarRef* const g_varRefs[] = {&var_player, &var_scores, &var_scores_copy, &var_lives, nullptr};
CompiledPatchRef* const g_patchRefs[] = {&patch_new_object, &patch_new_array, &patch_max, &patch_sqrt,
                                         &patch_callstack, nullptr};
// The same four globals as in g_varRefs, given as text; the two lists have to be kept in step.
const char* const g_globalNames[] = {"player", "scores", "scores_copy", "lives", nullptr};

const CompiledModuleSource kModule{nullptr, 0, g_varRefs, g_patchRefs, g_functions, &g_callStackHead,
                                   g_globalNames, 0};

packer::DataFile MakeDataFile() {
  packer::DataFile file;
  file.AddScriptGap();  // 0: the binder
  // Starts at 1 because slot 0 is the binder's gap, and stops at the null row. g_functions[1],
  // vdk_Script_make_player, thus becomes script 1.
  for (int32_t i = 1; g_functions[i].name != nullptr; ++i) file.AddScript(g_functions[i].name, i);
  // The one global init. The start-up test fetches it with Script_GlobalInitCode(0) and expects
  // running it to set lives to 3.
  file.AddGlobalInit(0);
  file.AddChunk("SCPT");
  file.AddChunk("GLOB");
  file.AddChunk("STRG");
  return file;
}

// ---------------------------------------------------------------------------
// Start-up in the runner's order, for each test: other tests in the process
// replace the hooks, tables and collector state this relies on.
// ---------------------------------------------------------------------------

std::vector<uint8_t> g_image;
CompiledModuleDesc g_desc{};
bool g_processStarted = false;
bool g_startedOk = false;

void StartRuntime() {
  // Cleared first, so that an early return below fails the check in SetUp instead of passing on
  // the previous test's success.
  g_startedOk = false;
  // Allocator, checksum table and main-thread mark are set up once per process; the steps after
  // this block are repeated for each test.
  if (!g_processStarted) {
    g_processStarted = true;
    MemoryManager::Init();
    CRC32_InitTable();
    Thread_MarkMain();
  }
  GC_SetMultithreaded(false);
  // Drops and collects what an earlier test left behind before the tables and hooks are rebuilt.
  // TearDown ends with the same sequence.
  GC_Shutdown();
  GC_Update(kGCOldestGeneration);
  GC_Reset();
  Function_FreeTable();
  Instance_Init();
  ObjectRuntime_Install();
  Method_InstallHooks();
  Call_Init();
  Variable_InstallHooks();
  Variable_BuiltIn_Init();
  Timing_Init();

  // The function table was emptied above, so the built-ins are entered again, and before
  // CompiledModule_Bind, which has to find max, sqrt and the others by name.
  Math_RegisterBuiltins();
  Call_RegisterBuiltins();
  Internal_RegisterBuiltins();

  // Set to 4 while starting up and back to 0 once the globals exist, so that objects made here are
  // allocated apart from those the tests make.
  GC_SetAllocGeneration(4);
  Code_SetCompiledMode(true);
  CompiledModule_Register(&kModule);
  const packer::PackResult packed = MakeDataFile().Build();
  if (!packed.Ok()) return;
  // Moved into a global because Script_Load is handed pointers into the image; they stay good for
  // the whole test.
  g_image = packed.image;
  const fixture::ChunkBody scripts = fixture::FindChunk(g_image, "SCPT");
  const fixture::ChunkBody inits = fixture::FindChunk(g_image, "GLOB");
  Script_Init();
  Script_Load(scripts.body, scripts.size, g_image.data(), static_cast<uint32_t>(g_image.size()));
  Script_LoadGlobalInits(inits.body, inits.size);
  if (!CompiledModule_Init(&g_desc)) return;
  // The variable tables restart here, so before the global struct gets its members.
  if (!CompiledModule_BindVariables(&g_desc)) return;
  // Sized from the descriptor, so this has to follow the calls that were given it to fill.
  QZObjectBase* global = Variable_Global_CreateStruct(static_cast<int32_t>(g_desc.globalVariableCount),
                                                      static_cast<int32_t>(g_desc.instanceVariableCount));
  Internal_SetGlobalScope(global);
  if (!CompiledModule_Bind(&g_desc)) return;
  Variable_Global_Init();
  GC_SetAllocGeneration(0);
  // Only reaching this line can report success; each failed step above returns with the flag still
  // false.
  g_startedOk = Script_Prepare();
}

// Rebuilds the runtime before each test and takes it down after, so globals, ids and collected
// objects don't carry over from one test to the next.
class CoreIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    StartRuntime();
    ASSERT_TRUE(g_startedOk);
  }
  void TearDown() override {
    Script_Free();
    Code_Shutdown();
    CompiledModule_Forget();
    // Null withdraws kModule, so that other tests in the process don't start with this module
    // registered.
    CompiledModule_Register(nullptr);
    Call_Shutdown();
    Function_FreeTable();
    GC_Shutdown();
    GC_Update(kGCOldestGeneration);
    GC_Reset();
  }

  // The same object serves as self and other, null unless given. The vector is a copy that lasts
  // for the call; counted argument values remain the caller's to free.
  static bool Run(const CompiledVarRef& fn, RValue* result, std::vector<RValue> args = {},
                  QZObjectBase* self = nullptr) {
    CInstance* asSelf = reinterpret_cast<CInstance*>(self);
    return Script_CallById(fn.id, asSelf, asSelf, static_cast<int32_t>(args.size()), result, args.data());
  }

  // Builds global.scores as the global scope, then copies and edits it as the player.
  static void BuildAndEditScores() {
    Owned ignored, player;
    // An ASSERT in a helper leaves only the helper, so the tests wrap this call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(Run(fn_build_scores, &ignored.v, {}, GC_GetGlobalStruct()));
    ASSERT_TRUE(Run(fn_make_player, &player.v));
    // The player is self here, whereas the global struct was self for the build. The two owner
    // tokens therefore differ, which forces the copy.
    ASSERT_TRUE(Run(fn_edit_scores, &ignored.v, {}, player.v.obj));
  }

  static void ReadGlobal(const CompiledVarRef& ref, RValue* out) {
    // Overwrites out without releasing it, so the caller must pass a value that holds nothing yet.
    RValue_MakeUnset(out);
    ASSERT_TRUE(Variable_GetGlobal(ref.id, kArrayWholeValue, out, false, false)) << ref.name;
  }

  static std::string Text(const RValue* value) {
    TextBuilder builder;
    RValue_AppendText(value, &builder);
    // Copied into the returned string before the builder and its buffer go out of scope.
    return builder.Text();
  }

  static std::string Member(QZObjectBase* object, const char* name) {
    Owned value;
    JS_GetPropertyValue(object, &value.v, name);
    return Text(&value.v);
  }
};

TEST_F(CoreIntegration, StartUpBindsTheModuleAndRunsItsGlobalInit) {
  EXPECT_GE(var_player.id, kVariableSlotBase);
  EXPECT_NE(patch_new_object.index, kFunctionIdNone);
  EXPECT_NE(patch_max.index, kFunctionIdNone);
  EXPECT_NE(patch_callstack.index, kFunctionIdNone);
  EXPECT_EQ(fn_make_player.id, kFunctionIdScriptBase + 1);

  // The root container still hangs off the global struct under its own name,
  // and a global bound after it does not land on its slot.
  QZObjectBase* global = GC_GetGlobalStruct();
  ASSERT_NE(global, nullptr);
  const RValue* roots = global->FindMember("@@ObjectContainer@@");
  ASSERT_NE(roots, nullptr);
  EXPECT_EQ(roots->obj, GC_GetRootContainer());
  EXPECT_NE(Variable_FindSlot(kMemberScopeKind, "@@ObjectContainer@@"), var_player.id);

  // The binder's code runs through the global-init list.
  CCode* init = Script_GlobalInitCode(0);
  ASSERT_NE(init, nullptr);
  Owned ignored;
  // Null works for self and other because GlobalScript_game_init uses neither. Without this run
  // lives would not have its 3.
  ASSERT_TRUE(Code_Execute(nullptr, nullptr, init, &ignored.v, 0));
  Owned lives;
  ReadGlobal(var_lives, &lives.v);
  EXPECT_EQ(Text(&lives.v), "3");
}

TEST_F(CoreIntegration, StructLiteralStoredInAGlobalReadsBack) {
  Owned returned;
  ASSERT_TRUE(Run(fn_make_player, &returned.v));
  Owned player;
  ReadGlobal(var_player, &player.v);
  ASSERT_EQ(RValue_GetKind(&player.v), kValueStruct);
  // The same pointer on both sides: a struct is held by reference, so storing it in the global and
  // reading it back makes no copy.
  EXPECT_EQ(player.v.obj, returned.v.obj);
  EXPECT_EQ(Member(player.v.obj, "hp"), "10");
  EXPECT_EQ(Member(player.v.obj, "name"), "bob");
  // The struct's default text form goes through the object runtime's toString;
  // members come in the member map's cell order.
  const std::string text = Text(&player.v);
  EXPECT_TRUE(text == "{ hp : 10, name : \"bob\" }" || text == "{ name : \"bob\", hp : 10 }") << text;
}

TEST_F(CoreIntegration, SharedArrayIsCopiedOnWrite) {
  ASSERT_NO_FATAL_FAILURE(BuildAndEditScores());
  Owned scores, copy;
  ReadGlobal(var_scores, &scores.v);
  ReadGlobal(var_scores_copy, &copy.v);
  ASSERT_EQ(RValue_GetKind(&scores.v), kValueArray);
  ASSERT_EQ(RValue_GetKind(&copy.v), kValueArray);
  // Two different records show that the write made a new array; the texts below show that the edit
  // reached only one of them.
  EXPECT_NE(scores.v.arr, copy.v.arr);
  EXPECT_EQ(Text(&scores.v), "[ 1,2,3 ]");
  EXPECT_EQ(Text(&copy.v), "[ 99,2,3 ]");

  // A built-in asking for text gets the same form.
  const char* asText = Arg_GetString(&copy.v, 0);
  ASSERT_NE(asText, nullptr);
  EXPECT_STREQ(asText, "[ 99,2,3 ]");
}

TEST_F(CoreIntegration, BuiltinByPatchIndexAndMethodValueCalls) {
  Owned result;
  std::vector<RValue> args(3);
  RValue_FromReal(&args[0], 4.0);
  // The largest value sits in the middle, so a max that looked at only the first or last argument
  // would not lead to 42.
  RValue_FromReal(&args[1], 21.0);
  RValue_FromReal(&args[2], -8.0);
  ASSERT_TRUE(Run(fn_best_doubled, &result.v, args));
  ASSERT_EQ(RValue_GetKind(&result.v), kValueArray);
  ASSERT_EQ(Array_GetLength(result.v.arr), 2);
  EXPECT_EQ(Text(Array_GetItem(result.v.arr, 0)), "42");
  // The call stack seen from inside names the running script, innermost first.
  const RValue* stack = Array_GetItem(result.v.arr, 1);
  ASSERT_EQ(RValue_GetKind(stack), kValueArray);
  ASSERT_GE(Array_GetLength(stack->arr), 2);
  // A compiled function's entry starts at its first line.
  EXPECT_STREQ(RValue_GetStringOrEmpty(Array_GetItem(stack->arr, 0)), "vdk_Script_best_doubled:1");
}

TEST_F(CoreIntegration, WrongArgumentInsideTryIsCaughtAsExceptionStruct) {
  std::vector<RValue> args(1);
  RValue_CreateString(&args[0], "nine");
  Owned caught;
  ASSERT_TRUE(Run(fn_safe_sqrt, &caught.v, args));
  // Run leaves its arguments alone, so the string is released here before the slot is reused for
  // 81 below.
  RValue_Free(&args[0]);
  ASSERT_EQ(RValue_GetKind(&caught.v), kValueStruct);
  ASSERT_NE(caught.v.obj, nullptr);
  const std::string message = Member(caught.v.obj, "message");
  EXPECT_NE(message.find("sqrt argument 1"), std::string::npos) << message;
  // A depth left above 0 would make later errors look as if they had been raised inside a try
  // block.
  EXPECT_EQ(Error_TryDepth(), 0);
  EXPECT_FALSE(JS_IsExceptionPending());

  // Outside a try block the same value works.
  RValue_FromReal(&args[0], 81.0);
  Owned root;
  ASSERT_TRUE(Run(fn_safe_sqrt, &root.v, args));
  EXPECT_EQ(Text(&root.v), "9");
}

TEST_F(CoreIntegration, CollectorFreesUnreachableStructAndKeepsTheGlobalOne) {
  Owned player, temp;
  ASSERT_TRUE(Run(fn_make_player, &player.v));
  ASSERT_TRUE(Run(fn_make_temp, &temp.v));
  ASSERT_EQ(RValue_GetKind(&temp.v), kValueStruct);

  // Watches an object without keeping it alive. The link goes both ways, so the target can be
  // cleared when the object is collected. The reference itself is made a root, or the collection
  // could take it too.
  auto watch = [](QZObjectBase* object) {
    auto* ref = new CWeakRef();
    ref->SetTarget(object);
    object->AddWeakRef(ref);
    GC_AddRoot(ref);
    return ref;
  };
  CWeakRef* tempRef = watch(temp.v.obj);
  CWeakRef* playerRef = watch(player.v.obj);
  // Both local references have to go before the collection. Temp then has no holder left, while
  // the other struct is still reached through global.player.
  RValue_Free(&temp.v);
  RValue_Free(&player.v);

  GC_Collect();

  const int32_t refSlot = Variable_FindSlot(kMemberScopeKind, "ref");
  ASSERT_GE(refSlot, 0);
  EXPECT_EQ(tempRef->target, nullptr);
  // The member that scripts read as "ref" has to turn undefined too, not just the internal target
  // pointer.
  EXPECT_EQ(RValue_GetKind(tempRef->GetSlotRef(refSlot)), kValueUndefined);
  Owned stillThere;
  ReadGlobal(var_player, &stillThere.v);
  // The same address shows that the struct in the global is the one watched from the start, not a
  // new one.
  EXPECT_EQ(playerRef->target, stillThere.v.obj);
  EXPECT_EQ(Member(stillThere.v.obj, "name"), "bob");
}

TEST_F(CoreIntegration, GlobalsSurviveASaveAndLoad) {
  ASSERT_NO_FATAL_FAILURE(BuildAndEditScores());
  Owned lives;
  RValue_FromReal(&lives.v, 5.0);
  ASSERT_TRUE(Variable_SetGlobal(var_lives.id, &lives.v, kArrayWholeValue));

  IBuffer save(16, buffer_grow, 1);
  ASSERT_TRUE(Variable_Global_Save(&save));

  // Both globals are overwritten after the save, so the 5 and the [ 1,2,3 ] checked at the end can
  // only have come from the buffer.
  RValue_SetReal(&lives.v, 0.0);
  ASSERT_TRUE(Variable_SetGlobal(var_lives.id, &lives.v, kArrayWholeValue));
  Owned empty;
  RValue_SetReal(&empty.v, -1.0);
  ASSERT_TRUE(Variable_SetGlobal(var_scores.id, &empty.v, kArrayWholeValue));

  // Saving left the position behind the written data, so it is moved back for the load to start at
  // the first byte.
  save.Seek(0, 0);
  ASSERT_TRUE(Variable_Global_Load(&save, true));
  Owned loadedLives, loadedScores;
  ReadGlobal(var_lives, &loadedLives.v);
  ReadGlobal(var_scores, &loadedScores.v);
  EXPECT_EQ(Text(&loadedLives.v), "5");
  EXPECT_EQ(Text(&loadedScores.v), "[ 1,2,3 ]");
}

}  // namespace
