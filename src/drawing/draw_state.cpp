// The draw state and colour arithmetic (see draw_state.h).
#include "drawing/draw_state.h"

#include <algorithm>
#include <cmath>

#include "core/arg_getters.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "drawing/text_layout.h"
#include "gfx/texture_table.h"

namespace {

// The single instance g_draw is shared by the setters, the getters and the script built-ins below.
// Most colour changes go through Colour_WithAlpha, which joins a 24-bit colour to the alpha byte
// kept beside it, so a script can change either one without restating the other.
struct DrawState {
  uint32_t colour = 0xFFFFFFFFu;         // draw colour, alpha byte on top
  uint32_t defaultColour = 0xFFFFFFFFu;  // what preparation and restarts go back to
  uint32_t alphaByte = 255;
  // Segments in a full circle. Entries 0 to precision of both tables are current; higher ones may
  // be left from a larger precision.
  int32_t precision = kCirclePrecisionStart;
  // Room for the largest precision plus the closing entry.
  float cosTable[kCirclePrecisionMax + 1] = {};
  float sinTable[kCirclePrecisionMax + 1] = {};
  float offsetX = 0.0f, offsetY = 0.0f;
};
DrawState g_draw;

// Needs n from 1 to kCirclePrecisionMax, since it divides by n and writes n + 1 entries. With n =
// 24, entry 6 is a quarter turn and entry 24 lands back on entry 0 to within float rounding.
void FillCircleTable(int32_t n) {
  g_draw.precision = n;
  for (int32_t k = 0; k <= n; k++) {
    // Single precision throughout, with pi as a float.
    float angle = (float(2 * k) * 3.1415927f) / float(n);
    g_draw.cosTable[k] = std::cos(angle);
    g_draw.sinTable[k] = std::sin(angle);
  }
}

// Rounds a 0..1 channel to the nearest byte, so 0.5 gives 128, where Colour_FloatToByte truncates
// to 127. NaN and out-of-range values are settled before the cast because converting them to an
// unsigned integer is undefined.
uint32_t ClampByte(float c) {
  float v = c * 255.0f + 0.5f;
  if (!(v == v) || v < 0.0f) return 0;
  if (v >= 255.0f) return 255;
  return uint32_t(v);
}

// NaN is 0: the value later becomes an index.
float Clamp255(float v) { return v > 0.0f ? std::min(v, 255.0f) : 0.0f; }

// Rounded to the nearest integer with ties to even, widened first.
uint32_t MergeChannel(float a, float b, float x) {
  // Halfway between 0 and 255 is 127.5, which rounds to the even 128; halfway between 0 and 1 is
  // 0.5, which rounds to 0.
  float v = a * (1.0f - x) + b * x;
  double r = std::nearbyint(double(v));  // default rounding mode: ties to even
  // Keeps the int64 conversion defined: NaN and huge amounts give 0.
  if (!(r == r) || r > 9.0e18 || r < -9.0e18) return 0;
  // Wraps instead of clamping: going from 0 to 255 with x = 2 gives 510, stored as 254.
  return uint32_t(int64_t(r)) & 0xFFu;
}

}  // namespace

// ---------------------------------------------------------------------------
// Colour functions
// ---------------------------------------------------------------------------
uint32_t Colour_MakeRGB(int32_t r, int32_t g, int32_t b) {
  // Each channel is masked before shifting, so an oversized value cannot spill into its neighbour:
  // 256 becomes 0 and -1 becomes 255.
  return (uint32_t(r) & 0xFF) | (uint32_t(g) & 0xFF) << 8 | (uint32_t(b) & 0xFF) << 16;
}

uint32_t Colour_FloatToByte(float x) {
  // std::clamp passes NaN through, and casting that would be undefined.
  if (!(x == x)) return 0;
  return uint32_t(std::clamp(x, 0.0f, 1.0f) * 255.0f);
}

uint32_t Colour_WithAlpha(uint32_t colour, uint32_t alphaByte) { return (alphaByte << 24) | (colour & 0xFFFFFF); }

ColourHSV Colour_ToHSV(uint32_t colour) {
  float r = float(colour & 0xFF) / 255.0f, g = float((colour >> 8) & 0xFF) / 255.0f,
        b = float((colour >> 16) & 0xFF) / 255.0f;
  float mx = std::max({r, g, b}), mn = std::min({r, g, b}), delta = mx - mn;
  float h = 0.0f, s = 0.0f;
  // Black skips the division by mx and keeps hue and saturation 0. The inner test does the same
  // for greys, whose delta is 0.
  if (mx != 0.0f) {
    s = delta / mx;
    if (s != 0.0f) {
      // Exact comparison works because mx is a copy of one of the channels. Red wins ties, so
      // yellow takes this branch: 60 degrees, scaled to 42.5.
      if (r == mx) h = 60.0f * (g - b) / delta;
      else if (g == mx) h = 60.0f * (b - r) / delta + 120.0f;
      else h = 60.0f * (r - g) / delta + 240.0f;
      // Hues between magenta and red come out negative here; magenta's -60 becomes 300 degrees,
      // scaled to 212.5.
      if (h < 0.0f) h += 360.0f;
    }
  }
  return ColourHSV{Clamp255(h * 255.0f / 360.0f), Clamp255(s * 255.0f), Clamp255(mx * 255.0f)};
}

ColourHSV ColourHSV_Init(float h, float s, float v) { return ColourHSV{Clamp255(h), Clamp255(s), Clamp255(v)}; }

uint32_t ColourHSV_ToRGB(const ColourHSV& hsv) {
  float H = hsv.h * 360.0f / 255.0f;
  // Hue 255 is a full turn and means the same red as hue 0.
  if (H == 360.0f) H = 0.0f;
  float S = hsv.s / 255.0f, V = hsv.v / 255.0f;
  float r, g, b;
  if (S == 0.0f) {
    r = g = b = V;
  } else {
    H /= 60.0f;
    // H is in [0, 6) for any clamped hue; anything else (NaN) is hue 0.
    if (!(H >= 0.0f && H < 6.0f)) H = 0.0f;
    // i is the 60-degree sector and f the position inside it. Hue 42.5 at full saturation and
    // value gives i = 1, f = 0, so q = 1 and p = 0, which is yellow again.
    int i = int(H);
    float f = H - float(i);
    float p = V * (1.0f - S), q = V * (1.0f - S * f), t = V * (1.0f - S * (1.0f - f));
    // In each sector one channel stays at V, one at the floor p, and the third rises as t or falls
    // as q.
    switch (i) {
      case 0: r = V, g = t, b = p; break;
      case 1: r = q, g = V, b = p; break;
      case 2: r = p, g = V, b = t; break;
      case 3: r = p, g = q, b = V; break;
      case 4: r = t, g = p, b = V; break;
      default: r = V, g = p, b = q; break;
    }
  }
  return ClampByte(r) | ClampByte(g) << 8 | ClampByte(b) << 16;
}

uint32_t Colour_Merge(uint32_t c1, uint32_t c2, float x) {
  uint32_t out = 0;
  // Stops before bit 24, so the alpha bytes of both inputs are ignored.
  for (int shift = 0; shift < 24; shift += 8)
    out |= MergeChannel(float((c1 >> shift) & 0xFF), float((c2 >> shift) & 0xFF), x) << shift;
  return out;
}

// ---------------------------------------------------------------------------
// Draw colour and alpha
// ---------------------------------------------------------------------------
void GR_Draw_Set_Colour(uint32_t colour) { g_draw.colour = Colour_WithAlpha(colour, g_draw.alphaByte); }
uint32_t GR_Draw_Get_Colour() { return g_draw.colour; }

void GR_Draw_Set_Alpha(float alpha) {
  alpha = std::max(0.0f, std::min(1.0f, alpha));
  if (!(alpha == alpha)) alpha = 0.0f;
  g_draw.alphaByte = uint32_t(alpha * 255.0f);
  // The current colour is rebuilt at once, so the new alpha applies without another colour call.
  g_draw.colour = Colour_WithAlpha(g_draw.colour, g_draw.alphaByte);
  // The texture draws of the graphics layer read the same (quantised) alpha.
  GR_SetDrawAlpha(float(g_draw.alphaByte) / 255.0f);
}

float GR_Draw_Get_Alpha() { return float(g_draw.alphaByte) / 255.0f; }
uint32_t GR_Draw_Get_AlphaByte() { return g_draw.alphaByte; }

void GR_Draw_SetStartColour(uint32_t word) { g_draw.colour = g_draw.defaultColour = word; }
uint32_t GR_Draw_DefaultColour() { return g_draw.defaultColour; }
void GR_Draw_ApplyDefaultColour() { g_draw.colour = g_draw.defaultColour; }

// The default colour's own alpha is replaced by 255, and the graphics layer's copy is set to
// match.
void GR_Draw_ResetState() {
  g_draw.alphaByte = 255;
  g_draw.colour = Colour_WithAlpha(g_draw.defaultColour, 255);
  GR_SetDrawAlpha(1.0f);
  Text_ResetState();
}

// ---------------------------------------------------------------------------
// Circle precision
// ---------------------------------------------------------------------------
void GR_Draw_Set_Circle_Precision(int32_t n) {
  // Raising to the minimum first means the rounding below cannot reach 0: 3 gives 4, 27 gives 24
  // and 100 gives 64. Multiples of 4 put every quarter turn on a table entry.
  n = std::max(n, kCirclePrecisionMin);
  if (n > kCirclePrecisionMax) n = kCirclePrecisionMax;
  else n &= ~3;
  FillCircleTable(n);
}

int32_t GR_Draw_Get_Circle_Precision() { return g_draw.precision; }
// The tables hold zeros until this or a precision change fills them, although precision already
// reads 24.
void GR_Draw_InitCircleTable() { FillCircleTable(kCirclePrecisionStart); }
// Points at the live table, which a later precision change rewrites in place; read it together
// with the current precision.
const float* GR_Draw_CircleCos() { return g_draw.cosTable; }
const float* GR_Draw_CircleSin() { return g_draw.sinTable; }

void GR_Draw_SetOffsets(bool on) { g_draw.offsetX = g_draw.offsetY = on ? 1.0f : 0.0f; }
float GR_Draw_OffsetX() { return g_draw.offsetX; }
float GR_Draw_OffsetY() { return g_draw.offsetY; }

// ---------------------------------------------------------------------------
// Built-ins
// ---------------------------------------------------------------------------
void F_DrawSetColour(RValue&, CInstance*, CInstance*, int, RValue* args) {
  GR_Draw_Set_Colour(uint32_t(Arg_GetInt32(args, 0)));
}
void F_DrawGetColour(RValue& result, CInstance*, CInstance*, int, RValue*) {
  // Scripts get the 24-bit colour back, without the alpha byte.
  RValue_SetReal(&result, double(GR_Draw_Get_Colour() & 0xFFFFFF));
}
void F_DrawSetAlpha(RValue&, CInstance*, CInstance*, int, RValue* args) {
  GR_Draw_Set_Alpha(float(Arg_GetReal(args, 0)));
}
void F_DrawGetAlpha(RValue& result, CInstance*, CInstance*, int, RValue*) {
  RValue_SetReal(&result, double(GR_Draw_Get_Alpha()));
}
void F_DrawSetCirclePrecision(RValue&, CInstance*, CInstance*, int, RValue* args) {
  GR_Draw_Set_Circle_Precision(Arg_GetInt32(args, 0));
}
void F_DrawGetCirclePrecision(RValue& result, CInstance*, CInstance*, int, RValue*) {
  RValue_SetReal(&result, double(GR_Draw_Get_Circle_Precision()));
}
void F_ColourGetRed(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  RValue_SetReal(&result, double(Arg_GetInt32(args, 0) & 0xFF));
}
void F_ColourGetGreen(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  // The mask discards the sign bits that shifting a negative colour brings down.
  RValue_SetReal(&result, double((Arg_GetInt32(args, 0) >> 8) & 0xFF));
}
void F_ColourGetBlue(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  RValue_SetReal(&result, double((Arg_GetInt32(args, 0) >> 16) & 0xFF));
}
void F_ColourGetHue(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  RValue_SetReal(&result, double(Colour_ToHSV(uint32_t(Arg_GetInt32(args, 0))).h));
}
void F_ColourGetSaturation(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  RValue_SetReal(&result, double(Colour_ToHSV(uint32_t(Arg_GetInt32(args, 0))).s));
}
void F_ColourGetValue(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  RValue_SetReal(&result, double(Colour_ToHSV(uint32_t(Arg_GetInt32(args, 0))).v));
}
void F_MakeColourRgb(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  // 32-bit integer arithmetic, neither clamped nor masked (wraps like the int).
  uint32_t r = uint32_t(Arg_GetInt32(args, 0)), g = uint32_t(Arg_GetInt32(args, 1)),
           b = uint32_t(Arg_GetInt32(args, 2));
  // Channels are added, so excess carries upward: red 256 reads as green 1. Unsigned arithmetic
  // makes the wrap defined, and the final cast can give a negative result.
  RValue_SetReal(&result, double(int32_t(r + g * 256u + b * 65536u)));
}
void F_MakeColourHsv(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  ColourHSV hsv = ColourHSV_Init(float(Arg_GetReal(args, 0)), float(Arg_GetReal(args, 1)),
                                 float(Arg_GetReal(args, 2)));
  RValue_SetReal(&result, double(ColourHSV_ToRGB(hsv)));
}
void F_MergeColour(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  uint32_t c1 = uint32_t(Arg_GetInt32(args, 0)), c2 = uint32_t(Arg_GetInt32(args, 1));
  RValue_SetReal(&result, double(Colour_Merge(c1, c2, float(Arg_GetReal(args, 2)))));
}
void F_ShaderEnableCornerId(RValue&, CInstance*, CInstance*, int, RValue* args) {
  GR_Draw_SetCornerId(Arg_GetBool(args, 0));
}
void F_DrawSetFont(RValue&, CInstance*, CInstance*, int, RValue* args) {
  GR_Text_SetFont(Arg_GetHandle(args, 0, kRefFont, false));
}
void F_DrawGetFont(RValue& result, CInstance*, CInstance*, int, RValue*) {
  RValue_Free(&result);
  // The reference kind goes in the upper 32 bits and the font in the lower. Going through uint32_t
  // stops a negative font value from sign-extending over the kind.
  result.i64 = int64_t(uint64_t(uint32_t(kRefFont)) << 32 | uint32_t(GR_Text_GetFont()));
  result.flags = 0;
  result.kind = kValueRef;
}
void F_DrawSetHalign(RValue&, CInstance*, CInstance*, int, RValue* args) { GR_Text_SetHAlign(Arg_GetInt32(args, 0)); }
void F_DrawSetValign(RValue&, CInstance*, CInstance*, int, RValue* args) { GR_Text_SetVAlign(Arg_GetInt32(args, 0)); }
void F_DrawGetHalign(RValue& result, CInstance*, CInstance*, int, RValue*) {
  RValue_SetReal(&result, double(GR_Text_GetHAlign()));
}
void F_DrawGetValign(RValue& result, CInstance*, CInstance*, int, RValue*) {
  RValue_SetReal(&result, double(GR_Text_GetVAlign()));
}
