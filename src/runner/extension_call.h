// Extension call marshalling: a call of extension function id 500000 + n
// becomes a native call of its bound export. The argument count is checked,
// each value becomes a double or a text pointer according to the function's
// declared argument kinds, the call shape follows from the kinds and the
// count (up to 4 mixed arguments, or 5 to 16 numbers; a number or text
// result), and the result comes back as a value. Exports bound in the native
// form receive the runner's own arguments unchanged.
//
// Every failure is silent and leaves the number 0. Text arguments point into
// the runner's strings and are valid only during the call; a text result is
// copied at once. Calls run on the calling thread, normally the main thread.
#pragma once

#include <cstdint>

#include "core/rvalue.h"

class CInstance;

// Calls record id n; false (result untouched) for an id outside the tables or
// a call kind other than a library function's.
bool Extension_CallFunction(CInstance* self, CInstance* other, int32_t id, int32_t argc, RValue* args,
                            RValue* result);
// The same with the full id (500000 + n).
bool Extension_CallFunctionById(CInstance* self, CInstance* other, int32_t fullId, int32_t argc, RValue* args,
                                RValue* result);
// The native call of bound export `index`: result becomes the number 0, then
// the export's result when the call happens.
void Extension_CallDllFunction(CInstance* self, CInstance* other, int32_t index, int32_t argc, RValue* args,
                               RValue* result);

// "-ext": calls of the plain and decorated kinds return 0 without calling.
void Extension_SetCallsDisabled(bool on);

// Installs the extension system in the core's seams: the call hooks of
// Extension_CallById and method values, and Function_Find's extension lookup.
void ExtensionCall_Install();
