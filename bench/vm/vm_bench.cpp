// The interpreter against Lua 5.4 on the same small programs: each program's
// script "main" runs in-process through the interpreter; the baseline is the
// processor time its Lua twin reports for itself in a lua5.4 process (when
// Lua is installed). Both figures are the best run; the ratio is a counter.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "base/console.h"
#include "vmasm/vm_runtime.h"

namespace {

// A file that cannot be opened gives an empty string, not an error, so the caller learns of it
// only through what the loader makes of empty text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Best of five processor-time reports ("seconds=") of the Lua twin, which
// times itself; negative when Lua is absent.
double LuaSeconds(const std::string& name) {
  // Failures are kept too, as -1, so a twin that could not run is not launched again for the same
  // name.
  static std::map<std::string, double> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  // The order of the redirections matters: standard error is pointed at the pipe first, then
  // standard output is dropped. Only what the twin writes to standard error is read here; swapped,
  // both streams would be lost.
  const std::string command = "lua5.4 " + std::string(VM_BENCH_PROGRAMS) + "/" + name + ".lua 2>&1 >/dev/null";
  double best = -1;
  for (int i = 0; i < 5; ++i) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return cache[name] = -1;
    // A line that does not match leaves s as it was, so other output is skipped, the last report
    // wins, and -1 after the loop means no report came.
    double s = -1;
    char line[256];
    while (std::fgets(line, sizeof line, pipe) != nullptr) std::sscanf(line, "seconds=%lf", &s);
    // The shell exits non-zero when lua5.4 is not found. One bad run discards the best of the
    // earlier ones as well.
    if (pclose(pipe) != 0 || s < 0) return cache[name] = -1;
    if (best < 0 || s < best) best = s;
  }
  return cache[name] = best;
}

// Takes the place of the global debug console while a program loads and runs; RunProgram puts the
// previous pointer back on both of its exits.
DummyConsole g_quiet;

void RunProgram(benchmark::State& state, const char* name) {
  tagIConsole* saved = g_pDebugConsole;
  g_pDebugConsole = &g_quiet;
  std::string error;
  if (!VmRuntime_LoadSource(ReadFile(std::string(VM_BENCH_PROGRAMS) + "/" + name + ".vasm"), &error)) {
    state.SkipWithError(error.c_str());
    g_pDebugConsole = saved;
    return;
  }
  double best = -1;
  for (auto _ : state) {
    RValue result{};
    result.kind = kValueUndefined;
    // Processor time, to match what the Lua twin reports; time spent waiting for the processor
    // does not count.
    const std::clock_t start = std::clock();
    VmRuntime_Call("main", &result);
    const double s = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    if (best < 0 || s < best) best = s;
    // Freed after the clock is read, so releasing the result is not part of the figure.
    RValue_Free(&result);
  }
  g_pDebugConsole = saved;
  // Runs after the measuring loop, so the Lua processes add nothing to the iterations.
  const double lua = LuaSeconds(name);
  // Skips both counters when there is no baseline, and avoids dividing by zero. With best 0.3 s
  // and lua 0.2 s, lua_ms is 200 and the ratio 1.5: above 1 means the interpreter is slower.
  if (lua > 0) {
    state.counters["lua_ms"] = lua * 1000;
    state.counters["ratio_vs_lua"] = best / lua;
  }
}

void BM_Fib27(benchmark::State& state) { RunProgram(state, "fib"); }
void BM_CountingLoop10M(benchmark::State& state) { RunProgram(state, "loop"); }
void BM_Array100k(benchmark::State& state) { RunProgram(state, "array"); }
void BM_Concat20k(benchmark::State& state) { RunProgram(state, "concat"); }
void BM_StructField5M(benchmark::State& state) { RunProgram(state, "struct"); }
void BM_NBody100k(benchmark::State& state) { RunProgram(state, "nbody"); }
void BM_Sieve1M(benchmark::State& state) { RunProgram(state, "sieve"); }
void BM_InsertionSort3000(benchmark::State& state) { RunProgram(state, "sort"); }
void BM_TwoArgCalls3M(benchmark::State& state) { RunProgram(state, "calls"); }
void BM_StructCreate1M(benchmark::State& state) { RunProgram(state, "structs"); }
void BM_Ackermann3_8(benchmark::State& state) { RunProgram(state, "ackermann"); }

// The iteration count is fixed, so best is the lowest of three runs here, against five for the Lua
// twin.
BENCHMARK(BM_Fib27)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CountingLoop10M)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Array100k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Concat20k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StructField5M)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NBody100k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Sieve1M)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_InsertionSort3000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TwoArgCalls3M)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StructCreate1M)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Ackermann3_8)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
