// texturegroup_add: groups of the run-time kind from buffers (and files),
// sprites cut from a description given as a struct or as JSON text, the
// defaults, message grouping into the sprite's sequence, and damaged
// arguments, which must leave no half-built group behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/console.h"
#include "core/array.h"
#include "core/object_runtime.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "core/struct_builder.h"
#include "corelib/buffer_table.h"
#include "drawing/graphics_builtins.h"
#include "drawing/graphics_texture_builtins.h"
#include "drawing/nine_slice.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "gfx/texture_group.h"
#include "gfx/texture_table.h"
#include "sequences/keyframe_store.h"
#include "sequences/sequence.h"
#include "sequences/sequence_track.h"
#include "sequences/track_keys.h"
#include "support/capture_console.h"
#include "support/test_values.h"

using namespace testvalues;

namespace {

// Drives texturegroup_add with a name, page images and a description, then reads back the group,
// sprites and sequences it built. Add packs the arguments, runs the built-in and returns the
// raised errors, so an empty vector means success, and SpriteOf leads from a group name to a
// sprite. Problems that are logged rather than raised end up in the capturing console. The group,
// sprite, texture and buffer tables are global, so TearDown empties them in that order before it
// puts the old console back.
class TextureGroupAddTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = g_pDebugConsole;
    g_pDebugConsole = &console;
  }
  void TearDown() override {
    // Deleting a group also deletes its sprites and lowers the use counts of its buffers, so the
    // groups go while those tables are still filled.
    for (int32_t i = 0; i < TextureGroup_Count(); i++) TextureGroup_Delete(i);
    TextureGroup_Reset();
    Sprite_FreeAll();
    GR_Texture_FreeAll();
    Buffer_FreeAll();
    g_pDebugConsole = saved;
  }
  // A buffer holding the few bytes of a page image.
  RValue Page() {
    const int32_t b = Buffer_Create(8, 0, 1);
    // The literal is \x89, PNG and four dots, 8 characters, so the copy fills the buffer exactly
    // and leaves out the terminator.
    std::memcpy(Buffer_Get(b)->m_data, "\x89PNG....", 8);
    RValue r = Undef();
    Buffer_SetRef(&r, b);
    return r;
  }
  // texturegroup_add(name, images, data); the errors it raised.
  std::vector<std::string> Add(const char* name, RValue images, RValue data) {
    RValue args[3] = {Str(name), images, data};
    RValue result = Undef();
    auto raised = RaisedDuring([&] { F_TexturegroupAdd(result, nullptr, nullptr, 3, args); });
    // The name and the description are released here, so a test hands them over and does not free
    // them itself.
    RValue_Free(&args[0]);
    RValue_Free(&args[2]);
    return raised;
  }
  CSprite* SpriteOf(const char* group, size_t i) {
    const TextureGroupInfo* g = TextureGroup_FindByName(group, nullptr);
    // Null stands for an unknown group as well as for an index past its sprites, which is why
    // tests assert on the pointer before they read through it.
    return g && i < g->sprites.size() ? Sprite_Get(g->sprites[i]) : nullptr;
  }
  CaptureConsole console;
  tagIConsole* saved = nullptr;
};

TEST_F(TextureGroupAddTest, JsonAndStructDescriptionsBuildTheSameSprite) {
  RValue data = Undef();
  {
    // Built from the inside out: the nine-slice goes into the sprite definition, that into the
    // list of sprites, and the list into the top struct. The block ends the builders before data
    // is used.
    StructBuilder top(&data);
    RValue sprites = Undef();
    StructBuilder list(&sprites);
    RValue hero = Undef();
    StructBuilder def(&hero);
    def.Real("width", 16);
    def.Real("height", 8);
    def.Real("xoffset", 3);
    def.Real("frame_speed", 12);
    def.Bool("rotated_bounds", true);
    RValue nine = Undef();
    StructBuilder n(&nine);
    n.Real("left", 2);
    n.Real("tilemode_centre", 1);
    def.Add("nineslice", &nine);
    list.Add("hero", &hero);
    top.Add("sprites", &sprites);
  }
  ASSERT_TRUE(Add("fromstruct", Page(), data).empty());
  ASSERT_TRUE(Add("fromjson", Page(),
                  Str(R"({"sprites": {"hero2": {"width": 16, "height": 8, "xoffset": 3, "frame_speed": 12,
                          "rotated_bounds": true, "nineslice": {"left": 2, "tilemode_centre": 1}}}})"))
                  .empty());
  // Both groups are alive at once and must pass the same checks, so a difference between the
  // struct and the JSON route shows up under the group's name.
  for (const char* group : {"fromstruct", "fromjson"}) {
    SCOPED_TRACE(group);
    const CSprite* s = SpriteOf(group, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->m_width, 16);
    EXPECT_EQ(s->m_height, 8);
    EXPECT_EQ(s->m_xorigin, 3);
    EXPECT_EQ(s->m_playbackSpeed, 12.0f);
    EXPECT_EQ(s->m_collisionKind, uint32_t(COLLISION_ROTATED_RECT));
    EXPECT_EQ(s->m_bbox.right, 15.0f);  // width - 1
    EXPECT_EQ(s->m_bbox.bottom, 7.0f);
    ASSERT_TRUE(s->m_nineSlice);
    // The description never mentions enabled; giving a nineslice struct is enough to switch it on.
    EXPECT_TRUE(s->m_nineSlice->enabled);
    EXPECT_EQ(s->m_nineSlice->left, 2);
    // The centre's tile mode is element 4 of the array.
    EXPECT_EQ(s->m_nineSlice->tileMode[4], 1);
  }
  // The second call makes a sprite of its own and does not replace the first one.
  EXPECT_NE(SpriteOf("fromjson", 0)->m_index, SpriteOf("fromstruct", 0)->m_index);
  const TextureGroupInfo* g = TextureGroup_FindByName("fromjson", nullptr);
  EXPECT_EQ(g->loadType, kTextureGroupRunTime);
  ASSERT_EQ(g->textures.size(), 1u);
  // GR_Texture_Exists returns the texture's record, not a bool, so its fields can be read
  // directly.
  EXPECT_EQ(GR_Texture_Exists(g->textures[0])->pageNumber, -2);
  EXPECT_EQ(Sprite_Find("hero2"), g->sprites[0]);
}

TEST_F(TextureGroupAddTest, FramesTakeSpriteSizedDefaultsAndBoxesAreOrdered) {
  RValue pages = Undef();
  {
    // Two pages: "tp" picks the second; a "tp" outside the pages takes page 0.
    RValue a = Page(), b = Page();
    // pages starts out undefined and becomes an array when its first element is set.
    Array_SetElement(&pages, &a, nullptr, 0);
    Array_SetElement(&pages, &b, nullptr, 1);
  }
  ASSERT_TRUE(Add("frames", pages,
                  Str(R"({"sprites": {"walk": {"width": 10, "height": 6, "bbox_left": 8, "bbox_right": 2,
                          "frames": [{"x": 4, "y": 5}, {"tp": 1, "w": 3, "crop_height": 70000}, {"tp": 9}, 7]}}})"))
                  .empty());
  const TextureGroupInfo* g = TextureGroup_FindByName("frames", nullptr);
  const CSprite* s = SpriteOf("frames", 0);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->m_numFrames, 3);  // the element that is not a struct is skipped
  // The description gives left 8 and right 2, so the edges are swapped. The bottom edge is not
  // given and becomes height 6 less 1, which is 5.
  EXPECT_EQ(s->m_bbox.left, 2.0f);
  EXPECT_EQ(s->m_bbox.right, 8.0f);
  EXPECT_EQ(s->m_bbox.bottom, 5.0f);
  const TPE* f0 = s->FrameTPE(0);
  EXPECT_EQ(f0->x, 4);
  EXPECT_EQ(f0->y, 5);
  // Frame 0 names only x and y, so its size, crop size and original size all fall back to the
  // sprite's 10 x 6.
  EXPECT_EQ(f0->w, 10);
  EXPECT_EQ(f0->h, 6);
  EXPECT_EQ(f0->CropWidth, 10);
  EXPECT_EQ(f0->ow, 10);
  EXPECT_EQ(f0->oh, 6);
  EXPECT_EQ(TPE_Texture(f0), g->textures[0]);
  EXPECT_EQ(TPE_Texture(s->FrameTPE(1)), g->textures[1]);
  EXPECT_EQ(s->FrameTPE(1)->w, 3);
  EXPECT_EQ(s->FrameTPE(1)->CropHeight, 32767);  // clamped, logged
  EXPECT_EQ(TPE_Texture(s->FrameTPE(2)), g->textures[0]);
  // An out-of-range number and a bad page index are only logged: Add raised nothing above, and
  // both frames were still made.
  EXPECT_TRUE(console.Has("crop_height 70000"));
  EXPECT_TRUE(console.Has("frame tp 9 for sprite \"walk\""));
}

// The box's far edges default to the size less one, which the lowest int
// size does not have as an int: the box runs from there to 0.
TEST_F(TextureGroupAddTest, DefaultBoxEdgesOfTheLowestSizeDoNotWrap) {
  RValue pages = Undef();
  RValue a = Page();
  Array_SetElement(&pages, &a, nullptr, 0);
  ASSERT_TRUE(Add("lowest", pages,
                  Str(R"({"sprites": {"flat": {"width": -2147483648, "height": -2147483648, "frames": [{}]}}})"))
                  .empty());
  const CSprite* s = SpriteOf("lowest", 0);
  ASSERT_NE(s, nullptr);
  // The left edge defaults to 0 and the right one to the size less one, so ordering swaps them. A
  // float cannot hold -2147483649 exactly and rounds it to -2147483648; what the check catches is
  // an int subtraction that wraps to 2147483647, which has the opposite sign.
  EXPECT_EQ(s->m_bbox.left, -2147483649.0f);
  EXPECT_EQ(s->m_bbox.right, 0.0f);
  EXPECT_EQ(s->m_bbox.top, -2147483649.0f);
  EXPECT_EQ(s->m_bbox.bottom, 0.0f);
}

TEST_F(TextureGroupAddTest, MessagesAndFrameInfoMakeTheSpritesSequence) {
  ASSERT_TRUE(Add("timed", Page(),
                  Str(R"({"sprites": {
                     "plain": {"width": 4, "height": 4, "frames": [{}, {}]},
                     "talk": {"width": 4, "height": 4, "frame_speed": 15, "frames": [{}, {}, {}],
                       "messages": [{"frame": 3, "message": "a"}, {"frame": 3, "message": "b"},
                                    {"frame": 5, "message": "c"}]},
                     "odd": {"width": 4, "height": 4, "messages": [{"frame": NaN, "message": "n"}]},
                     "timed": {"width": 4, "height": 4, "frames": [{}, {}],
                       "frame_info": [{"frame": 0, "duration": 4, "image_index": 1},
                                      {"frame": 4, "duration": 2, "image_index": 0}]}}})"))
                  .empty());
  // A frame that equals nothing still makes its key.
  EXPECT_EQ(Sprite_Get(Sprite_Find("odd"))->m_sequence->messageEvents->keyframes.size(), 1u);
  const CSprite* plain = Sprite_Get(Sprite_Find("plain"));
  // Several frames alone do not call for a sequence; the other sprites here get theirs from
  // messages or frame_info.
  EXPECT_EQ(plain->m_sequence, nullptr);

  const CSequence* talk = Sprite_Get(Sprite_Find("talk"))->m_sequence;
  ASSERT_NE(talk, nullptr);
  // The length is the number of frames, 3, even though one message sits at frame 5.
  EXPECT_EQ(talk->length, 3.0f);
  EXPECT_EQ(talk->playbackSpeed, 15.0f);
  // Three messages make two keys, because a and b share frame 3 and c stands alone at 5.
  ASSERT_EQ(talk->messageEvents->keyframes.size(), 2u);
  const Keyframe* at3 = talk->messageEvents->keyframes[0];
  EXPECT_EQ(at3->frame, 3.0f);
  // The cast is unchecked and relies on message keyframes holding CMessageEventKey in channel 0. A
  // missing channel makes at() throw, which fails the test.
  const auto* both = static_cast<const CMessageEventKey*>(at3->channels.at(0));
  ASSERT_EQ(both->events.size(), 2u);
  // Messages on one frame keep the order of the description.
  EXPECT_EQ(*both->events[0], "a");
  EXPECT_EQ(*both->events[1], "b");
  EXPECT_EQ(talk->messageEvents->keyframes[1]->frame, 5.0f);
  // Without frame info: one frame key per frame.
  ASSERT_NE(talk->firstTrack, nullptr);
  EXPECT_EQ(talk->firstTrack->type, kTrackSpriteFrames);
  EXPECT_EQ(talk->firstTrack->GetKeyframeStore()->keyframes.size(), 3u);

  const CSequence* timed = Sprite_Get(Sprite_Find("timed"))->m_sequence;
  ASSERT_NE(timed, nullptr);
  const CKeyFrameStore* store = timed->firstTrack->GetKeyframeStore();
  ASSERT_EQ(store->keyframes.size(), 2u);
  // With frame_info, the key's length is the given duration and its image is the given
  // image_index, so image 1 is shown first. The second key starts at frame 4, where the first one
  // ends (0 + 4).
  EXPECT_EQ(store->keyframes[0]->length, 4.0f);
  EXPECT_EQ(static_cast<const CSpriteFramesTrackKey*>(store->keyframes[0]->channels.at(0))->imageIndex, 1);
  EXPECT_EQ(store->keyframes[1]->frame, 4.0f);
}

TEST_F(TextureGroupAddTest, DamagedArgumentsRaiseAndTakeNoSlot) {
  // gone still names this buffer after it is freed below. Were it freed before the cases are
  // built, a Page() call might be given the same index and make the reference valid again.
  const int32_t deleted = Buffer_Create(4, 0, 1);
  RValue gone = Undef();
  Buffer_SetRef(&gone, deleted);
  struct Case {
    const char* what;
    RValue images;
    RValue data;
    const char* error;  // the start of the raised text
  };
  // The reference cases separate a freed index, an index never handed out and a wrong kind. The
  // last uses a low index that may well name a buffer, so the kind has to be checked along with
  // the index.
  const Case cases[] = {
      {"deleted buffer", gone, Str(R"({"sprites": {}})"), "invalid buffer reference"},
      {"no such buffer", Ref(kRefBuffer, 999), Str(R"({"sprites": {}})"), "invalid buffer reference"},
      {"other reference kind", Ref(kRefVertexBuffer, 0), Str(R"({"sprites": {}})"), "invalid buffer reference"},
      {"missing file", Str("nowhere/page.png"), Str(R"({"sprites": {}})"), "unable to find texture nowhere/page.png"},
      {"cut json", Page(), Str(R"({"sprites": {"a": )"), "json parsing error - "},
      {"not json", Page(), Str("sprites = 1"), "json parsing error - "},
  };
  Buffer_Free(deleted);  // after the other cases took their buffers
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case uses the same name, so a group left behind by one would make the next fail with a
    // different error.
    auto raised = Add("broken", c.images, c.data);
    ASSERT_EQ(raised.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // rest of the text open.
    EXPECT_EQ(raised[0].rfind(c.error, 0), 0u) << raised[0];
    EXPECT_EQ(TextureGroup_FindByName("broken", nullptr), nullptr);
    EXPECT_EQ(TextureGroup_LiveCount(), 0);
  }
  // The same name with good arguments is not "already exists".
  EXPECT_TRUE(Add("broken", Page(), Str(R"({"sprites": {}})")).empty());
  // Names are compared without regard to case, so BROKEN clashes with the live group broken, while
  // the message quotes the name as it was passed.
  auto again = Add("BROKEN", Page(), Str(R"({"sprites": {}})"));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], "texturegroup_add(): error - texture group with name \"BROKEN\" already exists\n");
  EXPECT_EQ(TextureGroup_LiveCount(), 1);
}

TEST_F(TextureGroupAddTest, BadDescriptionItemsAreLoggedAndSkipped) {
  auto raised = Add("odd", Page(),
                    Str(R"({"sprite": 1, "sprites": {"notstruct": 5,
                           "ok": {"width": 2, "height": 2, "colour": 3, "frames": 4, "nineslice": [],
                                  "messages": [{"frame": 0, "text": "x"}], "collision_mask": [255, 255],
                                  "frame_info": 1}}})"));
  // The misspelt top-level key is raised after the rest was built.
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], "unknown texture group style key sprite");
  const TextureGroupInfo* g = TextureGroup_FindByName("odd", nullptr);
  ASSERT_NE(g, nullptr);
  // The definition that is not a struct is dropped, but ok is kept in spite of its bad entries:
  // each of those is skipped on its own.
  ASSERT_EQ(g->sprites.size(), 1u);
  EXPECT_STREQ(Sprite_GetName(g->sprites[0]), "ok");
  for (const char* line : {"sprite definition for \"notstruct\" must be a struct",
                           "unknown sprite definition key \"colour\" for sprite \"ok\"",
                           "sprite \"ok\" frames entry should be an array",
                           "sprite \"ok\" nineslice entry should be a struct",
                           "unknown broadcast message definition key \"text\" for sprite \"ok\"",
                           "sprite \"ok\" frame_info entry should be an array"})
    EXPECT_TRUE(console.Has(line)) << line;
  const CSprite* s = Sprite_Get(g->sprites[0]);
  // A flat array of numbers counts as one mask of two bytes, not as two masks.
  ASSERT_EQ(s->m_masks.size(), 1u);
  EXPECT_EQ(s->m_masks[0], (std::vector<uint8_t>{255, 255}));
}

TEST_F(TextureGroupAddTest, DeletingTheGroupDeletesItsSpritesAndFreesTheSlot) {
  ASSERT_TRUE(Add("level", Page(), Str(R"({"sprites": {"tree": {"width": 2, "height": 2}}})")).empty());
  int32_t id = -1;
  const TextureGroupInfo* g = TextureGroup_FindByName("level", &id);
  // The indices are copied out now because g must not be read once the group is deleted.
  const int32_t tree = g->sprites[0];
  const int32_t buffer = g->buffers[0].index;
  // The group holds one use of its page buffer. Deleting it brings the count back to 0 but leaves
  // the buffer itself in the table, as the later Buffer_Get relies on.
  EXPECT_EQ(Buffer_Get(buffer)->m_userCount, 1);
  RValue name = Str("level");
  RValue result = Undef();
  F_TexturegroupDelete(result, nullptr, nullptr, 1, &name);
  RValue_Free(&name);
  EXPECT_TRUE(result.real != 0);
  EXPECT_FALSE(Sprite_Exists(tree));
  EXPECT_EQ(Buffer_Get(buffer)->m_userCount, 0);
  ASSERT_TRUE(Add("level2", Page(), Str(R"({"sprites": {}})")).empty());
  int32_t again = -1;
  TextureGroup_FindByName("level2", &again);
  // The freed slot is handed out again, so an id kept from before a deletion can come to name
  // another group.
  EXPECT_EQ(again, id);
}

}  // namespace
