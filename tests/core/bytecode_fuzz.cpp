// Fuzzes the interpreter through data files: any bytes are loaded as a data
// file's code side and, when they load, script "main" runs with two
// arguments. The seeds are assembled programs (tests/core/corpus/bytecode), so
// most mutations land in bytecode that the loader accepts. A run may end with
// errors; it must never read or write outside its memory. It runs within the
// budgets of bytecode_fuzz_limits.h; two seeds keep the cases that gave them
// their errors and arguments: twice_recursion.win and many_arguments.win.
// Each input starts from the world a fresh game has: what the last one loaded,
// made and left in the ds tables is gone, and so is its image.
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/thread_check.h"
#include "core/bytecode_fuzz_limits.h"
#include "core/code.h"
#include "core/error.h"
#include "core/exception.h"
#include "core/interpreter.h"
#include "core/object_runtime.h"
#include "core/rvalue.h"
#include "core/vm_world.h"
#include "corelib/ds_tables.h"
#include "support/test_values.h"
#include "vmasm/vm_runtime.h"

namespace {

using namespace bytecodefuzz;

struct RunEnded {};

int g_pumps = 0;
int g_errors = 0;

void CountPump() {
  if (++g_pumps > kPumpBudget || PastMemoryBudget()) throw RunEnded();
}

void OnAllocation(const volatile void*, size_t size) { PumpSoonPastTheBudget(size); }
void OnFree(const volatile void*) {}

// Raises and the interpreter's fatal errors of the run's own thread both
// count. The run ends where an error inside a script try block throws, so
// every caller of the error paths already unwinds from it.
void CountError(const char*) {
  if (Thread_IsMain() && (++g_errors > kErrorBudget || PastMemoryBudget())) throw RunEnded();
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = Start();
  (void)started;
  std::string error;
  RValue result{};
  result.kind = kValueUndefined;
  const std::vector<RValue> args = {testvalues::Num(7), testvalues::Num(3)};
  // The last run may have been cut short with an exception or an error
  // pending, and part way to its next pump.
  ObjectRuntime_ResetExceptionState();
  Error_SetSuppressed(false);
  Error_SetPending(false);
  VM_SetBranchCount(0);
  // Loading runs the file's global initialisation units: they have a budget
  // of their own, and a run that passes it ends the load.
  g_pumps = 0;
  g_errors = 0;
  try {
    // An input that does not load may still have loaded part of itself.
    if (VmRuntime_LoadImage(std::vector<uint8_t>(data, data + size), &error) && DeclaresFewArguments()) {
      g_pumps = 0;
      g_errors = 0;
      VmRuntime_Call("main", &result, args);
    }
  } catch (const RunEnded&) {
  } catch (const QZVDKException&) {
  } catch (const std::bad_alloc&) {
    // Out of memory past the allocator's report: the runner ends the game.
  }
  RValue_Free(&result);
  // Nothing collects between inputs, and a game never loads a second file
  // into the world of the first: what a run made (ds tables, objects,
  // globals, code units) and the images would pile up input after input.
  Ds_FreeAll();
  VmWorld_TearDown();
  VmRuntime_FreeImages();
  return 0;
}
