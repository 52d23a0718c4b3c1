// Instance bounding boxes and the box, rotated-box and per-pixel stages of the
// instance collision tests, in both box modes.
#include "objects/instance_collision.h"

#include <cmath>

#include "collision_fixture.h"
#include "objects_fixture.h"

namespace objtest {
namespace {

using coltest::CompatMode;
using coltest::Full;
using coltest::TableSprite;

// Places small test sprites at exact positions and compares the instance boxes and the answers of
// the collision functions with numbers worked out by hand. SetUp loads one class and three
// sprites: a full 16 x 16 box, a 4 x 4 precise mask with two opposite corner pixels set, and a 16
// x 4 rotated bar. Tests place instances through Make, which brings the box up to date before a
// collision function reads it.
class InstanceCollisionTest : public ObjectsTest {
 protected:
  void SetUp() override {
    ObjectsTest::SetUp();
    ASSERT_TRUE(LoadObjects({Obj("thing", -1, {})}));
    block = TableSprite("blk16", 16, 16, Full(16, 16), 0, 0, COLLISION_RECTANGLE);
    precise = TableSprite("dot4", 4, 4, {"#...", "....", "....", "...#"}, 0, 0, COLLISION_PRECISE);
    rotated = TableSprite("bar", 16, 4, Full(16, 4), 0, 0, COLLISION_ROTATED_RECT);
  }
  void TearDown() override {
    ObjectsTest::TearDown();
    Sprite_FreeAll();
  }

  // Create runs before the sprite and transform are written as plain fields, so the box has to be
  // computed again here. The result depends on the box mode, which callers must therefore set
  // first.
  CInstance* Make(int32_t sprite, float x, float y, float xs = 1, float ys = 1, float angle = 0) {
    CInstance* i = Create(0, x, y);
    i->sprite_index = sprite;
    i->image_xscale = xs, i->image_yscale = ys, i->image_angle = angle;
    i->ComputeBoundingBox(false);
    return i;
  }

  int32_t block = -1, precise = -1, rotated = -1;
};

TEST_F(InstanceCollisionTest, BoxesFollowPositionScaleAngleAndMode) {
  const int32_t sliced = TableSprite("slice16", 16, 16, Full(16, 16), 0, 0, COLLISION_RECTANGLE);
  CSprite* s = Sprite_Get(sliced);
  // The mask box starts 2 px inside the sprite, within the 4 px border that the nine-slice leaves
  // unscaled. At scale 2 the sprite is 32 px wide, so the box runs from 10.4 + 2 = 12.4 to 10.4 +
  // 32 - 2 = 40.4; plain scaling would give 14.4 to 38.4.
  s->m_bbox = {2, 2, 13, 13};
  auto n = std::make_shared<CNineSliceData>();
  n->left = n->top = n->right = n->bottom = 4;
  n->enabled = true;
  Sprite_SetNineSlice(s, n);
  struct Case {
    const char* what;
    bool compat;
    int32_t sprite;
    float x, y, xs, ys, angle;
    float l, t, r, b;
  };
  // Float boxes end one past the last pixel, 10.4 + 16 = 26.4, while compat boxes name the last
  // pixel, 10 + 16 - 1 = 25. At angle 90 the sprite turns counterclockwise about its top-left
  // origin: its width runs up from y 100 to 84, its height right from x 100 to 116.
  const Case cases[] = {
      {"10.4 compat rounds", true, block, 10.4f, 0, 1, 1, 0, 10, 0, 25, 15},
      {"10.5 compat ties to even", true, block, 10.5f, 0, 1, 1, 0, 10, 0, 25, 15},
      {"10.4 floats", false, block, 10.4f, 0, 1, 1, 0, 10.4f, 0, 26.4f, 16},
      {"mirrored about the origin", false, block, 10, 0, -1, 1, 0, -6, 0, 10, 16},
      {"mirrored, compat", true, block, 10, 0, -1, 1, 0, -6, 0, 9, 15},
      {"angle 90", false, block, 100, 100, 1, 1, 90, 100, 84, 116, 100},
      {"angle 90, compat", true, block, 100, 100, 1, 1, 90, 100, 84, 115, 99},
      {"nine-slice keeps borders", false, sliced, 10.4f, 0, 2, 2, 0, 12.4f, 2, 40.4f, 30},
      {"nine-slice, compat unrounded", true, sliced, 10.4f, 0, 2, 2, 0, 12.4f, 2, 39.4f, 29},
      {"no sprite: the point", false, -1, 7.5f, 3, 1, 1, 0, 7.5f, 3, 7.5f, 3},
  };
  for (const Case& c : cases) {
    CompatMode mode(c.compat);
    CInstance* i = Make(c.sprite, c.x, c.y, c.xs, c.ys, c.angle);
    EXPECT_NEAR(i->bbox_left, c.l, 1e-4) << c.what;
    EXPECT_NEAR(i->bbox_top, c.t, 1e-4) << c.what;
    EXPECT_NEAR(i->bbox_right, c.r, 1e-4) << c.what;
    EXPECT_NEAR(i->bbox_bottom, c.b, 1e-4) << c.what;
    EXPECT_EQ(i->instFlags & kInstFlagBBoxDirty, 0u) << c.what;
  }
}

TEST_F(InstanceCollisionTest, NonFiniteBoxRaisesAndStaysOutOfTheIndex) {
  CInstance* i = Make(block, 0, 0);
  // The infinite scale touches x alone, so the top bound in the expected message is still 0.
  i->image_xscale = INFINITY;
  i->ComputeBoundingBox(true);
  ASSERT_EQ(Raised().size(), 1u);
  EXPECT_NE(Raised()[0].find("Attempting to set Instance id " + std::to_string(i->id) +
                             " with Object Index 0 (thing) with invalid bound top 0.000000"),
            std::string::npos)
      << Raised()[0];
  // A refused box still counts as computed: the dirty bit is clear too.
  EXPECT_EQ(i->instFlags & (kInstFlagInCollisionTree | kInstFlagBBoxDirty), 0u);
}

TEST_F(InstanceCollisionTest, InstancePairsFollowTheEdgeRulesOfEachMode) {
  struct Case {
    const char* what;
    bool compat;
    float bx;
    bool hit;
  };
  // Block a spans 0 to 16 in float mode, so b at 15.4 overlaps it by 0.6 and b at 15.6 by 0.4. In
  // compat mode a ends on pixel 15, which b at 15 shares and b at 16 does not.
  const Case cases[] = {
      {"floats: shared edge only", false, 16, false},
      {"floats: overlap of 0.6 px", false, 15.4f, true},
      {"floats: overlap of 0.4 px rounds away", false, 15.6f, false},
      {"compat: shared pixel column", true, 15, true},
      {"compat: adjacent", true, 16, false},
  };
  for (const Case& c : cases) {
    CompatMode mode(c.compat);
    CInstance* a = Make(block, 0, 0);
    CInstance* b = Make(block, c.bx, 0);
    EXPECT_EQ(Instance_CollideInstance(a, b, true), c.hit) << c.what;
    EXPECT_EQ(Instance_CollideInstance(b, a, true), c.hit) << c.what;
    EXPECT_FALSE(Instance_CollideInstance(a, a, true));
  }
}

TEST_F(InstanceCollisionTest, RotatedPreciseMaskIsCheckedThroughBothQuads) {
  // A 16 x 4 bar turned 45 degrees: corners (0, 0), (11.3, -11.3), (14.1, -8.5),
  // (2.8, 2.8). Its box holds (13.2..14.2, -11.2..-10.2) but its quad does not.
  CInstance* bar = Make(rotated, 0, 0, 1, 1, 45);
  CInstance* corner = Make(block, 13.2f, -11.2f, 0.0625f, 0.0625f);
  // These two guards show that the boxes do overlap, so the miss below has to come from the quad
  // stage.
  ASSERT_LT(bar->bbox_top, -11.2f);
  ASSERT_GT(bar->bbox_right, 14.0f);
  EXPECT_FALSE(Instance_CollideInstance(bar, corner, true));
  // A 2 x 2 box from (6, -5) to (8, -3), which contains the bar's centre near (7.1, -4.2).
  CInstance* onBar = Make(block, 6, -5, 0.125f, 0.125f);
  EXPECT_TRUE(Instance_CollideInstance(bar, onBar, true));
  // Point and rectangle tests of a kind-2 mask answer by the quad, precise or not.
  EXPECT_FALSE(Instance_CollidePoint(bar, 13.5f, -10.8f, true));
  EXPECT_TRUE(Instance_CollidePoint(bar, 7, -5, true));
  EXPECT_FALSE(Instance_CollideRect(bar, 13.2f, -11.2f, 14.2f, -10.2f, false));
  // The ellipse has radius 2 around (13, -13), about 2.4 px past the bar's far end, although the
  // bounding boxes overlap.
  EXPECT_FALSE(Instance_CollideEllipse(bar, 11, -15, 15, -11, false));
  EXPECT_TRUE(Instance_CollideEllipse(bar, 4, -8, 10, -2, false));
  EXPECT_FALSE(Instance_CollideLine(bar, 13, -11, 14.1f, -10, false));
  EXPECT_TRUE(Instance_CollideLine(bar, 0, -10, 10, 0, false));
}

TEST_F(InstanceCollisionTest, ShapeTestsUseTheMaskOnlyWhenAskedAndPossible) {
  // dot4: pixels (0, 0) and (3, 3) set.
  for (bool compat : {false, true}) {
    CompatMode mode(compat);
    CInstance* d = Make(precise, 20, 20);
    // (21.5, 21.5) falls on pixel (1, 1) of the mask: inside the box, but clear.
    EXPECT_TRUE(Instance_CollidePoint(d, 21.5f, 21.5f, false)) << compat;
    EXPECT_FALSE(Instance_CollidePoint(d, 21.5f, 21.5f, true)) << compat;
    EXPECT_TRUE(Instance_CollidePoint(d, 20.2f, 20.2f, true)) << compat;
    EXPECT_TRUE(Instance_CollideRect(d, 21, 21, 22, 22, false)) << compat;
    EXPECT_FALSE(Instance_CollideRect(d, 21, 21, 22, 22, true)) << compat;
    EXPECT_TRUE(Instance_CollideRect(d, 23, 23, 30, 30, true)) << compat;
    EXPECT_FALSE(Instance_CollideLine(d, 21, 22, 22, 21, true)) << compat;
    EXPECT_TRUE(Instance_CollideLine(d, 18, 18, 21, 21, true)) << compat;
    // A zero-height ellipse is the rectangle test on the same rectangle.
    EXPECT_EQ(Instance_CollideEllipse(d, 21, 23.2f, 30, 23.4f, true), Instance_CollideRect(d, 21, 23.2f, 30, 23.4f, true));
    EXPECT_FALSE(Instance_CollideEllipse(d, 21, 21, 22, 22, true)) << compat;
  }
  // Two precise instances touch only where both masks are set.
  CInstance* a = Make(precise, 0, 0);
  CInstance* b = Make(precise, 3, 3);
  // Here a's set pixel (3, 3) lies on c's clear (1, 1), and c's (0, 0) on a's clear (2, 2). With b
  // at (3, 3), a's (3, 3) meets b's set (0, 0).
  CInstance* c = Make(precise, 2, 2);
  EXPECT_TRUE(Instance_CollideInstance(a, b, true));
  EXPECT_FALSE(Instance_CollideInstance(a, c, true));
}

TEST_F(InstanceCollisionTest, GoneOrSpritelessInstancesNeverCollide) {
  CInstance* a = Make(block, 0, 0);
  CInstance* b = Make(block, 4, 4);
  // Without a sprite the box shrinks to the point (5, 5), inside a and exactly on the point tested
  // below, so position cannot explain the misses.
  CInstance* none = Make(-1, 5, 5);
  EXPECT_FALSE(Instance_CollideInstance(a, none, true));
  EXPECT_FALSE(Instance_CollidePoint(none, 5, 5, false));
  // Setting the flag by hand leaves the boxes overlapping, so the flag alone has to stop the hit.
  b->instFlags |= kInstFlagDestroyed;
  EXPECT_FALSE(Instance_CollideInstance(a, b, true));
  EXPECT_FALSE(Instance_CollidePoint(b, 5, 5, false));
  // A sprite without frames counts like no sprite. Instances a and b share it, so this step comes
  // last.
  Sprite_Get(block)->m_numFrames = 0;
  EXPECT_FALSE(Instance_CollideRect(a, 0, 0, 4, 4, false));
}

}  // namespace
}  // namespace objtest
