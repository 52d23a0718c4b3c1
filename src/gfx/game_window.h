// The game's view of its one window: size, position, caption, border,
// fullscreen and borderless fullscreen, size limits, background colour, the
// cursor kind and the mouse lock, the mouse in window and desktop terms, and
// the list of displays. The window and display built-ins call these routines;
// the runner's window code creates the window (and sets the styles, the first
// caption and cursor here), and the input layer writes the device positions and
// the mouse deltas.
//
// Changes that need a new back buffer are not applied here: they are handed to
// the graphics reset countdown (gfx/frame.h), which then applies the window
// mode. The window itself is the window layer's game window (Window_Main());
// without one, setters only record and getters answer from the records.
// Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gpu/gpu_device.h"
#include "platform/gpu/gpu_present.h"

class PlatformWindow;
struct GraphicsWindowHooks;

// ---------------------------------------------------------------------------
// Styles
// ---------------------------------------------------------------------------

// Window style bits. Only whole styles are compared; the bits say what the
// window layer is asked to show.
enum WindowStyleBits : int32_t {
  kWindowStyleCaption = 0x1,      // title bar
  kWindowStyleSysMenu = 0x2,      // window menu
  kWindowStyleMinimizeBox = 0x4,
  kWindowStyleMaximizeBox = 0x8,
  kWindowStyleThickFrame = 0x10,  // the user may resize it
  kWindowStylePopup = 0x20,       // no frame at all
  kWindowStyleVisible = 0x40,
};
// The styles the runner chooses from.
constexpr int32_t kWindowStyleOverlapped = kWindowStyleCaption | kWindowStyleSysMenu | kWindowStyleThickFrame |
                                           kWindowStyleMinimizeBox | kWindowStyleMaximizeBox;
constexpr int32_t kWindowStyleFixed = kWindowStyleCaption | kWindowStyleSysMenu | kWindowStyleMinimizeBox;
constexpr int32_t kWindowStyleBorderless = kWindowStylePopup | kWindowStyleSysMenu;
constexpr int32_t kWindowStyleFullscreen = kWindowStylePopup;

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------

constexpr int kWindowMouseDevices = 10;
// Entries of the cursor table (kinds map onto them; index 1 shows no cursor).
constexpr int kWindowCursorTableSize = 15;
constexpr int32_t kCursorIndexNone = 1;
// Frames the mouse deltas stay 0 after the lock is switched: the re-centring
// of the first frames must not read as movement.
constexpr int32_t kMouseLockSettleFrames = 10;
// Frames the graphics reset waits after a window change (the window manager's
// own resize and restyle messages arrive in between).
constexpr int kWindowResetCountdown = 10;

struct GameWindowState {
  // Styles chosen at window creation.
  int32_t currentStyle = kWindowStyleFixed;  // the windowed style in force
  int32_t borderedStyle = kWindowStyleFixed;
  int32_t borderlessStyle = kWindowStyleBorderless;
  // Cursor: the last kind given to Window_SetCursor, and the table index shown
  // in the client area.
  int32_t cursorKind = 0;
  int32_t currentCursor = 0;
  bool showCursorOption = true;  // the game's options show the cursor in the client area
  // Mouse lock.
  bool mouseLocked = false;
  int32_t lockSettle = 0;  // frames left with zero deltas
  int32_t mouseDeltaX = 0, mouseDeltaY = 0;
  // Caption; empty with captionSet false before the first set.
  std::string caption;
  bool captionSet = false;
  // 0xFF000000 | 0xBBGGRR: the room renderer clears around the application surface with it.
  uint32_t colour = 0xFF000000u;
  // Device positions in client coordinates, written by the input layer.
  int32_t mouseX[kWindowMouseDevices] = {};
  int32_t mouseY[kWindowMouseDevices] = {};
  // The runner block's window fields this module reads and writes.
  int32_t minWidth = 0, maxWidth = 0, minHeight = 0, maxHeight = 0;  // 0 or less: no limit
  bool hasFocus = true;
  // Live-wallpaper windows are never moved by the game.
  bool liveWallpaper = false;
  // The windowed size the game started with.
  int32_t baseWidth = 0, baseHeight = 0;
};
GameWindowState& GameWindow_State();
// Back to the start values (tests, relaunch).
void GameWindow_Reset();

// The window the routines act on: the window layer's game window unless a test
// installs another (null: the window layer's).
PlatformWindow* GameWindow_Window();
void GameWindow_SetWindowOverride(PlatformWindow* window);

// The graphics layer's window hooks over the game window: the window rectangle
// and the client placement are the client area in desktop coordinates, and
// placing the client area also switches the window layer's fullscreen to
// match the fullscreen wish (borderless fullscreen stays a plain window).
GraphicsWindowHooks GameWindow_GraphicsHooks();

// ---------------------------------------------------------------------------
// Routines of the built-ins
// ---------------------------------------------------------------------------

int32_t Window_GetWidth();
int32_t Window_GetHeight();
int32_t Window_GetX();
int32_t Window_GetY();
void Window_SetPosition(int32_t x, int32_t y);
void Window_SetSize(int32_t w, int32_t h);
void Window_SetRectangle(int32_t x, int32_t y, int32_t w, int32_t h);
void Window_Center();
void Window_SetFullscreen(bool on);
bool Window_GetFullscreen();
void Window_EnableBorderlessFullscreen(bool on);
bool Window_GetBorderlessFullscreen();
void Window_SetShowBorder(bool show);
bool Window_GetShowBorder();
// A null text gives the empty caption.
void Window_SetCaption(const char* text);
// The stored caption ("" before the first set).
const std::string& Window_GetCaption();
void Window_SetColour(uint32_t colour);
uint32_t Window_GetColour();
void Window_SetCursor(int32_t kind);
int32_t Window_GetCursor();
// The cursor table index of a cursor kind; -1 for a kind that changes no cursor.
int32_t Window_CursorIndexOfKind(int32_t kind);
void Window_SetMinWidth(int32_t value);
void Window_SetMaxWidth(int32_t value);
void Window_SetMinHeight(int32_t value);
void Window_SetMaxHeight(int32_t value);
void Window_Minimise();
void Window_Restore();
void Window_SetMousePosition(int32_t x, int32_t y);
int32_t Window_GetMouseX();
int32_t Window_GetMouseY();
void Window_MouseSetLocked(bool on);
bool Window_MouseGetLocked();
int32_t Window_MouseGetDeltaX();
int32_t Window_MouseGetDeltaY();
int32_t Display_GetMouseX();
int32_t Display_GetMouseY();
void Display_SetMouse(int32_t x, int32_t y);
int32_t Window_GetBaseWidth();
int32_t Window_GetBaseHeight();
int32_t Window_GetBlockWidth();
int32_t Window_GetBlockHeight();

// What the input layer writes: a device's client position, this frame's
// mouse movement, and one frame of the lock's settling (true while the deltas
// must read 0; counts the settle frames down).
void Window_SetDeviceMouse(int32_t device, int32_t x, int32_t y);
void Window_SetMouseDelta(int32_t dx, int32_t dy);
bool Window_MouseLockSettling();

// ---------------------------------------------------------------------------
// Displays
// ---------------------------------------------------------------------------

// Eight doubles per attached display: the part of (x1, y1, x2, y2) on it
// (all 0 when they do not overlap; touching edges do not overlap), then the
// display's left, top, right and bottom.
std::vector<double> Window_GetVisibleRects(double x1, double y1, double x2, double y2);
// The display of `displays` nearest to the window rectangle (x, y, w, h): the
// largest overlap; with none and `byDistance`, the smallest distance between
// nearest points. -1 for none. Ties go to the first.
int32_t Window_NearestDisplay(int32_t x, int32_t y, int32_t w, int32_t h, const std::vector<GpuDisplay>& displays,
                              bool byDistance);
// Brings a window that is off every display back to the nearest display edge.
void Window_FitToDisplays();

// ---------------------------------------------------------------------------
// Colour conversions (0xBBGGRR colours)
// ---------------------------------------------------------------------------

// Each channel c1 x c2 / 255, truncated.
uint32_t Colour_Multiply(uint32_t c1, uint32_t c2);
// out[0] = blue, out[1] = green, out[2] = red.
void Colour_ToBytes(uint32_t colour, uint8_t out[3]);
// (b0 << 16) | (b1 << 8) | b2.
uint32_t Colour_FromBytes(const uint8_t bytes[3]);
