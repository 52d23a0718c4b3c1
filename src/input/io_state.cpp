// Keyboard and mouse state: the window-side handlers, the frame carry-over and
// the clear operations.
#include "input/io_state.h"

#include <cstring>
#include <string>

#include "core/runner_state.h"
#include "corelib/utf8.h"
#include "platform/window/window.h"

namespace {

// The window handlers write g_window as messages arrive, and IO_CopyWindowState carries it into
// g_frame once a frame, so scripts see a state that holds still. Current key, last key and the
// current mouse buttons live in the core's Input_State() instead.
IoFrameState g_frame;
IoWindowState g_window;
// Counts the window copy's text, which typing changes at once; between carry-overs it can differ
// from the length of the text in the frame copy.
int32_t g_length = 0;                           // characters in keyboard_string
IoPointerSlot g_slots[kIoPointerSlotCount];
// The slots as they stood when the frame began; the handlers go on changing g_slots.
IoPointerSlot g_slotsFrame[kIoPointerSlotCount];
IoHooks g_hooks;

// What this module last wrote into the core's input block for the two values
// whose writes by scripts must reach the window copy as well.
std::string g_publishedText;
uint32_t g_publishedLastChar = 0;
// The UTF-8 text IO_GetKeyboardString hands out.
std::string g_keyboardStringText;

bool KeyInRange(int32_t k) { return k >= 0 && k < kIoKeyCount; }
// Buttons count from 1, but the flag arrays from 0, hence the button - 1 wherever one is used as
// an index.
bool ButtonInRange(int32_t b) { return b >= 1 && b <= kIoButtonCount; }
bool DeviceInRange(int32_t d) { return d >= 0 && d < kIoDeviceCount; }
// The top bit of the state marks a slot in use, whatever the other bits say.
bool SlotActive(const IoPointerSlot& s) { return (s.state & static_cast<int32_t>(0x80000000u)) != 0; }

std::string EncodeCodePoints(const uint32_t* points, int32_t count) {
  std::string out;
  out.reserve(static_cast<size_t>(count));
  char buffer[4];
  for (int32_t i = 0; i < count && points[i] != 0; ++i) {
    // Utf8_Encode gives the number of bytes it wrote, and those are appended. The loop ends at the
    // first zero, so the text needs no stored length.
    out.append(buffer, static_cast<size_t>(Utf8_Encode(buffer, points[i])));
  }
  return out;
}

// Decodes UTF-8 into both copies' code points, at most kIoStringMax characters.
void StoreTextInBothCopies(const char* text) {
  int32_t n = 0;
  if (text != nullptr) {
    const char* p = text;
    while (*p != '\0' && n < kIoStringMax) g_frame.keyboardString[n++] = Utf8_GetChar(&p);
  }
  // n can reach kIoStringMax, so the arrays need one entry more than that for the closing zero.
  g_frame.keyboardString[n] = 0;
  g_length = n;
  // Copies the whole array, not just the n characters, because IO_CopyWindowState compares whole
  // arrays and would take a leftover behind the zero for a change.
  std::memcpy(g_window.keyboardString, g_frame.keyboardString, sizeof(g_window.keyboardString));
}

void PublishText() {
  InputState& core = Input_State();
  core.typedText = EncodeCodePoints(g_frame.keyboardString, kIoStringMax);
  // Remembers what was written, so that AdoptScriptWrites can tell a script's text from this
  // module's own.
  g_publishedText = core.typedText;
}

void PublishLastChar() {
  Input_State().lastChar = g_frame.lastChar;
  g_publishedLastChar = g_frame.lastChar;
}

// Scripts write keyboard_string and keyboard_lastchar into the core's block;
// both writes belong in the window copy too, or the next carry-over would undo
// them. Run before anything reads or changes those two values.
void AdoptScriptWrites() {
  InputState& core = Input_State();
  if (core.typedText != g_publishedText) {
    StoreTextInBothCopies(core.typedText.c_str());
    // Publishes the stored text again because it may be shorter than what the script wrote.
    // Without this, a text cut at kIoStringMax would differ from g_publishedText on each later
    // call and be adopted anew.
    PublishText();
  }
  if (core.lastChar != g_publishedLastChar) {
    g_frame.lastChar = g_window.lastChar = core.lastChar;
    g_publishedLastChar = core.lastChar;
  }
}

// keyboard_lastkey was written: both copies take it and the window copy forgets
// its held key.
void OnLastKeyWritten() {
  // Reads the value from the core's block, so the new last key must be stored there before this is
  // called.
  g_window.lastKey = Input_State().lastKey;
  g_window.keyboardKey = 0;
}

// Fills the core's window mouse block: device 0's raw position and every
// device's room position.
void PublishMouse() {
  // Uses the positions in the frame copy, so it must run after the carry-over or playback has set
  // them. Without the windowToRoom hook, room positions equal window positions.
  WindowMouseState& m = Window_MouseState();
  m.rawX = static_cast<float>(g_frame.mouseX);
  m.rawY = static_cast<float>(g_frame.mouseY);
  for (int d = 0; d < kIoDeviceCount; ++d) {
    if (g_hooks.windowToRoom != nullptr) {
      g_hooks.windowToRoom(g_frame.deviceX[d], g_frame.deviceY[d], &m.roomX[d], &m.roomY[d]);
    } else {
      m.roomX[d] = static_cast<float>(g_frame.deviceX[d]);
      m.roomY[d] = static_cast<float>(g_frame.deviceY[d]);
    }
  }
}

int32_t MapKey(int32_t vk) {
  // A code outside the table passes through unmapped. The result can be out of range either way,
  // since the map accepts arbitrary values, so callers test what they get back.
  if (!KeyInRange(vk)) return vk;
  return g_frame.keyMap[vk];
}

bool KeyHeldNow(int32_t vk) {
  if (g_hooks.keyHeldNow != nullptr) return g_hooks.keyHeldNow(vk);
  // Without the system's key state, the Shift message stands for the left key.
  if (vk == kVkLShift) return g_window.keyDown[kVkShift] != 0;
  // The Shift message alone cannot tell the sides apart, so without the system's state the right
  // one counts as up.
  if (vk == kVkRShift) return false;
  return KeyInRange(vk) && g_window.keyDown[vk] != 0;
}

void ClearKeyboardCopies(bool keepString) {
  InputState& core = Input_State();
  if (!keepString) {
    g_length = 0;
    g_frame.keyboardString[0] = 0;
    g_window.keyboardString[0] = 0;
  }
  // Both copies are cleared together: a value left in the window copy would come back at the next
  // carry-over, and one left in the frame copy would still be seen in this frame.
  g_frame.lastChar = g_window.lastChar = 0;
  core.currentKey = core.lastKey = 0;
  g_window.keyboardKey = g_window.lastKey = g_window.previousKey = 0;
  g_frame.anyKeyPressed = g_frame.anyKeyReleased = g_frame.anyKeyHeld = 0;
  std::memset(g_frame.keyDown, 0, sizeof(g_frame.keyDown));
  std::memset(g_frame.keyPressed, 0, sizeof(g_frame.keyPressed));
  std::memset(g_frame.keyReleased, 0, sizeof(g_frame.keyReleased));
  std::memset(g_window.keyDown, 0, sizeof(g_window.keyDown));
  std::memset(g_window.keyPressed, 0, sizeof(g_window.keyPressed));
  std::memset(g_window.keyReleased, 0, sizeof(g_window.keyReleased));
  // Brings the core's block in line with the cleared copies; otherwise scripts would go on reading
  // the old text and character.
  PublishText();
  PublishLastChar();
}

}  // namespace

IoFrameState& IO_Frame() { return g_frame; }
IoWindowState& IO_Window() { return g_window; }
int32_t IO_StringLength() { return g_length; }
IoPointerSlot* IO_PointerSlots() { return g_slots; }
const IoPointerSlot* IO_PointerSlotsFrame() { return g_slotsFrame; }

void IO_SetHooks(const IoHooks& hooks) { g_hooks = hooks; }
const IoHooks& IO_GetHooks() { return g_hooks; }

// ===========================================================================
// Window-side handlers
// ===========================================================================

void IO_OnKeyDown(int32_t vk, bool repeat) {
  const int32_t k = MapKey(vk);
  if (!KeyInRange(k)) return;
  // Remembers the key held before, so that IO_OnKeyUp can fall back to it. Hold A, then press B:
  // previousKey is A and keyboardKey is B; releasing B makes A the current key again.
  g_window.previousKey = g_window.keyboardKey;
  g_window.lastKey = g_window.keyboardKey = k;
  // A press needs a key that was up and a message that is no repeat. After a clear of a key still
  // held, its repeats set keyDown again without reporting a new press.
  if (g_window.keyDown[k] == 0 && !repeat) g_window.keyPressed[k] = 1;
  g_window.keyDown[k] = 1;
}

void IO_OnKeyUp(int32_t vk) {
  const int32_t k = MapKey(vk);
  if (!KeyInRange(k)) return;
  if (k == g_window.keyboardKey) {
    const int32_t previous = g_window.previousKey;
    if (KeyInRange(previous) && g_window.keyDown[previous] != 0) {
      // Repeats of a held key store the key as its own predecessor; falling back to it would keep
      // a released key current, so 0 is used.
      g_window.keyboardKey = previous == k ? 0 : previous;
    } else {
      g_window.keyboardKey = 0;
    }
  }
  // A key that was cleared while held is no longer down here, so its later release goes
  // unreported.
  if (g_window.keyDown[k] != 0) {
    g_window.keyDown[k] = 0;
    g_window.keyReleased[k] = 1;
  }
}

namespace {
bool IgnoredKey(int32_t vk) { return vk == kVkProcessKey || vk == kVkIgnored242; }
// Windows reports Control and Alt under one code for both sides, and the extended bit marks the
// right one. Gives -1 for other keys; Shift is among them and is handled in IO_CopyWindowState.
int32_t SideKey(int32_t vk, int64_t lParam) {
  const bool extended = (lParam & kKeyExtendedBit) != 0;
  if (vk == kVkControl) return extended ? kVkRControl : kVkLControl;
  if (vk == kVkMenu) return extended ? kVkRMenu : kVkLMenu;
  return -1;
}
}  // namespace

void IO_OnWindowKeyDown(int32_t vk, int64_t lParam) {
  if (IgnoredKey(vk)) return;
  const bool repeat = (lParam & kKeyRepeatBit) != 0;
  IO_OnKeyDown(vk, repeat);
  // Control and Alt count twice, under the common code and under the side's code. The side comes
  // second, so with an unchanged key map keyboard_key and keyboard_lastkey show the left or right
  // key, not the common one.
  const int32_t side = SideKey(vk, lParam);
  if (side >= 0) IO_OnKeyDown(side, repeat);
}

void IO_OnWindowKeyUp(int32_t vk, int64_t lParam) {
  if (IgnoredKey(vk)) return;
  IO_OnKeyUp(vk);
  const int32_t side = SideKey(vk, lParam);
  if (side >= 0) IO_OnKeyUp(side);
}

void IO_OnChar(uint32_t code) {
  // A text the script has just written must be in place first, so that the new character is added
  // to that text and not to the old one.
  AdoptScriptWrites();
  if (g_hooks.overlayChar != nullptr) g_hooks.overlayChar(code);
  g_window.lastChar = code;
  if (g_length >= kIoStringWrapLength) {
    // Keep typing possible forever: the text restarts from its last character.
    g_window.keyboardString[0] = g_window.keyboardString[g_length - 1];
    g_length = 1;
  }
  // Backspace takes one character away and does nothing on an empty text. Other codes below 32,
  // such as Enter, change the last character but not the text.
  if (code == static_cast<uint32_t>(kVkBackspace)) {
    if (g_length > 0) --g_length;
  } else if (code >= 32) {
    g_window.keyboardString[g_length++] = code;
  }
  // The frame copy is untouched, so scripts see the character after the next carry-over.
  g_window.keyboardString[g_length] = 0;
}

void IO_OnMouseMove(int32_t x, int32_t y) {
  g_window.mouseX = x;
  g_window.mouseY = y;
}

void IO_OnMouseWheel(int32_t delta) {
  if (delta == 0) return;
  g_window.wheelDeltaX = 0.0f;
  // One notch of the wheel gives 1.0 up or -1.0 down. With several messages in a frame the last
  // delta counts, while the up and down flags add up.
  g_window.wheelDeltaY = static_cast<float>(delta) / static_cast<float>(kWheelDelta);
  if (delta > 0) IO_OnWheelUp(); else IO_OnWheelDown();
}

void IO_OnWheelUp() { g_window.wheelUp = 1; }
void IO_OnWheelDown() { g_window.wheelDown = 1; }

void IO_OnMouseDown(int32_t button, int32_t x, int32_t y) {
  if (!ButtonInRange(button)) return;
  const int b = button - 1;
  g_window.mouseLastButton = g_window.mouseButton = button;
  // A second down message for a held button is no new press.
  if (g_window.mouseDown[b] == 0) g_window.mousePressed[b] = 1;
  g_window.mouseDown[b] = 1;
  // The left button also acts as a touch: it takes the first free device slot. With a finger in
  // slot 0 the mouse becomes device 1. With no free slot only the mouse flags above are set.
  if (button != 1) return;
  for (int d = 0; d < kIoDeviceCount; ++d) {
    IoPointerSlot& s = g_slots[d];
    if (SlotActive(s)) continue;
    s = IoPointerSlot{kPointerStateDown, x, y, 0, kPointerIdMouse};
    g_window.pointerWord[d] = kPointerWordButton1;
    return;
  }
}

void IO_OnMouseUp(int32_t button, int32_t x, int32_t y) {
  if (!ButtonInRange(button)) return;
  const int b = button - 1;
  g_window.mouseButton = 0;
  // Only a button that was down can be released: a button cleared while held
  // (mouse_clear) must not report its later release.
  if (g_window.mouseDown[b] != 0) g_window.mouseReleased[b] = 1;
  g_window.mouseDown[b] = 0;
  g_window.mousePressed[b] = 0;  // a press no frame has seen yet is withdrawn
  if (button != 1) return;
  for (int d = 0; d < kIoDeviceCount; ++d) {
    IoPointerSlot& s = g_slots[d];
    // Finds the slot by the mouse's pointer id, because the mouse need not sit in slot 0.
    if (!SlotActive(s) || s.pointerId != kPointerIdMouse) continue;
    s.x = x;
    s.y = y;
    s.state = kPointerStateUp;
    // The carry-over compares this word with the one of the last frame. A click that begins and
    // ends between two frames leaves both at 0 and shows neither press nor release.
    g_window.pointerWord[d] = 0;
    return;
  }
}

// The key and button releases that follow may go to another window, so held input would stay stuck
// without this. The typed text is kept, as IO_ClearKeyboard leaves it alone.
void IO_OnFocusLost() {
  IO_ClearKeyboard();
  IO_ClearMouseDevice(0);
}

void IO_OnPointerDown(int32_t pointerId, int32_t x, int32_t y) {
  for (int i = 0; i < kIoPointerSlotCount; ++i) {
    IoPointerSlot& s = g_slots[i];
    // Takes the first free slot; when none is free the pointer is dropped, and its later updates
    // and release find no slot and do nothing.
    if (SlotActive(s)) continue;
    s = IoPointerSlot{kPointerStateDown, x, y, 0, pointerId};
    // The slots past kIoDeviceCount follow further pointers but have no device, so the per-device
    // arrays must not be indexed with them. The position goes straight into the frame copy,
    // because the carry-over moves positions for the mouse alone.
    if (i < kIoDeviceCount) {
      g_frame.deviceX[i] = x;
      g_frame.deviceY[i] = y;
      g_window.pointerWord[i] = kPointerWordButton1;
    }
    return;
  }
}

void IO_OnPointerUpdate(int32_t pointerId, int32_t x, int32_t y) {
  for (int i = 0; i < kIoPointerSlotCount; ++i) {
    IoPointerSlot& s = g_slots[i];
    // Moves count for pointers that are down; a hovering pointer has no slot here and is ignored.
    if (!SlotActive(s) || s.pointerId != pointerId) continue;
    s.x = x;
    s.y = y;
    s.state = kPointerStateMoved;
    if (i < kIoDeviceCount) {
      g_frame.deviceX[i] = x;
      g_frame.deviceY[i] = y;
      g_window.pointerWord[i] = kPointerWordButton1;
    }
    return;
  }
}

void IO_OnPointerUp(int32_t pointerId, int32_t x, int32_t y) {
  for (int i = 0; i < kIoPointerSlotCount; ++i) {
    IoPointerSlot& s = g_slots[i];
    if (!SlotActive(s) || s.pointerId != pointerId) continue;
    // Gives up the pointer id but keeps the final position, so the release can still be located.
    s = IoPointerSlot{kPointerStateUp, x, y, 0, kPointerIdNone};
    if (i < kIoDeviceCount) {
      g_frame.deviceX[i] = x;
      g_frame.deviceY[i] = y;
      g_window.pointerWord[i] = 0;
    }
    return;
  }
}

// True means the message has been used up; false leaves it to the window's default handling.
bool IO_OnWindowMessage(uint32_t message, uint64_t wParam, int64_t lParam) {
  const int32_t x = Window_PointX(lParam), y = Window_PointY(lParam);
  // For the extra buttons the high word of wParam names the button: 0x00020000 gives 2, which is
  // mouse button 5, and other values give 4.
  const int32_t xbutton = ((wParam >> 16) & 0xFFFF) == kXButton2 ? 5 : 4;
  switch (message) {
    case kWmKeyDown:
    case kWmSysKeyDown:
      if (static_cast<int32_t>(wParam) == kVkF4) return false;  // Alt+F4 belongs to the window's default handling
      IO_OnWindowKeyDown(static_cast<int32_t>(wParam), lParam);
      return true;
    case kWmKeyUp:
    case kWmSysKeyUp:
      IO_OnWindowKeyUp(static_cast<int32_t>(wParam), lParam);
      return true;
    case kWmChar: IO_OnChar(static_cast<uint32_t>(wParam)); return true;
    case kWmMouseMove: IO_OnMouseMove(x, y); return true;
    // The cast to 16 bits keeps the sign: a high word of 0xFF88 is -120, one notch down, not
    // 65416.
    case kWmMouseWheel: IO_OnMouseWheel(static_cast<int16_t>((wParam >> 16) & 0xFFFF)); return true;
    case kWmLButtonDown: IO_OnMouseDown(1, x, y); return true;
    case kWmRButtonDown: IO_OnMouseDown(2, x, y); return true;
    case kWmMButtonDown: IO_OnMouseDown(3, x, y); return true;
    case kWmXButtonDown: IO_OnMouseDown(xbutton, x, y); return true;
    case kWmLButtonUp: IO_OnMouseUp(1, x, y); return true;
    case kWmRButtonUp: IO_OnMouseUp(2, x, y); return true;
    case kWmMButtonUp: IO_OnMouseUp(3, x, y); return true;
    case kWmXButtonUp: IO_OnMouseUp(xbutton, x, y); return true;
    // wParam is not looked at, so gaining the focus clears the input just as losing it does.
    case kWmActivateApp: IO_OnFocusLost(); return true;
    default: return false;
  }
}

// ===========================================================================
// Frame side
// ===========================================================================

void IO_Init() {
  std::memset(&g_frame, 0, sizeof(g_frame));
  std::memset(&g_window, 0, sizeof(g_window));
  std::memset(g_slots, 0, sizeof(g_slots));
  std::memset(g_slotsFrame, 0, sizeof(g_slotsFrame));
  // The zeroing above leaves pointer id 0, which could be a real pointer, so empty slots get the
  // id that means none.
  for (IoPointerSlot& s : g_slots) s.pointerId = kPointerIdNone;
  for (IoPointerSlot& s : g_slotsFrame) s.pointerId = kPointerIdNone;
  g_length = 0;
  InputState& core = Input_State();
  core.currentKey = core.lastKey = 0;
  for (int d = 0; d < kIoDeviceCount; ++d) core.mouseButton[d] = core.mouseLastButton[d] = 0;
  core.resetLastKeyState = OnLastKeyWritten;
  // Must come after the zeroing, which leaves each key mapped to 0; until the map is reset, a
  // press would count as key 0.
  IO_ResetKeyMap();
  PublishText();
  PublishLastChar();
  PublishMouse();
  // The hook runs last, when the state is complete and published.
  if (g_hooks.init != nullptr) g_hooks.init();
}

void IO_CopyWindowState() {
  InputState& core = Input_State();
  // Left and right Shift arrive only as the one Shift key; sample each side.
  for (int32_t side : {kVkLShift, kVkRShift}) {
    const bool held = KeyHeldNow(side);
    const bool frameDown = g_frame.keyDown[side] != 0;
    if (held && g_window.keyDown[kVkShift] != 0) {
      // Held now and up in the last frame gives a press; held in both gives 0. The Shift message
      // must agree with the sampled state, or the side counts as up.
      g_window.keyPressed[side] = held != frameDown;
      g_window.keyDown[side] = 1;
      g_window.keyReleased[side] = 0;
    } else {
      // Reports a release in the one frame after the side was down, since the frame copy's down
      // flag falls in the same carry-over.
      g_window.keyReleased[side] = frameDown;
      g_window.keyDown[side] = 0;
      g_window.keyPressed[side] = 0;
    }
  }

  g_frame.lastChar = g_window.lastChar;
  // Must be compared before the copy below makes both equal. It saves encoding the text again in
  // frames without typing.
  const bool textChanged =
      std::memcmp(g_frame.keyboardString, g_window.keyboardString, sizeof(g_frame.keyboardString)) != 0;
  std::memcpy(g_frame.keyboardString, g_window.keyboardString, sizeof(g_frame.keyboardString));
  // Overwrites what scripts set as current key, so such a value lasts until the next carry-over; a
  // written last key survives because it was put into the window copy too.
  core.lastKey = g_window.lastKey;
  core.currentKey = g_window.keyboardKey;
  std::memcpy(g_frame.keyDown, g_window.keyDown, sizeof(g_frame.keyDown));
  for (int k = 0; k < kIoKeyCount; ++k) {
    // Added with |=, so a second carry-over within a frame keeps the presses and releases of the
    // first, while the down flags take the newest state.
    g_frame.keyPressed[k] |= g_window.keyPressed[k];
    g_frame.keyReleased[k] |= g_window.keyReleased[k];
  }
  if (textChanged) PublishText();
  PublishLastChar();

  core.mouseButton[0] = g_window.mouseButton;
  core.mouseLastButton[0] = g_window.mouseLastButton;
  // The window's buttons go to device 0. Its left button is set again from the pointer word
  // further down, which has the last say.
  std::memcpy(g_frame.mouseDown[0], g_window.mouseDown, sizeof(g_window.mouseDown));
  g_frame.wheelUp[0] = g_window.wheelUp;
  g_frame.wheelDown[0] = g_window.wheelDown;
  g_frame.wheelDeltaX[0] = g_window.wheelDeltaX;
  g_frame.wheelDeltaY[0] = g_window.wheelDeltaY;
  g_frame.mouseX = g_window.mouseX;
  g_frame.mouseY = g_window.mouseY;

  // The device the mouse occupies: its slot follows the mouse.
  int device = -1;
  for (int d = 0; d < kIoDeviceCount; ++d) {
    IoPointerSlot& s = g_slots[d];
    if (SlotActive(s) && s.pointerId == kPointerIdMouse) {
      s.x = g_frame.mouseX;
      s.y = g_frame.mouseY;
      s.state = kPointerStateMoved;
      device = d;
      break;
    }
  }
  // A mouse without a slot still drives device 0, unless a finger holds slot 0; then its position
  // and clicks reach no device in this frame.
  if (device < 0 && !(SlotActive(g_slots[0]) && g_slots[0].pointerId != kPointerIdMouse)) device = 0;
  if (device >= 0) {
    g_frame.deviceX[device] = g_frame.mouseX;
    g_frame.deviceY[device] = g_frame.mouseY;
    for (int b = 0; b < kIoButtonCount; ++b) {
      g_frame.mousePressed[device][b] |= g_window.mousePressed[b];
      g_frame.mouseReleased[device][b] |= g_window.mouseReleased[b];
    }
  }

  for (int d = 0; d < kIoDeviceCount; ++d) {
    int32_t& w = g_window.pointerWord[d];
    const int32_t p = g_window.pointerPrevious[d];
    if ((w & kPointerWordButton1) != 0) {
      g_frame.mouseDown[d][0] = 1;
      // A press is a button bit that is set now and was not set at the last carry-over.
      if (((w ^ p) & kPointerWordButton1) != 0) g_frame.mousePressed[d][0] = 1;
    } else {
      g_frame.mouseDown[d][0] = 0;
      // A release is the same change the other way, but not when the button was cleared: the
      // cleared bit then differs too, the masked value no longer equals the button bit alone, and
      // the clear stays silent.
      if (((w ^ p) & (kPointerWordCleared | kPointerWordButton1)) == kPointerWordButton1) {
        g_frame.mouseReleased[d][0] = 1;
      }
    }
    // The cleared mark holds for one carry-over. It is removed before the word is stored as
    // previous, so it cannot show up as a change next time.
    w &= ~kPointerWordCleared;
    g_window.pointerPrevious[d] = w;
  }

  // Presses, releases and wheel steps have now been handed over; left standing, they would be
  // reported again in the next frame.
  std::memset(g_window.keyPressed, 0, sizeof(g_window.keyPressed));
  std::memset(g_window.keyReleased, 0, sizeof(g_window.keyReleased));
  std::memset(g_window.mousePressed, 0, sizeof(g_window.mousePressed));
  std::memset(g_window.mouseReleased, 0, sizeof(g_window.mouseReleased));
  g_window.wheelUp = g_window.wheelDown = 0;
  g_window.wheelDeltaX = g_window.wheelDeltaY = 0.0f;
}

void IO_StartFrame() {
  // Must come before the carry-over, which would replace the script's text and character with the
  // window copy's.
  AdoptScriptWrites();
  // Taken before the carry-over, which turns the mouse's slot from down to moved; the snapshot
  // keeps the state as the handlers left it.
  std::memcpy(g_slotsFrame, g_slots, sizeof(g_slots));
  // The carry-over adds presses and releases to what is there, so those of the last frame have to
  // go first.
  std::memset(g_frame.keyPressed, 0, sizeof(g_frame.keyPressed));
  std::memset(g_frame.keyReleased, 0, sizeof(g_frame.keyReleased));
  std::memset(g_frame.mousePressed, 0, sizeof(g_frame.mousePressed));
  std::memset(g_frame.mouseReleased, 0, sizeof(g_frame.mouseReleased));
  std::memset(g_frame.wheelUp, 0, sizeof(g_frame.wheelUp));
  std::memset(g_frame.wheelDown, 0, sizeof(g_frame.wheelDown));

  // During raw playback the hook supplies the frame copy, so live input, the mouse delta and the
  // later hooks are skipped; just the positions are published.
  if (g_hooks.rawPlayback != nullptr && g_hooks.rawPlayback()) {
    PublishMouse();
    return;
  }
  IO_CopyWindowState();

  if (!g_frame.mouseLocked) {
    g_frame.mouseDeltaX = g_frame.mouseX - g_frame.previousMouseX;
    g_frame.mouseDeltaY = g_frame.mouseY - g_frame.previousMouseY;
  } else {
    int32_t width = 0, height = 0;
    PlatformWindow* window = Window_Main();
    if (window != nullptr) window->GetClientSize(&width, &height);
    // While frames are left to skip, the delta is 0: the mouse may not have reached the centre
    // yet, and the distance to it would look like a large jump.
    if (g_frame.lockSkip >= 1) {
      --g_frame.lockSkip;
      g_frame.mouseDeltaX = g_frame.mouseDeltaY = 0;
    } else {
      // While locked, movement is the distance from the centre, and the mouse is put back there
      // afterwards. In a window 800 wide, a mouse at x 410 gives a delta of 10.
      g_frame.mouseDeltaX = g_frame.mouseX - width / 2;
      g_frame.mouseDeltaY = g_frame.mouseY - height / 2;
    }
    if (window != nullptr) window->WarpMouse(width / 2, height / 2);
  }
  g_frame.previousMouseX = g_frame.mouseX;
  g_frame.previousMouseY = g_frame.mouseY;

  if (g_hooks.gamepadUpdate != nullptr) g_hooks.gamepadUpdate();
  if (g_hooks.virtualKeysUpdate != nullptr) g_hooks.virtualKeysUpdate();
  // Runs after the gamepad and virtual key updates, so it works on a frame that already holds
  // their changes. The raw record follows, to store the frame as it finally stands, and
  // PublishMouse comes last to publish those positions.
  if (g_hooks.recorderFrame != nullptr) g_hooks.recorderFrame();
  if (g_hooks.rawRecord != nullptr) g_hooks.rawRecord();
  PublishMouse();
}

void IO_ReadOptions(const void*) {}

void IO_Clear() {
  AdoptScriptWrites();
  ClearKeyboardCopies(false);
  IO_ClearMouseDevice(0);
}

void IO_ClearKeyboard() {
  // Without this, the publishing at the end of the clear would overwrite a text that a script has
  // just written, though this clear promises to keep the text.
  AdoptScriptWrites();
  ClearKeyboardCopies(true);
}

void IO_ClearKey(int32_t key) {
  if (!KeyInRange(key)) return;
  // Leaves the current and the last key as they are. A key still held stays up until its next down
  // message.
  g_frame.keyDown[key] = g_frame.keyPressed[key] = g_frame.keyReleased[key] = 0;
  g_window.keyDown[key] = g_window.keyPressed[key] = g_window.keyReleased[key] = 0;
}

void IO_ClearMouseDevice(int32_t device) {
  if (!DeviceInRange(device)) return;
  InputState& core = Input_State();
  core.mouseButton[device] = core.mouseLastButton[device] = 0;
  std::memset(g_frame.mouseDown[device], 0, sizeof(g_frame.mouseDown[device]));
  std::memset(g_frame.mousePressed[device], 0, sizeof(g_frame.mousePressed[device]));
  std::memset(g_frame.mouseReleased[device], 0, sizeof(g_frame.mouseReleased[device]));
  g_frame.wheelUp[device] = g_frame.wheelDown[device] = 0;
  g_window.pointerWord[device] = 0;
  // The window copy has one set of mouse buttons, and it belongs to device 0, so clearing another
  // device must not touch it.
  if (device != 0) return;
  g_window.mouseButton = g_window.mouseLastButton = 0;
  std::memset(g_window.mouseDown, 0, sizeof(g_window.mouseDown));
  std::memset(g_window.mousePressed, 0, sizeof(g_window.mousePressed));
  std::memset(g_window.mouseReleased, 0, sizeof(g_window.mouseReleased));
  g_window.wheelUp = g_window.wheelDown = 0;
}

void IO_ClearMouseButton(int32_t button, int32_t device) {
  if (!ButtonInRange(button) || !DeviceInRange(device)) return;
  const int b = button - 1;
  g_frame.mouseDown[device][b] = g_frame.mousePressed[device][b] = g_frame.mouseReleased[device][b] = 0;
  if (device == 0) g_window.mouseDown[b] = g_window.mousePressed[b] = g_window.mouseReleased[b] = 0;
  // Takes the button's bit out and sets the cleared mark; without the mark the carry-over would
  // see the bit vanish and report a release.
  g_window.pointerWord[device] = (g_window.pointerWord[device] & ~(1 << b)) | kPointerWordCleared;
}

// ===========================================================================
// Accessors
// ===========================================================================

int32_t IO_KeyDown(int32_t key) { return KeyInRange(key) ? g_frame.keyDown[key] : 0; }
int32_t IO_KeyPressed(int32_t key) { return KeyInRange(key) ? g_frame.keyPressed[key] : 0; }
int32_t IO_KeyReleased(int32_t key) { return KeyInRange(key) ? g_frame.keyReleased[key] : 0; }

// An unknown button or device gives 0, the same as a button that is not down. The other accessors
// follow this rule.
int32_t IO_MouseButtonDown(int32_t button, int32_t device) {
  return ButtonInRange(button) && DeviceInRange(device) ? g_frame.mouseDown[device][button - 1] : 0;
}
int32_t IO_MouseButtonPressed(int32_t button, int32_t device) {
  return ButtonInRange(button) && DeviceInRange(device) ? g_frame.mousePressed[device][button - 1] : 0;
}
int32_t IO_MouseButtonReleased(int32_t button, int32_t device) {
  return ButtonInRange(button) && DeviceInRange(device) ? g_frame.mouseReleased[device][button - 1] : 0;
}
int32_t IO_WheelUp(int32_t device) { return DeviceInRange(device) ? g_frame.wheelUp[device] : 0; }
int32_t IO_WheelDown(int32_t device) { return DeviceInRange(device) ? g_frame.wheelDown[device] : 0; }
float IO_GetWheelDeltaX(int32_t device) { return DeviceInRange(device) ? g_frame.wheelDeltaX[device] : 0.0f; }
float IO_GetWheelDeltaY(int32_t device) { return DeviceInRange(device) ? g_frame.wheelDeltaY[device] : 0.0f; }
int32_t IO_GetMouseX() { return g_frame.mouseX; }
int32_t IO_GetMouseY() { return g_frame.mouseY; }
int32_t IO_GetDeviceX(int32_t device) { return DeviceInRange(device) ? g_frame.deviceX[device] : 0; }
int32_t IO_GetDeviceY(int32_t device) { return DeviceInRange(device) ? g_frame.deviceY[device] : 0; }

const char* IO_GetKeyboardString() {
  AdoptScriptWrites();
  // The pointer handed out belongs to this buffer, so it holds until the next call; copy the text
  // to keep it longer.
  g_keyboardStringText = EncodeCodePoints(g_frame.keyboardString, kIoStringMax);
  return g_keyboardStringText.c_str();
}

void IO_SetKeyboardString(const char* text) {
  // Needs no AdoptScriptWrites first, as this text replaces the whole string, and publishing
  // replaces an unread script write as well.
  StoreTextInBothCopies(text);
  PublishText();
}

uint32_t IO_GetLastChar() {
  AdoptScriptWrites();
  return g_frame.lastChar;
}

void IO_SetLastChar(uint8_t byte) {
  g_frame.lastChar = g_window.lastChar = byte;
  PublishLastChar();
}

int32_t IO_GetKeyboardKey() { return Input_State().currentKey; }
void IO_SetKeyboardKey(int32_t key) {
  if (key < kIoKeyCount) Input_State().currentKey = key;
}
int32_t IO_GetLastKey() { return Input_State().lastKey; }
void IO_SetLastKey(int32_t key) {
  // The order matters: OnLastKeyWritten reads the value back from the core's block.
  Input_State().lastKey = key;
  OnLastKeyWritten();
}

int32_t IO_GetMouseButton(int32_t device) { return DeviceInRange(device) ? Input_State().mouseButton[device] : 0; }
void IO_SetMouseButton(int32_t button, int32_t device) {
  // Accepts buttons 1 to 5, so it cannot set the value back to 0. For device 0 the next carry-over
  // replaces it with the window's button.
  if (DeviceInRange(device) && ButtonInRange(button)) Input_State().mouseButton[device] = button;
}
int32_t IO_GetMouseLastButton(int32_t device) {
  return DeviceInRange(device) ? Input_State().mouseLastButton[device] : 0;
}
void IO_SetMouseLastButton(int32_t button, int32_t device) {
  if (DeviceInRange(device) && ButtonInRange(button)) Input_State().mouseLastButton[device] = button;
}

int32_t IO_GetKeyMap(int32_t key) {
  if (key < 0 || key >= kIoKeyCount) return key;
  return g_frame.keyMap[key];
}

void IO_SetKeyMap(int32_t key, int32_t value) {
  if (key < 0 || key >= kIoKeyCount) return;
  // The value is not tested: a key mapped outside the table, say to -1, is dropped by the key
  // handlers and so is switched off.
  g_frame.keyMap[key] = value;
}

void IO_ResetKeyMap() {
  // Maps each key to itself, so keys pass unchanged.
  for (int32_t k = 0; k < kIoKeyCount; ++k) g_frame.keyMap[k] = k;
}

void IO_SetMouseLocked(bool locked) {
  g_frame.mouseLocked = locked;
  // Restarts the frames with a delta of 0, so that movement from before the lock is not taken for
  // a turn. The counter is used only while locked.
  g_frame.lockSkip = kMouseLockSkipFrames;
}
bool IO_MouseLocked() { return g_frame.mouseLocked; }
int32_t IO_GetMouseDeltaX() { return g_frame.mouseDeltaX; }
int32_t IO_GetMouseDeltaY() { return g_frame.mouseDeltaY; }

// ===========================================================================
// Synthetic keys and shutdown
// ===========================================================================

namespace {
// The keys pressed by script and not yet released, kept under the code the script gave, before
// mapping. IO_Shutdown goes through it.
bool g_syntheticHeld[kIoKeyCount];
bool SyntheticKeyInRange(int32_t key) { return key >= 1 && key <= 254; }

void SendKeyMessage(uint32_t message, int32_t key) {
  PlatformWindow* window = Window_Main();
  if (window != nullptr) {
    // With a window the key travels as a message, like a real one. lParam 0 carries neither the
    // repeat nor the extended bit, so it counts as a first press, and Control or Alt as the left
    // key. Without a window the handlers are called directly.
    window->Inject(WindowMessage{message, static_cast<uint64_t>(key), 0});
  } else if (message == kWmKeyDown) {
    IO_OnKeyDown(key, false);
  } else {
    IO_OnKeyUp(key);
  }
}
}  // namespace

void IO_SyntheticKeyPress(int32_t key) {
  if (!SyntheticKeyInRange(key)) return;
  SendKeyMessage(kWmKeyDown, key);
  g_syntheticHeld[key] = true;
}

void IO_SyntheticKeyRelease(int32_t key) {
  if (!SyntheticKeyInRange(key)) return;
  SendKeyMessage(kWmKeyUp, key);
  g_syntheticHeld[key] = false;
}

bool IO_SyntheticKeyHeld(int32_t key) { return SyntheticKeyInRange(key) && g_syntheticHeld[key]; }

void IO_Shutdown() {
  if (g_hooks.shutdown != nullptr) g_hooks.shutdown();
  for (int32_t key = 1; key <= 254; ++key) {
    // Lets go of the keys that scripts left down; the release also clears the flag, so a second
    // shutdown sends nothing.
    if (g_syntheticHeld[key]) IO_SyntheticKeyRelease(key);
  }
}
