// Saving and loading a rollback state of 1,000 managed instances (20
// variables each, one struct shared by all, an array each) against memcpy of
// the same blob, in blob bytes per second. The counters are the rates as a
// share of memcpy's: a rollback game saves every frame and loads on every
// rollback, so both must stay a small multiple of copying the bytes.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/console.h"
#include "core/array.h"
#include "core/code.h"
#include "core/compiled_module.h"
#include "core/gc.h"
#include "core/instance.h"
#include "core/object.h"
#include "core/runner_state.h"
#include "objects/event_dispatch.h"
#include "objects/instance_life.h"
#include "objects/object_class.h"
#include "objects/objects_install.h"
#include "packer/data_file.h"
#include "packer/object_chunk.h"
#include "rollback/state_stream.h"
#include "rooms/room.h"
#include "vmasm/vm_runtime.h"
#include "bench_world.h"

namespace {

constexpr int kInstances = 1000;
constexpr int kVariables = 20;
constexpr int kArrayLength = 8;

struct World {
  CRoom room;
};

// Makes the room current (the benchmarks of this binary each have their own).
void Setup() {
  static World* world = nullptr;
  if (world != nullptr) {
    Room_Table().current = &world->room;
    return;
  }
  world = new World;
  RollbackBench_Start();
  world->room.width = 640;
  world->room.height = 480;
  Room_Table().current = &world->room;

  RValue shared{};
  RValue_NewStruct(&shared);
  Struct_InitGeneric(&shared);
  shared.obj->AddReal("gravity", 0.5);
  shared.obj->AddString("level", "caverns");
  for (int i = 0; i < kInstances; ++i) {
    CInstance* inst = Instance_CreateDepth(0, float(i), float(i % 37), 0, nullptr, nullptr);
    for (int v = 0; v < kVariables - 2; ++v) {
      inst->AddReal(("v" + std::to_string(v)).c_str(), i * 0.25 + v);
    }
    inst->AddObject("world", shared.obj);
    RValue list{};
    list.kind = kValueUndefined;
    double numbers[kArrayLength];
    for (int k = 0; k < kArrayLength; ++k) numbers[k] = i + k;
    Array_SetReals(&list, kArrayLength, numbers);
    inst->AddRValue("trail", &list);
    RValue_Free(&list);
  }
}

// Thread CPU time: the machine may be shared, and wall time would charge the
// waits for other processes to whichever step they fell in.
double Now() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void BM_SaveAndLoadAgainstMemcpy(benchmark::State& state) {
  Setup();
  SavedState saved;
  State_Save(0, nullptr, 0, &saved);
  std::vector<uint8_t> copy(saved.blob.size());
  double saveSeconds = 0, loadSeconds = 0, copySeconds = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const double t0 = Now();
    State_Save(0, nullptr, 0, &saved);
    const double t1 = Now();
    State_Load(saved.blob.data(), saved.blob.size(), &saved.ids, nullptr, 0, nullptr);
    const double t2 = Now();
    std::memcpy(copy.data(), saved.blob.data(), saved.blob.size());
    benchmark::ClobberMemory();
    const double t3 = Now();
    saveSeconds += t1 - t0;
    loadSeconds += t2 - t1;
    copySeconds += t3 - t2;
    bytes += static_cast<int64_t>(saved.blob.size());
    // The frame's collection, untimed: a game collects every frame, and the
    // arrays and structs a load replaced are garbage now.
    GC_Update(kGCOldestGeneration);
  }
  state.SetBytesProcessed(bytes);
  state.counters["blob_KB"] = double(saved.blob.size()) / 1024;
  state.counters["save_over_memcpy"] = copySeconds / saveSeconds;
  state.counters["load_over_memcpy"] = copySeconds / loadSeconds;
}
BENCHMARK(BM_SaveAndLoadAgainstMemcpy)->Unit(benchmark::kMillisecond);

}  // namespace
