// Text drawing through the whole path (font -> glyph quads -> batch -> software
// device -> read-back): placement under each alignment, kerning, spaces,
// transformed text, sprite fonts' origin rules, and golden pictures of text in
// a packer-built font (draw_text_colour), a file font and a sprite font.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "core/ref_kind.h"
#include "drawing/font.h"
#include "drawing/draw_builtins.h"
#include "drawing/draw_primitives.h"
#include "drawing/font_builtins.h"
#include "drawing/sprite.h"
#include "drawing/text_draw.h"
#include "font_fixture.h"
#include "support/test_values.h"

namespace {

using packer::FontDesc;
using packer::FontGlyphDesc;
using testvalues::Num;
using testvalues::Str;

// A font on a solid white page: every glyph cell is an opaque 8 x 12 block
// that advances 10, so a drawn glyph lights exactly its quad (the cell and
// one texel around it). 'A' after 'V' kerns by -3.
std::vector<uint8_t> BlockFontFile(float scaleX = 1.0f) {
  FontDesc f;
  f.name = "vdk_blocks";
  f.pageItem = 0;
  f.scaleX = scaleX;
  for (uint16_t c : {uint16_t(' '), uint16_t('A'), uint16_t('V'), uint16_t('X')}) {
    FontGlyphDesc g;
    g.ch = c;
    g.x = 2, g.y = 2;
    g.w = c == ' ' ? 0 : 8;
    g.h = c == ' ' ? 0 : 12;
    g.shift = 10;
    if (c == 'A') g.kerning = {{'V', -3}};
    f.glyphs.push_back(g);
  }
  packer::TexturePageDesc page;
  page.width = 32, page.height = 16;
  page.image = packer::Font_EncodePng(std::vector<uint8_t>(32 * 16 * 4, 255), 32, 16);
  packer::TexturePageItemDesc item{0, 0, 32, 16, 0, 0, 32, 16, 32, 16, 0};
  return font_fixture::Pack({f}, {item}, {page});
}

using Box = std::array<int, 4>;

class TextDrawTest : public font_fixture::DeviceTest {
 protected:
  TextDrawTest() : DeviceTest(128, 64) {}
  void UseBlocks(float scaleX = 1.0f) {
    image = BlockFontFile(scaleX);
    ASSERT_TRUE(font_fixture::Load(image));
    GR_Text_SetFont(0);
  }
  Box Drawn(const std::function<void()>& draw) {
    Clear();
    draw();
    return LitBox();
  }
  std::vector<uint8_t> image;
};

}  // namespace

TEST_F(TextDrawTest, AFontPageIsATexturePrimitivesTakeOnceTheValidatorIsInstalled) {
  UseBlocks();
  RValue tex = Num(0);
  F_FontGetTexture(tex, nullptr, nullptr, 1, std::vector<RValue>{Num(0)}.data());
  ASSERT_EQ(tex.kind, uint32_t(kValuePtr));
  auto begin = [&] {
    RValue args[2] = {Num(PR_TRIANGLELIST), tex};
    RValue r = Num(0);
    return testvalues::RaisedDuring([&] { F_DrawPrimitiveBeginTexture(r, nullptr, nullptr, 2, args); });
  };
  EXPECT_EQ(begin().size(), 1u);  // unknown without the validator
  Graphics_SetTpeValidator(Font_IsKnownTPE);
  EXPECT_TRUE(begin().empty());
  RValue stray = tex;
  stray.ptr = reinterpret_cast<void*>(&stray);
  {
    RValue args[2] = {Num(PR_TRIANGLELIST), stray};
    RValue r = Num(0);
    EXPECT_EQ(testvalues::RaisedDuring([&] { F_DrawPrimitiveBeginTexture(r, nullptr, nullptr, 2, args); }).size(), 1u);
  }
  Graphics_SetTpeValidator(nullptr);
}

TEST_F(TextDrawTest, PlacementUnderEachAlignment) {
  UseBlocks();
  EXPECT_EQ(Drawn([] { GR_Text_Draw(20, 10, "XX", -1, -1); }), (Box{19, 9, 38, 22}));
  EXPECT_EQ(Drawn([] { GR_Text_Draw(20, 10, "X X", -1, -1); }), (Box{19, 9, 48, 22}));
  EXPECT_EQ(Picture()[15][33], ' ');  // a space advances and draws nothing
  EXPECT_EQ(Drawn([] { GR_Text_Draw(20, 10, "VA", -1, -1); }), (Box{19, 9, 35, 22}));  // kerned by -3
  GR_Text_SetHAlign(2);
  EXPECT_EQ(Drawn([] { GR_Text_Draw(60, 10, "XX", -1, -1); }), (Box{39, 9, 58, 22}));
  GR_Text_SetHAlign(1);
  EXPECT_EQ(Drawn([] { GR_Text_Draw(60, 10, "XXX", -1, -1); }), (Box{44, 9, 73, 22}));
  EXPECT_EQ(Drawn([] { GR_Text_Draw(60, 10, "XXX\nX", -1, -1); }), (Box{44, 9, 73, 34}));  // each line centred
  GR_Text_SetHAlign(0);
  // Three lines, separation 15: draw_text raises by 12 / 2 + 15 * 2 / 2,
  // draw_text_colour by 15 * 3 / 2.
  GR_Text_SetVAlign(1);
  EXPECT_EQ(Drawn([] { GR_Text_Draw(20, 40, "X\nX\nX", 15, -1); })[1], 40 - 21 - 1);
  EXPECT_EQ(Drawn([] { GR_Text_DrawColour(20, 40, "X\nX\nX", 15, -1, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 1); })[1],
            40 - 22 - 1);
  GR_Text_SetVAlign(2);
  EXPECT_EQ(Drawn([] { GR_Text_Draw(20, 60, "X\nX", 15, -1); })[1], 60 - 27 - 1);
  EXPECT_EQ(Drawn([] { GR_Text_DrawColour(20, 60, "X\nX", 15, -1, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 1); })[1],
            60 - 30 - 1);
}

TEST_F(TextDrawTest, BuiltinFontMiddleAlignmentRaisesThreeLinesBy31) {
  GR_Text_SetFont(-1);
  const int top = Drawn([] { GR_Text_Draw(10, 40, "H\nH\nH", -1, -1); })[1];
  GR_Text_SetVAlign(1);
  EXPECT_EQ(Drawn([] { GR_Text_Draw(10, 40, "H\nH\nH", -1, -1); })[1], top - 31);
  EXPECT_EQ(Drawn([] { GR_Text_DrawColour(10, 40, "H\nH\nH", -1, -1, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 1); })[1],
            top - 31);
}

TEST_F(TextDrawTest, TransformedTextTurnsLinesAndSnapsTinyAngles) {
  UseBlocks();
  Clear();
  GR_Text_Draw(20, 10, "XV", -1, -1);
  const std::vector<std::string> plain = Picture();
  Clear();
  GR_Text_DrawTransformed(20, 10, "XV", -1, -1, 1, 1, 0.0005f);
  EXPECT_EQ(Picture(), plain);
  // Doubled: twice as wide and tall.
  EXPECT_EQ(Drawn([] { GR_Text_DrawTransformed(20, 10, "X", -1, -1, 2, 2, 0); }), (Box{18, 8, 37, 35}));
  // At 90 degrees the second line lies one line step (12) along +x.
  const Box one = Drawn([] { GR_Text_DrawTransformed(40, 40, "X", -1, -1, 1, 1, 90); });
  const Box two = Drawn([] { GR_Text_DrawTransformed(40, 40, "X\nX", -1, -1, 1, 1, 90); });
  EXPECT_EQ(two[0], one[0]);
  EXPECT_EQ(two[2], one[2] + 12);
  EXPECT_EQ(two[1], one[1]);
  // The colour forms place lines the same way.
  const Box coloured = Drawn([] {
    GR_Text_DrawTransformedColour(40, 40, "X\nX", -1, -1, 1, 1, 90, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 1);
  });
  EXPECT_EQ(coloured, two);
}

TEST_F(TextDrawTest, DrawTextColourWithPackedFontMatchesGolden) {
  font_fixture::RenderedFont r = font_fixture::Render("vdk_sans", font_fixture::kSansFace, 14, 32, 126);
  image = font_fixture::Pack({r.desc}, {r.item}, {r.page});
  ASSERT_TRUE(font_fixture::Load(image));
  RValue result{};
  GR_Text_SetFont(0);
  // Red to green along the line on top, blue to white below; a second,
  // wrapped call at half alpha.
  RValue args[8] = {Num(4), Num(4), Str("Vdk 42! AV"), Num(0x0000FF), Num(0x00FF00), Num(0xFFFFFF), Num(0xFF0000),
                    Num(1)};
  F_DrawTextColour(result, nullptr, nullptr, 8, args);
  RValue ext[10] = {Num(4), Num(24), Str("wrap me"), Num(-1), Num(40), Num(0xFFFFFF), Num(0xFFFFFF), Num(0xFFFFFF),
                    Num(0xFFFFFF), Num(0.5)};
  F_DrawTextExtColour(result, nullptr, nullptr, 10, ext);
  ExpectGolden("text_colour_packed.txt");
  RValue_Free(&args[2]);
  RValue_Free(&ext[2]);
}

TEST_F(TextDrawTest, FileFontTextMatchesGolden) {
  int32_t font = Font_AddFile("DejaVuSansMono.ttf", 11.0f, false, false, 32, 127);
  ASSERT_GE(font, 0);
  GR_Text_SetFont(font);
  RValue args[3] = {Num(3), Num(3), Str("Text {7}\ngj|")};
  RValue result{};
  F_DrawText(result, nullptr, nullptr, 3, args);
  ExpectGolden("font_file_text.txt");
  RValue_Free(&args[2]);
}

TEST_F(TextDrawTest, SpriteFontMatchesGoldenAndPlacesByOrigin) {
  // Three 5 x 7 frames: a bar, a box and a cross, origin (1, 2).
  std::vector<uint8_t> px(15 * 7 * 4, 0);
  auto set = [&](int x, int y) { std::memset(&px[(size_t(y) * 15 + size_t(x)) * 4], 255, 4); };
  for (int y = 0; y < 7; y++) set(2, y);
  for (int i = 0; i < 5; i++) set(5 + i, 0), set(5 + i, 6);
  for (int y = 0; y < 7; y++) set(5, y), set(9, y);
  for (int i = 0; i < 5; i++) set(10 + i, i + 1), set(14 - i, i + 1);
  int32_t spr = Sprite_CreateNew("vdk_spr_letters");
  Sprite_Get(spr)->LoadFromPixels(px.data(), 15, 7, 3, COLLISION_PRECISE, false, false, 1, 2, true);
  int32_t font = Font_AddSpriteExt(spr, "ilx", false, 1);
  ASSERT_GE(font, 0);
  GR_Text_SetFont(font);
  Clear();
  GR_Text_Draw(10, 10, "lix xil", -1, -1);
  GR_Text_DrawTransformed(60, 10, "lx", -1, -1, 2, 2, 0);
  ExpectGolden("font_sprite_text.txt");

  // draw_text puts the origin at the pen; a text element puts the frame's
  // top-left there; rotated transformed text keeps the origin rule.
  const Box drawn = Drawn([] { GR_Text_Draw(30, 30, "l", -1, -1); });
  TextLayout layout;
  Text_ResolveFont();
  Text_Layout("l", &layout, 1000, 1000, 0, false, 0, 0, 0, 0);
  const Box element = Drawn([&] { Text_DrawLaidOut(30, 30, layout, 0, nullptr, false); });
  EXPECT_EQ(element[0] - drawn[0], 1);
  EXPECT_EQ(element[1] - drawn[1], 2);
  const Box turned = Drawn([] { GR_Text_DrawTransformed(30, 30, "l", -1, -1, 1, 1, 360); });
  EXPECT_EQ(turned[0] - drawn[0], 1);
  EXPECT_EQ(turned[1] - drawn[1], 2);
}

TEST_F(TextDrawTest, EmptyTextAndMissingFontsDrawNothing) {
  UseBlocks();
  EXPECT_EQ(Drawn([] { GR_Text_Draw(20, 10, "", -1, -1); })[0], -1);
  EXPECT_EQ(Drawn([] { GR_Text_Draw(20, 10, "\xE2\x82", -1, -1); })[0], -1);  // damaged UTF-8, no U+25AF glyph
  EXPECT_EQ(Drawn([] { GR_Text_DrawTransformed(20, 10, "zz", -1, -1, 1, 1, 45); })[0], -1);
  // Width 0: nothing fits; the message is logged and nothing is drawn.
  debug.lines.clear();
  EXPECT_EQ(Drawn([] { GR_Text_Draw(20, 10, "XX", -1, 0); })[0], -1);
  EXPECT_TRUE(debug.Has("unable to fit"));
}

TEST_F(TextDrawTest, CornerIdMarksTheFourCornersOfEachGlyph) {
  UseBlocks();
  TextDrawStateHooks hooks;
  hooks.cornerId = [] { return true; };
  Text_SetDrawStateHooks(hooks);
  Clear();
  GR_Text_Draw(20, 10, "X", -1, -1);
  Text_SetDrawStateHooks(TextDrawStateHooks{});
  auto pixel = [&](int x, int y) {
    uint32_t v = 0;
    VertexBuilder_Flush();
    GR_D3D_GetScreenPixel(x, y, &v);
    return v;
  };
  // Red's low bit carries bit 0 of the corner index, blue's bit 1 (TL 0, TR 1, BR 2, BL 3).
  auto bits = [](uint32_t v) { return int(v & 1) | int(v >> 16 & 1) << 1; };
  EXPECT_EQ(bits(pixel(19, 9)), 0);
  EXPECT_EQ(bits(pixel(28, 9)), 1);
  EXPECT_EQ(bits(pixel(28, 22)), 2);
  EXPECT_EQ(bits(pixel(19, 22)), 3);
  // Without the switch every corner is plain white.
  Clear();
  GR_Text_Draw(20, 10, "X", -1, -1);
  EXPECT_EQ(pixel(19, 9), 0xFFFFFFFFu);
}
