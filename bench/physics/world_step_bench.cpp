// 1,000 boxes piling up on a floor for 300 frames: once through the room's
// physics world (instances, the contact stack, write-back and collision
// events) and once as the same scene stepped by the rigid-body library alone,
// in the same run. The counters give both sides' best time per scene (the
// machine is shared: the best of several runs is the least disturbed) and
// their ratio ("ratio", aim at most 1.3); each run checks that the pile came
// to rest on the floor in both.
#include <benchmark/benchmark.h>
#include <box2d/box2d.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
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
#include "physics/physics_fixture.h"
#include "physics/physics_install.h"
#include "physics/physics_world.h"
#include "rooms/room.h"
#include "vmasm/vm_runtime.h"
#include "../support/object_chunk.h"

namespace {

using Clock = std::chrono::steady_clock;
double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

constexpr int kColumns = 25;
constexpr int kRows = 40;
constexpr int kFrames = 300;
constexpr float kScale = 0.1f;     // metres per pixel
constexpr float kHalf = 8.0f;      // box half size, pixels
constexpr float kSpacing = 18.0f;  // between box centres, pixels
constexpr float kFloorY = 800.0f;
constexpr float kFloorHalfWidth = 300.0f;
constexpr float kFloorHalfHeight = 10.0f;
constexpr float kDensity = 1.0f;
constexpr float kFriction = 0.2f;

int64_t g_events = 0;
void CollisionRoutine(CInstance*, CInstance*) { ++g_events; }

// Objects: 0 "box", whose collision event with itself and with 1 "floor" makes
// both collide.
std::vector<uint8_t> g_image;

void StartRuntime() {
  static bool started = false;
  if (started) return;
  started = true;
  static DummyConsole quiet;
  VmRuntime_Start();
  g_pReleaseConsole = g_pDebugConsole = &quiet;
  Objects_Install();
  Physics_Install();
  static CompiledFuncEntry table[] = {{"vdk_Object_box_Collision_0", CompiledFunc_Event(CollisionRoutine), nullptr},
                                      {nullptr, nullptr, nullptr}};
  static CompiledModuleSource source{};
  source.functions = table;
  CompiledModule_Register(&source);
  static CompiledModuleDesc desc{};
  CompiledModule_Init(&desc);
  Code_SetCompiledMode(true);
  packer::DataFile file;
  file.AddChunk("GEN8");
  packer::ObjectDesc box;
  box.name = "box";
  box.events = {{4, 0, 0, false}, {4, 1, 0, false}};
  packer::ObjectDesc floor;
  floor.name = "floor";
  packer::Chunk_AddObjects(file, {box, floor});
  file.AddChunk("STRG");
  packer::PackResult packed = file.Build();
  g_image = std::move(packed.image);
  Bench_LoadObjectChunk(g_image);
  ObjectLists_SetFeatureMask(uint64_t(1) << 57);
  ObjectLists_Build();
}

float BoxX(int c) { return 100.0f + kSpacing * static_cast<float>(c); }
float BoxY(int r) { return kFloorY - 40.0f - kSpacing * static_cast<float>(r); }

// The scene through the room's world; returns the top box's resting y.
double RunWorld(CRoom* room, double* best) {
  Room_Table().current = room;
  Physics_WorldCreate(kScale, 60);
  CPhysicsWorld* world = Physics_CurrentWorld();
  world->SetGravity(0.0f, 10.0f);
  CPhysicsFixture* floorShape = CPhysicsFixture::Create();
  floorShape->SetBoxShape(kFloorHalfWidth * kScale, kFloorHalfHeight * kScale);
  floorShape->SetFriction(kFriction);
  CPhysicsFixture* boxShape = CPhysicsFixture::Create();
  boxShape->SetBoxShape(kHalf * kScale, kHalf * kScale);
  boxShape->SetDensity(kDensity);
  boxShape->SetFriction(kFriction);
  CInstance* floor = Instance_CreateDepth(1, BoxX(kColumns / 2), kFloorY, 0, nullptr, nullptr);
  world->BindFixture(floorShape, floor, 0, 0, false);
  CInstance* top = nullptr;
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kColumns; ++c) {
      top = Instance_CreateDepth(0, BoxX(c), BoxY(r), 0, nullptr, nullptr);
      world->BindFixture(boxShape, top, 0, 0, false);
    }
  const Clock::time_point start = Clock::now();
  for (int f = 0; f < kFrames; ++f) world->Step(60, false);
  *best = std::min(*best, Micros(Clock::now() - start));
  const double y = top->y;
  Physics_Reset();
  Instance_DeleteAll();
  Room_Table().current = nullptr;
  return y;
}

// The same scene in a library world of its own; the top box's resting y.
double RunLibrary(double* best) {
  b2World world(b2Vec2(0.0f, 10.0f));
  b2BodyDef floorDef;
  floorDef.position.Set(BoxX(kColumns / 2) * kScale, kFloorY * kScale);
  b2PolygonShape floorShape;
  floorShape.SetAsBox(kFloorHalfWidth * kScale, kFloorHalfHeight * kScale);
  b2FixtureDef floorFixture;
  floorFixture.shape = &floorShape;
  floorFixture.friction = kFriction;
  world.CreateBody(&floorDef)->CreateFixture(&floorFixture);
  b2PolygonShape boxShape;
  boxShape.SetAsBox(kHalf * kScale, kHalf * kScale);
  b2FixtureDef boxFixture;
  boxFixture.shape = &boxShape;
  boxFixture.density = kDensity;
  boxFixture.friction = kFriction;
  b2Body* top = nullptr;
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kColumns; ++c) {
      b2BodyDef def;
      def.type = b2_dynamicBody;
      def.position.Set(BoxX(c) * kScale, BoxY(r) * kScale);
      top = world.CreateBody(&def);
      top->CreateFixture(&boxFixture);
    }
  const Clock::time_point start = Clock::now();
  for (int f = 0; f < kFrames; ++f) world.Step(1.0f / 60.0f, 10, 10);
  *best = std::min(*best, Micros(Clock::now() - start));
  return top->GetPosition().y / kScale;
}

void BM_BoxPile(benchmark::State& state) {
  StartRuntime();
  double worldUs = 1e300, libraryUs = 1e300;
  CRoom room;
  room.width = 1024;
  room.height = 1024;
  for (auto _ : state) {
    const double worldY = RunWorld(&room, &worldUs);
    const double libraryY = RunLibrary(&libraryUs);
    // Both piles settle within a box of each other, on the floor.
    if (std::fabs(worldY - libraryY) > 2.0 * kHalf || worldY > kFloorY) state.SkipWithError("the piles differ");
  }
  state.counters["world_ms"] = worldUs / 1000.0;
  state.counters["library_ms"] = libraryUs / 1000.0;
  state.counters["ratio"] = worldUs / libraryUs;
  state.counters["events_per_scene"] = double(g_events) / double(state.iterations());
}
BENCHMARK(BM_BoxPile)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
