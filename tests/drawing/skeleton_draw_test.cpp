// Skeletal sprites on game instances: drawn through the sprite draws into the
// software device where the pose puts them, the animation events an instance
// receives, copies keeping their own pose, collision against a plain sprite's
// mask, and sprites whose skeleton did not read.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/builtin_variables.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "core/rvalue.h"
#include "corelib/ds_map.h"
#include "drawing/skeleton_hooks.h"
#include "drawing/skeleton_instance.h"
#include "drawing/skeleton_render.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "gfx/texture_table.h"
#include "support/capture_console.h"
#include "support/skeleton_fixture.h"

namespace {

constexpr int kW = 48, kH = 32;
constexpr uint32_t kBlack = 0xFF000000u, kRed = 0xFF0000FFu;

// A 4 × 4 square on the root bone, which moves 30 pixels right over one
// second (30 frames at 30 per second) with a keyed event at frame 15, and a
// 4 × 4 bounding box around the square.
const char* kJson = R"({"bones": [{"name": "root"}],
  "slots": [{"name": "body", "bone": "root", "attachment": "square"},
            {"name": "hit", "bone": "root", "attachment": "box"}],
  "skins": [{"name": "default", "attachments": {
     "body": {"square": {"width": 4, "height": 4}},
     "hit": {"box": {"type": "boundingbox", "vertexCount": 4, "vertices": [-2,-2, 2,-2, 2,2, -2,2]}}}}],
  "events": {"step": {"int": 3, "string": "setup text"}},
  "animations": {"move": {"bones": {"root": {"translate": [{"x": 0}, {"time": 1, "x": 30}]}},
                          "events": [{"time": 0.5, "name": "step", "float": 1.5}]}}})";

struct Recorded {
  int type, number;
  std::string name;
  double integer = 0, track = -1;
  std::string text;
};
std::vector<Recorded> g_events;

std::string MapText(int32_t map, const char* key) {
  RValue v{};
  return DsMap_FindValue(map, key, &v) ? RValue_GetStringOrEmpty(&v) : "<none>";
}

void RecordEvent(CInstance*, int type, int number) {
  Recorded r;
  r.type = type;
  r.number = number;
  const int32_t map = g_AsyncCurrentMaps.eventDataMap;
  if (number == 59 && map >= 0) {
    RValue v{};
    r.name = MapText(map, "name");
    r.text = MapText(map, "string");
    if (DsMap_FindValue(map, "integer", &v)) r.integer = v.real;
    if (DsMap_FindValue(map, "track", &v)) r.track = v.real;
  }
  g_events.push_back(r);
}

class SkeletonDrawTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedDebug = g_pDebugConsole;
    g_pDebugConsole = &debug;
    ASSERT_TRUE(screen.Start(kW, kH));
    savedInstanceHooks = Instance_GetHooks();
    savedVariableHooks = Variable_BuiltIn_Hooks();
    Skeleton_InstallInstanceHooks();
    Skeleton_SetEventRunner(RecordEvent);
    g_events.clear();
    // The page: a solid red 4 × 4 run-time sprite.
    page = skeletontest::PageSprite(skeletontest::Solid(4, 4, {255, 0, 0, 255}), 4, 4, &pageTpe);
    skeletal = MakeSkeletal(kJson);
  }
  void TearDown() override {
    Skeleton_SetEventRunner(nullptr);
    Instance_DeleteAll();
    Instance_SetHooks(savedInstanceHooks);
    Variable_BuiltIn_SetHooks(savedVariableHooks);
    screen.Stop();
    g_pDebugConsole = savedDebug;
  }
  int32_t MakeSkeletal(const std::string& json) { return sprites.Make(nullptr, json, &pageTpe); }
  CInstance* NewInstance(float x, float y, int32_t sprite) {
    CInstance* i = new CInstance(x, y, 100001 + int32_t(instances++), -1, false);
    InstanceMap_Add(i);
    i->sprite_index = sprite;
    return i;
  }
  uint32_t Screen(int x, int y) { return screen.Pixel(x, y); }
  void Clear() { screen.Clear(); }
  skeletontest::HeadlessScreen screen;
  skeletontest::SkeletalSprites sprites;
  CaptureConsole debug;
  tagIConsole* savedDebug = nullptr;
  InstanceHooks savedInstanceHooks;
  BuiltinVariableHooks savedVariableHooks;
  CSprite* page = nullptr;
  TPE pageTpe{};
  int32_t skeletal = -1;
  int instances = 0;
};

TEST_F(SkeletonDrawTest, InstancesDrawWherePoseAndAngleCarryTheSquare) {
  ASSERT_TRUE(Sprite_Get(skeletal)->m_skeletonData->IsValid()) << Sprite_Get(skeletal)->m_skeletonData->Error();
  CInstance* inst = NewInstance(10, 8, skeletal);
  CSprite* s = Sprite_Get(skeletal);
  struct Case {
    const char* why;
    float frame, angle, x, y;
    int litX, litY, darkX, darkY;
  } cases[] = {
      {"frame 0: the square at the instance", 0, 0, 10, 8, 10, 8, 30, 8},
      {"frame 20: moved 20 to the right", 20, 0, 10, 8, 30, 8, 10, 8},
      {"angle 90 turns skeleton (20, 0) to (x, y - 20)", 20, 90, 10, 28, 10, 8, 30, 28},
  };
  for (const Case& c : cases) {
    Clear();
    inst->image_index = c.frame, inst->image_angle = c.angle, inst->x = c.x, inst->y = c.y;
    s->DrawInstance(inst);
    EXPECT_EQ(Screen(c.litX, c.litY), kRed) << c.why;
    EXPECT_EQ(Screen(c.darkX, c.darkY), kBlack) << c.why;
  }
  // The pending frame step is added once and taken.
  Clear();
  inst->image_angle = 0, inst->y = 8, inst->image_index = 10, inst->pendingFrameStep = 10;
  s->DrawInstance(inst);
  EXPECT_EQ(inst->pendingFrameStep, 0.0f);
  EXPECT_EQ(Screen(30, 8), kRed);
  // draw_sprite_ext outside any instance poses a temporary skeleton.
  Clear();
  s->Draw(20, 10, 20, 1, 1, 0, 0xFFFFFF, 1);
  EXPECT_EQ(Screen(30, 20), kRed);
  EXPECT_EQ(Screen(10, 20), kBlack);
}

TEST_F(SkeletonDrawTest, EventsReachTheInstanceOncePerFrameBeforeTheAnimationUpdate) {
  CInstance* inst = NewInstance(10, 8, skeletal);
  CSprite* s = Sprite_Get(skeletal);
  inst->image_index = 10;
  s->DrawInstance(inst);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].number, 58);
  g_events.clear();
  inst->image_index = 20;  // passes the key at frame 15
  s->DrawInstance(inst);
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[0].type, 7);
  EXPECT_EQ(g_events[0].number, 59);
  EXPECT_EQ(g_events[0].name, "step");
  EXPECT_EQ(g_events[0].integer, 3);
  EXPECT_EQ(g_events[0].track, 0);
  EXPECT_EQ(g_events[0].text, "setup text");  // the key has no text of its own
  EXPECT_EQ(g_events[1].number, 58);
  // Drawn again in the same frame: the update event runs, the key does not.
  g_events.clear();
  s->DrawInstance(inst);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].number, 58);
  EXPECT_EQ(g_AsyncCurrentMaps.eventDataMap, -1);
  // A plain draw_sprite_ext belongs to no instance: no events.
  g_events.clear();
  s->Draw(5, 0, 0, 1, 1, 0, 0xFFFFFF, 1);
  EXPECT_TRUE(g_events.empty());
}

// An event that switches its instance's sprite drops the skeleton being
// posed: it must live until the pose returns (asan shows a use after free).
CInstance* g_switching = nullptr;
int32_t g_switchTo = -1;
void SwitchSprite(CInstance* instance, int, int number) {
  if (number == 59 && instance == g_switching) {
    instance->sprite_index = g_switchTo;
    Skeleton_SpriteSkeleton(instance);
  }
}

TEST_F(SkeletonDrawTest, AnEventDroppingItsOwnSkeletonIsSafe) {
  CInstance* inst = NewInstance(10, 8, skeletal);
  CSprite* s = Sprite_Get(skeletal);
  g_switching = inst;
  g_switchTo = page->m_index;
  Skeleton_SetEventRunner(SwitchSprite);
  inst->image_index = 0;
  s->DrawInstance(inst);
  inst->image_index = 20;
  s->DrawInstance(inst);
  EXPECT_EQ(inst->spriteSkeleton, nullptr);
  g_switching = nullptr;
}

TEST_F(SkeletonDrawTest, SkeletonsFollowTheSpriteAndMask) {
  CInstance* inst = NewInstance(0, 0, skeletal);
  CSkeletonInstance* first = Skeleton_SpriteSkeleton(inst);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Skeleton_SpriteSkeleton(inst), first);  // kept while the sprite is the same
  // New skeleton data for the same sprite: made again.
  const int32_t other = MakeSkeletal(kJson);
  Sprite_Get(skeletal)->m_skeletonData = std::move(Sprite_Get(other)->m_skeletonData);
  CSkeletonInstance* second = Skeleton_SpriteSkeleton(inst);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->SpriteData(), Sprite_Get(skeletal)->m_skeletonData.get());
  // A plain sprite: dropped.
  inst->sprite_index = page->m_index;
  EXPECT_EQ(Skeleton_SpriteSkeleton(inst), nullptr);
  // The mask's skeleton exists only while the mask collides by skeleton.
  inst->mask_index = skeletal;
  inst->instFlags &= ~kInstFlagBBoxDirty;
  ASSERT_NE(Skeleton_MaskSkeleton(inst), nullptr);
  EXPECT_NE(inst->instFlags & kInstFlagBBoxDirty, 0u);
  EXPECT_TRUE(inst->UsesSkeletonCollision());
  EXPECT_EQ(inst->GetCollisionSkeleton(), inst->maskSkeleton);
  Sprite_Get(skeletal)->m_collisionKind = COLLISION_RECTANGLE;
  EXPECT_EQ(Skeleton_MaskSkeleton(inst), nullptr);
  EXPECT_FALSE(inst->UsesSkeletonCollision());
  Skeleton_ReleaseInstanceSkeletons(inst);
}

TEST_F(SkeletonDrawTest, ACopyKeepsItsOwnPose) {
  CInstance* a = NewInstance(0, 0, skeletal);
  CInstance* b = NewInstance(0, 0, skeletal);
  CSkeletonInstance* sa = Skeleton_SpriteSkeleton(a);
  ASSERT_NE(sa, nullptr);
  sa->Update(20, 1, 1, 0, nullptr, Sprite_Get(skeletal));
  Skeleton_CopyInstanceSkeletons(b, a);
  ASSERT_NE(b->spriteSkeleton, nullptr);
  ASSERT_NE(b->spriteSkeleton, sa);
  EXPECT_NEAR(b->spriteSkeleton->Skeleton()->bones[0]->x, 20, 1e-3);
  EXPECT_EQ(b->spriteSkeleton->GetTrackAnimationName(0), "move");
  // Moving one leaves the other where it was.
  b->spriteSkeleton->Update(5, 1, 1, 0, nullptr, Sprite_Get(skeletal));
  EXPECT_NEAR(b->spriteSkeleton->Skeleton()->bones[0]->x, 5, 1e-3);
  EXPECT_NEAR(sa->Skeleton()->bones[0]->x, 20, 1e-3);
  Skeleton_ReleaseInstanceSkeletons(a);
  Skeleton_ReleaseInstanceSkeletons(b);
}

TEST_F(SkeletonDrawTest, SkeletalBoundsCollideWithAPlainMask) {
  // A 4 × 4 solid sprite with a precise mask, origin at its top left.
  std::vector<uint8_t> px;
  for (int i = 0; i < 16; i++) px.insert(px.end(), {255, 255, 255, 255});
  CSprite* plain = Sprite_Get(Sprite_CreateNew(nullptr));
  plain->LoadFromPixels(px.data(), 4, 4, 1, COLLISION_PRECISE, true, false, 0, 0, true);
  plain->BuildDefaultMasks();
  ASSERT_NE(plain->GetCollisionMask(0), nullptr);
  CSkeletonInstance skel(Sprite_Get(skeletal)->m_skeletonData.get());
  skel.Update(0, 1, 1, 0, nullptr, nullptr);  // at (10, 10) the box spans 8..12
  struct Case {
    const char* why;
    float ox, oy, scale, angle;
    bool hit;
  } cases[] = {
      {"overlapping corner", 6, 6, 1, 0, true},
      {"just beside", 13, 6, 1, 0, false},
      {"far away", 40, 40, 1, 0, false},
      {"too small to reach", 3, 3, 1, 0, false},
      {"scaled up to reach", 3, 3, 2, 0, true},
      {"turned away", 6, 6, 1, 180, false},
      {"turned towards", 13, 13, 1, 180, true},
  };
  for (const Case& c : cases) {
    // A box wider than the mask: the mask decides.
    const float e = 4 * c.scale + 1;
    const float box[4] = {c.ox - e, c.oy - e, c.ox + e, c.oy + e};
    EXPECT_EQ(skel.CollideMask(10, 10, plain, box, 0, c.ox, c.oy, c.scale, c.scale, c.angle), c.hit) << c.why;
  }
  float out[4];
  ASSERT_TRUE(skel.GetBoundingBox(10, 10, out));
  EXPECT_FLOAT_EQ(out[0], 8);
  EXPECT_FLOAT_EQ(out[3], 12);
}

TEST_F(SkeletonDrawTest, TheSpriteBoxIsTheSetupSkeletonsBox) {
  CSprite* s = Sprite_Get(skeletal);
  s->m_transparent = false;
  s->m_width = 64, s->m_height = 64;
  s->ComputeBoundingBox();
  EXPECT_FLOAT_EQ(s->m_bbox.left, -2);
  EXPECT_FLOAT_EQ(s->m_bbox.top, -2);
  EXPECT_FLOAT_EQ(s->m_bbox.right, 2);
  EXPECT_FLOAT_EQ(s->m_bbox.bottom, 2);
  // Without a skeleton: the frame rectangle.
  s->m_skeletonData.reset();
  s->ComputeBoundingBox();
  EXPECT_FLOAT_EQ(s->m_bbox.right, 63);
}

TEST_F(SkeletonDrawTest, ASpriteWhoseSkeletonDidNotReadDrawsNothing) {
  const std::string damaged[] = {
      "", "{", R"({"bones": [{"name": "root"}], "slots": [{"name": "s", "bone": "nobody"}]})",
      R"({"bones": [{"name": "root", "parent": "root"}]})",
  };
  for (const std::string& json : damaged) {
    const int32_t index = MakeSkeletal(json);
    CSprite* s = Sprite_Get(index);
    CInstance* inst = NewInstance(10, 8, index);
    Clear();
    inst->image_index = 3;
    s->DrawInstance(inst);
    s->DrawInstanceSimple(inst);
    s->Draw(0, 10, 8, 1, 1, 0, 0xFFFFFF, 1);
    s->DrawSimple(0, 10, 8);
    EXPECT_EQ(Screen(10, 8), kBlack) << json;
    EXPECT_EQ(Skeleton_SpriteSkeleton(inst), nullptr) << json;
    inst->mask_index = index;
    EXPECT_EQ(Skeleton_MaskSkeleton(inst), nullptr) << json;
    EXPECT_FALSE(inst->UsesSkeletonCollision()) << json;
  }
  // No skeleton data at all.
  CSprite* bare = Sprite_Get(Sprite_CreateNew(nullptr));
  bare->m_type = SPRITE_SKELETAL;
  bare->m_numFrames = 1;
  CInstance* inst = NewInstance(10, 8, bare->m_index);
  bare->DrawInstance(inst);
  EXPECT_EQ(Skeleton_SpriteSkeleton(inst), nullptr);
}

}  // namespace
