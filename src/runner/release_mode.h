// The release-mode switch behind vdk_release_mode: built-ins that check their
// arguments (ds_grid_set/get, the vertex_* writers) have a faster unchecked
// routine, and release mode binds each such name to it. The owners of those
// built-ins register their pairs here when they register the built-ins; the
// switch then swaps every pair by name.
#pragma once

#include "core/function_table.h"

// Registers the two routines of a built-in (same name in both modes).
void ReleaseMode_AddPair(const char* name, BuiltinRoutine checked, BuiltinRoutine unchecked);
// Forgets every pair (tests; a restart registers them again).
void ReleaseMode_ClearPairs();

// Stores the flag and binds every registered name to its unchecked routine
// when on, to its checked one when off.
void Runner_SetReleaseMode(bool on);
bool Runner_IsReleaseMode();
