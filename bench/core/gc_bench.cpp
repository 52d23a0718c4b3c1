// The collector's costs:
// - BM_FullCollection: a forced full collection (GC_Collect) of one million small
//   structs of which one in ten is reachable (from a rooted array); reported in
//   milliseconds per collection.
// - BM_IncrementalStep: per-frame steps (GC_Update(-1)) with the default 100 us
//   marking budget while a mutator allocates structs every frame (most become
//   garbage at once, some are linked into a live tree of 100,000 objects);
//   counters give the worst and the median step in microseconds, with freeing on
//   the main thread (arg 0) or on the collector thread (arg 1).
// - BM_ObjectAlloc: allocating and releasing plain structs (table registration
//   and recycling included) against new/delete of a C++ object of the same size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/gc.h"
#include "core/memory_manager.h"
#include "core/object.h"
#include "platform/os/os.h"

namespace {

// A fresh collector with a global struct (generation 4) holding the roots.
QZObjectBase* StartWorld(bool threaded) {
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

constexpr int kFullCollectionObjects = 1000000;
constexpr int kSurvivorEvery = 10;

void BM_FullCollection(benchmark::State& state) {
  QZObjectBase* global = StartWorld(false);
  const int32_t slot = 100001;  // any named-variable slot: the benchmark needs no names
  for (auto _ : state) {
    state.PauseTiming();
    RefCountedArray* survivors = Array_Create();
    global->AddObject("survivors", survivors->owner);
    for (int i = 0; i < kFullCollectionObjects; ++i) {
      QZObjectBase* s = SmallStruct(slot, i);
      if (i % kSurvivorEvery == 0) Append(survivors, s);
    }
    state.ResumeTiming();
    GC_Collect();
    state.PauseTiming();
    RValue undefined{};
    undefined.kind = kValueUndefined;
    global->AddRValue("survivors", &undefined);
    GC_Collect();
    state.ResumeTiming();
  }
  EndWorld();
}
BENCHMARK(BM_FullCollection)->Unit(benchmark::kMillisecond)->Iterations(5);

constexpr int kLiveTree = 100000;
constexpr int kAllocPerFrame = 2000;
constexpr int kKeptPerFrame = 20;
constexpr double kFramesPerSecond = 1000.0;

void BM_IncrementalStep(benchmark::State& state) {
  const bool threaded = state.range(0) != 0;
  QZObjectBase* global = StartWorld(threaded);
  const int32_t slot = 100001;
  RefCountedArray* live = Array_Create();
  global->AddObject("live", live->owner);
  for (int i = 0; i < kLiveTree; ++i) Append(live, SmallStruct(slot, i));
  GC_Collect();

  std::vector<int64_t> steps;
  int frame = 0;
  for (auto _ : state) {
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
    const int64_t start = os::NowMicros();
    GC_Update(-1);
    steps.push_back(os::NowMicros() - start);
    ++frame;
  }
  std::sort(steps.begin(), steps.end());
  state.counters["worst_us"] = static_cast<double>(steps.back());
  state.counters["median_us"] = static_cast<double>(steps[steps.size() / 2]);
  state.counters["p99_us"] = static_cast<double>(steps[steps.size() * 99 / 100]);
  EndWorld();
}
BENCHMARK(BM_IncrementalStep)->Arg(0)->Arg(1)->Iterations(3000)->Unit(benchmark::kMicrosecond);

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
