// Fill rate of each device, in bytes of target written per second, against
// memcpy of the same bytes on one core (the physical limit):
// - blended textured sprites: 64x64 screen-aligned quads with source-alpha
//   blending, tiling a 1920x1080 target 10 times per iteration, white and
//   tinted;
// - opaque copy: the whole target copied from a texture of its size (the
//   device copy, and the same through a full-target textured quad).
// Each reports its bytes per second over wall time (large draws use up to
// four threads of the software device's pool, as many as find an idle core:
// on a busy machine the default cases run on one thread) and, as
// "of_memcpy", the median pass's ratio to memcpy's median copy measured in
// the same run, and as "best_of_memcpy" the fastest pass's ratio to the
// fastest copy: the best pass is the figure a loaded machine swings least. Every
// iteration ends by reading one pixel of the target back, so a device that
// draws asynchronously (OpenGL) is timed to the end of its drawing; without
// a GPU the OpenGL device runs on Mesa's software renderer, a floor rather
// than a GPU figure.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "memcpy_ratio.h"
#include "platform/gpu/gpu_builtin_shaders.h"
#include "platform/gpu/gpu_device.h"

namespace {

constexpr int kW = 1920, kH = 1080, kSprite = 64, kPasses = 10;
constexpr size_t kTargetBytes = size_t(kW) * kH * 4;

enum class Device { Software, OpenGL };

std::unique_ptr<GpuDevice> MakeDevice(Device d) {
  return d == Device::Software ? Gpu_CreateSoftwareDevice() : Gpu_CreateOpenGLDevice(nullptr);
}

struct Scene {
  std::unique_ptr<GpuDevice> dev;
  std::shared_ptr<GpuTexture> target, sprite, full, pixelOut;
  std::shared_ptr<GpuShader> vs, ps;
  std::shared_ptr<GpuInputLayout> layout;
  std::shared_ptr<GpuBuffer> matrices, pixel, spriteQuads, fullQuad;
  uint32_t spriteVertices = 0;

  // False when the device cannot be made here.
  explicit Scene(Device which, uint32_t colour = 0xFFFFFFFF) : dev(MakeDevice(which)) {
    if (!dev) return;
    GpuTextureDesc d;
    d.width = kW;
    d.height = kH;
    d.bindFlags = kGpuBindRenderTarget | kGpuBindShaderResource;
    dev->CreateTexture2D(d, nullptr, 0, &target);
    std::vector<uint8_t> px(kTargetBytes);
    for (size_t i = 0; i < px.size(); i++) px[i] = uint8_t(i * 7);
    d.bindFlags = kGpuBindShaderResource;
    dev->CreateTexture2D(d, px.data(), kW * 4, &full);
    d.width = d.height = kSprite;
    dev->CreateTexture2D(d, px.data(), kSprite * 4, &sprite);
    dev->CreateShader(Gpu_BuiltinShader(GpuBuiltinShader::TextureVS), &vs);
    dev->CreateShader(Gpu_BuiltinShader(GpuBuiltinShader::TexturedPS), &ps);
    GpuInputElement el[] = {{"TEXCOORD", 0, GpuFormat::RG32F, 0},
                            {"COLOR", 0, GpuFormat::RGBA8, 8},
                            {"POSITION", 0, GpuFormat::RGB32F, 12}};
    dev->CreateInputLayout(el, 3, *vs, &layout);
    float m[48] = {};
    for (int k = 0; k < 3; k++)
      for (int i = 0; i < 4; i++) m[k * 16 + i * 5] = 1.0f;
    GpuBufferDesc cb;
    cb.byteWidth = 192;
    cb.bindFlags = kGpuBindConstantBuffer;
    dev->CreateBuffer(cb, m, &matrices);
    cb.byteWidth = 32;
    std::vector<uint8_t> zero(32);
    dev->CreateBuffer(cb, zero.data(), &pixel);
    std::vector<float> v;
    auto quad = [&](float x0, float y0, float x1, float y1) {
      auto vert = [&](float x, float y, float u, float w) {
        float c;
        std::memcpy(&c, &colour, 4);
        v.insert(v.end(), {u, w, c, x / kW * 2 - 1, 1 - y / kH * 2, 0});
      };
      vert(x0, y0, 0, 0);
      vert(x1, y0, 1, 0);
      vert(x0, y1, 0, 1);
      vert(x1, y0, 1, 0);
      vert(x1, y1, 1, 1);
      vert(x0, y1, 0, 1);
    };
    for (int y = 0; y < kH; y += kSprite)
      for (int x = 0; x < kW; x += kSprite) quad(float(x), float(y), float(x + kSprite), float(y + kSprite));
    spriteVertices = uint32_t(v.size() / 6);
    GpuBufferDesc vb;
    vb.byteWidth = uint32_t(v.size() * 4);
    dev->CreateBuffer(vb, v.data(), &spriteQuads);
    v.clear();
    quad(0, 0, kW, kH);
    vb.byteWidth = uint32_t(v.size() * 4);
    dev->CreateBuffer(vb, v.data(), &fullQuad);

    GpuTexture* rt = target.get();
    dev->OMSetRenderTargets(1, &rt, nullptr);
    dev->RSSetViewport(GpuViewport{0, 0, float(kW), float(kH), 0, 1});
    dev->RSSetScissor(GpuRect{0, 0, kW, kH});
    GpuRasterizerDesc rs;
    rs.cull = GpuCull::None;
    rs.scissorEnable = true;
    dev->RSSetState(&rs);
    GpuDepthStencilDesc ds;
    ds.depthEnable = false;
    dev->OMSetDepthStencilState(&ds, 0);
    GpuSamplerDesc point;
    point.filter = 0;
    dev->PSSetSampler(0, &point);
    dev->IASetTopology(GpuTopology::TriangleList);
    dev->IASetInputLayout(layout.get());
    dev->VSSetShader(vs.get());
    dev->PSSetShader(ps.get());
    dev->VSSetConstantBuffer(0, matrices.get());
    dev->PSSetConstantBuffer(0, pixel.get());
    GpuTextureDesc one;
    one.width = one.height = 1;
    one.usage = GpuUsage::Staging;
    one.bindFlags = 0;
    one.cpuAccess = kGpuCpuRead;
    dev->CreateTexture2D(one, nullptr, 0, &pixelOut);
  }

  // Reads one pixel of the target back: the drawing before it has finished.
  void Finish() {
    GpuBox box{0, 0, 0, 1, 1, 1};
    dev->CopySubresourceRegion(pixelOut.get(), 0, 0, target.get(), &box);
    GpuMapped m;
    dev->MapTexture(pixelOut.get(), GpuMap::Read, &m);
    benchmark::DoNotOptimize(m.data);
    dev->UnmapTexture(pixelOut.get());
  }
};

bool Skip(benchmark::State& state, const Scene& s) {
  if (s.dev) return false;
  state.SkipWithError("the device cannot be made here");
  return true;
}

// `threads` 1 keeps the software device on the calling thread: its figure
// does not depend on how many other processes share the machine. `lanes`
// caps the software device's span loops (8: no AVX-512), for the gain of the
// widest loops beside them in one run.
void BM_Fill_BlendedSprites(benchmark::State& state, Device device, uint32_t colour, int threads = -1,
                            int lanes = 0) {
  Gpu_SetRasterThreads(threads);
  Gpu_SetSpanLanes(lanes);
  Scene s(device, colour);
  if (Skip(state, s)) return;
  GpuBlendDesc b;
  b.blendEnable = true;
  b.srcBlend = kGpuBlendSrcAlpha;
  b.destBlend = kGpuBlendInvSrcAlpha;
  b.srcBlendAlpha = kGpuBlendSrcAlpha;
  b.destBlendAlpha = kGpuBlendInvSrcAlpha;
  s.dev->OMSetBlendState(&b, nullptr, 0xFFFFFFFF);
  s.dev->PSSetTexture(0, s.sprite.get());
  s.dev->IASetVertexBuffer(s.spriteQuads.get(), 24, 0);
  PassTimes passes;
  for (auto _ : state) {
    WallClock pass;
    for (int p = 0; p < kPasses; p++) s.dev->Draw(s.spriteVertices, 0);
    s.Finish();
    passes.Add(pass.Seconds());
  }
  // Bytes of target covered: the sprites overhang the bottom edge, which is clipped.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTargetBytes) * kPasses);
  ReportMemcpyRatio(state, double(kTargetBytes) * kPasses, passes, kTargetBytes);
  Gpu_SetRasterThreads(-1);
  Gpu_SetSpanLanes(0);
}
BENCHMARK_CAPTURE(BM_Fill_BlendedSprites, Software, Device::Software, 0xFFFFFFFFu)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Fill_BlendedSprites, SoftwareOneThread, Device::Software, 0xFFFFFFFFu, 1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Fill_BlendedSprites, SoftwareTinted, Device::Software, 0xC0FF8040u)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Fill_BlendedSprites, SoftwareTintedOneThread, Device::Software, 0xC0FF8040u, 1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Fill_BlendedSprites, SoftwareOneThreadEightLanes, Device::Software, 0xFFFFFFFFu, 1, 8)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Fill_BlendedSprites, SoftwareTintedOneThreadEightLanes, Device::Software, 0xC0FF8040u, 1, 8)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Fill_BlendedSprites, OpenGL, Device::OpenGL, 0xFFFFFFFFu)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Fill_OpaqueQuad(benchmark::State& state, Device device, int threads = -1) {
  Gpu_SetRasterThreads(threads);
  Scene s(device);
  if (Skip(state, s)) return;
  GpuBlendDesc b;
  s.dev->OMSetBlendState(&b, nullptr, 0xFFFFFFFF);
  s.dev->PSSetTexture(0, s.full.get());
  s.dev->IASetVertexBuffer(s.fullQuad.get(), 24, 0);
  PassTimes passes;
  for (auto _ : state) {
    WallClock pass;
    s.dev->Draw(6, 0);
    s.Finish();
    passes.Add(pass.Seconds());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTargetBytes));
  ReportMemcpyRatio(state, double(kTargetBytes), passes, kTargetBytes);
  Gpu_SetRasterThreads(-1);
}
BENCHMARK_CAPTURE(BM_Fill_OpaqueQuad, Software, Device::Software)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Fill_OpaqueQuad, SoftwareOneThread, Device::Software, 1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Fill_OpaqueQuad, OpenGL, Device::OpenGL)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Fill_OpaqueCopy(benchmark::State& state) {
  Scene s(Device::Software);
  PassTimes passes;
  for (auto _ : state) {
    WallClock pass;
    s.dev->CopyResource(s.target.get(), s.full.get());
    benchmark::DoNotOptimize(s.target->Data());
    passes.Add(pass.Seconds());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTargetBytes));
  ReportMemcpyRatio(state, double(kTargetBytes), passes, kTargetBytes);
}
BENCHMARK(BM_Fill_OpaqueCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Fill_MemcpyBaseline(benchmark::State& state) {
  std::vector<uint8_t> a(kTargetBytes, 1), b(kTargetBytes, 2);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), kTargetBytes);
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTargetBytes));
}
BENCHMARK(BM_Fill_MemcpyBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
