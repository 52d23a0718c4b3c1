// The game window's size, position, styles, cursor, mouse and displays.
#include "gfx/game_window.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/console.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "platform/window/window.h"

namespace {

GameWindowState g_state;
PlatformWindow* g_override = nullptr;

// The error number a client-area query reports when there is no window: the
// system's "invalid window handle".
constexpr int kErrorInvalidWindow = 1400;

// Cursor kinds (what scripts pass) and the cursor table index they show.
struct CursorRow {
  int32_t kind;
  int32_t index;
};
constexpr CursorRow kCursorKinds[] = {
    {0, 0},    {-2, 0},   {-1, 1},   {-5, 1},   {-3, 2},   {-4, 3},   {-6, 4},   {-7, 5},   {-8, 6},
    {-9, 7},   {-10, 8},  {-11, 9},  {-12, 10}, {-21, 10}, {-13, 11}, {-14, 11}, {-15, 11}, {-16, 11},
    {-17, 11}, {-18, 11}, {-19, 12}, {-22, 14},
};

// The client rectangle on the desktop; false without a window.
bool ClientRect(PlatformWindow* w, GpuRect* r) {
  if (w == nullptr) return false;
  int32_t x = 0, y = 0, cw = 0, ch = 0;
  w->GetPosition(&x, &y);
  w->GetClientSize(&cw, &ch);
  *r = GpuRect{x, y, x + cw, y + ch};
  return true;
}

// Shows a style: a frame with a title bar or none, resizable or not.
void ApplyStyle(PlatformWindow* w, int32_t style) {
  w->SetBorderless((style & kWindowStyleCaption) == 0);
  w->SetResizable((style & kWindowStyleThickFrame) != 0);
}

// Changes the window's style while its client area keeps its place and size on
// the desktop: going borderless, the window shrinks to the client area's
// place; going bordered, the frame grows around it.
void Restyle(int32_t style) {
  PlatformWindow* w = GameWindow_Window();
  GR_D3D_SetResetCountdown(kWindowResetCountdown);
  if (w == nullptr) return;
  GpuRect client;
  ClientRect(w, &client);
  ApplyStyle(w, style);
  w->SetPosition(client.left, client.top);
  w->SetClientSize(client.right - client.left, client.bottom - client.top);
}

// Shows the cursor of the stored kind (none while locked); a kind outside the
// table changes nothing, and neither does anything while the options hide the
// cursor in the client area.
void ChooseCursor() {
  int32_t index = g_state.mouseLocked ? kCursorIndexNone : Window_CursorIndexOfKind(g_state.cursorKind);
  if (index < 0) return;
  if (!g_state.showCursorOption) return;
  g_state.currentCursor = index;
  if (PlatformWindow* w = GameWindow_Window()) w->SetCursorKind(index == kCursorIndexNone ? kCursorNone : index);
}

// --- graphics layer hooks ---------------------------------------------------

bool HookIsMinimised() {
  PlatformWindow* w = GameWindow_Window();
  return w != nullptr && w->IsMinimized();
}

bool HookGetWindowRect(GpuRect* out) { return ClientRect(GameWindow_Window(), out); }

void HookSetClientRect(int x, int y, int w, int h) {
  PlatformWindow* window = GameWindow_Window();
  if (window == nullptr) return;
  const RunnerDisplayBlock& block = GR_D3D_DisplayBlock();
  // Exclusive fullscreen is the window layer's fullscreen; borderless
  // fullscreen is a plain borderless window over the display.
  const bool exclusive = block.fullscreen && !block.borderless;
  if (exclusive) {
    if (!window->IsFullscreen()) window->SetFullscreen(true);
    return;
  }
  if (window->IsFullscreen()) window->SetFullscreen(false);
  window->SetPosition(x, y);
  window->SetClientSize(w, h);
}

}  // namespace

GameWindowState& GameWindow_State() { return g_state; }
void GameWindow_Reset() { g_state = GameWindowState{}; }

PlatformWindow* GameWindow_Window() { return g_override != nullptr ? g_override : Window_Main(); }
void GameWindow_SetWindowOverride(PlatformWindow* window) { g_override = window; }

GraphicsWindowHooks GameWindow_GraphicsHooks() {
  GraphicsWindowHooks hooks;
  hooks.isMinimised = HookIsMinimised;
  hooks.getWindowRect = HookGetWindowRect;
  hooks.setClientRect = HookSetClientRect;
  return hooks;
}

// ---------------------------------------------------------------------------
// Size and position
// ---------------------------------------------------------------------------

int32_t Window_GetWidth() {
  PlatformWindow* w = GameWindow_Window();
  if (w == nullptr) {
    g_pReleaseConsole->Output("The window's client size could not be read: no window (%d)\n", kErrorInvalidWindow);
    return 0;
  }
  int32_t cw = 0, ch = 0;
  w->GetClientSize(&cw, &ch);
  return cw;
}

int32_t Window_GetHeight() {
  PlatformWindow* w = GameWindow_Window();
  if (w == nullptr) return 0;
  int32_t cw = 0, ch = 0;
  w->GetClientSize(&cw, &ch);
  return ch;
}

int32_t Window_GetX() {
  GpuRect r{};
  return ClientRect(GameWindow_Window(), &r) ? r.left : 0;
}

int32_t Window_GetY() {
  GpuRect r{};
  return ClientRect(GameWindow_Window(), &r) ? r.top : 0;
}

// The window layer places the client area itself, so the frame needs no
// arithmetic here: the client area lands at (x, y) whatever the style.
void Window_SetPosition(int32_t x, int32_t y) {
  if (GR_D3D_DisplayBlock().fullscreen || g_state.liveWallpaper) return;
  if (PlatformWindow* w = GameWindow_Window()) w->SetPosition(x, y);
}

void Window_SetSize(int32_t w, int32_t h) {
  if (w <= 0 || h <= 0) return;
  int32_t cw = 0, ch = 0;
  if (PlatformWindow* window = GameWindow_Window()) {
    window->GetClientSize(&cw, &ch);
  } else {
    g_pReleaseConsole->Output("The window's client size could not be read: no window (%d)\n", kErrorInvalidWindow);
  }
  GR_D3D_RequestWindowSize(w, h);
  if (w == cw && h == ch) return;
  // In fullscreen the request waits for the return to windowed mode.
  if (GR_D3D_DisplayBlock().fullscreen) return;
  // A reset already due next frame (1) or a longer wait is left alone.
  const int countdown = GR_D3D_GetResetCountdown();
  if (countdown != 1 && countdown <= kWindowResetCountdown) GR_D3D_SetResetCountdown(kWindowResetCountdown);
  GR_D3D_SetKeepPosition(true);
  GR_D3D_ApplyRequestedWindowSize();
}

void Window_SetRectangle(int32_t x, int32_t y, int32_t w, int32_t h) {
  Window_SetPosition(x, y);
  Window_SetSize(w, h);
  GR_D3D_SetKeepPosition(true);
}

void Window_Center() {
  if (GR_D3D_DisplayBlock().fullscreen || g_state.liveWallpaper) return;
  PlatformWindow* w = GameWindow_Window();
  if (w == nullptr) return;
  int32_t l = 0, t = 0, r = 0, b = 0, cw = 0, ch = 0;
  w->GetFrameEdges(&l, &t, &r, &b);
  w->GetClientSize(&cw, &ch);
  // The outer rectangle is centred on the display; the client area sits
  // inside it behind the left and top edges.
  const int32_t outerW = cw + l + r, outerH = ch + t + b;
  w->SetPosition((g_ActualDisplayWidth - outerW) / 2 + l, (g_ActualDisplayHeight - outerH) / 2 + t);
}

// ---------------------------------------------------------------------------
// Fullscreen and border
// ---------------------------------------------------------------------------

void Window_SetFullscreen(bool on) {
  RunnerDisplayBlock& block = GR_D3D_DisplayBlock();
  if (on == block.fullscreen) return;
  if (!block.fullscreen) GR_D3D_SetSavedWindowedSize(g_WindowWidth, g_WindowHeight);
  block.fullscreen = on;
  if (!block.borderless) {
    // The window layer's fullscreen stands for the device's exclusive mode:
    // it switches now, and the reset then rebuilds the back buffer to match.
    if (PlatformWindow* w = GameWindow_Window()) w->SetFullscreen(on);
    GR_D3D_SetResetCountdown(kWindowResetCountdown);
    GR_D3D_SetKeepPosition(true);
    return;
  }
  // Borderless fullscreen restyles at once; the windowed style in force is
  // kept for the way back.
  Restyle(on ? g_state.borderlessStyle : g_state.borderedStyle);
}

bool Window_GetFullscreen() { return GR_D3D_DisplayBlock().fullscreen; }
void Window_EnableBorderlessFullscreen(bool on) { GR_D3D_DisplayBlock().borderless = on; }
bool Window_GetBorderlessFullscreen() { return GR_D3D_DisplayBlock().borderless; }

void Window_SetShowBorder(bool show) {
  const int32_t style = show ? g_state.borderedStyle : g_state.borderlessStyle;
  if (style == g_state.currentStyle) return;
  g_state.currentStyle = style;
  // In fullscreen the style waits for the return to windowed mode.
  if (GR_D3D_DisplayBlock().fullscreen) return;
  Restyle(style);
}

bool Window_GetShowBorder() { return g_state.currentStyle == g_state.borderedStyle; }

// ---------------------------------------------------------------------------
// Caption, colour, cursor, limits
// ---------------------------------------------------------------------------

void Window_SetCaption(const char* text) {
  g_state.caption = text != nullptr ? text : "";
  g_state.captionSet = true;
  if (PlatformWindow* w = GameWindow_Window()) w->SetCaption(g_state.caption);
}

const std::string& Window_GetCaption() { return g_state.caption; }

void Window_SetColour(uint32_t colour) { g_state.colour = 0xFF000000u | colour; }
uint32_t Window_GetColour() { return g_state.colour & 0xFFFFFFu; }

int32_t Window_CursorIndexOfKind(int32_t kind) {
  for (const CursorRow& row : kCursorKinds) {
    if (row.kind == kind) return row.index;
  }
  return -1;
}

void Window_SetCursor(int32_t kind) {
  g_state.cursorKind = kind;
  ChooseCursor();
}

int32_t Window_GetCursor() { return g_state.cursorKind; }

namespace {
void ApplyLimits() {
  if (PlatformWindow* w = GameWindow_Window()) {
    w->SetMinMaxSize(g_state.minWidth, g_state.minHeight, g_state.maxWidth, g_state.maxHeight);
  }
}
}  // namespace

void Window_SetMinWidth(int32_t value) {
  g_state.minWidth = value;
  ApplyLimits();
}
void Window_SetMaxWidth(int32_t value) {
  g_state.maxWidth = value;
  ApplyLimits();
}
void Window_SetMinHeight(int32_t value) {
  g_state.minHeight = value;
  ApplyLimits();
}
void Window_SetMaxHeight(int32_t value) {
  g_state.maxHeight = value;
  ApplyLimits();
}

void Window_Minimise() {
  if (PlatformWindow* w = GameWindow_Window()) w->Minimize();
}
void Window_Restore() {
  if (PlatformWindow* w = GameWindow_Window()) w->Restore();
}

int32_t Window_GetBaseWidth() { return g_state.baseWidth; }
int32_t Window_GetBaseHeight() { return g_state.baseHeight; }
int32_t Window_GetBlockWidth() { return GR_D3D_DisplayBlock().width; }
int32_t Window_GetBlockHeight() { return GR_D3D_DisplayBlock().height; }

// ---------------------------------------------------------------------------
// Mouse
// ---------------------------------------------------------------------------

void Window_SetMousePosition(int32_t x, int32_t y) {
  if (!g_state.hasFocus) return;
  if (PlatformWindow* w = GameWindow_Window()) w->WarpMouse(x, y);
}

int32_t Window_GetMouseX() { return g_state.mouseX[0]; }
int32_t Window_GetMouseY() { return g_state.mouseY[0]; }

void Window_MouseSetLocked(bool on) {
  if (on == g_state.mouseLocked) return;
  g_state.lockSettle = kMouseLockSettleFrames;
  g_state.mouseLocked = on;
  ChooseCursor();
}

bool Window_MouseGetLocked() { return g_state.mouseLocked; }
int32_t Window_MouseGetDeltaX() { return g_state.mouseDeltaX; }
int32_t Window_MouseGetDeltaY() { return g_state.mouseDeltaY; }

int32_t Display_GetMouseX() {
  int32_t x = 0, y = 0;
  Window_GetGlobalMouse(&x, &y);
  return x;
}

int32_t Display_GetMouseY() {
  int32_t x = 0, y = 0;
  Window_GetGlobalMouse(&x, &y);
  return y;
}

void Display_SetMouse(int32_t x, int32_t y) {
  if (!g_state.hasFocus) return;
  Window_WarpGlobalMouse(x, y);
}

void Window_SetDeviceMouse(int32_t device, int32_t x, int32_t y) {
  if (device < 0 || device >= kWindowMouseDevices) return;
  g_state.mouseX[device] = x;
  g_state.mouseY[device] = y;
}

void Window_SetMouseDelta(int32_t dx, int32_t dy) {
  g_state.mouseDeltaX = dx;
  g_state.mouseDeltaY = dy;
}

bool Window_MouseLockSettling() {
  if (g_state.lockSettle <= 0) return false;
  --g_state.lockSettle;
  return true;
}

// ---------------------------------------------------------------------------
// Displays
// ---------------------------------------------------------------------------

std::vector<double> Window_GetVisibleRects(double x1, double y1, double x2, double y2) {
  const std::vector<GpuDisplay> displays = Gpu_GetDisplays();
  std::vector<double> out(displays.size() * 8, 0.0);
  for (size_t i = 0; i < displays.size(); ++i) {
    const GpuDisplay& d = displays[i];
    double* rec = &out[i * 8];
    rec[4] = d.left;
    rec[5] = d.top;
    rec[6] = d.right;
    rec[7] = d.bottom;
    if (x2 > d.left && x1 < d.right && y2 > d.top && y1 < d.bottom) {
      rec[0] = std::max<double>(x1, d.left);
      rec[1] = std::max<double>(y1, d.top);
      rec[2] = std::min<double>(d.right, x2);
      rec[3] = std::min<double>(d.bottom, y2);
    }
  }
  return out;
}

int32_t Window_NearestDisplay(int32_t x, int32_t y, int32_t w, int32_t h, const std::vector<GpuDisplay>& displays,
                              bool byDistance) {
  int32_t best = -1;
  int64_t bestArea = 0;
  for (size_t i = 0; i < displays.size(); ++i) {
    const GpuDisplay& d = displays[i];
    if (x + w > d.left && x < d.right && y + h > d.top && y < d.bottom) {
      const int64_t area = int64_t(std::min(x + w, d.right) - std::max(x, d.left)) *
                           int64_t(std::min(y + h, d.bottom) - std::max(y, d.top));
      if (area > bestArea) {
        bestArea = area;
        best = int32_t(i);
      }
    }
  }
  if (best >= 0 || !byDistance) return best;
  double bestDistance = std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < displays.size(); ++i) {
    const GpuDisplay& d = displays[i];
    // Per axis: the gap between the nearest edges, 0 when the ranges meet.
    auto gap = [](int32_t lo, int32_t hi, int32_t dlo, int32_t dhi) -> double {
      if (hi < dlo) return double(dlo) - hi;
      if (lo > dhi) return double(lo) - dhi;
      return 0.0;
    };
    const double dx = gap(x, x + w, d.left, d.right);
    const double dy = gap(y, y + h, d.top, d.bottom);
    const double distance = std::sqrt(dx * dx + dy * dy);
    if (distance < bestDistance) {
      bestDistance = distance;
      best = int32_t(i);
    }
  }
  return best;
}

void Window_FitToDisplays() {
  const int32_t x = Window_GetX(), y = Window_GetY();
  const int32_t w = Window_GetBlockWidth(), h = Window_GetBlockHeight();
  const std::vector<GpuDisplay> displays = Gpu_GetDisplays();
  if (displays.empty()) return;
  if (Window_NearestDisplay(x, y, w, h, displays, false) >= 0) return;
  const int32_t n = Window_NearestDisplay(x, y, w, h, displays, true);
  if (n < 0) return;
  const GpuDisplay& d = displays[size_t(n)];
  int32_t nx = x, ny = y;
  if (x + w < d.left) {
    nx = d.left;
  } else if (x > d.right) {
    nx = d.right - w;
  }
  if (y + h < d.top) {
    ny = d.top;
  } else if (y > d.bottom) {
    ny = d.bottom - h;
  }
  Window_SetPosition(nx, ny);
  Window_SetSize(w, h);
  GR_D3D_SetKeepPosition(true);
}

// ---------------------------------------------------------------------------
// Colour conversions
// ---------------------------------------------------------------------------

uint32_t Colour_Multiply(uint32_t c1, uint32_t c2) {
  uint32_t out = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    const uint32_t a = (c1 >> shift) & 0xFF, b = (c2 >> shift) & 0xFF;
    out |= (a * b / 255) << shift;
  }
  return out;
}

void Colour_ToBytes(uint32_t colour, uint8_t out[3]) {
  out[0] = uint8_t((colour >> 16) & 0xFF);
  out[1] = uint8_t((colour >> 8) & 0xFF);
  out[2] = uint8_t(colour & 0xFF);
}

uint32_t Colour_FromBytes(const uint8_t bytes[3]) {
  return (uint32_t(bytes[0]) << 16) | (uint32_t(bytes[1]) << 8) | uint32_t(bytes[2]);
}
