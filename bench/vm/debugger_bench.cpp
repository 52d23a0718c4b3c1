// The interpreter's programs run plain, with a debugger attached (no
// breakpoints set, no step pending) and profiled (the profiler active, its
// sections around every built-in and script call), side by side: the counters
// are the attached and profiled runs' best times over the plain run's best.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

#include "base/console.h"
#include "core/interpreter.h"
#include "debug/debug_link.h"
#include "debug/profiler.h"
#include "runner/timing.h"
#include "vmasm/vm_runtime.h"

namespace {

std::string ProgramText(const char* name) {
  std::ifstream in(std::string(VM_BENCH_PROGRAMS) + "/" + name + ".vasm", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int64_t g_lastService = 0;

// What the runner installs when a debug server exists; the service itself
// only notes its time (no connection).
VMDebuggerHooks AttachedHooks() {
  VMDebuggerHooks hooks;
  hooks.serverExists = [] { return true; };
  hooks.gameRunning = [] { return !Debug_IsPaused(); };
  hooks.update = [] { g_lastService = Timing_Time(); };
  hooks.lastServiceTime = [] { return g_lastService; };
  hooks.now = Timing_Time;
  hooks.stepStopDue = Debug_StepStopDue;
  hooks.stepPending = [] { return Debug_StepMode() >= 0; };
  return hooks;
}

// What the runner installs for a frame the profiler is active in.
VMProfilerHooks ProfilerHooks() {
  VMProfilerHooks hooks;
  hooks.enter = [](int32_t kind, int32_t id) {
    if (!Profiler::ActiveThisFrame()) return false;
    Profiler::Push(kind == kVMProfileBuiltin ? kProfileBuiltin : kProfileCode, id);
    return true;
  };
  hooks.leave = [] {
    if (Profiler::ActiveThisFrame()) Profiler::Pop();
  };
  return hooks;
}

double RunSeconds() {
  RValue result{};
  result.kind = kValueUndefined;
  const std::clock_t start = std::clock();
  VmRuntime_Call("main", &result);
  const double s = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  RValue_Free(&result);
  return s;
}

// The three ways a program runs, alternated within every iteration so that a
// change in the machine's load falls on all of them alike.
struct Mode {
  const char* counter;
  VMDebuggerHooks (*debugger)();
  bool profiled;
};
const Mode kModes[] = {
    {"plain_ms", [] { return VMDebuggerHooks{}; }, false},
    {"attached_ms", AttachedHooks, false},
    {"profiled_ms", [] { return VMDebuggerHooks{}; }, true},
};
constexpr size_t kModeCount = std::size(kModes);

DummyConsole g_quiet;

void RunModes(benchmark::State& state, const char* name) {
  tagIConsole* saved = g_pDebugConsole;
  g_pDebugConsole = &g_quiet;
  std::string error;
  if (!VmRuntime_LoadSource(ProgramText(name), &error)) {
    state.SkipWithError(error.c_str());
    g_pDebugConsole = saved;
    return;
  }
  Debug_ResetLink();
  // A profiler with a dump file is enabled; the report is never written.
  Profiler::Init("bench_vm_profile.txt", 0);
  double best[kModeCount];
  std::fill(std::begin(best), std::end(best), -1.0);
  for (auto _ : state) {
    for (size_t m = 0; m < kModeCount; ++m) {
      VM_SetDebuggerHooks(kModes[m].debugger());
      if (kModes[m].profiled) {
        Profiler::FrameStart();
        VM_SetProfilerHooks(ProfilerHooks());
      }
      const double s = RunSeconds();
      if (kModes[m].profiled) {
        VM_SetProfilerHooks(VMProfilerHooks{});
        Profiler::FrameEnd();
      }
      if (best[m] < 0 || s < best[m]) best[m] = s;
    }
  }
  VM_SetDebuggerHooks(VMDebuggerHooks{});
  Profiler::Free();
  g_pDebugConsole = saved;
  for (size_t m = 0; m < kModeCount; ++m) state.counters[kModes[m].counter] = best[m] * 1000;
  if (best[0] > 0) {
    state.counters["attached_vs_plain"] = best[1] / best[0];
    state.counters["profiled_vs_plain"] = best[2] / best[0];
  }
}

// Each program with the name its benchmark reports.
struct Program {
  const char* benchmark;
  const char* file;
};
const Program kPrograms[] = {
    {"BM_DebuggerAttachedFib27", "fib"},
    {"BM_DebuggerAttachedLoop10M", "loop"},
    {"BM_DebuggerAttachedCalls3M", "calls"},
    {"BM_DebuggerAttachedSort3000", "sort"},
};

const bool g_registered = [] {
  for (const Program& p : kPrograms) {
    benchmark::RegisterBenchmark(p.benchmark, RunModes, p.file)->Unit(benchmark::kMillisecond)->Iterations(5);
  }
  return true;
}();

}  // namespace
