// A small compiled game, written out by hand the way a compiled game's binding
// table looks: its variable references, its patch references, its
// compiled-function table, its call-stack head and the registration that hands
// them to the engine. The data file that goes with it is built by the packer:
// its SCPT chunk numbers each script by the script's place in the
// compiled-function table, with a gap wherever the table holds something that
// is no script (a binder, an object event), and its GLOB chunk lists the
// binder that runs at start.
//
// Also here: a FORM walker that finds a chunk body in a packed image, shared by
// the code, script and compiled-module tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/compiled_module.h"
#include "core/rvalue.h"
#include "packer/data_file.h"

namespace fixture {

// ---------------------------------------------------------------------------
// What the compiled routines do, so that tests can see which one ran.
// ---------------------------------------------------------------------------

inline int g_binderRuns = 0;
inline int g_stepRuns = 0;
inline CInstance* g_lastSelf = nullptr;
inline CInstance* g_lastOther = nullptr;
inline int g_lastArgc = -1;
inline RValue** g_lastArgs = nullptr;

// The module's call-stack head: compiled code pushes its entries here.
inline CallStackEntry* g_callStackHead = nullptr;

// vdk_GlobalScript_scr_points: the binder of script asset scr_points.
inline RValue& GlobalScript_scr_points(CInstance* self, CInstance* other, RValue& result, int, RValue**) {
  ++g_binderRuns;
  g_lastSelf = self;
  g_lastOther = other;
  return result;
}

// vdk_Script_add_points(n): n + 1.
inline RValue& Script_add_points(CInstance* self, CInstance* other, RValue& result, int argc, RValue** args) {
  g_lastSelf = self;
  g_lastOther = other;
  g_lastArgc = argc;
  g_lastArgs = args;
  RValue_SetReal(&result, argc > 0 ? args[0]->real + 1.0 : -1.0);
  return result;
}

// vdk_Object_obj_main_Step_0: an object event, called as (self, other).
inline void Object_obj_main_Step_0(CInstance* self, CInstance* other) {
  ++g_stepRuns;
  g_lastSelf = self;
  g_lastOther = other;
}

// vdk_Script_reset_points(): the argument count it was given.
inline RValue& Script_reset_points(CInstance*, CInstance*, RValue& result, int argc, RValue**) {
  RValue_SetReal(&result, argc);
  return result;
}

// ---------------------------------------------------------------------------
// The binding table
// ---------------------------------------------------------------------------

// Variables the compiled code reads and writes by id: -1 until bound.
inline CompiledVarRef var_score{"score", -1};              // a global
inline CompiledVarRef var_lives{"lives", -1};              // a global
inline CompiledVarRef var_hp{"hp", -1};                    // an instance variable
inline CompiledVarRef var_player_name{"player_name", -1};  // an instance variable
inline CompiledVarRef var_mouse_x{"mouse_x", -1};          // a built-in variable

// Each function's own reference: 100000 + its table index until bound.
inline CompiledVarRef fn_scr_points{"vdk_GlobalScript_scr_points", 100000};
inline CompiledVarRef fn_add_points{"vdk_Script_add_points", 100001};
inline CompiledVarRef fn_obj_main_Step_0{"vdk_Object_obj_main_Step_0", 100002};
inline CompiledVarRef fn_reset_points{"vdk_Script_reset_points", 100003};

// Built-in and extension functions the compiled code calls by index.
inline CompiledPatchRef patch_floor{"floor", 0};
inline CompiledPatchRef patch_string{"string", 0};
inline CompiledPatchRef patch_launch{"brisk_launch_raw", 0};  // an extension function

// Table index = the function's number; 0 and 2 are no scripts.
inline CompiledFuncEntry g_functions[] = {
    {"vdk_GlobalScript_scr_points", GlobalScript_scr_points, &fn_scr_points},
    {"vdk_Script_add_points", Script_add_points, &fn_add_points},
    {"vdk_Object_obj_main_Step_0", CompiledFunc_Event(Object_obj_main_Step_0), &fn_obj_main_Step_0},
    {"vdk_Script_reset_points", Script_reset_points, &fn_reset_points},
    {nullptr, nullptr, nullptr},
};
constexpr int32_t kBinderIndex = 0;
constexpr int32_t kAddPointsIndex = 1;
constexpr int32_t kStepIndex = 2;
constexpr int32_t kResetPointsIndex = 3;
constexpr int32_t kFunctionCount = 4;

inline CompiledVarRef* const g_varRefs[] = {&var_score, &var_lives, &var_hp, &var_player_name, &var_mouse_x,
                                            nullptr};
inline CompiledPatchRef* const g_patchRefs[] = {&patch_floor, &patch_string, &patch_launch, nullptr};
inline const char* const g_globalNames[] = {"score", "lives", nullptr};

inline const CompiledModuleSource kModule{
    nullptr,           // no data file linked in: it is read from disk
    0,
    g_varRefs,
    g_patchRefs,
    g_functions,
    &g_callStackHead,
    g_globalNames,
    0,                 // no names made at run time
};

// ---------------------------------------------------------------------------
// The data file that goes with it
// ---------------------------------------------------------------------------

// SCPT index = compiled-function index; GLOB runs the binder.
inline packer::DataFile MakeDataFile() {
  packer::DataFile file;
  file.AddScriptGap();                                                 // 0: binder
  file.AddScript("vdk_Script_add_points", kAddPointsIndex);           // 1
  file.AddScriptGap();                                                 // 2: object event
  file.AddScript("vdk_Script_reset_points", kResetPointsIndex);       // 3
  file.AddGlobalInit(kBinderIndex);
  file.AddChunk("SCPT");
  file.AddChunk("GLOB");
  file.AddChunk("STRG");
  return file;
}

// ---------------------------------------------------------------------------
// Reading packed images
// ---------------------------------------------------------------------------

struct ChunkBody {
  const uint8_t* body = nullptr;  // null when the image has no such chunk
  uint32_t size = 0;
};

inline uint32_t ReadU32(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// The body of the chunk tagged `tag` in a FORM image.
inline ChunkBody FindChunk(const std::vector<uint8_t>& image, const char* tag) {
  size_t at = 8;
  while (at + 8 <= image.size()) {
    const uint32_t size = ReadU32(&image[at + 4]);
    if (std::memcmp(&image[at], tag, 4) == 0) return {&image[at + 8], size};
    at += 8 + static_cast<size_t>(size);
  }
  return {};
}

}  // namespace fixture
