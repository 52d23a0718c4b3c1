// Compiled mode with a module that provides only some units: a unit with a
// compiled routine runs it; a unit whose entry has no routine, whose index is
// past the module's table, or whose CODE record is another unit with bytecode
// of its own runs that bytecode through the interpreter. The bytecode's
// variable words follow the name tables the compiled module set up, so both
// sides see one global. Runs in a child process: the global struct and the
// name tables are made once per process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "base/console.h"
#include "core/array.h"
#include "core/call.h"
#include "core/code.h"
#include "core/compiled_module.h"
#include "core/function_table.h"
#include "core/internal_builtins.h"
#include "core/rvalue.h"
#include "core/value_convert.h"
#include "core/variable_access.h"
#include "core/variable_names.h"
#include "io/directory.h"
#include "runner/builtin_groups.h"
#include "runner/command_line.h"
#include "runner/runner.h"
#include "runner/wad.h"
#include "vmasm/vmasm.h"

namespace {

std::vector<double> g_notes;

void NoteBuiltin(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  g_notes.push_back(argc > 0 ? RValue_ToReal(&args[0]) : -1.0);
}
void RegisterNote() { Function_Add("vdk_loop_note", NoteBuiltin, 1, 0); }

// Unit 0 is compiled; unit 1's entry has no routine; unit 2's entry names
// another unit; unit 3 is past the table. Units 1 and 3 use a global that the
// compiled module declares after two others of its own.
constexpr const char kUnits[] = R"(
.code vdk_Object_obj_a_Create_0
    push.i 1
    conv.i.v
    call vdk_loop_note 1
    popz.v
    exit
.code vdk_Object_obj_a_Step_0
    push.i 41
    conv.i.v
    pop.v.v global.vdk_score
    push.v global.vdk_score
    call vdk_loop_note 1
    popz.v
    exit
.code vdk_Object_obj_b_Create_0
    push.i 3
    conv.i.v
    call vdk_loop_note 1
    popz.v
    exit
.code vdk_Object_obj_b_Step_0
    push.v global.vdk_score
    push.i 1
    conv.i.v
    add.v.v
    call vdk_loop_note 1
    popz.v
    exit
)";

CompiledVarRef var_score{"vdk_score", -1};
CompiledPatchRef patch_note{"vdk_loop_note", -1};
CallStackEntry* g_head = nullptr;

void Compiled_A_Create(CInstance* self, CInstance* other) {
  RValue arg;
  RValue_FromReal(&arg, 100.0);
  RValue result;
  RValue_MakeUnset(&result);
  RValue* argv[] = {&arg};
  Builtin_Call(self, other, result, 1, patch_note.index, argv);
}
void Compiled_Wrong(CInstance*, CInstance*) { g_notes.push_back(-300.0); }

CompiledFuncEntry g_functions[] = {
    {"vdk_Object_obj_a_Create_0", CompiledFunc_Event(Compiled_A_Create), nullptr},
    {"vdk_Object_obj_a_Step_0", nullptr, nullptr},
    {"vdk_Object_obj_other_Create_0", CompiledFunc_Event(Compiled_Wrong), nullptr},
    {nullptr, nullptr, nullptr},
};
CompiledVarRef* const g_varRefs[] = {&var_score, nullptr};
CompiledPatchRef* const g_patchRefs[] = {&patch_note, nullptr};
const char* const g_globals[] = {"vdk_alpha", "vdk_beta", "vdk_score", nullptr};
const CompiledModuleSource kModule{nullptr, 0, g_varRefs, g_patchRefs, g_functions, &g_head, g_globals, 0};

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "failed: %s\n", what);
  std::_Exit(3);
}

void Scenario(const char* path) {
  g_pReleaseConsole = g_pDebugConsole = g_pStartupConsole = new DummyConsole;
  Runner_ResetSettings();
  Runner_Settings().headless = true;
  Check(Runner_EarlyInit(), "early initialisation");
  Check(Code_IsCompiledMode(), "the program runs in compiled mode");
  Builtins_ClearRegistrars();
  Builtins_AddRegistrar(BuiltinGroup::kGame, Internal_RegisterBuiltins);
  Builtins_AddRegistrar(BuiltinGroup::kGame, Call_RegisterBuiltins);
  Builtins_AddRegistrar(BuiltinGroup::kGame, RegisterNote);
  Runner_WireModules();
  CompiledModule_Register(&kModule);
  Runner_Settings().gameFile = path;
  Check(RunnerLoadGame() == 0, "RunnerLoadGame");
  Check(Code_Load(Wad_Image(), Wad_ImageSize()), "Code_Load");
  Check(LoadGameData(), "LoadGameData");

  Check(Code_CompiledEntryFor(0) == &CompiledModule_Current()->functions[0], "unit 0 compiled");
  for (int32_t i : {1, 2, 3}) Check(Code_RunsBytecode(i), "units 1 to 3 run bytecode");
  Check(Code_Count() == 4, "every record counts as a unit");

  for (uint32_t i = 0; i < 4; ++i) {
    CCode code(i, 0);
    Check((i == 0) == (code.compiledEntry != nullptr), "the unit takes the side it was given");
    Check((i != 0) == (code.bytecode != nullptr), "bytecode units hold their bytecode");
    Code_Execute(nullptr, nullptr, &code, nullptr, 0);
  }
  Check(g_notes == std::vector<double>({100.0, 41.0, 3.0, 42.0}), "each unit ran once on its side");

  // The compiled side reads what the bytecode wrote, through its own slot.
  RValue score;
  RValue_MakeUnset(&score);
  Check(var_score.id >= kVariableSlotBase, "the module's reference is bound");
  Check(Variable_GetGlobal(var_score.id, kArrayWholeValue, &score, false, false), "global readable");
  Check(RValue_ToReal(&score) == 41.0, "one global for both sides");
  TempDirectory_Delete();
  std::_Exit(0);
}

TEST(CodeFallbackDeathTest, UnitsWithoutCompiledRoutinesRunTheirBytecode) {
  packer::DataFile file;
  const VmAsmResult assembled = VmAsm_Assemble(kUnits, file);
  ASSERT_TRUE(assembled.ok) << assembled.error;
  const packer::PackResult packed = file.Build();
  ASSERT_TRUE(packed.Ok()) << packed.error;
  char path[] = "/tmp/vdk_fallback_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(packed.image.data()), static_cast<std::streamsize>(packed.image.size()));
  EXPECT_EXIT(Scenario(path), ::testing::ExitedWithCode(0), "");
  std::remove(path);
}

}  // namespace
