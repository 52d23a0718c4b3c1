// Text drawing: the draw_text family, the drawing of laid-out lines for text
// elements, and (in text_draw.cpp) the line routines of CFontVD that turn one
// line of code points into glyph quads of the immediate batch or into sprite
// frame draws for sprite fonts. Colour and alpha of the plain forms come from
// the draw state through the hooks of text_layout.h; font and alignment from
// the text state. Signed-distance fonts are drawn between SDF_BeginDraw and
// SDF_EndDraw, with a shadow pass first when their effects ask for one.
// Main thread only.
#pragma once

#include <cstdint>

#include "drawing/text_layout.h"

struct FontEffectParams;

// Separation < 0: the font's line height; width < 0: no wrapping.
void GR_Text_Draw(float x, float y, const char* text, int32_t separation, int32_t width);
void GR_Text_DrawColour(float x, float y, const char* text, int32_t separation, int32_t width, uint32_t c1,
                        uint32_t c2, uint32_t c3, uint32_t c4, float alpha);
void GR_Text_DrawTransformed(float x, float y, const char* text, int32_t separation, int32_t width, float xscale,
                             float yscale, float angle);
void GR_Text_DrawTransformedColour(float x, float y, const char* text, int32_t separation, int32_t width,
                                   float xscale, float yscale, float angle, uint32_t c1, uint32_t c2, uint32_t c3,
                                   uint32_t c4, float alpha);
// Draws the lines of Text_Layout with the resolved font; `effects` null: the
// font's own effect settings.
void Text_DrawLaidOut(float x, float y, const TextLayout& layout, float charSpacing, const FontEffectParams* effects,
                      bool baseline);

// Built-ins (graphics table). The colour forms also serve the "color" names.
struct RValue;
class CInstance;
void F_DrawText(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_DrawTextExt(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_DrawTextColour(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_DrawTextExtColour(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_DrawTextTransformed(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_DrawTextExtTransformed(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_DrawTextTransformedColour(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_DrawTextExtTransformedColour(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
