// 4,000 water particles settled in a static box: one solver step against one
// plain gravity pass over the same number of positions and velocities (the
// least a step could cost), and the solver's neighbour search against a scan
// of all pairs of the same particles. The pool is shallow (about seven rows in
// a 32 m box) because a deeper one never comes to rest: at this radius a pool
// of 4,000 in a 4 m box (about forty rows) still boils after thousands of
// steps, its fastest particles at the speed cap, which is a different load
// (more pairs, more fixture contacts) from the one to measure. Counters
// "mean_speed_mps" and "fastest_mps" show how settled it is. The benchmark
// runs with 1, 2, 4 and 8 threads. Counters give the best time of each side
// (the machine is shared: the best of 200 steps is the least disturbed; the
// median step is given beside it)
// and the ratios: "step_ratio" (aim at most 30) and "search_speedup" (aim at
// least 10). Each run checks that both searches found the same pairs.
#include <benchmark/benchmark.h>
#include <box2d/box2d.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "base/console.h"
#include "physics/physics_particles.h"

namespace {

using Clock = std::chrono::steady_clock;
double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

constexpr float kRadius = 0.035f;     // metres
constexpr float kDt = 1.0f / 60.0f;
constexpr int kSettleSteps = 300;
constexpr int kTimedSteps = 20;
constexpr int kTargetCount = 4000;
constexpr int kSearches = 5;  // per timed run, averaged
constexpr float kBlockWidth = 4.0f;   // the sloshing scene of the hash
constexpr float kPoolWidth = 32.0f;   // the settled pool that is timed

class QuietConsole : public tagIConsole {
 public:
  void Output(const char*, ...) override {}
};

struct Scene {
  b2World world{b2Vec2(0.0f, 10.0f)};
  CParticleSolver solver;

  // A box `width` metres wide, its floor at y = 4; the fluid starts as a
  // block 3.95 m wide and 2.95 m tall in a 4 m box (which sloshes), or as a
  // layer about 0.35 m deep over the whole floor of a wider one (which settles).
  Scene(int threads, float width) {
    solver.threads = threads;
    b2BodyDef def;
    b2Body* walls = world.CreateBody(&def);
    auto wall = [&](float cx, float cy, float hx, float hy) {
      b2PolygonShape box;
      box.SetAsBox(hx, hy, b2Vec2(cx, cy), 0.0f);
      walls->CreateFixture(&box, 0.0f);
    };
    wall(width / 2, 4.25f, width / 2 + 0.5f, 0.25f);
    wall(-0.25f, 2.0f, 0.25f, 2.5f);
    wall(width + 0.25f, 2.0f, 0.25f, 2.5f);
    solver.SetRadius(kRadius);
    solver.maxCount = kTargetCount;
    ParticleGroupDef& d = solver.Pending();
    d.shape.circle = false;
    if (width == kBlockWidth) {
      d.position = b2Vec2(2.0f, 2.5f);
      d.shape.points = {{-1.95f, -1.5f}, {1.95f, -1.5f}, {1.95f, 1.45f}, {-1.95f, 1.45f}};
    } else {
      const float hw = width / 2 - 0.05f;
      d.position = b2Vec2(width / 2, 3.78f);
      d.shape.points = {{-hw, -0.2f}, {hw, -0.2f}, {hw, 0.2f}, {-hw, 0.2f}};
    }
    solver.EndGroup();
    for (int k = 0; k < kSettleSteps; ++k) Step();
  }
  void Step() {
    world.Step(kDt, 8, 3);
    solver.Step(&world, kDt);
  }
};

size_t BruteForcePairs(const std::vector<b2Vec2>& p, float diameter) {
  size_t pairs = 0;
  const float d2 = diameter * diameter;
  for (size_t i = 0; i < p.size(); ++i)
    for (size_t j = i + 1; j < p.size(); ++j) pairs += b2DistanceSquared(p[i], p[j]) < d2 ? 1 : 0;
  return pairs;
}

void BM_ParticleStepAndSearch(benchmark::State& state) {
  QuietConsole quiet;
  tagIConsole* saved = g_pDebugConsole;
  g_pDebugConsole = &quiet;
  Scene scene(static_cast<int>(state.range(0)), kPoolWidth);
  CParticleSolver& s = scene.solver;
  if (s.Count() < kTargetCount) {
    state.SkipWithError("the scene made too few particles");
    g_pDebugConsole = saved;
    return;
  }
  std::vector<b2Vec2> positions = s.Positions();
  std::vector<b2Vec2> velocities = s.Velocities();
  const b2Vec2 g = kDt * b2Vec2(0.0f, 10.0f);
  double bestStep = std::numeric_limits<double>::max(), bestGravity = bestStep;
  double bestSearch = bestStep, bestBrute = bestStep;
  int64_t pairs = 0;
  std::vector<double> steps;
  for (auto _ : state) {
    // Each step and each gravity pass timed on its own: on a loaded machine
    // a run of several steps is rarely left alone, and a threaded step
    // (whose threads must all be running at once) least of all.
    for (int k = 0; k < kTimedSteps; ++k) {
      scene.world.Step(kDt, 8, 3);
      const Clock::time_point t0 = Clock::now();
      s.Step(&scene.world, kDt);
      const double us = Micros(Clock::now() - t0);
      bestStep = std::min(bestStep, us);
      steps.push_back(us);
    }
    for (int k = 0; k < kTimedSteps; ++k) {
      const Clock::time_point t0 = Clock::now();
      for (size_t i = 0; i < positions.size(); ++i) {
        velocities[i] += g;
        positions[i] += kDt * velocities[i];
      }
      benchmark::DoNotOptimize(positions.data());
      benchmark::ClobberMemory();
      bestGravity = std::min(bestGravity, Micros(Clock::now() - t0));
    }

    // After a step the cells need a re-sort; later searches find them sorted.
    Clock::time_point t0 = Clock::now();
    int64_t found = 0;
    for (int k = 0; k < kSearches; ++k) found = s.FindNeighbours();
    Clock::time_point t1 = Clock::now();
    const size_t brute = BruteForcePairs(s.Positions(), 2.0f * kRadius);
    const Clock::time_point t2 = Clock::now();
    pairs = found;
    if (brute != static_cast<size_t>(found)) state.SkipWithError("the neighbour search missed pairs");
    bestSearch = std::min(bestSearch, Micros(t1 - t0) / kSearches);
    bestBrute = std::min(bestBrute, Micros(t2 - t1));
  }
  // How settled the pool is: its surface (the floor is at 4 m), its mean
  // speed and its fastest particle.
  float surface = 4.0f, fastest = 0.0f;
  for (const b2Vec2& p : s.Positions()) surface = std::min(surface, p.y);
  double mean = 0.0;
  for (const b2Vec2& v : s.Velocities()) fastest = std::max(fastest, v.Length()), mean += v.Length();
  state.counters["mean_speed_mps"] = mean / std::max(1, s.Count());
  state.counters["surface_m"] = surface;
  state.counters["fastest_mps"] = fastest;
  state.counters["particles"] = s.Count();
  state.counters["pairs"] = static_cast<double>(pairs);
  state.counters["step_us"] = bestStep;
  std::sort(steps.begin(), steps.end());
  state.counters["median_step_us"] = steps.empty() ? 0.0 : steps[steps.size() / 2];
  state.counters["gravity_us"] = bestGravity;
  state.counters["step_ratio"] = bestStep / bestGravity;
  state.counters["search_us"] = bestSearch;
  state.counters["all_pairs_us"] = bestBrute;
  state.counters["search_speedup"] = bestBrute / bestSearch;
  g_pDebugConsole = saved;
}
BENCHMARK(BM_ParticleStepAndSearch)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(10)->Unit(benchmark::kMillisecond);

// The bits of every position and velocity after 500 steps of the scene, as a
// label: a change meant to leave the results alone must leave it alone.
// Expected: hash=9a2f9952ee371ca8, whatever the number of threads. It was
// cde7395fb7c8b6a2 while a particle off the middle of a polygon's edge had
// its distance measured to the foot on the edge rather than taken from the
// edge's separation (the same in exact arithmetic, not in its rounding); and
// 0de6436ff275b96e before that, while each pair
// saw the velocities the pairs before it left; now every pair works from the
// step's starting velocities, the changes are summed per particle and the
// velocity terms are divided by the pair's load.
void BM_ParticleSceneHash(benchmark::State& state) {
  QuietConsole quiet;
  tagIConsole* saved = g_pDebugConsole;
  g_pDebugConsole = &quiet;
  uint64_t hash = 0;
  for (auto _ : state) {
    Scene scene(static_cast<int>(state.range(0)), kBlockWidth);
    for (int k = kSettleSteps; k < 500; ++k) scene.Step();
    hash = 14695981039346656037ull;
    auto mix = [&hash](const std::vector<b2Vec2>& v) {
      for (const b2Vec2& p : v) {
        uint32_t bits[2];
        std::memcpy(bits, &p, sizeof bits);
        for (uint32_t b : bits) hash = (hash ^ b) * 1099511628211ull;
      }
    };
    mix(scene.solver.Positions());
    mix(scene.solver.Velocities());
  }
  char label[32];
  std::snprintf(label, sizeof label, "hash=%016llx", static_cast<unsigned long long>(hash));
  state.SetLabel(label);
  g_pDebugConsole = saved;
}
BENCHMARK(BM_ParticleSceneHash)->ArgName("threads")->Arg(1)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
