// GUI space and the application surface's switches: the GUI size or maximise
// mode that the GUI pass turns into its transform, the application surface's
// state (on, drawn to the window, its size and a pending resize), the
// window-to-GUI and view-to-window point transforms, and the script
// built-ins over them. The window-side facts this module needs (where the
// application surface lands in the window, the window colour, the views'
// port registry) belong to the window layer and are reached through hooks.
//
// Callers: the room renderer (room_render.cpp), the input layer (window to
// GUI), the surface built-ins (a resize of the application surface), and the
// platform built-in table (the F_ routines). Main thread only.
#pragma once

#include <cstdint>

class CInstance;
struct RValue;

// 2147483648.0: an offset that was not given.
constexpr float kGuiOffsetUnset = 2147483648.0f;

struct GuiDisplaySettings {
  int32_t guiWidth = -1, guiHeight = -1;  // -1: follow the application surface
  bool maximise = false;
  float xScale = 1.0f, yScale = 1.0f;
  float xOffset = kGuiOffsetUnset, yOffset = kGuiOffsetUnset;
};
GuiDisplaySettings& GUI_Settings();

// The application surface as the room renderer keeps it.
struct AppSurfaceState {
  bool enabled = true;
  bool enabledThisFrame = true;  // `enabled` as the frame began; the frame reads this copy
  bool drawEnabled = true;       // copy the surface into the window after Post Draw
  int32_t id;                    // kNoApplicationSurface while none exists
  int32_t width = -1, height = -1;
  int32_t wantedWidth = -1, wantedHeight = -1;  // size to return to when switched on again
  int32_t resizeWidth = -1, resizeHeight = -1;
  bool resizePending = false;  // applied at the next frame start
  bool creating = false;
  AppSurfaceState();
};
AppSurfaceState& AppSurface_State();

// The GUI pass is running (set by the room renderer).
extern bool g_InGuiPass;
// Inverse of the GUI view matrix (row-major, row vectors); refreshed with
// every GUI transform.
extern float g_GuiInverseMatrix[16];

// Both settings blocks back to their start values (room table reset).
void GUI_ResetSettings();
// A resize of the application surface asked for by surface_resize.
void AppSurface_RequestResize(int32_t width, int32_t height);

float GUI_WindowToGuiX(float x, float y);
float GUI_WindowToGuiY(float x, float y);
void GUI_WindowToGui(float x, float y, float* gx, float* gy);
// A point in the current view's space to window pixels.
float View_ToWindowX(float x, float y);
float View_ToWindowY(float x, float y);

// The window layer's side.
struct RoomWindowHooks {
  // Window_GetAppSurfaceRect: the window rectangle (right and bottom edges)
  // the application surface is drawn into. Null: the whole window.
  void (*appSurfaceRect)(float* left, float* top, float* right, float* bottom) = nullptr;
  // ViewPorts_Register / ViewPorts_Unregister. Null: no registry is kept.
  void (*viewPortRegister)(int slot, float xport, float yport, float wport, float hport, float xview, float yview,
                           float wview, float hview, float angle, int32_t surfaceId, int32_t cameraId) = nullptr;
  void (*viewPortUnregister)(int slot) = nullptr;
  // Window_GetColour (0xBBGGRR). Null: black.
  uint32_t (*windowColour)() = nullptr;
  // Window_GetBaseWidth / Window_GetBaseHeight. Null: the screen size.
  void (*baseSize)(int* width, int* height) = nullptr;
};
void Room_SetWindowHooks(const RoomWindowHooks& hooks);
const RoomWindowHooks& Room_WindowHooks();
// The application surface's window rectangle through the hook.
void Room_AppSurfaceRect(float* left, float* top, float* right, float* bottom);

// Built-ins (registered by the platform built-in table).
void F_DisplaySetGuiSize(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_DisplaySetGuiMaximise(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_DisplayGetGuiWidth(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_DisplayGetGuiHeight(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_ApplicationSurfaceEnable(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_ApplicationSurfaceIsEnabled(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_ApplicationSurfaceDrawEnable(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_ApplicationSurfaceIsDrawEnabled(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_ApplicationGetPosition(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
