// The texture table and its drawing primitives at the extremes: slot reuse
// after frees, full texture indices in run-time page entries, the cached
// white corner colours, and tiled draws whose tiles are far smaller than a
// pixel or whose area is far larger than the view; data-file pages held as
// DDS files of BC7 or DXT5 blocks, expanded for drawing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "gfx/clear.h"
#include "gfx/compressed_image.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/gpu_texture.h"
#include "gfx/matrix.h"
#include "gfx/present.h"
#include "gfx/readback.h"
#include "gfx/render_state.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"
#include "support/dds_file.h"
#include "support/headless_gpu.h"

namespace {

using testdds::DdsFile;
using testdds::FourCC;

constexpr int kW = 64, kH = 32;
constexpr uint32_t kRed = 0xFF0000FFu, kGreen = 0xFF00FF00u, kBlack = 0xFF000000u;

int64_t g_vertices = 0;
void CountVertices(int32_t, uint32_t, const uint8_t*, int32_t count) { g_vertices += count; }

class TextureTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(HeadlessGpu_Start(&sink, kW, kH));
    RenderState().SetAllTexFilters(false);
    RenderState().SetState(RS_ALPHABLENDENABLE, 0);
    GR_D3D_BeginFrame();
    GR_D3D_Clear(kBlack, 1.0f, 0, 7);
    GR_SetCullBounds(0, 0, kW, kH, 0);
  }
  void TearDown() override {
    VertexBuilder_SetObserver(nullptr);
    GR_D3D_EndFrame(false);
    GR_Texture_FreeAll();
    GR_D3D_Shutdown();
    GR_D3D_SetPresentSink(nullptr);
  }
  uint32_t Screen(int x, int y) {
    VertexBuilder_Flush();
    uint32_t v = 0;
    GR_D3D_GetScreenPixel(x, y, &v);
    return v;
  }
  // A w x h texture: the left half red, the right half green.
  int TwoColourTexture(int w, int h) {
    std::vector<uint32_t> px(size_t(w) * size_t(h));
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) px[size_t(y * w + x)] = x < w / 2 ? kRed : kGreen;
    return GR_Texture_CreateFromPixels(w, h, reinterpret_cast<uint8_t*>(px.data()), px.size() * 4, 6, 0);
  }
  // Vertices the draw hands to the batcher.
  template <class F>
  int64_t VerticesOf(F draw) {
    VertexBuilder_Flush();
    g_vertices = 0;
    VertexBuilder_SetObserver(CountVertices);
    draw();
    VertexBuilder_Flush();
    VertexBuilder_SetObserver(nullptr);
    return g_vertices;
  }
  GpuHeadlessSink sink{""};
};

TEST_F(TextureTableTest, FreedSlotsAreReusedAndDataFilePagesKeepTheirs) {
  const int a = GR_Texture_AddFromBlob(nullptr, 0, false);
  const int b = GR_Texture_AddFromBlob(nullptr, 0, false);
  TexturePageInfo info;
  info.pageNumber = 0;
  info.width = info.height = 4;
  const int page = Texture_AddPage(nullptr, 0, info);
  const int count = GR_Texture_Count();
  GR_Texture_Free(a);
  GR_Texture_Free(a);  // a second free of the same slot must not hand it out twice
  GR_Texture_Free(page);
  EXPECT_NE(GR_Texture_Exists(page), nullptr);  // a page keeps its slot
  const int c = GR_Texture_AddFromBlob(nullptr, 0, false);
  const int d = GR_Texture_AddFromBlob(nullptr, 0, false);
  EXPECT_EQ(c, a);
  EXPECT_EQ(d, count);
  EXPECT_NE(GR_Texture_Exists(b), nullptr);
}

TEST_F(TextureTableTest, BlockCompressedDdsPagesAreExpandedForDrawing) {
  // Block 0, BC7 mode 6: red 255 and 0, alpha 255 and 254, texel t index t.
  // Block 1, BC7 mode 1 with arbitrary fields. The DXT5 page: opaque red.
  std::vector<uint8_t> bc7(32, 0);
  auto bits = [&bc7](int at, uint32_t v, int n) {
    for (int i = 0; i < n; i++) {
      if (v >> i & 1) bc7[size_t((at + i) / 8)] |= uint8_t(1 << ((at + i) % 8));
    }
  };
  bits(0, 0x40, 7), bits(7, 0x7F, 7), bits(49, 0x7F, 7), bits(56, 0x7F, 7), bits(63, 1, 1);
  for (int t = 1; t < 16; t++) bits(64 + 4 * t, uint32_t(t), 4);
  for (size_t i = 16; i < 32; i++) bc7[i] = uint8_t(0x9E + 37 * i);
  bc7[16] = 0x02;
  const std::vector<uint8_t> dxt5 = {255, 255, 0, 0, 0, 0, 0, 0, 0x00, 0xF8, 0x00, 0xF8, 0, 0, 0, 0};
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    int w, h;
    std::vector<uint8_t> blocks;
    int format;
  };
  const Case cases[] = {{"BC7", DdsFile(7, 3, FourCC("DX10"), 98, bc7), 7, 3, bc7, kTexFormatBC7},
                        {"DXT5", DdsFile(4, 4, FourCC("DXT5"), -1, dxt5), 4, 4, dxt5, kTexFormatDXT5}};
  for (const Case& c : cases) {
    TexturePageInfo info;
    info.pageNumber = 0;
    const int page = Texture_AddPage(c.file.data(), c.file.size(), info);
    GPUTexture* t = GR_Texture_GetGPU(page);
    ASSERT_NE(t, nullptr) << c.what;
    ASSERT_EQ(t->width, c.w) << c.what;
    ASSERT_EQ(t->height, c.h) << c.what;
    auto px = GR_D3D_GetTexturePixels(t, 0, 0, c.w, c.h);
    ASSERT_NE(px, nullptr) << c.what;
    std::vector<uint8_t> want;
    ASSERT_TRUE(Texture_DecodeCompressed(c.format, c.w, c.h, c.blocks.data(), c.blocks.size(), &want)) << c.what;
    EXPECT_EQ(std::vector<uint8_t>(px.get(), px.get() + want.size()), want) << c.what;
    EXPECT_EQ(px[0], 255) << c.what;  // both pages start with opaque red
    EXPECT_EQ(px[3], 255) << c.what;
  }
  // A DDS page with a format not expanded here is no texture of its size.
  std::vector<uint8_t> other = DdsFile(4, 4, FourCC("DX10"), 28, std::vector<uint8_t>(64, 0x33));
  const int page = Texture_AddPage(other.data(), other.size(), TexturePageInfo{});
  GPUTexture* t = GR_Texture_GetGPU(page);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->width, 1);
}

TEST_F(TextureTableTest, RunTimeEntriesKeepTextureIndicesPastSixteenBits) {
  TPE narrow{}, wide{}, fromFile{};
  TPE_SetTexture(&narrow, 1234);
  EXPECT_EQ(narrow.tp, 1234);
  for (int index : {32768, 65536 + 7, 81921}) {
    TPE_SetTexture(&wide, index);
    EXPECT_EQ(TPE_Texture(&wide), index);
  }
  TPE_SetTexture(&wide, 5);  // back to a small index: the field holds it again
  EXPECT_EQ(wide.tp, 5);
  EXPECT_EQ(TPE_Texture(&wide), 5);
  TPE_SetTexture(&wide, 70000);
  TPE_Forget(&wide);
  EXPECT_EQ(TPE_Texture(&wide), -1);
  // A data file's entry holding the marker value names no texture.
  fromFile.tp = kTpeWideTexture;
  EXPECT_EQ(TPE_Texture(&fromFile), -1);
}

TEST_F(TextureTableTest, WhiteCornerColoursFollowTheAlphaByte) {
  // 0.99995 truncates to byte 254; 1.0 is 255 although the alphas differ by
  // less than a ten-thousandth.
  EXPECT_EQ(GR_Draw_QuadColours(0xFFFFFF, 0.99995f)[0] >> 24, 254u);
  EXPECT_EQ(GR_Draw_QuadColours(0xFFFFFF, 1.0f)[0] >> 24, 255u);
  EXPECT_EQ(GR_Draw_QuadColours(0xFFFFFF, 0.5f)[2] >> 24, 127u);
  EXPECT_EQ(GR_Draw_QuadColours(0xFFFFFF, 0.5f + 1e-6f)[2] >> 24, 127u);
}

TEST_F(TextureTableTest, TilesSmallerThanAPixelCostNoMoreThanThePixels) {
  const int tex = TwoColourTexture(32, 32);
  TPE entry{0, 0, 32, 32, 0, 0, 32, 32, 32, 32, int16_t(tex)};
  // One quad per pixel of the view at most, whatever the scale.
  const int64_t bound = int64_t(kW + 2) * (kH + 2) * 6;
  for (float scale : {0.01f, 0.003f, 0.001f, 0.0001f}) {
    const int64_t n = VerticesOf([&] {
      EXPECT_TRUE(GR_TPE_DrawTiled(&entry, 0, 0, 3, 5, scale, scale, true, true, 0, 0, 0, 0, 0xFFFFFF, 1.0f));
    });
    EXPECT_GT(n, 0) << scale;
    EXPECT_LE(n, bound) << scale;
  }
  // And the view is covered: every pixel shows one of the frame's texels.
  GR_D3D_Clear(kBlack, 1.0f, 0, 7);
  ASSERT_TRUE(GR_TPE_DrawTiled(&entry, 0, 0, 3, 5, 0.01f, 0.01f, true, true, 0, 0, 0, 0, 0xFFFFFF, 1.0f));
  int reds = 0, greens = 0;
  for (int y = 0; y < kH; y++)
    for (int x = 0; x < kW; x++) {
      const uint32_t c = Screen(x, y);
      ASSERT_TRUE(c == kRed || c == kGreen) << x << "," << y << " " << std::hex << c;
      (c == kRed ? reds : greens)++;
    }
  EXPECT_GT(reds, 0);
  EXPECT_GT(greens, 0);
}

TEST_F(TextureTableTest, TilesSmallerThanAPixelShowTheTexelUnderEachPixelCentre) {
  // Every texel its own colour, so a pixel showing the wrong one is seen.
  constexpr int kT = 8;
  std::vector<uint32_t> px(kT * kT);
  for (int i = 0; i < kT * kT; i++) px[size_t(i)] = 0xFF000000u | uint32_t(i * 0x030507 + 0x102030);
  const int tex = GR_Texture_CreateFromPixels(kT, kT, reinterpret_cast<uint8_t*>(px.data()), px.size() * 4, 6, 0);
  TPE entry{0, 0, kT, kT, 0, 0, kT, kT, kT, kT, int16_t(tex)};
  const float ox = 3.37f, oy = 5.21f;
  for (float scale : {0.1f, 0.0371f, 0.00113f}) {
    GR_D3D_Clear(kBlack, 1.0f, 0, 7);
    const int64_t n = VerticesOf([&] {
      ASSERT_TRUE(GR_TPE_DrawTiled(&entry, 0, 0, ox, oy, scale, scale, true, true, 0, 0, 0, 0, 0xFFFFFF, 1.0f));
    });
    EXPECT_LE(n, 6) << scale;  // the view as one block, not a vertex per pixel
    const double period = double(kT) * scale;
    int checked = 0;
    for (int y = 0; y < kH; y++)
      for (int x = 0; x < kW; x++) {
        // Tile-local position of the pixel centre, in texels.
        const double fx = std::fmod(std::fmod(x + 0.5 - double(ox), period) + period, period) / period * kT;
        const double fy = std::fmod(std::fmod(y + 0.5 - double(oy), period) + period, period) / period * kT;
        const double nearX = std::fabs(fx - std::round(fx)), nearY = std::fabs(fy - std::round(fy));
        if (nearX < 1e-3 || nearY < 1e-3 || fx > kT - 1e-3 || fy > kT - 1e-3) continue;  // on a texel edge
        const uint32_t want = px[size_t(int(fy) * kT + int(fx))];
        ASSERT_EQ(Screen(x, y), want) << "scale " << scale << " pixel " << x << "," << y;
        checked++;
      }
    EXPECT_GT(checked, kW * kH * 9 / 10) << scale;
  }
}

TEST_F(TextureTableTest, TiledDrawsWriteOnlyTilesThatCanBeSeen) {
  const int tex = TwoColourTexture(2, 2);
  // Half-size tiles (one pixel) over an area a million pixels wide and tall:
  // only the view's pixels get quads.
  const int64_t bound = int64_t(kW + 2) * (kH + 2) * 6;
  int64_t n = VerticesOf([&] {
    EXPECT_TRUE(GR_Texture_DrawTiled(tex, 0, 0, 0, 0, 0.5f, 0.5f, true, true, -5e5f, -5e5f, 1e6f, 1e6f, 0xFFFFFF,
                                     1.0f));
  });
  EXPECT_GT(n, 0);
  EXPECT_LE(n, bound);
  // Big tiles: a handful of quads.
  TPE entry{0, 0, 2, 2, 0, 0, 2, 2, 2, 2, int16_t(tex)};
  n = VerticesOf([&] {
    EXPECT_TRUE(GR_TPE_DrawTiled(&entry, 0, 0, 0, 0, 16, 16, true, true, 0, 0, 0, 0, 0xFFFFFF, 1.0f));
  });
  EXPECT_LE(n, 6 * 6 * 4);
  // The whole view shows it: left half of each 32-pixel tile red.
  EXPECT_EQ(Screen(0, 0), kRed);
  EXPECT_EQ(Screen(15, 31), kRed);
  EXPECT_EQ(Screen(16, 0), kGreen);
  EXPECT_EQ(Screen(63, 31), kGreen);
  // A scissor leaves only its pixels to cover.
  GR_D3D_SetScissor(0, 0, 4, 4);
  n = VerticesOf([&] {
    EXPECT_TRUE(GR_TPE_DrawTiled(&entry, 0, 0, 0, 0, 0.01f, 0.01f, true, true, 0, 0, 0, 0, 0xFFFFFF, 1.0f));
  });
  EXPECT_LE(n, 6 * 6 * 6);
  GR_D3D_SetScissor(0, 0, kW, kH);
}

TEST_F(TextureTableTest, TiledDrawAtAnInfiniteScaleDrawsNothing) {
  const int tex = TwoColourTexture(2, 2);
  TPE entry{0, 0, 2, 2, 0, 0, 2, 2, 2, 2, int16_t(tex)};
  for (float scale : {INFINITY, -INFINITY}) {
    SCOPED_TRACE(scale);
    const int64_t n = VerticesOf([&] {
      EXPECT_FALSE(GR_TPE_DrawTiled(&entry, 0, 0, 3, 5, scale, 1, true, true, 0, 0, 0, 0, 0xFFFFFF, 1.0f));
      EXPECT_FALSE(GR_TPE_DrawTiled(&entry, 0, 0, 3, 5, 1, scale, true, true, 0, 0, 0, 0, 0xFFFFFF, 1.0f));
    });
    EXPECT_EQ(n, 0);
  }
}

// A view given NaN or infinite bounds by a script still draws a bounded number
// of tiles (the count was once converted from NaN).
TEST_F(TextureTableTest, TiledDrawUnderAViewWithoutFiniteBoundsStaysBounded) {
  const int tex = TwoColourTexture(2, 2);
  TPE entry{0, 0, 2, 2, 0, 0, 2, 2, 2, 2, int16_t(tex)};
  for (float edge : {NAN, INFINITY}) {
    SCOPED_TRACE(edge);
    GR_SetCullBounds(-edge, -edge, edge, edge, 0);
    const int64_t n = VerticesOf([&] {
      GR_TPE_DrawTiled(&entry, 0, 0, 3, 5, 1, 1, true, true, 0, 0, 0, 0, 0xFFFFFF, 1.0f);
      GR_TPE_DrawTiled(&entry, 0, 0, 3, 5, 1, 1, true, false, 0, 0, 0, 0, 0xFFFFFF, 1.0f);
    });
    EXPECT_LE(n, int64_t(kW + 2) * (kH + 2) * 6 * 2);
  }
}

TEST_F(TextureTableTest, AScissorReachingPastTheIntLimitKeepsItsArea) {
  const int tex = TwoColourTexture(2, 2);
  TPE entry{0, 0, 2, 2, 0, 0, 2, 2, 2, 2, int16_t(tex)};
  GR_D3D_SetScissor(1, 1, INT32_MAX, INT32_MAX);
  VerticesOf([&] {
    EXPECT_TRUE(GR_TPE_DrawTiled(&entry, 0, 0, 0, 0, 16, 16, true, true, 0, 0, 0, 0, 0xFFFFFF, 1.0f));
  });
  GR_D3D_SetScissor(0, 0, kW, kH);
  EXPECT_EQ(Screen(5, 5), kRed);
  EXPECT_EQ(Screen(20, 5), kGreen);
}

}  // namespace
