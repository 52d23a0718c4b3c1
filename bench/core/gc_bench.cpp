// The collector's costs:
// - BM_FullCollection: a forced full collection (GC_Collect) of one million small
//   structs of which one in ten is reachable (from a rooted array); reported in
//   milliseconds per collection, with the collector thread off (thread:0) or on
//   (thread:1; the collection waits for the thread's batch).
// - BM_IncrementalStep: per-frame steps (GC_Update(-1)) with the default 100 us
//   marking budget while a mutator allocates structs every frame (most become
//   garbage at once, some are linked into a live tree of 100,000 objects);
//   counters give the median, 99th percentile and worst step in microseconds,
//   with freeing on the main thread (thread:0) or on the collector thread
//   (thread:1), for a live tree of 100,000 and of 1,000,000 objects. The
//   cpu_* counters give the same for the main thread's processor time in each
//   step: on a machine shared with other work a step can be descheduled for a
//   whole time slice, which the wall-clock figures include and these do not.
//   cpu_worst_<phase>_us is the worst step among those that started idle
//   (start), marking, clearing weak references, sweeping or promoting;
//   cpu_worst_emergency_us the worst
//   of the steps that started with the debt past the emergency level (counted
//   there rather than under their phase: their limit stretches with the debt).
//   quiet_* give the wall-clock
//   figures of the steps during which the thread was not switched out
//   involuntarily (preempted_steps counts the others): on a machine with more
//   runnable threads than cores a step of a few dozen units can lose a whole
//   scheduler slice (several ms), which no slicing inside the step can avoid.
// - BM_FullCollection_Baseline: the same graph as BM_FullCollection made of plain
//   C++ objects, the dead ones torn down by std::shared_ptr or by delete.
// Each of these runs in a process of its own (RunIsolated), so its figures do
// not depend on what ran before it.
// - BM_ObjectAlloc: allocating and releasing plain structs (table registration
//   and recycling included) against new/delete of a C++ object of the same size.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/gc.h"
#include "core/memory_manager.h"
#include "core/object.h"
#include "platform/os/os.h"
#include "base/thread_check.h"

namespace {

// A fresh collector with a global struct (generation 4) holding the roots.
QZObjectBase* StartWorld(bool threaded) {
  Thread_MarkMain();
  MemoryManager::Init();
  GC_SetMultithreaded(threaded);
  if (threaded) GC_StartThread();
  GC_Shutdown();
  GC_Update(kGCOldestGeneration);
  GC_Reset();
  GC_SetTargetFrameTime(100);
  GC_SetAllocGeneration(kGCOldestGeneration);
  QZObjectBase* global = QZObjectBase::Alloc(0, kValueUnset, kObjKindEngineStruct);
  GC_InitRoots(global);
  GC_SetAllocGeneration(0);
  return global;
}

void EndWorld() {
  GC_Shutdown();
  GC_Update(kGCOldestGeneration);
  GC_Reset();
  GC_StopThread();
}

// Appends an object to an array with the holder as owner context.
void Append(RefCountedArray* array, QZObjectBase* object) {
  if (array->length == array->capacity) {
    const int32_t capacity = std::max(16, array->capacity * 2);
    array->items = static_cast<RValue*>(MEM_REALLOC(array->items, sizeof(RValue) * capacity, true));
    array->capacity = capacity;
  }
  RValue value{};
  value.obj = object;
  value.kind = kValueStruct;
  GC_PushContext(array->owner);
  RValue_CopyConstruct(&array->items[array->length++], &value);
  GC_PopContexts(1);
}

QZObjectBase* SmallStruct(int32_t slot, double n) {
  QZObjectBase* s = QZObjectBase::Alloc(1, kValueUnset, kObjKindStruct);
  s->AddRealAtSlot(slot, n);
  return s;
}

// Runs `measure` in a child process, so that every collector benchmark starts
// from an empty object table, empty pools and no collector thread whatever ran
// before it, and returns the samples (microseconds) it reports.
std::vector<int64_t> RunIsolated(std::vector<int64_t> (*measure)(int64_t arg), int64_t arg) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const std::vector<int64_t> samples = measure(arg);
    size_t offset = 0;
    const char* bytes = reinterpret_cast<const char*>(samples.data());
    const size_t total = samples.size() * sizeof(int64_t);
    while (offset < total) {
      const ssize_t n = write(fds[1], bytes + offset, total - offset);
      if (n <= 0) break;
      offset += static_cast<size_t>(n);
    }
    close(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  std::vector<int64_t> samples;
  int64_t value = 0;
  size_t have = 0;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      reinterpret_cast<char*>(&value)[have++] = buffer[i];
      if (have == sizeof value) {
        samples.push_back(value);
        have = 0;
      }
    }
  }
  close(fds[0]);
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  return samples;
}

// Sets the median, 99th percentile and worst of the samples as counters
// named prefix + "median_us" and so on.
void Percentiles(benchmark::State& state, std::vector<int64_t> samples, const std::string& prefix) {
  std::sort(samples.begin(), samples.end());
  state.counters[prefix + "median_us"] = static_cast<double>(samples[samples.size() / 2]);
  state.counters[prefix + "p99_us"] =
      static_cast<double>(samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]);
  state.counters[prefix + "worst_us"] = static_cast<double>(samples.back());
}

// Feeds the samples to the benchmark as manual iteration times and reports
// their median, 99th percentile and worst (microseconds). With `split`, the
// second half of the samples are processor times reported as cpu_*.
void Report(benchmark::State& state, std::vector<int64_t> samples, bool split = false) {
  if (samples.empty() || (split && samples.size() % 2 != 0)) {
    state.SkipWithError("the measuring process failed");
    return;
  }
  std::vector<int64_t> cpu;
  if (split) {
    cpu.assign(samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2), samples.end());
    samples.resize(samples.size() / 2);
  }
  size_t i = 0;
  for (auto _ : state) state.SetIterationTime(static_cast<double>(samples[i++ % samples.size()]) * 1e-6);
  Percentiles(state, samples, "");
  if (split) Percentiles(state, cpu, "cpu_");
}

// Involuntary context switches of the calling thread so far.
int64_t ThreadPreemptions() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nivcsw;
}

// Page faults (minor and major) of the calling thread so far: a step that
// touches fresh memory (a table or list grown inside it) shows here.
int64_t ThreadPageFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

// The calling thread's processor time in microseconds.
int64_t ThreadCpuMicros() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

constexpr int kFullCollectionObjects = 1000000;
constexpr int kSurvivorEvery = 10;
constexpr int kFullCollectionRounds = 5;

std::vector<int64_t> MeasureFullCollection(int64_t threaded) {
  QZObjectBase* global = StartWorld(threaded != 0);
  const int32_t slot = 100001;  // any named-variable slot: the benchmark needs no names
  std::vector<int64_t> samples;
  std::vector<int64_t> cpu;
  for (int round = 0; round < kFullCollectionRounds; ++round) {
    RefCountedArray* survivors = Array_Create();
    global->AddObject("survivors", survivors->owner);
    for (int i = 0; i < kFullCollectionObjects; ++i) {
      QZObjectBase* s = SmallStruct(slot, i);
      if (i % kSurvivorEvery == 0) Append(survivors, s);
    }
    const int64_t start = os::NowMicros();
    const int64_t cpuStart = ThreadCpuMicros();
    GC_Collect();
    cpu.push_back(ThreadCpuMicros() - cpuStart);
    samples.push_back(os::NowMicros() - start);
    RValue undefined{};
    undefined.kind = kValueUndefined;
    global->AddRValue("survivors", &undefined);
    GC_Collect();
  }
  EndWorld();
  samples.insert(samples.end(), cpu.begin(), cpu.end());
  return samples;
}

void BM_FullCollection(benchmark::State& state) {
  Report(state, RunIsolated(&MeasureFullCollection, state.range(0)), true);
}
BENCHMARK(BM_FullCollection)
    ->ArgName("thread")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kFullCollectionRounds);

// The same graph without a collector: a million small objects, each with its one
// member in a block of its own (as a struct's member map holds it), every tenth
// also held by a survivors' list. Torn down by dropping the last reference of
// the dead ones (arg 0: std::make_shared, the list sharing the survivors) or by
// deleting them (arg 1: new/delete, the list owning the survivors).
struct BaselineStruct {
  std::vector<double> members;
  explicit BaselineStruct(double n) : members(1, n) {}
};

std::vector<int64_t> MeasureFullTeardown(int64_t useDelete) {
  MemoryManager::Init();
  std::vector<int64_t> samples;
  std::vector<int64_t> cpu;
  for (int round = 0; round < kFullCollectionRounds; ++round) {
    if (useDelete == 0) {
      std::vector<std::shared_ptr<BaselineStruct>> all;
      std::vector<std::shared_ptr<BaselineStruct>> survivors;
      all.reserve(kFullCollectionObjects);
      for (int i = 0; i < kFullCollectionObjects; ++i) {
        all.push_back(std::make_shared<BaselineStruct>(i));
        if (i % kSurvivorEvery == 0) survivors.push_back(all.back());
      }
      const int64_t start = os::NowMicros();
      const int64_t cpuStart = ThreadCpuMicros();
      all.clear();
      cpu.push_back(ThreadCpuMicros() - cpuStart);
      samples.push_back(os::NowMicros() - start);
      benchmark::DoNotOptimize(survivors.data());
    } else {
      std::vector<BaselineStruct*> all;
      std::vector<BaselineStruct*> survivors;
      all.reserve(kFullCollectionObjects);
      for (int i = 0; i < kFullCollectionObjects; ++i) {
        all.push_back(new BaselineStruct(i));
        if (i % kSurvivorEvery == 0) survivors.push_back(all.back());
      }
      const int64_t start = os::NowMicros();
      const int64_t cpuStart = ThreadCpuMicros();
      for (int i = 0; i < kFullCollectionObjects; ++i) {
        if (i % kSurvivorEvery != 0) delete all[i];
      }
      cpu.push_back(ThreadCpuMicros() - cpuStart);
      samples.push_back(os::NowMicros() - start);
      for (BaselineStruct* s : survivors) delete s;
    }
  }
  samples.insert(samples.end(), cpu.begin(), cpu.end());
  return samples;
}

void BM_FullCollection_Baseline(benchmark::State& state) {
  Report(state, RunIsolated(&MeasureFullTeardown, state.range(0)), true);
}
BENCHMARK(BM_FullCollection_Baseline)
    ->ArgName("delete")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kFullCollectionRounds);

constexpr int kAllocPerFrame = 2000;
constexpr int kKeptPerFrame = 20;
constexpr double kFramesPerSecond = 1000.0;
constexpr int kFrames = 3000;

// The phases whose worst step (processor time) the incremental benchmark
// reports on its own: a step counts under the phase it starts in, or under
// "emergency" (phase -1) when it starts with the debt past the emergency level.
struct PhaseColumn {
  int32_t phase;
  const char* name;
};
constexpr int32_t kEmergencyColumn = -1;
constexpr PhaseColumn kPhaseColumns[] = {
    {0, "start"}, {1, "mark"}, {6, "weak"}, {4, "sweep"}, {5, "promote"}, {kEmergencyColumn, "emergency"}};

// arg: live objects x 10 + 1 with the collector thread on.
std::vector<int64_t> MeasureIncrementalSteps(int64_t arg) {
  const int64_t threaded = arg % 10;
  const int kLiveTree = static_cast<int>(arg / 10);
  QZObjectBase* global = StartWorld(threaded != 0);
  const int32_t slot = 100001;
  RefCountedArray* live = Array_Create();
  global->AddObject("live", live->owner);
  for (int i = 0; i < kLiveTree; ++i) Append(live, SmallStruct(slot, i));
  GC_Collect();

  std::vector<int64_t> steps;
  std::vector<int64_t> cpuSteps;
  std::vector<int64_t> quietSteps;
  int64_t worstByPhase[std::size(kPhaseColumns)] = {};
  // The page faults of the step with the most processor time, the phases it
  // started and ended in, and the most faults any step took.
  int64_t worstCpu = -1;
  int64_t worstFaults = 0;
  int64_t worstStartPhase = 0;
  int64_t worstEndPhase = 0;
  int64_t mostFaults = 0;
  for (int frame = 0; frame < kFrames; ++frame) {
    // The runner tells the collector its pace; these frames run at about 1 kHz,
    // so the thread's period follows that rather than a 60 Hz frame.
    GC_SetFrameTiming(os::NowMicros(), kFramesPerSecond, -1);
    // The frame's scripts: mostly garbage, a few objects kept in the live tree.
    for (int i = 0; i < kAllocPerFrame; ++i) {
      QZObjectBase* s = SmallStruct(slot, i);
      if (i < kKeptPerFrame) {
        const int32_t index = (frame * kKeptPerFrame + i) % live->length;
        RValue value{};
        value.obj = s;
        value.kind = kValueStruct;
        GC_PushContext(live->owner);
        RValue_Assign(&live->items[index], &value);
        GC_PopContexts(1);
      }
    }
    const int64_t preemptedBefore = ThreadPreemptions();
    const int64_t faultsBefore = ThreadPageFaults();
    const int64_t start = os::NowMicros();
    const int64_t cpuStart = ThreadCpuMicros();
    // The phase a step starts in says which part of a collection it served
    // (a step may run on into the next phases).
    const int32_t phase = GC_DebtIsEmergency() ? kEmergencyColumn : GC_Phase();
    GC_Update(-1);
    cpuSteps.push_back(ThreadCpuMicros() - cpuStart);
    steps.push_back(os::NowMicros() - start);
    if (ThreadPreemptions() == preemptedBefore) quietSteps.push_back(steps.back());
    const int64_t faults = ThreadPageFaults() - faultsBefore;
    mostFaults = std::max(mostFaults, faults);
    if (cpuSteps.back() > worstCpu) {
      worstCpu = cpuSteps.back();
      worstFaults = faults;
      worstStartPhase = phase;
      worstEndPhase = GC_Phase();
    }
    for (const PhaseColumn& column : kPhaseColumns) {
      if (column.phase == phase) {
        int64_t& worst = worstByPhase[&column - kPhaseColumns];
        worst = std::max(worst, cpuSteps.back());
      }
    }
  }
  EndWorld();
  // Layout: wall steps, cpu steps, quiet steps, their count, worst by phase,
  // the fault figures.
  const int64_t quietCount = static_cast<int64_t>(quietSteps.size());
  steps.insert(steps.end(), cpuSteps.begin(), cpuSteps.end());
  steps.insert(steps.end(), quietSteps.begin(), quietSteps.end());
  steps.push_back(quietCount);
  steps.insert(steps.end(), std::begin(worstByPhase), std::end(worstByPhase));
  steps.insert(steps.end(), {worstFaults, worstStartPhase, worstEndPhase, mostFaults});
  return steps;
}

// The figures that close MeasureIncrementalSteps' samples, in order.
constexpr const char* kFaultCounters[] = {"cpu_worst_step_faults", "cpu_worst_step_start_phase",
                                          "cpu_worst_step_end_phase", "most_step_faults"};

void BM_IncrementalStep(benchmark::State& state) {
  std::vector<int64_t> samples = RunIsolated(&MeasureIncrementalSteps, state.range(0) * 10 + state.range(1));
  if (samples.size() > std::size(kPhaseColumns) + std::size(kFaultCounters)) {
    for (size_t i = std::size(kFaultCounters); i-- > 0;) {
      state.counters[kFaultCounters[i]] = static_cast<double>(samples.back());
      samples.pop_back();
    }
    for (size_t i = std::size(kPhaseColumns); i-- > 0;) {
      state.counters[std::string("cpu_worst_") + kPhaseColumns[i].name + "_us"] = static_cast<double>(samples.back());
      samples.pop_back();
    }
    const size_t quiet = static_cast<size_t>(samples.back());
    samples.pop_back();
    if (quiet <= samples.size()) {
      std::vector<int64_t> quietSteps(samples.end() - static_cast<std::ptrdiff_t>(quiet), samples.end());
      samples.resize(samples.size() - quiet);
      state.counters["preempted_steps"] = static_cast<double>(samples.size() / 2 - quiet);
      if (!quietSteps.empty()) Percentiles(state, std::move(quietSteps), "quiet_");
    }
  }
  Report(state, std::move(samples), true);
}
// Arguments: live objects, collector thread off (0) or on (1).
void IncrementalArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"live", "thread"});
  for (int64_t live : {100000, 1000000}) {
    for (int64_t thread : {0, 1}) b->Args({live, thread});
  }
}
BENCHMARK(BM_IncrementalStep)->Apply(IncrementalArgs)->UseManualTime()->Iterations(kFrames)->Unit(benchmark::kMicrosecond);

// Objects held at once per iteration, so that the recycle list and the table's
// free runs are really used rather than one object bouncing in and out.
constexpr int kAllocBatch = 64;

void BM_ObjectAlloc_Engine(benchmark::State& state) {
  StartWorld(false);
  QZObjectBase* objects[kAllocBatch];
  for (auto _ : state) {
    for (QZObjectBase*& o : objects) {
      o = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
      benchmark::DoNotOptimize(o);
    }
    for (QZObjectBase* o : objects) o->Release(false);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kAllocBatch);
  EndWorld();
}
BENCHMARK(BM_ObjectAlloc_Engine);

// A plain C++ object of the same size with a constructor that sets its fields.
struct SameSize {
  char bytes[sizeof(QZObjectBase)];
  SameSize() { bytes[0] = 1; }
};

void BM_ObjectAlloc_Baseline(benchmark::State& state) {
  MemoryManager::Init();
  SameSize* objects[kAllocBatch];
  for (auto _ : state) {
    for (SameSize*& o : objects) {
      o = new SameSize();
      benchmark::DoNotOptimize(o);
    }
    for (SameSize* o : objects) delete o;
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kAllocBatch);
}
BENCHMARK(BM_ObjectAlloc_Baseline);

}  // namespace

// The write barrier's fast paths outside a collection, per call: a store
// between two objects of the same generation (no remembered entry), and a
// young struct stored into the generation-4 global struct again (already
// remembered). BM_WriteBarrier_Baseline is the loop alone.
void BM_WriteBarrier(benchmark::State& state) {
  QZObjectBase* global = StartWorld(false);
  QZObjectBase* a = QZObjectBase::Alloc(1, kValueUnset, kObjKindStruct);
  QZObjectBase* b = QZObjectBase::Alloc(1, kValueUnset, kObjKindStruct);
  QZObjectBase* container = state.range(0) == 0 ? a : global;
  GC_WriteBarrier(container, b);
  for (auto _ : state) {
    benchmark::DoNotOptimize(container);
    GC_WriteBarrier(container, b);
  }
  a->Release(false);
  b->Release(false);
  EndWorld();
}
BENCHMARK(BM_WriteBarrier)->ArgName("old_container")->Arg(0)->Arg(1);

void BM_WriteBarrier_Baseline(benchmark::State& state) {
  int x = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_WriteBarrier_Baseline);
