// The dead-instance sweep of a room: every other instance of a large room is
// destroyed and swept (flag walk, layer element, id map, list unlink, handing
// the instance to the collector), against a baseline that only erases the same
// share of pointers from a vector. The ratio is the sweep's cost per instance
// over the cheapest removal there could be.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "base/console.h"
#include "core/gc.h"
#include "core/instance.h"
#include "objects/instance_life.h"
#include "objects/objects_install.h"
#include "rooms/room.h"
#include "vmasm/vm_runtime.h"

namespace {

constexpr int kInstances = 4000;

void Start() {
  static bool started = false;
  if (started) return;
  started = true;
  static DummyConsole quiet;
  VmRuntime_Start();
  g_pReleaseConsole = g_pDebugConsole = &quiet;
  Objects_Install();
  Rooms_Install();
}

void BM_RoomSweepHalf(benchmark::State& state) {
  Start();
  CRoom room;
  Room_Table().current = &room;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<CInstance*> made;
    made.reserve(kInstances);
    for (int k = 0; k < kInstances; ++k) made.push_back(room.CreateInstanceAtDepth(0, 0, static_cast<float>(k % 8), -1));
    for (int k = 0; k < kInstances; k += 2) {
      made[static_cast<size_t>(k)]->instFlags |= kInstFlagBeingDestroyed;
      Instance_FlagDeleted(made[static_cast<size_t>(k)]);
    }
    state.ResumeTiming();
    room.RemoveDeadInstances(false);
    state.PauseTiming();
    room.ClearActive(false);
    GC_Update(kGCOldestGeneration);
    state.ResumeTiming();
  }
  Room_Table().current = nullptr;
  state.SetItemsProcessed(state.iterations() * kInstances / 2);
}
BENCHMARK(BM_RoomSweepHalf)->Unit(benchmark::kMicrosecond);

void BM_BaselineVectorEraseHalf(benchmark::State& state) {
  std::vector<int> storage(kInstances);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<int*> list;
    list.reserve(kInstances);
    for (int k = 0; k < kInstances; ++k) {
      storage[static_cast<size_t>(k)] = k;
      list.push_back(&storage[static_cast<size_t>(k)]);
    }
    state.ResumeTiming();
    list.erase(std::remove_if(list.begin(), list.end(), [](int* p) { return (*p & 1) == 0; }), list.end());
    benchmark::DoNotOptimize(list.data());
  }
  state.SetItemsProcessed(state.iterations() * kInstances / 2);
}
BENCHMARK(BM_BaselineVectorEraseHalf)->Unit(benchmark::kMicrosecond);

}  // namespace
