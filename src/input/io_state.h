// Keyboard and mouse state: which keys and buttons are held, went down or went
// up, the typed text, the last key and character, the wheel, and the positions
// of the ten pointer devices.
//
// The state exists twice. The window copy is written by the handlers below,
// which the game window's message handling calls as messages arrive; the frame
// copy is what everybody else reads, and it changes only in IO_StartFrame, when
// the window copy is carried over. So a pressed or released flag is seen for
// exactly one frame and a script sees one picture for the whole frame.
//
// Six frame values are also built-in variables that the core registered
// (keyboard_key, keyboard_lastkey, keyboard_lastchar, keyboard_string,
// mouse_button, mouse_lastbutton). Their frame storage is the core's input
// block (core/runner_state.h Input_State): scripts write it directly, and this
// module notices those writes before it next reads or carries over its own
// copies. The module also fills the core's window mouse block (raw and room
// positions) at the start of every frame.
//
// Behaviour owned by other subsystems comes in through IoHooks (null: that
// step is skipped or answers neutrally). Main thread only.
#pragma once

#include <cstdint>

class CInstance;

// ---------------------------------------------------------------------------
// Sizes and codes
// ---------------------------------------------------------------------------
constexpr int kIoKeyCount = 256;          // virtual-key codes 0..255
constexpr int kIoDeviceCount = 10;        // pointer devices; the mouse is normally 0
constexpr int kIoButtonCount = 5;         // left, right, middle, two side buttons
constexpr int kIoStringMax = 1024;        // characters kept in keyboard_string
constexpr int kIoPointerSlotCount = 128;  // pointer slots shared with the window's touch handling

// A typed text is cut back to its last character when it reaches this length,
// so that the buffer (kIoStringMax + 1 with the terminator) never overflows.
constexpr int kIoStringWrapLength = kIoStringMax - 1;

constexpr int32_t kVkBackspace = 8;
constexpr int32_t kVkShift = 16;
constexpr int32_t kVkControl = 17;
constexpr int32_t kVkMenu = 18;
constexpr int32_t kVkNumLock = 0x90;
constexpr int32_t kVkLShift = 0xA0;
constexpr int32_t kVkRShift = 0xA1;
constexpr int32_t kVkLControl = 0xA2;
constexpr int32_t kVkRControl = 0xA3;
constexpr int32_t kVkLMenu = 0xA4;
constexpr int32_t kVkRMenu = 0xA5;
constexpr int32_t kVkF4 = 0x73;
constexpr int32_t kVkProcessKey = 229;  // the input method holds the key
constexpr int32_t kVkIgnored242 = 242;  // sent by some input methods; never a key

// Pointer slot states (top bit: active).
constexpr int32_t kPointerStateDown = static_cast<int32_t>(0x80000003u);   // just went down
constexpr int32_t kPointerStateMoved = static_cast<int32_t>(0x80000002u);  // moved or held
constexpr int32_t kPointerStateUp = 0;
constexpr int32_t kPointerIdMouse = 0;
constexpr int32_t kPointerIdNone = -1;

// Pointer word bits: bit 0 button 1 held; bit 29 the mark of mouse_clear, so
// that the release of a cleared button is not reported.
constexpr int32_t kPointerWordButton1 = 0x1;
constexpr int32_t kPointerWordCleared = 0x20000000;

// Mouse-lock: frames ignored after the lock is switched, so that the jump of
// the cursor to the client centre does not show as movement.
constexpr int32_t kMouseLockSkipFrames = 10;

// ---------------------------------------------------------------------------
// The two copies
// ---------------------------------------------------------------------------
struct IoFrameState {
  uint8_t keyDown[kIoKeyCount];
  uint8_t keyPressed[kIoKeyCount];
  uint8_t keyReleased[kIoKeyCount];
  uint32_t lastChar;                      // code point of the last typed character
  uint32_t keyboardString[kIoStringMax + 1];  // code points, zero-terminated
  uint8_t anyKeyPressed, anyKeyReleased, anyKeyHeld;  // injected any-key flags (recordings)
  int32_t keyMap[kIoKeyCount];            // key translation, identity at start
  uint8_t mouseDown[kIoDeviceCount][kIoButtonCount];
  uint8_t mousePressed[kIoDeviceCount][kIoButtonCount];
  uint8_t mouseReleased[kIoDeviceCount][kIoButtonCount];
  uint8_t wheelUp[kIoDeviceCount];
  uint8_t wheelDown[kIoDeviceCount];
  float wheelDeltaX[kIoDeviceCount];      // always 0 here: no horizontal wheel messages are read
  float wheelDeltaY[kIoDeviceCount];      // notches: delta / 120
  int32_t mouseX, mouseY;                 // device 0, window client coordinates
  int32_t deviceX[kIoDeviceCount], deviceY[kIoDeviceCount];  // raw client position per device
  int32_t previousMouseX, previousMouseY;
  int32_t mouseDeltaX, mouseDeltaY;       // movement since the previous frame
  int32_t lockSkip;                       // frames still ignored after locking
  bool mouseLocked;
};
// keyboard_key, keyboard_lastkey, mouse_button and mouse_lastbutton of the frame
// copy live in the core's input block; IO_Get* read them there.

struct IoWindowState {
  uint8_t keyDown[kIoKeyCount];
  uint8_t keyPressed[kIoKeyCount];
  uint8_t keyReleased[kIoKeyCount];
  int32_t keyboardKey;
  int32_t lastKey;
  int32_t previousKey;                    // the key held before the current one
  uint32_t lastChar;
  uint32_t keyboardString[kIoStringMax + 1];
  uint8_t mouseDown[kIoButtonCount];      // device 0
  uint8_t mousePressed[kIoButtonCount];
  uint8_t mouseReleased[kIoButtonCount];
  int32_t mouseButton;
  int32_t mouseLastButton;
  uint8_t wheelUp, wheelDown;
  float wheelDeltaX, wheelDeltaY;
  int32_t mouseX, mouseY;
  int32_t pointerWord[kIoDeviceCount];    // see kPointerWord*
  int32_t pointerPrevious[kIoDeviceCount];
};

struct IoPointerSlot {
  int32_t state;      // kPointerState*
  int32_t x, y;       // client position
  int32_t reserved;
  int32_t pointerId;  // kPointerIdMouse, a touch id, or kPointerIdNone
};

IoFrameState& IO_Frame();
IoWindowState& IO_Window();
// The number of characters in keyboard_string (one length serves both copies).
int32_t IO_StringLength();
// The live pointer slots (written by the pointer handlers) and the frame copy
// taken at the start of each frame (read by the virtual keys).
IoPointerSlot* IO_PointerSlots();
const IoPointerSlot* IO_PointerSlotsFrame();

// ---------------------------------------------------------------------------
// Hooks: what other subsystems add to a frame. Null: the step is skipped.
// ---------------------------------------------------------------------------
struct IoHooks {
  // The end of IO_Init: the virtual key table, the raw input file.
  void (*init)() = nullptr;
  // Whether a key is held right now, as the system sees it (left and right
  // Shift sampling, keyboard_check_direct). Null: the window copy's flags.
  bool (*keyHeldNow)(int32_t vk) = nullptr;
  // Num Lock's toggle state. Null: off.
  bool (*numLockOn)() = nullptr;
  // Window position (client) to room position through the view under it.
  // Null: room coordinates equal window coordinates.
  void (*windowToRoom)(int32_t x, int32_t y, float* roomX, float* roomY) = nullptr;
  // Drains the window messages already waiting (before a clear).
  void (*processMessages)() = nullptr;
  // Raw input playback: true when it filled this frame's copy itself.
  bool (*rawPlayback)() = nullptr;
  // Raw input recording of the finished frame copy.
  void (*rawRecord)() = nullptr;
  void (*gamepadUpdate)() = nullptr;
  void (*virtualKeysUpdate)() = nullptr;
  // The input recorder's frame: records, or plays back, this frame.
  void (*recorderFrame)() = nullptr;
  // The debug overlay: a typed character goes to it first.
  void (*overlayChar)(uint32_t code) = nullptr;
  // Gamepads and the raw input file, at shutdown.
  void (*shutdown)() = nullptr;
};
void IO_SetHooks(const IoHooks& hooks);
const IoHooks& IO_GetHooks();

// ---------------------------------------------------------------------------
// Window-side handlers. The window's message handling calls these:
//   WM_KEYDOWN / WM_SYSKEYDOWN (not F4) -> IO_OnWindowKeyDown (vk, lParam)
//   WM_KEYUP / WM_SYSKEYUP              -> IO_OnWindowKeyUp (vk, lParam)
//   WM_CHAR                             -> IO_OnChar (code)
//   WM_MOUSEMOVE                        -> IO_OnMouseMove (x, y)
//   WM_MOUSEWHEEL                       -> IO_OnMouseWheel (signed delta)
//   WM_L/R/M/XBUTTONDOWN                -> IO_OnMouseDown (button, x, y)
//   WM_L/R/M/XBUTTONUP (and non-client) -> IO_OnMouseUp (button, x, y)
//   WM_ACTIVATEAPP, focus lost          -> IO_OnFocusLost
//   touch pointer down / update / up    -> IO_OnPointerDown / Update / Up
// IO_OnWindowMessage does all of that for one message of the window layer.
// ---------------------------------------------------------------------------
void IO_OnKeyDown(int32_t vk, bool repeat);
void IO_OnKeyUp(int32_t vk);
// Key messages with their lParam: the repeat bit, and the left/right code of
// Control and Alt from the extended-key bit; 229 and 242 are ignored.
void IO_OnWindowKeyDown(int32_t vk, int64_t lParam);
void IO_OnWindowKeyUp(int32_t vk, int64_t lParam);
void IO_OnChar(uint32_t code);
void IO_OnMouseMove(int32_t x, int32_t y);
// A wheel message's delta (multiples of 120); 0 is ignored.
void IO_OnMouseWheel(int32_t delta);
void IO_OnWheelUp();
void IO_OnWheelDown();
void IO_OnMouseDown(int32_t button, int32_t x, int32_t y);
void IO_OnMouseUp(int32_t button, int32_t x, int32_t y);
void IO_OnFocusLost();
void IO_OnPointerDown(int32_t pointerId, int32_t x, int32_t y);
void IO_OnPointerUpdate(int32_t pointerId, int32_t x, int32_t y);
void IO_OnPointerUp(int32_t pointerId, int32_t x, int32_t y);
// Routes one window-layer message (numbers of platform/window/window.h) to the
// handlers above; false when it is not an input message.
bool IO_OnWindowMessage(uint32_t message, uint64_t wParam, int64_t lParam);

// ---------------------------------------------------------------------------
// Frame side
// ---------------------------------------------------------------------------
// Start-up: clears both copies and the pointer slots; the key map becomes the
// identity; connects keyboard_lastkey's write to the window copy.
void IO_Init();
// Once per frame, in the frame's input step, before the Update pass.
void IO_StartFrame();
// Carries the window copy over into the frame copy (part of IO_StartFrame).
void IO_CopyWindowState();
// Game end: the hooks' shutdown, then every synthetic key still held is let go.
void IO_Shutdown();
// Reads nothing from the options file on this platform.
void IO_ReadOptions(const void* optionsFile);

void IO_Clear();
void IO_ClearKeyboard();
void IO_ClearKey(int32_t key);
void IO_ClearMouseDevice(int32_t device);
void IO_ClearMouseButton(int32_t button, int32_t device);

// ---------------------------------------------------------------------------
// Accessors of the frame copy; 0 outside their ranges.
// ---------------------------------------------------------------------------
int32_t IO_KeyDown(int32_t key);
int32_t IO_KeyPressed(int32_t key);
int32_t IO_KeyReleased(int32_t key);
int32_t IO_MouseButtonDown(int32_t button, int32_t device);
int32_t IO_MouseButtonPressed(int32_t button, int32_t device);
int32_t IO_MouseButtonReleased(int32_t button, int32_t device);
int32_t IO_WheelUp(int32_t device);
int32_t IO_WheelDown(int32_t device);
float IO_GetWheelDeltaX(int32_t device);
float IO_GetWheelDeltaY(int32_t device);
// The mouse position in window client coordinates as the frame copy holds it
// (window_mouse_get_x / _y): the same for the whole frame.
int32_t IO_GetMouseX();
int32_t IO_GetMouseY();
// Raw window position of a device; 0 outside 0..9.
int32_t IO_GetDeviceX(int32_t device);
int32_t IO_GetDeviceY(int32_t device);

// The built-in variables' halves. IO_GetKeyboardString's text lives until the
// next call.
const char* IO_GetKeyboardString();
void IO_SetKeyboardString(const char* text);
uint32_t IO_GetLastChar();
void IO_SetLastChar(uint8_t byte);
int32_t IO_GetKeyboardKey();
void IO_SetKeyboardKey(int32_t key);
int32_t IO_GetLastKey();
void IO_SetLastKey(int32_t key);
int32_t IO_GetMouseButton(int32_t device);
void IO_SetMouseButton(int32_t button, int32_t device);
int32_t IO_GetMouseLastButton(int32_t device);
void IO_SetMouseLastButton(int32_t button, int32_t device);

// Key map: entries for keys 0..255.
int32_t IO_GetKeyMap(int32_t key);
void IO_SetKeyMap(int32_t key, int32_t value);
void IO_ResetKeyMap();

// Mouse lock (window_mouse_set_locked) and its deltas.
void IO_SetMouseLocked(bool locked);
bool IO_MouseLocked();
int32_t IO_GetMouseDeltaX();
int32_t IO_GetMouseDeltaY();

// Synthetic keys (keyboard_key_press / keyboard_key_release, keys 1..254): a
// key message goes into the runner's own window queue (never to the system), so
// the key comes back through the handlers like a real one; without a window the
// handler is called at once. Held synthetic keys are remembered so that
// IO_Shutdown lets go of them.
void IO_SyntheticKeyPress(int32_t key);
void IO_SyntheticKeyRelease(int32_t key);
bool IO_SyntheticKeyHeld(int32_t key);
