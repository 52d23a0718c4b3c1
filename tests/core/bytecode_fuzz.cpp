// Fuzzes the interpreter through data files: any bytes are loaded as a data
// file's code side and, when they load, script "main" runs with two
// arguments. The seeds are assembled programs (tests/core/corpus/bytecode), so
// most mutations land in bytecode that the loader accepts. A run may end with
// errors; it must never read or write outside its memory. Every 4096th branch
// the message pump counts; a run that loops past the budget is ended. Raised
// errors count too: each one ends only the call it stops (where the runner
// would end the game), so a function that calls itself twice with no branch
// would otherwise run for 2^8192 calls, none counted. A file whose functions
// declare more than 64 arguments is loaded but not run: every call pads its
// arguments to the declared count (up to 8191), which a run of few branches
// can repeat for minutes. Two seeds keep both cases: many_arguments.win and
// twice_recursion.win.
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include <sanitizer/allocator_interface.h>

#include "base/console.h"
#include "base/thread_check.h"
#include "core/code.h"
#include "core/error.h"
#include "core/exception.h"
#include "core/interpreter.h"
#include "core/rvalue.h"
#include "corelib/ds_tables.h"
#include "vmasm/vm_runtime.h"

namespace {

struct RunEnded {};

int g_pumps = 0;
constexpr int kPumpBudget = 32;

// Branches and errors do not bound what a run keeps: a loop at the branch
// budget that makes a row of a few thousand elements each time round holds
// gigabytes. Past a quarter gigabyte held (as the sanitizer's allocator
// counts it), the run ends at its next message pump or error, and the next
// large block it takes brings that pump forward to its next branch.
constexpr size_t kMemoryBudget = size_t{1} << 28;

bool PastMemoryBudget() { return __sanitizer_get_current_allocated_bytes() > kMemoryBudget; }

void CountPump() {
  if (++g_pumps > kPumpBudget || PastMemoryBudget()) throw RunEnded();
}

// A loop can take a few megabytes a branch, gigabytes between two pumps.
void OnAllocation(const volatile void*, size_t size) {
  if (size >= 4096 && PastMemoryBudget()) VM_SetBranchCount(VM_BranchCount() | kVMBranchPumpMask);
}
void OnFree(const volatile void*) {}

int g_errors = 0;
constexpr int kErrorBudget = 256;
constexpr int32_t kArgumentBudget = 64;

// Raises and the interpreter's fatal errors of the run's own thread both
// count. The run ends where an error inside a script try block throws, so
// every caller of the error paths already unwinds from it.
void CountError(const char*) {
  if (Thread_IsMain() && (++g_errors > kErrorBudget || PastMemoryBudget())) throw RunEnded();
}

bool DeclaresFewArguments() {
  for (const CCode* code = Code_ListHead(); code != nullptr; code = code->next) {
    if (code->argumentCount > kArgumentBudget) return false;
  }
  return true;
}

bool Start() {
  static DummyConsole quiet;
  g_pReleaseConsole = g_pDebugConsole = g_pStartupConsole = &quiet;
  VmRuntime_Start();
  VM_SetFatalHook(CountError);
  Error_SetObserver(CountError);
  VM_SetMessagePump(CountPump);
  __sanitizer_install_malloc_and_free_hooks(OnAllocation, OnFree);
  return true;
}

RValue Number(double value) {
  RValue v{};
  v.real = value;
  v.kind = kValueNumber;
  return v;
}

}  // namespace

// A script may ask for an array of any length: past a quarter gigabyte the
// allocator answers null, as a machine out of memory would, so the store
// fails as documented instead of the fuzzer's memory limit ending the run.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=256";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = Start();
  (void)started;
  std::string error;
  RValue result{};
  result.kind = kValueUndefined;
  const std::vector<RValue> args = {Number(7), Number(3)};
  // Loading runs the file's global initialisation units: they have a budget
  // of their own, and a run that passes it ends the load.
  g_pumps = 0;
  g_errors = 0;
  try {
    if (!VmRuntime_LoadImage(std::vector<uint8_t>(data, data + size), &error) || !DeclaresFewArguments()) return 0;
    g_pumps = 0;
    g_errors = 0;
    VmRuntime_Call("main", &result, args);
  } catch (const RunEnded&) {
  } catch (const QZVDKException&) {
  } catch (const std::bad_alloc&) {
    // Out of memory past the allocator's report: the runner ends the game.
  }
  RValue_Free(&result);
  // What a run made in the ds tables outlives it, as in a game; the next input
  // starts with none, as after a game change, so that they do not pile up.
  Ds_FreeAll();
  return 0;
}
