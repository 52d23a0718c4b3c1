// What the bytecode fuzz targets bound a run by, so that any input ends soon
// and within memory: message pumps (every 4096th branch), errors, declared
// arguments and bytes held.
//
// Raised errors count as well as pumps: each one ends only the call it stops
// (where the runner would end the game), so a function that calls itself
// twice with no branch would otherwise run for 2^8192 calls, none counted. A
// file whose functions declare more than 64 arguments is loaded but not run:
// every call pads its arguments to the declared count (up to 8191), which a
// run of few branches can repeat for minutes. Branches and errors do not
// bound what a run keeps: a loop at the branch budget that makes a row of a
// few thousand elements each time round holds gigabytes, so past a quarter
// gigabyte held (as the sanitizer's allocator counts it) a run ends at its
// next pump or error, and the next large block it takes brings that pump
// forward to its next branch.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sanitizer/allocator_interface.h>

#include "core/code.h"
#include "core/interpreter.h"

namespace bytecodefuzz {

constexpr int kPumpBudget = 32;
constexpr int kErrorBudget = 256;
constexpr int32_t kArgumentBudget = 64;
constexpr size_t kMemoryBudget = size_t{1} << 28;

inline bool PastMemoryBudget() { return __sanitizer_get_current_allocated_bytes() > kMemoryBudget; }

// Brings the next pump forward once a large block is taken past the budget.
inline void PumpSoonPastTheBudget(size_t size) {
  if (size >= 4096 && PastMemoryBudget()) VM_SetBranchCount(VM_BranchCount() | kVMBranchPumpMask);
}

inline bool DeclaresFewArguments() {
  for (const CCode* code = Code_ListHead(); code != nullptr; code = code->next) {
    if (code->argumentCount > kArgumentBudget) return false;
  }
  return true;
}

}  // namespace bytecodefuzz

// A script may ask for an array of any length: past a quarter gigabyte the
// allocator answers null, as a machine out of memory would, so the store
// fails as documented instead of the fuzzer's memory limit ending the run.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=256";
}
