// The global variables: the global struct whose members they are (by slot id),
// the global-variable flag table that marks named slots as globals for the
// interpreter, the global variable count that the data file declares, and the
// global part of a game save (Variable_Global_Save / Variable_Global_Load).
//
// Callers: the game-data loader creates the global struct and records the
// count (Variable_Global_CreateStruct), then calls Variable_Global_Init; the
// interpreter and Variable_ScopeObjectName read the flags; the game save and
// load of the objects subsystem write and read the globals; the built-in
// variable table's shutdown frees the flag table (Variable_Global_FreeFlags).
//
// Owns the flag table and the count. The global struct belongs to the collector
// (GC_GetGlobalStruct is the one place it is found; it is a root). Main thread
// only.
//
// Save form, through the buffer's typed writes (s32 = buffer_s32):
//   s32 stamp (the global variable count), s32 L (flag-table length, 10000),
//   L x s32 flag (0 or 1), s32 M (members of the global struct),
//   M x (s32 slot, value in RValue_WriteToBuffer form).
#pragma once

#include <cstdint>

class IBuffer;
class QZObjectBase;

// One flag per named-variable slot 100000 + k, k below this. Fixed: a save
// whose table has another length is refused.
constexpr int32_t kGlobalFlagCount = 10000;

// The text raised for a save this game cannot read.
constexpr const char* kGlobalSaveFormatChanged = "Save game format has changed";

// Makes the global struct (plain struct, member capacity the larger of the two
// counts, kept in the oldest generation), makes it the collector's global
// struct and root holder (GC_InitRoots) and records the global variable count.
// Returns the struct.
QZObjectBase* Variable_Global_CreateStruct(int32_t globalVariableCount, int32_t instanceVariableCount);
// The number of globals the data file declares: the save's format stamp.
int32_t Variable_Global_Count();
void Variable_Global_SetCount(int32_t count);

// Makes the flag table kGlobalFlagCount bytes long, all 0. After the data
// file has loaded.
void Variable_Global_Init();
// Frees the flag table (its length becomes 0). Shutdown of the built-in
// variable table.
void Variable_Global_FreeFlags();
// The flag byte of slot 100000 + k; 0 for a slot outside the table.
uint8_t Variable_GetGlobalFlag(int32_t slot);
// The table's current length in bytes.
int32_t Variable_GlobalFlagCount();

// Writes the globals (form above), members in the order of the struct's member
// cells; an unset member named like a built-in function is written as a method
// value of it (the member itself is left unset). False when a write failed or
// there is no global struct.
bool Variable_Global_Save(IBuffer* buffer);
// Reads a save back. A stamp other than the current count, a flag table of
// another length, or counts that the remaining bytes cannot hold raise
// "Save game format has changed" and answer false with nothing changed. A
// member count other than the struct's raises the same text before anything
// changes (inside a script try block it throws) and, when that returns, goes
// on. Each member is stored (attributes kept; ordinary for a member that was
// unset), except that a saved struct or accessor value without an object (the
// binary form carries none), or any such value without `restoreObjects`, leaves
// the current member alone. The collector's root holder is never overwritten.
bool Variable_Global_Load(IBuffer* buffer, bool restoreObjects);
