// Instances whose sprite or mask collides by its skeleton: the box comes from
// the posed bounding polygons and the precise tests ask the polygons.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "collision_fixture.h"
#include "core/builtin_variables.h"
#include "core/instance.h"
#include "drawing/skeleton_hooks.h"
#include "drawing/skeleton_instance.h"
#include "objects/instance_collision.h"
#include "objects_fixture.h"
#include "support/skeleton_fixture.h"

namespace objtest {
namespace {

using coltest::Full;
using coltest::TableSprite;

// A right triangle with its right angle on the root bone: in the room it
// covers (0, 0), (20, 0) and (0, 20) from the instance, so the far corner of
// its 20 × 20 box lies outside it. The root moves 30 pixels right over 30
// frames.
const char* kTriangle = R"({"bones": [{"name": "root"}],
  "slots": [{"name": "hit", "bone": "root", "attachment": "tri"}],
  "skins": [{"name": "default", "attachments": {
     "hit": {"tri": {"type": "boundingbox", "vertexCount": 3, "vertices": [0,0, 20,0, 0,-20]}}}}],
  "animations": {"move": {"bones": {"root": {"translate": [{"x": 0}, {"time": 1, "x": 30}]}}}}})";

// A bone and no bounding polygon.
const char* kNoBounds = R"({"bones": [{"name": "root"}], "slots": [], "skins": [{"name": "default"}],
  "animations": {"still": {}}})";

class SkeletonCollisionTest : public ObjectsTest {
 protected:
  void SetUp() override {
    ObjectsTest::SetUp();
    ASSERT_TRUE(LoadObjects({Obj("thing", -1, {})}));
    savedInstanceHooks = Instance_GetHooks();
    savedVariableHooks = Variable_BuiltIn_Hooks();
    Skeleton_InstallInstanceHooks();
    triangle = MakeSkeletal("tri", kTriangle);
    ASSERT_TRUE(Sprite_Get(triangle)->m_skeletonData->IsValid()) << Sprite_Get(triangle)->m_skeletonData->Error();
  }
  void TearDown() override {
    ObjectsTest::TearDown();
    Instance_SetHooks(savedInstanceHooks);
    Variable_BuiltIn_SetHooks(savedVariableHooks);
    Sprite_FreeAll();
  }

  int32_t MakeSkeletal(const char* name, const char* json) { return sprites.Make(name, json, &tpe); }

  CInstance* Make(int32_t sprite, float x, float y) {
    CInstance* i = Create(0, x, y);
    i->sprite_index = sprite;
    i->instFlags |= kInstFlagBBoxDirty;
    return i;
  }

  static void ExpectBox(CInstance* i, float l, float t, float r, float b, const char* what) {
    EXPECT_NEAR(i->bbox_left, l, 1e-3) << what;
    EXPECT_NEAR(i->bbox_top, t, 1e-3) << what;
    EXPECT_NEAR(i->bbox_right, r, 1e-3) << what;
    EXPECT_NEAR(i->bbox_bottom, b, 1e-3) << what;
  }

  InstanceHooks savedInstanceHooks;
  BuiltinVariableHooks savedVariableHooks;
  TPE tpe{};
  int32_t triangle = -1;
  skeletontest::SkeletalSprites sprites;
};

TEST_F(SkeletonCollisionTest, BoxFollowsTheSkeletonsBounds) {
  CInstance* i = Make(triangle, 100, 50);
  i->UpdateSkeletonMask();
  ExpectBox(i, 100, 50, 120, 70, "frame 0");
  EXPECT_NE(i->instFlags & kInstFlagPreciseTest, 0u);
  EXPECT_EQ(i->instFlags & kInstFlagBBoxDirty, 0u);

  // A new frame moves the pose, and the refresh before a test moves the box.
  i->image_index = 10;
  EXPECT_TRUE(Instance_CollidePoint(i, 125, 51, false));
  ExpectBox(i, 110, 50, 130, 70, "frame 10");
  // So does a new scale, which only marks the box out of date.
  i->image_xscale = 2;
  i->instFlags |= kInstFlagBBoxDirty;
  i->UpdateSkeletonMask();
  ExpectBox(i, 120, 50, 160, 70, "frame 10, x scale 2");

  // A skeletal mask poses at frame 0 whatever the image index.
  const int32_t plain = TableSprite("plain", 4, 4, Full(4, 4), 0, 0, COLLISION_RECTANGLE);
  CInstance* masked = Make(plain, 10, 10);
  masked->mask_index = triangle;
  masked->image_index = 10;
  masked->UpdateSkeletonMask();
  ExpectBox(masked, 10, 10, 30, 30, "skeletal mask");
  EXPECT_NE(masked->maskSkeleton, nullptr);

  // Skeletons without any polygon have the point box and no precise tests.
  CInstance* bare = Make(MakeSkeletal("bare", kNoBounds), 40, 30);
  bare->instFlags |= kInstFlagPreciseTest;
  bare->UpdateSkeletonMask();
  ExpectBox(bare, 40, 30, 40, 30, "no polygon");
  EXPECT_EQ(bare->instFlags & kInstFlagPreciseTest, 0u);
}

TEST_F(SkeletonCollisionTest, ShapeTestsHitThePolygonNotJustTheBox) {
  CInstance* i = Make(triangle, 100, 50);
  enum Kind { kPoint, kLine, kRect, kEllipse };
  struct Case {
    const char* what;
    Kind kind;
    float x1, y1, x2, y2;
    bool hit;
  };
  const Case cases[] = {
      {"point inside", kPoint, 103, 53, 0, 0, true},
      {"point in the far corner", kPoint, 117, 67, 0, 0, false},
      {"line across", kLine, 95, 55, 130, 55, true},
      {"line in the far corner", kLine, 115, 66, 119, 62, false},
      {"rectangle over the left edge", kRect, 95, 52, 105, 56, true},
      {"rectangle in the far corner", kRect, 114, 64, 119, 69, false},
      {"ellipse around an inside point", kEllipse, 98, 48, 108, 58, true},
      {"ellipse in the far corner", kEllipse, 112, 62, 120, 70, false},
  };
  for (const Case& c : cases) {
    for (bool precise : {false, true}) {
      bool got = false;
      switch (c.kind) {
        case kPoint: got = Instance_CollidePoint(i, c.x1, c.y1, precise); break;
        case kLine: got = Instance_CollideLine(i, c.x1, c.y1, c.x2, c.y2, precise); break;
        case kRect: got = Instance_CollideRect(i, c.x1, c.y1, c.x2, c.y2, precise); break;
        case kEllipse: got = Instance_CollideEllipse(i, c.x1, c.y1, c.x2, c.y2, precise); break;
      }
      // Every shape lies in the box: only the precise test sees the polygon.
      EXPECT_EQ(got, precise ? c.hit : true) << c.what << (precise ? " (precise)" : " (box)");
    }
  }
}

TEST_F(SkeletonCollisionTest, SkeletonsCollideWithSkeletonsAndMasks) {
  CInstance* a = Make(triangle, 100, 50);
  const int32_t solid = TableSprite("solid", 4, 4, Full(4, 4), 0, 0, COLLISION_PRECISE);
  const int32_t boxed = TableSprite("boxed", 4, 4, Full(4, 4), 0, 0, COLLISION_RECTANGLE);
  struct Case {
    const char* what;
    int32_t sprite;
    float x, y;
    bool hit;
  };
  const Case cases[] = {
      {"skeleton whose corner lies in the triangle", triangle, 105, 55, true},
      {"skeleton in the far corner of the box", triangle, 112, 62, false},
      {"precise sprite inside the triangle", solid, 101, 51, true},
      {"precise sprite in the far corner", solid, 114, 64, false},
      {"rectangle sprite in the far corner: its box decides", boxed, 114, 64, true},
      {"rectangle sprite past the box", boxed, 125, 52, false},
  };
  for (const Case& c : cases) {
    CInstance* b = Make(c.sprite, c.x, c.y);
    EXPECT_EQ(Instance_CollideInstance(a, b, true), c.hit) << c.what;
    EXPECT_EQ(Instance_CollideInstance(b, a, true), c.hit) << c.what << " (reversed)";
  }
}

// The per-pixel side uses the other's frame: image_index truncated, so a
// mask that differs per frame is read at the right one.
TEST_F(SkeletonCollisionTest, AMaskIsReadAtTheOthersFrame) {
  CInstance* a = Make(triangle, 100, 50);
  const int32_t two = TableSprite("two", 4, 4, Full(4, 4), 0, 0, COLLISION_PRECISE);
  CSprite* s = Sprite_Get(two);
  s->m_numFrames = 2;
  s->m_masks.push_back(std::vector<uint8_t>(4, 0));  // frame 1: empty
  s->m_masksPerFrame = true;
  CInstance* b = Make(two, 101, 51);
  b->image_index = 0.9f;
  EXPECT_TRUE(Instance_CollideInstance(a, b, true));
  b->image_index = 1.2f;
  EXPECT_FALSE(Instance_CollideInstance(a, b, true));
}

}  // namespace
}  // namespace objtest
