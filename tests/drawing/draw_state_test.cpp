// The draw state and colour arithmetic: alpha quantising, the precision rule
// and its circle table, merge rounding (half to even, wrapping amounts), the
// HSV conversions both ways, make_colour_rgb without masking, quad corner
// colours with their white cache and the corner-id coding, and the text
// state's font and alignment rules.
#include <gtest/gtest.h>

#include <cmath>

#include "core/rvalue.h"
#include "drawing/draw_state.h"
#include "drawing/text_layout.h"
#include "gfx/texture_table.h"
#include "support/test_values.h"

using namespace testvalues;

namespace {

class DrawStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GR_Draw_SetStartColour(0xFFFFFFFF);
    GR_Draw_ResetState();
    GR_Draw_InitCircleTable();
    GR_Draw_SetCornerId(false);
  }
  void TearDown() override {
    GR_Draw_SetCornerId(false);
    // Opaque white, as every other suite expects to find the draw colour.
    GR_Draw_SetStartColour(0xFFFFFFFF);
    GR_Draw_ResetState();
  }
  template <typename R>
  double Call(R routine, std::vector<RValue> args) {
    RValue result = Undef();
    routine(result, nullptr, nullptr, int(args.size()), args.data());
    double v = result.real;
    RValue_Free(&result);
    return v;
  }
};

TEST_F(DrawStateTest, AlphaIsKeptAsATruncatedByte) {
  struct Case { float in; uint32_t byte; } cases[] = {
      {0.5f, 127}, {2.0f, 255}, {-1.0f, 0}, {1.0f, 255}, {0.999f, 254}, {NAN, 255},
  };
  for (const Case& c : cases) {
    GR_Draw_Set_Alpha(c.in);
    EXPECT_EQ(GR_Draw_Get_AlphaByte(), c.byte) << c.in;
    EXPECT_FLOAT_EQ(GR_Draw_Get_Alpha(), float(c.byte) / 255.0f);
    EXPECT_EQ(GR_Draw_Get_Colour() >> 24, c.byte);
    // The texture draws read the same quantised alpha.
    EXPECT_FLOAT_EQ(GR_GetDrawAlpha(), float(c.byte) / 255.0f);
  }
}

TEST_F(DrawStateTest, DrawColourKeepsItsAlphaAndTheBuiltinDropsIt) {
  GR_Draw_Set_Alpha(0.5f);
  Call(F_DrawSetColour, {Num(255)});
  EXPECT_EQ(GR_Draw_Get_Colour(), 0x7F0000FFu);
  EXPECT_EQ(Call(F_DrawGetColour, {}), 255.0);
  EXPECT_NEAR(Call(F_DrawGetAlpha, {}), 127.0 / 255.0, 1e-7);
}

TEST_F(DrawStateTest, RestartGoesBackToTheDefaultColourOpaque) {
  GR_Draw_SetStartColour(0x40102030);
  GR_Draw_Set_Colour(0x00FF00);
  GR_Draw_Set_Alpha(0.25f);
  GR_Text_SetHAlign(2);
  GR_Draw_ResetState();
  EXPECT_EQ(GR_Draw_Get_Colour(), 0xFF102030u);
  EXPECT_EQ(GR_Draw_Get_AlphaByte(), 255u);
  EXPECT_EQ(GR_Text_GetHAlign(), 0);
  GR_Draw_Set_Colour(0);
  GR_Draw_ApplyDefaultColour();
  EXPECT_EQ(GR_Draw_Get_Colour(), 0x40102030u);
}

TEST_F(DrawStateTest, CirclePrecisionIsAMultipleOfFourFromFourToSixtyFour) {
  struct Case { int32_t in, out; } cases[] = {
      {3, 4}, {-100, 4}, {4, 4}, {7, 4}, {8, 8}, {30, 28}, {63, 60}, {64, 64}, {65, 64}, {1000, 64},
  };
  for (const Case& c : cases) {
    Call(F_DrawSetCirclePrecision, {Num(c.in)});
    EXPECT_EQ(Call(F_DrawGetCirclePrecision, {}), c.out) << c.in;
    const float* cs = GR_Draw_CircleCos();
    const float* sn = GR_Draw_CircleSin();
    // Starts at the rightmost point, a quarter turn later is straight down
    // (y grows downwards), and entry N closes the circle.
    EXPECT_FLOAT_EQ(cs[0], 1.0f);
    EXPECT_NEAR(sn[c.out / 4], 1.0f, 1e-6);
    EXPECT_NEAR(cs[c.out], 1.0f, 1e-6);
    EXPECT_NEAR(sn[c.out], 0.0f, 1e-6);
  }
}

TEST_F(DrawStateTest, MergeRoundsHalfToEvenAndWrapsChannels) {
  struct Case { uint32_t a, b; float x; uint32_t out; } cases[] = {
      {0, 16777215, 0.5f, 0x808080},  // 127.5 -> 128 (even)
      {0, 255, 2.0f, 254},            // 510 keeps its low byte
      {0, 1, 0.5f, 0},                // 0.5 -> 0 (even)
      {0, 3, 0.5f, 2},                // 1.5 -> 2
      {0, 5, 0.5f, 2},                // 2.5 -> 2
      {0x0000FF, 0xFF0000, 0.0f, 0x0000FF},
      {0x0000FF, 0xFF0000, 1.0f, 0xFF0000},
      {100, 50, -1.0f, 150},          // 100*2 - 50
      {0, 255, -1.0f, 1},             // -255 wraps to 1
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Colour_Merge(c.a, c.b, c.x), c.out) << c.a << " " << c.b << " " << c.x;
    EXPECT_EQ(Call(F_MergeColour, {Num(c.a), Num(c.b), Num(c.x)}), double(c.out));
  }
}

TEST_F(DrawStateTest, HueSaturationValueOfKnownColours) {
  struct Case { uint32_t colour; double h, s, v; } cases[] = {
      {255, 0, 255, 255},          // red
      {0, 0, 0, 0},                // black
      {16777215, 0, 0, 255},       // white
      {65535, 42.5, 255, 255},     // yellow: not rounded
      {0x00FF00, 85, 255, 255},    // green
      {0xFF0000, 170, 255, 255},   // blue
      {0xFF00FF, 212.5, 255, 255}, // magenta (hue 300)
      {0x808080, 0, 0, 128},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(Call(F_ColourGetHue, {Num(c.colour)}), c.h, 1e-4) << c.colour;
    EXPECT_NEAR(Call(F_ColourGetSaturation, {Num(c.colour)}), c.s, 1e-4) << c.colour;
    EXPECT_NEAR(Call(F_ColourGetValue, {Num(c.colour)}), c.v, 1e-4) << c.colour;
  }
  EXPECT_EQ(Call(F_ColourGetRed, {Num(0x123456)}), 0x56);
  EXPECT_EQ(Call(F_ColourGetGreen, {Num(0x123456)}), 0x34);
  EXPECT_EQ(Call(F_ColourGetBlue, {Num(0x123456)}), 0x12);
}

TEST_F(DrawStateTest, HsvRoundTripsEveryPrimaryAndAGridOfColours) {
  EXPECT_EQ(Call(F_MakeColourHsv, {Num(255), Num(255), Num(255)}), 255.0);  // 360 degrees wraps to red
  EXPECT_EQ(Call(F_MakeColourHsv, {Num(0), Num(0), Num(300)}), 16777215.0);  // inputs clamped
  // Through the unrounded HSV the colour comes back within one step a channel.
  for (uint32_t r = 0; r < 256; r += 51)
    for (uint32_t g = 0; g < 256; g += 51)
      for (uint32_t b = 0; b < 256; b += 51) {
        uint32_t c = r | g << 8 | b << 16;
        ColourHSV hsv = Colour_ToHSV(c);
        uint32_t back = ColourHSV_ToRGB(hsv);
        for (int shift = 0; shift < 24; shift += 8)
          EXPECT_LE(std::abs(int((back >> shift) & 0xFF) - int((c >> shift) & 0xFF)), 1) << std::hex << c;
      }
}

TEST_F(DrawStateTest, MakeColourRgbNeitherClampsNorMasks) {
  EXPECT_EQ(Call(F_MakeColourRgb, {Num(300), Num(0), Num(0)}), 300.0);
  EXPECT_EQ(Call(F_MakeColourRgb, {Num(0), Num(0), Num(256)}), 16777216.0);
  EXPECT_EQ(Call(F_MakeColourRgb, {Num(-1), Num(0), Num(0)}), -1.0);
  EXPECT_EQ(Colour_MakeRGB(300, 0, 0), 44u);  // the masked form used by engine code
}

TEST_F(DrawStateTest, WhiteQuadCornersComeFromACacheThatIgnoresTinyAlphaMoves) {
  const uint32_t* a = GR_Draw_QuadColours(0xFFFFFF, 0.5f);
  EXPECT_EQ(a[0], 0x7FFFFFFFu);
  EXPECT_EQ(a[3], 0x7FFFFFFFu);
  // 0.50005 is within a ten-thousandth: the 0.5 set is reused as it is.
  const uint32_t* b = GR_Draw_QuadColours(0xFFFFFF, 0.50005f);
  EXPECT_EQ(a, b);
  EXPECT_EQ(b[0], 0x7FFFFFFFu);
  EXPECT_EQ(GR_Draw_QuadColours(0xFFFFFF, 0.9f)[0], 0xE5FFFFFFu);  // truncated, not rounded
  const uint32_t* c = GR_Draw_QuadColours(0x102030, 2.0f);
  EXPECT_EQ(c[0], 0xFF102030u);
  EXPECT_EQ(GR_Draw_QuadColours(0x102030, -3.0f)[0], 0x00102030u);
}

TEST_F(DrawStateTest, CornerIdPutsTheCornerIndexInRedAndBlue) {
  RValue on = Bool(1);
  RValue result = Undef();
  F_ShaderEnableCornerId(result, nullptr, nullptr, 1, &on);
  const uint32_t* w = GR_Draw_QuadColours(0xFFFFFF, 1.0f);
  EXPECT_EQ(w[0], 0xFFFEFFFEu);
  EXPECT_EQ(w[1], 0xFFFEFFFFu);
  EXPECT_EQ(w[2], 0xFFFFFFFEu);
  EXPECT_EQ(w[3], 0xFFFFFFFFu);
  const uint32_t* c = GR_Draw_QuadColours(0x000000, 1.0f);
  for (uint32_t i = 0; i < 4; i++) {
    EXPECT_EQ(c[i] & 1u, i & 1u);
    EXPECT_EQ((c[i] >> 16) & 1u, (i >> 1) & 1u);
  }
}

TEST_F(DrawStateTest, FontFallsBackToTheBuiltInFontAndAlignmentsToZero) {
  GR_Text_SetFont(3);
  EXPECT_EQ(GR_Text_GetFont(), -1);  // no font table: nothing is live
  RValue ref = Ref(0x1000006, 4);
  RValue result = Undef();
  F_DrawSetFont(result, nullptr, nullptr, 1, &ref);
  EXPECT_EQ(GR_Text_GetFont(), -1);
  F_DrawGetFont(result, nullptr, nullptr, 0, nullptr);
  EXPECT_EQ(result.kind, uint32_t(kValueRef));
  EXPECT_EQ(result.i64, int64_t(0x1000006ull << 32 | 0xFFFFFFFFull));
  struct Case { int32_t in, out; } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {-1, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(Call(F_DrawSetHalign, {Num(c.in)}), 0.0);
    EXPECT_EQ(Call(F_DrawGetHalign, {}), c.out);
    Call(F_DrawSetValign, {Num(c.in)});
    EXPECT_EQ(Call(F_DrawGetValign, {}), c.out);
  }
}

}  // namespace
