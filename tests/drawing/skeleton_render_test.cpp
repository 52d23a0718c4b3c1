// Skeleton geometry for drawing: positions, texture coordinates, colours and
// textures per slot, and clipping that ends at its end slot.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "drawing/skeleton_instance.h"
#include "drawing/skeleton_render.h"
#include "drawing/sprite.h"
#include "gfx/texture_table.h"
#include "support/skeleton_fixture.h"

namespace {

// Two 10 × 10 regions on one bone; a clipping triangle (half the square) from
// slot "clip" to slot "front", so "back" is clipped and "top" is not.
const char* kJson = R"({"bones": [{"name": "root"}],
  "slots": [{"name": "clip", "bone": "root", "attachment": "tri", "color": "ffffff80"},
            {"name": "back", "bone": "root", "attachment": "square", "color": "ff000080", "dark": "00ff00"},
            {"name": "front", "bone": "root"},
            {"name": "top", "bone": "root", "attachment": "square", "blend": "multiply"}],
  "skins": [{"name": "default", "attachments": {
     "clip": {"tri": {"type": "clipping", "end": "front", "vertexCount": 3, "vertices": [-5,-5, 5,-5, -5,5]}},
     "back": {"square": {"path": "tile", "width": 10, "height": 10}},
     "top": {"square": {"path": "tile", "width": 10, "height": 10, "color": "ffffff00"}}}}]})";

struct Fixture {
  TPE tpe;
  CSkeletonSpriteData data;
  Fixture() {
    std::memset(&tpe, 0, sizeof tpe);
    TPE_SetTexture(&tpe, 7);
    const auto payload =
        skeletontest::Payload(kJson, "p.png\nsize:20,20\npma:true\ntile\nbounds:10,0,10,10\n", {{20, 20}});
    EXPECT_TRUE(skeletontest::LoadPayload(data, payload, {&tpe})) << data.Error();
  }
};

float Area(const std::vector<float>& xy) {
  float a = 0;
  for (size_t i = 0; i + 5 < xy.size(); i += 6)
    a += std::fabs((xy[i + 2] - xy[i]) * (xy[i + 5] - xy[i + 1]) - (xy[i + 3] - xy[i + 1]) * (xy[i + 4] - xy[i])) / 2;
  return a;
}

TEST(SkeletonRender, PiecesCarryTexturesColoursAndClippedGeometry) {
  Fixture fx;
  CSkeletonInstance inst(&fx.data);
  inst.Update(0, 1, 1, 0, nullptr);
  std::vector<SkeletonDrawPiece> pieces;
  Skeleton_BuildGeometry(fx.data, *inst.Skeleton(), 100, 50, 0x0000FF, 0.5f, 0, pieces);
  ASSERT_EQ(pieces.size(), 2u);
  const SkeletonDrawPiece& back = pieces[0];
  EXPECT_EQ(back.slot, 1);
  EXPECT_EQ(back.texture, 7);
  EXPECT_TRUE(back.premultiplied);
  EXPECT_NEAR(back.a, 0.5f * 128 / 255.0f, 1e-5);
  EXPECT_FLOAT_EQ(back.darkG, 1);
  EXPECT_EQ(SkeletonDrawPiece_ColourWord(back) >> 24, uint32_t(0.5f * 128 / 255.0f * 255));
  EXPECT_EQ(SkeletonDrawPiece_ColourWord(back) & 0xFF, 255u);
  EXPECT_NEAR(Area(back.xy), 50, 1e-3);  // half the square survives the clip
  const SkeletonDrawPiece& top = pieces[1];
  EXPECT_EQ(top.blend, skel::BlendMode::Multiply);
  EXPECT_NEAR(Area(top.xy), 100, 1e-3);
  EXPECT_FLOAT_EQ(top.a, 0);
  // The unclipped square sits around (100, 50), its texture on the page's
  // right half; the image top (screen top with y down) at v = 0.
  float minX = 1e9f, maxX = -1e9f, minY = 1e9f;
  for (size_t i = 0; i < top.xy.size(); i += 2) {
    minX = std::fmin(minX, top.xy[i]);
    maxX = std::fmax(maxX, top.xy[i]);
    minY = std::fmin(minY, top.xy[i + 1]);
    if (top.xy[i + 1] < 46) { EXPECT_NEAR(top.uv[i + 1], 0, 1e-5); }
    EXPECT_GE(top.uv[i], 0.5f - 1e-5);
  }
  EXPECT_NEAR(minX, 95, 1e-4);
  EXPECT_NEAR(maxX, 105, 1e-4);
  EXPECT_NEAR(minY, 45, 1e-4);
}

TEST(SkeletonRender, AngleTurnsTheGeometryAboutThePosition) {
  Fixture fx;
  CSkeletonInstance inst(&fx.data);
  inst.Skeleton()->slots[0]->SetAttachment(nullptr);  // no clipping
  inst.Update(0, 2, 1, 0, nullptr);                   // 20 wide, 10 high
  std::vector<SkeletonDrawPiece> pieces;
  Skeleton_BuildGeometry(fx.data, *inst.Skeleton(), 0, 0, 0xFFFFFF, 1, 90, pieces);
  ASSERT_FALSE(pieces.empty());
  float minX = 1e9f, maxX = -1e9f, minY = 1e9f, maxY = -1e9f;
  for (size_t i = 0; i < pieces[0].xy.size(); i += 2) {
    minX = std::fmin(minX, pieces[0].xy[i]);
    maxX = std::fmax(maxX, pieces[0].xy[i]);
    minY = std::fmin(minY, pieces[0].xy[i + 1]);
    maxY = std::fmax(maxY, pieces[0].xy[i + 1]);
  }
  // Turned a quarter: now 10 wide and 20 high.
  EXPECT_NEAR(maxX - minX, 10, 1e-3);
  EXPECT_NEAR(maxY - minY, 20, 1e-3);
}

}  // namespace
