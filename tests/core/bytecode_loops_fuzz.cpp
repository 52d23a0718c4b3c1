// Holds the decoded loop against the handlers on bytecode nobody wrote: any
// bytes are loaded as a data file's code side and, when they load, script
// "main" runs twice from a fresh load: once in the plain loop (its decoded
// forms) and once in the debugger's loop, which runs every instruction through
// its handler. Both runs must show the same: the result, the errors raised
// and reported, what the scripts printed, the branches counted and the
// message pumps. Each run starts from a world torn down as after a game (no
// globals, scripts or objects of the other run) and runs within the budgets
// of bytecode_fuzz_limits.h; a run that reaches the memory budget, or whose
// allocator answered null, is not compared, since where a run stops for
// memory depends on how each loop holds its locals. The clock stands still
// for both runs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "base/thread_check.h"
#include "core/bytecode_fuzz_limits.h"
#include "core/error.h"
#include "core/exception.h"
#include "core/interpreter.h"
#include "core/object_runtime.h"
#include "core/rvalue.h"
#include "core/value_text.h"
#include "core/vm_world.h"
#include "corelib/ds_tables.h"
#include "corelib/random.h"
#include "platform/os/os.h"
#include "support/capture_console.h"
#include "support/test_values.h"
#include "vmasm/vm_runtime.h"

namespace {

using namespace bytecodefuzz;

struct RunEnded {};

// What one run showed, and whether it may be compared.
struct Outcome {
  std::string result;
  std::vector<std::string> errors;  // raised and fatal, in order
  std::vector<std::string> printed;
  uint32_t branches = 0;
  int pumps = 0;
  bool comparable = true;
  bool allocatorFailed = false;  // compared only when neither run's allocator failed

  bool operator==(const Outcome& o) const {
    return result == o.result && errors == o.errors && printed == o.printed && branches == o.branches &&
           pumps == o.pumps;
  }
};

Outcome* g_outcome = nullptr;
int g_errorCount = 0;
CaptureConsole g_printed;
DummyConsole g_quiet;

void CountPump() {
  ++g_outcome->pumps;
  if (PastMemoryBudget()) g_outcome->comparable = false;
  if (g_outcome->pumps > kPumpBudget || !g_outcome->comparable) throw RunEnded();
}

void OnAllocation(const volatile void*, size_t size) {
  if (g_outcome != nullptr && size >= 4096 && PastMemoryBudget()) g_outcome->comparable = false;
  PumpSoonPastTheBudget(size);
}
void OnFree(const volatile void*) {}

void RecordError(const char* text) {
  if (!Thread_IsMain() || g_outcome == nullptr) return;
  g_outcome->errors.emplace_back(text != nullptr ? text : "");
  if (PastMemoryBudget()) g_outcome->comparable = false;
  // The allocator answered null: the memory report that follows counts what
  // each loop holds. The run goes on (it is inside the allocation), uncompared.
  const std::string_view failed = "Memory allocation failed";
  if (text != nullptr && std::string_view(text).substr(0, failed.size()) == failed) g_outcome->allocatorFailed = true;
  if (++g_errorCount > kErrorBudget || !g_outcome->comparable) throw RunEnded();
}

bool DebuggerRuns() { return true; }

bool Start() {
  g_pDebugConsole = g_pStartupConsole = &g_quiet;
  g_pReleaseConsole = &g_printed;  // show_debug_message prints here
  VmRuntime_Start();
  // The clock stands still, so that what reads it (randomize's seed,
  // current_time) answers alike in the two runs that are compared.
  os::SetFakeClock([] { return int64_t{1} << 40; });
  __sanitizer_install_malloc_and_free_hooks(OnAllocation, OnFree);
  return true;
}

// The runtime laid down anew, with this target's hooks.
void SetUpWorld() {
  VmRuntime_Reinstall();
  VM_SetFatalHook(RecordError);
  Error_SetObserver(RecordError);
  VM_SetMessagePump(CountPump);
  ObjectRuntime_ResetExceptionState();
  Error_SetSuppressed(false);
  Error_SetPending(false);
}

// A fresh load of the input, then main in the loop the hooks choose. False
// when the input does not load (the same for both runs).
bool RunOnce(const uint8_t* data, size_t size, bool debugger, Outcome* outcome) {
  VMDebuggerHooks hooks;
  if (debugger) hooks.serverExists = DebuggerRuns;
  SetUpWorld();
  VM_SetDebuggerHooks(hooks);
  g_outcome = outcome;
  g_errorCount = 0;
  g_printed.lines.clear();
  Random_SetSeed(0);
  RValue result{};
  result.kind = kValueUndefined;
  bool loaded = false;
  try {
    std::string error;
    loaded = VmRuntime_LoadImage(std::vector<uint8_t>(data, data + size), &error) && DeclaresFewArguments();
    if (loaded) {
      outcome->errors.clear();  // the load's own initialisation is not what is compared
      outcome->pumps = 0;
      g_errorCount = 0;
      g_printed.lines.clear();
      VM_SetBranchCount(0);
      VmRuntime_Call("main", &result, {testvalues::Num(7), testvalues::Num(3)});
    }
  } catch (const RunEnded&) {
  } catch (const QZVDKException&) {
  } catch (const std::bad_alloc&) {
    outcome->comparable = false;
  }
  TextBuilder text;
  RValue_AppendText(&result, &text);
  outcome->result = std::string(RValue_KindName(&result)) + ":" + text.Text();
  // The game's error report is shown once a run (it is not a loop's to decide).
  for (const std::string& line : g_printed.lines) {
    if (line.rfind("ERROR!!!", 0) != 0) outcome->printed.push_back(line);
  }
  outcome->branches = VM_BranchCount();
  RValue_Free(&result);
  g_outcome = nullptr;
  VM_SetDebuggerHooks(VMDebuggerHooks{});
  Ds_FreeAll();
  VmWorld_TearDown();
  VmRuntime_FreeImages();
  return loaded;
}

std::string Describe(const Outcome& o) {
  std::string text = "result " + o.result + ", branches " + std::to_string(o.branches) + ", pumps " +
                     std::to_string(o.pumps);
  for (const auto& e : o.errors) text += "\n  error: " + e;
  for (const auto& p : o.printed) text += "\n  printed: " + p;
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = Start();
  (void)started;
  Outcome decoded;
  if (!RunOnce(data, size, false, &decoded)) return 0;
  Outcome handlers;
  RunOnce(data, size, true, &handlers);
  const bool comparable = decoded.comparable && handlers.comparable && !decoded.allocatorFailed &&
                          !handlers.allocatorFailed;
  if (comparable && !(decoded == handlers)) {
    std::fprintf(stderr, "the loops differ\ndecoded loop: %s\nhandlers:     %s\n", Describe(decoded).c_str(),
                 Describe(handlers).c_str());
    __builtin_trap();
  }
  return 0;
}
