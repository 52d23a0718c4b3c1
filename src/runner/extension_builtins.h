// The script built-ins of the extension system: defining, calling and freeing
// external functions by hand (external_define, external_call, external_free)
// and reading the extension packages of the data file (extension_exists and
// the version and option queries). The miscellaneous built-ins' registration
// adds them under their script names; the routines live here beside the
// extension system they drive. Main thread only.
#pragma once

#include <cstdint>

#include "core/rvalue.h"

class CInstance;

// external_define (library, name, call type, result type, n, n argument types)
// -> the bound index, -1 on failure.
void F_ExternalDefine(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
// external_call (id, arguments...) -> the function's result; -1 for a negative id.
void F_ExternalCall(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
// external_free (library): unloads it; its functions then return 0.
void F_ExternalFree(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);

void F_ExtensionExists(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_ExtensionGetVersion(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_ExtensionGetOptions(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_ExtensionGetOptionCount(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_ExtensionGetOptionNames(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_ExtensionGetOptionValue(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
