// The release-mode switch behind vdk_release_mode: built-ins that check their
// arguments (ds_grid_set/get, the vertex_* writers) have a faster unchecked
// routine, and release mode binds each such name to it. The program's wiring
// registers, once per process, each module's selector (a module that keeps a
// checked flag of its own swaps its routines itself, as the grids do) and the
// name pairs of modules that do not; the switch then calls every selector and
// swaps every pair by name.
#pragma once

#include "core/function_table.h"

// Registers the two routines of a built-in (same name in both modes).
void ReleaseMode_AddPair(const char* name, BuiltinRoutine checked, BuiltinRoutine unchecked);
// Registers a module's selector: called with checked = !release on each switch.
using ReleaseModeSelector = void (*)(bool checked);
void ReleaseMode_AddSelector(ReleaseModeSelector selector);
// Forgets every pair (tests).
void ReleaseMode_ClearPairs();

// Stores the flag, calls every selector and binds every registered name to
// its unchecked routine when on, to its checked one when off.
void Runner_SetReleaseMode(bool on);
bool Runner_IsReleaseMode();
