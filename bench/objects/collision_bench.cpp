// Collision queries and the collision event pass through the spatial index,
// each against a brute-force scan of the same instances in the same run. The
// counters give both times per iteration and their ratio ("speedup"); every
// iteration checks that both sides found the same thing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "base/console.h"
#include "core/builtin_variables.h"
#include "core/code.h"
#include "core/compiled_module.h"
#include "core/instance.h"
#include "core/runner_state.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "objects/collision_events.h"
#include "objects/collision_queries.h"
#include "objects/collision_tree.h"
#include "objects/event_dispatch.h"
#include "objects/instance_collision.h"
#include "objects/instance_life.h"
#include "objects/instance_motion.h"
#include "objects/object_class.h"
#include "objects/objects_install.h"
#include "packer/data_file.h"
#include "packer/object_chunk.h"
#include "rooms/room.h"
#include "vmasm/vm_runtime.h"
#include "../support/object_chunk.h"

namespace {

using Clock = std::chrono::steady_clock;
double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Raised by each event call, so it counts calls and not pairs. Both blocks of a touching pair run
// the routine: three touching pairs leave it at 6.
int64_t g_events = 0;
void CollisionRoutine(CInstance*, CInstance*) { ++g_events; }

// Instances of one 16 x 16 block object (which collides with itself) on a grid
// of 24-pixel cells: apart at rest.
constexpr float kCell = 24.0f;
// With 24-pixel cells this leaves an 8-pixel gap between resting blocks, so an event pass over an
// unmoved grid finds no pairs.
constexpr int kBlock = 16;

// One grid and its room. The probe is kept out of `instances`, so the brute-force scans never test
// it against itself and the list's size is exactly the number of blocks.
struct World {
  CRoom room;
  std::vector<uint8_t> image;
  std::vector<CInstance*> instances;
  CInstance* probe = nullptr;
  int side = 0;
  CompiledModuleDesc desc{};
};

// Does its work once per process, however many worlds are made. The console, the function table,
// the module and the image are static, so they outlast this call and whatever pointers the runtime
// holds to them stay valid.
void StartRuntime() {
  static bool started = false;
  if (started) return;
  started = true;
  static DummyConsole quiet;
  VmRuntime_Start();
  g_pReleaseConsole = g_pDebugConsole = &quiet;
  Objects_Install();
  static CompiledFuncEntry table[] = {{"vdk_Object_blk_Collision_0", CompiledFunc_Event(CollisionRoutine), nullptr},
                                      {nullptr, nullptr, nullptr}};
  static CompiledModuleSource source{};
  source.functions = table;
  CompiledModule_Register(&source);
  static CompiledModuleDesc desc{};
  CompiledModule_Init(&desc);
  Code_SetCompiledMode(true);
  packer::DataFile file;
  file.AddChunk("GEN8");
  packer::ObjectDesc blk;
  blk.name = "blk";
  // A collision event (type 4) against object 0, which is blk itself as the first object in the
  // list. The probe is object 1 and has no events, so it adds nothing to g_events.
  blk.events = {{4, 0, 0, false}};
  packer::ObjectDesc probe;
  probe.name = "probe";
  packer::Chunk_AddObjects(file, {blk, probe});
  file.AddChunk("STRG");
  static std::vector<uint8_t> image = file.Build().image;
  Bench_LoadObjectChunk(image);
  ObjectLists_Build();
  // Setup writes sprite_index 0 into its instances without seeing this index, so it relies on this
  // being the first sprite created.
  const int32_t sprite = Sprite_CreateNew("blk16");
  CSprite* s = Sprite_Get(sprite);
  s->m_width = s->m_height = kBlock;
  s->m_numFrames = 1;
  // The edges are inclusive: 0 to 15 covers 16 pixels.
  s->m_bbox = {0, 0, kBlock - 1, kBlock - 1};
  s->m_bboxMode = BBOX_MANUAL;
  s->m_collisionKind = COLLISION_RECTANGLE;
}

// A world of `n` blocks, made once per size.
World& Setup(int n) {
  // Worlds are found again by their block count and never freed. The benchmark library may call
  // one benchmark function several times while it settles the iteration count, and those calls
  // must not build the grid again.
  static std::vector<World*> worlds;
  for (World* w : worlds) {
    if (int(w->instances.size()) == n) {
      // Back to an earlier world: its trees were replaced by the last one's.
      Room_Table().current = &w->room;
      RTree_RebuildAll(false, w->room.firstActive, nullptr);
      RTree_FlushPendingUpdates();
      // Deals with what the rebuild queued, so the first timed pass does not pay for it.
      Collision_EventPass();
      return *w;
    }
  }
  StartRuntime();
  // Leaving the previous world: its instances stay alive but out of the trees.
  InstanceTree_InitAll();
  World* w = new World;
  worlds.push_back(w);
  w->room.width = w->room.height = 1 << 20;
  Room_Table().current = &w->room;
  // The smallest square that holds n blocks, filled row by row. For n = 1000 the side is 32, block
  // 33 sits in column 1 of row 1 at (24, 24), and the last row holds only 8 blocks.
  w->side = int(std::ceil(std::sqrt(double(n))));
  for (int k = 0; k < n; k++) {
    CInstance* i = Instance_CreateDepth(0, float(k % w->side) * kCell, float(k / w->side) * kCell, 0, nullptr, nullptr);
    i->sprite_index = 0;
    // The sprite is written straight into the field after creation, so the bounding box has to be
    // marked stale by hand.
    i->instFlags |= kInstFlagBBoxDirty;
    i->MarkMoved();
    w->instances.push_back(i);
  }
  // Parked outside the grid: its box ends at -85 on both axes, while the first block starts at 0.
  w->probe = Instance_CreateDepth(1, -100, -100, 0, nullptr, nullptr);
  w->probe->sprite_index = 0;
  w->probe->instFlags |= kInstFlagBBoxDirty;
  RTree_FlushPendingUpdates();
  Collision_EventPass();  // settles the first queue
  return *w;
}

// Stops at the first hit, so a hit costs only part of the scan while a miss costs all of it.
bool BruteRectangle(World& w, float x1, float y1, float x2, float y2) {
  for (CInstance* i : w.instances) {
    if (Instance_CollideRect(i, x1, y1, x2, y2, false)) return true;
  }
  return false;
}

// Moves the probe to the spot, scans, and parks it again. The loop breaks rather than returns so
// that the probe goes back after a hit too; both moves are part of the measured time.
bool BrutePlace(World& w, float x, float y) {
  Instance_SetPosition(w.probe, x, y);
  bool hit = false;
  for (CInstance* i : w.instances) {
    if (Instance_CollideInstance(i, w.probe, true)) {
      hit = true;
      break;
    }
  }
  Instance_SetPosition(w.probe, -100, -100);
  return hit;
}

RValue Num(double v) {
  RValue r{};
  RValue_SetReal(&r, v);
  return r;
}

// Queries per iteration: enough to dwarf the timer's own cost.
constexpr int kQueries = 64;

void BM_CollisionRectangle(benchmark::State& state) {
  World& w = Setup(int(state.range(0)));
  // A fixed seed gives the same sequence of queries on each call.
  std::mt19937 rng(5);
  const float extent = float(w.side) * kCell;
  std::uniform_real_distribution<float> pos(0, extent);
  double indexUs = 0, bruteUs = 0;
  for (auto _ : state) {
    float q[kQueries][2];
    // Points are drawn before the clock starts, and both sides then answer the same 64.
    for (auto& p : q) p[0] = pos(rng), p[1] = pos(rng);
    bool indexHits[kQueries], bruteHits[kQueries];
    auto t0 = Clock::now();
    for (int k = 0; k < kQueries; k++) {
      // Object 0 is the block. The precise flag is 0 to match the false in BruteRectangle, and
      // with the last flag 0 there is no caller to leave out, so self can be null.
      RValue args[7] = {Num(q[k][0]), Num(q[k][1]), Num(q[k][0] + 6), Num(q[k][1] + 6), Num(0), Num(0), Num(0)};
      RValue r{};
      F_CollisionRectangle(r, nullptr, nullptr, 7, args);
      // The low 32 bits hold the answer, and -4 is `noone`. Only hit or miss is compared, since
      // the index and the scan may each meet a different block first.
      indexHits[k] = int32_t(r.i64 & 0xFFFFFFFF) != -4;
    }
    auto t1 = Clock::now();
    for (int k = 0; k < kQueries; k++) bruteHits[k] = BruteRectangle(w, q[k][0], q[k][1], q[k][0] + 6, q[k][1] + 6);
    auto t2 = Clock::now();
    indexUs += Micros(t1 - t0), bruteUs += Micros(t2 - t1);
    if (std::memcmp(indexHits, bruteHits, sizeof indexHits) != 0) state.SkipWithError("results differ");
  }
  // Times are per iteration, that is per 64 queries. The speedup divides the totals, so a value
  // above 1 means the index was faster.
  state.counters["index_us"] = indexUs / double(state.iterations());
  state.counters["brute_us"] = bruteUs / double(state.iterations());
  state.counters["speedup"] = bruteUs / indexUs;
}
BENCHMARK(BM_CollisionRectangle)->Arg(100)->Arg(1000)->Arg(10000);

void BM_InstancePlace(benchmark::State& state) {
  World& w = Setup(int(state.range(0)));
  std::mt19937 rng(9);
  const float extent = float(w.side) * kCell;
  std::uniform_real_distribution<float> pos(0, extent);
  double indexUs = 0, bruteUs = 0;
  for (auto _ : state) {
    float q[kQueries][2];
    for (auto& p : q) p[0] = pos(rng), p[1] = pos(rng);
    bool indexHits[kQueries], bruteHits[kQueries];
    auto t0 = Clock::now();
    for (int k = 0; k < kQueries; k++) {
      RValue args[3] = {Num(q[k][0]), Num(q[k][1]), Num(0)};
      RValue r{};
      // The probe is the caller, so its sprite and box are what is tested at each point, as in
      // BrutePlace.
      F_InstancePlace(r, w.probe, nullptr, 3, args);
      indexHits[k] = int32_t(r.i64 & 0xFFFFFFFF) != -4;
    }
    auto t1 = Clock::now();
    for (int k = 0; k < kQueries; k++) bruteHits[k] = BrutePlace(w, q[k][0], q[k][1]);
    auto t2 = Clock::now();
    indexUs += Micros(t1 - t0), bruteUs += Micros(t2 - t1);
    if (std::memcmp(indexHits, bruteHits, sizeof indexHits) != 0) state.SkipWithError("results differ");
  }
  state.counters["index_us"] = indexUs / double(state.iterations());
  state.counters["brute_us"] = bruteUs / double(state.iterations());
  state.counters["speedup"] = bruteUs / indexUs;
}
BENCHMARK(BM_InstancePlace)->Arg(100)->Arg(1000)->Arg(10000);

// One frame: a tenth of the blocks step half a cell onto their neighbours and
// the pass runs; then they step home and it runs again.
void BM_EventPass(benchmark::State& state) {
  World& w = Setup(int(state.range(0)));
  std::mt19937 rng(3);
  double indexUs = 0, bruteUs = 0;
  for (auto _ : state) {
    std::vector<CInstance*> movers;
    for (CInstance* i : w.instances) {
      // Picks about one block in ten, a new selection each iteration, outside the timed spans.
      if (rng() % 10 == 0) movers.push_back(i);
    }
    std::set<CInstance*> moving(movers.begin(), movers.end());
    // Moves the movers 12 pixels on both axes. A block from (0, 0) then covers 12 to 27 and
    // overlaps resting neighbours at (24, 0), (0, 24) and (24, 24), while two movers keep their
    // distance. The coordinates are whole numbers, so stepping back lands exactly on the grid and
    // nothing drifts between iterations.
    auto stepOut = [&](float sign) {
      for (CInstance* m : movers) {
        m->xprevious = m->x, m->yprevious = m->y;
        Instance_SetPosition(m, m->x + sign * kCell / 2, m->y + sign * kCell / 2);
      }
    };
    // The index: event calls, two per pair.
    stepOut(1);
    g_events = 0;
    auto t0 = Clock::now();
    Collision_EventPass();
    auto t1 = Clock::now();
    const int64_t indexPairs = g_events / 2;
    // Brute force: every mover against every instance, pairs counted once.
    auto t2 = Clock::now();
    int64_t brutePairs = 0;
    for (CInstance* m : movers) {
      for (CInstance* i : w.instances) {
        // A pair of two movers would come up from both sides, so it is counted only when m has the
        // lower address. A resting block is never m, so its pairs come up once anyway.
        if (i == m || (moving.count(i) != 0 && i < m)) continue;
        if (Instance_CollideInstance(m, i, true)) ++brutePairs;
      }
    }
    auto t3 = Clock::now();
    stepOut(-1);
    auto t4 = Clock::now();
    Collision_EventPass();
    auto t5 = Clock::now();
    for (CInstance* m : movers) {
      for (CInstance* i : w.instances) {
        // At home no blocks overlap, so there is nothing to count; DoNotOptimize keeps the
        // compiler from dropping the calls.
        if (i != m) benchmark::DoNotOptimize(Instance_CollideInstance(m, i, true));
      }
    }
    auto t6 = Clock::now();
    indexUs += Micros(t1 - t0) + Micros(t5 - t4);
    bruteUs += Micros(t3 - t2) + Micros(t6 - t5);
    // Compares the stepped-out pass only.
    if (indexPairs != brutePairs) state.SkipWithError("pair counts differ");
  }
  state.counters["index_us"] = indexUs / double(state.iterations());
  state.counters["brute_us"] = bruteUs / double(state.iterations());
  state.counters["speedup"] = bruteUs / indexUs;
}
// About 1000 movers against 10000 blocks, scanned twice, is some 20 million tests per iteration.
BENCHMARK(BM_EventPass)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
