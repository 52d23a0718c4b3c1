// Frame reuse of the software device: recorded frames give the same texels as
// immediate drawing in every case, and only a frame that repeats the previous
// one over the same starting texels is left undrawn.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "gpu_rig.h"
#include "platform/gpu/gpu_builtin_shaders.h"
#include "platform/gpu/gpu_frame_reuse.h"

namespace {

// Pixels shaded by CountingPixel, to see whether a frame was rasterised.
std::atomic<int> g_shadedPixels{0};

bool CountingPixel(const float* var, const GpuShaderContext&, float out[4]) {
  g_shadedPixels++;
  for (int i = 0; i < 4; i++) out[i] = var[kGpuVaryingColour + i];
  return true;
}

// A rig whose device records frames, with a swap chain to end them.
struct ReuseRig {
  explicit ReuseRig(bool reuse, int w = 16, int h = 12) : rig(w, h, MakeDevice(reuse)) {
    GpuSwapChainDesc d;
    d.width = w;
    d.height = h;
    rig.device->CreateSwapChain(d, &chain);
    GpuShaderProgram p = Gpu_BuiltinShader(GpuBuiltinShader::UntexturedPS);
    p.pixel = CountingPixel;
    p.builtinPixelKind = 0;
    rig.device->CreateShader(p, &countingPS);
    Present();  // the rig's own clears make a frame of their own
  }
  static std::unique_ptr<GpuDevice> MakeDevice(bool reuse) {
    Gpu_SetFrameReuse(reuse);
    std::unique_ptr<GpuDevice> d = Gpu_CreateSoftwareDevice();
    Gpu_SetFrameReuse(false);
    return d;
  }
  void Present() { rig.device->Present(chain.get(), 0, 0); }
  std::vector<uint8_t> Texels() const {
    return std::vector<uint8_t>(rig.target->Data(), rig.target->Data() + rig.width * rig.height * 4);
  }
  // A quad through the counting shader.
  void CountedQuad(float x0, float y0, float x1, float y1, uint32_t colour) {
    rig.Draw(GpuTopology::TriangleStrip, {{x0, y0, colour}, {x1, y0, colour}, {x0, y1, colour}, {x1, y1, colour}},
             nullptr, countingPS.get());
  }

  GpuRig rig;
  std::shared_ptr<GpuSwapChain> chain;
  std::shared_ptr<GpuShader> countingPS;
};

// Runs the same frames with and without reuse and compares the texels after
// every present.
void ExpectSameFrames(int frames, const std::function<void(ReuseRig&, int)>& frame) {
  ReuseRig immediate(false), recorded(true);
  for (int f = 0; f < frames; f++) {
    frame(immediate, f);
    frame(recorded, f);
    immediate.Present();
    recorded.Present();
    ASSERT_EQ(immediate.Texels(), recorded.Texels()) << "frame " << f;
  }
}

}  // namespace

TEST(FrameReuse, RepeatedFrameIsNotRasterisedAgainUntilSomethingChanges) {
  ReuseRig recorded(true), immediate(false);
  const float grey[4] = {0.25f, 0.25f, 0.25f, 1.0f};
  auto frame = [&](ReuseRig& r, uint32_t colour) {
    r.rig.device->ClearRenderTarget(r.rig.target.get(), grey);
    r.rig.SetBlend(Gpu_AlphaBlend());
    r.CountedQuad(2, 2, 10, 8, colour);
    r.Present();
  };
  std::vector<int> shadedPerFrame;
  for (uint32_t colour : {0x80FF0000u, 0x80FF0000u, 0x80FF0000u, 0x80FF0000u, 0x80FF0000u, 0x800000FFu}) {
    int before = g_shadedPixels;
    frame(recorded, colour);
    shadedPerFrame.push_back(g_shadedPixels - before);
    frame(immediate, colour);
    ASSERT_EQ(recorded.Texels(), immediate.Texels());
  }
  // The first two frames are drawn (the second fingerprints the texels it
  // starts from), the next ones start from the same texels and are spared;
  // another colour is drawn again.
  EXPECT_EQ(shadedPerFrame, (std::vector<int>{48, 48, 0, 0, 0, 48}));
}

TEST(FrameReuse, FramesMatchImmediateDrawing) {
  const float black[4] = {0, 0, 0, 1};
  struct Case {
    const char* name;
    std::function<void(ReuseRig&, int)> frame;
  };
  const Case cases[] = {
      // No clear: half-alpha blending keeps changing the texels until they
      // saturate, so identical commands must still run.
      {"accumulating without a clear",
       [](ReuseRig& r, int) {
         r.rig.SetBlend(Gpu_AlphaBlend());
         r.CountedQuad(1, 1, 12, 9, 0x40204080);
       }},
      // The commands repeat but the clear colour alternates.
      {"alternating clear",
       [black](ReuseRig& r, int f) {
         const float white[4] = {1, 1, 1, 1};
         r.rig.device->ClearRenderTarget(r.rig.target.get(), f % 2 ? white : black);
         r.CountedQuad(3, 3, 6, 6, 0xFF00FF00);
       }},
      // A surface drawn, sampled into the target, then cleared and drawn
      // again differently within one frame: the order of recorded work holds.
      {"surface reused within a frame",
       [black](ReuseRig& r, int f) {
         GpuTextureDesc d;
         d.width = 4;
         d.height = 4;
         d.bindFlags = kGpuBindRenderTarget | kGpuBindShaderResource;
         std::shared_ptr<GpuTexture> surface;
         r.rig.device->CreateTexture2D(d, nullptr, 0, &surface);
         GpuRig& g = r.rig;
         g.device->ClearRenderTarget(g.target.get(), black);
         for (uint32_t colour : {0xFF0000FFu, 0xFFFF0000u}) {
           const float c[4] = {0, 0, 0, 0};
           g.device->ClearRenderTarget(surface.get(), c);
           GpuTexture* s[1] = {surface.get()};
           g.device->OMSetRenderTargets(1, s, nullptr);
           g.device->RSSetViewport(GpuViewport{0, 0, 4, 4, 0, 1});
           g.width = g.height = 4;
           g.Draw(GpuTopology::TriangleStrip, {{0, 0, colour}, {4, 0, colour}, {0, 4, colour}, {4, 4, colour}});
           g.width = 16;
           g.height = 12;
           GpuTexture* t[1] = {g.target.get()};
           g.device->OMSetRenderTargets(1, t, g.depth.get());
           g.device->RSSetViewport(GpuViewport{0, 0, 16, 12, 0, 1});
           float x = colour == 0xFF0000FFu ? 0.0f : 8.0f + float(f % 2);
           g.Draw(GpuTopology::TriangleStrip,
                  {{x, 0, 0xFFFFFFFF, 0, 0}, {x + 4, 0, 0xFFFFFFFF, 1, 0}, {x, 4, 0xFFFFFFFF, 0, 1},
                   {x + 4, 4, 0xFFFFFFFF, 1, 1}},
                  surface.get());
         }
         // The caller lets the surface go before the frame is presented.
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSameFrames(6, c.frame);
  }
}

TEST(FrameReuse, WritesOutsideRecordedWorkAreSeen) {
  ReuseRig r(true);
  GpuTextureDesc d;
  d.width = 2;
  d.height = 2;
  std::shared_ptr<GpuTexture> texture;
  const uint8_t red[16] = {255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255};
  r.rig.device->CreateTexture2D(d, red, 8, &texture);
  const float black[4] = {0, 0, 0, 1};
  auto frame = [&] {
    r.rig.device->ClearRenderTarget(r.rig.target.get(), black);
    r.rig.Draw(GpuTopology::TriangleStrip,
               {{0, 0, 0xFFFFFFFF, 0, 0}, {8, 0, 0xFFFFFFFF, 1, 0}, {0, 8, 0xFFFFFFFF, 0, 1},
                {8, 8, 0xFFFFFFFF, 1, 1}},
               texture.get());
    r.Present();
  };
  for (int f = 0; f < 4; f++) frame();
  EXPECT_EQ(r.rig.Word(4, 4), 0xFF0000FFu);

  // The sampled texture changes between identical frames.
  const uint8_t green[16] = {0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255};
  r.rig.device->UpdateTexture(texture.get(), 0, nullptr, green, 8);
  frame();
  EXPECT_EQ(r.rig.Word(4, 4), 0xFF00FF00u);

  // A read in the middle of a frame sees the draws recorded before it.
  r.rig.device->ClearRenderTarget(r.rig.target.get(), black);
  r.CountedQuad(0, 0, 16, 12, 0xFFFF0000);
  GpuTextureDesc sd;
  sd.width = 16;
  sd.height = 12;
  sd.usage = GpuUsage::Staging;
  sd.bindFlags = 0;
  sd.cpuAccess = kGpuCpuRead;
  std::shared_ptr<GpuTexture> staging;
  r.rig.device->CreateTexture2D(sd, nullptr, 0, &staging);
  r.rig.device->CopyResource(staging.get(), r.rig.target.get());
  GpuMapped m;
  ASSERT_EQ(r.rig.device->MapTexture(staging.get(), GpuMap::Read, &m), kGpuOk);
  uint32_t word;
  std::memcpy(&word, m.data + 5 * m.rowPitch + 5 * 4, 4);
  r.rig.device->UnmapTexture(staging.get());
  EXPECT_EQ(word, 0xFFFF0000u);
}

TEST(FrameReuse, ContentFingerprintSeesEveryByte) {
  std::vector<uint8_t> block(4096 + 7, 0);
  const uint64_t base = Gpu_HashBytes(block.data(), block.size(), 0);
  for (size_t at : {size_t(0), size_t(31), size_t(32), size_t(4095), size_t(4102)}) {
    block[at] ^= 1;
    EXPECT_NE(Gpu_HashBytes(block.data(), block.size(), 0), base) << at;
    block[at] ^= 1;
  }
  EXPECT_NE(Gpu_HashBytes(block.data(), block.size() - 1, 0), base);  // length counts
  EXPECT_NE(Gpu_HashBytes(block.data(), block.size(), 1), base);      // and the seed
}
