// The draw_* built-ins of the graphics module: front ends of the shapes,
// clears and free-form primitive (draw_primitives.h) and of sprite drawing
// (sprite.h), plus draw_self, the pixel read-backs, screen_save, the drawing
// switches, the debug-overlay queries and one inert display setting. Also the
// drawn instance (whose own skeleton a skeletal sprite poses with) and the
// hooks through which these built-ins reach modules above or beside them.
// All registered by Graphics_RegisterBuiltins; main thread only.
#pragma once

#include <cstdint>

class CInstance;
struct RValue;

// ---------------------------------------------------------------------------
// Hooks (each optional; the neutral answer is given without one)
// ---------------------------------------------------------------------------
struct GraphicsHooks {
  // Draws a path as a line strip in the draw colour; false when the path does
  // not exist. Without it every path is missing.
  bool (*drawPath)(int32_t path, float x, float y, bool absolute) = nullptr;
  // The window rectangle (left, top, right, bottom) where the application
  // surface shows. Without it: the whole screen target.
  void (*appSurfaceRect)(int* left, int* top, int* right, int* bottom) = nullptr;
  // The window's client size. Without it: the screen target's size.
  void (*windowSize)(int* width, int* height) = nullptr;
  // A room position as a pixel of the current render target through the view
  // being drawn. Without it the position is rounded to the nearest pixel.
  void (*roomToScreenPixel)(float x, float y, int* px, int* py) = nullptr;
  // Whether the debug overlay shows and captures the keyboard / has the mouse
  // over it. Without them: false.
  bool (*overlayWantsKeyboard)() = nullptr;
  bool (*overlayWantsMouse)() = nullptr;
};
void Graphics_SetHooks(const GraphicsHooks& hooks);
// The room-to-pixel mapping for roomToScreenPixel: through the camera and
// port of the view being drawn (view_current) while a room runs, else the
// rounded position. A position outside the integer range maps to a negative
// pixel, which reads as nothing.
void Graphics_RoomToScreenPixel(float x, float y, int* px, int* py);

// ---------------------------------------------------------------------------
// Switches and the drawn instance
// ---------------------------------------------------------------------------
// The draw-event switch: when off the frame skips the room drawing and does
// not present. Set on by start-up (not by a restart); travels with saves.
bool Graphics_DrawEventEnabled();
void Graphics_SetDrawEventEnabled(bool on);
bool Graphics_SwfAA();
float Graphics_SwfAALevel();
bool Graphics_SvgAA();
float Graphics_SvgAALevel();
bool Graphics_SkeletonBlendOverride();
bool Graphics_SkeletonBlendModes();
CInstance* Graphics_GetDrawnInstance();
void Graphics_SetDrawnInstance(CInstance* instance);

// ---------------------------------------------------------------------------
// Built-ins
// ---------------------------------------------------------------------------
#define GRAPHICS_BUILTIN(name) void name(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
GRAPHICS_BUILTIN(F_DrawPoint);
GRAPHICS_BUILTIN(F_DrawPointColour);
GRAPHICS_BUILTIN(F_DrawLine);
GRAPHICS_BUILTIN(F_DrawLineColour);
GRAPHICS_BUILTIN(F_DrawLineWidth);
GRAPHICS_BUILTIN(F_DrawLineWidthColour);
GRAPHICS_BUILTIN(F_DrawArrow);
GRAPHICS_BUILTIN(F_DrawRectangle);
GRAPHICS_BUILTIN(F_DrawRectangleColour);
GRAPHICS_BUILTIN(F_DrawRoundrect);
GRAPHICS_BUILTIN(F_DrawRoundrectExt);
GRAPHICS_BUILTIN(F_DrawRoundrectColour);
GRAPHICS_BUILTIN(F_DrawRoundrectColourExt);
GRAPHICS_BUILTIN(F_DrawTriangle);
GRAPHICS_BUILTIN(F_DrawTriangleColour);
GRAPHICS_BUILTIN(F_DrawCircle);
GRAPHICS_BUILTIN(F_DrawCircleColour);
GRAPHICS_BUILTIN(F_DrawEllipse);
GRAPHICS_BUILTIN(F_DrawEllipseColour);
GRAPHICS_BUILTIN(F_DrawButton);
GRAPHICS_BUILTIN(F_DrawHealthbar);
GRAPHICS_BUILTIN(F_DrawPath);
GRAPHICS_BUILTIN(F_DrawClear);
GRAPHICS_BUILTIN(F_DrawClearAlpha);
GRAPHICS_BUILTIN(F_DrawClearDepth);
GRAPHICS_BUILTIN(F_DrawClearStencil);
GRAPHICS_BUILTIN(F_DrawClearExt);
GRAPHICS_BUILTIN(F_DrawPrimitiveBegin);
GRAPHICS_BUILTIN(F_DrawPrimitiveBeginTexture);
GRAPHICS_BUILTIN(F_DrawPrimitiveEnd);
GRAPHICS_BUILTIN(F_DrawVertex);
GRAPHICS_BUILTIN(F_DrawVertexColour);
GRAPHICS_BUILTIN(F_DrawVertexTexture);
GRAPHICS_BUILTIN(F_DrawVertexTextureColour);
GRAPHICS_BUILTIN(F_DrawSelf);
GRAPHICS_BUILTIN(F_DrawSprite);
GRAPHICS_BUILTIN(F_DrawSpriteExt);
GRAPHICS_BUILTIN(F_DrawSpritePos);
GRAPHICS_BUILTIN(F_DrawSpriteStretched);
GRAPHICS_BUILTIN(F_DrawSpriteStretchedExt);
GRAPHICS_BUILTIN(F_DrawSpritePart);
GRAPHICS_BUILTIN(F_DrawSpritePartExt);
GRAPHICS_BUILTIN(F_DrawSpriteGeneral);
GRAPHICS_BUILTIN(F_DrawSpriteTiled);
GRAPHICS_BUILTIN(F_DrawSpriteTiledExt);
GRAPHICS_BUILTIN(F_DrawGetpixel);
GRAPHICS_BUILTIN(F_DrawGetpixelExt);
GRAPHICS_BUILTIN(F_ScreenSave);
GRAPHICS_BUILTIN(F_ScreenSavePart);
GRAPHICS_BUILTIN(F_DrawEnableDrawevent);
GRAPHICS_BUILTIN(F_DrawEnableSwfAa);
GRAPHICS_BUILTIN(F_DrawEnableSvgAa);
GRAPHICS_BUILTIN(F_DrawSetSwfAaLevel);
GRAPHICS_BUILTIN(F_DrawSetSvgAaLevel);
GRAPHICS_BUILTIN(F_DrawGetSwfAaLevel);
GRAPHICS_BUILTIN(F_DrawGetSvgAaLevel);
GRAPHICS_BUILTIN(F_DrawEnableSkeletonBlendOverride);
GRAPHICS_BUILTIN(F_DrawEnableSkeletonBlendmodes);
GRAPHICS_BUILTIN(F_DrawGetEnableSkeletonBlendOverride);
GRAPHICS_BUILTIN(F_DrawGetEnableSkeletonBlendmodes);
GRAPHICS_BUILTIN(F_IsKeyboardUsedDebugOverlay);
GRAPHICS_BUILTIN(F_IsMouseOverDebugOverlay);
GRAPHICS_BUILTIN(F_DisplaySetWindowsAlternateSync);
#undef GRAPHICS_BUILTIN
