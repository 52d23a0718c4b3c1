// The bytecode runtime as the interpreter's tools run it: starts the runtime
// core with compiled mode off (the switch the shipped runner never turns),
// registers the built-ins, loads a data file's code side (STRG, VARI, FUNC,
// CODE, SCPT, GLOB: names bound, use chains patched, scripts prepared) and
// calls scripts by name.
//
// Used by vmrun, the interpreter tests and the benchmarks. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/rvalue.h"

class CInstance;

// Starts the runtime once per process; later calls do nothing. Registers the
// core built-ins and, while no module provides it, a show_debug_message that
// prints its argument's text and a newline on the debug console.
void VmRuntime_Start();

// Starts the runtime if need be, then lays its hooks, built-in variables and
// built-in function table down again from empty, with compiled mode off: for
// hosts that share the process with code that replaces them.
void VmRuntime_Reinstall();

// Loads a data file image (kept alive by the runtime from then on). False with
// a reason when a chunk is missing or malformed.
bool VmRuntime_LoadImage(std::vector<uint8_t> image, std::string* error);

// Frees every image loaded so far and its string table, for hosts that load
// many files in one process (a fuzzer loads one per input). Only once the world
// that ran them is torn down (tests/core/vm_world.h): its code units, scripts
// and values point into them.
void VmRuntime_FreeImages();

// Assembles source (vmasm syntax), builds the data file and loads it.
bool VmRuntime_LoadSource(std::string_view source, std::string* error);

// Calls the script of that name with the arguments (borrowed) into result,
// which is released first. False when no such script exists.
bool VmRuntime_Call(const char* name, RValue* result, const std::vector<RValue>& args = {},
                    CInstance* self = nullptr);

// The function id of a script or built-in name, -1 when unknown.
int32_t VmRuntime_FunctionId(const char* name);
