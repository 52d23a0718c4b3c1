// Variable names and slots: the tables that turn a variable name into its slot id
// and back. Every name the game uses (instance variable, struct member, global,
// built-in variable) has one slot id, the same in every object:
//   0 .. n-1      built-in variable n of the built-in variable table (every slot
//                 below 10000 is treated as built-in by the access paths);
//   100000 + k    the named variable at position k of the variable-name array.
//
// Callers: the loaders (variable chunk and compiled-module binding) fill the
// tables; the object model, the collector, the object runtime and the variable
// built-ins look names up and create slots for new member names at run time;
// error messages and the debugger turn slots back into names.
//
// The module owns copies of every name it keeps: the variable-name array, the
// name map's keys, the global-name list and the legacy list. Names are never
// removed, so a slot id stays valid for the run; Variable_InitTables resets the
// tables for the next load. Main thread only, no lock.
#pragma once

#include <cstdint>

// First slot id of the named variables.
constexpr int32_t kVariableSlotBase = 100000;
// Slots below this are built-in variables for the access paths.
constexpr int32_t kVariableBuiltInLimit = 10000;

// The data files whose bytecode version is below this keep their names in the
// legacy list.
constexpr int32_t kVariableNamesVersion = 15;

// Texts for slots without a name.
constexpr const char* kUnknownBuiltInVariable = "<unknown built-in variable>";
constexpr const char* kUnknownVariable = "<unknown variable>";

// Sets the format switch from the data file's bytecode version (header byte 1):
// 15 or more answers lookups from the variable-name array and map, older
// versions from the legacy list. Set while the header chunk is read; the newer
// format is assumed until then.
void Variable_SetBytecodeVersion(int32_t version);
bool Variable_NewFormat();

// Starts a load: an empty global-name list of capacity globalCount, an empty
// variable-name array of capacity variableCount, an empty name map and an
// empty legacy list. The locals count is accepted for the loader and ignored.
void Variable_InitTables(int32_t globalCount, int32_t variableCount, int32_t maxLocals);

// Load-time binding of a name: its mapped slot, else its built-in index, else a
// new slot at the end of the variable-name array (grown when the loader sized it
// too small). -1 for a null name.
int32_t Variable_BindName(const char* name);

// Binding for data files older than version 15: the built-in index, else the
// slot of the first equal legacy-list entry, else a new entry appended to the
// legacy list. -1 for a null name.
int32_t Variable_BindNameLegacy(const char* name);

// The slot of a member name at run time, created when the name is new. Scope
// kinds are taken for the callers and ignored. -1 only for a null name.
int32_t Variable_SlotForName(int32_t scopeKind, const char* name);

// Called by the built-in variable table whenever it changes: run-time lookups
// remember their answers until the tables or the hooks change.
void Variable_NamesChanged();

// A number that changes with every change to the tables or the hooks (any
// change that could alter what a name resolves to): a slot remembered for a
// name stays the name's slot while the stamp is the same.
uint32_t Variable_NamesStamp();

// The slot of a name (named variables first, then built-ins), or -1. Never creates.
int32_t Variable_FindSlot(int32_t scopeKind, const char* name);

// The slot of a named variable, or -1; built-in names are not looked at.
int32_t Variable_FindMemberSlot(const char* name);

// For the debugger: the built-in index of a built-in variable; else, for scope
// kinds 0, 1, 2 and 4, the slot of a named variable or -1; -1 for other kinds.
int32_t Variable_FindSlotForKind(const char* name, int32_t scopeKind);

// Maps a copy of the name to a slot the compiler fixed.
void Variable_AddName(const char* name, int32_t slot);

// The name of a slot. Below 100000 the built-in variable's name, or "<unknown
// built-in variable>"; from 100000 on the named variable's text, or "<unknown
// variable>" for a position without a name. The text belongs to the tables.
const char* Variable_GetName(int32_t scopeKind, int32_t slot);

// ---------------------------------------------------------------------------
// Read access for the debugger, the global save and the tests.
// ---------------------------------------------------------------------------

int32_t Variable_NameCount();       // used positions of the variable-name array
int32_t Variable_NameCapacity();    // allocated positions of the variable-name array
int32_t Variable_LegacyNameCount();
int32_t Variable_GlobalNameCount();
// Name i of the global-name list (declaration order), or null outside the list.
const char* Variable_GlobalName(int32_t index);

// ---------------------------------------------------------------------------
// Loader steps
// ---------------------------------------------------------------------------

// The variable chunk's names, in record order. Version 15 or more: the tables
// are started with the chunk's global count and one variable per 20-byte record
// ((chunkBytes + 7) / 20), then every name is bound; older versions empty the
// legacy list and bind every name into it (the newer tables stay). slots[i]
// receives the slot of names[i] (the loader writes it into each use of the
// variable in the bytecode).
void Variable_BindChunk(int32_t globalCount, uint32_t chunkBytes, int32_t maxLocals, const char* const* names,
                        int32_t nameCount, int32_t* slots);

// What the compiled game module declares, as plain arrays.
struct CompiledVariableNames {
  int32_t globalCount;              // the module's counts; below 1 means "take the chunk's"
  int32_t variableCount;
  int32_t chunkGlobalCount;         // the variable chunk's counts
  int32_t chunkVariableCount;
  const char* const* globalNames;   // the module's globals, in declaration order
  int32_t globalNameCount;
  const char* const* refNames;      // the module's variable references
  int32_t* refIds;                  // in: the compiler's number; out: the bound slot
  int32_t refCount;
};

// Binds the compiled module's variables: starts the tables, binds every global
// and appends it to the global-name list, stores each reference the compiler
// numbered from 100000 at its position (variable-name array and legacy list,
// mapped to that number) and binds each reference numbered below 100000 to the
// slot of its name.
void Variable_BindCompiledModule(const CompiledVariableNames& module);

// ---------------------------------------------------------------------------
// Wiring points for the built-in variable table. With a null hook no name is a
// built-in variable and no index has a name.
// ---------------------------------------------------------------------------

// Variable_BuiltIn_Find: the index of a built-in variable's name, or -1.
using BuiltInVariableFind = int32_t (*)(const char* name);
// Variable_BuiltIn_GetName: the name of a built-in index, or null (or the
// unknown text) outside the table.
using BuiltInVariableName = const char* (*)(int32_t index);
void Variable_SetBuiltInHooks(BuiltInVariableFind find, BuiltInVariableName name);
