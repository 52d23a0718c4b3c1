// Skeletal sprites: 200 instances of a 30-bone, 40-slot skeleton each posed
// for a new frame (animation state, world transform, bounds) and submitted to
// the vertex batch, against writing the same vertices into the batch from a
// precomputed array. The figure is BM_SkeletonPoseAndSubmit /
// BM_SkeletonBatchWrite (aim: at most 4). Both run on the software device
// with a 1 × 1 screen, so the shared flushes cost little; the first pair
// (geometry only, a plain copy) shows the CPU side alone.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drawing/skeleton_instance.h"
#include "drawing/skeleton_render.h"
#include "drawing/sprite.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/image_decode.h"
#include "gfx/present.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"
#include "platform/gpu/gpu_present.h"
#include "packer/skeleton_payload.h"

namespace {

constexpr int kInstances = 200;
constexpr int kBones = 30;
constexpr int kSlots = 40;

// Builds the skeleton as JSON text by string concatenation. Bone b0 is written outside the loop
// because the root has no parent; each later bone names the one before it and sits 8 units along x
// from it, so the 30 bones form one chain and a rotation low in the chain moves everything above
// it.
std::string SkeletonJson() {
  std::string bones = R"({"name": "b0"})", slots, atts, anim;
  for (int i = 1; i < kBones; ++i)
    bones += R"(, {"name": "b)" + std::to_string(i) + R"(", "parent": "b)" + std::to_string(i - 1) + R"(", "x": 8})";
  for (int i = 0; i < kSlots; ++i) {
    // With 40 slots on 30 bones the index wraps: slot 29 hangs on bone 29, slot 30 on bone 0 and
    // slot 39 on bone 9. The path "tile" and the 12 x 12 size must match the region in the atlas
    // text that Scene writes.
    std::string n = std::to_string(i), bone = std::to_string(i % kBones);
    slots += std::string(i ? ", " : "") + R"({"name": "s)" + n + R"(", "bone": "b)" + bone + R"(", "attachment": "r"})";
    atts += std::string(i ? ", " : "") + R"("s)" + n + R"(": {"r": {"path": "tile", "width": 12, "height": 12}})";
  }
  // Every bone gets its own rotate timeline, so no bone is left out of the posing work. The step
  // from 0 to 30 degrees carries curve control points, while the step back to 0 has none.
  for (int i = 0; i < kBones; ++i)
    anim += std::string(i ? ", " : "") + R"("b)" + std::to_string(i) +
            R"(": {"rotate": [{"value": 0, "curve": [0.3, 10, 0.6, 20]}, {"time": 1, "value": 30}, {"time": 2, "value": 0}]})";
  return R"({"bones": [)" + bones + R"(], "slots": [)" + slots + R"(], "skins": [{"name": "default", "attachments": {)" +
         atts + R"(}}], "animations": {"wave": {"bones": {)" + anim + "}}}}";
}

// Holds the skeleton and its posed instances for both posing benchmarks. The data is given the
// address of tpe and each instance the address of data, so a Scene must stay where it was built.
// Member order matters too: destruction runs backwards, so the instances go before data, and data
// before the payload bytes it was loaded from.
struct Scene {
  std::vector<uint8_t> payload;
  TPE tpe;
  CSkeletonSpriteData data;
  CSprite sprite;
  std::vector<std::unique_ptr<CSkeletonInstance>> instances;
  Scene() {
    std::memset(&tpe, 0, sizeof tpe);
    // BM_SkeletonPoseAndSubmit replaces this index with the device's page texture before it
    // renders; the geometry benchmark submits nothing to the batch.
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
    // The instances are made whether or not the load worked, so a benchmark must check
    // data.IsValid() before it poses them.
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
      // Adding i puts each instance at a different point of the animation, and the growing frame
      // gives each a new pose on every iteration.
      inst.Update(frame + float(i), 1, 1, 0, &s.sprite);
      Skeleton_BuildGeometry(s.data, *inst.Skeleton(), float(i), float(i), 0xFFFFFF, 1, 0, pieces);
      // xy holds two floats per vertex, hence the halving.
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
  // 40 slots of two triangles give 240 vertices, so 200 instances copy 48,000 per iteration.
  const size_t count = size_t(kSlots) * 6;
  std::vector<float> src(count * 4, 1.5f), dst(count * 6);
  for (auto _ : state) {
    for (int i = 0; i < kInstances; ++i) {
      float* out = dst.data();
      for (size_t v = 0; v < count; ++v) {
        out[0] = src[v * 4] + float(i);
        out[1] = src[v * 4 + 1] + float(i);
        out[2] = 0;
        // Copies the bits without converting them. A source vertex has only four floats, so the
        // third serves both as colour and as u, which still writes the full 24 bytes.
        std::memcpy(&out[3], &src[v * 4 + 2], 4);
        out[4] = src[v * 4 + 2];
        out[5] = src[v * 4 + 3];
        out += 6;
      }
      // Every instance overwrites the same buffer, so the pointer is exposed once per instance to
      // keep the compiler from dropping the earlier copies.
      benchmark::DoNotOptimize(dst.data());
    }
  }
}
BENCHMARK(BM_SkeletonBaselineCopy)->Unit(benchmark::kMicrosecond);

// ---- through the batch ----

struct Device {
  GpuHeadlessSink sink{""};
  int texture = -1;
  bool ok = false;
  CSprite page;  // its one frame's texture is the atlas page
  // The sink, display size and device choice are set before GR_D3D_Init, which brings the device
  // up. Any early return leaves ok false, which both batch benchmarks test.
  Device() {
    Image_RegisterDecoders();
    GR_D3D_SetPresentSink(&sink);
    GR_D3D_DisplayBlock() = RunnerDisplayBlock{1, 1};
    GR_D3D_SetResetCountdown(0);
    GR_D3D_SetFrameRateLimit(false, 60);
    GR_D3D_SetDeviceChoice(GpuDeviceChoice::Software);
    if (!GR_D3D_Init(nullptr, 1, 1, 0)) return;
    std::vector<uint8_t> px(64 * 64 * 4, 255);
    // The batch benchmarks only flush and never begin a frame themselves, so they draw inside this
    // one.
    GR_D3D_BeginFrame();
    if (!page.LoadFromPixels(px.data(), 64, 64, 1, COLLISION_RECTANGLE, false, false, 0, 0, true)) return;
    // Prefers the texture named by the sprite's first page entry, then its first own texture; with
    // neither, -1 keeps ok false.
    texture = page.m_tpes.empty() ? (page.m_textures.empty() ? -1 : page.m_textures[0]) : TPE_Texture(page.m_tpes[0]);
    ok = texture >= 0;
  }
};

Device& TheDevice() {
  static Device d;
  return d;
}

void BM_SkeletonPoseAndSubmit(benchmark::State& state) {
  Device& dev = TheDevice();
  Scene& s = TheScene();
  if (!dev.ok || !s.data.IsValid()) {
    state.SkipWithError("no device or skeleton");
    return;
  }
  TPE_SetTexture(&s.tpe, dev.texture);
  float frame = 0;
  for (auto _ : state) {
    frame += 1;
    for (int i = 0; i < kInstances; ++i) {
      CSkeletonInstance& inst = *s.instances[i];
      inst.Update(frame + float(i), 1, 1, 0, &s.sprite);
      Skeleton_Render(s.data, *inst.Skeleton(), float(i), float(i), 0xFFFFFF, 1, 0);
    }
    // One flush after all 200 instances, as in BM_SkeletonBatchWrite, so both sides of the ratio
    // carry the same explicit flush.
    VertexBuilder_Flush();
  }
}
BENCHMARK(BM_SkeletonPoseAndSubmit)->Unit(benchmark::kMicrosecond);

void BM_SkeletonBatchWrite(benchmark::State& state) {
  Device& dev = TheDevice();
  GPUTexture* texture = dev.ok ? GR_Texture_GetGPU(dev.texture) : nullptr;
  if (!texture) {
    state.SkipWithError("no device");
    return;
  }
  const int32_t count = kSlots * 6;
  std::vector<Vertex24> src(size_t(count), Vertex24{0.5f, 0.5f, 0xFFFFFFFFu, 1.5f, 2.5f, 0});
  for (auto _ : state) {
    for (int i = 0; i < kInstances; ++i) {
      auto* v = reinterpret_cast<Vertex24*>(VertexBuilder_Alloc(PR_TRIANGLELIST, texture, kBuiltinStride24, count));
      for (int32_t k = 0; k < count; ++k) {
        // The source stays unchanged and the offset is applied to the batch's copy, so offsets
        // don't add up: instance 3 puts its vertices at 4.5, 5.5 on every iteration.
        v[k] = src[size_t(k)];
        v[k].x += float(i);
        v[k].y += float(i);
      }
    }
    VertexBuilder_Flush();
  }
}
BENCHMARK(BM_SkeletonBatchWrite)->Unit(benchmark::kMicrosecond);

}  // namespace
