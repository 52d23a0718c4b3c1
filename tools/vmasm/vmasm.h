// vmasm: the bytecode assembler. It reads the text form documented in
// tools/vmasm/README.md (code units with their arguments and locals, labels,
// mnemonics with types, variable references with scopes, function names,
// string constants) and emits the units into a packer DataFile: CODE records,
// VARI and FUNC records whose use chains run through the bytecode, SCPT
// entries for the scripts and STRG texts. Names are bound later, when the
// data file is loaded (VmRuntime_LoadImage), exactly as a game's are.
//
// Used by the interpreter's tests, the vmrun command and the benchmarks.
#pragma once

#include <string>
#include <string_view>

#include "packer/data_file.h"
#include "packer/debug_side_file.h"

struct VmAsmResult {
  bool ok = false;
  std::string error;  // "line N: what" on failure
};

// Assembles source into file (which should be empty) and lists its chunks
// (GEN8, SCPT, CODE, VARI, FUNC, GLOB, STRG). With a side file, each unit's
// source text (its lines from its .script or .code line on) and line table
// (one entry per source line that emits code) go into it by code index.
VmAsmResult VmAsm_Assemble(std::string_view source, packer::DataFile& file,
                           packer::DebugSideFile* side = nullptr);
