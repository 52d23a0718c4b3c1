// The compiled module of the end-to-end mixed runner: the first room's three
// events (code indices 0-2, named as the data file names them), printing
// through the same built-ins as the bytecode does, with "compiled" in their
// text so that the output tells which side ran. Indices 3-5 are left to the
// data file's bytecode. Registered before the runner starts, as the program's own game is.
#include "core/call.h"
#include "core/compiled_module.h"
#include "core/rvalue.h"

namespace {

CompiledPatchRef patch_show{"show_debug_message", -1};
CompiledPatchRef patch_next{"room_goto_next", -1};
CallStackEntry* g_head = nullptr;

void Print(CInstance* self, CInstance* other, const char* text) {
  RValue arg;
  RValue_MakeUnset(&arg);
  RValue_SetString(&arg, text);
  RValue result;
  RValue_MakeUnset(&result);
  RValue* argv[] = {&arg};
  Builtin_Call(self, other, result, 1, patch_show.index, argv);
  RValue_Free(&result);
  RValue_Free(&arg);
}

void First_Create(CInstance* self, CInstance* other) { Print(self, other, "first create compiled"); }
void First_Step(CInstance* self, CInstance* other) {
  Print(self, other, "first step compiled");
  RValue result;
  RValue_MakeUnset(&result);
  Builtin_Call(self, other, result, 0, patch_next.index, nullptr);
  RValue_Free(&result);
}
void First_RoomEnd(CInstance* self, CInstance* other) { Print(self, other, "first room end compiled"); }

CompiledFuncEntry g_functions[] = {
    {"vdk_Object_obj_first_Create_0", CompiledFunc_Event(First_Create), nullptr},
    {"vdk_Object_obj_first_Step_0", CompiledFunc_Event(First_Step), nullptr},
    {"vdk_Object_obj_first_Other_5", CompiledFunc_Event(First_RoomEnd), nullptr},
    {nullptr, nullptr, nullptr},
};
CompiledVarRef* const g_varRefs[] = {nullptr};
CompiledPatchRef* const g_patchRefs[] = {&patch_show, &patch_next, nullptr};
const CompiledModuleSource kModule{nullptr, 0, g_varRefs, g_patchRefs, g_functions, &g_head, nullptr, 0};

}  // namespace

void Program_InstallGame() { CompiledModule_Register(&kModule); }
