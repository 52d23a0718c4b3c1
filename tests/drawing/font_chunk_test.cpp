// The font model and the FONT chunk: entry fields in both layouts, glyph and
// kerning lookup with the U+25AF fallback, the font table's slots and names,
// damaged chunks, and the built-in font.
#include <gtest/gtest.h>

#include <cstring>

#include "drawing/font.h"
#include "drawing/font_builtin_data.h"
#include "font_fixture.h"

namespace {

using packer::FontDesc;
using packer::FontGlyphDesc;

FontGlyphDesc Glyph(uint16_t ch, int16_t w, int16_t h, int16_t shift, std::vector<std::pair<int16_t, int16_t>> k = {}) {
  FontGlyphDesc g;
  g.ch = ch;
  g.w = w;
  g.h = h;
  g.shift = shift;
  g.kerning = std::move(k);
  return g;
}

FontDesc Plain(const char* name) {
  FontDesc f;
  f.name = name;
  f.faceName = "vdk_face";
  f.glyphs = {Glyph('A', 5, 10, 6), Glyph('B', 5, 14, 7, {{'A', -2}, {'B', 1}})};
  return f;
}

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

class FontChunkTest : public font_fixture::DeviceTest {};

}  // namespace

TEST_F(FontChunkTest, EntryFieldsReadInBothLayouts) {
  struct Case {
    uint8_t version;
    float size;
    uint32_t first;
    uint8_t charset;
    int32_t aa;
    int32_t lineHeight;
    float wantSize;
    int32_t wantCharset, wantAa, wantLine;
  };
  const Case cases[] = {
      {17, -24.0f, 32, 1, 2, 0, 24.0f, 1, 2, 14},   // negative size kept as its magnitude; tallest glyph
      {17, 12.0f, 65, 0, -1, 30, 12.0f, 0, 0, 30},  // only the first character; a given line height stays
      {16, 24.0f, 32, 0, -1, 30, 24.0f, 0, 0, 14},  // older layout: integer size, always the tallest glyph
  };
  for (const Case& c : cases) {
    FontDesc f = Plain("vdk_font");
    f.size = c.size;
    f.first = uint16_t(c.first);
    f.charset = c.charset;
    f.antialias = c.aa;
    f.lineHeight = c.lineHeight;
    f.ascenderOffset = 3;
    f.ascender = 11;
    f.sdfSpread = 6;
    f.scaleX = 2.0f;
    std::vector<uint8_t> image = font_fixture::Pack({f}, {}, {}, c.version);
    ASSERT_TRUE(font_fixture::Load(image, c.version));
    CFontVD* font = Font_Get(0);
    ASSERT_NE(font, nullptr);
    SCOPED_TRACE(int(c.version));
    EXPECT_EQ(font->m_size, c.wantSize);
    EXPECT_EQ(font->m_first, int32_t(c.first));
    EXPECT_EQ(font->m_charset, c.wantCharset);
    EXPECT_EQ(font->m_antialias, c.wantAa);
    EXPECT_EQ(font->m_lineHeight, c.wantLine);
    EXPECT_EQ(font->m_scaleX, 2.0f);
    EXPECT_EQ(font->m_faceName, "vdk_face");
    EXPECT_EQ(font->m_glyphs.size(), 2u);
    const bool modern = c.version >= 17;
    EXPECT_EQ(font->m_ascenderOffset, modern ? 3 : 0);
    EXPECT_EQ(font->m_ascender, modern ? 11 : 0);
    EXPECT_EQ(font->IsSDF(), modern);
    EXPECT_EQ(font->GetSpread(), modern ? 6 : Font_CurrentSpread());
  }
}

TEST_F(FontChunkTest, LookupKerningAndFallbackGlyph) {
  FontDesc plain = Plain("vdk_plain");
  FontDesc withBox = Plain("vdk_box");
  withBox.glyphs.push_back(Glyph(0x25AF, 4, 9, 5));
  std::vector<uint8_t> image = font_fixture::Pack({plain, withBox}, {}, {});
  ASSERT_TRUE(font_fixture::Load(image));
  CFontVD* a = Font_Get(0);
  CFontVD* b = Font_Get(1);
  EXPECT_EQ(a->GetGlyph('B', false)->ch, 'B');
  EXPECT_EQ(a->GetGlyph('Z', false), nullptr);  // skipped when the font has no U+25AF
  EXPECT_EQ(b->GetGlyph('Z', false)->ch, 0x25AF);
  EXPECT_EQ(b->GetGlyph(-5, false)->ch, 0x25AF);
  EXPECT_EQ(a->GetShift('Z'), 0);
  EXPECT_EQ(b->GetShift('Z'), 5);
  EXPECT_EQ(a->GetShiftKerned('A', 'B'), 5);   // 7 - 2
  EXPECT_EQ(a->GetShiftKerned('B', 'B'), 8);   // 7 + 1
  EXPECT_EQ(a->GetShiftKerned(-1, 'B'), 7);    // measuring's first character matches no pair
  EXPECT_EQ(a->GetShiftKerned('A', 'A'), 6);
  EXPECT_EQ(a->GetLineHeight(), 14);
}

TEST_F(FontChunkTest, TableSlotsNamesAndDeletion) {
  std::vector<FontDesc> fonts;
  for (const char* n : {"vdk_a", "vdk_b", "vdk_c", "vdk_b", "vdk_e"}) fonts.push_back(Plain(n));
  FontDesc empty;
  empty.present = false;
  fonts.push_back(empty);
  std::vector<uint8_t> image = font_fixture::Pack(fonts, {}, {});
  ASSERT_TRUE(font_fixture::Load(image));
  EXPECT_EQ(Font_Count(), 6);
  EXPECT_FALSE(Font_Exists(5));
  EXPECT_STREQ(Font_GetName(5), "<undefined>");
  EXPECT_EQ(Font_FindByName("vdk_b"), 1);  // the lowest of two
  EXPECT_EQ(Font_FindByName("VDK_B"), -1);
  EXPECT_TRUE(Font_Delete(2));
  EXPECT_FALSE(Font_Delete(2));
  EXPECT_EQ(Font_Count(), 6);
  EXPECT_FALSE(Font_Exists(2));
  EXPECT_EQ(Font_Get(2), nullptr);
  EXPECT_STREQ(Font_GetName(2), "<undefined>");
  EXPECT_STREQ(Font_GetName(-1), "<undefined>");
  std::vector<int32_t> live;
  Font_ListIndices(&live);
  EXPECT_EQ(live, (std::vector<int32_t>{0, 1, 3, 4}));
  // A font added later is appended, never put into the empty slot.
  int32_t added = Font_AddFile("DejaVuSans.ttf", 12.0f, false, false, 32, 127);
  EXPECT_EQ(added, 6);
  EXPECT_STREQ(Font_GetName(added), "__newfont6");
}

TEST_F(FontChunkTest, DamagedChunksAreRefused) {
  // A page item 16 x 16: a glyph cell must lie inside it.
  packer::TexturePageItemDesc item{0, 0, 16, 16, 0, 0, 16, 16, 16, 16, 0};
  FontDesc f = Plain("vdk_font");
  f.pageItem = 0;
  {
    std::vector<uint8_t> image = font_fixture::Pack({f}, {item}, {});
    EXPECT_TRUE(font_fixture::Load(image));
  }
  {
    FontDesc outside = f;
    outside.glyphs[1].x = 12;  // 12 + 5 > 16
    std::vector<uint8_t> image = font_fixture::Pack({outside}, {item}, {});
    EXPECT_FALSE(font_fixture::Load(image));
    EXPECT_EQ(Font_Count(), 0);
  }
  // Patches of a valid file: the entry's first glyph offset, the glyph's
  // kerning count, the entry count.
  std::vector<uint8_t> good = font_fixture::Pack({f}, {item}, {});
  uint32_t size = 0;
  const size_t body = sprite_fixture::FindChunk(good, "FONT", &size);
  const uint32_t entry = Le32(&good[body + 4]);
  const uint32_t firstGlyph = Le32(&good[entry + 60]);
  struct Patch {
    size_t at;
    uint32_t value;
  };
  const Patch patches[] = {
      {entry + 60, uint32_t(good.size() - 10)},                      // glyph record cut by the file's end
      {firstGlyph + 16, 0x7FFFu | (Le32(&good[firstGlyph + 16]) & 0xFFFF0000u)},  // pairs beyond the file
      {entry + 56, 0x10000000u},                                     // more glyph offsets than the file holds
      {body, 0x20000000u},                                           // more entries than the chunk holds
      {body + 4, uint32_t(good.size() + 100)},                       // entry outside the file
      {entry + 28, uint32_t(good.size() - 8)},                       // page entry cut by the file's end
  };
  for (const Patch& p : patches) {
    std::vector<uint8_t> bad = good;
    Put32(&bad[p.at], p.value);
    EXPECT_FALSE(font_fixture::Load(bad)) << p.at;
  }
}

TEST_F(FontChunkTest, BuiltinFontMetrics) {
  std::unique_ptr<CFontVD> font(Font_CreateBuiltin());
  EXPECT_EQ(font->m_faceName, "Roboto Mono");
  EXPECT_EQ(font->m_glyphs.size(), 96u);
  EXPECT_EQ(font->GetLineHeight(), 21);
  EXPECT_EQ(font->m_first, 32);
  EXPECT_EQ(font->m_last, 127);
  EXPECT_TRUE(font->m_bold);
  EXPECT_EQ(font->m_charset, 1);
  EXPECT_EQ(font->m_antialias, 2);
  ASSERT_NE(font->m_tpe, nullptr);
  EXPECT_EQ(font->m_pageW, 256);
  EXPECT_EQ(font->m_pageH, 128);
  for (const FontGlyph* g : font->m_glyphs) {
    EXPECT_EQ(g->shift, 9) << g->ch;
    EXPECT_EQ(g->yoffset, 0);
    EXPECT_GE(g->x, 1);
    EXPECT_GE(g->y, 1);
    EXPECT_LE(g->x + g->w + 1, 256);
    EXPECT_LE(g->y + g->h + 1, 128);
  }
  EXPECT_EQ(font->GetGlyph('A', false)->ch, 'A');
  // Letters have ink on the page.
  EXPECT_GT(font->GetGlyph('M', false)->w, 4);
}
