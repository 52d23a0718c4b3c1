// Drawing 1,000 sequence elements, each a graphic track showing one 32 x 32
// sprite at its own place, against drawing the same sprite at the same
// places with the sprite routine draw_sprite_ext uses, on the headless
// software device, timed in the same run; the ratio is reported (aim 1.3).
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "base/console.h"
#include "bench_world.h"
#include "core/gc.h"
#include "core/object.h"
#include "core/runner_state.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/present.h"
#include "gfx/vertex_batch.h"
#include "platform/gpu/gpu_present.h"
#include "rooms/layer_draw.h"
#include "rooms/layer_pool.h"
#include "rooms/room.h"
#include "sequences/sequence.h"
#include "sequences/sequence_draw.h"
#include "sequences/sequence_eval.h"
#include "sequences/sequence_manager.h"

namespace {

using Clock = std::chrono::steady_clock;

// The scene is built once per benchmark call: a software device, one white sprite, and a room
// layer full of elements that all play the same one-track sequence. A single sequence step
// evaluates the elements during set-up, and the timed loop then only draws, first through the
// sequence path and then with direct sprite draws at the same positions. The device, the room
// table and the sequence manager are shared state, so the scene's destructor has to undo its room
// and sequence set-up before another scene is built.
constexpr int kW = 640, kH = 480;
constexpr int32_t kElements = 1000;

struct Scene {
  CRoom room;
  CLayer* layer = nullptr;
  int32_t sprite = -1;
  std::vector<LayerSequenceElement*> elements;
  GpuHeadlessSink sink{""};
  // Stays false when the device fails to start and the constructor returns early; the destructor
  // still runs in that case.
  bool ok = false;

  Scene() {
    SequenceBench_EnsureWorld();
    GR_D3D_SetPresentSink(&sink);
    GR_D3D_DisplayBlock() = RunnerDisplayBlock{kW, kH};
    GR_D3D_SetFrameRateLimit(false, 60);
    GR_D3D_SetDeviceChoice(GpuDeviceChoice::Software);
    if (!GR_D3D_Init(nullptr, kW, kH, 0)) return;
    GR_D3D_BeginFrame();
    std::vector<uint8_t> px(32 * 32 * 4, 0xFF);
    sprite = Sprite_CreateNew(nullptr);
    Sprite_Get(sprite)->LoadFromPixels(px.data(), 32, 32, 1, COLLISION_PRECISE, false, false, 0, 0, true);

    Layer_InitPools();
    Room_Table().current = &room;
    FrameRateTimer::SetFramesPerSecond(60);
    CSequence* s = SequenceManager::CreateSequence();
    s->length = 60;
    CSequenceBaseTrack* graphic = Track_Create(kTrackGraphic);
    s->AddTrack(graphic, true);
    auto* key = new CGraphicTrackKey();
    key->spriteIndex = sprite;
    // The key starts at frame 0 and lasts 60 frames, the whole length of the sequence, so the
    // sprite shows wherever the play head stands.
    graphic->store->AddKeyframe(0, 60, false, false, {{0, key}});
    layer = Layer_CreateLayer(&room, 0, "Sequences", kLayerKindRoom);
    for (int32_t i = 0; i < kElements; ++i) {
      auto* e = Layer_Take<LayerSequenceElement>();
      e->id = Layer_NextElementId();
      e->sequenceIndex = s->id;
      // The remainders keep the whole sprite on the target: x is at most 607, and 607 + 32 = 639.
      // Element 20 lands at 740 % 608 = 132 and 1060 % 448 = 164. The pair of remainders first
      // repeats after 8512 elements, so no two share a place.
      e->x = static_cast<float>((i * 37) % (kW - 32));
      e->y = static_cast<float>((i * 53) % (kH - 32));
      room.AddElementToLayer(layer, e);
      room.sequenceElements.push_back(e->id);
      e->instanceId = Sequence_CreateElementInstance(e);
      elements.push_back(e);
    }
    SequenceManager::Step(&room);  // evaluates every element once
    ok = true;
  }
  ~Scene() {
    SequenceManager::ClearInstances();
    SequenceManager::Shutdown();
    room.Clear();
    // The table points at this scene's own room member, which is about to be destroyed, so the
    // pointer must not stay behind.
    Room_Table().current = nullptr;
  }
};

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void BM_SequenceElementsVsSprites(benchmark::State& state) {
  Scene scene;
  if (!scene.ok) {
    state.SkipWithError("the software device did not start");
    return;
  }
  CSprite* sprite = Sprite_Get(scene.sprite);
  const VisibleRect rect{0, 0, float(kW), float(kH)};
  double engine = 0, baseline = 0;
  for (auto _ : state) {
    const auto a = Clock::now();
    for (LayerSequenceElement* e : scene.elements) Layer_DrawSequenceElement(rect, scene.layer, e);
    // The flush belongs inside the timed span: without it the vertices queued by this path would
    // be submitted during the baseline's span and charged to it.
    VertexBuilder_Flush();
    const auto b = Clock::now();
    // Full size, no rotation, white and opaque, to match what the sequence elements show.
    for (LayerSequenceElement* e : scene.elements) sprite->Draw(0, e->x, e->y, 1, 1, 0, 0xFFFFFF, 1);
    VertexBuilder_Flush();
    const auto c = Clock::now();
    engine += Seconds(a, b);
    baseline += Seconds(b, c);
  }
  // Both sums cover the same passes, so the pass count cancels out: 2.6 ms against 2.0 ms per pass
  // gives 1.3.
  state.counters["ratio"] = engine / baseline;
}
BENCHMARK(BM_SequenceElementsVsSprites)->Unit(benchmark::kMillisecond);

}  // namespace
