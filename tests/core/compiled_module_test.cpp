/*
 * Runs the compiled-module calls against the hand-written fixture module and checks the ids its
 * references end up with, how call-stack entries link, and how table entries are invoked. Set-up
 * builds a small engine around it: two built-in functions, fake extension and variable lookups,
 * and a packed script chunk. Tests that bind call Init first, which fills the descriptor and puts
 * ids back to their unbound values, and then Bind, which writes the resolved ids into the
 * references. Those references are globals shared by the tests, so each one relies on Init for its
 * starting state.
 */
#include "core/compiled_module.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/code.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/script.h"
#include "core/variable_names.h"
#include "core/compiled_module_fixture.h"
#include "base/console.h"
#include "runner/error_report.h"
#include "base/game_state.h"
#include "support/capture_console.h"

namespace {

// Error texts in the order they were raised. SetUp empties it, so a test can compare the whole
// list.
std::vector<std::string> g_raised;
void ObserveError(const char* text) { g_raised.emplace_back(text); }

// Only its place in the function table matters: binding looks up the name it was added under, and
// no test here calls it.
void FakeRoutine(RValue&, CInstance*, CInstance*, int32_t, RValue*) {}

// The extension system knows one function, brisk_launch_raw, as its function 2.
constexpr int32_t kLaunchExtensionIndex = 2;
// -1 means the name is unknown here. A patch reference found neither here nor in the function
// table, such as no_such_function, ends as kFunctionIdNone.
int32_t FakeExtensionLookup(const char* name) {
  return std::strcmp(name, "brisk_launch_raw") == 0 ? kLaunchExtensionIndex : -1;
}

// The built-in variable table knows mouse_x as variable 7.
constexpr int32_t kMouseXIndex = 7;
// A hit makes the reference take the built-in's own index, 7. Names answered with -1 get a slot at
// or above kVariableSlotBase instead.
int32_t FakeBuiltInFind(const char* name) { return std::strcmp(name, "mouse_x") == 0 ? kMouseXIndex : -1; }
const char* FakeBuiltInName(int32_t index) { return index == kMouseXIndex ? "mouse_x" : nullptr; }

class CompiledModuleTest : public ::testing::Test {
 protected:
  // The order matters in places: the consoles are swapped first so that later steps print into the
  // captures, and the function table is emptied before the adds because floor and string get
  // indexes 0 and 1 from the order they are added in.
  void SetUp() override {
    savedConsole_ = g_pReleaseConsole;
    savedDebug_ = g_pDebugConsole;
    g_pReleaseConsole = &console_;
    g_pDebugConsole = &debug_;
    g_raised.clear();
    Error_SetObserver(ObserveError);
    Function_FreeTable();
    Function_Add("floor", FakeRoutine, 1, 0);   // built-in 0
    Function_Add("string", FakeRoutine, 1, 0);  // built-in 1
    Function_SetExtensionLookup(FakeExtensionLookup);
    Variable_SetBuiltInHooks(FakeBuiltInFind, FakeBuiltInName);
    Variable_SetBytecodeVersion(17);
    Code_SetCompiledMode(true);
    LoadScripts(fixture::MakeDataFile());
    CompiledModule_Register(&fixture::kModule);
  }

  // Undoes the global state SetUp installed. The module is forgotten while desc_ still exists,
  // since CompiledModule_Current points at it after Init. The consoles go back last, so output
  // from the earlier steps still lands in the captures.
  void TearDown() override {
    Script_Free();
    CompiledModule_Forget();
    CompiledModule_Register(nullptr);
    Function_SetExtensionLookup(nullptr);
    Function_FreeTable();
    Variable_SetBuiltInHooks(nullptr, nullptr);
    Error_SetObserver(nullptr);
    g_PendingRoomChange = kRoomChangeNone;
    ErrorReport_Reset();
    g_pReleaseConsole = savedConsole_;
    g_pDebugConsole = savedDebug_;
  }

  // Packs the file and loads its SCPT chunk. A test may call it again to replace the scripts SetUp
  // loaded. If packing fails, the assertion returns before any script is loaded.
  void LoadScripts(const packer::DataFile& file) {
    const packer::PackResult packed = file.Build();
    ASSERT_TRUE(packed.Ok()) << packed.error;
    image_ = packed.image;
    const fixture::ChunkBody scripts = fixture::FindChunk(image_, "SCPT");
    Script_Init();
    Script_Load(scripts.body, scripts.size, image_.data(), static_cast<uint32_t>(image_.size()));
  }

  CaptureConsole console_, debug_;
  tagIConsole* savedConsole_ = nullptr;
  tagIConsole* savedDebug_ = nullptr;
  // A member, not a local, because Script_Load is handed pointers into this buffer; it stays alive
  // until the test object is destroyed.
  std::vector<uint8_t> image_;
  CompiledModuleDesc desc_{};
};

// Each table ends in a null entry, and the counts leave it out: five variable references, three
// patches, two global names and four functions. The function count includes the binder and the
// event, which are not scripts in the data file.
TEST_F(CompiledModuleTest, InitTakesTheCountsFromTheModulesTables) {
  ASSERT_TRUE(CompiledModule_Init(&desc_));
  EXPECT_EQ(CompiledModule_Current(), &desc_);
  EXPECT_EQ(desc_.embeddedImage, nullptr);
  EXPECT_EQ(desc_.functionCount, static_cast<uint32_t>(fixture::kFunctionCount));
  EXPECT_EQ(desc_.varRefCount, 5u);
  EXPECT_EQ(desc_.patchRefCount, 3u);
  EXPECT_EQ(desc_.globalNameCount, 2u);
  // Tables are sized for every variable reference, twice.
  EXPECT_EQ(desc_.globalVariableCount, 5u);
  EXPECT_EQ(desc_.instanceVariableCount, 5u);
  EXPECT_EQ(desc_.functions, fixture::g_functions);
  EXPECT_EQ(desc_.callStackHead, &fixture::g_callStackHead);
  EXPECT_EQ(Code_Count(), fixture::kFunctionCount);
}

TEST_F(CompiledModuleTest, FixtureBindsByNameEndToEnd) {
  ASSERT_TRUE(CompiledModule_Init(&desc_));
  ASSERT_TRUE(CompiledModule_Bind(&desc_));
  EXPECT_TRUE(g_raised.empty());

  // Globals come first, in declaration order, and their references share the slots.
  ASSERT_EQ(Variable_GlobalNameCount(), 2);
  EXPECT_STREQ(Variable_GlobalName(0), "score");
  EXPECT_STREQ(Variable_GlobalName(1), "lives");
  const CompiledVarRef* named[] = {&fixture::var_score, &fixture::var_lives, &fixture::var_hp,
                                   &fixture::var_player_name};
  // Ids seen so far; each new one is compared with all of them, which proves the four names got
  // four different slots.
  std::vector<int32_t> slots;
  for (const CompiledVarRef* ref : named) {
    EXPECT_GE(ref->id, kVariableSlotBase) << ref->name;
    EXPECT_EQ(Variable_FindSlot(0, ref->name), ref->id) << ref->name;
    EXPECT_STREQ(Variable_GetName(0, ref->id), ref->name);
    for (int32_t seen : slots) EXPECT_NE(seen, ref->id) << ref->name;
    slots.push_back(ref->id);
  }
  EXPECT_EQ(fixture::var_mouse_x.id, kMouseXIndex);

  // Patch references: a built-in's table index, an extension function's 500000 + n.
  EXPECT_EQ(fixture::patch_floor.index, 0);
  EXPECT_EQ(fixture::patch_string.index, 1);
  EXPECT_EQ(fixture::patch_launch.index, kFunctionIdExtensionBase + kLaunchExtensionIndex);

  // Scripts the data file names get their script id; the binder and the event keep theirs.
  EXPECT_EQ(fixture::fn_add_points.id, kFunctionIdScriptBase + fixture::kAddPointsIndex);
  EXPECT_EQ(fixture::fn_reset_points.id, kFunctionIdScriptBase + fixture::kResetPointsIndex);
  // SCPT has gaps at 0 and 2, so no script carries these names and the ids stay at the base plus
  // the table index: 100000 and 100002.
  EXPECT_EQ(fixture::fn_scr_points.id, kFunctionIdScriptBase + fixture::kBinderIndex);
  EXPECT_EQ(fixture::fn_obj_main_Step_0.id, kFunctionIdScriptBase + fixture::kStepIndex);

  // The elapsed time printed between these two pieces varies, so the text is matched around it.
  EXPECT_TRUE(console_.Has("QZC lookup took"));
  EXPECT_TRUE(console_.Has("ms with 4 userfuncs 3 patched funcs 5 vars\n"));

  // Compiled code calls a script through its reference's id.
  ASSERT_TRUE(Script_Prepare());
  RValue argument{};
  RValue_FromReal(&argument, 41.0);
  RValue result{};
  // The argument goes in as a plain RValue array, while the compiled routine receives an array of
  // pointers and reads args[0]->real: 41 + 1 = 42.
  ASSERT_TRUE(Script_CallById(fixture::fn_add_points.id, nullptr, nullptr, 1, &result, &argument));
  EXPECT_EQ(result.real, 42.0);
}

TEST_F(CompiledModuleTest, FunctionReferenceTakesTheIdOfTheScriptOfItsName) {
  // reset_points is script 5 of this data file; add_points is not listed at all.
  packer::DataFile file;
  // Gaps fill places 0 to 4, so the script lands at 5 while its compiled function stays at table
  // index 3.
  for (int i = 0; i < 5; ++i) file.AddScriptGap();
  file.AddScript("vdk_Script_reset_points", fixture::kResetPointsIndex);
  file.AddChunk("SCPT");
  file.AddChunk("STRG");
  LoadScripts(file);

  ASSERT_TRUE(CompiledModule_Init(&desc_));
  ASSERT_TRUE(CompiledModule_Bind(&desc_));
  // The place in SCPT wins over the table index: 100005, not 100003. add_points has no script to
  // match and keeps 100001.
  EXPECT_EQ(fixture::fn_reset_points.id, kFunctionIdScriptBase + 5);
  EXPECT_EQ(fixture::fn_add_points.id, kFunctionIdScriptBase + fixture::kAddPointsIndex);
}

TEST_F(CompiledModuleTest, UnknownNamesFailWithTheLoadMessage) {
  CompiledVarRef nameless{nullptr, -1};
  CompiledVarRef known{"known_var", -1};
  CompiledPatchRef unknown{"no_such_function", 0};
  CompiledPatchRef floorRef{"floor", 0};
  CompiledVarRef* varRefs[] = {&nameless, &known, nullptr};
  CompiledPatchRef* patchRefs[] = {&unknown, &floorRef, nullptr};
  // Just the terminator, so this module has no functions and only the variable and patch
  // references can fail.
  CompiledFuncEntry functions[] = {{nullptr, nullptr, nullptr}};
  const CompiledModuleSource source{nullptr, 0, varRefs, patchRefs, functions, nullptr, nullptr, 0};
  CompiledModule_Register(&source);

  ASSERT_TRUE(CompiledModule_Init(&desc_));
  EXPECT_FALSE(CompiledModule_Bind(&desc_));
  // Variables are bound before patches, hence the order. A null name prints as nothing, leaving
  // the first message blank after "variable".
  const std::vector<std::string> expected = {"Error on load\nUnable to find variable \n",
                                             "Error on load\nUnable to find function no_such_function\n"};
  EXPECT_EQ(g_raised, expected);
  EXPECT_EQ(nameless.id, -1);
  EXPECT_EQ(unknown.index, kFunctionIdNone);
  // Binding goes on past a failure.
  EXPECT_GE(known.id, kVariableSlotBase);
  EXPECT_EQ(floorRef.index, 0);
}

// Binding overwrites the references in place, so a second load must start from the unbound values
// and then arrive at the same ids.
TEST_F(CompiledModuleTest, EveryLoadBindsFromFreshIds) {
  ASSERT_TRUE(CompiledModule_Init(&desc_));
  ASSERT_TRUE(CompiledModule_Bind(&desc_));
  const int32_t hp = fixture::var_hp.id;
  const int32_t addPoints = fixture::fn_add_points.id;

  // A restart initialises the module again: ids are as the compiler left them.
  ASSERT_TRUE(CompiledModule_Init(&desc_));
  for (CompiledVarRef* const* ref = fixture::g_varRefs; *ref != nullptr; ++ref) EXPECT_EQ((*ref)->id, -1);
  for (int32_t i = 0; i < fixture::kFunctionCount; ++i) {
    EXPECT_EQ(fixture::g_functions[i].ref->id, kFunctionIdScriptBase + i);
  }
  for (CompiledPatchRef* const* patch = fixture::g_patchRefs; *patch != nullptr; ++patch) {
    EXPECT_EQ((*patch)->index, 0);
  }

  ASSERT_TRUE(CompiledModule_Bind(&desc_));
  EXPECT_EQ(fixture::var_hp.id, hp);
  EXPECT_EQ(fixture::fn_add_points.id, addPoints);
}

TEST_F(CompiledModuleTest, WithoutARegisteredModuleThereIsNone) {
  CompiledModule_Register(nullptr);
  // A leftover value, so that the zero below shows Init clears the descriptor even when it fails.
  desc_.functionCount = 99;
  EXPECT_FALSE(CompiledModule_Init(&desc_));
  EXPECT_EQ(desc_.functionCount, 0u);
  EXPECT_EQ(CompiledModule_Current(), nullptr);
  EXPECT_EQ(Code_Count(), 0);
  EXPECT_TRUE(CompiledModule_Bind(nullptr) == false);
}

TEST_F(CompiledModuleTest, CallStackEntriesGoOnTheModulesHead) {
  // The head is a global of the fixture, so it is emptied before the links are checked.
  fixture::g_callStackHead = nullptr;
  ASSERT_TRUE(CompiledModule_Init(&desc_));
  CallStackEntry outer{}, inner{};
  CallStack_Push(&outer, "vdk_Script_add_points");
  outer.line = 4;
  CallStack_Push(&inner, "floor");
  EXPECT_EQ(fixture::g_callStackHead, &inner);
  EXPECT_EQ(inner.previous, &outer);
  EXPECT_STREQ(inner.name, "floor");
  EXPECT_EQ(inner.line, 0);
  // Entries are popped in the reverse of the order they were pushed; each pop makes the previous
  // entry the head again.
  CallStack_Pop(&inner);
  EXPECT_EQ(CallStack_Head(), &outer);
  CallStack_Pop(&outer);
  EXPECT_EQ(fixture::g_callStackHead, nullptr);

  // Without a module the engine traces on a head of its own.
  CompiledModule_Forget();
  CallStackEntry engine{};
  CallStack_Push(&engine, "string");
  EXPECT_EQ(fixture::g_callStackHead, nullptr);
  EXPECT_EQ(CallStack_Head(), &engine);
  CallStack_Pop(&engine);
}

TEST_F(CompiledModuleTest, EntriesAreCalledInTheFormTheirNameGives) {
  fixture::g_stepRuns = 0;
  RValue result{};
  // Seeded with 7 so that a write by the event call would show.
  RValue_FromReal(&result, 7.0);
  // Made-up addresses that are stored and compared but never dereferenced.
  auto* self = reinterpret_cast<CInstance*>(0x1000);
  auto* other = reinterpret_cast<CInstance*>(0x2000);

  ASSERT_TRUE(CompiledFunc_Call(&fixture::g_functions[fixture::kStepIndex], self, other, result, 0, nullptr));
  EXPECT_EQ(fixture::g_stepRuns, 1);
  EXPECT_EQ(fixture::g_lastSelf, self);
  EXPECT_EQ(fixture::g_lastOther, other);
  EXPECT_EQ(result.real, 7.0) << "an event yields nothing";

  RValue argument{};
  RValue_FromReal(&argument, 1.0);
  RValue* args[] = {&argument};
  // self and other are swapped from the call above, and the args pointer must reach the routine
  // unchanged. The result is 1 + 1 = 2.
  ASSERT_TRUE(CompiledFunc_Call(&fixture::g_functions[fixture::kAddPointsIndex], other, self, result, 1, args));
  EXPECT_EQ(result.real, 2.0);
  EXPECT_EQ(fixture::g_lastArgs, args);

  // An entry with a name but no routine is refused, as is a null entry.
  const CompiledFuncEntry empty{"vdk_Script_nothing", nullptr, nullptr};
  EXPECT_FALSE(CompiledFunc_Call(&empty, self, other, result, 0, nullptr));
  EXPECT_FALSE(CompiledFunc_Call(nullptr, self, other, result, 0, nullptr));

  // The start of the name decides the form: vdk_Script and vdk_GlobalScript take the script
  // signature, others the (self, other) event one. "vdk_Scrip" is one letter short, and a null
  // name counts as not a script.
  const struct {
    const char* name;
    bool scriptForm;
  } forms[] = {
      {"vdk_Script_ui_button_step", true},
      {"vdk_Script____struct___1@scr@scr", true},
      {"vdk_GlobalScript_scr_ui", true},
      {"vdk_Object_obj_main_Step_0", false},
      {"vdk_Scrip", false},
      {"", false},
      {nullptr, false},
  };
  for (const auto& form : forms) {
    EXPECT_EQ(CompiledFunc_IsScriptForm(form.name), form.scriptForm) << (form.name ? form.name : "null");
  }
}

}  // namespace
