// The immediate-mode draw state and the colour arithmetic. One process-wide
// state (not one per surface or view) that every primitive, sprite, text and
// texture quad reads: the draw colour with its alpha byte, the default draw
// colour that game preparation and restarts go back to, the circle precision
// with its cosine/sine table, the two draw offsets, and the text state (the
// current font and the two alignments) that text layout and drawing read.
// The colour functions are pure and callable from anywhere; the state is main
// thread only and unguarded.
//
// Colours: scripts pass 24-bit colours, red in the low byte (red + green*256 +
// blue*65536); inside the runner a colour word carries the alpha byte on top,
// the word the vertex batcher hands to the device as RGBA bytes.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------------------
// Colour functions
// ---------------------------------------------------------------------------
struct ColourHSV {
  float h = 0.0f, s = 0.0f, v = 0.0f;  // each 0..255
};

uint32_t Colour_MakeRGB(int32_t r, int32_t g, int32_t b);
// truncate(clamp(x, 0, 1) * 255).
uint32_t Colour_FloatToByte(float x);
uint32_t Colour_WithAlpha(uint32_t colour, uint32_t alphaByte);
// Hue, saturation and value scaled to 0..255, not rounded (yellow's hue is 42.5).
ColourHSV Colour_ToHSV(uint32_t colour);
ColourHSV ColourHSV_Init(float h, float s, float v);
uint32_t ColourHSV_ToRGB(const ColourHSV& hsv);
// Per channel c1*(1-x) + c2*x in single precision, rounded half to even, low
// 8 bits kept: amounts outside 0..1 wrap channels. No alpha byte.
uint32_t Colour_Merge(uint32_t c1, uint32_t c2, float amount);

// ---------------------------------------------------------------------------
// Draw colour and alpha
// ---------------------------------------------------------------------------
// Draw colour = alpha byte << 24 | colour's low 24 bits.
void GR_Draw_Set_Colour(uint32_t colour);
// The draw colour word, alpha byte included.
uint32_t GR_Draw_Get_Colour();
// Clamps to 0..1 and keeps truncate(alpha * 255) as the alpha byte.
void GR_Draw_Set_Alpha(float alpha);
// Alpha byte / 255 (quantised: 0.5 reads back as 127/255).
float GR_Draw_Get_Alpha();
uint32_t GR_Draw_Get_AlphaByte();
// The whole colour word, alpha included, as start-up sets it (opaque white,
// or the data file's "@@DrawColour"): both the draw colour and the default.
void GR_Draw_SetStartColour(uint32_t word);
uint32_t GR_Draw_DefaultColour();
// Game preparation: the default colour becomes the draw colour.
void GR_Draw_ApplyDefaultColour();
// Game restart and shutdown: draw colour = default with alpha 255, and the
// text state back to the built-in font, both alignments 0.
void GR_Draw_ResetState();

// ---------------------------------------------------------------------------
// Circle precision
// ---------------------------------------------------------------------------
constexpr int32_t kCirclePrecisionMin = 4;
constexpr int32_t kCirclePrecisionMax = 64;
constexpr int32_t kCirclePrecisionStart = 24;

// n = max(n, 4); above 64 -> 64, else rounded down to a multiple of 4; then
// the table is refilled for k = 0..n.
void GR_Draw_Set_Circle_Precision(int32_t n);
int32_t GR_Draw_Get_Circle_Precision();
// Start-up: precision 24 and its table.
void GR_Draw_InitCircleTable();
// cos and sin of 2*pi*k/N, k = 0..N (entry N closes the circle).
const float* GR_Draw_CircleCos();
const float* GR_Draw_CircleSin();

// ---------------------------------------------------------------------------
// Draw offsets: 0, or 1.0 on both axes when the game's options ask for them.
// Settled once when the options are read.
// ---------------------------------------------------------------------------
void GR_Draw_SetOffsets(bool on);
float GR_Draw_OffsetX();
float GR_Draw_OffsetY();

// The text state (current font, alignments) lives with text layout:
// GR_Text_SetFont and its kin in drawing/text_layout.h.

// ---------------------------------------------------------------------------
// Built-ins of the draw state (registered by Graphics_RegisterBuiltins)
// ---------------------------------------------------------------------------
class CInstance;
struct RValue;
#define DRAW_STATE_BUILTIN(name) void name(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
DRAW_STATE_BUILTIN(F_DrawSetColour);
DRAW_STATE_BUILTIN(F_DrawGetColour);
DRAW_STATE_BUILTIN(F_DrawSetAlpha);
DRAW_STATE_BUILTIN(F_DrawGetAlpha);
DRAW_STATE_BUILTIN(F_DrawSetCirclePrecision);
DRAW_STATE_BUILTIN(F_DrawGetCirclePrecision);
DRAW_STATE_BUILTIN(F_ColourGetRed);
DRAW_STATE_BUILTIN(F_ColourGetGreen);
DRAW_STATE_BUILTIN(F_ColourGetBlue);
DRAW_STATE_BUILTIN(F_ColourGetHue);
DRAW_STATE_BUILTIN(F_ColourGetSaturation);
DRAW_STATE_BUILTIN(F_ColourGetValue);
DRAW_STATE_BUILTIN(F_MakeColourRgb);
DRAW_STATE_BUILTIN(F_MakeColourHsv);
DRAW_STATE_BUILTIN(F_MergeColour);
DRAW_STATE_BUILTIN(F_ShaderEnableCornerId);
DRAW_STATE_BUILTIN(F_DrawSetFont);
DRAW_STATE_BUILTIN(F_DrawGetFont);
DRAW_STATE_BUILTIN(F_DrawSetHalign);
DRAW_STATE_BUILTIN(F_DrawSetValign);
DRAW_STATE_BUILTIN(F_DrawGetHalign);
DRAW_STATE_BUILTIN(F_DrawGetValign);
#undef DRAW_STATE_BUILTIN
