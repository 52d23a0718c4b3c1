// Window and room coordinates. Mouse and touch positions arrive in window
// (client) coordinates; scripts want them in room coordinates, through the view
// whose port lies under the point. This module keeps the registry of the views
// drawn in the current frame (the room renderer fills it at the start of each
// frame's drawing), the rectangle of the window where the application surface
// is shown (letterboxed when the game keeps its aspect ratio), and the
// conversions from window points to port and room coordinates through each
// view's camera, and back from room positions to pixels.
//
// The application surface's size and use and the ports' scale come from the
// room renderer through the setters below; cameras are reached through
// WindowCoordsCameraHooks (null: no cameras, the conversion stops at the port).
// Main thread only; conversions made between frames see the last frame's views.
#pragma once

#include <cstdint>

struct RoomViewState;

constexpr int kViewPortSlots = 32;
// Only the room's eight views are ever registered.
constexpr int kViewPortRoomViews = 8;

struct ViewPortSlot {
  bool registered = false;                        // filled this frame
  int32_t viewX = 0, viewY = 0, viewW = 0, viewH = 0;  // the view in room coordinates
  float portX = 0, portY = 0, portW = 0, portH = 0;    // its port in application-surface pixels
  float angle = 0;
  int32_t surfaceId = -1;  // the surface the view draws into; -1 the screen
  int32_t cameraId = -1;
};

// The cameras' matrices, row-major for row vectors (element [r][c] at r * 4 + c).
struct WindowCoordsCameraHooks {
  // The camera's inverse view-projection matrix (rebuilt first when its view
  // changed); false when no camera has that id.
  bool (*inverseViewProjection)(int32_t cameraId, float out[16]) = nullptr;
  // The camera's view-projection matrix; false when no camera has that id.
  bool (*viewProjection)(int32_t cameraId, float out[16]) = nullptr;
};
void WindowCoords_SetCameraHooks(const WindowCoordsCameraHooks& hooks);

// What the room renderer tells this module each frame: whether the application
// surface is in use and its size, and the ports' scale (application-surface
// width over the span of the visible ports, likewise for height).
void WindowCoords_SetAppSurface(bool inUse, int32_t width, int32_t height);
void WindowCoords_SetPortScale(float x, float y);

// Fills a slot and marks it registered; slots above 31 are ignored.
void ViewPorts_Register(int32_t slot, float portX, float portY, float portW, float portH, int32_t viewX, int32_t viewY,
                        int32_t viewW, int32_t viewH, float angle, int32_t surfaceId, int32_t cameraId);
void ViewPorts_Unregister(int32_t slot);
// Start-up: the application surface in use, every slot unregistered.
void ViewPorts_Reset();
int32_t ViewPorts_Count();
const ViewPortSlot* ViewPorts_Slot(int32_t slot);

// The letterbox offsets of the application surface inside the window.
void Window_GetLetterbox(float* offsetX, float* offsetY);
// Where the application surface is shown: left, top, right and bottom edges.
void Window_GetAppSurfaceRect(int32_t* left, int32_t* top, int32_t* right, int32_t* bottom);

// A window point through one view: the position inside its port, then through
// its camera. False (outputs untouched) for a slot above 31, unregistered, or
// with an empty port.
bool Window_ToViewCoords(int32_t slot, int32_t x, int32_t y, int32_t* outX, int32_t* outY, bool throughCamera);
// A window point through the topmost screen view under it (the lowest screen
// view when none holds it), or scaled to the room without views.
void Window_ToRoomCoords(int32_t x, int32_t y, int32_t* outX, int32_t* outY, bool throughCamera);
// The topmost screen view whose port holds the point; -1 for none.
int32_t Window_GetViewIndexAt(int32_t x, int32_t y);
// Its room view, with the point converted through it; null for none.
RoomViewState* Window_GetViewAt(int32_t x, int32_t y, int32_t* outX, int32_t* outY, bool throughCamera);

// Device 0's window position through one view (0 when the view converts
// nothing: unregistered, empty port, out of range).
int32_t Window_ViewMouseGetX(int32_t slot);
int32_t Window_ViewMouseGetY(int32_t slot);
// A device's window position in room coordinates (the window position itself
// without a room; 0 for a device outside 0..9). The input layer stores these
// as the frame's room mouse positions.
int32_t WindowCoords_ViewsMouseGetX(int32_t device);
int32_t WindowCoords_ViewsMouseGetY(int32_t device);

// A room position as a pixel of a view's port: the rounded position, through
// the view's camera when the slot is registered this frame with a non-empty
// view and has a camera.
void Room_ToScreenPixel(int32_t slot, float roomX, float roomY, int32_t* outX, int32_t* outY);
