// Texture pages, the texture drawing primitives and surfaces through the
// whole path (batch -> device -> read-back): a page from a packer-built data
// file drawn into a surface and the surface drawn to the screen, rotated and
// scaled sprites, tiled and clipped primitives, and the target stack's errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "gfx/clear.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/gpu_texture.h"
#include "gfx/image_decode.h"
#include "gfx/present.h"
#include "gfx/readback.h"
#include "gfx/render_state.h"
#include "gfx/surface.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"
#include "gpu_rig.h"
#include "image_fixtures.h"
#include "packer/data_file.h"
#include "packer/texture_chunk.h"
#include "support/capture_console.h"
#include "support/test_values.h"
#include "support/headless_gpu.h"

std::vector<std::string> Gpu_ReadGolden(const std::string& name);

namespace {

constexpr int kW = 8, kH = 4;

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// The body offset of a chunk in a packed file, or 0.
size_t FindChunk(const std::vector<uint8_t>& file, const char* tag, uint32_t* size) {
  size_t at = 8;
  while (at + 8 <= file.size()) {
    uint32_t n = Le32(&file[at + 4]);
    if (std::memcmp(&file[at], tag, 4) == 0) {
      *size = n;
      return at + 8;
    }
    at += 8 + n;
  }
  return 0;
}

// A 4x4 page: red, green / blue, white quadrants.
std::vector<uint8_t> PagePng() {
  std::vector<std::vector<uint8_t>> rows(4);
  for (int y = 0; y < 4; y++) {
    for (int x = 0; x < 4; x++) {
      bool right = x >= 2, bottom = y >= 2;
      uint8_t r = (!bottom && !right) || (bottom && right) ? 255 : 0;
      uint8_t g = (!bottom && right) || (bottom && right) ? 255 : 0;
      uint8_t b = bottom ? 255 : 0;
      rows[size_t(y)].insert(rows[size_t(y)].end(), {r, g, b, 255});
    }
  }
  return fixture::Png(4, 4, rows, fixture::PngOptions{});
}

class TextureSurfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedDebug = g_pDebugConsole;
    g_pDebugConsole = &debug;
    ASSERT_TRUE(HeadlessGpu_Start(&sink, kW, kH));
    RenderState().SetAllTexFilters(false);
    GR_D3D_BeginFrame();
    GR_D3D_Clear(0xFF000000, 1.0f, 0, 7);
  }
  void TearDown() override {
    GR_D3D_EndFrame(false);
    GR_Texture_FreeAll();
    GR_D3D_Shutdown();
    GR_D3D_SetPresentSink(nullptr);
    g_pDebugConsole = savedDebug;
  }
  uint32_t Screen(int x, int y) {
    uint32_t v = 0;
    GR_D3D_GetScreenPixel(x, y, &v);
    return v;
  }
  int SolidTexture(int w, int h, uint32_t rgba) {
    std::vector<uint32_t> px(size_t(w) * size_t(h), rgba);
    return GR_Texture_CreateFromPixels(w, h, reinterpret_cast<uint8_t*>(px.data()), px.size() * 4, 6, 0);
  }
  GpuHeadlessSink sink{""};
  CaptureConsole debug;
  tagIConsole* savedDebug = nullptr;
};

}  // namespace

TEST_F(TextureSurfaceTest, PageFromADataFileDrawnIntoASurfaceThenAddedToTheScreen) {
  packer::DataFile file;
  packer::TexturePageDesc page;
  page.image = PagePng();
  page.width = page.height = 4;
  ASSERT_TRUE(packer::Chunk_AddTexturePages(file, {page}));
  packer::PackResult packed = file.Build();
  ASSERT_TRUE(packed.Ok()) << packed.error;
  uint32_t size = 0;
  size_t body = FindChunk(packed.image, "TXTR", &size);
  ASSERT_NE(body, 0u);
  ASSERT_EQ(Le32(&packed.image[body]), 1u);
  const uint8_t* record = &packed.image[Le32(&packed.image[body + 4])];
  uint32_t length = Le32(record + 8), offset = Le32(record + 24);
  ASSERT_LE(size_t(offset) + length, packed.image.size());
  int texture = Texture_AddPage(&packed.image[offset], length);
  TextureEntry* e = GR_Texture_Exists(texture);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->width, 4);

  GR_D3D_Clear(0xFF282828, 1.0f, 0, 1);
  int32_t surface = GR_Surface_Create(4, 4, -1, 6);
  ASSERT_GE(surface, 0);
  ASSERT_TRUE(GR_Surface_SetTarget(0, surface, -1));
  GR_D3D_Clear(0x00000000, 1.0f, 0, 7);
  ASSERT_TRUE(GR_Texture_Draw(texture, 0, 0));
  ASSERT_TRUE(GR_Surface_ResetTarget());
  GR_SetBlendMode(1);
  ASSERT_TRUE(GR_Surface_Draw(surface, 4, 0));
  GR_SetBlendMode(0);
  VertexBuilder_Flush();

  auto block = GR_D3D_ReadScreenPixels(0, 0, kW, kH, nullptr);
  ASSERT_NE(block, nullptr);
  std::vector<std::string> golden = Gpu_ReadGolden("surface_page.txt");
  ASSERT_EQ(golden.size(), size_t(kH));
  for (int y = 0; y < kH; y++) {
    std::string row;
    for (int x = 0; x < kW; x++) {
      char buf[12];
      const uint8_t* p = block.get() + (y * kW + x) * 4;
      std::snprintf(buf, sizeof buf, "%s%02X%02X%02X%02X", x ? " " : "", p[0], p[1], p[2], p[3]);
      row += buf;
    }
    EXPECT_EQ(row, golden[size_t(y)]) << "row " << y;
  }
  // Independently: additive red over grey 0x28 saturates red and keeps grey elsewhere.
  EXPECT_EQ(Screen(4, 0), 0xFF2828FFu);
  GR_Surface_Free(surface, true);
}

TEST_F(TextureSurfaceTest, RotatedAndScaledSpriteCoversTheTurnedRectangle) {
  int tex = SolidTexture(2, 1, 0xFFFFFFFF);
  RenderState().SetState(RS_ALPHABLENDENABLE, 0);
  // 2 x 1 scaled by 2 -> 4 x 2, turned 90 degrees counter-clockwise about
  // (2, 2): it covers x 2..4, y -2..2 on screen (y down), i.e. pixels
  // x 2..3, y 0..1.
  ASSERT_TRUE(GR_Texture_DrawExt(tex, 0, 0, 2, 2, 2, 2, 90 * 0.017453292f, 0xFFFFFF, 1.0f));
  VertexBuilder_Flush();
  for (int y = 0; y < kH; y++) {
    for (int x = 0; x < kW; x++) {
      bool inside = x >= 2 && x < 4 && y < 2;
      EXPECT_EQ(Screen(x, y) == 0xFFFFFFFFu, inside) << x << "," << y;
    }
  }
}

TEST_F(TextureSurfaceTest, PartDrawsOfATrimmedFrameMoveByTheCut) {
  int tex = SolidTexture(4, 4, 0xFF00FF00);
  RenderState().SetState(RS_ALPHABLENDENABLE, 0);
  // A frame 8 wide whose stored image starts 2 pixels in.
  TPE tpe{0, 0, 4, 4, 2, 0, 4, 4, 8, 4, int16_t(tex)};
  // Asking for frame columns 0..3 draws only the 2 stored columns, moved right by 2.
  ASSERT_TRUE(GR_TPE_DrawPart(&tpe, 0, 0, 4, 4, 0, 0, 1, 1, 0, 0xFFFFFF, 1.0f));
  VertexBuilder_Flush();
  EXPECT_EQ(Screen(1, 0), 0xFF000000u);
  EXPECT_EQ(Screen(2, 0), 0xFF00FF00u);
  EXPECT_EQ(Screen(3, 3), 0xFF00FF00u);
  EXPECT_EQ(Screen(4, 0), 0xFF000000u);
  // A part wholly outside the stored image draws nothing and succeeds.
  EXPECT_TRUE(GR_TPE_DrawPart(&tpe, 7, 0, 1, 1, 0, 0, 1, 1, 0, 0xFFFFFF, 1.0f));
  // A zero target width is drawn 1 wide and kept.
  TPE thin{0, 0, 4, 4, 0, 0, 0, 4, 4, 4, int16_t(tex)};
  EXPECT_TRUE(GR_TPE_Draw(&thin, 6, 0));
  EXPECT_EQ(thin.CropWidth, 1);
}

TEST_F(TextureSurfaceTest, TiledDrawStartsLeftOfTheAreaAndCoversIt) {
  int tex = SolidTexture(3, 2, 0xFFFF0000);
  RenderState().SetState(RS_ALPHABLENDENABLE, 0);
  ASSERT_TRUE(GR_Texture_DrawTiled(tex, 0, 0, -5, 0, 1, 1, true, true, 0, 0, float(kW), float(kH), 0xFFFFFF, 1.0f));
  VertexBuilder_Flush();
  for (int y = 0; y < kH; y++)
    for (int x = 0; x < kW; x++) EXPECT_EQ(Screen(x, y), 0xFFFF0000u) << x << "," << y;
  // A tile that truncates to 0 pixels draws nothing.
  EXPECT_FALSE(GR_Texture_DrawTiled(tex, 0, 0, 0, 0, 0.01f, 1, true, true, 0, 0, 8, 4, 0xFFFFFF, 1.0f));
}

TEST_F(TextureSurfaceTest, DepthIsClampedAndEmptyEntriesDrawEightByEight) {
  GR_SetDepth(20000);
  EXPECT_EQ(GR_GetDepth(), 16000.0f);
  GR_SetDepth(0);
  int tex = GR_Texture_CreateFromPixels(0, 0, nullptr, 0, 6, 0);
  ASSERT_TRUE(GR_Texture_DrawExt(tex, 0, 0, 0, 0, 1, 1, 0, 0xFFFFFF, 1.0f));
  EXPECT_EQ(GR_Texture_Exists(tex)->width, 8);
  EXPECT_EQ(GR_Texture_Exists(tex)->recipWidth, 0.125f);
  // A run-time texture freed twice leaves its slot free for the next one.
  GR_Texture_Free(tex);
  GR_Texture_Free(tex);
  EXPECT_EQ(GR_Texture_Exists(tex), nullptr);
  EXPECT_EQ(GR_Texture_AllocEntry(), tex);
}

TEST_F(TextureSurfaceTest, TargetStackErrorsAndLimits) {
  testvalues::RaisedCapture raised;
  EXPECT_FALSE(GR_Surface_ResetTarget());
  ASSERT_EQ(raised.messages.size(), 1u);
  EXPECT_EQ(raised.messages[0], "Unbalanced surface stack. you are trying to pop a surface that has not been set.");
  EXPECT_FALSE(GR_Surface_SetTarget(0, 999, -1));
  EXPECT_EQ(raised.messages.back(), "Trying to set a surface target that does not exist.");
  EXPECT_FALSE(GR_Surface_SetTarget(5, 0, -1));
  EXPECT_TRUE(debug.Has("surface_set_target failing as stage not valid 5 0\n"));

  int32_t a = GR_Surface_Create(2, 2, -1, 6), b = GR_Surface_Create(2, 2, -1, 6);
  EXPECT_EQ(b, a + 1);
  // Alternating targets change the device stack each time: the 9th changing
  // set finds the device stack full although the surface stack has room.
  raised.messages.clear();
  int ok = 0;
  for (int i = 0; i < 9; i++) ok += GR_Surface_SetTarget(0, i % 2 ? b : a, -1) ? 1 : 0;
  EXPECT_EQ(ok, 8);
  ASSERT_FALSE(raised.messages.empty());
  EXPECT_EQ(raised.messages.back(),
            "surface stack is full - ensure surface_reset_target() is called for each surface_set_target().");
  // Setting the same target does not touch the device stack; the 18th nested
  // set meets the capitalised surface-stack error.
  raised.messages.clear();
  while (GR_Surface_StackCount() < 17) GR_Surface_SetTarget(0, GR_Surface_GetTarget(), -1);
  EXPECT_FALSE(GR_Surface_SetTarget(0, GR_Surface_GetTarget(), -1));
  EXPECT_EQ(raised.messages.back(),
            "Surface stack is full - ensure surface_reset_target() is called for each surface_set_target().");
  EXPECT_FALSE(GR_Surface_Resize(a, 4, 4));
  while (GR_Surface_StackCount() > 0) GR_Surface_ResetTarget();
  EXPECT_EQ(GR_D3D_RenderTargetLevel(), 0);
  EXPECT_EQ(GR_D3D_GetRenderTarget(0), GR_D3D_ScreenTexture);
  EXPECT_TRUE(GR_Surface_Resize(a, 4, 4));
  EXPECT_EQ(GR_Surface_GetWidth(a), 4);
  GR_Surface_FreeAll();
  EXPECT_FALSE(GR_Surface_Exists(a));
}

TEST_F(TextureSurfaceTest, ScreenshotOverTheEdgeIsZeroOutside) {
  int32_t s = GR_Surface_Create(2, 2, -1, 6);
  ASSERT_TRUE(GR_Surface_SetTarget(0, s, -1));
  GR_D3D_Clear(0xFF0000FF, 1.0f, 0, 1);
  GR_Surface_ResetTarget();
  std::vector<uint8_t> shot = GR_Surface_Screenshot_Part(s, -1, -1, 2, 2);
  ASSERT_EQ(shot.size(), 16u);
  EXPECT_EQ(Le32(&shot[0]), 0u);
  EXPECT_EQ(Le32(&shot[12]), 0xFF0000FFu);
  EXPECT_TRUE(debug.Has("Trying to grab data from outside surface bounds: x = -1, y = -1, w = 2, h = 2\n"));
}

TEST_F(TextureSurfaceTest, DataFilePagesKeepTheirRecordAndTheirSlot) {
  const std::vector<uint8_t> png = PagePng();
  TexturePageInfo info;
  info.pageNumber = 3;
  info.fileNumber = 7;
  info.generatedMips = 2;
  const int page = Texture_AddPage(png.data(), png.size(), info);
  TextureEntry* e = GR_Texture_Exists(page);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->pageNumber, 3);
  EXPECT_EQ(e->fileNumber, 7);
  ASSERT_NE(e->texture, nullptr);
  EXPECT_EQ(e->texture->mipLimit, 2);
  EXPECT_NE(e->texture->flags & kTexPageMips, 0u);

  // A page kept outside the data file takes its declared size until loaded.
  TexturePageInfo outside;
  outside.pageNumber = 4;
  outside.width = 64;
  outside.height = 32;
  const int external = Texture_AddPage(nullptr, 0, outside);
  e = GR_Texture_Exists(external);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->width, 64);
  EXPECT_EQ(e->pageHeight, 32);
  EXPECT_FLOAT_EQ(e->recipWidth, 1.0f / 64.0f);

  // Freeing a page's texture keeps the slot: sprites still hold its index,
  // so no run-time texture may take it over.
  GR_Texture_Free(page);
  ASSERT_NE(GR_Texture_Exists(page), nullptr);
  EXPECT_NE(GR_Texture_AllocEntry(), page);
}

TEST_F(TextureSurfaceTest, ScreenshotRefusesRectanglesNoSurfaceCouldFill) {
  int32_t s = GR_Surface_Create(2, 2, -1, 6);
  ASSERT_TRUE(GR_Surface_SetTarget(0, s, -1));
  GR_D3D_Clear(0xFF0000FF, 1.0f, 0, 1);
  GR_Surface_ResetTarget();
  EXPECT_TRUE(GR_Surface_Screenshot_Part(s, 0, 0, INT32_MAX, INT32_MAX).empty());
  EXPECT_TRUE(GR_Surface_Screenshot_Part(s, INT32_MAX - 1, 0, INT32_MAX, 1).empty());
  EXPECT_TRUE(GR_Surface_Screenshot_Part(s, 2, 0, 2, 2).empty());

  // The same rectangles cut to the surface, as saving a part does.
  struct Case {
    int x, y, w, h;
    bool ok;
    int cx, cy, cw, ch;
  };
  const Case cases[] = {
      {0, 0, INT32_MAX, INT32_MAX, true, 0, 0, 2, 2},
      {-1, -1, 2, 2, true, 0, 0, 1, 1},
      {1, 0, 1, 1, true, 1, 0, 1, 1},
      {INT32_MAX - 1, 0, INT32_MAX, 1, false, 0, 0, 0, 0},
      {-INT32_MAX, 0, INT32_MAX, 2, false, 0, 0, 0, 0},
      {2, 0, 2, 2, false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    int x = c.x, y = c.y, w = c.w, h = c.h;
    ASSERT_EQ(GR_Surface_ClampRect(s, &x, &y, &w, &h), c.ok) << c.x << "," << c.y << " " << c.w << "x" << c.h;
    if (!c.ok) continue;
    EXPECT_EQ(x, c.cx);
    EXPECT_EQ(y, c.cy);
    EXPECT_EQ(w, c.cw);
    EXPECT_EQ(h, c.ch);
    std::vector<uint8_t> shot = GR_Surface_Screenshot_Part(s, x, y, w, h);
    ASSERT_EQ(shot.size(), size_t(w) * size_t(h) * 4);
    EXPECT_EQ(Le32(&shot[0]), 0xFF0000FFu);
  }
  int x = 0, y = 0, w = 1, h = 1;
  EXPECT_FALSE(GR_Surface_ClampRect(s + 100, &x, &y, &w, &h));  // no such surface
}

namespace {

// Flushing textures that are bound, with the device recording frames or not.
class TextureFlushTest : public TextureSurfaceTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    Gpu_SetFrameReuse(GetParam());
    TextureSurfaceTest::SetUp();
    RenderState().SetState(RS_ALPHABLENDENABLE, 0);
  }
  void TearDown() override {
    TextureSurfaceTest::TearDown();
    Gpu_SetFrameReuse(false);
  }
};

}  // namespace

TEST_P(TextureFlushTest, DrawingGoesOnIntoTheTargetSetBeforeTheFlush) {
  int32_t s = GR_Surface_Create(4, 4, -1, 6);
  ASSERT_TRUE(GR_Surface_SetTarget(0, s, -1));
  GR_D3D_Clear(0xFF0000FF, 1.0f, 0, 1);
  VertexBuilder_Flush();
  GR_Texture_FlushAll(false);
  int green = SolidTexture(2, 2, 0xFF00FF00);
  ASSERT_TRUE(GR_Texture_Draw(green, 1, 1));
  VertexBuilder_Flush();
  ASSERT_TRUE(GR_Surface_ResetTarget());

  std::vector<uint8_t> shot = GR_Surface_Screenshot_Part(s, 0, 0, 4, 4);
  ASSERT_EQ(shot.size(), 64u);
  EXPECT_EQ(Le32(&shot[(1 * 4 + 1) * 4]), 0xFF00FF00u);
  EXPECT_EQ(Le32(&shot[(2 * 4 + 2) * 4]), 0xFF00FF00u);
  // The flush dropped what the surface held before it, as for any surface.
  EXPECT_EQ(Le32(&shot[0]), 0u);
  // Nothing went to the screen.
  EXPECT_EQ(Screen(1, 1), 0xFF000000u);
  GR_Surface_Free(s, true);
}

TEST_P(TextureFlushTest, AFlushedStageTextureIsBoundAgainFromItsSource) {
  int tex = SolidTexture(2, 2, 0xFF0000FF);
  ASSERT_TRUE(GR_Texture_Draw(tex, 0, 0));
  VertexBuilder_Flush();
  GPUTexture* gpu = GR_Texture_GetGPU(tex);
  ASSERT_EQ(GR_D3D_StageTexture(0), gpu);
  GR_D3D_FlushTexture(gpu);
  EXPECT_EQ(gpu->resources, nullptr);
  // New pixels reach only the kept source while the device objects are gone.
  const uint32_t green[4] = {0xFF00FF00, 0xFF00FF00, 0xFF00FF00, 0xFF00FF00};
  ASSERT_TRUE(Graphics_CopySurface(gpu, 2, 2, green, sizeof green, 6));
  ASSERT_TRUE(GR_Texture_Draw(tex, 4, 0));
  VertexBuilder_Flush();
  EXPECT_EQ(Screen(0, 0), 0xFF0000FFu);
  EXPECT_EQ(Screen(5, 1), 0xFF00FF00u);
}

// A texture written only when made (a sprite frame) hands its texels to the
// software device instead of being copied beside them. A later write or a
// flush gives the texture its own block again: a draw made before the write
// (kept for the present under frame reuse) still shows the old texels, and
// the texels survive the device texture.
TEST_P(TextureFlushTest, TexelsHandedToTheDeviceSurviveWritesAndFlushes) {
  int tex = SolidTexture(2, 2, 0xFF0000FF);
  GPUTexture* gpu = GR_Texture_GetGPU(tex);
  gpu->flags |= kTexShareTexels;
  ASSERT_TRUE(GR_Texture_Draw(tex, 0, 0));
  VertexBuilder_Flush();
  ASSERT_NE(gpu->resources, nullptr);
  EXPECT_TRUE(gpu->cpuCopy.Shared());
  EXPECT_EQ(gpu->cpuCopy.get(), gpu->resources->texture->Data());
  const uint32_t green[4] = {0xFF00FF00, 0xFF00FF00, 0xFF00FF00, 0xFF00FF00};
  ASSERT_TRUE(Graphics_CopySurface(gpu, 2, 2, green, sizeof green, 6));
  EXPECT_FALSE(gpu->cpuCopy.Shared());
  ASSERT_TRUE(GR_Texture_Draw(tex, 2, 0));
  VertexBuilder_Flush();
  GR_D3D_FlushTexture(gpu);  // made again from the block, handed over again, then let go
  ASSERT_TRUE(GR_Texture_Draw(tex, 4, 0));
  VertexBuilder_Flush();
  EXPECT_TRUE(gpu->cpuCopy.Shared());
  GR_D3D_FlushTexture(gpu);
  EXPECT_FALSE(gpu->cpuCopy.Shared());
  ASSERT_TRUE(GR_Texture_Draw(tex, 6, 0));
  VertexBuilder_Flush();
  EXPECT_EQ(Screen(1, 1), 0xFF0000FFu);
  EXPECT_EQ(Screen(3, 1), 0xFF00FF00u);
  EXPECT_EQ(Screen(5, 1), 0xFF00FF00u);
  EXPECT_EQ(Screen(7, 1), 0xFF00FF00u);
  GR_Texture_Free(tex);
}

// The same hand-over on the OpenGL device, which keeps texels in memory
// beside the driver's copy: a sprite frame is then held there once.
TEST(TextureHandOverOpenGL, TexelsHandedToTheDeviceSurviveWritesAndFlushes) {
  if (Gpu_OpenGLTestsOff()) GTEST_SKIP() << "OpenGL tests are off in this run";
  GpuHeadlessSink sink{""};
  Image_RegisterDecoders();
  GR_D3D_SetPresentSink(&sink);
  GR_D3D_DisplayBlock() = RunnerDisplayBlock{kW, kH};
  GR_D3D_SetResetCountdown(0);
  GR_D3D_SetFrameRateLimit(false, 60);
  GR_D3D_SetDeviceChoice(GpuDeviceChoice::OpenGL);
  const bool started = GR_D3D_Init(nullptr, kW, kH, 0);
  GR_D3D_SetDeviceChoice(GpuDeviceChoice::Auto);
  ASSERT_TRUE(started) << "no OpenGL device";
  RenderState().SetAllTexFilters(false);
  RenderState().SetState(RS_ALPHABLENDENABLE, 0);
  GR_D3D_BeginFrame();
  GR_D3D_Clear(0xFF000000, 1.0f, 0, 7);
  std::vector<uint32_t> red(4, 0xFF0000FF);
  const int tex = GR_Texture_CreateFromPixels(2, 2, reinterpret_cast<uint8_t*>(red.data()), 16, 6, 0);
  GPUTexture* gpu = GR_Texture_GetGPU(tex);
  gpu->flags |= kTexShareTexels;
  ASSERT_TRUE(GR_Texture_Draw(tex, 0, 0));
  VertexBuilder_Flush();
  ASSERT_NE(gpu->resources, nullptr);
  EXPECT_TRUE(gpu->cpuCopy.Shared());
  const uint32_t green[4] = {0xFF00FF00, 0xFF00FF00, 0xFF00FF00, 0xFF00FF00};
  ASSERT_TRUE(Graphics_CopySurface(gpu, 2, 2, green, sizeof green, 6));
  EXPECT_FALSE(gpu->cpuCopy.Shared());
  ASSERT_TRUE(GR_Texture_Draw(tex, 2, 0));
  VertexBuilder_Flush();
  GR_D3D_FlushTexture(gpu);
  ASSERT_TRUE(GR_Texture_Draw(tex, 4, 0));
  VertexBuilder_Flush();
  EXPECT_TRUE(gpu->cpuCopy.Shared());
  GR_D3D_FlushTexture(gpu);
  EXPECT_FALSE(gpu->cpuCopy.Shared());
  ASSERT_TRUE(GR_Texture_Draw(tex, 6, 0));
  VertexBuilder_Flush();
  uint32_t v[4] = {};
  for (int i = 0; i < 4; i++) GR_D3D_GetScreenPixel(1 + 2 * i, 1, &v[i]);
  EXPECT_EQ(v[0], 0xFF0000FFu);
  EXPECT_EQ(v[1], 0xFF00FF00u);
  EXPECT_EQ(v[2], 0xFF00FF00u);
  EXPECT_EQ(v[3], 0xFF00FF00u);
  GR_Texture_Free(tex);
  GR_D3D_EndFrame(false);
  GR_Texture_FreeAll();
  GR_D3D_Shutdown();
  GR_D3D_SetPresentSink(nullptr);
}

INSTANTIATE_TEST_SUITE_P(FrameReuse, TextureFlushTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "ReuseOn" : "ReuseOff"; });

// A surface region copy takes only the pixels its source has: the part of the
// region outside the source copies nothing.
TEST_F(TextureSurfaceTest, RegionCopyOutsideTheSourceLeavesTheTargetAlone) {
  constexpr uint32_t kBlue = 0xFFFF0000, kRed = 0xFF0000FF, kGreen = 0xFF00FF00;
  // A 2 x 2 source: red left column, green right column.
  const uint32_t px[4] = {kRed, kGreen, kRed, kGreen};
  TextureEntry* e = GR_Texture_Exists(
      GR_Texture_CreateFromPixels(2, 2, reinterpret_cast<const uint8_t*>(px), sizeof px, 6, 0));
  ASSERT_NE(e, nullptr);
  GPUTexture* source = e->texture;
  // The screen's first row after copying the region onto a blue screen.
  const auto rowAfterCopy = [&](int x, int sx, int sy, int w, int h) {
    GR_D3D_Clear(kBlue, 1.0f, 0, 7);
    GR_D3D_CopySurfaceRegion(GR_D3D_ScreenTexture, x, 0, source, sx, sy, w, h);
    VertexBuilder_Flush();
    std::vector<uint32_t> row(kW);
    for (int i = 0; i < kW; i++) row[size_t(i)] = Screen(i, 0);
    return row;
  };
  using Row = std::vector<uint32_t>;
  const Row blue(kW, kBlue);
  // Inside: a plain copy.
  EXPECT_EQ(rowAfterCopy(1, 0, 0, 2, 2), (Row{kBlue, kRed, kGreen, kBlue, kBlue, kBlue, kBlue, kBlue}));
  // Starting one pixel left of the source: its columns land from x + 1.
  EXPECT_EQ(rowAfterCopy(1, -1, 0, 3, 2), (Row{kBlue, kBlue, kRed, kGreen, kBlue, kBlue, kBlue, kBlue}));
  // Running past its right edge: the outside part copies nothing.
  EXPECT_EQ(rowAfterCopy(0, 1, 0, 4, 2), (Row{kGreen, kBlue, kBlue, kBlue, kBlue, kBlue, kBlue, kBlue}));
  // Wholly outside, above it, or at corners near the int limit: nothing.
  EXPECT_EQ(rowAfterCopy(0, 2, 0, 4, 2), blue);
  EXPECT_EQ(rowAfterCopy(0, 0, -5, 2, 2), blue);
  EXPECT_EQ(rowAfterCopy(0, INT32_MIN, 0, INT32_MAX, 2), blue);
  EXPECT_EQ(rowAfterCopy(INT32_MAX, -INT32_MAX, 0, INT32_MAX, 2), blue);
}
