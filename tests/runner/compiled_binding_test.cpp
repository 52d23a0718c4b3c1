// How the launcher binds: a compiled module registered by the program, a
// packer-built data file naming its scripts, and the runner's own load path
// (RunnerLoadGame, both passes, global initialisation, PrepareGame) binding the
// module by name and running its global initialiser. The scenario runs in a
// child process because the global struct and the name tables are made once
// per process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "core/array.h"
#include "core/call.h"
#include "core/compiled_module.h"
#include "core/error.h"
#include "io/directory.h"
#include "core/exception.h"
#include "runner/error_report.h"
#include "core/function_table.h"
#include "core/global_save.h"
#include "core/internal_builtins.h"
#include "core/rvalue.h"
#include "core/script.h"
#include "core/value_convert.h"
#include "core/variable_access.h"
#include "core/variable_names.h"
#include "corelib/math_builtins.h"
#include "runner/runner_fixture.h"

namespace {

CompiledVarRef var_best{"vdk_best", -1};
CompiledVarRef fn_init{"vdk_GlobalScript_setup", 100000};
CompiledVarRef fn_twice{"vdk_Script_twice", 100001};
CompiledPatchRef patch_max{"max", -1};
CallStackEntry* g_head = nullptr;

// global.vdk_best = max(2, 5)
RValue& GlobalScript_setup(CInstance* self, CInstance* other, RValue& result, int, RValue**) {
  RValue args[2];
  RValue_FromReal(&args[0], 2.0);
  RValue_FromReal(&args[1], 5.0);
  RValue best;
  RValue_MakeUnset(&best);
  RValue* argv[] = {&args[0], &args[1]};
  Builtin_Call(self, other, best, 2, patch_max.index, argv);
  Variable_SetGlobal(var_best.id, &best, kArrayWholeValue);
  RValue_Free(&best);
  return result;
}

// return n * 2
RValue& Script_twice(CInstance*, CInstance*, RValue& result, int argc, RValue** args) {
  RValue_SetReal(&result, argc > 0 ? RValue_ToReal(args[0]) * 2.0 : -1.0);
  return result;
}

CompiledFuncEntry g_functions[] = {
    {"vdk_GlobalScript_setup", GlobalScript_setup, &fn_init},
    {"vdk_Script_twice", Script_twice, &fn_twice},
    {nullptr, nullptr, nullptr},
};
CompiledVarRef* const g_varRefs[] = {&var_best, nullptr};
CompiledPatchRef* const g_patchRefs[] = {&patch_max, nullptr};
const char* const g_globals[] = {"vdk_best", nullptr};
const CompiledModuleSource kModule{nullptr, 0, g_varRefs, g_patchRefs, g_functions, &g_head, g_globals, 0};

// Each failed check names itself on stderr and ends the child with status 3.
void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "failed: %s\n", what);
  std::_Exit(3);
}

void Scenario(const std::string& path) {
  g_pReleaseConsole = g_pDebugConsole = g_pStartupConsole = new DummyConsole;
  runnertest::StartCoreOnce();
  Runner_WireModules();
  CompiledModule_Register(&kModule);

  Runner_Settings().gameFile = path;
  Check(RunnerLoadGame() == 0, "RunnerLoadGame");
  Check(Code_Load(Wad_Image(), Wad_ImageSize()), "Code_Load");
  Check(LoadGameData(), "LoadGameData");
  Variable_Global_Init();
  Check(PrepareGame(), "PrepareGame runs the global initialiser");

  Check(var_best.id >= kVariableSlotBase, "variable bound to a named slot");
  Check(patch_max.index >= 0, "built-in call bound");
  Check(fn_twice.id == kFunctionIdScriptBase + 1, "script bound to the data file's script index");
  RValue best;
  RValue_MakeUnset(&best);
  Check(Variable_GetGlobal(var_best.id, kArrayWholeValue, &best, false, false), "global readable");
  Check(RValue_ToReal(&best) == 5.0, "global initialiser ran");
  RValue arg, result;
  RValue_FromReal(&arg, 7.0);
  RValue_MakeUnset(&result);
  Check(Script_CallById(fn_twice.id, nullptr, nullptr, 1, &result, &arg), "script call");
  Check(RValue_ToReal(&result) == 14.0, "script result");

  // The compiled game's variables are bound, so its errors are thrown to the
  // top-level handler like a bytecode game's rather than shown and run past.
  bool thrown = false;
  try {
    Error_Raise("vdk compiled failure");
  } catch (const QZVDKException&) {
    thrown = true;
  }
  Check(thrown, "an error of the loaded compiled game is thrown");
  TempDirectory_Delete();
  std::_Exit(0);
}

TEST(CompiledBindingDeathTest, ModuleBoundByNameFromAPackerBuiltFileRunsItsScripts) {
  packer::DataFile file;
  file.AddScriptGap();  // 0: the global initialiser is no script
  file.AddScript("vdk_Script_twice", 1);
  file.AddGlobalInit(0);
  file.AddChunk("GEN8");
  file.AddChunk("SCPT");
  file.AddChunk("GLOB");
  file.AddChunk("STRG");
  const packer::PackResult packed = file.Build();
  ASSERT_TRUE(packed.Ok()) << packed.error;
  char path[] = "/tmp/vdk_bound_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(packed.image.data()), static_cast<std::streamsize>(packed.image.size()));
  EXPECT_EXIT(Scenario(path), ::testing::ExitedWithCode(0), "");
  std::remove(path);
}

}  // namespace
