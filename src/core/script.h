// Scripts: the game's named, callable functions, listed in the data file's SCPT
// chunk. Script n has function id 100000 + n. This module keeps the script
// table built from that chunk, the names list and the exact-name map, the
// look-up caches by routine and by code index, the global-initialisation code
// of the GLOB chunk, and the current arguments of the running script; it calls
// a function id (script or built-in) for the built-ins and the runner, and in
// the preparation stage binds every script to its code and runs the game's
// global initialisation.
//
// In compiled mode (code.h) a script's code is an entry of the compiled
// module's function table; otherwise it is a code unit over the CODE chunk.
// Running a code unit belongs to the execution paths, reached through
// ScriptRuntimeHooks. The module owns its CScript records and their code units;
// names point into the data-file image, which lives for the whole run. Main
// thread only, no lock.
#pragma once

#include <cstdint>
#include <vector>

#include "core/compiled_module.h"

class CCode;
class CInstance;
struct RValue;
struct RefCountedArray;

// The name of an index without a script.
constexpr const char* kScriptMissingName = "Missing Func";
// What Script_GetName gives for an id that names no script.
constexpr const char* kScriptUndefinedName = "<undefined>";
// Compiled scripts are named by their symbol: this prefix and the script name.
constexpr const char* kScriptSymbolPrefix = "vdk_Script_";

class CScript {
 public:
  CScript() = default;
  virtual ~CScript();  // deletes the code unit
  CScript(const CScript&) = delete;
  CScript& operator=(const CScript&) = delete;

  // Binds the script to its code: the compiled entry of its code id in compiled
  // mode, else a new code unit. False when that is impossible.
  bool Prepare();
  CCode* GetCode() const { return code; }

  CCode* code = nullptr;                        // owned; bytecode mode only
  CompiledFuncEntry* compiledEntry = nullptr;   // compiled mode only
  uint32_t codeId = 0;                          // bit 31 marks a constructor
  const char* name = nullptr;                   // inside the data-file image
};

// What the script module needs of the execution paths and the method-value
// layer. Every hook may be null: execution then reports failure and the pending
// error text is empty.
struct ScriptRuntimeHooks {
  // Code_Execute and Code_ExecuteChecked: (self, other, unit, result, flags).
  bool (*execute)(CInstance* self, CInstance* other, CCode* code, RValue* result, int32_t flags);
  bool (*executeChecked)(CInstance* self, CInstance* other, CCode* code, RValue* result, int32_t flags);
  // The pending error text of the error path, and its replacement.
  const char* (*pendingErrorText)();
  void (*setPendingErrorText)(const char* text);
  // Makes the shared prototype of method values when it does not exist yet.
  void (*prepareMethodPrototype)();
};
void Script_SetRuntimeHooks(const ScriptRuntimeHooks& hooks);

// The current arguments: the values and count of the running script, read by
// `argument`, `argument0` .. `argument15` and `argument_count`.
extern RValue* g_pScriptArguments;
extern int32_t g_ScriptArgumentCount;

// ---------------------------------------------------------------------------
// Loading and lifetime
// ---------------------------------------------------------------------------

// Empties the table before the chunks are read (logged when there was one).
void Script_Init();
// Builds the table from the SCPT chunk body; its offsets count from image
// (imageSize bytes). Also makes the table the built-in function table's script
// lookup. A record outside the image or without a name is taken as a missing
// script (and reported).
void Script_Load(const uint8_t* body, uint32_t size, const uint8_t* image, uint32_t imageSize);
// Keeps the GLOB chunk's code ids (u32 count, then the ids).
void Script_LoadGlobalInits(const uint8_t* body, uint32_t size);
// Binds every script and runs the global-initialisation code once, in order,
// with the global struct as self and other, stopping once the pending room
// change is the game end. A standard C++ exception out of a unit is raised as
// a run-time error and the next unit runs. False when a script cannot be bound
// ("COMPILATION ERROR in Script: %s\n%s" is raised).
bool Script_Prepare();
// Shutdown: deletes every script and global-initialisation unit and empties
// every table and cache.
void Script_Free();

// ---------------------------------------------------------------------------
// Look-ups
// ---------------------------------------------------------------------------

// The script table: g_scriptCount entries, null for a missing script. Read
// through Script_Get, which is inline because every script call asks it.
extern CScript** g_scripts;
extern int32_t g_scriptCount;

int32_t Script_Count();
// Null outside 0 .. count - 1 and for a missing script.
inline CScript* Script_Get(int32_t index) {
  return static_cast<uint32_t>(index) < static_cast<uint32_t>(g_scriptCount) ? g_scripts[index] : nullptr;
}
// An id of 100000 or more is first reduced by 100000.
bool Script_Exists(int32_t id);
// 100000 + i for every index i, missing scripts included.
void Script_ListIds(std::vector<int32_t>& ids);
// The index of the script with exactly this name, or -1.
int32_t Script_LookupName(const char* name);
// 100000 + the highest index whose name is "vdk_Script_" + name or name; -1.
int32_t Script_FindIndexByName(const char* name);
// The name of a script id (the "vdk_Script_" prefix left off), or "<undefined>".
const char* Script_GetName(int32_t id);
// The first script whose compiled routine is this one, or null; cached, misses too.
CScript* Script_FindByFunction(CompiledScriptFunction routine);
// The first script whose code unit has this code index, or null; cached.
CScript* Script_FindByCodeIndex(int32_t codeIndex);
// The global-initialisation units made by Script_Prepare.
int32_t Script_GlobalInitCount();
CCode* Script_GlobalInitCode(int32_t index);

// ---------------------------------------------------------------------------
// Calls
// ---------------------------------------------------------------------------

// Calls a script (id 100000 + index) or a built-in (its table index) with argc
// consecutive values, installing them as the current arguments for the call.
// False, with nothing called, for any other id and for a missing script; false
// with result "ERROR" when a bytecode script fails. A built-in gets its
// arguments padded with undefined to its registered count. A null result is
// allowed (the value is dropped). Each script call counts one level of call
// depth; at the limit the run-time error is raised and false returned.
bool Script_CallById(int32_t id, CInstance* self, CInstance* other, int32_t argc, RValue* result, RValue* args);
// The same with the values of an array; a null array passes none, and the count
// is cut to the array's length.
bool Script_CallByIdArgs(int32_t id, CInstance* self, CInstance* other, int32_t argc, RValue* result,
                         const RefCountedArray* args);
