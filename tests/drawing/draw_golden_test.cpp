// Every shape drawn through the whole path (shape -> batcher -> software
// device -> read-back) and compared with its golden PNG in golden/prim_*.png,
// each channel within a small tolerance (the rasteriser's edge rounding).
//
// To regenerate the goldens after an intended change, run the test binary with
// VDK_UPDATE_GOLDEN=1 in the environment: each image is written instead of
// compared, then look at them before committing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "drawing/draw_primitives.h"
#include "drawing/draw_state.h"
#include "gfx/clear.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/image_decode.h"
#include "gfx/png_writer.h"
#include "gfx/present.h"
#include "gfx/readback.h"
#include "gfx/render_state.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"
#include "support/capture_console.h"
#include "support/headless_gpu.h"
#include "support/build_paths.h"

namespace {

// Draws each scene on a 32 by 24 headless device and holds the pixels against a stored PNG. SetUp
// starts the device and opens a frame, the scene lambdas queue shapes, Screen flushes the batcher
// and reads the target back, and Match compares the bytes or rewrites the golden. All scenes of a
// test share one device, one frame and the global draw state, so state and target have to be reset
// before each scene.
constexpr int kW = 32, kH = 24;
// Per-channel difference allowed: rasteriser rounding at edges may move a
// blend step, never a whole pixel's colour.
constexpr int kTolerance = 3;

std::string GoldenPath(const std::string& name) { return std::string(DRAWING_GOLDEN_DIR) + "/prim_" + name + ".png"; }

// Unset, empty, or any value starting with '0' means compare; "1" or "yes" means write.
bool Updating() {
  const char* v = std::getenv("VDK_UPDATE_GOLDEN");
  return v && *v && *v != '0';
}

class DrawGoldenTest : public ::testing::Test {
 protected:
  // The old console is saved before the assert, because TearDown runs even when SetUp fails and
  // would otherwise restore a null pointer.
  void SetUp() override {
    savedDebug = g_pDebugConsole;
    g_pDebugConsole = &debug;
    ASSERT_TRUE(HeadlessGpu_Start(&sink, kW, kH));
    GR_D3D_BeginFrame();
    GR_Draw_SetStartColour(0xFFFFFFFF);
    GR_Draw_ResetState();
    GR_Draw_InitCircleTable();
    GR_Draw_SetOffsets(false);
  }
  // The frame is closed and the textures are freed while the device still exists. The global sink
  // and console pointers are then reset, since both objects are members of this fixture and die
  // with it.
  void TearDown() override {
    GR_D3D_EndFrame(false);
    GR_Texture_FreeAll();
    GR_D3D_Shutdown();
    GR_D3D_SetPresentSink(nullptr);
    g_pDebugConsole = savedDebug;
    GR_Draw_ResetState();
    GR_Draw_SetOffsets(false);
  }
  // Flushes first, because shapes still queued in the batcher would be absent from the read-back.
  // A failed read-back gives an empty vector, which the size check in Match reports.
  std::vector<uint8_t> Screen() {
    VertexBuilder_Flush();
    int format = 0;
    auto block = GR_D3D_ReadScreenPixels(0, 0, kW, kH, &format);
    EXPECT_EQ(format, 6);
    return block ? std::vector<uint8_t>(block.get(), block.get() + kW * kH * 4) : std::vector<uint8_t>{};
  }
  // Compares with (or, when updating, writes) the golden; the first pixels
  // that differ are listed.
  void Match(const std::string& name, const std::vector<uint8_t>& px) {
    // Expects 32 * 24 * 4 = 3072 bytes. Stopping here keeps the encoder and the compare loop from
    // reading past a short buffer.
    ASSERT_EQ(px.size(), size_t(kW * kH * 4)) << name;
    if (Updating()) {
      std::vector<uint8_t> png;
      ASSERT_TRUE(Png_Encode(px.data(), kW, kH, &png));
      std::ofstream(GoldenPath(name), std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                               std::streamsize(png.size()));
      return;
    }
    std::ifstream in(GoldenPath(name), std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened yields no bytes, so missing and empty goldens both end here.
    ASSERT_FALSE(file.empty()) << "missing golden " << GoldenPath(name);
    int w = 0, h = 0;
    uint8_t* gold = Image_DecodeAny(file.data(), int32_t(file.size()), &w, &h, true);
    ASSERT_NE(gold, nullptr) << name;
    ASSERT_EQ(w, kW);
    ASSERT_EQ(h, kH);
    int bad = 0;
    // Walks bytes, not pixels: i = 530 is pixel 132, which is (4, 4), channel 2.
    for (int i = 0; i < kW * kH * 4; i++) {
      if (std::abs(int(gold[i]) - int(px[size_t(i)])) > kTolerance) {
        // Only the first five differences are printed, but bad counts every one, so the final
        // check reports the full total.
        if (bad++ < 5) ADD_FAILURE() << name << ": pixel (" << (i / 4) % kW << ", " << (i / 4) / kW << ") channel "
                                     << i % 4 << " is " << int(px[size_t(i)]) << ", golden " << int(gold[i]);
      }
    }
    Image_FreePixels(gold);
    EXPECT_EQ(bad, 0) << name;
  }
  GpuHeadlessSink sink{""};
  CaptureConsole debug;
  tagIConsole* savedDebug = nullptr;
};

// The name picks the golden file, so renaming a scene also means renaming its PNG.
struct Scene {
  const char* name;
  std::function<void()> draw;
};

TEST_F(DrawGoldenTest, EveryShapeMatchesItsGoldenImage) {
  const Scene scenes[] = {
      {"points", [] {
         GR_Draw_Point(2, 2);
         // Red sits in the low byte of a colour: 0x0000FF is red and 0xFF0000 is blue.
         GR_Draw_Point_Colour(5, 2, 0x0000FF);
         GR_Draw_Point_Colour(8, 2, 0x00FF00);
       }},
      {"lines", [] {
         GR_Draw_Line(1, 1, 30, 1);
         GR_Draw_Line_Colour(1, 4, 30, 20, 0x0000FF, 0xFF0000);
         GR_Draw_Line_Width(2, 20, 28, 12, 3);
         GR_Draw_Line_Width_Colour(4, 8, 4, 22, 2, 0x00FF00, 0x00FFFF);
       }},
      {"arrow", [] { GR_Draw_Arrow(2, 12, 28, 12, 8); }},
      {"rectangles", [] {
         GR_Draw_Rectangle(1, 1, 10, 10, false);
         GR_Draw_Rectangle(13, 1, 22, 10, true);
         GR_Draw_Rectangle_Colour(2, 13, 30, 22, 0x0000FF, 0x00FF00, 0xFF0000, 0xFFFFFF, false);
       }},
      {"roundrects", [] {
         GR_Draw_Roundrect(1, 1, 30, 10, 10, 10, false);
         GR_Draw_Roundrect_Colour(1, 12, 30, 22, 12, 8, 0x0000FF, 0xFFFF00, true);
       }},
      {"triangles", [] {
         GR_Draw_Triangle(1, 1, 14, 1, 1, 14, false);
         GR_Draw_Triangle_Colour(16, 2, 30, 2, 23, 20, 0x0000FF, 0x00FF00, 0xFF0000, true);
       }},
      {"ellipses", [] {
         GR_Draw_Circle(8, 8, 6, false);
         GR_Draw_Circle_Colour(23, 8, 6, 0xFFFFFF, 0x0000FF, true);
         GR_Draw_Ellipse_Colour(2, 16, 30, 23, 0x00FF00, 0x000000, false);
       }},
      {"button", [] {
         GR_Draw_Set_Colour(0x606060);
         GR_Draw_Button(2, 2, 14, 14, true);
         GR_Draw_Button(17, 2, 29, 14, false);
       }},
      {"healthbars", [] {
         GR_Draw_Healthbar(1, 1, 30, 6, 75, 0x404040, 0x0000FF, 0x00FFFF, 0x00FF00, 0, true, true);
         GR_Draw_Healthbar(1, 9, 30, 14, 25, 0x404040, 0x0000FF, 0x00FFFF, 0x00FF00, 1, true, false);
         GR_Draw_Healthbar(2, 16, 12, 23, 50, 0x404040, 0x0000FF, 0x00FFFF, 0x00FF00, 3, false, true);
       }},
      {"primitive", [] {
         GR_Draw_Primitive_Begin(PR_TRIANGLESTRIP, -1);
         GR_Draw_Vertex_Colour(2, 2, 0x0000FF, 1);
         GR_Draw_Vertex_Colour(30, 2, 0x00FF00, 1);
         GR_Draw_Vertex_Colour(2, 22, 0xFF0000, 1);
         GR_Draw_Vertex_Colour(30, 22, 0xFFFFFF, 0.5f);
         GR_Draw_Primitive_End();
       }},
      {"alpha_clear", [] {
         GR_Draw_Clear_Alpha(0x203040, 0.5f);
         GR_Draw_Set_Alpha(0.5f);
         GR_Draw_Rectangle(4, 4, 27, 19, false);
       }},
  };
  for (const Scene& s : scenes) {
    // Scenes such as "button" and "alpha_clear" leave a colour or alpha behind; without the reset,
    // each image would depend on the scenes before it.
    GR_Draw_ResetState();
    // The target is shared too, so this wipes the previous scene's pixels.
    GR_Draw_Clear(0xFF000000);
    s.draw();
    Match(s.name, Screen());
  }
}

TEST_F(DrawGoldenTest, OffsetsShiftShapesByAPixel) {
  GR_Draw_Clear(0xFF000000);
  GR_Draw_Rectangle(4, 4, 12, 12, true);
  std::vector<uint8_t> plain = Screen();
  // The setting stays on until TearDown, so the plain rectangle has to be drawn and read back
  // before this.
  GR_Draw_SetOffsets(true);
  GR_Draw_Clear(0xFF000000);
  GR_Draw_Rectangle(3, 3, 11, 11, true);
  std::vector<uint8_t> moved = Screen();
  // The offsets move the far corner by one and nudge it, so the two outlines
  // share their top-left corner pixel.
  EXPECT_EQ(plain[size_t((4 * kW + 4) * 4)], 255);
  // Only the shifted outline has a golden. The plain one is checked at a single byte, index (4 *
  // 32 + 4) * 4 = 528, the first channel of pixel (4, 4).
  Match("offsets", moved);
}

}  // namespace
