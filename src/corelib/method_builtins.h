// Method and weak-reference built-ins: `method` (make a method value, bound to
// a struct or instance or left unbound), `method_call` (call one with elements
// of an array), `method_get_index`, `method_get_self`, and `weak_ref_create`,
// `weak_ref_alive`, `weak_ref_any_alive`. Method_GetFunctionIndex answers the
// function id behind a method value for script_execute, asset tags and
// rollback.
//
// Owns the method cache: the unbound method value made for each function
// index, kept as a collector root so that `method(undefined, f)` gives the same
// value every time. The cache belongs to one collector world: when the root
// container changes (game end and restart) it starts again. Registered by the
// math module's registration step. Main thread only.
#pragma once

#include <cstdint>

#include "core/rvalue.h"

// Registers the seven built-ins.
void MethodBuiltins_RegisterBuiltins();

// 100000 + the script's index for a method of a script or compiled script; the
// built-in table's index for a built-in routine; -1 otherwise.
int32_t Method_GetFunctionIndex(const RValue* method);

// Forgets the cached method values (their roots die with the collector).
void MethodBuiltins_ForgetCache();
