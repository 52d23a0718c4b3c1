// CPU cost of the launcher's own code per idle frame (its Step and Draw events
// with every built-in answering at once), against the 1 ms a whole idle frame
// may cost; and the text kit's news layout from scratch against drawing the
// cached layout, which is what an idle frame does. Prints both ratios.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "core/builtin_variables.h"
#include "core/function_table.h"
#include "core/compiled_module.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/global_variables.h"
#include "core/instance.h"
#include "core/object.h"
#include "core/runner_state.h"
#include "core/variable_names.h"
#include "launcher/compiled_support.h"
#include "launcher/launcher_module.h"
#include "launcher/textkit/textkit.h"

namespace {

// An idle launcher frame may cost this much CPU in all.
constexpr double kIdleFrameBudgetSeconds = 0.001;

// Every built-in answers 0 at once, except that the news surface still exists:
// an idle frame draws its cached news rather than rendering it again.
void Quiet(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  const bool exists = g_pCurrentBuiltin != nullptr && std::string(g_pCurrentBuiltin->name) == "surface_exists";
  RValue_FromReal(&result, exists ? 1 : 0);
}

class NullBackend : public TextKitBackend {
 public:
  std::vector<std::string> FontNames() override { return {"fnt_main"}; }
  int32_t FontFind(const std::string& name) override { return name == "fnt_main" ? 0 : -1; }
  bool Glyph(int32_t, uint32_t, TextKitGlyph* out) override {
    out->advance = out->width = 7;
    out->height = 14;
    return true;
  }
  float LineHeight(int32_t) override { return 14; }
  int32_t SpriteFind(const std::string&) override { return -1; }
  int32_t SoundFind(const std::string&) override { return -1; }
  bool SpriteSize(int32_t, float*, float*, int32_t*) override { return false; }
  bool SurfaceSize(int32_t, float*, float*) override { return false; }
  void DrawGlyph(int32_t, uint32_t, float, float, float, float, float, uint32_t, float) override { ++draws; }
  void DrawSprite(int32_t, int32_t, float, float, float, float, uint32_t, float) override {}
  void DrawSurface(int32_t, float, float, float, float, uint32_t, float) override {}
  double TimeMs() override { return 0; }
  int64_t draws = 0;
};

std::string News() {
  std::string news;
  for (int i = 0; i < 60; ++i) news += "[c_yellow]Line " + std::to_string(i) + "[/c] of the [wave]news[/wave] text.\n";
  return news;
}

struct World {
  NullBackend backend;
  CompiledModuleDesc desc{};
  CInstance* self = nullptr;

  World() {
    GC_SetHeadless(false);
    GC_SetEnabled(true);
    GC_SetMultithreaded(false);
    GC_Reset();
    GC_SetAllocGeneration(kGCOldestGeneration);
    GC_InitRoots(QZObjectBase::Alloc(64, kValueUnset, kObjKindEngineStruct));
    GC_SetAllocGeneration(0);
    Instance_Init();
    Variable_BuiltIn_Init();
    RunnerState_Reset();
    GlobalVariables_Reset();
    Function_FreeTable();
    for (CompiledPatchRef* const* ref = g_LauncherModule.patchRefs; *ref != nullptr; ++ref) {
      Function_Add((*ref)->name, Quiet, -1, 0);
    }
    Variable_SetBytecodeVersion(17);
    Launcher_RegisterModule();
    CompiledModule_Init(&desc);
    CompiledModule_Bind(&desc);
    TextKit_SetBackend(&backend);
    TextKit_Start();
    self = new CInstance(0, 0, 100001, 0, false);
    Launcher_Object_obj_main_Create_0(self, self);
  }
};

World& TheWorld() {
  static World world;
  return world;
}

void BM_LauncherIdleFrame(benchmark::State& state) {
  World& world = TheWorld();
  Self_Set(world.self, lv_News, Val(News()));
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    Launcher_Object_obj_main_Step_0(world.self, world.self);
    Launcher_Object_obj_main_Draw_0(world.self, world.self);
  }
  const double perFrame =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / state.iterations();
  state.counters["frame_us"] = perFrame * 1e6;
  state.counters["ratio_to_budget"] = perFrame / kIdleFrameBudgetSeconds;
}
BENCHMARK(BM_LauncherIdleFrame)->Unit(benchmark::kMicrosecond);

void BM_NewsLayoutFreshVsCached(benchmark::State& state) {
  TheWorld();
  const std::string news = News();
  double fresh = 0, cached = 0;
  for (auto _ : state) {
    // The cache was emptied at the end of the last round (the cached element
    // drawn again since), so this element is parsed and laid out anew.
    const auto t0 = std::chrono::steady_clock::now();
    TextKit_Element(news, "fresh").Draw(0, 0);
    const auto t1 = std::chrono::steady_clock::now();
    TextKit_Element(news, "cached").Draw(0, 0);
    const auto t2 = std::chrono::steady_clock::now();
    fresh += std::chrono::duration<double>(t1 - t0).count();
    cached += std::chrono::duration<double>(t2 - t1).count();
    TextKit_Reset();
    TextKit_Start();
    TextKit_Element(news, "cached").Draw(0, 0);
  }
  state.counters["fresh_us"] = fresh / state.iterations() * 1e6;
  state.counters["cached_us"] = cached / state.iterations() * 1e6;
  state.counters["ratio"] = cached > 0 ? fresh / cached : 0;
}
BENCHMARK(BM_NewsLayoutFreshVsCached)->Unit(benchmark::kMicrosecond);

}  // namespace
