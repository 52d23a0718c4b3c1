// File fonts, their glyph cache and sprite fonts: loading a Debian face from
// the system font folders, the cache texture's size, cells filled oldest
// first, growth when a taller glyph arrives, reuse inside one frame drawing
// the same picture as a cache large enough for all, sprite-font metrics, and
// the font built-ins around them.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "core/array.h"
#include "core/object.h"
#include "core/ref_kind.h"
#include "core/value_convert.h"
#include "drawing/font.h"
#include "drawing/font_builtins.h"
#include "drawing/sprite.h"
#include "drawing/text_draw.h"
#include "font_fixture.h"
#include "support/test_values.h"

namespace {

using testvalues::Num;
using testvalues::Str;

class FontFileTest : public font_fixture::DeviceTest {
 protected:
  FontFileTest() : DeviceTest(96, 24) {}
  void TearDown() override {
    Font_SetTexturePageSize(1024);
    Font_SetAddAntialias(true);
    DeviceTest::TearDown();
  }
  // A run-time sprite of `frames` frames of w x h, frame j lit in its first j + 1 columns.
  int32_t Sprite(int w, int h, int frames) {
    std::vector<uint8_t> px(size_t(w) * frames * h * 4, 0);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w * frames; x++)
        if (x % w <= x / w) std::memset(&px[(size_t(y) * w * frames + x) * 4], 255, 4);
    int32_t index = Sprite_CreateNew("vdk_spr_glyphs");
    Sprite_Get(index)->LoadFromPixels(px.data(), w * frames, h, frames, COLLISION_PRECISE, false, false, 0, 0, true);
    return index;
  }
  static int32_t RefIndex(const RValue& v) { return int32_t(v.i64 & 0xFFFFFFFF); }
};

}  // namespace

TEST_F(FontFileTest, FileFontFromTheSystemFolder) {
  int32_t index = Font_AddFile("DejaVuSans", 12.0f, true, false, -5, 1000);  // ".ttf" is tried
  ASSERT_GE(index, 0);
  CFontVD* f = Font_Get(index);
  EXPECT_TRUE(f->IsFreeType());
  EXPECT_EQ(f->m_first, 0);
  EXPECT_EQ(f->m_antialias, 3);
  EXPECT_EQ(f->m_faceName, "DejaVuSans");

  // An independent walk of the face: one record per code below 0x10000 plus the space.
  FT_Face face = f->m_cache.face;
  ASSERT_NE(face, nullptr);
  size_t codes = 0, visited = 0;
  FT_ULong largest = 0;
  FT_UInt gi = 0;
  for (FT_ULong c = FT_Get_First_Char(face, &gi); gi; c = FT_Get_Next_Char(face, c, &gi)) {
    visited++;
    if (c < 0x10000) codes++, largest = std::max(largest, c);
  }
  EXPECT_EQ(f->m_glyphs.size(), codes + 1);
  EXPECT_EQ(f->m_last, int32_t(largest));
  EXPECT_EQ(f->GetLineHeight(), int32_t((face->size->metrics.height + 63) >> 6));
  EXPECT_GT(f->GetShift(32), 0);
  EXPECT_EQ(f->GetGlyph('A', false)->x, -1);  // nothing cached before use

  // The cache side: halved from 1024 while it holds more than four cells per character.
  const int64_t cellW = ((face->size->metrics.max_advance + 63) >> 6) + 4;
  const int64_t cellH = ((face->size->metrics.height + 63) >> 6) + 4;
  const int64_t side = f->m_cache.textureW, n = int64_t(visited) + 1;
  EXPECT_LE(side * side / (cellW * cellH), 4 * n);
  if (side < 1024) {
    EXPECT_GT(4 * side * side / (cellW * cellH), 4 * n);
  }

  // font_get_uvs of a file font is the whole texture.
  RValue arg = testvalues::Ref(kRefFont, index), result{};
  F_FontGetUvs(result, nullptr, nullptr, 1, &arg);
  for (int i = 0; i < 4; i++) EXPECT_EQ(RValue_ToReal(Array_ElementAt(&result, i)), i < 2 ? 0.0 : 1.0);
  RValue_Free(&result);

  debug.lines.clear();
  EXPECT_EQ(Font_AddFile("vdk_missing.ttf", 12.0f, false, false, 32, 127), -1);
  EXPECT_TRUE(debug.Has("FreeType :: unable to find font file vdk_missing.ttf"));
  // A name with folder parts never leaves the font folders.
  EXPECT_FALSE(Font_SystemFontExists("../dejavu/DejaVuSans.ttf"));
  EXPECT_FALSE(Font_SystemFontExists("truetype/dejavu/DejaVuSans.ttf"));
  EXPECT_TRUE(Font_SystemFontExists("DejaVuSans.ttf"));

  RValue args[6] = {Str("vdk_missing.ttf"), Num(12), Num(0), Num(0), Num(32), Num(127)};
  F_FontAdd(result, nullptr, nullptr, 6, args);
  EXPECT_EQ(RValue_GetKind(&result), int32_t(kValueRef));
  EXPECT_EQ(RefIndex(result), -1);
  F_FontExists(result, nullptr, nullptr, 1, &result);
  EXPECT_EQ(result.real, 0.0);
  RValue_Free(&args[0]);
}

TEST_F(FontFileTest, CacheFillsOldestFirstAndGrowsForTallerGlyphs) {
  Font_SetTexturePageSize(64);
  int32_t index = Font_AddFile("DejaVuSans.ttf", 10.0f, false, false, 32, 127);
  ASSERT_GE(index, 0);
  CFontVD* f = Font_Get(index);
  GlyphCache& cache = f->m_cache;
  EXPECT_EQ(cache.textureW, 64);
  EXPECT_EQ(cache.slotCount, 0);  // no cells before the first glyph

  FontGlyph* a = f->GetGlyph('a', true);
  ASSERT_GT(cache.slotCount, 1);
  EXPECT_EQ(a->x, cache.pool.back().x);  // a fresh layout fills from its last cell
  EXPECT_EQ(a->y, cache.pool.back().y);
  FontGlyph* c = f->GetGlyph('c', true);
  EXPECT_EQ(c->x, cache.pool[cache.pool.size() - 2].x);
  const int64_t layouts = cache.layouts;
  EXPECT_EQ(f->GetGlyph('a', true), a);  // a hit renders nothing
  EXPECT_EQ(cache.layouts, layouts);

  // A taller glyph lays the cells out again and drops what was cached.
  FontGlyph* tall = f->GetGlyph('|', true);
  EXPECT_GT(cache.layouts, layouts);
  EXPECT_EQ(a->x, -1);
  EXPECT_EQ(c->x, -1);
  EXPECT_GE(tall->x, 0);

  // Filling every cell and one more takes back the oldest.
  const int32_t slots = cache.slotCount;
  std::vector<FontGlyph*> seen{tall};
  for (int32_t k = 0; int32_t(seen.size()) <= slots; k++) seen.push_back(f->GetGlyph('A' + k, true));
  EXPECT_EQ(tall->x, -1);
  EXPECT_GE(seen.back()->x, 0);
  EXPECT_GE(cache.renders, slots + 1);

  // font_cache_glyph gives the cell, and the same cell again in the same frame.
  RValue args[2] = {testvalues::Ref(kRefFont, index), Num('Q')};
  RValue first{}, second{};
  F_FontCacheGlyph(first, nullptr, nullptr, 2, args);
  F_FontCacheGlyph(second, nullptr, nullptr, 2, args);
  ASSERT_EQ(RValue_GetKind(&first), int32_t(kValueStruct));
  EXPECT_EQ(RValue_ToReal(first.obj->FindMember("x")), RValue_ToReal(second.obj->FindMember("x")));
  EXPECT_EQ(RValue_ToReal(first.obj->FindMember("x")), f->GetGlyph('Q', false)->x);
  RValue_Free(&first);
  RValue_Free(&second);
}

TEST_F(FontFileTest, ReusingCellsInOneFrameDrawsWhatALargeCacheDraws) {
  int32_t big = Font_AddFile("DejaVuSans.ttf", 14.0f, false, false, 32, 127);
  Font_SetTexturePageSize(40);
  int32_t small = Font_AddFile("DejaVuSans.ttf", 14.0f, false, false, 32, 127);
  ASSERT_GE(small, 0);
  const char* text = "ABCDEFGH";
  GR_Text_SetFont(big);
  GR_Text_Draw(2, 2, text, -1, -1);
  std::vector<std::string> reference = Picture();
  Clear();
  GR_Text_SetFont(small);
  GR_Text_Draw(2, 2, text, -1, -1);
  ASSERT_LT(Font_Get(small)->m_cache.slotCount, 8);  // the cells were reused while drawing
  EXPECT_EQ(Picture(), reference);
  EXPECT_NE(LitBox()[0], -1);
}

TEST_F(FontFileTest, SpriteFontMetrics) {
  const int32_t spr = Sprite(6, 8, 10);
  CSprite* s = Sprite_Get(spr);
  // Trimmed frames: frame j stored from column j % 3, j % 4 + 2 wide.
  for (int j = 0; j < 10; j++) {
    s->m_ownedTpes[size_t(j)].xoffset = int16_t(j % 3);
    s->m_ownedTpes[size_t(j)].CropWidth = int16_t(j % 4 + 2);
  }
  int32_t prop = Font_AddSprite(spr, 65, true, 1);
  ASSERT_GE(prop, 0);
  CFontVD* f = Font_Get(prop);
  EXPECT_EQ(f->m_glyphs.size(), 11u);  // A..J and an appended space
  EXPECT_EQ(f->m_first, 32);
  EXPECT_EQ(f->m_last, 32 + 11);
  EXPECT_EQ(f->GetGlyph('A', false)->shift, 2 + 1);
  EXPECT_EQ(f->GetGlyph('B', false)->offset, -1);
  EXPECT_EQ(f->GetGlyph('D', false)->shift, 5 + 1);
  EXPECT_EQ(f->GetGlyph(' ', false)->shift, 6);  // the widest glyph's advance
  EXPECT_EQ(f->GetGlyph('C', false)->w, 2);       // the frame
  EXPECT_EQ(f->GetLineHeight(), 8);

  int32_t fixed = Font_AddSprite(spr, 48, false, 2);
  for (const FontGlyph* g : Font_Get(fixed)->m_glyphs) EXPECT_EQ(g->shift, 6 + 2);
  // More characters than frames: the extra ones are ignored; a given space is kept.
  int32_t ext = Font_AddSpriteExt(spr, "ab cdefghijklmn", false, 0);
  CFontVD* e = Font_Get(ext);
  EXPECT_EQ(e->m_glyphs.size(), 10u);
  EXPECT_EQ(e->GetGlyph(' ', false)->w, 2);
  EXPECT_EQ(e->GetGlyph('k', false), nullptr);

  // font_get_info of a sprite font: each glyph's only member is its frame.
  RValue arg = testvalues::Ref(kRefFont, ext), info{};
  F_FontGetInfo(info, nullptr, nullptr, 1, &arg);
  ASSERT_EQ(RValue_GetKind(&info), int32_t(kValueStruct));
  QZObjectBase* glyphs = info.obj->FindMember("glyphs")->obj;
  EXPECT_EQ(RValue_ToReal(glyphs->FindMember("a")->obj->FindMember("char")), 0.0);
  EXPECT_EQ(RValue_ToReal(glyphs->FindMember("c")->obj->FindMember("char")), 3.0);
  EXPECT_EQ(glyphs->FindMember("c")->obj->FindMember("x"), nullptr);
  EXPECT_TRUE(RValue_ToBool(info.obj->FindMember("freetype")) == false);
  RValue_Free(&info);

  // Replacing keeps the slot's name; a sprite that does not exist is refused.
  std::string name = Font_GetName(prop);
  EXPECT_TRUE(Font_ReplaceSpriteExt(prop, spr, "xyz", true, 0));
  EXPECT_EQ(Font_GetName(prop), name);
  EXPECT_NE(Font_Get(prop)->GetGlyph('x', false), nullptr);
  auto raised = testvalues::RaisedDuring([&] {
    RValue args[5] = {testvalues::Ref(kRefFont, prop), Num(777), Num(65), Num(1), Num(0)};
    RValue r{};
    F_FontReplaceSprite(r, nullptr, nullptr, 5, args);
    EXPECT_EQ(r.real, 0.0);
    RValue add[4] = {Num(777), Num(65), Num(1), Num(0)};
    F_FontAddSprite(r, nullptr, nullptr, 4, add);
  });
  EXPECT_EQ(raised, (std::vector<std::string>{"Trying to replace font from non-existing sprite.",
                                              "Trying to create font from non-existing sprite."}));
}

TEST_F(FontFileTest, PropertyBuiltinsOnLiveDeletedAndMissingFonts) {
  const int32_t spr = Sprite(4, 4, 3);
  const int32_t index = Font_AddSprite(spr, 65, false, 0);
  RValue ref = testvalues::Ref(kRefFont, index), r{};
  F_FontGetFirst(r, nullptr, nullptr, 1, &ref);
  EXPECT_EQ(r.real, 32.0);
  F_FontGetFontname(r, nullptr, nullptr, 1, &ref);
  EXPECT_STREQ(RValue_GetStringOrEmpty(&r), "vdk_spr_glyphs");
  RValue d{};
  F_FontDelete(d, nullptr, nullptr, 1, &ref);
  EXPECT_EQ(d.real, 1.0);
  auto raised = testvalues::RaisedDuring([&] {
    F_FontGetBold(r, nullptr, nullptr, 1, &ref);
    EXPECT_EQ(r.real, 0.0);
    F_FontGetFirst(r, nullptr, nullptr, 1, &ref);
    EXPECT_EQ(r.real, -1.0);
    F_FontGetFontname(r, nullptr, nullptr, 1, &ref);
    EXPECT_STREQ(RValue_GetStringOrEmpty(&r), "");
    F_FontGetName(r, nullptr, nullptr, 1, &ref);
    EXPECT_STREQ(RValue_GetStringOrEmpty(&r), "<undefined>");
  });
  EXPECT_TRUE(raised.empty());
  raised = testvalues::RaisedDuring([&] {
    RValue far = Num(9999);
    F_FontGetName(r, nullptr, nullptr, 1, &far);
    EXPECT_STREQ(RValue_GetStringOrEmpty(&r), "<undefined>");
    F_FontGetBold(r, nullptr, nullptr, 1, &far);
    F_FontDelete(d, nullptr, nullptr, 1, &ref);
    F_FontGetTexture(r, nullptr, nullptr, 1, &ref);
  });
  ASSERT_EQ(raised.size(), 3u);
  EXPECT_NE(raised[0].find("invalid reference to (font) - requested 9999"), std::string::npos) << raised[0];
  EXPECT_EQ(raised[1], "Trying to delete non-existing font.");
  EXPECT_EQ(raised[2], "trying to get texture from non-existing font");
  RValue_Free(&r);
}
