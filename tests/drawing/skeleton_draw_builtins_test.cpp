// The draw_skeleton* built-ins and custom attachments drawn into the software
// device: named animations, skins, times and frames put the square where the
// pose says, with the page the skin or attachment names.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "core/builtin_variables.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "drawing/draw_state.h"
#include "drawing/graphics_builtins.h"
#include "drawing/skeleton_hooks.h"
#include "drawing/skeleton_instance.h"
#include "drawing/skeleton_render.h"
#include "drawing/skeleton_skin.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "gfx/render_state.h"
#include "gfx/texture_table.h"
#include "platform/skeleton/skeleton_dress.h"
#include "runner/texture_pages.h"
#include "support/capture_console.h"
#include "support/skeleton_fixture.h"
#include "support/test_values.h"

namespace {

using namespace testvalues;

// Positions in the tests are picked to keep the 4 × 4 square on this small screen: the furthest
// right it is looked for is x = 30, or 35 as a dark check.
constexpr int kW = 64, kH = 32;
// Pixels read back with alpha in the top byte, then blue, green and red in the lowest, so
// 0xFF0000FF is opaque red. kBlack is what an undrawn pixel reads after Clear.
constexpr uint32_t kBlack = 0xFF000000u, kRed = 0xFF0000FFu, kBlue = 0xFFFF0000u, kGreen = 0xFF00FF00u;

// A 4 × 4 square (red, or blue in the "night" skin) on the root bone. "move"
// carries it 30 pixels right over one second; "hop" holds it 10 pixels right.
const char* kJson = R"({"bones": [{"name": "root"}],
  "slots": [{"name": "body", "bone": "root", "attachment": "square"},
            {"name": "hit", "bone": "root", "attachment": "box"}],
  "skins": [{"name": "default", "attachments": {
     "body": {"square": {"width": 4, "height": 4}},
     "hit": {"box": {"type": "boundingbox", "vertexCount": 4, "vertices": [-2,-2, 2,-2, 2,2, -2,2]}}}},
    {"name": "night", "attachments": {"body": {"square": {"path": "bluesq", "width": 4, "height": 4}}}}],
  "animations": {"move": {"bones": {"root": {"translate": [{"x": 0}, {"time": 1, "x": 30}]}}},
                 "hop": {"bones": {"root": {"translate": [{"x": 10}, {"time": 1, "x": 10}]}}}}})";

// Each test gets a fresh headless screen, a two-region page, a skeletal sprite using it and a
// plain green sprite. The console and the hook tables are global, so SetUp saves them and TearDown
// puts them back.
class SkeletonDrawBuiltinsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedDebug = g_pDebugConsole;
    g_pDebugConsole = &debug;
    ASSERT_TRUE(screen.Start(kW, kH));
    // Both hook tables are saved before the skeleton hooks go in; saving afterwards would make
    // TearDown restore the test's own hooks.
    savedInstanceHooks = Instance_GetHooks();
    savedVariableHooks = Variable_BuiltIn_Hooks();
    Skeleton_InstallInstanceHooks();
    // The page: 8 × 4, red on the left half, blue on the right.
    const auto halves = skeletontest::Pixels(8, 4, [](int x, int) {
      return x < 4 ? std::array<uint8_t, 4>{255, 0, 0, 255} : std::array<uint8_t, 4>{0, 0, 255, 255};
    });
    // The page comes before the skeletal sprite, because Make below is handed the same pageTpe.
    page = skeletontest::PageSprite(halves, 8, 4, &pageTpe);
    // A solid green 4 × 4 sprite for custom attachments.
    greenSprite = skeletontest::PageSprite(skeletontest::Solid(4, 4, {0, 255, 0, 255}), 4, 4)->m_index;
    // The two atlas regions match the halves of the page: square covers x 0 to 3 (red) and bluesq
    // x 4 to 7 (blue). The night skin reaches the second through its path.
    skeletal = sprites.Make(nullptr, kJson, "p.png\nsize:8,4\nsquare\nbounds:0,0,4,4\nbluesq\nbounds:4,0,4,4\n",
                            {{8, 4}}, {&pageTpe});
    CSprite* s = Sprite_Get(skeletal);
    ASSERT_TRUE(s->m_skeletonData->IsValid()) << s->m_skeletonData->Error();
  }
  void TearDown() override {
    // Instances go while the skeleton hooks are still installed, and the previous hooks return
    // only after that.
    Instance_DeleteAll();
    Instance_SetHooks(savedInstanceHooks);
    Variable_BuiltIn_SetHooks(savedVariableHooks);
    screen.Stop();
    g_pDebugConsole = savedDebug;
  }
  // Registers the instance in the map so that built-ins taking an id can find it. The running
  // counter keeps ids distinct within a test, starting at 100001.
  CInstance* NewInstance(float x, float y, int32_t sprite) {
    CInstance* i = new CInstance(x, y, 100001 + int32_t(instances++), -1, false);
    InstanceMap_Add(i);
    i->sprite_index = sprite;
    return i;
  }
  // Takes the arguments by value and frees them and the result after the call, so callers can pass
  // fresh strings inline. The same instance serves as self and other; null means the call runs
  // outside any instance.
  static void Call(BuiltinRoutine routine, std::vector<RValue> args, CInstance* self = nullptr) {
    RValue result = Undef();
    routine(result, self, self, int(args.size()), args.data());
    for (RValue& a : args) RValue_Free(&a);
    RValue_Free(&result);
  }
  // draw_skeleton / draw_skeleton_time arguments after the sprite.
  std::vector<RValue> Args(const char* animation, const char* skin, double frameOrTime, double x, double y,
                           double angle = 0) {
    return {Ref(kRefSprite, skeletal), Str(animation), Str(skin), Num(frameOrTime), Num(x), Num(y), Num(1), Num(1),
            Num(angle), Num(0xFFFFFF), Num(1)};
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
  int32_t skeletal = -1, greenSprite = -1;
  int instances = 0;
};

TEST_F(SkeletonDrawBuiltinsTest, DrawSkeletonPosesTheNamedAnimationSkinAndFrame) {
  // The dark pixel is where a likely mistake would put the square. For hop at frame 25 it is x =
  // 35, where move would have carried it (10 + 25).
  struct Case {
    const char* why;
    const char* animation;
    const char* skin;
    double frame, angle;
    int litX, litY;
    uint32_t colour;
    int darkX, darkY;
  } cases[] = {
      {"no names: the first animation in the default skin", "", "", 20, 0, 30, 8, kRed, 10, 8},
      {"move at frame 10", "move", "", 10, 0, 20, 8, kRed, 10, 8},
      {"hop holds 10 to the right", "hop", "", 25, 0, 20, 8, kRed, 35, 8},
      {"the night skin shows the blue region", "move", "night", 0, 0, 10, 8, kBlue, 20, 8},
      {"angle 90 turns (20, 0) to (x, y - 20)", "move", "", 20, 90, 10, 28 - 20, kRed, 30, 28},
  };
  for (const Case& c : cases) {
    Clear();
    // The turned case starts lower down: 28 - 20 = 8 is on the screen, while 8 - 20 would fall
    // above it.
    const double y = c.angle != 0 ? 28 : 8;
    Call(F_DrawSkeleton, Args(c.animation, c.skin, c.frame, 10, y, c.angle));
    EXPECT_EQ(Screen(c.litX, c.litY), c.colour) << c.why;
    EXPECT_EQ(Screen(c.darkX, c.darkY), kBlack) << c.why;
  }
  // An unknown skin keeps the default one; a sprite that is not skeletal
  // draws nothing.
  Clear();
  Call(F_DrawSkeleton, Args("move", "nosuchskin", 0, 10, 8));
  EXPECT_EQ(Screen(10, 8), kRed);
  Clear();
  // The green sprite would show at (10, 8) if the call fell back to an ordinary sprite draw.
  Call(F_DrawSkeleton, {Ref(kRefSprite, greenSprite), Str(""), Str(""), Num(0), Num(10), Num(8), Num(1), Num(1),
                        Num(0), Num(0xFFFFFF), Num(1)});
  EXPECT_EQ(Screen(10, 8), kBlack);
}

// When self shows the sprite being drawn, the call poses self's own skeleton, so the animation and
// skin remain set on it afterwards.
TEST_F(SkeletonDrawBuiltinsTest, DrawSkeletonOnSelfKeepsItsAnimationAndSkin) {
  CInstance* self = NewInstance(0, 0, skeletal);
  CSkeletonInstance* own = Skeleton_SpriteSkeleton(self);
  ASSERT_NE(own, nullptr);
  Call(F_DrawSkeleton, Args("hop", "night", 0, 10, 8), self);
  EXPECT_EQ(own->GetTrackAnimationName(0), "hop");
  EXPECT_EQ(Skeleton_GetSkinName(*own), "night");
  EXPECT_EQ(Screen(20, 8), kBlue);
  // Another instance (its sprite is another one) draws a temporary skeleton.
  CInstance* other = NewInstance(0, 0, greenSprite);
  // Drawing move for an instance with a different sprite must not touch the first skeleton, which
  // still reports hop.
  Call(F_DrawSkeleton, Args("move", "", 0, 10, 8), other);
  EXPECT_EQ(own->GetTrackAnimationName(0), "hop");
}

TEST_F(SkeletonDrawBuiltinsTest, DrawSkeletonTimeIsSecondsIntoTheAnimation) {
  // The square sits at 10 + 30 × time: half a second gives 25 and a third gives 20.
  struct Case {
    double time;
    int litX, darkX;
  } cases[] = {{0, 10, 25}, {0.5, 25, 10}, {1.0 / 3, 20, 10}};
  for (const Case& c : cases) {
    Clear();
    Call(F_DrawSkeletonTime, Args("move", "", c.time, 10, 8));
    EXPECT_EQ(Screen(c.litX, 8), kRed) << c.time;
    EXPECT_EQ(Screen(c.darkX, 8), kBlack) << c.time;
  }
  Clear();
  // Three seconds is past the one-second animation, but both hop keys hold x = 10, so the square
  // is at 20 wherever the time lands.
  Call(F_DrawSkeletonTime, Args("hop", "night", 3, 10, 8));
  EXPECT_EQ(Screen(20, 8), kBlue);
}

TEST_F(SkeletonDrawBuiltinsTest, DrawSkeletonCollisionOutlinesTheBoundsInTheDrawColour) {
  // The draw colour is green while the call's last argument is 0x0000FF, so green pixels show
  // which of the two is used.
  GR_Draw_Set_Colour(0x00FF00);
  GR_Draw_Set_Alpha(1);
  // hop puts the box (-2..2 around the bone) at 30 - 2 .. 30 + 2.
  Call(F_DrawSkeletonCollision, {Ref(kRefSprite, skeletal), Str("hop"), Num(0), Num(20), Num(16), Num(1), Num(1),
                                 Num(0), Num(0x0000FF)});
  int green = 0, elsewhere = 0;
  for (int y = 10; y < 22; y++)
    for (int x = 22; x < 38; x++) {
      const uint32_t p = Screen(x, y);
      // The box spans 28 to 32 across and 14 to 18 down; the band starts one pixel earlier to
      // allow for how lines are rasterised.
      const bool edge = (x >= 27 && x <= 32) && (y >= 13 && y <= 18);
      if (p == kGreen) (edge ? green : elsewhere)++;
    }
  // A ring this size has roughly 12 to 16 pixels, so more than 8 rules out a single side.
  EXPECT_GT(green, 8);
  EXPECT_EQ(elsewhere, 0);
  EXPECT_EQ(Screen(30, 16), kBlack);  // an outline, not a fill
}

TEST_F(SkeletonDrawBuiltinsTest, CustomAttachmentsDrawWithTheirOwnFrame) {
  CInstance* self = NewInstance(10, 8, skeletal);
  CSkeletonInstance* own = Skeleton_SpriteSkeleton(self);
  ASSERT_NE(own, nullptr);
  ASSERT_TRUE(Skeleton_AddAttachmentFromSprite(*own, "badge", *Sprite_Get(greenSprite), 0, 0, 0, 1, 1, 0, 0xFFFFFF,
                                               1, false));
  const std::string badge = "badge";
  // The attachment must already be registered under this name. Green on screen then proves the
  // slot draws from the badge's sprite instead of the skeleton's page.
  skel::Skeleton_SetSlotAttachment(*own->Skeleton(), "body", &badge, true);
  Sprite_Get(skeletal)->DrawInstance(self);
  EXPECT_EQ(Screen(10, 8), kGreen);
}

TEST_F(SkeletonDrawBuiltinsTest, DrawSkeletonInstanceDrawsACopyKeepingTheSourceAsItIs) {
  CInstance* self = NewInstance(0, 0, skeletal);
  CSkeletonInstance* own = Skeleton_SpriteSkeleton(self);
  ASSERT_NE(own, nullptr);
  // Puts the source in the night skin, so a copy that inherited it would show blue below.
  Call(F_DrawSkeleton, Args("move", "night", 0, 40, 24), self);
  Clear();
  auto args = [&](double id, const char* animation, double frame) {
    return std::vector<RValue>{Num(id), Str(animation), Str(""), Num(frame), Num(10), Num(8), Num(1), Num(1), Num(0),
                               Num(0xFFFFFF), Num(1)};
  };
  // The copy moves with its own animation, in the default skin.
  Call(F_DrawSkeletonInstance, args(self->id, "move", 20));
  EXPECT_EQ(Screen(30, 8), kRed);
  EXPECT_EQ(Screen(10, 8), kBlack);
  EXPECT_EQ(own->GetTrackAnimationName(0), "move");
  Clear();
  Call(F_DrawSkeletonInstance, args(self->id, "hop", 0));
  EXPECT_EQ(Screen(20, 8), kRed);
  // The copy played hop, at 10 + 10 = 20, while the source still has move from its own draw.
  EXPECT_NE(own->GetTrackAnimationName(0), "hop");
  // A call giving only the instance draws it at the origin and reads nothing
  // past its arguments.
  Clear();
  // The vector holds one element, so reading a second argument would run off its end.
  Call(F_DrawSkeletonInstance, {Num(self->id)});
  EXPECT_EQ(Screen(0, 0), kRed);

  CInstance* plain = NewInstance(0, 0, greenSprite);
  // Ids that match no instance and an instance with a plain sprite get different messages.
  struct Case {
    double id;
    std::string message;
  } cases[] = {
      {-4, "skeleton_draw_instance: could not find specified instance -4"},
      {999999, "skeleton_draw_instance: could not find specified instance 999999"},
      {double(plain->id),
       "skeleton_draw_instance: specified instance " + std::to_string(plain->id) + " does not have skeleton data"},
  };
  for (const Case& c : cases) {
    debug.lines.clear();
    Clear();
    Call(F_DrawSkeletonInstance, args(c.id, "move", 0));
    // Asserted, not expected, because the next check reads lines[0].
    ASSERT_EQ(debug.lines.size(), 1u) << c.message;
    EXPECT_TRUE(debug.Has(c.message)) << debug.lines[0];
    EXPECT_EQ(Screen(10, 8), kBlack);
  }
}

}  // namespace
