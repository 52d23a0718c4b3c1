// Per-pixel collision tests: tiny masks placed by hand, results worked out on
// paper from the sample grids.
#include "drawing/precise_collision.h"

#include <gtest/gtest.h>

#include "collision_fixture.h"

namespace coltest {
namespace {

PrecisePlacement Place(const CSprite& s, float x, float y, float xs = 1, float ys = 1, float angle = 0) {
  PrecisePlacement p;
  p.sprite = &s;
  p.x = x, p.y = y, p.xscale = xs, p.yscale = ys, p.angle = angle;
  // The box as an unrotated placement covers it (right and bottom exclusive).
  const float l = x + (0 - s.m_xorigin) * xs, r = l + s.m_width * xs;
  const float t = y + (0 - s.m_yorigin) * ys, b = t + s.m_height * ys;
  p.left = std::min(l, r), p.right = std::max(l, r), p.top = std::min(t, b), p.bottom = std::max(t, b);
  return p;
}

TEST(PreciseCollision, PointSamplesFloorIntoTheMaskInBothFamilies) {
  CSprite full;
  FillSprite(&full, 4, 4, Full(4, 4));
  CSprite leftColumn;  // 4 x 1, only source column 0 set
  FillSprite(&leftColumn, 4, 1, {"#..."});
  CSprite bar;  // a vertical bar below the origin
  FillSprite(&bar, 4, 4, {"#...", "#...", "#...", "#..."});
  struct Case {
    const char* what;
    const CSprite* s;
    bool legacy;
    float x, y, xs, angle, px, py;
    bool hit;
  };
  const Case cases[] = {
      {"on the origin", &full, false, 10, 0, 1, 0, 10, 0, true},
      {"on the origin, grid", &full, true, 10, 0, 1, 0, 10, 0, true},
      {"half a pixel left of the edge", &full, false, 10, 0, 1, 0, 9.5f, 0.5f, false},
      {"mirrored: column 0 shows left of x", &leftColumn, false, 10, 0, -1, 0, 9.5f, 0.5f, true},
      {"mirrored: column 1 beyond it", &leftColumn, false, 10, 0, -1, 0, 8.5f, 0.5f, false},
      {"mirrored: right of x is empty", &leftColumn, false, 10, 0, -1, 0, 10.5f, 0.5f, false},
      {"mirrored grid: column 0 at x - 1", &leftColumn, true, 10, 0, -1, 0, 9, 0, true},
      {"mirrored grid: x itself empty", &leftColumn, true, 10, 0, -1, 0, 10, 0, false},
      {"angle 90: right of position reads rows below", &bar, false, 20, 20, 1, 90, 22.5f, 19.5f, true},
      {"angle 90: below the position misses", &bar, false, 20, 20, 1, 90, 20.5f, 22.5f, false},
  };
  for (const Case& c : cases) {
    const bool got = c.legacy ? PreciseCollisionPointLegacy(*c.s, 0, c.x, c.y, c.xs, 1, c.angle, c.px, c.py)
                              : PreciseCollisionPoint(*c.s, 0, int32_t(c.x), int32_t(c.y), c.xs, 1, c.angle, c.px,
                                                      c.py);
    EXPECT_EQ(got, c.hit) << c.what;
  }
}

TEST(PreciseCollision, InstancePairsSampleOnlyTheSharedPixels) {
  CSprite full;
  FillSprite(&full, 4, 4, Full(4, 4));
  CSprite dot;
  FillSprite(&dot, 1, 1, {"#"});
  CSprite leftColumn;
  FillSprite(&leftColumn, 4, 1, {"#..."});
  // Boxes that share only an edge have no pixel centre in common.
  EXPECT_FALSE(PreciseCollisionInstance(Place(full, 0, 0), Place(full, 4, 0)));
  EXPECT_TRUE(PreciseCollisionInstance(Place(full, 0, 0), Place(full, 3, 0)));
  // Mirrored: column 0 is the pixel left of x, in both families.
  EXPECT_TRUE(PreciseCollisionInstance(Place(leftColumn, 10, 0, -1), Place(dot, 9, 0)));
  EXPECT_FALSE(PreciseCollisionInstance(Place(leftColumn, 10, 0, -1), Place(dot, 8, 0)));
  PrecisePlacement mirrored = Place(leftColumn, 10, 0, -1);
  mirrored.right = 9, mirrored.bottom = 0;  // inclusive grid box [6, 9] x [0, 0]
  PrecisePlacement at9 = Place(dot, 9, 0), at8 = Place(dot, 8, 0);
  at9.right = 9, at9.bottom = 0, at8.right = 8, at8.bottom = 0;
  EXPECT_TRUE(PreciseCollisionInstanceLegacy(mirrored, at9));
  EXPECT_FALSE(PreciseCollisionInstanceLegacy(mirrored, at8));
  // A zero scale or a missing sprite never collides.
  PrecisePlacement none = Place(full, 0, 0);
  none.sprite = nullptr;
  EXPECT_FALSE(PreciseCollisionInstance(Place(full, 0, 0), none));
  EXPECT_FALSE(PreciseCollisionInstance(Place(full, 0, 0, 0), Place(full, 0, 0)));
}

TEST(PreciseCollision, ShapesCountOnlySamplesInsideThem) {
  CSprite full;
  FillSprite(&full, 16, 16, Full(16, 16));
  const PrecisePlacement p = Place(full, 0, 0);
  // The circle's rectangle overlaps the mask only in its corner, outside the circle.
  EXPECT_TRUE(PreciseCollisionRectangle(p, 14, 14, 30, 30));
  EXPECT_FALSE(PreciseCollisionEllipse(p, 14, 14, 30, 30));
  EXPECT_TRUE(PreciseCollisionEllipse(p, 10, 10, 20, 20));
  // A rectangle test counts samples inside the rectangle with edges included.
  CSprite corner;  // only the bottom-right pixel set
  FillSprite(&corner, 4, 4, {"....", "....", "....", "...#"});
  const PrecisePlacement q = Place(corner, 0, 0);
  EXPECT_TRUE(PreciseCollisionRectangle(q, 3, 3, 3.5f, 3.5f));
  EXPECT_FALSE(PreciseCollisionRectangle(q, 0, 0, 3.4f, 3.4f));
  EXPECT_TRUE(PreciseCollisionRectangleLegacy(q, 3, 3, 3, 3));
  EXPECT_FALSE(PreciseCollisionRectangleLegacy(q, 0, 0, 2, 2));
}

TEST(PreciseCollision, LinesWalkTheirLongAxis) {
  CSprite corner;
  FillSprite(&corner, 4, 4, {"....", "....", "....", "...#"});
  const PrecisePlacement q = Place(corner, 0, 0);
  EXPECT_TRUE(PreciseCollisionLine(q, 0, 0, 3.5f, 3.5f));  // the diagonal reaches (3.x, 3.x)
  EXPECT_FALSE(PreciseCollisionLine(q, 0, 0, 4, 2));
  EXPECT_TRUE(PreciseCollisionLine(q, 3.5f, 3.5f, 3.5f, 3.5f));  // coinciding ends: a point
  EXPECT_FALSE(PreciseCollisionLine(q, 2.5f, 3.5f, 2.5f, 3.5f));
  // A horizontal grid line is a one-pixel-high rectangle.
  EXPECT_TRUE(PreciseCollisionLineLegacy(q, 0, 3, 3, 3));
  EXPECT_FALSE(PreciseCollisionLineLegacy(q, 0, 2, 3, 2));
  // A steep grid line interpolates x per row.
  EXPECT_TRUE(PreciseCollisionLineLegacy(q, 2, 0, 3, 4));
  EXPECT_FALSE(PreciseCollisionLineLegacy(q, 0, 0, 1, 4));
}

TEST(PreciseCollision, MissingMaskCountsAsSetAndNoFramesAsEmpty) {
  CSprite bare;
  FillSprite(&bare, 4, 4, {});
  const PrecisePlacement p = Place(bare, 0, 0);
  EXPECT_TRUE(PreciseCollisionRectangle(p, 100, 100, 101, 101));  // at once, no sampling
  EXPECT_TRUE(PreciseCollisionEllipse(p, 0, 0, 2, 2));
  EXPECT_TRUE(PreciseCollisionLine(p, 0, 0, 3, 1));
  EXPECT_TRUE(PreciseCollisionPoint(bare, 0, 0, 0, 1, 1, 0, 1, 1));
  bare.m_numFrames = 0;
  EXPECT_FALSE(PreciseCollisionPoint(bare, 0, 0, 0, 1, 1, 0, 1, 1));
  EXPECT_FALSE(PreciseCollisionInstanceLegacy(p, Place(bare, 0, 0)));
}

TEST(PreciseCollision, NineSliceLookupRejectsWhatFallsOutsideTheMaskRectangle) {
  // 8 x 8 image whose mask rectangle is only the right half (4..7).
  CSprite s;
  FillSprite(&s, 8, 8, Full(8, 8));
  s.m_bbox = {4, 0, 7, 7};
  s.m_masks[0] = std::vector<uint8_t>(8, 0xF0);  // 4 columns per row, all set
  auto slices = std::make_shared<CNineSliceData>();
  slices->left = slices->right = slices->top = slices->bottom = 2;
  slices->enabled = true;
  Sprite_SetNineSlice(&s, slices);
  PrecisePlacement p = Place(s, 0, 0);
  // The window is the whole image; the lookup refuses column 1 and takes 5.
  EXPECT_FALSE(PreciseCollisionRectangle(p, 1, 1, 1.9f, 1.9f));
  EXPECT_TRUE(PreciseCollisionRectangle(p, 5, 1, 5.9f, 1.9f));
  Sprite_SetNineSlice(&s, nullptr);
}

TEST(PreciseCollision, MirroredTileReadsTheImageFromTheRight) {
  CSprite tiles;
  FillSprite(&tiles, 4, 1, {"#..."});
  const uint8_t* mask = tiles.GetCollisionMask(0);
  PreciseTile plain{{0, 0, 4, 0, 4, 1, 0, 1}, {0, 0, 4, 0, 4, 1, 0, 1}};
  PreciseTile mirrored{{0, 0, 4, 0, 4, 1, 0, 1}, {4, 0, 0, 0, 0, 1, 4, 1}};
  EXPECT_TRUE(PreciseCollisionTileRectangle(tiles, mask, plain, 0, 0, 1, 1));
  EXPECT_FALSE(PreciseCollisionTileRectangle(tiles, mask, mirrored, 0, 0, 1, 1));
  EXPECT_TRUE(PreciseCollisionTileRectangle(tiles, mask, mirrored, 3, 0, 4, 1));
  EXPECT_TRUE(PreciseCollisionTileLine(tiles, mask, mirrored, 3, 0.5f, 4, 0.5f));
  EXPECT_FALSE(PreciseCollisionTileLine(tiles, mask, mirrored, 0, 0.5f, 2, 0.5f));
  // A circle over the whole tile whose corners hold the set pixel misses it.
  CSprite big;
  FillSprite(&big, 8, 8, {"#.......", "........", "........", "........", "........", "........", "........",
                          "........"});
  PreciseTile t{{0, 0, 8, 0, 8, 8, 0, 8}, {0, 0, 8, 0, 8, 8, 0, 8}};
  EXPECT_FALSE(PreciseCollisionTileEllipse(big, big.GetCollisionMask(0), t, 0, 0, 8, 8));
  EXPECT_TRUE(PreciseCollisionTileRectangle(big, big.GetCollisionMask(0), t, 0, 0, 8, 8));
  // An instance over the tile: both masks must be set at the sample.
  CSprite dot;
  FillSprite(&dot, 1, 1, {"#"});
  EXPECT_TRUE(PreciseCollisionTileInstance(Place(dot, 0, 0), t, big.GetCollisionMask(0), big));
  EXPECT_FALSE(PreciseCollisionTileInstance(Place(dot, 1, 0), t, big.GetCollisionMask(0), big));
}

TEST(PreciseCollision, WholeNumbersAreRealFloorsPastTheOldRange) {
  struct Case {
    double v;
    int64_t floor, ceil, trunc;
  };
  const Case cases[] = {{-40000.5, -40001, -40000, -40000}, {40000.5, 40000, 40001, 40000},
                        {-0.5, -1, 0, 0},                    {1e30, 9000000000000000, 9000000000000000, 9000000000000000},
                        {std::nan(""), 0, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(Precise_Floor(c.v), c.floor) << c.v;
    EXPECT_EQ(Precise_Ceil(c.v), c.ceil) << c.v;
    EXPECT_EQ(Precise_Trunc(c.v), c.trunc) << c.v;
  }
  // A sprite far out on the left still finds its pixels.
  CSprite full;
  FillSprite(&full, 4, 4, Full(4, 4));
  EXPECT_TRUE(PreciseCollisionRectangle(Place(full, -40000, 0), -39999, 1, -39998, 2));
}

}  // namespace
}  // namespace coltest
