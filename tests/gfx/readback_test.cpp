// Surface region copies over the software device: only pixels the source has
// reach the target.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "gfx/clear.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/gpu_texture.h"
#include "gfx/readback.h"
#include "gfx/render_state.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"
#include "support/capture_console.h"
#include "support/headless_gpu.h"

namespace {

constexpr int kW = 8, kH = 4;
constexpr uint32_t kBlue = 0xFFFF0000, kRed = 0xFF0000FF, kGreen = 0xFF00FF00;

class SurfaceCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedDebug = g_pDebugConsole;
    g_pDebugConsole = &debug;
    ASSERT_TRUE(HeadlessGpu_Start(&sink, kW, kH));
    RenderState().SetAllTexFilters(false);
    GR_D3D_BeginFrame();
    // A 2 x 2 source: red left column, green right column.
    const uint32_t px[4] = {kRed, kGreen, kRed, kGreen};
    const int tex = GR_Texture_CreateFromPixels(2, 2, reinterpret_cast<const uint8_t*>(px), sizeof px, 6, 0);
    TextureEntry* e = GR_Texture_Exists(tex);
    ASSERT_NE(e, nullptr);
    source = e->texture;
  }
  void TearDown() override {
    GR_D3D_EndFrame(false);
    GR_Texture_FreeAll();
    GR_D3D_Shutdown();
    GR_D3D_SetPresentSink(nullptr);
    g_pDebugConsole = savedDebug;
  }
  // The screen's first row after copying the region onto a blue screen.
  std::vector<uint32_t> RowAfterCopy(int x, int sx, int sy, int w, int h) {
    GR_D3D_Clear(kBlue, 1.0f, 0, 7);
    GR_D3D_CopySurfaceRegion(GR_D3D_ScreenTexture, x, 0, source, sx, sy, w, h);
    VertexBuilder_Flush();
    std::vector<uint32_t> row(kW);
    for (int i = 0; i < kW; i++) GR_D3D_GetScreenPixel(i, 0, &row[size_t(i)]);
    return row;
  }
  GPUTexture* source = nullptr;
  GpuHeadlessSink sink{""};
  CaptureConsole debug;
  tagIConsole* savedDebug = nullptr;
};

}  // namespace

TEST_F(SurfaceCopyTest, RegionOutsideTheSourceLeavesTheTargetAlone) {
  using Row = std::vector<uint32_t>;
  const Row blue(kW, kBlue);
  // Inside: a plain copy.
  EXPECT_EQ(RowAfterCopy(1, 0, 0, 2, 2), (Row{kBlue, kRed, kGreen, kBlue, kBlue, kBlue, kBlue, kBlue}));
  // Starting one pixel left of the source: its columns land from x + 1.
  EXPECT_EQ(RowAfterCopy(1, -1, 0, 3, 2), (Row{kBlue, kBlue, kRed, kGreen, kBlue, kBlue, kBlue, kBlue}));
  // Running past its right edge: the outside part copies nothing.
  EXPECT_EQ(RowAfterCopy(0, 1, 0, 4, 2), (Row{kGreen, kBlue, kBlue, kBlue, kBlue, kBlue, kBlue, kBlue}));
  // Wholly outside, above it, or at corners near the int limit: nothing.
  EXPECT_EQ(RowAfterCopy(0, 2, 0, 4, 2), blue);
  EXPECT_EQ(RowAfterCopy(0, 0, -5, 2, 2), blue);
  EXPECT_EQ(RowAfterCopy(0, INT32_MIN, 0, INT32_MAX, 2), blue);
  EXPECT_EQ(RowAfterCopy(INT32_MAX, -INT32_MAX, 0, INT32_MAX, 2), blue);
}
