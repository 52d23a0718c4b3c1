// The game window's creation, its window procedure and the message pump.
#include "runner/window_messages.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <vector>

#include "base/console.h"
#include "base/mutex.h"
#include "base/thread_check.h"
#include "corelib/misc_builtins.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/game_window.h"
#include "input/game_change.h"
#include "platform/os/os_time.h"
#include "platform/window/desktop_mouse.h"
#include "platform/window/window.h"
#include "runner/command_line.h"
#include "runner/frame.h"
#include "runner/header_chunk.h"
#include "runner/options.h"
#include "runner/runner.h"
#include "runner/timing.h"

namespace {

// Window_SetInputHandlers replaces this table as a whole, so an entry left null in a new table
// also removes the handler set before. Callers here test each pointer before the call, so the
// window can run with any subset of handlers.
WindowInputHandlers g_input;
WindowModuleState g_module;
WindowPointerSlot g_slots[kWindowPointerSlots];
std::deque<WindowMessage> g_posted;  // thread messages, oldest first

// Any thread may post (a fatal error on a worker posts the quit message); the
// main thread takes.
Mutex& PostedLock() {
  // Made on the first call and not deleted here. C++ makes the initialisation of a function's
  // static run once, so two threads posting for the first time at once still share one lock.
  static Mutex* lock = Mutex::Create("WindowThreadMessages");
  return *lock;
}

// Moves the oldest message out and gives the lock back before the caller acts on it. The handler
// therefore runs without the lock and may itself post, as a close message does when it posts the
// quit message.
bool TakePosted(WindowMessage* out) {
  MutexGuard guard(&PostedLock());
  if (g_posted.empty()) return false;
  *out = g_posted.front();
  g_posted.pop_front();
  return true;
}
std::unique_ptr<PlatformWindow> g_window;

// Virtual keys the procedure splits or drops.
constexpr int32_t kVkControl = 0x11;
constexpr int32_t kVkMenu = 0x12;
constexpr int32_t kVkReturn = 0x0D;
constexpr int32_t kVkF4 = 0x73;
constexpr int32_t kVkLControl = 0xA2, kVkRControl = 0xA3;
constexpr int32_t kVkLMenu = 0xA4, kVkRMenu = 0xA5;
constexpr int32_t kVkProcessKey = 0xE5;  // the input method is composing
constexpr int32_t kVkOemAttn = 0xF2;     // an input-method mode key
// WM_SYSCOMMAND: the keyboard menu command (Alt with a key).
constexpr uint64_t kScKeyMenu = 0xF100;
// WM_SETCURSOR hit test of the client area.
constexpr int64_t kHitClient = 1;
// WM_IME_NOTIFY: the candidate window opens.
constexpr uint64_t kImnOpenCandidate = 5;
// WM_MENUCHAR: no menu item; no beep.
constexpr int64_t kMenuCharClose = 0x10000;
// The release console's line that tells a watching tool the game was closed.
constexpr const char kGameEndLine[] = "###game_end###254\n";

bool DebugActivation() { return Misc_DebugOptions().debugActivation; }

// Takes a format with exactly one integer in it. The overload below is for plain lines and prints
// them through "%s", so a percent sign in such a line is not read as a format.
void ActivationLog(const char* format, int value) {
  if (DebugActivation()) g_pDebugConsole->Output(format, value);
}
void ActivationLog(const char* line) {
  if (DebugActivation()) g_pDebugConsole->Output("%s", line);
}

PlatformWindow* Window() { return GameWindow_Window(); }

bool Fullscreen() { return GR_D3D_DisplayBlock().fullscreen; }

// The unsigned 16-bit words of a button message's point.
int32_t LowWord(int64_t v) { return int32_t(v & 0xFFFF); }
int32_t HighWord(int64_t v) { return int32_t((v >> 16) & 0xFFFF); }

void KeyDown(int32_t vk, bool repeat) {
  if (g_input.keyDown) g_input.keyDown(vk, repeat);
}
void KeyUp(int32_t vk) {
  if (g_input.keyUp) g_input.keyUp(vk);
}

// Ctrl and Alt reach the input layer twice: as themselves and as their left or
// right key, told apart by the extended-key bit.
int32_t SideKey(int32_t vk, int64_t lParam) {
  // The left and right keys arrive with the same virtual key, and only this bit differs. Right
  // Ctrl comes as 0x11 with the bit set and gives 0xA3; left Ctrl gives 0xA2. A result of 0 tells
  // the caller that the key has no side key to report.
  const bool right = (lParam & kKeyExtendedBit) != 0;
  if (vk == kVkControl) return right ? kVkRControl : kVkLControl;
  if (vk == kVkMenu) return right ? kVkRMenu : kVkLMenu;
  return 0;
}

// Gives the input layer's button number: 1 left, 2 right, 3 middle, 4 and 5 the extra buttons.
// Messages of the extra buttons fall to the default case, where the high word of wParam tells
// which one it was.
int32_t ButtonOf(uint32_t message, uint64_t wParam) {
  switch (message) {
    case kWmLButtonDown:
    case kWmLButtonUp:
    case kWmNcLButtonUp:
      return 1;
    case kWmRButtonDown:
    case kWmRButtonUp:
    case kWmNcRButtonUp:
      return 2;
    case kWmMButtonDown:
    case kWmMButtonUp:
    case kWmNcMButtonUp:
      return 3;
    default:
      return ((wParam >> 16) & 0xFFFF) == kXButton2 ? 5 : 4;
  }
}

void MouseButtonDown(uint32_t message, uint64_t wParam, int64_t lParam) {
  // The mouse is captured at the first button down and let go at the last button up, so a drag
  // that leaves the window still delivers its release. Left down, right down, left up, right up
  // takes the count through 1, 2, 1, 0: capture starts at the first step and ends at the last. A
  // wallpaper window does not capture at all.
  if (!GameWindow_State().liveWallpaper && ++g_module.captureCount == 1) {
    if (PlatformWindow* w = Window()) w->CaptureMouse(true);
  }
  if (g_input.mouseDown) g_input.mouseDown(ButtonOf(message, wParam), LowWord(lParam), HighWord(lParam));
}

void MouseButtonUp(uint32_t message, uint64_t wParam, int64_t lParam) {
  // The test for a count above 0 comes before the decrement, because a release can arrive with no
  // press counted, for instance after kWmCaptureChanged has set the count to 0. The count so never
  // goes negative, and the button up is still passed on below.
  if (!GameWindow_State().liveWallpaper && g_module.captureCount > 0 && --g_module.captureCount == 0) {
    if (PlatformWindow* w = Window()) w->CaptureMouse(false);
  }
  if (g_input.mouseUp) g_input.mouseUp(ButtonOf(message, wParam), LowWord(lParam), HighWord(lParam));
}

// A desktop point of a pointer message in client coordinates.
void PointerClientPoint(int64_t lParam, int32_t* x, int32_t* y) {
  *x = Window_PointX(lParam) - Window_GetX();
  *y = Window_PointY(lParam) - Window_GetY();
}

// Finds the slot that a pointer took at its down message, or -1. Free slots hold the id -1 while
// the procedure looks up ids cut to 16 bits (0 to 65535), so a free slot cannot match.
int32_t SlotOfPointer(int32_t id) {
  for (int32_t i = 0; i < kWindowPointerSlots; ++i) {
    if (g_slots[i].pointerId == id) return i;
  }
  return -1;
}

// Every slot's pointer goes on to the input layer (its pointer slots hold
// them all; only the first ten also move a device).
void PointerDevice(int32_t slot, int32_t x, int32_t y, bool down) {
  if (g_input.pointerDevice) g_input.pointerDevice(slot, x, y, down);
}

// What the system does with messages the procedure leaves alone: Alt+F4 closes
// the window, and Alt with a character key is the keyboard menu command.
int64_t DefaultProc(uint32_t message, uint64_t wParam, int64_t) {
  // Both cases call back into Window_Proc. Alt+F4 becomes an ordinary close message. Alt+Enter
  // arrives as a system character 13 and comes back as the keyboard menu command with 13 in
  // lParam, which is where the fullscreen switch is handled.
  if (message == kWmSysKeyDown && wParam == uint64_t(kVkF4)) return Window_Proc(kWmClose, 0, 0);
  if (message == kWmSysChar) return Window_Proc(kWmSysCommand, kScKeyMenu, int64_t(wParam));
  return kWindowProcDefault;
}

// The cursor: shown only when the game and its options both show it.
void ApplyCursorOption() {
  GameWindowState& state = GameWindow_State();
  state.showCursorOption = Options_State().showCursor;
  // The option alone cannot show a cursor that the header hides. Both fields of the state are set
  // along with the window's cursor, because kWmSetCursor later works out the cursor again from
  // currentCursor and showCursorOption.
  const bool show = (Header_State().infoFlags & kWindowFlagShowCursor) != 0 && Options_State().showCursor;
  state.cursorKind = show ? 0 : -1;
  state.currentCursor = show ? 0 : kCursorIndexNone;
  if (PlatformWindow* w = Window()) w->SetCursorKind(show ? kCursorArrow : kCursorNone);
}

// The client size, 0 by 0 without a window.
void ClientSize(int32_t* w, int32_t* h) {
  *w = *h = 0;
  if (PlatformWindow* window = Window()) window->GetClientSize(w, h);
}

}  // namespace

void Window_SetInputHandlers(const WindowInputHandlers& handlers) { g_input = handlers; }
const WindowInputHandlers& Window_InputHandlers() { return g_input; }
WindowPointerSlot* Window_PointerSlots() { return g_slots; }
WindowModuleState& Window_ModuleState() { return g_module; }

void Window_ResetModule() {
  // Must come before the state is cleared: Window_HookMouse decides by mouseHooked whether there
  // is anything to undo. With the flag already reset, the desktop hook would stay installed and
  // the pacing switch would not be put back.
  Window_HookMouse(false);
  g_module = WindowModuleState{};
  for (WindowPointerSlot& s : g_slots) s = WindowPointerSlot{};
  MutexGuard guard(&PostedLock());
  g_posted.clear();
}

// ---------------------------------------------------------------------------
// Creation and teardown
// ---------------------------------------------------------------------------

void Window_FitRequestedSize(int32_t* w, int32_t* h, int32_t sw, int32_t sh, bool keepAspect, bool borderless) {
  // Width is fitted first, then height, and the second step works on the result of the first. With
  // aspect kept, 2560 x 1440 on a 1280 x 720 screen first becomes 1280 x 720. As 720 is more than
  // 720 - 31 = 689, the width then becomes 689 / 720 * 1280, cut to 1224, giving 1224 x 689.
  // Without the aspect flag the result is 1280 x 689.
  if (*w > sw) {
    if (keepAspect && *w > 0) *h = int32_t(float(sw) / float(*w) * float(*h));
    *w = sw;
  }
  const int32_t allowance = borderless ? 0 : kWindowCaptionAllowance;
  if (*h > sh - allowance) {
    // The new width is computed from the old height, so it has to be set before the height is
    // overwritten below. This step only shrinks the width, so the fit made above still holds.
    if (keepAspect && *h > 0) *w = int32_t(float(sh - allowance) / float(*h) * float(*w));
    *h = sh - allowance;
  }
}

bool Window_Create(uint32_t width, uint32_t height) {
  const RunnerSettings& settings = Runner_Settings();
  const uint32_t flags = Header_State().infoFlags;
  const bool wallpaper = settings.wallpaper;
  // Wallpaper mode overrides the header's fullscreen flag: the window covers its monitor but is
  // not treated as fullscreen by the display block.
  const bool fullscreen = (flags & kWindowFlagFullscreen) != 0 && !wallpaper;
  const bool borderless = (flags & kWindowFlagBorderless) != 0;
  GameWindowState& state = GameWindow_State();

  if (g_input.createGamepadSlots) g_input.createGamepadSlots();
  Window_SelectBackend(settings.headless);

  // The screen: the primary display, or in wallpaper mode the monitor chosen on
  // the command line. The desktop's wallpaper host does not exist here, so the
  // window has no parent and stays in desktop coordinates.
  std::vector<GpuDisplay> displays = Window_GetDisplays();
  // With no display reported, a 640 x 480 screen at the desktop's corner stands in, so the fitting
  // and centring below still have a size to work with.
  const GpuDisplay primary = displays.empty() ? GpuDisplay{"none", 0, 0, 640, 480} : displays[0];
  int32_t sw = primary.right - primary.left, sh = primary.bottom - primary.top;
  // Sizes come in unsigned; the cap at INT32_MAX keeps a huge value from turning negative, which
  // would pass the fitting tests as if it were small.
  int32_t w = int32_t(std::min<uint32_t>(width, INT32_MAX)), h = int32_t(std::min<uint32_t>(height, INT32_MAX));
  g_module.originX = g_module.originY = 0;
  if (wallpaper) {
    GpuDisplay rect = primary;
    // Spanning takes the smallest rectangle around all displays: 0..1920 beside 1920..3840 gives
    // 0..3840. An indexed monitor outside the list leaves the primary display chosen.
    if (settings.monitorMode == kMonitorSpan && !displays.empty()) {
      for (const GpuDisplay& d : displays) {
        rect.left = std::min(rect.left, d.left);
        rect.top = std::min(rect.top, d.top);
        rect.right = std::max(rect.right, d.right);
        rect.bottom = std::max(rect.bottom, d.bottom);
      }
    } else if (settings.monitorMode == kMonitorIndexed && settings.monitorIndex >= 0 &&
               size_t(settings.monitorIndex) < displays.size()) {
      rect = displays[size_t(settings.monitorIndex)];
    }
    g_module.originX = rect.left;
    g_module.originY = rect.top;
    w = sw = rect.right - rect.left;
    h = sh = rect.bottom - rect.top;
    // The header's size is overwritten with the monitor's before it is read again below, so the
    // saved windowed size and the base size also take the monitor's size in wallpaper mode.
    Header_State().windowWidth = uint32_t(w);
    Header_State().windowHeight = uint32_t(h);
  } else {
    Window_FitRequestedSize(&w, &h, sw, sh, (flags & kWindowFlagKeepAspect) != 0, borderless);
  }
  RunnerDisplayBlock& block = GR_D3D_DisplayBlock();
  block.width = w;
  block.height = h;
  block.fullscreen = fullscreen;

  // Styles.
  state.borderedStyle = (flags & kWindowFlagResizable) != 0 ? kWindowStyleOverlapped : kWindowStyleFixed;
  state.borderlessStyle = kWindowStyleBorderless;
  // Two styles are kept apart here. currentStyle records the windowed look even when the game
  // starts in fullscreen; creationStyle is what this one window is made with, and the caption and
  // frame bits tested below come from it.
  state.currentStyle = (borderless || wallpaper) ? state.borderlessStyle : state.borderedStyle;
  int32_t creationStyle = state.currentStyle;
  if (fullscreen || wallpaper) {
    creationStyle = kWindowStyleFullscreen;
    GR_D3D_SetSavedWindowedSize(int32_t(Header_State().windowWidth), int32_t(Header_State().windowHeight));
  }
  state.baseWidth = int32_t(Header_State().windowWidth);
  state.baseHeight = int32_t(Header_State().windowHeight);
  state.liveWallpaper = wallpaper;

  // The client area centred on the screen.
  WindowDesc desc;
  // On a 1920 pixel wide screen a 1280 pixel wide client area starts at (1920 - 1280) / 2 = 320.
  // In wallpaper mode the size equals the screen's, so the offset is 0 and the window sits at the
  // monitor's corner.
  desc.x = g_module.originX + (sw - w) / 2;
  desc.y = g_module.originY + (sh - h) / 2;
  desc.width = w;
  desc.height = h;
  desc.borderless = (creationStyle & kWindowStyleCaption) == 0;
  desc.resizable = (creationStyle & kWindowStyleThickFrame) != 0;
  desc.fullscreen = fullscreen;
  // A game started by game_change opens where the one before it was.
  SharedRunnerBlock_ApplyToWindow(&desc);
  g_pStartupConsole->Output("CreateWindowEx\n");
  g_window = Window_CreatePlatform(desc);
  // Leaves before the main window, the graphics hooks and the present sink are set, so after a
  // failure none of them refers to a window that was not made.
  if (!g_window) {
    g_pReleaseConsole->Output("Failed to create mainwindow\n");
    return false;
  }
  Window_SetMain(g_window.get());
  GR_D3D_SetWindowHooks(GameWindow_GraphicsHooks());
  GR_D3D_SetPresentSink(g_window->PresentSink());
  Window_SetCaption(Header_State().displayName.c_str());

  ApplyCursorOption();
  return true;
}

void Window_ApplyGameOptions() {
  Window_SetColour(Options_State().windowColour);
  ApplyCursorOption();
}

void Window_Destroy() {
  if (!g_window) return;
  // The main window pointer is cleared only if it still is this window. This, the hooks and the
  // present sink are all detached before the window is freed, since the sink was obtained from the
  // window.
  if (Window_Main() == g_window.get()) Window_SetMain(nullptr);
  GR_D3D_SetWindowHooks(GraphicsWindowHooks{});
  GR_D3D_SetPresentSink(nullptr);
  g_window.reset();
  Window_HookMouse(false);
}

void Window_BringToFront() {
  PlatformWindow* w = Window();
  if (w == nullptr) return;
  w->Show(true);
  w->Raise();
}

int32_t Window_ShowMessageBox(const char* text) {
  // Calls the overload that takes a caption and a text, not itself. A null text is shown as an
  // empty one.
  Window_ShowMessageBox(Window_GetCaption(), text != nullptr ? text : "");
  return 1;  // the box's only button: OK
}

void Window_HookMouse(bool enable) {
  // Makes repeated calls harmless to the saved pacing switch. Were a second enable to run through,
  // it would store the value the first one had already turned off, and disabling would then leave
  // pacing off for good.
  if (enable == g_module.mouseHooked) return;
  if (enable) {
    g_pReleaseConsole->Output("#######!!!!!####### Hooking Mouse Input\n");
    Window_HookDesktopMouse(Window_MouseHookProc);
    g_module.mouseHooked = true;
    Frame_State().waitForMessages = true;
    g_module.pacingBeforeHook = Timing_IsPacingEnabled();
    Timing_SetPacingEnabled(false);
    // Set before arming, because Window_ArmFrameTimer does nothing while the timer does not exist.
    g_module.frameTimerExists = true;
    Window_ArmFrameTimer();
    return;
  }
  Window_UnhookDesktopMouse();
  g_module.frameTimerExists = false;
  g_module.frameTimerArmed = false;
  g_module.mouseHooked = false;
  Frame_State().waitForMessages = false;
  // Without the timer nothing else would pace the frames.
  Timing_SetPacingEnabled(g_module.pacingBeforeHook);
}

void Window_ArmFrameTimer() {
  if (!g_module.frameTimerExists) return;
  const double rate = FrameRateTimer::GetFramesPerSecond();
  // Only the whole part of the speed counts from 1 frame per second up: 60 gives 1000000 / 60 =
  // 16666 µs, and 59.94 is taken as 59, giving 16949 µs. Below 1 the exact speed is used: 0.5
  // gives 2000000 µs, cut to the maximum sleep if that is smaller. A speed of 0 or less waits the
  // maximum sleep.
  const int64_t whole = rate >= 1.0 && rate < double(INT32_MAX) ? int64_t(rate) : 0;
  int64_t period = kTimingMaxSleepMicros;
  if (whole > 0) {
    period = 1000000 / whole;
  } else if (rate > 0.0) {
    period = std::min<int64_t>(int64_t(1000000.0 / rate), kTimingMaxSleepMicros);
  }
  g_module.frameTimerDue = Timing_Time() + period;
  g_module.frameTimerArmed = true;
}

void Window_FrameTimerRoutine() {
  // Disarmed while the frame runs, so a message wait inside the frame does not start a second
  // frame. The next period counts from the frame's end. If the frame removed the hook, the timer
  // no longer exists and arming it does nothing.
  g_module.frameTimerArmed = false;
  Run_Frame();
  Window_ArmFrameTimer();
}

void Window_WaitForMessages(int32_t millis) {
  int64_t wait = int64_t(std::max(millis, 0)) * 1000;
  // Shortens the wait to the time left until the timer is due. An overdue timer gives 0, so the
  // wait is skipped and the frame runs at once; a negative `millis` also counts as 0.
  if (g_module.frameTimerArmed) wait = std::clamp<int64_t>(g_module.frameTimerDue - Timing_Time(), 0, wait);
  // Desktop pointer events already pending also skip the wait, so that the caller can get on to
  // pumping them.
  if (wait > 0 && !Window_DesktopMousePending()) {
    if (PlatformWindow* w = Window()) {
      w->WaitForInput(wait);
    } else {
      os::Sleep(wait);
    }
  }
  if (g_module.frameTimerArmed && Timing_Time() >= g_module.frameTimerDue) Window_FrameTimerRoutine();
}

void Window_MouseHookProc(uint32_t message, int32_t mouseData, int32_t x, int32_t y) {
  // Events are dropped while the frame state says the window is covered, so a wallpaper that
  // cannot be seen gets no desktop mouse input.
  if (Window() == nullptr || Frame_State().occluded) return;
  // Unsigned arithmetic: the differences wrap to 16 bits, as the words hold.
  const uint32_t dx = (uint32_t(x) - uint32_t(g_module.originX)) & 0xFFFFu;
  const uint32_t dy = (uint32_t(y) - uint32_t(g_module.originY)) & 0xFFFFu;
  Window_Proc(message, uint64_t(uint16_t(mouseData)) << 16, int64_t((dy << 16) | dx));
}

bool Window_IsCovered() {
  PlatformWindow* w = Window();
  return w != nullptr && w->IsCovered();
}

// ---------------------------------------------------------------------------
// Window procedure
// ---------------------------------------------------------------------------

int64_t Window_Proc(uint32_t message, uint64_t wParam, int64_t lParam) {
  GameWindowState& state = GameWindow_State();
  switch (message) {
    case kWmDestroy:
      Window_PostQuit();
      return kWindowProcDefault;
    case kWmSize:
      Window_HandleMessage(kVdSize, 0, 0);
      return kWindowProcDefault;
    case kWmActivate:
      // The pause request goes out before the window is minimised or restored. Only fullscreen
      // that is not borderless is minimised on losing activation; a low word of 0 in wParam means
      // deactivated.
      Window_HandleMessage(message, wParam, lParam);
      if (Fullscreen() && !GR_D3D_DisplayBlock().borderless) {
        if ((wParam & 0xFFFF) != 0) {
          Window_Restore();
        } else {
          Window_Minimise();
        }
      }
      return kWindowProcDefault;
    case kWmSetFocus:
      ActivationLog("WM_SETFOCUS setting focus to true\n");
      state.hasFocus = true;
      return kWindowProcDefault;
    case kWmKillFocus:
      ActivationLog("WM_KILLFOCUS setting focus to false\n");
      state.hasFocus = false;
      for (int32_t i = 0; i < kWindowPointerSlots; ++i) {
        WindowPointerSlot& s = g_slots[i];
        // Without this, a finger held down while focus goes away would stay pressed in the input
        // layer and keep its slot. Slots whose pointer is not pressed are left as they are.
        if ((s.state & kPointerPressed) != 0) {
          // Released in the input layer too: no up message will come for it.
          PointerDevice(i, s.x, s.y, false);
          s.pointerId = -1;
          s.state = 0;
        }
      }
      return kWindowProcDefault;
    case kWmClose:
      g_pReleaseConsole->Output("%s", kGameEndLine);
      Window_PostQuit();
      return 0;
    case kWmEraseBkgnd:
      return 1;
    case kWmActivateApp:
      // Logged before the state changes, as the choice of line depends on the focus held until
      // now.
      ActivationLog(state.hasFocus ? "WM_ACTIVATEAPP when we do already have focus, setting it to %d\n"
                                   : "WM_ACTIVATEAPP when we don't have focus, setting it to %d\n",
                    wParam != 0 ? 1 : 0);
      Window_HandleMessage(message, wParam, lParam);
      state.hasFocus = wParam != 0;
      return kWindowProcDefault;
    case kWmSetCursor:
      // Outside the client area the default handling picks the cursor. Inside it the result 1 says
      // the cursor has been set here.
      if ((lParam & 0xFFFF) != kHitClient) return kWindowProcDefault;
      if (PlatformWindow* w = Window()) {
        const bool shown = state.showCursorOption && state.currentCursor != kCursorIndexNone;
        w->SetCursorKind(shown ? state.currentCursor : kCursorNone);
      }
      return 1;
    case kWmNcActivate:
      if (!state.hasFocus && wParam == 1) {
        ActivationLog("WM_NCACTIVATE when we don't have focus, forcing focus\n");
        state.hasFocus = true;
        if (PlatformWindow* w = Window()) w->Raise();
      } else {
        ActivationLog("WM_NCACTIVATE when we do already have focus\n");
      }
      // Activation with fullscreen wanted but exclusive mode not held starts the countdown to a
      // display reset. Borderless fullscreen does not use exclusive mode and is skipped.
      if (Fullscreen() && !GR_D3D_DisplayBlock().borderless && !GR_D3D_DisplayBlock().exclusiveActive) {
        g_pDebugConsole->Output("Trying to reset display as we're not in fullscreen\n");
        GR_D3D_SetResetCountdown(kWindowResetCountdown);
      }
      return kWindowProcDefault;
    case kWmKeyDown:
    case kWmSysKeyDown: {
      // Tested first, so Alt+F4 closes the game without the input layer seeing an F4 press. Other
      // system keys go on like ordinary ones.
      if (message == kWmSysKeyDown && wParam == uint64_t(kVkF4)) return DefaultProc(message, wParam, lParam);
      const int32_t vk = int32_t(wParam & 0xFFFF);
      const bool repeat = (lParam & kKeyRepeatBit) != 0;
      if (vk == kVkProcessKey || vk == kVkOemAttn) return 0;
      KeyDown(vk, repeat);
      // Right Alt is thus reported twice, as 0x12 and then as 0xA5. The key-up case below mirrors
      // this, so both codes are released again.
      if (int32_t side = SideKey(vk, lParam)) KeyDown(side, repeat);
      return 0;
    }
    case kWmKeyUp:
    case kWmSysKeyUp: {
      const int32_t vk = int32_t(wParam & 0xFFFF);
      KeyUp(vk);
      if (int32_t side = SideKey(vk, lParam)) KeyUp(side);
      return 0;
    }
    case kWmChar:
      Window_HandleMessage(message, wParam, lParam);
      return 0;
    case kWmSysCommand:
      // The low four bits of the command are masked off before the comparison. The result 0 for
      // Alt+Enter is given even when the option is off, so the key press does not reach the menu
      // handling.
      if ((wParam & 0xFFF0) == kScKeyMenu && lParam == kVkReturn) {
        if (Options_State().altEnterFullscreen) Window_SetFullscreen(!Window_GetFullscreen());
        return 0;
      }
      return kWindowProcDefault;
    case kWmMenuChar:
      return kMenuCharClose;
    case kWmMouseMove:
    case kWmDeviceChange:
      Window_HandleMessage(message, wParam, lParam);
      return kWindowProcDefault;
    case kWmLButtonDown:
    case kWmRButtonDown:
    case kWmMButtonDown:
    case kWmXButtonDown:
      MouseButtonDown(message, wParam, lParam);
      return kWindowProcDefault;
    case kWmLButtonUp:
    case kWmRButtonUp:
    case kWmMButtonUp:
    case kWmXButtonUp:
    // Releases over the title bar or frame count as well. If they were left out, a button pressed
    // in the client area and let go there would leave the capture count too high.
    case kWmNcLButtonUp:
    case kWmNcRButtonUp:
    case kWmNcMButtonUp:
    case kWmNcXButtonUp:
      MouseButtonUp(message, wParam, lParam);
      return kWindowProcDefault;
    case kWmMouseWheel:
      // A message with no turn in it stops here with 1 and never reaches the handler.
      if (((wParam >> 16) & 0xFFFF) == 0) return 1;
      Window_HandleMessage(message, wParam, lParam);
      return 0;
    case kWmSizing:
      // Set only by sizing, not by moving. Both end in kWmExitSizeMove, and this flag is what lets
      // a plain move end without asking for a new window size.
      g_module.interactiveResize = true;
      return 0;
    case kWmCaptureChanged:
      // The window layer sends this only when another window took the capture.
      g_module.captureCount = 0;
      return kWindowProcDefault;
    case kWmExitSizeMove:
      if (g_module.interactiveResize) {
        g_module.interactiveResize = false;
        Window_HandleMessage(kVdSizeEnd, 0, 0);
      }
      return 0;
    case kWmPointerDown: {
      int32_t slot = -1;
      for (int32_t i = 0; i < kWindowPointerSlots && slot < 0; ++i) {
        // A slot in use has the top bit set, which makes its state negative when read as signed:
        // kPointerWentDown counts as taken, 0 as free. The loop takes the lowest free slot, and
        // with all 128 taken the pointer goes to the default handling.
        if (int32_t(g_slots[i].state) >= 0) slot = i;
      }
      if (slot < 0) return kWindowProcDefault;
      WindowPointerSlot& s = g_slots[slot];
      PointerClientPoint(lParam, &s.x, &s.y);
      s.pointerId = int32_t(wParam & 0xFFFF);
      s.state = kPointerWentDown;
      PointerDevice(slot, s.x, s.y, true);
      return 0;
    }
    case kWmPointerUpdate: {
      const int32_t slot = SlotOfPointer(int32_t(wParam & 0xFFFF));
      if (slot < 0) return kWindowProcDefault;
      WindowPointerSlot& s = g_slots[slot];
      PointerClientPoint(lParam, &s.x, &s.y);
      PointerDevice(slot, s.x, s.y, true);
      // Drops the went-down bit but keeps the in-use and pressed bits, so the slot stays taken and
      // loss of focus still releases it.
      s.state = kPointerMoved;
      return 0;
    }
    case kWmPointerUp: {
      const int32_t slot = SlotOfPointer(int32_t(wParam & 0xFFFF));
      if (slot < 0) return kWindowProcDefault;
      WindowPointerSlot& s = g_slots[slot];
      PointerClientPoint(lParam, &s.x, &s.y);
      PointerDevice(slot, s.x, s.y, false);
      // Clearing the id as well as the state frees the slot fully: later updates with this id find
      // no slot, and the next pointer down may take it. The last position stays in x and y.
      s.pointerId = -1;
      s.state = 0;
      return 0;
    }
    case kWmImeNotify:
      if (wParam == kImnOpenCandidate) Window_SetFullscreen(false);
      return kWindowProcDefault;
    default:
      return DefaultProc(message, wParam, lParam);
  }
}

// ---------------------------------------------------------------------------
// Engine message handler
// ---------------------------------------------------------------------------

void Window_HandleMessage(uint32_t message, uint64_t wParam, int64_t lParam) {
  switch (message) {
    case kWmActivate:
      // Deactivated in favour of another program: the game may pause.
      if ((wParam & 0xFFFF) == 0 && lParam == 0) {
        ActivationLog("WM_ACTIVATE called with wParam %d raising pause event\n", int(wParam));
        if (g_input.pauseRequest) g_input.pauseRequest();
      } else {
        ActivationLog("WM_ACTIVATE called with wParam %d being ignored\n", int(wParam));
      }
      break;
    case kWmClose:
      g_pReleaseConsole->Output("%s", kGameEndLine);
      Window_PostQuit();
      break;
    case kWmActivateApp:
      // Runs on both gaining and losing activation, so keys held during a switch between programs
      // do not stay down in the game.
      if (g_input.clearKeyboard) g_input.clearKeyboard();
      if (g_input.clearMouseDevice) g_input.clearMouseDevice(0);
      break;
    case kWmChar:
      if (g_input.character) g_input.character(uint32_t(wParam & 0xFFFFFFFFu));
      break;
    case kWmMouseMove:
      if (g_input.mouseMove) g_input.mouseMove(Window_PointX(lParam), Window_PointY(lParam));
      break;
    case kWmMouseWheel: {
      // The turn is a signed 16-bit number: 0x0078 is 120, and 0xFF88 becomes -120 only through
      // this cast.
      const int32_t delta = int16_t((wParam >> 16) & 0xFFFF);
      if (g_input.wheelDelta) g_input.wheelDelta(0.0f, float(delta) / float(kWheelDelta));
      // One call per message however far the wheel turned, so a turn of 240 calls wheelUp once;
      // the full amount is in the wheelDelta call above.
      if (delta > 0 && g_input.wheelUp) g_input.wheelUp();
      if (delta < 0 && g_input.wheelDown) g_input.wheelDown();
      break;
    }
    case kWmDeviceChange:
      if (g_input.deviceChange) g_input.deviceChange(!Runner_Settings().noDirectInput);
      break;
    case kVdSize: {
      // Size messages can come while the window is being created. Until a swap chain exists there
      // is nothing to resize.
      if (!g_SwapChain) break;
      int32_t w = 0, h = 0;
      ClientSize(&w, &h);
      // Fullscreen keeps its own size, so the new one is only logged. The same holds for a wParam
      // other than 0 or 2; Window_Proc passes 0.
      if (Fullscreen() || (wParam & ~uint64_t(0x2)) != 0) {
        g_pDebugConsole->Output("VD_Size missed setting canvas width height to %d by %d wParam %d \n", w, h,
                                int(wParam));
      } else if (w != 0 && h != 0) {
        GR_D3D_RequestWindowSize(w, h);
        g_pDebugConsole->Output("VD_Size setting canvas width height to %d by %d\n", w, h);
        GR_D3D_SetResetCountdown(1);
      } else {
        // Minimised: nothing to draw into until the window comes back.
        GR_D3D_RequestWindowSize(-1, -1);
        GR_D3D_SetResetCountdown(kWindowResetCountdown);
      }
      break;
    }
    case kVdSizeEnd: {
      int32_t w = 0, h = 0;
      ClientSize(&w, &h);
      // At least 1 by 1 is asked for, so ending a resize with an empty client area cannot be
      // mistaken for the -1 by -1 request that marks a minimised window.
      GR_D3D_RequestWindowSize(std::max(w, 1), std::max(h, 1));
      GR_D3D_SetResetCountdown(kWindowResetCountdown);
      break;
    }
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Message pump
// ---------------------------------------------------------------------------

void Window_PostThreadMessage(uint32_t message, uint64_t wParam, int64_t lParam) {
  MutexGuard guard(&PostedLock());
  g_posted.push_back({message, wParam, lParam});
}

// Queued behind messages posted earlier, which are still handled first. The running flag therefore
// clears in the pump on the main thread, not at the moment of this call.
void Window_PostQuit() { Window_PostThreadMessage(kWmQuit, 0, 0); }

void Window_ProcessMessages() {
  if (!Thread_IsMain()) return;
  // The desktop pointer's events run the hook procedure while messages are
  // pumped, as they would in the middle of the system's own message loop.
  Window_PollDesktopMouse();
  for (;;) {
    WindowMessage m;
    // Checked again before every window message, so something posted by a handler is dealt with
    // before the next window message is taken.
    if (TakePosted(&m)) {
      if (m.message == kWmQuit) {
        Runner_State().running = false;
        Runner_State().quitReceived = true;
        // Leaves at once: whatever was posted after the quit message stays in the queue, and
        // pending window messages are not polled.
        return;
      }
      Window_HandleMessage(m.message, m.wParam, m.lParam);
      continue;
    }
    // Asked for anew in each round, because a message just handled may have destroyed the window.
    PlatformWindow* w = Window();
    if (w == nullptr || !w->PollMessage(&m)) return;
    Window_Proc(m.message, m.wParam, m.lParam);
  }
}
