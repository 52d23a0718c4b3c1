// The skeleton_* built-ins on a small skeletal sprite: defaults without a
// skeleton, animation tracks and positions, skins and skin objects, custom
// attachments from sprite frames, slots, bones, bounds and the sprite lists,
// with their argument errors.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/console.h"
#include "core/array.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "core/ref_kind.h"
#include "core/runner_state.h"
#include "corelib/ds_list.h"
#include "corelib/ds_map.h"
#include "drawing/graphics_builtins.h"
#include "drawing/skeleton_hooks.h"
#include "drawing/skeleton_instance.h"
#include "drawing/skeleton_skin.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "gfx/texture_table.h"
#include "support/skeleton_fixture.h"
#include "support/capture_console.h"
#include "support/test_values.h"

using namespace testvalues;

namespace {

// Bones root and arm (length 5 at (3, 0)); slots body (a box on root), hand
// (a glove on arm) and tint (pure green); skins default and gold; walk lasts
// 2 s with "step" events at 0.5 s and 1.5 s, idle 1 s, blink a hundredth.
const char* kJson = R"({"bones": [{"name": "root"}, {"name": "arm", "parent": "root", "x": 3, "length": 5}],
  "slots": [{"name": "body", "bone": "root", "attachment": "box"},
            {"name": "hand", "bone": "arm", "attachment": "glove"},
            {"name": "tint", "bone": "root", "color": "00ff00ff"}],
  "skins": [
    {"name": "default", "attachments": {
      "body": {"box": {"type": "boundingbox", "vertexCount": 4, "vertices": [0,0, 10,0, 10,4, 0,4]}},
      "hand": {"glove": {"width": 2, "height": 2}}}},
    {"name": "gold", "attachments": {"hand": {"ring": {"path": "glove", "width": 2, "height": 2}}}}],
  "events": {"step": {}},
  "animations": {
    "walk": {"bones": {"arm": {"rotate": [{"value": 0}, {"time": 2, "value": 90}]}},
             "events": [{"time": 0.5, "name": "step"}, {"time": 1.5, "name": "step"}]},
    "idle": {"bones": {"arm": {"rotate": [{"value": 0}, {"time": 1, "value": 10}]}}},
    "blink": {"bones": {"arm": {"rotate": [{"value": 0}, {"time": 0.01, "value": 1}]}}}}})";
// The page has one region, glove. Both the default skin's glove and the gold skin's ring (through
// its path) resolve to it, while the box attachment is only a polygon and needs no region.
const char* kAtlas = "p.png\nsize: 4, 4\nformat: RGBA8888\nfilter: Linear, Linear\nrepeat: none\n"
                     "glove\n  rotate: false\n  xy: 0, 0\n  size: 2, 2\n  orig: 2, 2\n  offset: 0, 0\n  index: -1\n";

// Each test gets a fresh skeletal sprite "hero" and a fresh bitmap sprite "pin", built by hand
// rather than loaded from files. The helpers call a built-in routine directly and turn its result
// into a plain C++ value, freeing the RValues on the way.
struct SkeletonBuiltins : ::testing::Test {
  // Both stay -1 until SetUp has made the sprites. The ASSERTs in SetUp can leave it early, and
  // TearDown runs even then.
  int32_t skelSprite = -1, pinSprite = -1;
  // Instances in the order Hero made them. The list gives the next instance its id and tells
  // TearDown whose skeletons to release.
  std::vector<CInstance*> made;
  CaptureConsole debug, release;
  tagIConsole* savedDebug = nullptr;
  tagIConsole* savedRelease = nullptr;
  // The pin sprite's m_tpes point straight into this array, so a test can change a frame in place,
  // and the list has to be emptied before that sprite is deleted.
  TPE pinFrames[3];

  void SetUp() override {
    // The frame counts expected below rest on 30 frames a second: walk lasts 2 s, so 2 * 30 = 60
    // frames, and blink 0.01 s, so 0.3 of a frame.
    FrameRateTimer::SetFramesPerSecond(30);
    // The consoles are process-wide pointers. They are swapped for the captures so that tests can
    // look for logged text, and must be put back because the captures die with the fixture.
    savedDebug = g_pDebugConsole;
    savedRelease = g_pReleaseConsole;
    g_pDebugConsole = &debug;
    g_pReleaseConsole = &release;

    skelSprite = Sprite_CreateNew("hero");
    CSprite* s = Sprite_Get(skelSprite);
    s->m_type = SPRITE_SKELETAL;
    s->m_skeletonData = std::make_unique<CSkeletonSpriteData>();
    // The payload carries the JSON, the atlas text and the 4 x 4 page size. If it does not parse,
    // the test stops here with the loader's own error text.
    ASSERT_TRUE(skeletontest::LoadPayload(*s->m_skeletonData, skeletontest::Payload(kJson, kAtlas, {{4, 4}}), {}))
        << s->m_skeletonData->Error();

    // A bitmap sprite of three 8 x 4 frames side by side on a 32 x 8 page;
    // frame 2 is trimmed to 6 x 4 drawn from (1, 2) of its frame.
    std::vector<uint8_t> pixels(32 * 8 * 4, 255);
    // 32 x 8 pixels of four bytes each are 1024 bytes, all 255, so the page is opaque white.
    const int texture = GR_Texture_CreateFromPixels(32, 8, pixels.data(), pixels.size(), 6, 0);
    ASSERT_GE(texture, 0);
    // Frame f starts at x = 8 * f on the page and fills its whole 8 x 4 area, with no trim offset.
    for (int f = 0; f < 3; ++f) pinFrames[f] = TPE{int16_t(8 * f), 0, 8, 4, 0, 0, 8, 4, 8, 4, int16_t(texture)};
    pinFrames[2] = TPE{16, 4, 6, 4, 1, 2, 6, 4, 8, 4, int16_t(texture)};
    pinSprite = Sprite_CreateNew("pin");
    CSprite* pin = Sprite_Get(pinSprite);
    pin->m_tpes = {&pinFrames[0], &pinFrames[1], &pinFrames[2]};
    // The origin (4, 2) is the middle of an 8 x 4 frame. The attachment made straight from the
    // sprite is expected to take it as its position.
    pin->m_xorigin = 4;
    pin->m_yorigin = 2;
  }
  void TearDown() override {
    // The skeletons are released through the instance pointers, so this has to come before the
    // instances are deleted.
    for (CInstance* i : made) Skeleton_ReleaseInstanceSkeletons(i);
    Instance_DeleteAll();
    // After an early exit from SetUp there is no pin sprite, hence the null check. Emptying the
    // list keeps the sprite from holding pointers into the fixture's array when it is deleted.
    if (CSprite* pin = Sprite_Get(pinSprite)) pin->m_tpes.clear();
    Sprite_Delete(pinSprite);
    Sprite_Delete(skelSprite);
    g_pDebugConsole = savedDebug;
    g_pReleaseConsole = savedRelease;
  }

  // A default argument cannot name a non-static member, so -2 stands for the skeletal sprite; -1
  // stays free to mean no sprite. Instances stand at (100, 50), which the world positions and
  // bounds below build on, and ids run 100001, 100002 and so on.
  CInstance* Hero(int32_t sprite = -2) {
    auto* i = new CInstance(100, 50, 100001 + int32_t(made.size()), -1, false);
    InstanceMap_Add(i);
    i->sprite_index = sprite == -2 ? skelSprite : sprite;
    made.push_back(i);
    return i;
  }

  // Runs a routine with self also passed as other; a null self means a call outside an instance.
  // The arguments are freed here, so a caller must not free them again, and one that wants to keep
  // a value must pass a separately assigned one. The result belongs to the caller.
  static RValue Call(BuiltinRoutine routine, std::vector<RValue> args, CInstance* self) {
    RValue result = Undef();
    routine(result, self, self, int(args.size()), args.data());
    for (RValue& a : args) RValue_Free(&a);
    return result;
  }
  static double Real(BuiltinRoutine routine, std::vector<RValue> args, CInstance* self) {
    RValue r = Call(routine, std::move(args), self);
    // The mask drops the top byte of the kind, leaving the type. Booleans are read from the same
    // field as numbers, and -999 marks a result of another type so that it cannot pass for an
    // expected value.
    double d = (r.kind & 0xFFFFFF) == kValueNumber || (r.kind & 0xFFFFFF) == kValueBool ? r.real : -999;
    RValue_Free(&r);
    return d;
  }
  static std::string Text(BuiltinRoutine routine, std::vector<RValue> args, CInstance* self) {
    RValue r = Call(routine, std::move(args), self);
    // The text is copied into a std::string before the result is freed, since the pointer belongs
    // to the RValue.
    std::string t = (r.kind & 0xFFFFFF) == kValueString ? RValue_GetStringOrEmpty(&r) : "<not a string>";
    RValue_Free(&r);
    return t;
  }
  // The elements of an array result as text, numbers printed with %g.
  static std::vector<std::string> Items(BuiltinRoutine routine, std::vector<RValue> args, CInstance* self) {
    RValue r = Call(routine, std::move(args), self);
    std::vector<std::string> out;
    // The type check sits in the loop condition, so a result that is no array gives an empty
    // vector instead of failing here.
    for (int32_t i = 0; (r.kind & 0xFFFFFF) == kValueArray && r.arr && i < r.arr->length; ++i) {
      const RValue& e = r.arr->items[i];
      if ((e.kind & 0xFFFFFF) == kValueString) {
        // Quotes keep a text apart from a number: the name box gives 'box', the vertex count 4
        // gives a bare 4.
        out.push_back(std::string("'") + RValue_GetStringOrEmpty(&e) + "'");
      } else {
        char b[32];
        snprintf(b, sizeof b, "%g", e.real);
        out.push_back(b);
      }
    }
    RValue_Free(&r);
    return out;
  }
  // A list that does not exist reads as empty, so compare with a non-empty expectation where the
  // list itself matters.
  static std::vector<std::string> ListTexts(int32_t list) {
    std::vector<std::string> out;
    CDS_List* l = DsList_Get(list);
    for (int32_t i = 0; l && i < l->Size(); ++i) out.push_back(RValue_GetStringOrEmpty(l->GetItem(i)));
    return out;
  }
  // Gives -999 for a missing key, which keeps absence apart from a stored 0. The found value is
  // handed out as an RValue that has to be freed.
  static double MapReal(int32_t map, const char* key) {
    RValue v{};
    if (!DsMap_FindValue(map, key, &v)) return -999;
    double d = v.real;
    RValue_Free(&v);
    return d;
  }
};

// The instance shows the bitmap sprite, so the routines find no skeleton to work on. The defaults
// differ from one routine to the next (0, -1, an empty text or a small array), which is why each
// is spelled out.
TEST_F(SkeletonBuiltins, WithoutASkeletonEachGivesItsDefault) {
  CInstance* plain = Hero(pinSprite);
  // A row owns its arguments until they are moved into Call, which frees them.
  struct Row {
    BuiltinRoutine routine;
    std::vector<RValue> args;
    const char* expect;  // number, 'text', or [items]
  };
  std::vector<Row> rows;
  rows.push_back({F_SkeletonAnimationSet, {Str("walk")}, "0"});
  rows.push_back({F_SkeletonAnimationSetExt, {Str("walk"), Num(1)}, "-1"});
  rows.push_back({F_SkeletonAnimationMix, {Str("walk"), Str("idle"), Num(1)}, "-1"});
  rows.push_back({F_SkeletonAnimationGet, {}, "''"});
  rows.push_back({F_SkeletonAnimationGetFrame, {Num(0)}, "-1"});
  rows.push_back({F_SkeletonAnimationGetPosition, {Num(0)}, "-1"});
  rows.push_back({F_SkeletonAnimationIsFinished, {Num(0)}, "0"});
  rows.push_back({F_SkeletonAnimationGetDuration, {Str("walk")}, "0"});
  // The answer is an array holding one -1, not a bare -1, so a script can index it as it would a
  // real answer.
  rows.push_back({F_SkeletonAnimationGetEventFrames, {Str("walk"), Str("step")}, "[-1]"});
  rows.push_back({F_SkeletonSkinSet, {Str("gold")}, "-1"});
  rows.push_back({F_SkeletonSkinGet, {}, "''"});
  rows.push_back({F_SkeletonAttachmentSet, {Str("hand"), Num(-1)}, "-1"});
  rows.push_back({F_SkeletonAttachmentGet, {Str("hand")}, "''"});
  rows.push_back({F_SkeletonSlotColourGet, {Str("tint")}, "-1"});
  rows.push_back({F_SkeletonBoneDataGet, {Str("arm"), Num(0)}, "-1"});
  rows.push_back({F_SkeletonGetNumBounds, {}, "0"});
  rows.push_back({F_SkeletonGetMinmax, {}, "[0,0,0,0]"});
  // Vertex count 0 and an empty name: the same two elements that a skeleton gives for a bounds
  // index it does not have.
  rows.push_back({F_SkeletonGetBounds, {Num(0)}, "[0,'']"});
  rows.push_back({F_SkeletonCollisionDrawSet, {Num(1)}, "-1"});
  for (Row& row : rows) {
    RValue r = Call(row.routine, std::move(row.args), plain);
    std::string got;
    // The result is written in the notation of the expect column. Numbers are cut to int, so a
    // fraction would not show here.
    const uint32_t k = r.kind & 0xFFFFFF;
    if (k == kValueString) {
      got = std::string("'") + RValue_GetStringOrEmpty(&r) + "'";
    } else if (k == kValueArray) {
      got = "[";
      for (int32_t i = 0; r.arr && i < r.arr->length; ++i) {
        const RValue& e = r.arr->items[i];
        if (i) got += ",";
        got += (e.kind & 0xFFFFFF) == kValueString ? "'" + std::string(RValue_GetStringOrEmpty(&e)) + "'"
                                                   : std::to_string(int(e.real));
      }
      got += "]";
    } else {
      got = std::to_string(int(r.real));
    }
    RValue_Free(&r);
    EXPECT_EQ(got, row.expect) << rows.size();
  }
  // Outside an instance the context check raises.
  auto raised = RaisedDuring([] { RValue r = Call(F_SkeletonAnimationGet, {}, nullptr); RValue_Free(&r); });
  // Exactly one error is expected: the context check must not be followed by a second complaint
  // about the missing skeleton.
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_NE(raised[0].find("must be called in an instance context"), std::string::npos);
}

// The steps build on each other: the animation left playing by one block is where the next begins,
// so moving a block changes what the later ones see.
TEST_F(SkeletonBuiltins, AnimationTracksFramesAndPositions) {
  CInstance* hero = Hero();
  EXPECT_EQ(Text(F_SkeletonAnimationGet, {}, hero), "walk");  // the first animation
  EXPECT_EQ(Real(F_SkeletonAnimationGetDuration, {Str("walk")}, hero), 2);
  EXPECT_EQ(Real(F_SkeletonAnimationGetFrames, {Str("walk")}, hero), 60);

  // Restarting the playing animation without a mix, or naming none, puts the
  // frame count back to 0.
  struct Restart {
    // The order matters. Walk is already playing for the first two rows, and the unknown name must
    // leave it playing, although the call still returns 1. The last row leaves idle playing for
    // the mix that follows.
    const char* name;
    const char* playing;
  } restarts[] = {{"walk", "walk"}, {"nosuch", "walk"}, {"idle", "idle"}};
  for (const Restart& r : restarts) {
    // Values other than 0, so that the reset shows. Both the frame count and the step still
    // pending have to go, or the next step would move the restarted animation on.
    hero->image_index = 12;
    hero->pendingFrameStep = 3;
    EXPECT_EQ(Real(F_SkeletonAnimationSet, {Str(r.name)}, hero), 1) << r.name;
    EXPECT_EQ(hero->image_index, 0) << r.name;
    EXPECT_EQ(hero->pendingFrameStep, 0) << r.name;
    EXPECT_EQ(Text(F_SkeletonAnimationGet, {}, hero), r.playing) << r.name;
  }
  // A mix of 0.5 s from idle to walk. It is what makes the later switch keep the frame count,
  // where the same call without a mix sets it to 0.
  EXPECT_EQ(Real(F_SkeletonAnimationMix, {Str("idle"), Str("walk"), Num(0.5)}, hero), 1);
  hero->image_index = 3;
  Real(F_SkeletonAnimationGetFrame, {Num(0)}, hero);  // idle is applied once: walk mixes from it
  hero->image_index = 7;
  // The second argument turns looping off for the new animation, which the looping query below
  // reads back.
  EXPECT_EQ(Real(F_SkeletonAnimationSet, {Str("walk"), Bool(0)}, hero), 1);
  EXPECT_EQ(hero->image_index, 7);  // mixed in: the frame count goes on
  EXPECT_EQ(Real(F_SkeletonAnimationIsLooping, {Num(0)}, hero), 0);

  // With no loop argument the animation loops, as the query on track 2 shows. Track 0 goes on
  // playing walk beside it.
  EXPECT_EQ(Real(F_SkeletonAnimationSetExt, {Str("idle"), Num(2)}, hero), 1);
  EXPECT_EQ(Text(F_SkeletonAnimationGetExt, {Num(2)}, hero), "idle");
  EXPECT_EQ(Text(F_SkeletonAnimationGetExt, {Num(2), Num(0)}, hero), "walk");  // two arguments: track 0
  EXPECT_EQ(Real(F_SkeletonAnimationIsLooping, {Num(2)}, hero), 1);
  EXPECT_EQ(Real(F_SkeletonAnimationClear, {Num(2)}, hero), 0);
  EXPECT_EQ(Text(F_SkeletonAnimationGetExt, {Num(2)}, hero), "");

  // Positions on the 60-frame walk of track 0.
  CSkeletonInstance* inst = Skeleton_SpriteSkeleton(hero);
  // Only the fraction of the position counts, wrapped into 0 to 1 and scaled by 60 frames: 1.25
  // gives 0.25 * 60 = 15, and -0.25 wraps to 0.75 and gives 45. 0.999999 * 60 = 59.99994 comes out
  // as the whole frame 59, not 60.
  struct Pos {
    double position;
    float frame;
  } positions[] = {{1.25, 15}, {-0.25, 45}, {1, 0}, {0.999999, 59}, {0, 0}};
  for (const Pos& p : positions) {
    // Start from frame 30, which no row expects, so a call that does nothing fails the check.
    inst->SetTrackFrame(0, 30);
    Real(F_SkeletonAnimationSetPosition, {Num(0), Num(p.position)}, hero);
    EXPECT_FLOAT_EQ(inst->GetTrackFrame(0), p.frame) << p.position;
  }
  CInstance* fresh = Hero();  // walk from frame 0: the update moves it to its image index
  fresh->image_index = 15;
  // Frame 15 of 60 is a position of 0.25.
  EXPECT_DOUBLE_EQ(Real(F_SkeletonAnimationGetPosition, {Num(0)}, fresh), 0.25);
  EXPECT_FLOAT_EQ(Real(F_SkeletonAnimationGetFrame, {Num(0)}, fresh), 15);
  EXPECT_EQ(Real(F_SkeletonAnimationGetPosition, {Num(5)}, hero), -1);  // an empty track
  Real(F_SkeletonAnimationSet, {Str("blink")}, hero);
  EXPECT_EQ(Real(F_SkeletonAnimationGetPosition, {Num(0)}, hero), -1);  // under one frame long

  // Event times become frames: 0.5 s * 30 = 15 and 1.5 s * 30 = 45.
  EXPECT_EQ(Items(F_SkeletonAnimationGetEventFrames, {Str("walk"), Str("step")}, hero),
            (std::vector<std::string>{"15", "45"}));
  // An unknown event and an animation without events both give the single -1; only the logged text
  // tells them apart.
  EXPECT_EQ(Items(F_SkeletonAnimationGetEventFrames, {Str("walk"), Str("jump")}, hero),
            (std::vector<std::string>{"-1"}));
  EXPECT_TRUE(debug.Has("Could not find event with name \"jump\" in animation \"walk\""));
  EXPECT_EQ(Items(F_SkeletonAnimationGetEventFrames, {Str("idle"), Str("step")}, hero),
            (std::vector<std::string>{"-1"}));
  EXPECT_TRUE(debug.Has("Could not find any events in animation \"idle\""));
}

// Two instances share one skin object so that its use count can be followed: up when an instance
// puts it on, down when that instance takes another skin or loses its skeleton.
TEST_F(SkeletonBuiltins, SkinsByNameAndSkinObjects) {
  CInstance* a = Hero();
  CInstance* b = Hero();
  EXPECT_EQ(Text(F_SkeletonSkinGet, {}, a), "default");
  EXPECT_EQ(Real(F_SkeletonSkinSet, {Str("gold")}, a), 1);
  EXPECT_EQ(Text(F_SkeletonSkinGet, {}, a), "gold");
  // An unknown skin name still returns 1 and leaves the current skin on, so the return value does
  // not show whether the name was found.
  EXPECT_EQ(Real(F_SkeletonSkinSet, {Str("nosuch")}, a), 1);
  EXPECT_EQ(Text(F_SkeletonSkinGet, {}, a), "gold");

  // The unknown name stands between two good ones, to show that the skins after it are still
  // merged in. Call frees the array along with the other arguments, so list is not freed here.
  RefCountedArray* names = Array_Create();
  RValue list = Arr(names);
  RValue_SetString(Array_GetElementForWrite(&list, 0), "gold");
  RValue_SetString(Array_GetElementForWrite(&list, 1), "nosuch");
  RValue_SetString(Array_GetElementForWrite(&list, 2), "default");
  RValue made = Call(F_SkeletonSkinCreate, {Str("outfit"), list}, a);
  // The pointer is read out of made, which is therefore kept until the last count has been
  // checked.
  CSkeletonSkin* skin = SkeletonSkin_FromValue(&made);
  ASSERT_NE(skin, nullptr);
  EXPECT_TRUE(debug.Has("Skin nosuch not found in skeleton"));
  // Slot 1 is hand. Ring comes from gold and glove from default, so both skins went into the new
  // one.
  EXPECT_NE(skin->skin->GetAttachment(1, "ring"), nullptr);
  EXPECT_NE(skin->skin->GetAttachment(1, "glove"), nullptr);
  EXPECT_EQ(skin->userCount, 0);  // made, not applied

  RValue held{};
  // Call frees the argument it is given, so held is assigned from made before each call and made
  // itself is kept.
  RValue_Assign(&held, &made);
  EXPECT_EQ(Real(F_SkeletonSkinSet, {held}, a), 1);
  RValue_Assign(&held, &made);
  EXPECT_EQ(Real(F_SkeletonSkinSet, {held}, b), 1);
  EXPECT_EQ(Text(F_SkeletonSkinGet, {}, b), "outfit");
  EXPECT_EQ(skin->userCount, 2);
  RValue_Assign(&held, &made);
  Real(F_SkeletonSkinSet, {held}, b);  // the same skin again: no second use
  EXPECT_EQ(skin->userCount, 2);
  // Changing to a named skin ends a's use of the object: the count goes from 2 to 1, with b still
  // wearing it.
  Real(F_SkeletonSkinSet, {Str("default")}, a);
  EXPECT_EQ(skin->userCount, 1);
  EXPECT_EQ(Text(F_SkeletonSkinGet, {}, a), "default");
  // TearDown releases b again, so releasing has to bear a second call on the same instance.
  Skeleton_ReleaseInstanceSkeletons(b);  // the instance's skeleton goes: its use ends
  EXPECT_EQ(skin->userCount, 0);
  RValue_Free(&made);

  // Argument errors.
  auto raised = RaisedDuring([&] {
    // A raised error is recorded and the routine returns, so the code after it still runs and both
    // errors land in the same list.
    RValue r = Call(F_SkeletonSkinCreate, {Str("x"), Num(5)}, a);
    RValue_Free(&r);
    RefCountedArray* mixed = Array_Create();
    RValue m = Arr(mixed);
    RValue_SetReal(Array_GetElementForWrite(&m, 0), 3);
    RValue_SetString(Array_GetElementForWrite(&m, 1), "gold");
    r = Call(F_SkeletonSkinCreate, {Str("y"), m}, a);
    CSkeletonSkin* y = SkeletonSkin_FromValue(&r);
    ASSERT_NE(y, nullptr);  // the bad element is skipped
    EXPECT_NE(y->skin->GetAttachment(1, "ring"), nullptr);
    RValue_Free(&r);
  });
  ASSERT_EQ(raised.size(), 2u);
  EXPECT_EQ(raised[0], "skeleton_skin_create argument 2 incorrect type (number) expecting an Array");
  EXPECT_EQ(raised[1], "skeleton_skin_create argument 2 [array element 0] incorrect type (number) expecting a String");
}

// Works through the custom attachments of one skeleton. Pin is entry 0 and badge entry 1 of the
// list, and the later blocks rely on that order.
TEST_F(SkeletonBuiltins, AttachmentsFromSpritesAndBySlot) {
  CInstance* hero = Hero();
  EXPECT_EQ(Text(F_SkeletonAttachmentGet, {Str("hand")}, hero), "glove");
  // -1 in place of a name empties the slot, and the attachment then reads as an empty text.
  EXPECT_EQ(Real(F_SkeletonAttachmentSet, {Str("hand"), Num(-1)}, hero), 1);
  EXPECT_EQ(Text(F_SkeletonAttachmentGet, {Str("hand")}, hero), "");
  EXPECT_EQ(Real(F_SkeletonAttachmentSet, {Str("hand"), Str("ring")}, hero), 1);  // only the gold skin has it
  EXPECT_EQ(Text(F_SkeletonAttachmentGet, {Str("hand")}, hero), "ring");
  EXPECT_EQ(Text(F_SkeletonAttachmentGet, {Str("nosuch")}, hero), "");

  // A sprite makes its own attachment once, at its origin, then is reused.
  EXPECT_EQ(Real(F_SkeletonAttachmentSet, {Str("hand"), Ref(kRefSprite, pinSprite)}, hero), 1);
  EXPECT_EQ(Text(F_SkeletonAttachmentGet, {Str("hand")}, hero), "pin");
  skel::Skeleton& sk = *Skeleton_SpriteSkeleton(hero)->Skeleton();
  ASSERT_EQ(sk.customAttachments.size(), 1u);
  // The raw pointer survives growth of the list, because the entry holds the attachment through a
  // smart pointer; it is used again at the end, after badge has come and gone.
  auto* pin = sk.customAttachments[0].attachment.get();
  EXPECT_EQ(pin->x, 4);
  EXPECT_EQ(pin->y, 2);
  // Using the same sprite on a second slot finds the attachment by the sprite's name, and the list
  // stays at one entry.
  EXPECT_EQ(Real(F_SkeletonAttachmentSet, {Str("body"), Ref(kRefSprite, pinSprite)}, hero), 1);
  EXPECT_EQ(sk.customAttachments.size(), 1u);
  EXPECT_EQ(Real(F_SkeletonAttachmentExists, {Str("pin")}, hero), 1);

  // Frame 5 of three is frame 2, trimmed: its size, its offset less the
  // target position, and a warning.
  EXPECT_EQ(Real(F_SkeletonAttachmentCreateColour,
                 {Str("badge"), Ref(kRefSprite, pinSprite), Num(5), Num(10), Num(20), Num(2), Num(1), Num(45),
                  Num(0xFF0000), Num(3)},
                 hero),
            1);
  auto* badge = sk.customAttachments[1].attachment.get();
  EXPECT_EQ(badge->width, 6);
  EXPECT_EQ(badge->height, 4);
  // The trim offset is taken from the given position: 10 - 1 = 9 and 20 - 2 = 18. The scale of 2
  // does not enter into it.
  EXPECT_EQ(badge->x, 9);
  EXPECT_EQ(badge->y, 18);
  EXPECT_EQ(badge->scaleX, 2);
  EXPECT_EQ(badge->rotation, 45);
  // Colours hold red in the low byte, so 0xFF0000 is pure blue.
  EXPECT_FLOAT_EQ(badge->color.b, 1);
  EXPECT_FLOAT_EQ(badge->color.r, 0);
  EXPECT_FLOAT_EQ(badge->color.a, 1);  // clamped
  // The texture coordinates follow the trimmed area on the 32 x 8 page: 16 / 32 and 4 / 8 for the
  // corner, (16 + 6) / 32 for the right edge.
  EXPECT_FLOAT_EQ(badge->region->u, 0.5f);
  EXPECT_FLOAT_EQ(badge->region->v, 0.5f);
  EXPECT_FLOAT_EQ(badge->region->u2, 22 / 32.0f);
  EXPECT_TRUE(debug.Has("WARNING: Sprite 'pin' is cropped"));
  const skel::AtlasPage& page = *badge->region->ownPage;
  EXPECT_GE(SkeletonCustomPage_Texture(page), 0);

  // The same name again is an error; replacing moves every slot showing it.
  Real(F_SkeletonAttachmentSet, {Str("hand"), Str("badge")}, hero);
  // A second slot shows badge, so that the replacement has more than one slot to update.
  Real(F_SkeletonAttachmentSet, {Str("tint"), Str("badge")}, hero);
  auto raised = RaisedDuring([&] {
    EXPECT_EQ(Real(F_SkeletonAttachmentCreate,
                   {Str("badge"), Ref(kRefSprite, pinSprite), Num(0), Num(0), Num(0), Num(1), Num(1), Num(0)}, hero),
              -1);
  });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], "Custom attachment with name 'badge' already exists");
  EXPECT_EQ(Real(F_SkeletonAttachmentReplace,
                 {Str("badge"), Ref(kRefSprite, pinSprite), Num(0), Num(0), Num(0), Num(1), Num(1), Num(0)}, hero),
            1);
  // The replacement keeps its place at index 1 but is fetched anew; badge is not read after the
  // replace. Its width is 8 because frame 0 is untrimmed.
  auto* replaced = sk.customAttachments[1].attachment.get();
  EXPECT_EQ(replaced->width, 8);
  EXPECT_EQ(sk.FindSlot("hand")->attachment, replaced);
  EXPECT_EQ(sk.FindSlot("tint")->attachment, replaced);

  // Refusals: a frame below 0, no sprite, a sprite that is not a bitmap.
  EXPECT_EQ(Real(F_SkeletonAttachmentCreate,
                 {Str("x"), Ref(kRefSprite, pinSprite), Num(-1), Num(0), Num(0), Num(1), Num(1), Num(0)}, hero),
            -1);
  EXPECT_EQ(Real(F_SkeletonAttachmentCreate, {Str("x"), Num(999), Num(0), Num(0), Num(0), Num(1), Num(1), Num(0)},
                 hero),
            -1);
  EXPECT_EQ(Real(F_SkeletonAttachmentCreate,
                 {Str("x"), Ref(kRefSprite, skelSprite), Num(0), Num(0), Num(0), Num(1), Num(1), Num(0)}, hero),
            -1);
  EXPECT_TRUE(release.Has("ERROR: Sprite 'hero' is not valid for use as an attachment (must be a bitmap)"));

  // Destroying clears the slots; a second destroy only logs.
  Real(F_SkeletonAttachmentDestroy, {Str("badge")}, hero);
  EXPECT_EQ(Text(F_SkeletonAttachmentGet, {Str("hand")}, hero), "");
  EXPECT_EQ(Real(F_SkeletonAttachmentExists, {Str("badge")}, hero), 0);
  Real(F_SkeletonAttachmentDestroy, {Str("badge")}, hero);
  EXPECT_TRUE(debug.Has("skeleton_attachment_destroy: Attempted to destroy non-existant attachment 'badge'"));

  // A deleted sprite's attachment draws nothing rather than a reused texture.
  const skel::AtlasPage& pinPage = *pin->region->ownPage;
  // The texture is looked up through the sprite at the time of the call, so the same page gives a
  // texture now and -1 once the sprite is gone.
  EXPECT_GE(SkeletonCustomPage_Texture(pinPage), 0);
  // The frames belong to the fixture, so the list is emptied before the delete here as well.
  Sprite_Get(pinSprite)->m_tpes.clear();
  Sprite_Delete(pinSprite);
  EXPECT_EQ(SkeletonCustomPage_Texture(pinPage), -1);
}

TEST_F(SkeletonBuiltins, SlotsBonesAndBounds) {
  CInstance* hero = Hero();
  // The words are alpha, blue, green, red from the top byte down: 4278255360 is 0xFF00FF00, opaque
  // green. A slot without a colour and an unknown slot both read as opaque white, 0xFFFFFFFF.
  struct Colour {
    const char* slot;
    double word;
  } colours[] = {{"tint", 4278255360.0}, {"body", 4294967295.0}, {"nosuch", 4294967295.0}};
  for (const Colour& c : colours) EXPECT_EQ(Real(F_SkeletonSlotColourGet, {Str(c.slot)}, hero), c.word) << c.slot;
  EXPECT_EQ(Real(F_SkeletonSlotColourSet, {Str("tint"), Num(0x0000FF), Num(0.5)}, hero), 1);
  // 0xFF0000FF: the top byte stays FF although alpha was set to 0.5. The alpha has to be read with
  // its own routine.
  EXPECT_EQ(Real(F_SkeletonSlotColourGet, {Str("tint")}, hero), 4278190335.0);
  EXPECT_EQ(Real(F_SkeletonSlotAlphaGet, {Str("tint")}, hero), 0.5);
  EXPECT_EQ(Real(F_SkeletonSlotAlphaGet, {Str("nosuch")}, hero), 1);

  const int32_t map = DsMap_Create();
  EXPECT_EQ(Real(F_SkeletonBoneDataGet, {Str("arm"), Num(map)}, hero), 1);
  EXPECT_EQ(MapReal(map, "x"), 3);
  EXPECT_EQ(MapReal(map, "length"), 5);
  EXPECT_EQ(Real(F_SkeletonBoneDataGet, {Str("nosuch"), Num(map)}, hero), 0);
  EXPECT_EQ(Real(F_SkeletonBoneDataGet, {Str("arm"), Num(map + 100)}, hero), 0);

  // The state: with the world position unchanged a new local x is taken.
  CSkeletonInstance* inst = Skeleton_SpriteSkeleton(hero);
  // Brings the bones' world positions up to date before they are read. The arm lies 3 to the right
  // of the root, which stands at the instance: 100 + 3 = 103.
  inst->Skeleton()->UpdateWorldTransform();
  EXPECT_EQ(Real(F_SkeletonBoneStateGet, {Str("arm"), Num(map)}, hero), 1);
  EXPECT_NEAR(MapReal(map, "worldX"), 103, 1e-4);
  EXPECT_NEAR(MapReal(map, "worldY"), 50, 1e-4);
  // Emptied so that the map holds just the keys given below, not those left by the state read.
  DsMap_Get(map)->Clear();
  // Off by 0.005 from the real 103: a difference this small still counts as unchanged, so the x of
  // 7 is used.
  DsMap_AddReal(map, "worldX", 103.005);
  DsMap_AddReal(map, "worldY", 50);
  DsMap_AddReal(map, "x", 7);
  EXPECT_EQ(Real(F_SkeletonBoneStateSet, {Str("arm"), Num(map)}, hero), 1);
  EXPECT_EQ(inst->Skeleton()->FindBone("arm")->x, 7);
  // A new world position is turned back into the parent's space.
  CDS_Map* m = DsMap_Get(map);
  m->Clear();
  // The point is level with the root in x and 10 below it on screen, which gives a local position
  // of (0, -10).
  DsMap_AddReal(map, "worldX", 100);
  DsMap_AddReal(map, "worldY", 60);
  Real(F_SkeletonBoneStateSet, {Str("arm"), Num(map)}, hero);
  EXPECT_NEAR(inst->Skeleton()->FindBone("arm")->x, 0, 1e-4);
  EXPECT_NEAR(inst->Skeleton()->FindBone("arm")->y, -10, 1e-4);  // y up in the skeleton

  const int32_t list = DsList_CreateIndex();
  EXPECT_EQ(Real(F_SkeletonSlotDataInstance, {Num(list)}, hero), 1);
  ASSERT_EQ(DsList_Get(list)->Size(), 3);
  RValue first{};
  // The list holds one map per slot, in slot order, and each item is that map's index. Item 1 is
  // hand.
  ASSERT_TRUE(DsMap_FindValue(int32_t(DsList_Get(list)->GetItem(1)->real), "attachment", &first));
  EXPECT_STREQ(RValue_GetStringOrEmpty(&first), "glove");
  RValue_Free(&first);

  hero->image_index = 0;
  Real(F_SkeletonAnimationGetFrame, {Num(0)}, hero);  // poses and fills the bounds
  inst->UpdateBounds();
  EXPECT_EQ(Real(F_SkeletonGetNumBounds, {}, hero), 1);
  auto bounds = Items(F_SkeletonGetBounds, {Num(0)}, hero);
  // Vertex count, name, then x and y for each of the four vertices: 2 + 4 * 2 = 10.
  ASSERT_EQ(bounds.size(), 10u);
  EXPECT_EQ(bounds[0], "4");
  EXPECT_EQ(bounds[1], "'box'");
  EXPECT_EQ(Items(F_SkeletonGetBounds, {Num(5)}, hero), (std::vector<std::string>{"0", "''"}));
  auto box = Items(F_SkeletonGetMinmax, {}, hero);
  ASSERT_EQ(box.size(), 4u);
  // The box runs from 0 to 10 along x, placed at the instance's 100. The glove, 2 to 4, lies
  // inside that range and does not widen it.
  EXPECT_EQ(box[0], "100");
  EXPECT_EQ(box[2], "110");
  EXPECT_EQ(Real(F_SkeletonCollisionDrawSet, {Num(1)}, hero), 1);
  EXPECT_TRUE(inst->DrawCollision());
}

// These routines take the sprite as an argument and are called without an instance. Names come
// back in the order of the JSON, and the list is emptied between calls so that each check sees the
// result of one call.
TEST_F(SkeletonBuiltins, SpriteListsAndTheirErrors) {
  const int32_t list = DsList_CreateIndex();
  Real(F_SkeletonAnimationList, {Ref(kRefSprite, skelSprite), Num(list)}, nullptr);
  EXPECT_EQ(ListTexts(list), (std::vector<std::string>{"walk", "idle", "blink"}));
  DsList_ClearIndex(list);
  Real(F_SkeletonSkinList, {Ref(kRefSprite, skelSprite), Num(list)}, nullptr);
  EXPECT_EQ(ListTexts(list), (std::vector<std::string>{"default", "gold"}));
  DsList_ClearIndex(list);
  Real(F_SkeletonBoneList, {Ref(kRefSprite, skelSprite), Num(list)}, nullptr);
  EXPECT_EQ(ListTexts(list), (std::vector<std::string>{"root", "arm"}));
  DsList_ClearIndex(list);
  Real(F_SkeletonSlotList, {Ref(kRefSprite, skelSprite), Num(list)}, nullptr);
  EXPECT_EQ(ListTexts(list), (std::vector<std::string>{"body", "hand", "tint"}));
  DsList_ClearIndex(list);
  EXPECT_EQ(Real(F_SkeletonSlotData, {Ref(kRefSprite, skelSprite), Num(list)}, nullptr), 1);
  ASSERT_EQ(DsList_Get(list)->Size(), 3);
  RValue attachment{};
  ASSERT_TRUE(DsMap_FindValue(int32_t(DsList_Get(list)->GetItem(2)->real), "attachment", &attachment));
  // The slot data names a missing attachment "(none)", unlike the attachment query on an instance,
  // which gives an empty text.
  EXPECT_STREQ(RValue_GetStringOrEmpty(&attachment), "(none)");
  RValue_Free(&attachment);

  // The first four rows have a good list and a sprite without a skeleton: a bitmap, an unused
  // index or -1. The last has a good sprite and a missing list, so each check is reached by
  // itself.
  struct Bad {
    BuiltinRoutine routine;
    int32_t sprite;
    int32_t list;
    const char* message;
  } bad[] = {
      {F_SkeletonAnimationList, pinSprite, list, "skeleton_animation_list: Sprite is not a Skeleton"},
      {F_SkeletonSkinList, 999, list, "skeleton_skin_list: Sprite is not a Skeleton"},
      {F_SkeletonBoneList, -1, list, "skeleton_bone_list: Sprite is not a Skeleton"},
      {F_SkeletonSlotData, pinSprite, list, "skeleton_slot_map: Sprite is not a Skeleton"},
      {F_SkeletonSlotList, skelSprite, list + 50, "Data structure with index does not exist."},
  };
  for (const Bad& b : bad) {
    auto raised = RaisedDuring([&] { Real(b.routine, {Num(b.sprite), Num(b.list)}, nullptr); });
    ASSERT_EQ(raised.size(), 1u) << b.message;
    EXPECT_EQ(raised[0], b.message);
  }
}

TEST_F(SkeletonBuiltins, FindSlotListsTheSlotsUnderAPointTopmostFirst) {
  CInstance* hero = Hero();  // at (100, 50); box 0..10 by 0..-4 (y down), glove 2..4 by -1..1
  const int32_t list = DsList_CreateIndex();
  // At angle 0 the box covers x 100 to 110 and y 46 to 50, the glove x 102 to 104 and y 49 to 51.
  // So (103, 49.5) hits both, and (103, 50.5) only the glove. At 90 degrees (108, 48) turns back
  // to (2, 8), below the box.
  struct Case {
    double x, y, angle;
    std::vector<std::string> slots;
  } cases[] = {
      {103, 49.5, 0, {"hand", "body"}},
      {108, 48, 0, {"body"}},
      {103, 50.5, 0, {"hand"}},
      {120, 50, 0, {}},
      {98, 42, 90, {"body"}},  // (8, -2) of the skeleton turned a quarter
      {108, 48, 90, {}},
  };
  for (const Case& c : cases) {
    hero->image_angle = float(c.angle);
    // The result is the number of slots found. The list is not emptied between cases, so the
    // routine itself has to clear out what an earlier search left.
    EXPECT_EQ(Real(F_SkeletonFindSlot, {Num(c.x), Num(c.y), Num(list)}, hero), double(c.slots.size()));
    EXPECT_EQ(ListTexts(list), c.slots) << c.x << "," << c.y << " at " << c.angle;
  }
  auto raised = RaisedDuring([&] { Real(F_SkeletonFindSlot, {Num(0), Num(0), Num(list + 40)}, hero); });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], "Data structure with index does not exist.");
}

// Calls with bad tracks, positions, maps and names must return normally. Several still return 1,
// so the animation name read afterwards is what shows that track 0 was left alone.
TEST_F(SkeletonBuiltins, OddArgumentsNeitherCrashNorChangeAnything) {
  CInstance* hero = Hero();
  EXPECT_EQ(Real(F_SkeletonAnimationSetExt, {Str("idle"), Num(-1)}, hero), 1);
  EXPECT_EQ(Real(F_SkeletonAnimationSetExt, {Str("idle"), Num(1e9)}, hero), 1);
  EXPECT_EQ(Real(F_SkeletonAnimationClear, {Num(-3), Bool(1), Num(2)}, hero), 0);
  // A track with nothing on it gives frame 0, whereas its position is -1.
  EXPECT_EQ(Real(F_SkeletonAnimationGetFrame, {Num(99)}, hero), 0);
  // Neither NaN nor 1e300 has a usable fraction to turn into a frame.
  EXPECT_EQ(Real(F_SkeletonAnimationSetPosition, {Num(0), Num(NAN)}, hero), 0);
  EXPECT_EQ(Real(F_SkeletonAnimationSetPosition, {Num(0), Num(1e300)}, hero), 0);
  EXPECT_EQ(Text(F_SkeletonAnimationGet, {}, hero), "walk");
  EXPECT_EQ(Text(F_SkeletonAnimationGetExt, {Num(-1)}, hero), "");
  // A frame with no pixels makes no attachment.
  pinFrames[1].w = 0;
  // The sprite sees the zero width at once, because its list points at the fixture's own frames.
  EXPECT_EQ(Real(F_SkeletonAttachmentCreate,
                 {Str("flat"), Ref(kRefSprite, pinSprite), Num(1), Num(0), Num(0), Num(1), Num(1), Num(0)}, hero),
            -1);
  EXPECT_TRUE(release.Has("ERROR: Sprite 'pin' is not valid for use as an attachment"));
  EXPECT_EQ(Real(F_SkeletonAttachmentExists, {Str("flat")}, hero), 0);
  // Setting the state from a map that does not exist returns 0, while setting the colour of an
  // unknown slot returns 1 just as for a real one.
  EXPECT_EQ(Real(F_SkeletonBoneStateSet, {Str("root"), Num(-5)}, hero), 0);
  EXPECT_EQ(Real(F_SkeletonSlotColourSet, {Str("nosuch"), Num(0), Num(1)}, hero), 1);
}

}  // namespace
