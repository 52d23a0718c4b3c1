// The runner's game window and its messages: creating the window (the
// start-up's window stage), the window procedure that turns the window layer's
// messages into input calls and graphics requests, the engine message handler,
// the message pump the main loop and modal waits drain, the thread-message
// queue (the quit message and engine commands), the pointer-slot table, and
// destroying the window at shutdown.
//
// The input layer's entry points are reached through WindowInputHandlers (null:
// that call is skipped). The live wallpaper's desktop host does not exist on
// this platform: a wallpaper window is created without a parent. Its desktop
// mouse hook does: while the wallpaper subscribes to the desktop mouse, the
// desktop pointer (platform/window/desktop_mouse.h) reaches the window
// procedure, and a frame timer on the runner's clock runs the frame ticks
// from the main loop's wait.
// Main thread only, except posting thread messages.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------------------
// Engine message codes
// ---------------------------------------------------------------------------

// Sent on every size change of the client area.
constexpr uint32_t kVdSize = 0x404;
// Sent when an interactive resize by the user has ended.
constexpr uint32_t kVdSizeEnd = 0x405;

// Window-procedure results.
constexpr int64_t kWindowProcDefault = -1;  // the message went to the default handling

// ---------------------------------------------------------------------------
// Input handlers
// ---------------------------------------------------------------------------

struct WindowInputHandlers {
  void (*createGamepadSlots)() = nullptr;
  void (*keyDown)(int32_t vk, bool repeat) = nullptr;
  void (*keyUp)(int32_t vk) = nullptr;
  void (*character)(uint32_t code) = nullptr;
  void (*mouseMove)(int32_t x, int32_t y) = nullptr;  // the window copy's mouse position
  void (*wheelDelta)(float x, float y) = nullptr;     // in notches
  void (*wheelUp)() = nullptr;
  void (*wheelDown)() = nullptr;
  void (*mouseDown)(int32_t button, int32_t x, int32_t y) = nullptr;
  void (*mouseUp)(int32_t button, int32_t x, int32_t y) = nullptr;
  void (*clearKeyboard)() = nullptr;
  void (*clearMouseDevice)(int32_t device) = nullptr;
  void (*pauseRequest)() = nullptr;  // the game lost activation to another program
  // Game pads came or went: poll them again (the legacy devices too when
  // `allDevices`, i.e. unless "-nodirectinput" was given).
  void (*deviceChange)(bool allDevices) = nullptr;
  // The touch pointer of a pointer slot (0..kWindowPointerSlots-1): its client
  // position and whether it is down.
  void (*pointerDevice)(int32_t device, int32_t x, int32_t y, bool down) = nullptr;
};
void Window_SetInputHandlers(const WindowInputHandlers& handlers);
const WindowInputHandlers& Window_InputHandlers();

// ---------------------------------------------------------------------------
// Pointer slots
// ---------------------------------------------------------------------------

constexpr int kWindowPointerSlots = 128;
// Slot states: the top bit marks a slot in use, bit 1 a pressed pointer.
constexpr uint32_t kPointerWentDown = 0x80000003u;
constexpr uint32_t kPointerMoved = 0x80000002u;
constexpr uint32_t kPointerInUse = 0x80000000u;
constexpr uint32_t kPointerPressed = 0x2u;

struct WindowPointerSlot {
  uint32_t state = 0;
  int32_t x = 0, y = 0;    // client coordinates
  int32_t pointerId = -1;  // -1 none; the mouse's button 1 uses 0
};
// The window-input block's slots (the main loop copies them for the frame).
WindowPointerSlot* Window_PointerSlots();

// ---------------------------------------------------------------------------
// Window module state
// ---------------------------------------------------------------------------

struct WindowModuleState {
  int32_t captureCount = 0;        // mouse buttons down minus up while captured
  bool interactiveResize = false;  // between a sizing message and the end of the resize
  bool mouseHooked = false;        // the wallpaper's desktop mouse hook is installed
  // The wallpaper's frame timer: it exists while the hook is installed; when
  // armed it is due at frameTimerDue (µs of Timing_Time).
  bool frameTimerExists = false;
  bool frameTimerArmed = false;
  int64_t frameTimerDue = 0;
  bool pacingBeforeHook = true;  // the frame pacing switch as the hook found it
  // Wallpaper mode: the chosen monitor's corner, which hooked mouse points are
  // taken relative to.
  int32_t originX = 0, originY = 0;
};
WindowModuleState& Window_ModuleState();
// Back to the start state (tests, relaunch): state, slots, posted messages.
void Window_ResetModule();

// ---------------------------------------------------------------------------
// Creation and teardown
// ---------------------------------------------------------------------------

// Header flags the window reads.
constexpr uint32_t kWindowFlagFullscreen = 0x1;
constexpr uint32_t kWindowFlagKeepAspect = 0x10;
constexpr uint32_t kWindowFlagShowCursor = 0x20;
constexpr uint32_t kWindowFlagResizable = 0x40;
constexpr uint32_t kWindowFlagBorderless = 0x4000;

// Room a title bar and its frame take from the screen height when a window is
// fitted to the screen: a usual title bar (23) and two frame edges (4 each).
constexpr int32_t kWindowCaptionAllowance = 31;

// The window's size fitted to a screen of sw x sh: too wide shrinks to the
// screen width, too tall to the screen height less the caption allowance (none
// when borderless), each keeping the aspect ratio when asked.
void Window_FitRequestedSize(int32_t* w, int32_t* h, int32_t sw, int32_t sh, bool keepAspect, bool borderless);

// Creates the game window for the header's size (the start-up's window stage):
// the window layer's backend by "-headless", the size fitted to the screen (or
// the monitor of "-monitor" in wallpaper mode), the styles, the caption, the
// cursor, and the graphics layer's window hooks and present sink. False when no
// window could be made ("Failed to create mainwindow" on the release console).
bool Window_Create(uint32_t width, uint32_t height);
// Applies the game's options once they are read (after the window exists):
// the window colour, and the cursor shown only when the header and the options
// both show it (kind 0, else -1).
void Window_ApplyGameOptions();
// Destroys the window (shutdown).
void Window_Destroy();
// Shows the window and brings it to the front (the debugger link asks).
void Window_BringToFront();
// A modal message box with the window's caption and an OK button; returns 1.
int32_t Window_ShowMessageBox(const char* text);

// The wallpaper's desktop mouse hook and frame timer. Enabling (when not yet
// hooked) logs "#######!!!!!####### Hooking Mouse Input", installs the desktop
// pointer procedure, sets the frame state's wait-for-messages flag, switches
// the frame tick's own pacing off and creates and arms the frame timer: the
// main loop then waits for input or the timer, and the timer runs the frames.
// Disabling (when hooked) undoes all of it and puts the pacing switch back as
// the hook found it. Window_Destroy disables it too.
void Window_HookMouse(bool enable);
// Arms the frame timer, when it exists, one frame period from now: 1 000 000
// over the integer part of the game speed µs (a speed below 1 frame per
// second: one period of that speed, at most kTimingMaxSleepMicros).
void Window_ArmFrameTimer();
// The timer's expiry: one frame tick (Run_Frame), then the timer is armed
// again.
void Window_FrameTimerRoutine();
// The main loop's wait while hooked: waits at most `millis` for input or the
// frame timer, and runs the timer's routine when it is due.
void Window_WaitForMessages(int32_t millis);
// One desktop pointer event (desktop point x, y): while the window exists and
// the frame tick does not know it to be covered, the window procedure gets
// the message with the mouse data in the high word of wParam (the wheel's
// delta, or which extra button; without it a desktop wheel turn would be
// dropped and the second extra button read as the first) and the point less
// the window origin, each difference cut to 16 bits (y in the high word, x in
// the low word).
void Window_MouseHookProc(uint32_t message, int32_t mouseData, int32_t x, int32_t y);
// The occlusion test of a wallpaper frame: whether nothing of the window can
// be seen (false without a window).
bool Window_IsCovered();

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

// The window procedure: one message of the game window. Returns the result
// the message asks for, or kWindowProcDefault after the default handling.
int64_t Window_Proc(uint32_t message, uint64_t wParam, int64_t lParam);
// The engine message handler (messages without a window, and those the window
// procedure hands on).
void Window_HandleMessage(uint32_t message, uint64_t wParam, int64_t lParam);
// Posts a message to the main thread's queue (handled by the pump, before the
// window's own messages). Any thread may post.
void Window_PostThreadMessage(uint32_t message, uint64_t wParam, int64_t lParam);
// Posts the quit message: the pump stops, the running flag clears.
void Window_PostQuit();
// Drains the thread's and the window's messages (main thread only; elsewhere
// nothing). The quit message clears the runner's running flag, sets its
// quit-received flag and stops the draining.
void Window_ProcessMessages();
