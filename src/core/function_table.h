// The built-in function table: every natively implemented function that scripts
// can call, registered once by name while the header chunk is read. A built-in's
// table index is its function id; scripts (from 100000) and extension functions
// (from 500000) share the same id space, so one 32-bit id names any callable
// thing. The registration routines of every module call Function_Add; the
// compiled-module binding, method values, script_execute, the debugger and the
// global save resolve names with Function_Find; the call paths index the table
// directly and set the current built-in around each call.
//
// The module owns the entry array (memory manager) and the name map; it does not
// own the names, which the registering modules keep alive for the whole run (in
// practice literals). Main thread only, no lock.
#pragma once

#include <cstdint>

#include "core/rvalue.h"

class CInstance;

// The native routine of a built-in: fills result from argc consecutive values at
// args. The registered argument count is never checked against argc.
using BuiltinRoutine = void (*)(RValue& result, CInstance* self, CInstance* other, int32_t argc,
                                RValue* args);

// A built-in's routine for the calls it finishes quietly: no report, no call
// back into scripts, no value made for the collector and no self or other
// read. It gets the call's own argc values (never fewer than the padded count,
// never none). A call it finishes ends with Builtin_QuickResult: the values
// released and the result left in the deepest of them, args[argc - 1]; the
// routine then answers true. Every other call it answers false having changed
// nothing, and that call takes the routine. Since nothing can look at a quiet
// call's trace entry or current built-in, the interpreter makes neither for it.
using BuiltinQuickRoutine = bool (*)(int32_t argc, RValue* args);

// The end of a quiet call (BuiltinQuickRoutine).
inline void Builtin_QuickResult(int32_t argc, RValue* args, const RValue& result) {
  // Mostly numbers and handles, which need nothing: their kinds are tested
  // together (a loop without calls, unrolled for a routine's fixed count).
  uint32_t kinds = 0;
  for (int32_t i = 0; i < argc; ++i) kinds |= 1u << (args[i].kind & 31);
  if ((kinds & kKindSetCounted) != 0) {
    for (int32_t i = 0; i < argc; ++i) RValue_FreeIfCounted(&args[i]);
  }
  args[argc - 1] = result;
}

struct BuiltinFunction {
  const char* name;        // not copied: kept alive by the registering module
  BuiltinRoutine routine;
  int32_t argumentCount;   // -1: any number; only reported, never enforced
  // The values the routine reads whatever the count it is given: a call with
  // fewer gets a block padded with undefined to this many. The registered
  // count, or for any number the argument floor unless Function_SetLeadingReads
  // says fewer.
  int32_t paddedCount;
  BuiltinQuickRoutine quick;  // null, or the quiet calls' routine (Function_SetQuick)
};

// Function id ranges. The built-in table holds far fewer than 100000 entries, so
// a comparison with these bases tells the kinds apart.
constexpr int32_t kFunctionIdScriptBase = 100000;     // 100000 + n: script n
constexpr int32_t kFunctionIdExtensionBase = 500000;  // 500000 + n: extension function n
constexpr int32_t kFunctionIdNone = -1;

// The table grows by this many entries at a time: about 2,850 built-ins are
// registered in one pass, so a few large steps beat doubling into a half-empty
// array.
constexpr int32_t kFunctionTableGrowth = 500;

// The entries, their count and the allocated capacity. Written only by this
// module; the call paths read an entry's routine by index after checking the
// index against the count. A pointer into the array is valid until the next
// registration; an index stays valid until Function_FreeTable.
extern BuiltinFunction* g_BuiltinFunctions;
extern int32_t g_BuiltinFunctionCount;
extern int32_t g_BuiltinFunctionCapacity;
// Moves on whenever what a call site may have checked of its built-in
// changes: an entry's routine, quick routine or leading reads, the table
// (an entry added, or all freed), or the profiler's hooks. A site checked
// under the current value need not look at its entry again. Never 0, so that
// a site not yet checked (0) never passes for one that was.
extern uint64_t g_BuiltinCallsStamp;

// The entry whose routine is running, or null. Callers of routines save it, set
// it around the call and restore it; the argument getters name it in messages.
extern BuiltinFunction* g_pCurrentBuiltin;

// Appends a built-in and maps its name to the new index. A name registered twice
// is reported; both entries stay and the name resolves to the newer. The flag is
// accepted for the registering modules and ignored.
void Function_Add(const char* name, BuiltinRoutine routine, int32_t argumentCount, int32_t flag);

// For a routine of any number of arguments that reads only its first `count`
// without looking at the count it is given (the others by that count): calls
// with at least `count` then run on the caller's own values, unpadded.
void Function_SetLeadingReads(const char* name, int32_t count);

// Gives a built-in a routine for its quiet calls, which the interpreter then
// tries first. An unknown name, or a built-in that may be called with no
// value to leave the result in, changes nothing.
void Function_SetQuick(const char* name, BuiltinQuickRoutine quick);

// The function id of a name: a script first (100000 + n), then an extension
// function (500000 + n), then a built-in (its index). A script therefore hides a
// built-in of the same name. False with id -1 for null, empty or unknown names.
bool Function_Find(const char* name, int32_t* id);

// Copies the fields of entry index; an index outside the table leaves the
// outputs unchanged. Null outputs are skipped.
void Function_GetInfo(int32_t index, const char** name, BuiltinRoutine* routine, int32_t* argumentCount);

// Swaps the routine of a registered built-in; name, count and index stay, its
// calls are padded to the registered count again and its quick routine goes
// (leading reads and quiet calls are the old routine's). An unknown name
// changes nothing.
void Function_Replace(const char* name, BuiltinRoutine routine);

// Releases the entries and empties the name map; the next registration pass
// starts again at index 0. Called by the runner's shutdown sequence.
void Function_FreeTable();

// ---------------------------------------------------------------------------
// Wiring points for the owners of the other id ranges. Each hook answers a name
// with an index, or -1 when it does not know the name; a null hook knows none.
// ---------------------------------------------------------------------------

using FunctionNameLookup = int32_t (*)(const char* name);

// The script table's exact-name lookup (Script_LookupName). Returns the hook it
// replaces.
FunctionNameLookup Function_SetScriptLookup(FunctionNameLookup lookup);
// The extension system's function lookup (Extension_FindFunction). Returns the
// hook it replaces.
FunctionNameLookup Function_SetExtensionLookup(FunctionNameLookup lookup);

// 64-bit FNV-1a of the bytes before the NUL; null hashes as the empty text.
uint64_t Hash_Fnv1a64(const char* text);
