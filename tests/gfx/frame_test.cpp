// The graphics layer end to end over the software device: start-up, frames
// drawn through the batcher and presented to the headless sink, read-back,
// clears, the batcher's merge rules, and the recovery paths driven by a
// recording device that fails chosen calls.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "gfx/clear.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/gpu_texture.h"
#include "gfx/present.h"
#include "gfx/readback.h"
#include "gfx/render_state.h"
#include "gfx/vertex_batch.h"
#include "platform/gpu/gpu_recording.h"
#include "support/capture_console.h"

std::vector<std::string> Gpu_ReadGolden(const std::string& name);

namespace {

GpuRecordingDevice* g_recording = nullptr;
int g_devicesMade = 0;

std::unique_ptr<GpuDevice> MakeRecording() {
  auto d = std::make_unique<GpuRecordingDevice>(Gpu_CreateSoftwareDevice());
  g_recording = d.get();
  g_devicesMade++;
  return d;
}

class FrameTest : public ::testing::Test {
 protected:
  static constexpr int kW = 8, kH = 4;
  void SetUp() override {
    savedDebug = g_pDebugConsole;
    savedRelease = g_pReleaseConsole;
    g_pDebugConsole = &debug;
    g_pReleaseConsole = &release;
    g_devicesMade = 0;
    GR_D3D_SetDeviceFactory(MakeRecording);
    GR_D3D_SetPresentSink(&sink);
    GR_D3D_DisplayBlock() = RunnerDisplayBlock{kW, kH};
    GR_D3D_SetResetCountdown(0);
    GR_D3D_SetTimingMethod(0);
    GR_D3D_SetFrameRateLimit(false, 60);
    ASSERT_TRUE(GR_D3D_Init(nullptr, kW, kH, 0));
    RenderState().SetAllTexFilters(false);
  }
  void TearDown() override {
    GR_D3D_Shutdown();
    GR_D3D_SetDeviceFactory(nullptr);
    GR_D3D_SetPresentSink(nullptr);
    g_pDebugConsole = savedDebug;
    g_pReleaseConsole = savedRelease;
  }

  // A screen-space quad (pixels) through the batcher.
  void Quad(float x0, float y0, float x1, float y1, uint32_t colour, GPUTexture* tex = nullptr) {
    auto* v = reinterpret_cast<Vertex24*>(VertexBuilder_Alloc(PR_TRIANGLELIST, tex, kBuiltinStride24, 6));
    v[0] = {0, 0, colour, x0, y0, 0};
    v[1] = {1, 0, colour, x1, y0, 0};
    v[2] = {0, 1, colour, x0, y1, 0};
    v[3] = {1, 0, colour, x1, y0, 0};
    v[4] = {1, 1, colour, x1, y1, 0};
    v[5] = {0, 1, colour, x0, y1, 0};
  }

  std::string ScreenRow(const uint8_t* block, int y) {
    std::string row;
    for (int x = 0; x < kW; x++) {
      char buf[12];
      const uint8_t* p = block + (y * kW + x) * 4;
      std::snprintf(buf, sizeof buf, "%s%02X%02X%02X%02X", x ? " " : "", p[0], p[1], p[2], p[3]);
      row += buf;
    }
    return row;
  }

  GpuHeadlessSink sink{""};
  CaptureConsole debug, release;
  tagIConsole* savedDebug = nullptr;
  tagIConsole* savedRelease = nullptr;
};

}  // namespace

TEST_F(FrameTest, ClearsDrawsBlendedAndTexturedPresentsAndReadsBack) {
  ASSERT_TRUE(GR_D3D_BeginFrame());
  GR_D3D_Clear(0xFF000000, 1.0f, 0, 7);
  Quad(0, 0, 4, 2, 0x800000FF);  // red at alpha 128
  const uint8_t texels[8] = {0, 255, 0, 255, 255, 255, 255, 255};
  GPUTexture* tex = GR_D3D_CreateTextureFromPixels(texels, 8, 2, 1, nullptr, 6, 0);
  RenderState().SetState(RS_ALPHABLENDENABLE, 0);
  Quad(4, 2, 8, 4, 0xFFFFFFFF, tex);
  ASSERT_TRUE(GR_D3D_EndFrame(true));
  EXPECT_EQ(sink.Presents(), 1);

  auto block = GR_D3D_ReadScreenPixels(0, 0, kW, kH, nullptr);
  ASSERT_NE(block, nullptr);
  std::vector<std::string> golden = Gpu_ReadGolden("frame.txt");
  ASSERT_EQ(golden.size(), size_t(kH));
  for (int y = 0; y < kH; y++) EXPECT_EQ(ScreenRow(block.get(), y), golden[size_t(y)]) << "row " << y;
  // Independently: red 255 at alpha 128/255 over black is round(255 * 128/255) = 128.
  EXPECT_EQ(block[0], 128);
  const double a = 128.0 / 255.0;
  EXPECT_EQ(block[3], int(std::lround((a * a + (1 - a)) * 255)));
  // The presented back buffer holds the same frame in blue-green-red order.
  GpuTexture* bb = GR_D3D_BackBuffer();
  ASSERT_NE(bb, nullptr);
  EXPECT_EQ(bb->Data()[2], 128);
  EXPECT_EQ(bb->Data()[(2 * kW + 7) * 4 + 1], 255);
  GR_D3D_FreeTexture(tex);
}

TEST_F(FrameTest, TwoQuadsWithOneTextureMergeIntoOneDraw) {
  GR_D3D_BeginFrame();
  // The batch memory only grows when a request overflows it (that request
  // flushes first), so grow it before watching the merge.
  VertexBuilder_Alloc(PR_TRIANGLELIST, nullptr, kBuiltinStride24, 1024);
  VertexBuilder_Unreserve(1024);
  VertexBuilder_Alloc(PR_TRIANGLELIST, nullptr, kBuiltinStride24, 1024);
  VertexBuilder_Unreserve(1024);
  VertexBuilder_Flush();
  g_recording->drawCounts.clear();
  Quad(0, 0, 1, 1, 0xFFFFFFFF);
  Quad(2, 0, 3, 1, 0xFFFFFFFF);
  VertexBuilder_Flush();
  EXPECT_EQ(g_recording->drawCounts, std::vector<uint32_t>{12});

  // Strips never merge; a fan of 5 becomes a list of 9.
  g_recording->drawCounts.clear();
  for (int i = 0; i < 2; i++) {
    auto* v = reinterpret_cast<Vertex16*>(VertexBuilder_Alloc(PR_LINESTRIP, nullptr, kBuiltinStride16, 2));
    v[0] = {0, 0, 0, 0xFFFFFFFF};
    v[1] = {3, 0, 0, 0xFFFFFFFF};
  }
  auto* fan = reinterpret_cast<Vertex16*>(VertexBuilder_Alloc(PR_TRIANGLEFAN, nullptr, kBuiltinStride16, 5));
  for (int i = 0; i < 5; i++) fan[i] = {float(i), float(i % 2), 0, 0xFFFFFFFF};
  VertexBuilder_Flush();
  EXPECT_EQ(g_recording->drawCounts, (std::vector<uint32_t>{2, 2, 9}));

  // A state change between quads draws the first with the old state.
  g_recording->drawCounts.clear();
  Quad(0, 0, 1, 1, 0xFFFFFFFF);
  RenderState().SetState(RS_CULLMODE, 2);
  Quad(2, 0, 3, 1, 0xFFFFFFFF);
  VertexBuilder_Flush();
  EXPECT_EQ(g_recording->drawCounts, (std::vector<uint32_t>{6, 6}));
  RenderState().SetState(RS_CULLMODE, 0);
  GR_D3D_EndFrame(false);
}

TEST_F(FrameTest, ClearInsideASmallerViewportTouchesOnlyTheViewport) {
  GR_D3D_BeginFrame();
  GR_D3D_Clear(0xFF000000, 1.0f, 0, 7);
  GR_D3D_SetViewport(2, 1, 3, 2);
  GR_D3D_Clear(0xFFFFFFFF, 1.0f, 0, 1);
  GR_D3D_SetViewport(0, 0, kW, kH);
  // Depth and stencil only: the colour stays.
  GR_D3D_Clear(0xFF00FF00, 0.5f, 3, 6);
  auto block = GR_D3D_ReadScreenPixels(0, 0, kW, kH, nullptr);
  ASSERT_NE(block, nullptr);
  for (int y = 0; y < kH; y++) {
    for (int x = 0; x < kW; x++) {
      bool inside = x >= 2 && x < 5 && y >= 1 && y < 3;
      EXPECT_EQ(block[(y * kW + x) * 4], inside ? 255 : 0) << x << "," << y;
    }
  }
  uint32_t depthTexel;
  std::memcpy(&depthTexel, GR_D3D_ScreenDepth()->Data(), 4);
  EXPECT_EQ(depthTexel >> 24, 3u);
  EXPECT_EQ(depthTexel & 0xFFFFFF, 0x800000u);  // round(0.5 * 16777215)
  GR_D3D_EndFrame(false);
}

TEST_F(FrameTest, ReadBackClipsToTheTextureAndRegionWritesOnlyTheInside) {
  GR_D3D_BeginFrame();
  GR_D3D_Clear(0xFF0000FF, 1.0f, 0, 1);
  auto corner = GR_D3D_ReadTexturePixels(GR_D3D_ScreenTexture, -1, -1, 2, 2);
  ASSERT_NE(corner, nullptr);
  uint32_t px[4];
  std::memcpy(px, corner.get(), 16);
  EXPECT_EQ(px[0], 0u);
  EXPECT_EQ(px[3], 0xFF0000FFu);
  EXPECT_EQ(GR_D3D_ReadTexturePixels(GR_D3D_ScreenTexture, kW, 0, 2, 2), nullptr);

  const uint32_t green[4] = {0xFF00FF00, 0xFF00FF00, 0xFF00FF00, 0xFF00FF00};
  GR_D3D_WriteTexturePixels(reinterpret_cast<const uint8_t*>(green), GR_D3D_ScreenTexture, kW - 1, -1, 2, 2);
  uint32_t value = 0;
  ASSERT_TRUE(GR_D3D_GetScreenPixel(kW - 1, 0, &value));
  EXPECT_EQ(value, 0xFF00FF00u);
  ASSERT_TRUE(GR_D3D_GetScreenPixel(kW - 2, 0, &value));
  EXPECT_EQ(value, 0xFF0000FFu);
  GR_D3D_EndFrame(false);
}

TEST_F(FrameTest, DeviceRemovedOnPresentRecreatesTheDeviceAndDrawingGoesOn) {
  g_recording->FailNext("Present", kGpuErrDeviceRemoved);
  GR_D3D_BeginFrame();
  GR_D3D_EndFrame(true);
  EXPECT_EQ(g_devicesMade, 2);
  EXPECT_EQ(sink.Presents(), 0);
  // The new device draws and presents.
  GR_D3D_BeginFrame();
  GR_D3D_Clear(0xFFFFFFFF, 1.0f, 0, 7);
  GR_D3D_EndFrame(true);
  EXPECT_EQ(sink.Presents(), 1);
  uint32_t value = 0;
  ASSERT_TRUE(GR_D3D_GetScreenPixel(0, 0, &value));
  EXPECT_EQ(value, 0xFFFFFFFFu);
}

TEST_F(FrameTest, InvalidCallOnPresentRebuildsTheSwapChain) {
  int chains = g_recording->Count("CreateSwapChain");
  g_recording->FailNext("Present", kGpuErrInvalidCall);
  GR_D3D_BeginFrame();
  GR_D3D_EndFrame(true);
  EXPECT_EQ(g_devicesMade, 1);
  // A new chain is made only when the old one must be recreated; either way
  // the chain is set up again and the next present works.
  EXPECT_GE(g_recording->Count("CreateSwapChain") + g_recording->Count("ResizeBuffers"), chains + 1);
  GR_D3D_BeginFrame();
  GR_D3D_EndFrame(true);
  EXPECT_EQ(sink.Presents(), 1);
}

TEST_F(FrameTest, DeviceRemovedDuringAResizeRecreatesTheDevice) {
  // The first ResizeBuffers result is not looked at; the second one is.
  g_recording->FailNext("ResizeBuffers", kGpuErrDeviceRemoved, 2);
  GR_D3D_RequestWindowSize(6, 3);
  GR_D3D_SetResetCountdown(1);
  GR_D3D_BeginFrame();
  GR_D3D_EndFrame(true);
  EXPECT_EQ(sink.Presents(), 0);  // a reset is due: no present this frame
  GR_D3D_ResetGraphics();
  GR_D3D_SetResetCountdown(0);
  EXPECT_EQ(g_devicesMade, 2);
  GR_D3D_BeginFrame();
  GR_D3D_EndFrame(true);
  EXPECT_EQ(sink.Presents(), 1);
}

TEST_F(FrameTest, ResetAppliesTheRequestedSize) {
  GR_D3D_DisplayBlock().width = 16;
  GR_D3D_DisplayBlock().height = 16;
  GR_D3D_RequestWindowSize(6, 3);
  GR_D3D_ResetGraphics();
  EXPECT_EQ(g_WindowWidth, 6);
  EXPECT_EQ(g_WindowHeight, 3);
  EXPECT_EQ(GR_D3D_BackBuffer()->Width(), 6);
  int w, h;
  GR_D3D_GetScreenSize(&w, &h);
  EXPECT_EQ(w, 6);
  EXPECT_EQ(h, 3);
  // A screen size larger than the window's is clamped to it.
  GR_D3D_SetScreenSize(100, 100);
  GR_D3D_GetScreenSize(&w, &h);
  EXPECT_EQ(w, 6);
}

TEST_F(FrameTest, FailedCallsAreReportedWithTheCallAndTheFileName) {
  GR_D3D_CheckHR(kGpuErrInvalidArg, "GR_D3D_Device->CreateBuffer", "/src/gfx/x.cpp", 12);
  EXPECT_TRUE(release.Has("Win32 function failed: HRESULT: 0x80070057\n\nCall: GR_D3D_Device->CreateBuffer at line 12 in file /x.cpp"));
  release.lines.clear();
  GR_D3D_CheckHR(kGpuOk, "ok", "f", 1);
  EXPECT_TRUE(release.lines.empty());
}

TEST(HeadlessSink, WritesPresentedFramesAsPng) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vdk_frames_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  GpuHeadlessSink sink(dir.string());
  const uint8_t bgra[8] = {255, 0, 0, 255, 0, 0, 255, 255};
  EXPECT_TRUE(sink.PresentFrame(bgra, 2, 1, 8));
  EXPECT_EQ(sink.Presents(), 1);
  std::filesystem::path png = dir / "frame_000001.png";
  ASSERT_TRUE(std::filesystem::exists(png));
  FILE* f = std::fopen(png.c_str(), "rb");
  unsigned char sig[8] = {};
  ASSERT_EQ(std::fread(sig, 1, 8, f), 8u);
  std::fclose(f);
  EXPECT_EQ(std::memcmp(sig, "\x89PNG\r\n\x1a\n", 8), 0);
  std::filesystem::remove_all(dir);
}

TEST_F(FrameTest, AFailedVertexBufferLosesOneBatchNotAllLaterDrawing) {
  // A first frame makes what the batcher creates once per process, so that the
  // failure below meets the vertex buffer of the next device.
  ASSERT_TRUE(GR_D3D_BeginFrame());
  Quad(0, 0, 1, 1, 0xFFFFFFFF);
  VertexBuilder_Flush();
  GR_D3D_EndFrame(false);
  GR_D3D_Shutdown();
  ASSERT_TRUE(GR_D3D_Init(nullptr, kW, kH, 0));
  ASSERT_TRUE(GR_D3D_BeginFrame());
  GR_D3D_Clear(0xFF000000, 1.0f, 0, 7);
  RenderState().SetState(RS_ALPHABLENDENABLE, 0);
  g_recording->FailNext("CreateBuffer", kGpuErrOutOfMemory);
  Quad(0, 0, 2, 2, 0xFF0000FF);
  VertexBuilder_Flush();
  for (int i = 0; i < 3; i++) {
    Quad(float(2 + 2 * i), 0, float(4 + 2 * i), 2, 0xFF00FF00);
    VertexBuilder_Flush();
  }
  uint32_t value = 0;
  ASSERT_TRUE(GR_D3D_GetScreenPixel(0, 0, &value));
  EXPECT_EQ(value, 0xFF000000u);  // the batch whose buffer failed
  for (int x : {2, 4, 6}) {
    ASSERT_TRUE(GR_D3D_GetScreenPixel(x, 1, &value));
    EXPECT_EQ(value, 0xFF00FF00u) << x;
  }
  GR_D3D_EndFrame(false);
}

TEST_F(FrameTest, BatchesOfOneFrameShareOneVertexBufferAndEachDrawsItsOwnVertices) {
  // Full batches: two never fit in one device buffer together, so every
  // flush after the first passes the end of the buffer the one before used.
  const int32_t n = VertexBuilder_GetMaxVertices();
  for (int frame = 0; frame < 2; frame++) {
    ASSERT_TRUE(GR_D3D_BeginFrame());
    GR_D3D_Clear(0xFF000000, 1.0f, 0, 7);
    RenderState().SetState(RS_ALPHABLENDENABLE, 0);
    g_recording->ClearCalls();
    for (int i = 0; i < 6; i++) {
      auto* v = reinterpret_cast<Vertex24*>(VertexBuilder_Alloc(PR_TRIANGLELIST, nullptr, kBuiltinStride24, n));
      std::memset(v, 0, size_t(n) * sizeof(Vertex24));  // degenerate triangles draw nothing
      const uint32_t c = 0xFF000000u | uint32_t(40 * (i + 1) + frame);
      const float x0 = float(i), x1 = float(i + 1);
      v[0] = {0, 0, c, x0, 0, 0};
      v[1] = {1, 0, c, x1, 0, 0};
      v[2] = {0, 1, c, x0, 1, 0};
      v[3] = {1, 0, c, x1, 0, 0};
      v[4] = {1, 1, c, x1, 1, 0};
      v[5] = {0, 1, c, x0, 1, 0};
      VertexBuilder_Flush();
    }
    EXPECT_EQ(VertexBuilder_Stats().ringCount, 1) << "frame " << frame;
    if (frame == 1) {
      EXPECT_EQ(g_recording->Count("CreateBuffer"), 0);
    }
    for (int i = 0; i < 6; i++) {
      uint32_t value = 0;
      ASSERT_TRUE(GR_D3D_GetScreenPixel(i, 0, &value));
      EXPECT_EQ(value, 0xFF000000u | uint32_t(40 * (i + 1) + frame)) << "frame " << frame << " batch " << i;
    }
    GR_D3D_EndFrame(false);
  }
}

TEST_F(FrameTest, AClearDrawsTheVerticesQueuedBeforeIt) {
  ASSERT_TRUE(GR_D3D_BeginFrame());
  GR_D3D_Clear(0xFF000000, 1.0f, 0, 7);
  Quad(0, 0, kW, kH, 0xFF0000FF);  // queued, not yet drawn
  GR_D3D_Clear(0xFFFF0000, 1.0f, 0, 1);
  VertexBuilder_Flush();
  uint32_t value = 0;
  ASSERT_TRUE(GR_D3D_GetScreenPixel(3, 2, &value));
  EXPECT_EQ(value, 0xFFFF0000u);
  GR_D3D_EndFrame(false);
}

TEST_F(FrameTest, StartUpLogSpeaksOfThisSystemsDevice) {
  EXPECT_TRUE(debug.Has("Graphics: using the software device"));
  for (const char* foreign : {"DirectX", "DXGI", "HMONITOR", "warp"}) EXPECT_FALSE(debug.Has(foreign)) << foreign;
}
