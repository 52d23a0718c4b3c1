// The sprite built-ins of the resource table and the sprite queries: hulls
// worked by hand, alpha taken from another sprite, box and mask changes,
// deletion rules, the multi flush walk and the saved strip read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/console.h"
#include "core/array.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "drawing/graphics_builtins.h"
#include "drawing/graphics_values.h"
#include "drawing/resource_builtins.h"
#include "drawing/sprite.h"
#include "drawing/sprite_query.h"
#include "drawing/sprite_table.h"
#include "gfx/image_decode.h"
#include "gfx/image_fixtures.h"
#include "io/load_save.h"
#include "sprite_fixture.h"
#include "support/capture_console.h"
#include "support/test_values.h"

using namespace testvalues;

namespace {

using Pixel = std::array<uint8_t, 4>;

// A strip of `frames` frames of w x h, pixel (frame, x, y) from `at`.
template <typename F>
int32_t AddSprite(int w, int h, int frames, F at) {
  // Each row holds line y of frame 0, then of frame 1 and so on, so the frames lie side by side in
  // one image. A 12 x 10 sprite of 3 frames becomes a PNG 36 pixels wide and 10 high, which
  // Sprite_Add splits again by the frame count.
  std::vector<std::vector<uint8_t>> rows(static_cast<size_t>(h));
  for (int y = 0; y < h; y++)
    for (int f = 0; f < frames; f++)
      for (int x = 0; x < w; x++) {
        const Pixel p = at(f, x, y);
        rows[size_t(y)].insert(rows[size_t(y)].end(), p.begin(), p.end());
      }
  const std::vector<uint8_t> png = fixture::Png(w * frames, h, rows, fixture::PngOptions{});
  std::vector<char> text(size_t(Base64_EncodedBufferSize(int64_t(png.size()))));
  EXPECT_TRUE(base64_encode(png.data(), int64_t(png.size()), text.data(), int64_t(text.size())));
  // text.data() is appended as a C string, so this relies on the encoder writing a closing zero
  // inside the buffer it sized.
  const std::string uri = std::string("data:image/png;base64,") + text.data();
  return Sprite_Add(uri.c_str(), frames, true, false, false, 0, 0);
}

// The arguments are freed here once the routine returns, so tests don't free what they pass in.
// The result starts undefined and belongs to the caller, who frees an array either directly or
// through Reals.
RValue Call(BuiltinRoutine routine, std::vector<RValue> args) {
  RValue result = Undef();
  routine(result, nullptr, nullptr, int(args.size()), args.data());
  for (RValue& a : args) RValue_Free(&a);
  return result;
}

// Uses up the array: it is freed before returning, so the caller may assign to its variable again
// but not read it. Elements are read as reals with no check of their kind.
std::vector<double> Reals(RValue& array) {
  std::vector<double> out;
  for (int32_t i = 0; i < RValue_GetArrayLength(&array); i++) out.push_back(array.arr->items[i].real);
  RValue_Free(&array);
  return out;
}

RValue SpriteRef(int32_t index) { return Ref(kRefSprite, index); }

// The sprite table is global, so it is reset before each test. Tests count on that for their
// indices: the data file sprite is expected at 0, and the flush message names sprite id 1. The
// decoders are registered first because AddSprite loads its pixels from a PNG.
class SpriteResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Image_RegisterDecoders();
    Sprite_Reset();
  }
  void TearDown() override { Sprite_FreeAll(); }
};

// Opaque pixels fill (2, 3)..(9, 7) of a 12 x 10 frame.
Pixel RectPixel(int, int x, int y) {
  const bool in = x >= 2 && x <= 9 && y >= 3 && y <= 7;
  return Pixel{255, 255, 255, uint8_t(in ? 255 : 0)};
}

TEST_F(SpriteResourceTest, ConvexHullOfARectangleAndItsReduction) {
  const int32_t s = AddSprite(12, 10, 3, RectPixel);
  ASSERT_GE(s, 0);
  using V = std::vector<float>;
  // Points are flat x, y pairs on inclusive pixel coordinates, so the right edge is 9, not 10.
  // Both vertical edges are 4 long and both horizontal ones 7; in the reduction to 3 points that
  // follows, the tie goes to the edge listed first, whose midpoint is y = (7 + 3) / 2 = 5.
  EXPECT_EQ(Sprite_GetConvexHull(s, -1, 0), (V{9, 7, 9, 3, 2, 3, 2, 7}));
  // The vertical edge (9,7)-(9,3) is the shortest: its midpoint replaces it.
  EXPECT_EQ(Sprite_GetConvexHull(s, 3, 0), (V{9, 5, 2, 3, 2, 7}));
  EXPECT_EQ(Sprite_GetConvexHull(s, -1, 3), V{});  // frame outside 0..count-1
  EXPECT_EQ(Sprite_GetConvexHull(s, -1, -1), V{});
  // Only the type tag changes, and it is put back below because the built-in calls use the same
  // sprite.
  Sprite_Get(s)->m_type = SPRITE_SWF;
  EXPECT_EQ(Sprite_GetConvexHull(s, -1, 0), V{});
  Sprite_Get(s)->m_type = SPRITE_BITMAP;

  // An undefined point limit acts like -1, meaning no reduction. Frame 2 is the last valid one of
  // the three.
  RValue hull = Call(F_SpriteGetConvexHull, {SpriteRef(s), Undef(), Num(2)});
  EXPECT_EQ(Reals(hull), (std::vector<double>{9, 7, 9, 3, 2, 3, 2, 7}));
  // An unknown sprite gives an empty array, not undefined, so a script can still take its length.
  hull = Call(F_SpriteGetConvexHull, {Num(999)});
  EXPECT_EQ(RValue_GetArrayLength(&hull), 0);
  RValue_Free(&hull);
  auto raised = RaisedDuring([] { Call(F_SpriteGetConvexHull, {}); });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], "sprite_get_convex_hull takes 1,2 or 3 parameters, called with 0\n");
}

TEST_F(SpriteResourceTest, AlphaFromSpriteTakesTheSourceFrameModuloItsCount) {
  // Destination: 3 opaque white frames. Source: frame 0 red, frame 1 white.
  const int32_t dst = AddSprite(2, 2, 3, [](int, int, int) { return Pixel{255, 255, 255, 255}; });
  const int32_t src = AddSprite(2, 2, 2, [](int f, int, int) {
    return f == 0 ? Pixel{255, 0, 0, 255} : Pixel{255, 255, 255, 255};
  });
  ASSERT_GE(src, 0);
  Call(F_SpriteSetAlphaFromSprite, {SpriteRef(dst), SpriteRef(src)});
  const CSprite* d = Sprite_Get(dst);
  ASSERT_EQ(d->m_bitmaps.size(), 3u);
  EXPECT_EQ(d->m_bitmaps[0]->Alpha(1, 1), 85);   // (255 + 0 + 0) / 3
  EXPECT_EQ(d->m_bitmaps[1]->Alpha(1, 1), 255);
  EXPECT_EQ(d->m_bitmaps[2]->Alpha(0, 0), 85);   // frame 2 from source frame 0
  // Byte 1 is the green of the first pixel. The source frame used here is red with green 0, so a
  // copied colour would show up as 0.
  EXPECT_EQ(d->m_bitmaps[2]->Pixels()[1], 255);  // colours stay

  // Only the source becomes a vector sprite, so the message must blame the source and not the
  // destination.
  Sprite_Get(src)->m_type = SPRITE_SVG;
  auto raised = RaisedDuring([&] { Call(F_SpriteSetAlphaFromSprite, {SpriteRef(dst), SpriteRef(src)}); });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0],
            "sprite_set_alpha_from_sprite: not supported with vector sprites - sprite to derive transparency from is a "
            "vector sprite");
}

TEST_F(SpriteResourceTest, BoxChangesFollowTheModeAndMaskRectanglesAreOrdered) {
  const int32_t s = AddSprite(12, 10, 1, RectPixel);
  CSprite* sp = Sprite_Get(s);
  ASSERT_EQ(sp->m_bboxMode, uint32_t(BBOX_AUTOMATIC));
  const float right = sp->m_bbox.right;
  Call(F_SpriteSetBbox, {SpriteRef(s), Num(0), Num(0), Num(4), Num(4)});
  EXPECT_EQ(sp->m_bbox.right, right);  // automatic: unchanged
  // Mode 2 lets the box be set by hand, so the same built-in that had no effect above now takes
  // its values.
  Call(F_SpriteSetBboxMode, {SpriteRef(s), Num(2)});
  Call(F_SpriteSetBbox, {SpriteRef(s), Num(0), Num(1), Num(4), Num(5)});
  EXPECT_EQ(sp->m_bbox.left, 0.0f);
  EXPECT_EQ(sp->m_bbox.bottom, 5.0f);
  RValue bottom = Call(F_SpriteGetBboxBottom, {SpriteRef(s)});
  EXPECT_EQ(bottom.real, 5.0);

  // Top 8 and bottom 2 give the box 2..8; kind 1 is a rectangle, 0/2/3 precise.
  const struct {
    int kind;
    uint32_t collision;
  } kinds[] = {{1, COLLISION_RECTANGLE}, {0, COLLISION_PRECISE}, {2, COLLISION_PRECISE}, {3, COLLISION_PRECISE}};
  for (const auto& k : kinds) {
    // Both pairs are passed in reverse: left 6 with right 1, top 8 with bottom 2. The box must
    // come out as 1..6 by 2..8. Tolerance 300 is more than an alpha byte can hold, and the call
    // must still set kind and box.
    Call(F_SpriteCollisionMask,
         {SpriteRef(s), Num(0), Num(2), Num(6), Num(8), Num(1), Num(2), Num(k.kind), Num(300)});
    EXPECT_EQ(sp->m_collisionKind, k.collision) << k.kind;
    EXPECT_EQ(sp->m_bbox.top, 2.0f);
    EXPECT_EQ(sp->m_bbox.bottom, 8.0f);
    EXPECT_EQ(sp->m_bbox.left, 1.0f);
    EXPECT_EQ(sp->m_bbox.right, 6.0f);
  }
  auto raised = RaisedDuring(
      [&] { Call(F_SpriteCollisionMask, {SpriteRef(s), Num(0), Num(2), Num(0), Num(0), Num(1), Num(1), Num(4), Num(0)}); });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], "sprite_collision_mask: kind cannot be bboxkind_spine for bitmap sprites");

  // The offset may lie outside the frame: -4 is stored as given, not clamped.
  Call(F_SpriteSetOffset, {SpriteRef(s), Num(3), Num(-4)});
  EXPECT_EQ(Call(F_SpriteGetXoffset, {SpriteRef(s)}).real, 3.0);
  EXPECT_EQ(Call(F_SpriteGetYoffset, {SpriteRef(s)}).real, -4.0);
}

TEST_F(SpriteResourceTest, DeleteRefusesDataFileSpritesAndDuplicatesAreDeletable) {
  auto pages = sprite_fixture::Items(1, 4, 4);
  std::vector<uint8_t> image = sprite_fixture::Pack({sprite_fixture::Bitmap("spr_file", 4, 4, 1)}, pages);
  ASSERT_TRUE(Sprite_Load(sprite_fixture::View(image, "SPRT")));
  ASSERT_EQ(Sprite_DataFileCount(), 1);
  EXPECT_EQ(Call(F_SpriteDelete, {SpriteRef(0)}).real, -1.0);
  EXPECT_TRUE(Sprite_Exists(0));
  const int32_t made = AddSprite(2, 2, 1, [](int, int, int) { return Pixel{1, 2, 3, 255}; });
  RValue copy = Call(F_SpriteDuplicate, {SpriteRef(made)});
  ASSERT_EQ(copy.kind, uint32_t(kValueRef));
  EXPECT_EQ(Call(F_SpriteDelete, {copy}).real, 1.0);
  EXPECT_EQ(Call(F_SpriteExists, {Num(999)}).real, 0.0);
  EXPECT_EQ(Call(F_SpriteGetWidth, {Num(999)}).real, -1.0);
  RValue none = Call(F_SpriteCreateFromSurface, {Num(0), Num(0), Num(0), Num(0), Num(4), Num(0), Num(0), Num(0), Num(0)});
  EXPECT_EQ(none.kind, uint32_t(kValueRef));
  // The index sits in the low 32 bits of the reference. A failed creation still returns a
  // reference, with index -1, rather than a plain number.
  EXPECT_EQ(int32_t(uint32_t(uint64_t(none.i64))), -1);
  // Slots 0..made plus the duplicate's make made + 2. Deleting the duplicate did not shrink the
  // count.
  EXPECT_EQ(Sprite_Count(), made + 2);  // no slot was made for it
}

TEST_F(SpriteResourceTest, FlushMultiStopsAtASkeletalSprite) {
  auto solid = [](int, int, int) { return Pixel{9, 9, 9, 255}; };
  const int32_t a = AddSprite(2, 2, 1, solid), b = AddSprite(2, 2, 1, solid);
  // The type says skeletal but no skeleton was loaded, which is the state the walk must report.
  Sprite_Get(b)->m_type = SPRITE_SKELETAL;
  CaptureConsole console;
  tagIConsole* saved = g_pDebugConsole;
  // The global points at a local object from here on, so it is restored before the expectations
  // and before that object goes out of scope.
  g_pDebugConsole = &console;
  RValue list{};
  Array_SetReals(&list, 0, static_cast<const double*>(nullptr));
  // The invalid index comes last on purpose: if the walk went on past the skeletal sprite, a
  // message about 12345 could appear.
  for (RValue v : {SpriteRef(a), SpriteRef(b), Num(12345)}) Array_PushValue(&list, &v);
  RValue result = Call(F_SpriteFlushMulti, {list});
  RValue single = Call(F_SpriteFlush, {SpriteRef(a)});
  RValue notArray = Call(F_SpritePrefetchMulti, {Num(3)});
  g_pDebugConsole = saved;
  EXPECT_EQ(result.real, -1.0);
  EXPECT_TRUE(console.Has("sprite_flush_multi: skeletal sprite does not have skeleton (sprite id 1)\n"));
  EXPECT_FALSE(console.Has("12345"));  // the walk ended at the skeletal sprite
  EXPECT_EQ(single.real, 0.0);
  EXPECT_EQ(notArray.real, -1.0);
  EXPECT_TRUE(console.Has("sprite_prefetch_multi: parameter should be array of sprite indices\n"));
}

TEST_F(SpriteResourceTest, SavedStripReadsBack) {
  // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char dir[] = "/tmp/vdk_sprite_stripXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  FileAllowList_Add(FileAllowList_Write(), dir, true);
  // Green in frame 1 is 0, 100, 200 across x, so a shifted column is noticed. The half alpha shows
  // that transparency survives the round trip.
  const int32_t s = AddSprite(3, 2, 2, [](int f, int x, int) {
    return f == 0 ? Pixel{255, 0, 0, 255} : Pixel{0, uint8_t(x * 100), 255, 128};
  });
  const std::string file = std::string(dir) + "/strip.png";
  Call(F_SpriteSaveStrip, {SpriteRef(s), Str(file.c_str())});
  std::ifstream in(file, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());
  int w = 0, h = 0;
  uint8_t* px = Image_DecodeAny(bytes.data(), int32_t(bytes.size()), &w, &h, true);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(w, 6);
  EXPECT_EQ(h, 2);
  EXPECT_EQ(px[0], 255);                 // frame 0 red
  // Frame 1 starts at column 3, so its x 1 is column 4. Row 1 adds 6 pixels: pixel 10, byte 40.
  const uint8_t* second = px + (4 + 1 * 6) * 4;  // frame 1, x 1, row 1
  EXPECT_EQ(second[1], 100);
  EXPECT_EQ(second[3], 128);
  Image_FreePixels(px);
  // rmdir removes only an empty directory, so the file has to go first.
  std::remove(file.c_str());
  rmdir(dir);
}

}  // namespace
