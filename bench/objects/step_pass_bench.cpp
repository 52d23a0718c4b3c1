// The Step pass over many instances of a few classes (per-event object lists,
// class instance lists, stamp and flag checks, the dispatch with its guards and
// current-event state) against a bare loop that calls the same compiled event
// routine on the same instances. The ratio is the cost of dispatch per event.
#include <benchmark/benchmark.h>

#include <cstring>
#include <optional>
#include <vector>

#include "base/console.h"
#include "core/code.h"
#include "core/compiled_module.h"
#include "core/instance.h"
#include "core/runner_state.h"
#include "objects/event_dispatch.h"
#include "objects/instance_life.h"
#include "objects/object_class.h"
#include "objects/objects_install.h"
#include "packer/data_file.h"
#include "packer/object_chunk.h"
#include "rooms/room.h"
#include "vmasm/vm_runtime.h"
#include "../support/object_chunk.h"

namespace {

constexpr int kClasses = 8;
constexpr int kInstances = 4000;
int64_t g_runs = 0;
void StepRoutine(CInstance*, CInstance*) { ++g_runs; }

struct World {
  CRoom room;
  std::vector<uint8_t> image;
  std::vector<CInstance*> instances;
  CompiledModuleDesc desc{};
};

World& Setup() {
  static World* world = nullptr;
  if (world != nullptr) return *world;
  world = new World;
  static DummyConsole quiet;
  VmRuntime_Start();
  g_pReleaseConsole = g_pDebugConsole = &quiet;
  Objects_Install();
  static CompiledFuncEntry table[] = {{"vdk_Object_obj_bench_Step_0", CompiledFunc_Event(StepRoutine), nullptr},
                                      {nullptr, nullptr, nullptr}};
  static CompiledModuleSource source{};
  source.functions = table;
  CompiledModule_Register(&source);
  CompiledModule_Init(&world->desc);
  Code_SetCompiledMode(true);

  packer::DataFile file;
  file.AddChunk("GEN8");
  std::vector<std::optional<packer::ObjectDesc>> objects;
  for (int c = 0; c < kClasses; ++c) {
    packer::ObjectDesc d;
    d.name = "obj_bench_" + std::to_string(c);
    d.events = {{3, 0, 0, false}};
    objects.push_back(d);
  }
  packer::Chunk_AddObjects(file, objects);
  file.AddChunk("STRG");
  world->image = file.Build().image;
  Bench_LoadObjectChunk(world->image);
  ObjectLists_Build();
  world->room.width = 640;
  world->room.height = 480;
  Room_Table().current = &world->room;
  for (int i = 0; i < kInstances; ++i) {
    world->instances.push_back(Instance_CreateDepth(i % kClasses, 0, 0, 0, nullptr, nullptr));
  }
  return *world;
}

void BM_StepPass(benchmark::State& state) {
  Setup();
  for (auto _ : state) Event_StepPass(kStepNormal);
  state.SetItemsProcessed(state.iterations() * kInstances);
}
BENCHMARK(BM_StepPass);

void BM_BareLoopBaseline(benchmark::State& state) {
  World& world = Setup();
  for (auto _ : state) {
    for (CInstance* i : world.instances) {
      if ((i->instFlags & kInstFlagsGone) == 0) StepRoutine(i, i);
    }
    benchmark::DoNotOptimize(g_runs);
  }
  state.SetItemsProcessed(state.iterations() * kInstances);
}
BENCHMARK(BM_BareLoopBaseline);

}  // namespace
