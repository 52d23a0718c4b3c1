// The view-port registry, the letterbox and the window-to-room conversions.
#include "gfx/window_coords.h"

#include <cmath>

#include "core/runner_state.h"
#include "core/x86_math.h"
#include "gfx/d3d_device.h"
#include "gfx/game_window.h"

namespace {

// Converts window points to port and room coordinates and room positions to pixels, working from a
// table of view ports that callers outside fill. The conversions share the slots, the application
// surface's size, the ports' scale and the camera hooks, so these have to be set before a result
// means much. A window point first loses the letterbox offset and is scaled to the ports. It is
// then tested against the port rectangles from the highest slot down, and may finally go back
// through the slot's camera matrix.
ViewPortSlot g_slots[kViewPortSlots];
// Equals the number of slots whose registered flag is set; it moves only when a flag really
// changes.
int32_t g_count = 0;
WindowCoordsCameraHooks g_cameras;
bool g_appSurfaceInUse = true;
int32_t g_appSurfaceW = 0, g_appSurfaceH = 0;
// PortPoint divides by both, so neither may be 0; 1 leaves surface pixels unscaled.
float g_portScaleX = 1.0f, g_portScaleY = 1.0f;

// Round to nearest, ties to even (the default rounding mode).
int32_t RoundEven(double v) { return Real_ToInt32Trunc(std::nearbyint(v)); }
int32_t Trunc(double v) { return Real_ToInt32Trunc(v); }

// The size tests also protect the letterbox functions, which divide width by height and height by
// width once this has returned true.
bool Letterboxed() { return GR_D3D_KeepAspect() && g_appSurfaceInUse && g_appSurfaceW > 0 && g_appSurfaceH > 0; }

// The window is taller than the surface's shape.
bool TallerWindow(float w, float h, float aspect) { return h > w / aspect; }

// The window point on the ports' scale.
void PortPoint(int32_t x, int32_t y, float* px, float* py) {
  float ox = 0, oy = 0;
  // With a 1280x720 surface in a 1280x800 window that keeps its aspect, oy is 40, so window y 400
  // becomes (400 - 40) * 720 / (800 - 80) = 360, the middle of the surface. A port scale of 2
  // would then halve it to 180.
  Window_GetLetterbox(&ox, &oy);
  const float bw = float(GR_D3D_DisplayBlock().width), bh = float(GR_D3D_DisplayBlock().height);
  *px = float(Trunc((float(x) - ox) * (float(g_appSurfaceW) / (bw - 2.0f * ox)) / g_portScaleX));
  *py = float(Trunc((float(y) - oy) * (float(g_appSurfaceH) / (bh - 2.0f * oy)) / g_portScaleY));
}

// The right and bottom edges are left out, so ports that touch never both hold a point: with ports
// 0..640 and 640..1280, x 640 belongs to the second. An empty port holds nothing.
bool PortHolds(const ViewPortSlot& s, float px, float py) {
  return s.portX <= px && px < s.portX + s.portW && s.portY <= py && py < s.portY + s.portH;
}

// Registered, one of the room's views, visible and drawn to the screen.
bool Qualifies(const RoomState* room, int32_t n) {
  // Callers loop over all 32 slots, so the upper bound is tested here before room->views is
  // indexed. A negative n is not caught and must not be passed.
  if (room == nullptr || n >= kViewPortRoomViews || !g_slots[n].registered) return false;
  const RoomViewState& v = room->views[n];
  // The surface is read from the room's view and not from the slot, so a change made to the view
  // after registering counts at once.
  return v.visible && v.surfaceId == -1;
}

bool AnyQualifying(const RoomState* room) {
  // Lets Window_ToRoomCoords tell "no screen views at all", where it scales to the room, from
  // "views exist but none holds the point".
  for (int32_t n = 0; n < kViewPortRoomViews; ++n) {
    if (Qualifies(room, n)) return true;
  }
  return false;
}

// The index is not checked here; callers pass 0 or test the device against kWindowMouseDevices
// first.
int32_t MouseX(int32_t device) { return GameWindow_State().mouseX[device]; }
int32_t MouseY(int32_t device) { return GameWindow_State().mouseY[device]; }

}  // namespace

void WindowCoords_SetCameraHooks(const WindowCoordsCameraHooks& hooks) { g_cameras = hooks; }

void WindowCoords_SetAppSurface(bool inUse, int32_t width, int32_t height) {
  g_appSurfaceInUse = inUse;
  g_appSurfaceW = width;
  g_appSurfaceH = height;
}

void WindowCoords_SetPortScale(float x, float y) {
  g_portScaleX = x;
  g_portScaleY = y;
}

void ViewPorts_Register(int32_t slot, float portX, float portY, float portW, float portH, int32_t viewX, int32_t viewY,
                        int32_t viewW, int32_t viewH, float angle, int32_t surfaceId, int32_t cameraId) {
  if (slot < 0 || slot >= kViewPortSlots) return;
  ViewPortSlot& s = g_slots[slot];
  // Has to look at the old flag before the next line sets it. Registering slot 3 twice thus raises
  // the count once.
  if (!s.registered) ++g_count;
  s.registered = true;
  s.portX = portX;
  s.portY = portY;
  s.portW = portW;
  s.portH = portH;
  s.viewX = viewX;
  s.viewY = viewY;
  s.viewW = viewW;
  s.viewH = viewH;
  s.angle = angle;
  s.surfaceId = surfaceId;
  s.cameraId = cameraId;
}

void ViewPorts_Unregister(int32_t slot) {
  if (slot < 0 || slot >= kViewPortSlots) return;
  // Only the flag is cleared and the old rectangle and camera stay in the slot, so readers must
  // test registered before using them.
  if (g_slots[slot].registered) --g_count;
  g_slots[slot].registered = false;
}

// The surface size, the port scale and the camera hooks keep their values.
void ViewPorts_Reset() {
  g_appSurfaceInUse = true;
  for (ViewPortSlot& s : g_slots) s.registered = false;
  g_count = 0;
}

int32_t ViewPorts_Count() { return g_count; }

// Points into the table itself: a later registration changes what the caller sees, and an
// unregistered slot still gives a non-null pointer.
const ViewPortSlot* ViewPorts_Slot(int32_t slot) {
  return slot >= 0 && slot < kViewPortSlots ? &g_slots[slot] : nullptr;
}

// ---------------------------------------------------------------------------
// Letterbox
// ---------------------------------------------------------------------------

void Window_GetLetterbox(float* offsetX, float* offsetY) {
  *offsetX = *offsetY = 0.0f;
  if (!Letterboxed()) return;
  const float a = float(g_appSurfaceW) / float(g_appSurfaceH);
  const float w = float(g_WindowWidth), h = float(g_WindowHeight);
  // Only one axis gets bars. A 1280x720 surface in a 1600x720 window takes the second branch:
  // (1600 - 1280) / 2 gives 160 on the left. Equal shapes give 0.
  if (TallerWindow(w, h, a)) {
    *offsetY = float(RoundEven((h - w * float(g_appSurfaceH) / float(g_appSurfaceW)) * 0.5f));
  } else {
    *offsetX = float(RoundEven((w - a * h) * 0.5f));
  }
}

void Window_GetAppSurfaceRect(int32_t* left, int32_t* top, int32_t* right, int32_t* bottom) {
  const float w = float(g_WindowWidth), h = float(g_WindowHeight);
  if (!Letterboxed()) {
    *left = *top = 0;
    *right = g_WindowWidth;
    *bottom = g_WindowHeight;
    return;
  }
  float ox = 0, oy = 0;
  Window_GetLetterbox(&ox, &oy);
  const float a = float(g_appSurfaceW) / float(g_appSurfaceH);
  // The far edge is the near offset plus the scaled size, so an odd remainder falls on the far
  // side: in a 1280x801 window the bar of 40.5 rounds to 40, the bottom edge is 760 and 41 rows
  // stay below.
  if (TallerWindow(w, h, a)) {
    *left = 0;
    *top = int32_t(oy);
    *right = RoundEven(w);
    *bottom = RoundEven(w * float(g_appSurfaceH) / float(g_appSurfaceW) + oy);
  } else {
    *left = int32_t(ox);
    *top = 0;
    *right = RoundEven(a * h + ox);
    *bottom = RoundEven(h);
  }
}

// ---------------------------------------------------------------------------
// Window to view and room
// ---------------------------------------------------------------------------

bool Window_ToViewCoords(int32_t slot, int32_t x, int32_t y, int32_t* outX, int32_t* outY, bool throughCamera) {
  if (slot < 0 || slot >= kViewPortSlots) return false;
  const ViewPortSlot& s = g_slots[slot];
  // The port's width and height are divisors further down.
  if (!s.registered || s.portW == 0.0f || s.portH == 0.0f) return false;
  float px = 0, py = 0;
  PortPoint(x, y, &px, &py);
  // The port origin loses its fraction first: with portX 100.6 and px 150 the result is 50.
  const int32_t inX = Trunc(px - float(Trunc(s.portX)));
  const int32_t inY = Trunc(py - float(Trunc(s.portY)));
  *outX = inX;
  *outY = inY;
  float m[16];
  // The port position is already in the outputs, so a missing hook or an unknown camera still
  // counts as success.
  if (!throughCamera || g_cameras.inverseViewProjection == nullptr ||
      !g_cameras.inverseViewProjection(s.cameraId, m)) {
    return true;
  }
  // The port position as clip space (-1 .. 1), back through the camera.
  const float u = float(inX) / s.portW * 2.0f - 1.0f;
  // For a port 640 wide, inX 160 gives u = -0.5. The product below takes z as 0, which is why row
  // 2 is absent, and does not divide by w, so it expects an affine inverse. Adding 0.5 before
  // truncating rounds positive results to nearest: 99.6 gives 100.
  const float v = float(inY) / s.portH * 2.0f - 1.0f;
  *outX = Trunc(m[1 * 4 + 0] * v + m[0 * 4 + 0] * u + m[3 * 4 + 0] + 0.5f);
  *outY = Trunc(m[1 * 4 + 1] * v + m[0 * 4 + 1] * u + m[3 * 4 + 1] + 0.5f);
  return true;
}

void Window_ToRoomCoords(int32_t x, int32_t y, int32_t* outX, int32_t* outY, bool throughCamera) {
  const RoomState* room = Room_Current();
  if (room != nullptr && AnyQualifying(room)) {
    float px = 0, py = 0;
    PortPoint(x, y, &px, &py);
    for (int32_t n = kViewPortSlots - 1; n >= 0; --n) {
      if (!Qualifies(room, n)) continue;
      // Converts before the hit test on purpose. If views 2 and 0 qualify and neither holds the
      // point, view 0's result overwrites view 2's and remains; converting only after a hit would
      // leave the outputs unset.
      Window_ToViewCoords(n, x, y, outX, outY, throughCamera);
      if (PortHolds(g_slots[n], px, py)) return;
    }
    return;  // no port holds it: the lowest screen view's conversion stands
  }
  float ox = 0, oy = 0;
  Window_GetLetterbox(&ox, &oy);
  // Without a room only the letterbox offset is taken off. With a room 640 wide in an unbarred
  // window of 1280, sx is 0.5 and x 300 becomes 150.
  float sx = 1.0f, sy = 1.0f;
  if (room != nullptr) {
    sx = float(room->width) / (float(GR_D3D_DisplayBlock().width) - 2.0f * ox);
    sy = float(room->height) / (float(GR_D3D_DisplayBlock().height) - 2.0f * oy);
  }
  *outX = Trunc((float(x) - ox) * sx);
  *outY = Trunc((float(y) - oy) * sy);
}

int32_t Window_GetViewIndexAt(int32_t x, int32_t y) {
  const RoomState* room = Room_Current();
  if (room == nullptr || !AnyQualifying(room)) return -1;
  float px = 0, py = 0;
  PortPoint(x, y, &px, &py);
  for (int32_t n = kViewPortSlots - 1; n >= 0; --n) {
    // Same order and same test as in Window_ToRoomCoords, so both settle on the same view.
    if (Qualifies(room, n) && PortHolds(g_slots[n], px, py)) return n;
  }
  return -1;
}

RoomViewState* Window_GetViewAt(int32_t x, int32_t y, int32_t* outX, int32_t* outY, bool throughCamera) {
  RoomState* room = Room_Current();
  if (room == nullptr) return nullptr;
  float px = 0, py = 0;
  PortPoint(x, y, &px, &py);
  for (int32_t n = kViewPortSlots - 1; n >= 0; --n) {
    if (!Qualifies(room, n)) continue;
    // The outputs may be written even when null is returned, since each qualifying view converts
    // before its port is tested. Without a qualifying view they stay untouched.
    Window_ToViewCoords(n, x, y, outX, outY, throughCamera);
    if (PortHolds(g_slots[n], px, py)) return &room->views[n];
  }
  return nullptr;
}

int32_t Window_ViewMouseGetX(int32_t slot) {
  int32_t x = 0, y = 0;
  Window_ToViewCoords(slot, MouseX(0), MouseY(0), &x, &y, true);
  return x;
}

int32_t Window_ViewMouseGetY(int32_t slot) {
  int32_t x = 0, y = 0;
  Window_ToViewCoords(slot, MouseX(0), MouseY(0), &x, &y, true);
  return y;
}

int32_t WindowCoords_ViewsMouseGetX(int32_t device) {
  // Must come before any MouseX call, which indexes by device unchecked.
  if (device < 0 || device >= kWindowMouseDevices) return 0;
  if (Room_Current() == nullptr) return MouseX(device);
  int32_t x = 0, y = 0;
  Window_ToRoomCoords(MouseX(device), MouseY(device), &x, &y, true);
  return x;
}

int32_t WindowCoords_ViewsMouseGetY(int32_t device) {
  if (device < 0 || device >= kWindowMouseDevices) return 0;
  if (Room_Current() == nullptr) return MouseY(device);
  int32_t x = 0, y = 0;
  Window_ToRoomCoords(MouseX(device), MouseY(device), &x, &y, true);
  return y;
}

// ---------------------------------------------------------------------------
// Room to pixel
// ---------------------------------------------------------------------------

// Only a slot registered for this frame converts: an unregistered one may
// still hold a view of an earlier room.
void Room_ToScreenPixel(int32_t slot, float roomX, float roomY, int32_t* outX, int32_t* outY) {
  *outX = RoundEven(roomX);
  *outY = RoundEven(roomY);
  // The rounded room position is already stored, so each early return below leaves usable outputs.
  if (slot < 0 || slot >= kViewPortSlots) return;
  const ViewPortSlot& s = g_slots[slot];
  if (!s.registered || s.viewW == 0 || s.viewH == 0) return;
  float p[16];
  if (g_cameras.viewProjection == nullptr || !g_cameras.viewProjection(s.cameraId, p)) return;
  // A row vector (roomX, roomY, 0, 1) times the matrix; z is 0, so row 2 drops out. Here the
  // result is divided by w, unlike in Window_ToViewCoords.
  const float w = p[0 * 4 + 3] * roomX + p[1 * 4 + 3] * roomY + p[3 * 4 + 3];
  const float cx = (p[0 * 4 + 0] * roomX + p[1 * 4 + 0] * roomY + p[3 * 4 + 0]) / w;
  // Clip -1..1 maps onto the port: cx 0 in a port at 100 with width 640 gives 0.5 * 640 + 100 =
  // 420.
  const float cy = (p[0 * 4 + 1] * roomX + p[1 * 4 + 1] * roomY + p[3 * 4 + 1]) / w;
  *outX = Trunc((cx * 0.5f + 0.5f) * s.portW + s.portX);
  *outY = Trunc((cy * 0.5f + 0.5f) * s.portH + s.portY);
}
