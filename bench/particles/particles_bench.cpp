// One particle update and one particle draw against plain loops doing the
// same work over the same records: the update against a loop with the same
// life, motion and look arithmetic; the draw against a loop writing the same
// six vertices per particle into the batch. Each benchmark times both in the
// same run and reports the ratio (aims: update 1.5, draw 2).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "base/console.h"
#include "gfx/vertex_batch.h"
#include "particles/particles.h"
#include "rooms/layer_pool.h"
#include "rooms/room.h"

namespace {

using Clock = std::chrono::steady_clock;

// A room with one system, one emitter and n particles of one type. The constructor points the
// global room table at its own member, so only one scene may be live at a time.
struct Scene {
  CRoom room;
  int32_t system = -1;
  int32_t type = -1;
  ParticleEmitter* emitter = nullptr;
  explicit Scene(int64_t n) {
    static DummyConsole quiet;
    g_pDebugConsole = g_pReleaseConsole = &quiet;
    // The system is created on a layer, so the pools and the current room are set up first.
    Layer_InitPools();
    Room_Table().current = &room;
    Particle_ResetAll();
    system = ParticleSystem_CreateOnLayer(-1, true, -1);
    ParticleEmitter_Create(system);
    emitter = ParticleSystem_Get(system)->emitters[0];
    type = ParticleType_Create();
    ParticleType* t = ParticleType_Get(type);
    t->shape = 1;
    // Both limits are equal and far beyond the number of updates a run makes, so no particle dies
    // and the count stays at n.
    t->lifeMin = t->lifeMax = 1000000000;
    t->speedMin = 1, t->speedMax = 3, t->dirMin = 0, t->dirMax = 360;
    t->gravAmount = 0.05f;
    t->sizeXIncr = t->sizeYIncr = 0.001f;
    t->alpha[2] = 0.5f;
    Particles_CreateAt(system, 320, 240, type, static_cast<double>(n));
  }
  ~Scene() {
    // Particles go while their room still exists. The table is then cleared, because it would
    // otherwise point into a destroyed scene.
    Particle_ResetAll();
    room.Clear();
    Room_Table().current = nullptr;
  }
};

// The same arithmetic as one update, written as a plain loop.
void BaselineUpdate(std::vector<Particle>& ps, const ParticleType& t) {
  constexpr double kPi = 3.14159265358979323846;
  for (Particle& p : ps) {
    p.age += 1;
    p.alive = p.age < p.life;
  }
  size_t live = 0;
  for (size_t i = 0; i < ps.size(); ++i)
    if (ps[i].alive) ps[live++] = ps[i];
  ps.resize(live);
  for (Particle& p : ps) {
    p.xPrev = p.x, p.yPrev = p.y;
    p.speed = std::max(0.0f, p.speed + t.speedIncr);
    p.direction += t.dirIncr;
    p.angle += t.angIncr;
    const double d = p.direction * kPi / 180, g = t.gravDir * kPi / 180;
    // Speed and gravity are added as vectors. Angles run anticlockwise in degrees while y grows
    // downwards, hence the minus signs on the sines.
    const double vx = std::cos(d) * p.speed + std::cos(g) * t.gravAmount;
    const double vy = -std::sin(d) * p.speed - std::sin(g) * t.gravAmount;
    const double a = std::atan2(vy, vx) * 180 / kPi;
    // Turns the screen angle back into 0 to 360 anticlockwise. Straight down gives a = 90 and so
    // 270; straight up gives -90 and so 90. The next line folds a full 360 to 0.
    double dir = a <= 0 ? -a : 360 - a;
    dir -= std::floor(dir / 360) * 360;
    p.direction = static_cast<float>(dir);
    p.speed = static_cast<float>(std::sqrt(vx * vx + vy * vy));
    // Wiggle goes into local values only, so it shifts this step's position without building up in
    // the stored direction and speed. The seed puts particles at different points of the wave.
    const double w = (p.direction + Particle_Tri(p.age + 3 * p.seed, 24) * t.dirWiggle) * kPi / 180;
    const double s = p.speed + Particle_Tri(p.age + 4 * p.seed, 20) * t.speedWiggle;
    p.x += static_cast<float>(std::cos(w) * s);
    p.y -= static_cast<float>(std::sin(w) * s);
  }
  for (Particle& p : ps) {
    p.xSize = std::max(0.0f, p.xSize + t.sizeXIncr);
    p.ySize = std::max(0.0f, p.ySize + t.sizeYIncr);
    p.colour = p.colourParams[0];
    // Runs from 0 to 2 over a life, blending the first two alphas up to 1 and the last two after
    // it. At age 750 of 1000 u is 1.5, which gives half alpha[1] and half alpha[2].
    const float u = 2.0f * static_cast<float>(p.age) / static_cast<float>(p.life);
    p.alpha = u < 1 ? (1 - u) * t.alpha[0] + u * t.alpha[1] : (u - 1) * t.alpha[2] + (2 - u) * t.alpha[1];
  }
}

void BaselineDraw(const std::vector<Particle>& ps) {
  for (const Particle& p : ps) {
    auto* v = reinterpret_cast<Vertex24*>(VertexBuilder_Alloc(PR_TRIANGLELIST, nullptr, kBuiltinStride24, 6));
    // The position is cut to whole pixels, and 32 is half the width at size 1, so such a quad is
    // 64 pixels across.
    const float x0 = std::trunc(p.x), y0 = std::trunc(p.y), dx = 32 * p.xSize, dy = 32 * p.ySize;
    const uint32_t c = p.colour | 0xFF000000u;
    v[0] = {0, 0, c, x0 - dx, y0 - dy, 0};
    v[1] = {1, 0, c, x0 + dx, y0 - dy, 0};
    v[2] = {1, 1, c, x0 + dx, y0 + dy, 0};
    // Two triangles share the diagonal from corner 0 to corner 2, so those corners are copied once
    // they have been written.
    v[3] = v[2];
    v[4] = {0, 1, c, x0 - dx, y0 + dy, 0};
    v[5] = v[0];
  }
  VertexBuilder_Flush();
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void BM_UpdateVsLoop(benchmark::State& state) {
  Scene scene(state.range(0));
  // Copies only the first `count` records, the ones in use. Both sides then start from equal
  // particles and advance one update per iteration.
  std::vector<Particle> plain(scene.emitter->particles.begin(), scene.emitter->particles.begin() + scene.emitter->count);
  const ParticleType t = *ParticleType_Get(scene.type);
  double engine = 0, baseline = 0;
  for (auto _ : state) {
    const auto a = Clock::now();
    ParticleSystem_Update(scene.system);
    const auto b = Clock::now();
    BaselineUpdate(plain, t);
    const auto c = Clock::now();
    engine += Seconds(a, b);
    baseline += Seconds(b, c);
    benchmark::DoNotOptimize(plain.data());
  }
  state.counters["ratio"] = engine / baseline;
}
BENCHMARK(BM_UpdateVsLoop)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_DrawVsLoop(benchmark::State& state) {
  Scene scene(state.range(0));
  // Nothing updates here, so this snapshot matches the system's particles in every iteration.
  std::vector<Particle> plain(scene.emitter->particles.begin(), scene.emitter->particles.begin() + scene.emitter->count);
  double engine = 0, baseline = 0;
  for (auto _ : state) {
    const auto a = Clock::now();
    ParticleSystem_Draw(scene.system, 0xFFFFFF, 1);
    // Flushed inside the engine's span, so its vertices are not charged to the loop, which also
    // flushes its own.
    VertexBuilder_Flush();
    const auto b = Clock::now();
    BaselineDraw(plain);
    const auto c = Clock::now();
    engine += Seconds(a, b);
    baseline += Seconds(b, c);
  }
  // Total over total: 3 ms against 2 ms gives 1.5.
  state.counters["ratio"] = engine / baseline;
}
BENCHMARK(BM_DrawVsLoop)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
