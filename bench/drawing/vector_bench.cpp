// Vector shapes on the headless device: 1,000 draws a frame of one
// 500-triangle plain-colour shape at scattered positions, three ways in the
// same run:
// - cached: through the renderer and its mesh cache (one lookup per draw);
// - frozen: the same vertices from one static buffer built once, each draw
//   only moving the world matrix (the floor the cache can reach);
// - immediate: the cache switched off, every point transformed and batched.
// The figure is cached / frozen (aim: within 1.2).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "drawing/vector_sprite.h"
#include "drawing/vector_sprite_cache.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/gpu_texture.h"
#include "gfx/image_decode.h"
#include "gfx/matrix.h"
#include "gfx/present.h"
#include "gfx/vertex_batch.h"

namespace {

constexpr int kView = 256;
constexpr int kDrawsPerFrame = 1000;
constexpr int kTriangles = 500;

bool Device() {
  static bool started = false, ok = false;
  if (started) return ok;
  started = true;
  static GpuHeadlessSink sink{""};
  Image_RegisterDecoders();
  GR_D3D_SetPresentSink(&sink);
  GR_D3D_DisplayBlock() = RunnerDisplayBlock{kView, kView};
  GR_D3D_SetResetCountdown(0);
  GR_D3D_SetFrameRateLimit(false, 60);
  ok = GR_D3D_Init(nullptr, kView, kView, 0);
  if (ok) GR_D3D_BeginFrame();
  return ok;
}

// 500 small triangles in a 25 x 20 grid of 1-pixel cells.
std::unique_ptr<VectorShape> GridShape() {
  auto shape = std::make_unique<VectorShape>();
  VectorStyleGroup g;
  auto fill = std::make_unique<VectorFillStyle>();
  fill->kind = VFILL_SOLID;
  fill->colour = 0xFF2080FFu;
  g.fills.push_back(std::move(fill));
  VectorSubshape s;
  s.fillStyle = 0;
  for (int t = 0; t < kTriangles; t++) {
    float x = float(t % 25), y = float(t / 25);
    s.points.insert(s.points.end(), {x, y, x + 1, y, x, y + 1});
    uint16_t b = uint16_t(3 * t);
    s.triangles.insert(s.triangles.end(), {b, uint16_t(b + 1), uint16_t(b + 2)});
  }
  g.subshapes.push_back(std::move(s));
  shape->groups.push_back(std::move(g));
  VectorShape_CountVertices(shape.get());
  return shape;
}

Matrix4 At(int i) {
  Matrix4 m;
  Matrix_Identity(&m);
  m.m[12] = float((i * 37) % (kView - 32)), m.m[13] = float((i * 91) % (kView - 32));
  return m;
}

void EndFrame() {
  VertexBuilder_Flush();
  GR_D3D_EndFrame(false);
  VertexBuilder_EndFrame();
  GR_D3D_BeginFrame();
}

double FrameMs(const VectorShape* shape, int32_t cacheLimit) {
  VectorMeshCache_SetLimit(cacheLimit);
  VectorDrawContext ctx;
  ctx.gradientBase = At(0);
  const int32_t mult[4] = {256, 256, 256, 256}, add[4] = {0, 0, 0, 0};
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kDrawsPerFrame; i++) VectorShape_Render(shape, At(i), ctx, 0xFFFFFFFFu, mult, add);
  EndFrame();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double FrozenFrameMs(VertexBufferM* buffer, int32_t vertices) {
  auto start = std::chrono::steady_clock::now();
  Matrix4 world;
  GR_GetMatrix(MATRIX_WORLD, &world);
  for (int i = 0; i < kDrawsPerFrame; i++) {
    Matrix4 m = At(i), moved;
    Matrix_Multiply(&moved, &m, &world);
    GR_SetMatrix(MATRIX_WORLD, moved);
    VertexBuilder_Flush();
    GR_D3D_SetTexture(0, nullptr);
    GR_D3D_DrawVertices(PR_TRIANGLELIST, vertices, 0, kBuiltinStride16, buffer->buffer.get());
  }
  GR_SetMatrix(MATRIX_WORLD, world);
  EndFrame();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_VectorShapeDraws(benchmark::State& state) {
  if (!Device()) {
    state.SkipWithError("no device");
    return;
  }
  auto shape = GridShape();
  VectorDrawContext ctx;
  std::vector<uint8_t> vertices;
  const int32_t count = VectorShape_WriteMesh(shape.get(), ctx, VectorColourTransform{}, &vertices);
  VertexBufferM frozen;
  GR_VertexBuffer_Create(&frozen, kBuiltinStride16, count, 0);
  GR_VertexBuffer_Upload(&frozen, vertices.data(), int32_t(vertices.size()));
  double cached = 0, fixed = 0, immediate = 0;
  int frames = 0;
  FrameMs(shape.get(), kMeshCacheDefaultLimit);  // builds the mesh
  for (auto _ : state) {
    cached += FrameMs(shape.get(), kMeshCacheDefaultLimit);
    fixed += FrozenFrameMs(&frozen, count);
    immediate += FrameMs(shape.get(), 0);
    frames++;
  }
  GR_VertexBuffer_Release(&frozen);
  VectorMeshCache_Reset();
  state.counters["cached_ms"] = cached / frames;
  state.counters["frozen_ms"] = fixed / frames;
  state.counters["immediate_ms"] = immediate / frames;
  state.counters["cached_over_frozen"] = cached / fixed;
  state.counters["immediate_over_frozen"] = immediate / fixed;
}
BENCHMARK(BM_VectorShapeDraws)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
