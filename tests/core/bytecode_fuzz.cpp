// Fuzzes the interpreter through data files: any bytes are loaded as a data
// file's code side and, when they load, script "main" runs with two
// arguments. The seeds are assembled programs (tests/core/corpus/bytecode), so
// most mutations land in bytecode that the loader accepts. A run may end with
// errors; it must never read or write outside its memory. It runs within the
// budgets of bytecode_fuzz_limits.h; two seeds keep the cases that gave them
// their errors and arguments: twice_recursion.win and many_arguments.win.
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
#include "core/rvalue.h"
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
