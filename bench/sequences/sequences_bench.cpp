// One sequence step of 1,000 playing instances (a graphic track with
// position, rotation and colour sub-tracks of 20 keyframes each) against a
// flat loop doing the same key searches, lerps and matrix builds on plain
// arrays, timed in the same run; the ratio is reported (aim 4). Heap
// allocations made by steps after the first are counted (aim 0).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "base/console.h"
#include "bench_world.h"
#include "core/gc.h"
#include "core/object.h"
#include "core/runner_state.h"
#include "rooms/layer_pool.h"
#include "rooms/room.h"
#include "sequences/sequence.h"
#include "sequences/sequence_eval.h"
#include "sequences/sequence_manager.h"

namespace {
std::atomic<int64_t> g_allocations{0};
}  // namespace

// The engine allocates through malloc and calloc (the memory manager's pools
// are not switched on here); the link wraps both to count them.
extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __wrap_malloc(size_t size) {
  ++g_allocations;
  return __real_malloc(size);
}
void* __wrap_calloc(size_t count, size_t size) {
  ++g_allocations;
  return __real_calloc(count, size);
}
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kKeys = 20;
constexpr float kLength = 2000;
constexpr float kSpacing = kLength / kKeys;

struct Scene {
  CRoom room;
  CSequence* sequence = nullptr;
  explicit Scene(int32_t instances) {
    SequenceBench_EnsureWorld();
    Layer_InitPools();
    Room_Table().current = &room;
    FrameRateTimer::SetFramesPerSecond(60);
    sequence = SequenceManager::CreateSequence();
    sequence->length = kLength;
    sequence->playbackMode = 1;
    CSequenceBaseTrack* graphic = Track_Create(kTrackGraphic);
    sequence->AddTrack(graphic, true);
    auto param = [&](int32_t type, int32_t kind, int32_t channels) {
      CSequenceBaseTrack* t = Track_Create(type);
      t->parameterKind = kind;
      static_cast<CSequenceParameterTrack*>(t)->interpolation = 1;
      graphic->AddSubTrack(t, true);
      for (int32_t k = 0; k < kKeys; ++k) {
        KeyChannelMap map;
        for (int32_t c = 0; c < channels; ++c) {
          if (type == kTrackColour) {
            auto* key = new CColorTrackKey();
            key->colour = 0xFF000000u | static_cast<uint32_t>(k * 12);
            map[c] = key;
          } else {
            auto* key = new CRealTrackKey();
            key->value = static_cast<float>(k * (c + 1));
            map[c] = key;
          }
        }
        t->store->AddKeyframe(k * kSpacing, 1, false, false, std::move(map));
      }
    };
    param(kTrackReal, kParamPosition, 2);
    param(kTrackReal, kParamRotation, 1);
    param(kTrackColour, kParamBlendMultiply, 1);
    CLayer* layer = Layer_CreateLayer(&room, 0, "Sequences", kLayerKindRoom);
    for (int32_t i = 0; i < instances; ++i) {
      auto* e = Layer_Take<LayerSequenceElement>();
      e->id = Layer_NextElementId();
      e->sequenceIndex = sequence->id;
      e->x = static_cast<float>(i);
      room.AddElementToLayer(layer, e);
      room.sequenceElements.push_back(e->id);
      e->instanceId = Sequence_CreateElementInstance(e);
      // Spread the heads so that every instance searches a different key.
      SequenceManager::GetInstance(e->instanceId)->headPosition = static_cast<float>(i % 1900);
    }
  }
  ~Scene() {
    SequenceManager::ClearInstances();
    SequenceManager::Shutdown();
    room.Clear();
    Room_Table().current = nullptr;
  }
};

// The same work as flat arrays: per instance, per channel a binary search
// over the key frames and a lerp, then the local and world matrices.
struct Flat {
  std::vector<float> frames, pos0, pos1, rot, colour;
  std::vector<float> heads;
  std::vector<float> out;
  explicit Flat(int32_t instances) {
    for (int32_t k = 0; k < kKeys; ++k) {
      frames.push_back(k * kSpacing);
      pos0.push_back(static_cast<float>(k));
      pos1.push_back(static_cast<float>(2 * k));
      rot.push_back(static_cast<float>(k));
      colour.push_back(static_cast<float>(k * 12) / 255.0f);
    }
    for (int32_t i = 0; i < instances; ++i) heads.push_back(static_cast<float>(i % 1900));
    out.resize(static_cast<size_t>(instances) * 16);
  }
  float Sample(const std::vector<float>& values, float h) const {
    size_t lo = 0, hi = frames.size(), mid = hi / 2;
    while (mid != lo) {
      if (frames[mid] <= h) lo = mid; else hi = mid;
      mid = (lo + hi) / 2;
    }
    if (mid + 1 >= frames.size()) return values[mid];
    const float t = (h - frames[mid]) / (frames[mid + 1] - frames[mid]);
    return (1 - t) * values[mid] + t * values[mid + 1];
  }
  void Step() {
    for (size_t i = 0; i < heads.size(); ++i) {
      float& h = heads[i];
      h += 0.5f;
      if (h >= kLength) h -= kLength;
      const float x = Sample(pos0, h), y = Sample(pos1, h), r = Sample(rot, h);
      float c[4];
      for (float& v : c) v = Sample(colour, h);
      float local[16], world[16], element[16];
      SequenceMatrix_Compose(local, x, y, 1, 1, r, 0, 0);
      SequenceMatrix_Compose(element, static_cast<float>(i), 0, 1, 1, 0, 0, 0);
      SequenceMatrix_Multiply(world, local, element);
      for (int k = 0; k < 16; ++k) out[i * 16 + static_cast<size_t>(k)] = world[k] * c[k % 4];
    }
  }
};

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void BM_StepVsFlatLoop(benchmark::State& state) {
  const auto n = static_cast<int32_t>(state.range(0));
  Scene scene(n);
  Flat flat(n);
  SequenceManager::Step(&scene.room);  // the first step makes the nodes and samples
  double engine = 0, baseline = 0;
  int64_t allocations = 0;
  for (auto _ : state) {
    const int64_t before = g_allocations.load();
    const auto a = Clock::now();
    SequenceManager::Step(&scene.room);
    const auto b = Clock::now();
    allocations += g_allocations.load() - before;
    flat.Step();
    const auto c = Clock::now();
    engine += Seconds(a, b);
    baseline += Seconds(b, c);
    benchmark::DoNotOptimize(flat.out.data());
  }
  state.counters["ratio"] = engine / baseline;
  state.counters["allocs_per_step"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StepVsFlatLoop)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
