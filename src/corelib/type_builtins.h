// Type tests, conversions and handles: the is_* kind tests, real / bool /
// int64 / ptr, typeof and instanceof (the script-visible forms, not the
// language's internal operators), is_instanceof, and handle_parse, which
// turns the text form of a typed reference ("ref <kind> <index or asset
// name>") back into a reference. Handle_IsValid is shared with the JSON reader.
//
// Handles name resources of subsystems built later (assets, ds containers,
// instances, buffers, surfaces, particles, time sources); their owners answer
// through HandleHooks, and a kind whose owner is absent names no valid handle.
// Registered by the math module's registration step (Type_RegisterBuiltins,
// which also places `string` and `@@string@@` right after `bool`). Main thread
// only.
#pragma once

#include <cstdint>

#include "core/rvalue.h"
#include "corelib/ds_tables.h"  // the ds type codes the existence test takes

class CInstance;

// Registers the type built-ins, with the string conversions after `bool`.
void Type_RegisterBuiltins();


struct HandleHooks {
  // ds_exists of the handle for that container type.
  bool (*dsExists)(int32_t index, int32_t dsType) = nullptr;
  // The highest instance id handed out so far.
  int32_t (*instanceLastId)() = nullptr;
  // How many entries the table of a counted kind has (dbgref, particle system
  // instances and types, buffers, vertex buffers and formats, and the next
  // surface id).
  int32_t (*tableCount)(int32_t refKind) = nullptr;
  bool (*timeSourceExists)(int32_t index) = nullptr;
  // Asset_FindByName across every asset kind in the documented order: the
  // index of the first asset with that name, or -1.
  int32_t (*assetFindByName)(const char* name) = nullptr;
};
void Handle_SetHooks(const HandleHooks& hooks);
// The installed hooks (wiring files patch single entries).
HandleHooks Handle_GetHooks();

// True when the index names a live resource of the reference kind. Counted
// kinds require 0 <= index < count (negative indices never pass); the instance
// kind also accepts -4 (no instance). Particle emitters, layers, flex panels
// and unknown kinds are always valid.
bool Handle_IsValid(int32_t refKind, int32_t index);

// The result of handle_parse for a text into *result (undefined when the text
// is not a reference text).
void Handle_Parse(const char* text, RValue* result);
