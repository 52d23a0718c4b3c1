// Skeletal sprites, CPU side: 200 instances of a 30-bone, 40-slot skeleton
// each posed for a new frame (animation state, world transform, bounds) and
// turned into draw geometry, against copying the same number of vertices from
// a precomputed array. The figure is posed / copied (aim: at most 4).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drawing/skeleton_instance.h"
#include "drawing/skeleton_render.h"
#include "drawing/sprite.h"
#include "gfx/texture_table.h"
#include "packer/skeleton_payload.h"

namespace {

constexpr int kInstances = 200;
constexpr int kBones = 30;
constexpr int kSlots = 40;

std::string SkeletonJson() {
  std::string bones = R"({"name": "b0"})", slots, atts, anim;
  for (int i = 1; i < kBones; ++i)
    bones += R"(, {"name": "b)" + std::to_string(i) + R"(", "parent": "b)" + std::to_string(i - 1) + R"(", "x": 8})";
  for (int i = 0; i < kSlots; ++i) {
    std::string n = std::to_string(i), bone = std::to_string(i % kBones);
    slots += std::string(i ? ", " : "") + R"({"name": "s)" + n + R"(", "bone": "b)" + bone + R"(", "attachment": "r"})";
    atts += std::string(i ? ", " : "") + R"("s)" + n + R"(": {"r": {"path": "tile", "width": 12, "height": 12}})";
  }
  for (int i = 0; i < kBones; ++i)
    anim += std::string(i ? ", " : "") + R"("b)" + std::to_string(i) +
            R"(": {"rotate": [{"value": 0, "curve": [0.3, 10, 0.6, 20]}, {"time": 1, "value": 30}, {"time": 2, "value": 0}]})";
  return R"({"bones": [)" + bones + R"(], "slots": [)" + slots + R"(], "skins": [{"name": "default", "attachments": {)" +
         atts + R"(}}], "animations": {"wave": {"bones": {)" + anim + "}}}}";
}

struct Scene {
  std::vector<uint8_t> payload;
  TPE tpe;
  CSkeletonSpriteData data;
  CSprite sprite;
  std::vector<std::unique_ptr<CSkeletonInstance>> instances;
  Scene() {
    std::memset(&tpe, 0, sizeof tpe);
    TPE_SetTexture(&tpe, 1);
    packer::SkeletonPayloadDesc d;
    d.json = SkeletonJson();
    d.atlas = "p.png\nsize:64,64\ntile\nbounds:0,0,12,12\n";
    d.pages = {{64, 64}};
    payload = packer::SkeletonPayload_Write(d);
    SpritePayloadRecord r;
    r.data = payload.data();
    r.available = payload.size();
    data.LoadFromChunkData(r, {&tpe});
    for (int i = 0; i < kInstances; ++i) instances.push_back(std::make_unique<CSkeletonInstance>(&data));
  }
};

Scene& TheScene() {
  static Scene s;
  return s;
}

void BM_SkeletonPoseAndGeometry(benchmark::State& state) {
  Scene& s = TheScene();
  if (!s.data.IsValid()) {
    state.SkipWithError("skeleton did not load");
    return;
  }
  std::vector<SkeletonDrawPiece> pieces;
  float frame = 0;
  size_t vertices = 0;
  for (auto _ : state) {
    frame += 1;
    for (int i = 0; i < kInstances; ++i) {
      CSkeletonInstance& inst = *s.instances[i];
      inst.Update(frame + float(i), 1, 1, 0, &s.sprite);
      Skeleton_BuildGeometry(s.data, *inst.Skeleton(), float(i), float(i), 0xFFFFFF, 1, 0, pieces);
      for (const auto& p : pieces) vertices += p.xy.size() / 2;
    }
    benchmark::DoNotOptimize(pieces.data());
  }
  state.counters["vertices/frame"] = double(vertices) / double(state.iterations());
}
BENCHMARK(BM_SkeletonPoseAndGeometry)->Unit(benchmark::kMicrosecond);

// The floor: the same vertex count (6 per slot) written from a precomputed
// array into a batch-like buffer, position moved, colour and uv copied.
void BM_SkeletonBaselineCopy(benchmark::State& state) {
  const size_t count = size_t(kSlots) * 6;
  std::vector<float> src(count * 4, 1.5f), dst(count * 6);
  for (auto _ : state) {
    for (int i = 0; i < kInstances; ++i) {
      float* out = dst.data();
      for (size_t v = 0; v < count; ++v) {
        out[0] = src[v * 4] + float(i);
        out[1] = src[v * 4 + 1] + float(i);
        out[2] = 0;
        std::memcpy(&out[3], &src[v * 4 + 2], 4);
        out[4] = src[v * 4 + 2];
        out[5] = src[v * 4 + 3];
        out += 6;
      }
      benchmark::DoNotOptimize(dst.data());
    }
  }
}
BENCHMARK(BM_SkeletonBaselineCopy)->Unit(benchmark::kMicrosecond);

}  // namespace
