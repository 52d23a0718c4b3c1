// Bounding boxes and collision masks: the automatic box, default masks, every
// mask shape and box mode with tolerance, shared masks as a union, run-length
// masks, point lookups with nine-slice mapping and the scaled box.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "drawing/sprite.h"

namespace {

// RGBA pixels w x h, with alpha from `alpha(x, y)`.
template <class F>
std::vector<uint8_t> Pixels(int w, int h, F alpha) {
  std::vector<uint8_t> px(size_t(w) * size_t(h) * 4, 0);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t* p = &px[(size_t(y) * size_t(w) + size_t(x)) * 4];
      p[0] = 200, p[1] = 100, p[2] = 50, p[3] = alpha(x, y);
    }
  return px;
}

bool Bit(const uint8_t* mask, int rowBytes, int x, int y) { return mask[y * rowBytes + x / 8] & (0x80 >> (x % 8)); }

TEST(SpriteMaskTest, AutomaticBoxAndDefaultMasksFollowTheVisiblePixels) {
  auto px = Pixels(10, 6, [](int x, int y) { return uint8_t(x >= 2 && x <= 7 && y >= 1 && y <= 4 ? 255 : 0); });
  CSprite s;
  // Transparent asks for the automatic box and default masks; keep-alpha skips
  // the background key.
  ASSERT_TRUE(s.LoadFromPixels(px.data(), 10, 6, 1, COLLISION_PRECISE, true, false, 0, 0, true));
  EXPECT_EQ(s.m_bbox.left, 2.0f);
  EXPECT_EQ(s.m_bbox.top, 1.0f);
  EXPECT_EQ(s.m_bbox.right, 7.0f);
  EXPECT_EQ(s.m_bbox.bottom, 4.0f);
  EXPECT_EQ(s.MaskRowBytes(), 1);
  EXPECT_EQ(s.MaskBytes(), 4);
  const uint8_t* m = s.GetCollisionMask(0);
  ASSERT_NE(m, nullptr);
  for (int r = 0; r < 4; r++) EXPECT_EQ(m[r], 0xFC) << r;  // six solid pixels
  EXPECT_TRUE(s.PointInMask(2, 1, m, 1, 1, false));
  EXPECT_FALSE(s.PointInMask(1, 1, m, 1, 1, false));
  EXPECT_FALSE(s.PointInMask(8, 4, m, 1, 1, false));
  // A rectangle-collision load builds no masks: every point answers true.
  CSprite r;
  r.LoadFromPixels(px.data(), 10, 6, 1, COLLISION_RECTANGLE, true, false, 0, 0, true);
  EXPECT_EQ(r.GetCollisionMask(0), nullptr);
  EXPECT_TRUE(r.PointInMask(0, 0, nullptr, 1, 1, false));
}

TEST(SpriteMaskTest, ToleranceShapesAndBoxModes) {
  // Alpha grows to the right: 0, 40, 80, ... 280 capped.
  auto px = Pixels(8, 4, [](int x, int) { return uint8_t(std::min(x * 40, 255)); });
  CSprite s;
  s.LoadFromPixels(px.data(), 8, 4, 1, COLLISION_PRECISE, false, false, 0, 0, true);
  s.GenerateMasks(true, BBOX_AUTOMATIC, 0, 0, 0, 0, MASK_PRECISE, 100);
  // Solid where alpha > 100: x >= 3.
  EXPECT_EQ(s.m_bbox.left, 3.0f);
  EXPECT_EQ(s.m_bbox.right, 7.0f);
  const uint8_t* m = s.GetCollisionMask(0);
  EXPECT_EQ(m[0], 0xF8);  // x 3..7 from bit 7
  // Manual box with the rectangle shape is clamped into the frame ...
  s.GenerateMasks(true, BBOX_MANUAL, -5, -5, 100, 100, MASK_RECTANGLE, 0);
  EXPECT_EQ(s.m_bbox.left, 0.0f);
  EXPECT_EQ(s.m_bbox.top, 0.0f);
  EXPECT_EQ(s.m_bbox.right, 7.0f);
  EXPECT_EQ(s.m_bbox.bottom, 3.0f);
  EXPECT_EQ(s.GetCollisionMask(0), nullptr);
  // ... and so is an ellipse's or a diamond's, whose masks are sized by it: a
  // script's huge or NaN box must not size an allocation.
  const struct {
    int shape;
    float l, t, r, b;
  } hostile[] = {{MASK_ELLIPSE, -5, -5, 100, 100},
                 {MASK_ELLIPSE, 0, 0, 1e9f, 1e9f},
                 {MASK_DIAMOND, -1e30f, 0, 1e30f, 1e9f},
                 {MASK_DIAMOND, std::nanf(""), std::nanf(""), 3, std::nanf("")}};
  for (const auto& c : hostile) {
    s.GenerateMasks(true, BBOX_MANUAL, c.l, c.t, c.r, c.b, c.shape, 0);
    EXPECT_GE(s.m_bbox.left, 0.0f) << c.r;
    EXPECT_GE(s.m_bbox.top, 0.0f) << c.r;
    EXPECT_LE(s.m_bbox.right, 7.0f) << c.r;
    EXPECT_LE(s.m_bbox.bottom, 3.0f) << c.r;
    EXPECT_LE(s.MaskBytes(), 4) << c.r;  // one byte per row at most
  }
  // Full box and an ellipse: the centre is solid, the corners are not.
  s.GenerateMasks(true, BBOX_FULL, 0, 0, 0, 0, MASK_ELLIPSE, 0);
  m = s.GetCollisionMask(0);
  EXPECT_TRUE(Bit(m, 1, 3, 1));
  EXPECT_FALSE(Bit(m, 1, 0, 0));
  EXPECT_FALSE(Bit(m, 1, 7, 3));
  // Diamond: the middle row's ends are outside, its centre inside.
  s.GenerateMasks(true, BBOX_FULL, 0, 0, 0, 0, MASK_DIAMOND, 0);
  m = s.GetCollisionMask(0);
  EXPECT_TRUE(Bit(m, 1, 4, 2));
  EXPECT_FALSE(Bit(m, 1, 0, 2));
  EXPECT_FALSE(Bit(m, 1, 0, 0));
}

TEST(SpriteMaskTest, SharedMaskHoldsTheUnionOfAllFrames) {
  // Two frames 4 x 1: frame 0 solid at x 0, frame 1 solid at x 3.
  auto px = Pixels(8, 1, [](int x, int) { return uint8_t(x == 0 || x == 7 ? 255 : 0); });
  CSprite s;
  s.LoadFromPixels(px.data(), 8, 1, 2, COLLISION_PRECISE, false, false, 0, 0, true);
  s.m_masksPerFrame = false;
  s.GenerateMasks(false, BBOX_FULL, 0, 0, 0, 0, MASK_PRECISE, 0);
  const uint8_t* m = s.GetCollisionMask(0);
  EXPECT_TRUE(s.PointInMask(3, 0, m, 1, 1, false));  // only frame 1 has it
  EXPECT_TRUE(s.PointInMask(0, 0, m, 1, 1, false));
  EXPECT_FALSE(s.PointInMask(1, 0, m, 1, 1, false));
  // Per frame, each frame keeps its own.
  s.m_masksPerFrame = true;
  s.GenerateMasks(true, BBOX_FULL, 0, 0, 0, 0, MASK_PRECISE, 0);
  EXPECT_FALSE(s.PointInMask(3, 0, s.GetCollisionMask(0), 1, 1, false));
  EXPECT_TRUE(s.PointInMask(3, 0, s.GetCollisionMask(1), 1, 1, false));
  EXPECT_EQ(s.GetCollisionMask(-1), s.GetCollisionMask(1));
}

TEST(SpriteMaskTest, RunLengthMasksDecodeRunsOfBits) {
  CSprite s;
  s.m_width = 16, s.m_height = 1;
  s.m_bbox = {0, 0, 15, 0};
  // 0x85: six 1-bits; 0x00: one 0-bit; 0x88: nine 1-bits (the last spills past the mask).
  const uint8_t runs[] = {0x85, 0x00, 0x88};
  const uint8_t* lists[] = {runs};
  const int32_t sizes[] = {3};
  s.LoadRleMasks(lists, sizes, 1);
  const uint8_t* m = s.GetCollisionMask(0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m[0], 0xFD);  // 1111 1101
  EXPECT_EQ(m[1], 0xFF);
  // Not precise: no masks.
  s.m_collisionKind = COLLISION_RECTANGLE;
  s.LoadRleMasks(lists, sizes, 1);
  EXPECT_EQ(s.GetCollisionMask(0), nullptr);
}

TEST(SpriteMaskTest, NineSlicePointsMapBackToTheFrame) {
  // 30 x 30, borders 10; the mask is solid everywhere except the frame's centre pixel column 15.
  auto px = Pixels(30, 30, [](int x, int) { return uint8_t(x == 15 ? 0 : 255); });
  CSprite s;
  s.LoadFromPixels(px.data(), 30, 30, 1, COLLISION_PRECISE, false, false, 0, 0, true);
  s.GenerateMasks(true, BBOX_FULL, 0, 0, 0, 0, MASK_PRECISE, 0);
  auto n = std::make_shared<CNineSliceData>();
  n->left = n->top = n->right = n->bottom = 10;
  n->enabled = true;
  Sprite_SetNineSlice(&s, n);
  const uint8_t* m = s.GetCollisionMask(0);
  // Drawn at scale 3 (90 wide): source x 15 is placed x 45, the centre of the
  // stretched middle, which maps back to frame x 15: the hole.
  EXPECT_FALSE(s.PointInMask(15, 15, m, 3, 3, true));
  // Source x 2 is in the left border (10 / 3 = 3.33 wide): frame x 6.
  EXPECT_TRUE(s.PointInMask(2, 15, m, 3, 3, true));
  // A hidden centre never collides; the borders still do.
  n->tileMode[NINESLICE_CENTRE] = NINESLICE_HIDE;
  EXPECT_FALSE(s.PointInMask(12, 12, m, 3, 3, true));
  EXPECT_TRUE(s.PointInMask(1, 12, m, 3, 3, true));
  // Repeat: the middle band repeats the 10-pixel centre; source 4.5 -> d = 3.5,
  // frame 13.5 (solid); source 5.5 -> d = 6.5 -> frame 16.5 (solid); source
  // 8.7 -> d = 16.1, n = 1 -> 6.1 -> frame 16.1 (solid), 7.4 -> 12.2 -> 2.2 -> frame 12.
  n->tileMode[NINESLICE_CENTRE] = NINESLICE_REPEAT;
  n->tileMode[NINESLICE_TOP] = NINESLICE_REPEAT;
  EXPECT_TRUE(s.PointInMask(4.5f, 1, m, 3, 3, true));
  // Source 8.3 -> d = 14.9 -> n 1 -> 4.9 -> frame 14.9 (solid); 8.5 -> 15.5 -> 5.5 -> frame 15.5: the hole.
  EXPECT_FALSE(s.PointInMask(8.5f, 1, m, 3, 3, true));
  // Blank: past the first tile nothing is there.
  n->tileMode[NINESLICE_TOP] = NINESLICE_BLANK;
  EXPECT_FALSE(s.PointInMask(8.3f, 1, m, 3, 3, true));
  EXPECT_TRUE(s.PointInMask(4.5f, 1, m, 3, 3, true));
}

TEST(SpriteMaskTest, ScaledBoxFlipsAndOrdersItsEdges) {
  CSprite s;
  s.m_width = 10, s.m_height = 10;
  s.m_bbox = {0, 0, 9, 9};
  float b[4];
  s.GetScaledBBox(b, -1, 1);
  EXPECT_EQ(b[0], -10.0f);
  EXPECT_EQ(b[2], 0.0f);
  EXPECT_EQ(b[1], 0.0f);
  EXPECT_EQ(b[3], 10.0f);
  Sprite_SetLegacyCollision(true);
  s.m_xorigin = 5;
  s.GetScaledBBox(b, 2, 0.5f);
  Sprite_SetLegacyCollision(false);
  EXPECT_EQ(b[0], -10.0f);
  EXPECT_EQ(b[2], 9.0f);   // 10 minus the legacy pixel
  EXPECT_EQ(b[3], 4.0f);
  // Nine-slice: borders keep their size; the box covers the whole scaled width.
  auto n = std::make_shared<CNineSliceData>();
  n->left = n->right = 3;
  n->enabled = true;
  Sprite_SetNineSlice(&s, n);
  s.m_xorigin = 0;
  s.GetScaledBBox(b, 4, 1);
  EXPECT_EQ(b[0], 0.0f);
  EXPECT_EQ(b[2], 40.0f);
  // Narrower than the borders: limited to the drawn width.
  s.GetScaledBBox(b, 0.2f, 1);
  EXPECT_FLOAT_EQ(b[2], 2.0f);
}

}  // namespace

TEST(SpriteMaskTest, ShapesAgainstOneTile) {
  // The tile covers 10..20 both ways.
  const float tile[8] = {10, 10, 20, 10, 20, 20, 10, 20};
  struct Ellipse {
    float x1, y1, x2, y2;
    bool hit;
  };
  const Ellipse ellipses[] = {
      {0, 0, 12, 12, true},    // reaches into the corner
      {0, 0, 10, 10, false},   // its box only touches the corner
      {15, 0, 25, 10, true},   // the lowest point lands on the top edge
      {30, 30, 40, 40, false}, // apart
  };
  for (const Ellipse& e : ellipses)
    EXPECT_EQ(CSprite::EllipseOverlapsTile(tile, e.x1, e.y1, e.x2, e.y2), e.hit)
        << e.x1 << "," << e.y1 << " " << e.x2 << "," << e.y2;
  struct Line {
    float x1, y1, x2, y2;
    bool hit;
  };
  const Line lines[] = {
      {15, 15, 15, 15, true},   // a point inside
      {20, 15, 20, 15, false},  // a point on the far edge is outside
      {0, 15, 30, 15, true},    // straight across
      {0, 0, 30, 5, false},     // shallow, passing above
      {25, 15, 40, 15, false},  // starts right of the tile
      {15, 0, 16, 30, true},    // steep, straight down through it
      {15, 30, 16, 0, true},    // the same with its ends upside down
      {5, 0, 6, 30, false},     // steep, left of it
  };
  for (const Line& l : lines)
    EXPECT_EQ(CSprite::LineOverlapsTile(tile, l.x1, l.y1, l.x2, l.y2), l.hit)
        << l.x1 << "," << l.y1 << " " << l.x2 << "," << l.y2;
}
