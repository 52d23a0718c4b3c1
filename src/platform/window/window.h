// The window layer: the one game window, its messages, the displays, the
// clipboard and the modal message box.
//
// The runner's window code (creation, the window procedure, the engine message
// handler) talks to a PlatformWindow and reads its events as WindowMessages that
// keep the engine's documented message numbers and parameter packing (mouse
// positions in the low and high 16-bit words of lParam, wheel deltas in
// multiples of 120 in the high word of wParam, key codes as virtual-key numbers
// with the repeat flag in bit 30 and the extended-key flag in bit 24 of lParam).
//
// Two backends, chosen once at start-up: SDL2 for a real window, and a headless
// window that keeps its size and position in memory, takes injected messages
// (tests, and the event script named by kWindowEventScriptEnv for end-to-end
// runs) and hands presented frames to the graphics layer's headless sink.
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/gpu/gpu_present.h"

// Engine message numbers.
enum WindowMessageCode : uint32_t {
  kWmDestroy = 0x0002,
  kWmMove = 0x0003,
  kWmSize = 0x0005,
  kWmActivate = 0x0006,
  kWmSetFocus = 0x0007,
  kWmKillFocus = 0x0008,
  kWmClose = 0x0010,
  kWmQuit = 0x0012,
  kWmActivateApp = 0x001C,
  kWmKeyDown = 0x0100,
  kWmKeyUp = 0x0101,
  kWmChar = 0x0102,
  kWmSysKeyDown = 0x0104,
  kWmSysKeyUp = 0x0105,
  kWmSysChar = 0x0106,
  kWmSysCommand = 0x0112,
  kWmMouseMove = 0x0200,
  kWmLButtonDown = 0x0201,
  kWmLButtonUp = 0x0202,
  kWmRButtonDown = 0x0204,
  kWmRButtonUp = 0x0205,
  kWmMButtonDown = 0x0207,
  kWmMButtonUp = 0x0208,
  kWmMouseWheel = 0x020A,
  kWmXButtonDown = 0x020B,
  kWmXButtonUp = 0x020C,
  kWmMouseHWheel = 0x020E,
  kWmNcLButtonUp = 0x00A2,
  kWmNcRButtonUp = 0x00A5,
  kWmNcMButtonUp = 0x00A8,
  kWmNcXButtonUp = 0x00AC,
  kWmNcActivate = 0x0086,
  kWmSetCursor = 0x0020,
  kWmGetMinMaxInfo = 0x0024,
  kWmEraseBkgnd = 0x0014,
  kWmMenuChar = 0x0120,
  kWmCaptureChanged = 0x0215,
  kWmPointerUpdate = 0x0245,
  kWmPointerDown = 0x0246,
  kWmPointerUp = 0x0247,
  kWmImeNotify = 0x0282,
  kWmSizing = 0x0214,
  kWmDeviceChange = 0x0219,
  kWmExitSizeMove = 0x0232,
};

// lParam bits of key messages.
constexpr int64_t kKeyRepeatBit = int64_t(1) << 30;
constexpr int64_t kKeyExtendedBit = int64_t(1) << 24;
// wParam of the X-button messages: which extra button, in the high word.
constexpr uint64_t kXButton1 = 0x0001;
constexpr uint64_t kXButton2 = 0x0002;
// One notch of a mouse wheel.
constexpr int32_t kWheelDelta = 120;

struct WindowMessage {
  uint32_t message = 0;
  uint64_t wParam = 0;
  int64_t lParam = 0;
};

// lParam of a mouse message: x in the low word, y in the high word, signed 16
// bits each. A coordinate beyond 16 bits (a window far out on a large desktop)
// is clamped to the nearest value the word can hold rather than wrapped, so it
// never reads back on the wrong side of the window.
inline int64_t Window_PackPoint(int32_t x, int32_t y) {
  auto word = [](int32_t v) -> uint32_t {
    if (v < INT16_MIN) v = INT16_MIN;
    if (v > INT16_MAX) v = INT16_MAX;
    return static_cast<uint32_t>(v) & 0xFFFFu;
  };
  return static_cast<int64_t>((word(y) << 16) | word(x));
}
inline int32_t Window_PointX(int64_t lParam) { return static_cast<int16_t>(lParam & 0xFFFF); }
inline int32_t Window_PointY(int64_t lParam) { return static_cast<int16_t>((lParam >> 16) & 0xFFFF); }
// lParam of a size message: width in the low word, height in the high word,
// unsigned 16 bits each, clamped likewise.
inline int64_t Window_PackSize(int32_t w, int32_t h) {
  auto word = [](int32_t v) -> uint32_t { return static_cast<uint32_t>(v < 0 ? 0 : v > 0xFFFF ? 0xFFFF : v); };
  return static_cast<int64_t>((word(h) << 16) | word(w));
}
inline int32_t Window_SizeW(int64_t lParam) { return static_cast<int32_t>(lParam & 0xFFFF); }
inline int32_t Window_SizeH(int64_t lParam) { return static_cast<int32_t>((lParam >> 16) & 0xFFFF); }

// Cursor kinds, in the order of the engine's cursor table (kind -1 hides it).
enum WindowCursorKind : int32_t {
  kCursorNone = -1,
  kCursorArrow = 0,
  kCursorCross = 2,
  kCursorBeam = 3,
  kCursorSizeNESW = 4,
  kCursorSizeNS = 5,
  kCursorSizeNWSE = 6,
  kCursorSizeWE = 7,
  kCursorUpArrow = 8,
  kCursorHourglass = 9,
  kCursorHand = 10,
  kCursorNo = 11,
  kCursorAppStart = 12,
  kCursorHelp = 13,
  kCursorSizeAll = 14,
};

struct WindowDesc {
  int32_t x = 0, y = 0;               // outer top-left corner on the desktop
  int32_t width = 640, height = 480;  // client size
  bool borderless = false;
  bool resizable = false;
  bool fullscreen = false;
  bool visible = true;
  std::string caption;
};

class PlatformWindow {
 public:
  virtual ~PlatformWindow() = default;

  // The next message, false when none is waiting. Injected messages come
  // first, in the order given.
  virtual bool PollMessage(WindowMessage* out) = 0;
  void Inject(const WindowMessage& m) { m_injected.push_back(m); }

  virtual void SetCaption(const std::string& caption) = 0;
  virtual std::string Caption() const = 0;
  // Top-left corner of the client area on the desktop (the frame, when there
  // is one, lies outside it).
  virtual void SetPosition(int32_t x, int32_t y) = 0;
  virtual void GetPosition(int32_t* x, int32_t* y) const = 0;
  // Client area.
  virtual void SetClientSize(int32_t width, int32_t height) = 0;
  virtual void GetClientSize(int32_t* width, int32_t* height) const = 0;
  // Size of the frame around the client area (0 when borderless).
  virtual void GetFrameSize(int32_t* width, int32_t* height) const = 0;
  // The frame's four edges (0 each when borderless or not known yet).
  virtual void GetFrameEdges(int32_t* left, int32_t* top, int32_t* right, int32_t* bottom) const = 0;
  virtual void SetBorderless(bool borderless) = 0;
  virtual void SetResizable(bool resizable) = 0;
  virtual void SetFullscreen(bool fullscreen) = 0;
  virtual bool IsFullscreen() const = 0;
  // Limits of the client size (0 or less: none). They do not resize the window
  // now; they hold for every later size change, the user's included.
  virtual void SetMinMaxSize(int32_t minW, int32_t minH, int32_t maxW, int32_t maxH) = 0;
  virtual void Show(bool visible) = 0;
  virtual bool IsVisible() const = 0;
  virtual void Minimize() = 0;
  virtual void Restore() = 0;
  virtual bool IsMinimized() const = 0;
  virtual void Raise() = 0;
  virtual bool HasFocus() const = 0;
  virtual void SetCursorKind(int32_t kind) = 0;
  virtual int32_t CursorKind() const = 0;
  // Keeps the mouse reporting to this window while a button is held.
  virtual void CaptureMouse(bool capture) = 0;
  // Moves the mouse to a client position.
  virtual void WarpMouse(int32_t x, int32_t y) = 0;

  // Where the swap chain presents.
  virtual GpuPresentSink* PresentSink() = 0;
  // Presents so far (every backend counts them).
  virtual int64_t PresentCount() const = 0;

  virtual bool IsHeadless() const = 0;

  // Waits until a message may be waiting or the time has passed, whichever
  // comes first (returns at once when one is already waiting). By default a
  // plain sleep.
  virtual void WaitForInput(int64_t micros);
  // Whether nothing of the window can be seen: hidden or minimised, or (the
  // headless window) covered as Window_SetHeadlessCovered says. By default
  // never.
  virtual bool IsCovered() const { return false; }

 protected:
  bool HasInjected() const { return !m_injected.empty(); }
  bool TakeInjected(WindowMessage* out) {
    if (m_injected.empty()) return false;
    *out = m_injected.front();
    m_injected.erase(m_injected.begin());
    return true;
  }

 private:
  std::vector<WindowMessage> m_injected;
};

// Chooses the backend for the run: headless when asked or when no display can
// be opened (logged through the sink of Window_SetLogSink). True for a real
// display. Choosing headless lets go of the display the real backend held.
bool Window_SelectBackend(bool headless);
bool Window_IsHeadless();

// Creates the game window with the chosen backend; null on failure.
std::unique_ptr<PlatformWindow> Window_CreatePlatform(const WindowDesc& desc);

// The game window of the run, set by whoever creates it (the runner) so that the
// graphics, drawing and input code reach the same window; null before that.
PlatformWindow* Window_Main();
void Window_SetMain(PlatformWindow* window);

// The displays, the primary first (also installed as the graphics layer's
// display provider by Window_SelectBackend).
std::vector<GpuDisplay> Window_GetDisplays();

// Clipboard text (UTF-8). The headless backend keeps it in memory.
bool Clipboard_HasText();
std::string Clipboard_GetText();
bool Clipboard_SetText(const std::string& text);

// The window manager's handle of a window (an X11 window id, or a Wayland
// surface); null for the headless window or when the system gives none.
void* Window_NativeHandle(PlatformWindow* window);

// A modal message box with an OK button; headless runs log the text instead.
void Window_ShowMessageBox(const std::string& caption, const std::string& text);

// A button of a modal dialog.
struct ModalButton {
  int32_t id = 0;          // what the dialog returns when it is chosen
  std::string label;
  bool isDefault = false;  // chosen by Enter
  bool isEscape = false;   // chosen by Escape
};
// Shows a modal dialog with a text and buttons and waits for one; returns the
// chosen button's id, or -1 when no dialog can be shown (headless runs, no
// display, or the system refused).
int32_t Window_RunModalDialog(const std::string& caption, const std::string& text,
                              const std::vector<ModalButton>& buttons);

// The system cursor on the desktop. The headless backend keeps a cursor of its
// own: warps move it, and mouse messages of the headless window place it.
void Window_GetGlobalMouse(int32_t* x, int32_t* y);
void Window_WarpGlobalMouse(int32_t x, int32_t y);

// Tests: whether headless windows count as covered by other windows.
void Window_SetHeadlessCovered(bool covered);

// Where the layer's own log lines go (the runner points it at a console).
using WindowLogSink = void (*)(const char* line);
void Window_SetLogSink(WindowLogSink sink);
// Writes one line (ending in a newline) to that sink; nothing without one.
void Window_Log(const char* line);

// Environment variable naming an event script for the headless window: each
// line "PRESENT MESSAGE WPARAM LPARAM" delivers the message once the window has
// seen PRESENT presents. MESSAGE is a number or a name ("keydown", "keyup",
// "char", "mousemove", "lbuttondown", "lbuttonup", "rbuttondown", "rbuttonup",
// "mousewheel", "close", "size", "activate"); LPARAM may be "x,y" for a point.
// Touches are "pointerdown", "pointerupdate" and "pointerup" with the pointer
// id as WPARAM and a client point, which the window delivers as a desktop point.
// Lines starting with '#' are comments.
constexpr const char* kWindowEventScriptEnv = "VDK_WINDOW_EVENTS";

// Parses one event-script line; false for a malformed line (blank lines and
// comments too).
bool Window_ParseEventLine(const std::string& line, int64_t* present, WindowMessage* out);

// Virtual-key code of an SDL key (SDL_Keycode) and scancode; 0 when it has none.
// Extended is set for the right-hand Ctrl and Alt and the navigation keys.
int32_t Window_VirtualKeyOf(int32_t sdlKeycode, int32_t sdlScancode, bool* extended);
