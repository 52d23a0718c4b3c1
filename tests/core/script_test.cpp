/*
 * Tests the script table by packing small data files in memory, reading their chunks as the
 * program would, and checking look-ups, binding, global initialisation and calls. The fixture
 * installs hooks that record into file-level globals instead of running code, and two built-ins
 * and a compiled probe report what they saw while running. A typical test registers a compiled
 * module or switches to bytecode, calls Load, then Script_Prepare, and then inspects the table or
 * calls by id. Because the recorders are globals, SetUp has to reset them, and TearDown has to
 * undo what was installed in the program's own globals.
 */
#include "core/script.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/code.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/vm_buffer.h"
#include "core/compiled_module_fixture.h"
#include "base/console.h"
#include "runner/error_report.h"
#include "base/game_state.h"
#include "support/capture_console.h"

namespace {

// Holds messages in the order they were reported. Tests that load first and care about preparation
// errors clear it in between.
std::vector<std::string> g_raised;
void ObserveError(const char* text) { g_raised.emplace_back(text); }

// ---------------------------------------------------------------------------
// Fakes of the execution paths
// ---------------------------------------------------------------------------

struct Execution {
  CInstance* self;
  CInstance* other;
  CCode* code;
  // Read on entry, before anything could write the result, so it shows what the caller had
  // prepared there.
  int32_t resultKind;
};
std::vector<Execution> g_executed;
// Acts while g_executed is still empty, so it must be set before Script_Prepare and affects the
// first unit alone.
bool g_endGameInFirstUnit = false;
std::string g_pendingText;
int g_prototypeCalls = 0;

// Success depends on the unit's name, not on its bytecode: strcmp gives 0 for vdk_Script_fails, so
// that unit returns false and other names return true.
bool FakeExecute(CInstance* self, CInstance* other, CCode* code, RValue* result, int32_t) {
  g_executed.push_back({self, other, code, RValue_GetKind(result)});
  return std::strcmp(code->name, "vdk_Script_fails") != 0;
}
bool g_throwInFirstUnit = false;
// Both switches test g_executed.empty() before the unit is recorded, which confines them to the
// first unit. The throwing branch records before it throws, so a unit that throws still counts in
// g_executed.
bool FakeExecuteChecked(CInstance* self, CInstance* other, CCode* code, RValue* result, int32_t flags) {
  if (g_endGameInFirstUnit && g_executed.empty()) g_PendingRoomChange = kRoomChangeEndGame;
  if (g_throwInFirstUnit && g_executed.empty()) {
    FakeExecute(self, other, code, result, flags);
    throw std::runtime_error("table is full");
  }
  return FakeExecute(self, other, code, result, flags);
}
// The pointer refers to g_pendingText's own buffer, so it may dangle as soon as that string is
// changed. A caller that wants to extend the text must finish reading it before setting the new
// one.
const char* FakePendingText() { return g_pendingText.c_str(); }
void FakeSetPendingText(const char* text) { g_pendingText = text; }
void FakePrepareMethodPrototype() { ++g_prototypeCalls; }

// What a probe saw while it ran.
struct Seen {
  RValue* arguments = nullptr;
  // Starts at -1 so that a probe that never ran can be told from one that was called with zero
  // arguments.
  int32_t argumentCount = -1;
  const char* builtin = nullptr;
  const char* traced = nullptr;
  int32_t tracedLine = 0;
  bool pointersAtArguments = false;  // argument pointer i pointed at current argument i
};
Seen g_seen;

// Copies the interpreter state into g_seen during the call, because the caller puts that state
// back before a test could look. The result is twice the first argument, so 21 gives 42, and 0
// without arguments, which spares it from reading args[0] of an empty list.
void ProbeBuiltin(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  g_seen.arguments = g_pScriptArguments;
  g_seen.argumentCount = g_ScriptArgumentCount;
  g_seen.builtin = g_pCurrentBuiltin != nullptr ? g_pCurrentBuiltin->name : nullptr;
  g_seen.traced = CallStack_Head() != nullptr ? CallStack_Head()->name : nullptr;
  g_seen.tracedLine = CallStack_Head() != nullptr ? CallStack_Head()->line : 0;
  RValue_SetReal(&result, argc > 0 ? args[0].real * 2 : 0.0);
}
void ThrowingBuiltin(RValue&, CInstance*, CInstance*, int32_t, RValue*) { throw std::runtime_error("raised"); }

// Returns its argument count as the result, so a test can check the count by a second route.
RValue& ProbeScript(CInstance*, CInstance*, RValue& result, int argc, RValue** args) {
  g_seen.arguments = g_pScriptArguments;
  g_seen.argumentCount = g_ScriptArgumentCount;
  // If the two counts differ the flag starts false, and the &= in the loop can never turn it true
  // again.
  g_seen.pointersAtArguments = argc == g_ScriptArgumentCount;
  for (int i = 0; i < argc; ++i) g_seen.pointersAtArguments &= args[i] == &g_pScriptArguments[i];
  RValue_SetReal(&result, argc);
  return result;
}

// A compiled module of one probe script, for the call tests.
CompiledFuncEntry g_probeFunctions[] = {{"vdk_Script_probe", ProbeScript, nullptr}, {nullptr, nullptr, nullptr}};
// Kept at namespace scope because UseModule registers the address, which has to stay valid until
// TearDown withdraws it.
const CompiledModuleSource kProbeModule{nullptr, 0, nullptr, nullptr, g_probeFunctions, nullptr, nullptr, 0};

// ---------------------------------------------------------------------------
// Fixture
// ---------------------------------------------------------------------------

class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The consoles are swapped before anything else so that output from the later steps lands in
    // the captures.
    savedRelease_ = g_pReleaseConsole;
    savedDebug_ = g_pDebugConsole;
    g_pReleaseConsole = &release_;
    g_pDebugConsole = &debug_;
    g_raised.clear();
    Error_SetObserver(ObserveError);
    g_executed.clear();
    g_endGameInFirstUnit = false;
    g_throwInFirstUnit = false;
    g_pendingText.clear();
    g_prototypeCalls = 0;
    g_seen = Seen{};
    // Emptying the table first gives the two additions the ids 0 and 1, which tests pass straight
    // to Script_CallById.
    Function_FreeTable();
    Function_Add("probe", ProbeBuiltin, -1, 0);   // built-in 0
    Function_Add("thrower", ThrowingBuiltin, 0, 0);  // built-in 1
    Script_SetRuntimeHooks(ScriptRuntimeHooks{FakeExecute, FakeExecuteChecked, FakePendingText, FakeSetPendingText,
                                              FakePrepareMethodPrototype});
    // Compiled mode is the default here; bytecode tests turn it off themselves before they load.
    Code_SetCompiledMode(true);
  }

  void TearDown() override {
    // Script_Free writes a line to the debug console, so the consoles are restored last, while
    // debug_ is still installed. They must be restored, since both captures die with the fixture.
    Script_Free();
    Code_Shutdown();
    Code_SetCompiledMode(true);
    CompiledModule_Forget();
    CompiledModule_Register(nullptr);
    Script_SetRuntimeHooks(ScriptRuntimeHooks{});
    Function_FreeTable();
    Error_SetObserver(nullptr);
    // FakeExecuteChecked may have set the end-of-game value. SetUp does not clear it, and left in
    // place it would cut short the global initialisation of the next test.
    g_PendingRoomChange = kRoomChangeNone;
    ErrorReport_Reset();
    g_pReleaseConsole = savedRelease_;
    g_pDebugConsole = savedDebug_;
  }

  // Packs the file and reads its SCPT, GLOB and CODE chunks.
  void Load(const packer::DataFile& file) {
    // A failing ASSERT_TRUE returns from Load alone, not from the calling test, which then carries
    // on with whatever was loaded before.
    const packer::PackResult packed = file.Build();
    ASSERT_TRUE(packed.Ok()) << packed.error;
    // Kept in a member because the loaders receive pointers into these bytes, so they have to live
    // longer than this call.
    image_ = packed.image;
    LoadImage(file.BytecodeVersion());
  }
  // Reads image_ as it stands, which lets a test damage bytes and load again without repacking.
  // CODE is skipped when the chunk is absent, so units from an earlier load are not replaced in
  // that case.
  void LoadImage(int32_t version = packer::kDefaultBytecodeVersion) {
    const auto size = static_cast<uint32_t>(image_.size());
    const fixture::ChunkBody code = fixture::FindChunk(image_, "CODE");
    if (code.body != nullptr) Code_LoadChunk(code.body, code.size, image_.data(), size, version);
    const fixture::ChunkBody glob = fixture::FindChunk(image_, "GLOB");
    Script_LoadGlobalInits(glob.body, glob.size);
    const fixture::ChunkBody scripts = fixture::FindChunk(image_, "SCPT");
    // Empties the script table before the new one is read. The global initialisation list read
    // just above survives this, as the preparation tests rely on finding it afterwards.
    Script_Init();
    Script_Load(scripts.body, scripts.size, image_.data(), size);
  }
  // The chunk body is a 4-byte count followed by one 4-byte file offset per script, so index 0 is
  // read at byte 4 and index 2 at byte 12. The index is not checked against the count.
  uint32_t ScriptRecordAt(int32_t index) {
    return fixture::ReadU32(fixture::FindChunk(image_, "SCPT").body + 4 + 4 * index);
  }

  // Call it before Script_Prepare, which needs the function table to bind scripts. The source must
  // outlive the test body, as it is registered by address.
  void UseModule(const CompiledModuleSource& source) {
    CompiledModule_Register(&source);
    ASSERT_TRUE(CompiledModule_Init(&desc_));
  }

  CaptureConsole release_, debug_;
  tagIConsole* savedRelease_ = nullptr;
  tagIConsole* savedDebug_ = nullptr;
  std::vector<uint8_t> image_;
  CompiledModuleDesc desc_{};
};

// A null name makes a gap that still uses up a code id, so a script's code id equals its position:
// in {first, null, third}, third gets 2.
packer::DataFile NamedScripts(std::initializer_list<const char*> names) {
  packer::DataFile file;
  uint32_t codeId = 0;
  for (const char* name : names) {
    if (name == nullptr) {
      file.AddScriptGap();
    } else {
      file.AddScript(name, codeId);
    }
    ++codeId;
  }
  file.AddChunk("SCPT");
  file.AddChunk("STRG");
  return file;
}

// ---------------------------------------------------------------------------
// Table and look-ups
// ---------------------------------------------------------------------------

TEST_F(ScriptTest, AMissingEntryIsNamedButAbsent) {
  Load(NamedScripts({"first", nullptr, "third"}));
  // The gap counts as an entry, so indices after it do not shift.
  ASSERT_EQ(Script_Count(), 3);
  EXPECT_NE(Script_Get(0), nullptr);
  EXPECT_EQ(Script_Get(1), nullptr);
  EXPECT_STREQ(Script_Get(2)->name, "third");
  EXPECT_EQ(Script_Get(2)->codeId, 2u);
  EXPECT_EQ(Script_Get(3), nullptr);
  EXPECT_EQ(Script_Get(-1), nullptr);

  // A script is accepted both by id, which is 100000 plus its index, and by the bare index. So
  // 100002 and 2 mean the same script, while 100001 and 1 both hit the gap.
  const struct {
    int32_t id;
    bool exists;
  } cases[] = {{100000, true}, {100001, false}, {100002, true}, {100003, false},
               {0, true},      {1, false},      {2, true},      {-1, false}};
  for (const auto& c : cases) EXPECT_EQ(Script_Exists(c.id), c.exists) << c.id;

  std::vector<int32_t> ids;
  // The gap's id is listed too, so a caller walking this list must still check that the script
  // exists.
  Script_ListIds(ids);
  EXPECT_EQ(ids, (std::vector<int32_t>{100000, 100001, 100002}));
  EXPECT_STREQ(Script_GetName(100001), kScriptUndefinedName);
  EXPECT_EQ(Script_LookupName(kScriptMissingName), -1) << "a missing script has no name to find";
  EXPECT_TRUE(g_raised.empty());
}

TEST_F(ScriptTest, NamesAreFoundExactlyOrWithTheSymbolPrefix) {
  Load(NamedScripts({"vdk_Script_ui_button_step", "ui_button_step", "vdk_Script_ui_button_draw", "helper", "helper"}));

  // The exact look-up compares whole stored names and returns an index; the other also tries the
  // name with the prefix added and returns an id. For ui_button_draw the exact look-up fails, but
  // the prefixed form is entry 2, giving 100002. Both use -1 for a miss.
  const struct {
    const char* name;
    int32_t exact;      // Script_LookupName
    int32_t byName;     // Script_FindIndexByName
  } cases[] = {
      {"ui_button_step", 1, 100001},            // both forms present: the higher index wins
      {"vdk_Script_ui_button_step", 0, 100000},  // matched as a bare name
      {"ui_button_draw", -1, 100002},
      {"vdk_Script_ui_button_draw", 2, 100002},
      {"helper", 4, 100004},                    // a name listed twice resolves to the later
      {"Ui_button_step", -1, -1},               // byte for byte
      {"", -1, -1},
      {nullptr, -1, -1},
  };
  for (const auto& c : cases) {
    const char* shown = c.name != nullptr ? c.name : "null";
    EXPECT_EQ(Script_LookupName(c.name), c.exact) << shown;
    EXPECT_EQ(Script_FindIndexByName(c.name), c.byName) << shown;
  }

  // The prefix is removed from the returned name when present; entry 1 has none and comes back
  // unchanged.
  EXPECT_STREQ(Script_GetName(100002), "ui_button_draw");
  EXPECT_STREQ(Script_GetName(1), "ui_button_step");
  EXPECT_STREQ(Script_GetName(99999999), kScriptUndefinedName);
  EXPECT_STREQ(Script_GetName(-5), kScriptUndefinedName);

  // The built-in function table resolves script names through this table.
  int32_t id = 0;
  // Script names resolve to ids from 100000 up and built-ins to their small table number, so one
  // id space serves both.
  ASSERT_TRUE(Function_Find("vdk_Script_ui_button_draw", &id));
  EXPECT_EQ(id, 100002);
  ASSERT_TRUE(Function_Find("probe", &id));
  EXPECT_EQ(id, 0);
}

TEST_F(ScriptTest, MalformedRecordsLeaveTheScriptMissing) {
  Load(NamedScripts({"first", "second"}));
  const std::vector<uint8_t> pristine = image_;
  // Position in the image of the first offset word, just past the count. The count itself is
  // therefore at table - 4.
  const uint32_t table = static_cast<uint32_t>(fixture::FindChunk(image_, "SCPT").body - image_.data()) + 4;
  const uint32_t record = ScriptRecordAt(0);
  // Each case overwrites one word: the first redirects entry 0 to a place with four bytes left,
  // too few for a record, and the others change the name offset, which is the record's first word.
  const struct {
    const char* what;
    uint32_t at;
    uint32_t value;
  } cases[] = {
      {"record past the end of the file", table, static_cast<uint32_t>(image_.size()) - 4},
      {"record without a name", record, 0},
      {"name past the end of the file", record, static_cast<uint32_t>(image_.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting from the undamaged bytes keeps the cases apart; leftover damage would raise more
    // than the one expected error.
    image_ = pristine;
    std::memcpy(&image_[c.at], &c.value, 4);
    g_raised.clear();
    LoadImage();
    EXPECT_EQ(g_raised.size(), 1u);
    EXPECT_EQ(Script_Get(0), nullptr);
    EXPECT_STREQ(Script_Get(1)->name, "second");
  }

  // A count beyond the chunk is cut to the words the chunk holds (the records
  // behind the table then read as entries, and are refused one by one).
  image_ = pristine;
  const uint32_t huge = 1000000;
  std::memcpy(&image_[table - 4], &huge, 4);
  g_raised.clear();
  LoadImage();
  ASSERT_GE(g_raised.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the message free.
  EXPECT_EQ(g_raised[0].rfind("SCPT chunk lists 1000000 scripts", 0), 0u) << g_raised[0];
  EXPECT_LT(Script_Count(), 1000);
  EXPECT_STREQ(Script_Get(1)->name, "second");
}

// ---------------------------------------------------------------------------
// Preparation
// ---------------------------------------------------------------------------

TEST_F(ScriptTest, PrepareBindsCompiledScriptsAndRunsTheGlobalInitialisation) {
  UseModule(fixture::kModule);
  Load(fixture::MakeDataFile());
  ASSERT_TRUE(Script_Prepare());
  EXPECT_EQ(g_prototypeCalls, 1);

  // The script points at the module's own table entry, not a copy, so identity can be compared.
  // The constant serves both as script index and as function index.
  EXPECT_EQ(Script_Get(fixture::kAddPointsIndex)->compiledEntry, &fixture::g_functions[fixture::kAddPointsIndex]);
  EXPECT_EQ(Script_Get(fixture::kResetPointsIndex)->compiledEntry,
            &fixture::g_functions[fixture::kResetPointsIndex]);
  EXPECT_EQ(Script_Get(fixture::kAddPointsIndex)->GetCode(), nullptr);

  // The binder ran once, on the global struct, with an undefined result.
  ASSERT_EQ(g_executed.size(), 1u);
  // The cast is for comparing addresses: the global struct is passed where an instance is
  // expected, as both self and other.
  auto* global = reinterpret_cast<CInstance*>(GC_GetGlobalStruct());
  EXPECT_EQ(g_executed[0].self, global);
  EXPECT_EQ(g_executed[0].other, global);
  EXPECT_STREQ(g_executed[0].code->name, "vdk_GlobalScript_scr_points");
  EXPECT_EQ(g_executed[0].resultKind, kValueUndefined);
  // The count is of units that ran, and the kept code is the very object handed to the execution
  // hook.
  ASSERT_EQ(Script_GlobalInitCount(), 1);
  EXPECT_EQ(Script_GlobalInitCode(0), g_executed[0].code);
  EXPECT_EQ(Script_GlobalInitCode(1), nullptr);
}

TEST_F(ScriptTest, GlobalInitialisationStopsOnceTheGameEnds) {
  UseModule(fixture::kModule);
  packer::DataFile file = fixture::MakeDataFile();
  // With the fixture's own entry this makes three units. The end-of-game request comes during the
  // first, which is still counted, so the total drops from 3 to 1.
  file.AddGlobalInit(fixture::kAddPointsIndex);
  file.AddGlobalInit(fixture::kResetPointsIndex);
  g_endGameInFirstUnit = true;
  Load(file);
  ASSERT_TRUE(Script_Prepare());
  EXPECT_EQ(g_executed.size(), 1u);
  EXPECT_EQ(Script_GlobalInitCount(), 1);
}

TEST_F(ScriptTest, AGlobalInitialisationIdPastTheCodeTableIsReported) {
  UseModule(fixture::kModule);
  packer::DataFile file = fixture::MakeDataFile();
  file.AddGlobalInit(999);  // past the compiled-function table
  file.AddGlobalInit(fixture::kAddPointsIndex);
  Load(file);
  // Drops anything reported by the load, so the comparison below sees messages from Script_Prepare
  // alone.
  g_raised.clear();
  ASSERT_TRUE(Script_Prepare());
  EXPECT_EQ(g_raised, (std::vector<std::string>{"GLOB chunk names code id 999, which no code unit has\n"}));
  // The others still run: the fixture's own and the one after the bad id.
  EXPECT_EQ(g_executed.size(), 2u);
  EXPECT_EQ(Script_GlobalInitCount(), 2);
}

TEST_F(ScriptTest, AStandardExceptionInGlobalInitialisationIsReportedAsAnError) {
  UseModule(fixture::kModule);
  packer::DataFile file = fixture::MakeDataFile();
  file.AddGlobalInit(fixture::kAddPointsIndex);
  g_throwInFirstUnit = true;
  Load(file);
  g_raised.clear();
  bool prepared = false;
  EXPECT_NO_THROW(prepared = Script_Prepare());
  EXPECT_TRUE(prepared);
  EXPECT_EQ(g_raised, (std::vector<std::string>{"Unhandled exception in global initialisation: table is full\n"}));
  // The units after it still run.
  EXPECT_EQ(g_executed.size(), 2u);
  EXPECT_EQ(Script_GlobalInitCount(), 2);
}

TEST_F(ScriptTest, AScriptWithoutCodeFailsPreparation) {
  UseModule(fixture::kModule);
  packer::DataFile file;
  // This one can be bound, so the failure comes from the second script alone. The global
  // initialisation added below is there to show that it is not reached.
  file.AddScript("vdk_Script_add_points", fixture::kAddPointsIndex);
  file.AddScript("vdk_Script_far", 99);  // past the compiled-function table
  file.AddGlobalInit(fixture::kBinderIndex);
  file.AddChunk("SCPT");
  file.AddChunk("GLOB");
  file.AddChunk("STRG");
  Load(file);
  // Set beforehand because the failure message takes its second line from the pending text hook.
  g_pendingText = "no such function";
  EXPECT_FALSE(Script_Prepare());
  EXPECT_EQ(g_raised, (std::vector<std::string>{"COMPILATION ERROR in Script: vdk_Script_far\nno such function"}));
  EXPECT_TRUE(g_executed.empty()) << "nothing runs after a failed binding";

  // With bytecode, a data file without CODE chunk has no code for any script.
  Code_SetCompiledMode(false);
  // LoadImage does not touch the code table for a file without a CODE chunk, so the table has to
  // be dropped explicitly.
  Code_ForgetChunk();
  Load(NamedScripts({"vdk_Script_a"}));
  g_raised.clear();
  EXPECT_FALSE(Script_Prepare());
  EXPECT_EQ(g_raised.size(), 1u);
}

// ---------------------------------------------------------------------------
// Look-up caches
// ---------------------------------------------------------------------------

TEST_F(ScriptTest, FindByFunctionRemembersItsAnswersMissesIncluded) {
  UseModule(fixture::kModule);
  Load(fixture::MakeDataFile());
  ASSERT_TRUE(Script_Prepare());
  EXPECT_EQ(Script_FindByFunction(fixture::Script_add_points), Script_Get(fixture::kAddPointsIndex));
  EXPECT_EQ(Script_FindByFunction(fixture::Script_reset_points), Script_Get(fixture::kResetPointsIndex));
  // The binder is in the table but is no script.
  EXPECT_EQ(Script_FindByFunction(fixture::GlobalScript_scr_points), nullptr);

  // Once answered, the caches do not search again: a script that takes the
  // binder's routine afterwards is not seen, and neither is a changed hit.
  CompiledFuncEntry binder = fixture::g_functions[fixture::kBinderIndex];
  CScript* script = Script_Get(fixture::kResetPointsIndex);
  script->compiledEntry = &binder;
  EXPECT_EQ(Script_FindByFunction(fixture::GlobalScript_scr_points), nullptr);
  // The script no longer carries this routine, so a fresh search would not find it here; the
  // answer can come only from the cache.
  EXPECT_EQ(Script_FindByFunction(fixture::Script_reset_points), script);

  // Compiled scripts have no code units.
  EXPECT_EQ(Script_FindByCodeIndex(fixture::kAddPointsIndex), nullptr);

  // A new load starts with empty caches.
  Load(fixture::MakeDataFile());
  ASSERT_TRUE(Script_Prepare());
  EXPECT_EQ(Script_FindByFunction(fixture::Script_reset_points), Script_Get(fixture::kResetPointsIndex));
}

// ---------------------------------------------------------------------------
// Calls by id
// ---------------------------------------------------------------------------

TEST_F(ScriptTest, CallingACompiledScriptInstallsItsArguments) {
  UseModule(kProbeModule);
  Load(NamedScripts({"vdk_Script_probe", nullptr}));
  ASSERT_TRUE(Script_Prepare());

  // Plays the part of a calling script's arguments, which must be back in place after the nested
  // call.
  RValue outer[1]{};
  g_pScriptArguments = outer;
  g_ScriptArgumentCount = 1;
  for (int32_t count : {2, 20}) {
    SCOPED_TRACE(count);
    std::vector<RValue> values(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) RValue_FromReal(&values[i], i);
    RValue result{};
    ASSERT_TRUE(Script_CallById(100000, nullptr, nullptr, count, &result, values.data()));
    EXPECT_EQ(result.real, count);
    EXPECT_EQ(g_seen.arguments, values.data());
    EXPECT_EQ(g_seen.argumentCount, count);
    EXPECT_TRUE(g_seen.pointersAtArguments);
    EXPECT_EQ(g_pScriptArguments, outer);
    EXPECT_EQ(g_ScriptArgumentCount, 1);
  }

  // Ids that name nothing call nothing and leave the result alone.
  for (int32_t id : {100001, 100002, 500000, 2, -1}) {
    RValue result{};
    RValue_FromReal(&result, 5.0);
    EXPECT_FALSE(Script_CallById(id, nullptr, nullptr, 0, &result, nullptr)) << id;
    EXPECT_EQ(result.real, 5.0) << id;
  }
  EXPECT_EQ(g_pScriptArguments, outer);
  // outer is a local array and TearDown does not reset these globals, so leaving them would hand
  // later tests a dangling pointer.
  g_pScriptArguments = nullptr;
  g_ScriptArgumentCount = 0;
}

TEST_F(ScriptTest, CallingABuiltinMakesItCurrentAndTracesIt) {
  BuiltinFunction outerBuiltin{"outer", nullptr, 0, 0, nullptr};
  g_pCurrentBuiltin = &outerBuiltin;
  // Remembered to prove that the call's trace entry is removed again, both on return and when an
  // exception passes.
  CallStackEntry* const head = CallStack_Head();

  RValue argument{};
  RValue_FromReal(&argument, 21.0);
  RValue result{};
  // Here 0 means built-in 0, unlike in Script_Exists, where a small number is taken as a script
  // index.
  ASSERT_TRUE(Script_CallById(0, nullptr, nullptr, 1, &result, &argument));
  EXPECT_EQ(result.real, 42.0);
  EXPECT_STREQ(g_seen.builtin, "probe");
  EXPECT_STREQ(g_seen.traced, "probe");
  // Seen starts this field at 0, so -1 shows that the entry for a built-in was really given that
  // line.
  EXPECT_EQ(g_seen.tracedLine, -1);
  EXPECT_EQ(g_seen.arguments, &argument);
  EXPECT_EQ(g_pCurrentBuiltin, &outerBuiltin);
  EXPECT_EQ(CallStack_Head(), head);

  // An exception passing through restores the same state.
  EXPECT_THROW(Script_CallById(1, nullptr, nullptr, 0, &result, nullptr), std::runtime_error);
  EXPECT_EQ(g_pCurrentBuiltin, &outerBuiltin);
  EXPECT_EQ(CallStack_Head(), head);
  // Nothing was installed before the call, so restoring means going back to null.
  EXPECT_EQ(g_pScriptArguments, nullptr);
  // outerBuiltin is local, so the global must not keep its address past this test.
  g_pCurrentBuiltin = nullptr;
}

TEST_F(ScriptTest, CallingWithAnArrayTakesItsValues) {
  RValue items[3]{};
  for (int i = 0; i < 3; ++i) RValue_FromReal(&items[i], 10.0 + i);
  RefCountedArray array{};
  array.items = items;
  array.length = 3;

  RValue result{};
  // Five values are requested but the array holds three, so three are passed, and the first gives
  // 10 * 2 = 20. The probe receives the array's own storage, not a copy.
  ASSERT_TRUE(Script_CallByIdArgs(0, nullptr, nullptr, 5, &result, &array));
  EXPECT_EQ(result.real, 20.0);
  EXPECT_EQ(g_seen.arguments, items);
  EXPECT_EQ(g_seen.argumentCount, 3) << "never more values than the array holds";

  // Without an array the requested count is ignored and the call still goes ahead, with zero
  // arguments.
  ASSERT_TRUE(Script_CallByIdArgs(0, nullptr, nullptr, 2, &result, nullptr));
  EXPECT_EQ(g_seen.argumentCount, 0);
  EXPECT_EQ(result.real, 0.0);
}

// Record 0 runs, 1 fails, 2 has no bytecode.
packer::DataFile BytecodeScripts() {
  packer::DataFile file;
  packer::CodeEntry ok;
  ok.name = "vdk_Script_ok";
  ok.bytecode = {0x00, 0x00, 0x00, 0x9D};  // exit
  file.AddCode(ok);
  // Copies the bytecode as well, so this unit differs from the first only in its name, which is
  // what makes FakeExecute fail it.
  packer::CodeEntry fails = ok;
  fails.name = "vdk_Script_fails";
  file.AddCode(fails);
  packer::CodeEntry empty;
  empty.name = "vdk_Script_empty";
  file.AddCode(empty);
  file.AddScript("vdk_Script_ok", 0);
  file.AddScript("vdk_Script_fails", 1);
  file.AddScript("vdk_Script_empty", 2);
  file.AddChunk("CODE");
  file.AddChunk("SCPT");
  file.AddChunk("STRG");
  return file;
}

TEST_F(ScriptTest, BytecodeScriptsRunThroughTheExecutionPath) {
  Code_SetCompiledMode(false);
  Load(BytecodeScripts());
  ASSERT_TRUE(Script_Prepare());
  ASSERT_NE(Script_Get(0)->GetCode(), nullptr);
  EXPECT_STREQ(Script_Get(0)->GetCode()->name, "vdk_Script_ok");

  // Made-up addresses that are compared but must not be dereferenced, which holds because the
  // hooks only record them.
  auto* self = reinterpret_cast<CInstance*>(0x100);
  auto* other = reinterpret_cast<CInstance*>(0x200);
  RValue result{};
  EXPECT_TRUE(Script_CallById(100000, self, other, 0, &result, nullptr));
  ASSERT_EQ(g_executed.size(), 1u);
  EXPECT_EQ(g_executed[0].self, self);
  EXPECT_EQ(g_executed[0].other, other);
  EXPECT_EQ(g_executed[0].code, Script_Get(0)->GetCode());

  // A failure: "ERROR" as the result, the pending text names the script.
  g_pendingText = "DoAdd :1: undefined value";
  // The hook returns false, then the old pending text is read, given a line naming the script, and
  // stored again.
  EXPECT_FALSE(Script_CallById(100001, self, other, 0, &result, nullptr));
  EXPECT_STREQ(RValue_GetStringOrEmpty(&result), "ERROR");
  EXPECT_EQ(g_pendingText, "In script vdk_Script_fails:\nDoAdd :1: undefined value");
  // The error result is a string value that has to be released once checked, before result is used
  // for the next call.
  RValue_FreeIfCounted(&result);

  // A unit without bytecode succeeds without running.
  g_executed.clear();
  EXPECT_TRUE(Script_CallById(100002, self, other, 0, &result, nullptr));
  EXPECT_TRUE(g_executed.empty());

  // Scripts are found by the index of their code unit, and the answer is kept.
  EXPECT_EQ(Script_FindByCodeIndex(1), Script_Get(1));
  EXPECT_EQ(Script_FindByCodeIndex(7), nullptr);
  // Moves the script from index 1 to 7 behind the cache's back. A new search would now miss 1 and
  // find 7, so the two unchanged answers show that hits and misses are both remembered.
  Script_Get(1)->code->index = 7;
  EXPECT_EQ(Script_FindByCodeIndex(1), Script_Get(1));
  EXPECT_EQ(Script_FindByCodeIndex(7), nullptr);
}

// ---------------------------------------------------------------------------
// Lifetime
// ---------------------------------------------------------------------------

TEST_F(ScriptTest, InitAndFreeEmptyEverything) {
  Script_Init();
  EXPECT_TRUE(debug_.lines.empty()) << "nothing to report before the first load";

  UseModule(fixture::kModule);
  Load(fixture::MakeDataFile());
  ASSERT_TRUE(Script_Prepare());
  Script_Init();
  // The number is the script count before clearing, so the message is written while the table is
  // still full.
  EXPECT_EQ(debug_.lines.back(), "Script_Init called with Script_Main_number 4\n");
  EXPECT_EQ(Script_Count(), 0);

  // Script_Init has just emptied the table, so a second load is needed to give Script_Free
  // something to release.
  Load(fixture::MakeDataFile());
  ASSERT_TRUE(Script_Prepare());
  Script_Free();
  EXPECT_EQ(debug_.lines.back(), "Script_Free called with 4 and global 1\n");
  EXPECT_EQ(Script_Count(), 0);
  EXPECT_EQ(Script_Get(1), nullptr);
  EXPECT_EQ(Script_LookupName("vdk_Script_add_points"), -1);
  EXPECT_EQ(Script_GlobalInitCount(), 0);
  // This function was bound a moment ago, so a null answer shows that no script pointer outlives
  // the table through the cache.
  EXPECT_EQ(Script_FindByFunction(fixture::Script_add_points), nullptr);
  EXPECT_TRUE(Script_Prepare()) << "an empty table prepares, and runs nothing";
  EXPECT_EQ(Script_GlobalInitCount(), 0);
}

}  // namespace
