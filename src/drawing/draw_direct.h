// Direct entry points for game code compiled into the runner: a few graphics
// operations called as native functions with arguments already converted,
// instead of through the built-in table. Each does what the built-in of the
// same name does, except that there are no argument-type errors or reference
// checks, and a negative sub-image outside an instance is an error rather
// than passed on. Main thread.
#pragma once

#include <cstdint>

class CInstance;
struct RValue;

int32_t Direct_ColourGetRed(int32_t colour);
int32_t Direct_ColourGetGreen(int32_t colour);
int32_t Direct_ColourGetBlue(int32_t colour);
// (blue << 16) + green * 256 + red, unmasked, in 32-bit arithmetic.
int32_t Direct_MakeColourRGB(int32_t red, int32_t green, int32_t blue);
void Direct_DrawSetFont(int32_t font);
void Direct_DrawSetHAlign(int32_t align);
void Direct_DrawSetVAlign(int32_t align);
void Direct_DrawSprite(CInstance* self, int32_t sprite, float subimg, float x, float y);
void Direct_DrawSpriteExt(CInstance* self, int32_t sprite, float subimg, float x, float y, float xscale,
                          float yscale, float rot, int32_t colour, float alpha);
// result becomes a pointer value to the frame's texture (left untouched when
// the sprite does not exist); returns result.
RValue* Direct_SpriteGetTexture(RValue* result, int32_t sprite, int32_t subimg);
// Binds the surface as target 0 with the depth buffer of depthSurface (its
// own when -1); whether the target was set.
bool Direct_SurfaceSetTarget(int32_t surface, int32_t depthSurface);
