// The internal built-ins: the routines that compiled code and bytecode call by
// name for the language's own operations — `new`, `instanceof`, `typeof`,
// object, array and property literals, `self`/`other`/`global` values, static
// structs, `throw` and the try statement's hooks, the unhandled-exception
// handler, and the test-harness print and failure routines. Each has the
// built-in signature and is registered in the built-in table by
// Internal_RegisterBuiltins, called while the built-ins are registered at
// start-up.
//
// Owns the global-scope alias that the game-data loader sets. Main thread only.
#pragma once

#include <cstdint>

#include "core/rvalue.h"

class CCode;
class CInstance;
class QZObjectBase;

// Registers the 28 internal built-ins with Function_Add.
void Internal_RegisterBuiltins();

// The object "@@GlobalScope@@" gives: set by the game-data loader to the
// global struct; null until then and after the collector's shutdown.
void Internal_SetGlobalScope(QZObjectBase* globalScope);
QZObjectBase* Internal_GetGlobalScope();
// Forgets the global-scope alias and the unhandled-exception handler, whose
// objects die with the collector's roots (collector shutdown).
void Internal_ForgetState();

// The routines, for callers that reach them directly rather than by index.
void F_NewVDKObject(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_NewVDKArray(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_NewObject(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_NewProperty(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_Typeof(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_InstanceOf(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_New(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_Throw(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_TryHook(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_TryUnhook(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_FinishCatch(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_FinishFinally(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_CopyStatic(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_SetStatic(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_ExceptionUnhandledHandler(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);

// The code unit whose static struct "@@CopyStatic@@" and "@@SetStatic@@" use:
// the running unit of compiled code or of the interpreter. Installed by the
// execution paths; while unset these two built-ins do nothing.
using CurrentCodeHook = CCode* (*)();
void Internal_SetCurrentCodeHook(CurrentCodeHook hook);
