// The interpreter's programs run plain, with a debugger attached (no
// breakpoints set, no step pending) and profiled (the profiler active, its
// sections around every built-in and script call), side by side: the counters
// are the attached and profiled runs' best times over the plain run's best.
#include <benchmark/benchmark.h>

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

double BestSeconds(int runs) {
  double best = -1;
  for (int i = 0; i < runs; ++i) {
    RValue result{};
    result.kind = kValueUndefined;
    const std::clock_t start = std::clock();
    VmRuntime_Call("main", &result);
    const double s = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    if (best < 0 || s < best) best = s;
    RValue_Free(&result);
  }
  return best;
}

DummyConsole g_quiet;

void RunAttached(benchmark::State& state, const char* name) {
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
  double plain = -1;
  double attached = -1;
  double profiled = -1;
  for (auto _ : state) {
    VM_SetDebuggerHooks(VMDebuggerHooks{});
    const double p = BestSeconds(1);
    VM_SetDebuggerHooks(AttachedHooks());
    const double a = BestSeconds(1);
    VM_SetDebuggerHooks(VMDebuggerHooks{});
    Profiler::FrameStart();
    VM_SetProfilerHooks(ProfilerHooks());
    const double f = BestSeconds(1);
    VM_SetProfilerHooks(VMProfilerHooks{});
    Profiler::FrameEnd();
    if (plain < 0 || p < plain) plain = p;
    if (attached < 0 || a < attached) attached = a;
    if (profiled < 0 || f < profiled) profiled = f;
  }
  Profiler::Free();
  g_pDebugConsole = saved;
  state.counters["plain_ms"] = plain * 1000;
  state.counters["attached_ms"] = attached * 1000;
  state.counters["profiled_ms"] = profiled * 1000;
  if (plain > 0) {
    state.counters["attached_vs_plain"] = attached / plain;
    state.counters["profiled_vs_plain"] = profiled / plain;
  }
}

void BM_DebuggerAttachedFib27(benchmark::State& state) { RunAttached(state, "fib"); }
void BM_DebuggerAttachedLoop10M(benchmark::State& state) { RunAttached(state, "loop"); }
void BM_DebuggerAttachedCalls3M(benchmark::State& state) { RunAttached(state, "calls"); }
void BM_DebuggerAttachedSort3000(benchmark::State& state) { RunAttached(state, "sort"); }

BENCHMARK(BM_DebuggerAttachedFib27)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DebuggerAttachedLoop10M)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DebuggerAttachedCalls3M)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DebuggerAttachedSort3000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
