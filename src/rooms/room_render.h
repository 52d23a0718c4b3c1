// Room frame rendering: one frame of the current room. It keeps the
// application surface (the off-screen target the room is drawn into), runs
// Pre Draw, draws every visible view (or one default view when views are off)
// through the layer drawing pass, runs Post Draw, copies the application
// surface into the window (letterboxed when the game keeps its aspect), runs
// the GUI pass under the GUI transform, checks that the surface stack is
// balanced and draws the cursor sprite. It also sizes the screen at room
// start and owns the GUI transform's maths.
//
// Callers: the runner's draw stage (Room_RenderFrame, once per frame), room
// start and game load (Room_ResizeApplicationSurface), the GUI-size built-ins
// (GUI_ApplyTransform) and the surface stack (GUI_RestoreTransform). Main
// thread only.
#pragma once

#include <cstdint>

#include "gfx/matrix.h"

struct VisibleRect;

// Draws one frame of the current room; nothing without one.
void Room_RenderFrame();
void Room_ResizeApplicationSurface();
void Views_Prepare();
void Room_DrawView(const VisibleRect& rect, float width, float height);
void AppSurface_DrawToWindow(int32_t id, int32_t x, int32_t y, int32_t w, int32_t h, bool keepAspect,
                             bool restoreStates);

void GUI_BuildMatrices(Matrix4* view, Matrix4* inverse, float* xScale, float* yScale, float* xOffset,
                       float* yOffset);
void GUI_GetVisibleRect(VisibleRect* out, Matrix4* view = nullptr, Matrix4* inverse = nullptr);
void GUI_ApplyTransform();
void GUI_RestoreTransform();

// The port scale: application-surface size over the visible ports' extent.
void Room_GetPortScale(float* sx, float* sy);
void Room_SetPortScale(float sx, float sy);

// What the runner host and the input layer supply. Each null hook skips its
// step (the cursor is not drawn without cursorSprite).
struct RoomRenderHooks {
  // Run_ProcessPendingChanges.
  void (*processPendingChanges)() = nullptr;
  // cursor_sprite; -1 none.
  int32_t (*cursorSprite)() = nullptr;
  // The runner's drawn-frame counter (the cursor's image index).
  int64_t (*drawnFrames)() = nullptr;
  // Device 0's raw mouse position in window pixels.
  void (*rawMouse)(float* x, float* y) = nullptr;
  // UILayer_LayoutAll over a rectangle for a space kind.
  void (*uiLayoutAll)(const VisibleRect& rect, int32_t spaceKind) = nullptr;
};
void Room_SetRenderHooks(const RoomRenderHooks& hooks);
// The installed hooks, for wiring that fills one entry after the others.
RoomRenderHooks& Room_RenderHooks();
