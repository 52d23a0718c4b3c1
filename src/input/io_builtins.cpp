// Keyboard and mouse built-ins over the frame copy of the input state.
#include "input/io_builtins.h"

#include "core/arg_getters.h"
#include "core/function_table.h"
#include "input/io_state.h"

namespace {

// The input method hooks, the registrars and the three flags below are the whole state of these
// built-ins. Key and button states are read from the input module on each call, so nothing here
// can go stale between frames.
IoImeHooks g_ime;
InteractionRegistrars g_registrars;
bool g_virtualKeyboardShown = true;  // the on-screen keyboard status
bool g_imeRemembered = false;        // a detached input method waits to come back
bool g_doubleClickEnabled = true;    // stored for scripts; nothing here reads it

// Turns a yes or no into the number 1.0 or 0.0 that scripts get; the on-screen keyboard status
// goes through RValue_SetBool instead.
void SetFlag(RValue& result, bool on) { RValue_SetReal(&result, on ? 1.0 : 0.0); }

// keyboard_check and its two siblings: key 0 asks for none, 1 for any.
bool CheckKey(int32_t (*flag)(int32_t), int32_t key) {
  // Keys 0 and 1 share one scan that stops at the first key with the flag. With key 65 alone held,
  // key 1 gives true and key 0 gives false. The scan reads the flag function passed in, so the
  // same rule serves held, pressed and released.
  if (key == 0 || key == 1) {
    bool any = false;
    for (int32_t k = 0; k < kIoKeyCount && !any; ++k) any = flag(k) != 0;
    return key == 1 ? any : !any;
  }
  // Codes below 0 or from kIoKeyCount up give false without asking the flag function.
  return key >= 2 && key < kIoKeyCount && flag(key) != 0;
}

// Runs before the clearing built-ins touch the state. Input messages still waiting in the queue
// would otherwise arrive after the clear and set the flags again. Without the hook the clear works
// on what has arrived so far.
void ProcessWaitingMessages() {
  if (IO_GetHooks().processMessages != nullptr) IO_GetHooks().processMessages();
}

}  // namespace

// The scan counts buttons from 1, as the flag functions expect. They return 0 for a device out of
// range, so such a device has no flag set: button 0 then gives 1, and the other values give 0.
int32_t IO_CheckButton(int32_t (*flag)(int32_t, int32_t), int32_t button, int32_t device) {
  if (button == 0 || button == -1) {
    bool any = false;
    for (int32_t b = 1; b <= kIoButtonCount && !any; ++b) any = flag(b, device) != 0;
    return (button == -1 ? any : !any) ? 1 : 0;
  }
  return button >= 1 && button <= kIoButtonCount ? flag(button, device) : 0;
}

void IO_SetImeHooks(const IoImeHooks& hooks) { g_ime = hooks; }

// Resets the flags alone: the installed hooks stay, and attach is not called, so the window's
// input method is left as it is.
void IO_ResetBuiltinState() {
  g_virtualKeyboardShown = true;
  g_imeRemembered = false;
  g_doubleClickEnabled = true;
}

// ===========================================================================
// Frame copy
// ===========================================================================

void F_KeyboardCheck(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  SetFlag(result, CheckKey(IO_KeyDown, Arg_GetInt32(args, 0)));
}
void F_KeyboardCheckPressed(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  SetFlag(result, CheckKey(IO_KeyPressed, Arg_GetInt32(args, 0)));
}
void F_KeyboardCheckReleased(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  SetFlag(result, CheckKey(IO_KeyReleased, Arg_GetInt32(args, 0)));
}
// The three mouse checks ask device 0, the device that carries the window's mouse buttons, and
// pass on the number IO_CheckButton returns.
void F_MouseCheckButton(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_SetReal(&result, IO_CheckButton(IO_MouseButtonDown, Arg_GetInt32(args, 0), 0));
}
void F_MouseCheckButtonPressed(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_SetReal(&result, IO_CheckButton(IO_MouseButtonPressed, Arg_GetInt32(args, 0), 0));
}
void F_MouseCheckButtonReleased(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_SetReal(&result, IO_CheckButton(IO_MouseButtonReleased, Arg_GetInt32(args, 0), 0));
}
void F_MouseWheelUp(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { SetFlag(result, IO_WheelUp(0) != 0); }
void F_MouseWheelDown(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  SetFlag(result, IO_WheelDown(0) != 0);
}

// ===========================================================================
// Live keyboard and synthetic keys
// ===========================================================================

void F_KeyboardCheckDirect(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  // Skips the frame copy, so a key that went down after the frame began already counts. That is
  // the difference from keyboard_check.
  const int32_t key = Arg_GetInt32(args, 0);
  const IoHooks& hooks = IO_GetHooks();
  // Asks the system's key state when the hook is there, else the window copy, which is as fresh as
  // the last message handled. The window copy is indexed without a test here, so callers must pass
  // 0 to kIoKeyCount - 1; both calls below do.
  auto held = [&](int32_t k) {
    if (hooks.keyHeldNow != nullptr) return hooks.keyHeldNow(k);
    return IO_Window().keyDown[k] != 0;
  };
  bool on = false;
  if (key == 1) {
    // The search for any key starts at 8, because the virtual key codes below that include the
    // mouse buttons, which must not count as keys.
    for (int32_t k = 8; k <= 254 && !on; ++k) on = held(k);
  } else if (key >= 0 && key < kIoKeyCount) {
    // Key 0 has no special meaning here, unlike in keyboard_check: it asks for the state of code 0
    // itself.
    on = held(key);
  }
  SetFlag(result, on);
}

void F_KeyboardGetNumlock(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  const IoHooks& hooks = IO_GetHooks();
  // Without the hook, Num Lock counts as off.
  SetFlag(result, hooks.numLockOn != nullptr && hooks.numLockOn());
}

void F_KeyboardSetNumlock(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  const bool want = Arg_GetBool(args, 0);
  const IoHooks& hooks = IO_GetHooks();
  const bool on = hooks.numLockOn != nullptr && hooks.numLockOn();
  // The key toggles, so it is sent when the state differs and skipped when it already fits. With
  // no hook the state reads as off: asking for off does nothing, and asking for on sends the key.
  if (on == want) return;
  // A press and release of Num Lock through the runner's own queue: the game
  // sees the key, the system's keyboard state is left alone.
  IO_SyntheticKeyPress(kVkNumLock);
  IO_SyntheticKeyRelease(kVkNumLock);
}

// Key codes outside 1 to 254 are dropped by IO_SyntheticKeyPress. A key pressed here counts as
// held until keyboard_key_release or the shutdown of the input module lets it go.
void F_KeyboardKeyPress(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  IO_SyntheticKeyPress(Arg_GetInt32(args, 0));
}
void F_KeyboardKeyRelease(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  IO_SyntheticKeyRelease(Arg_GetInt32(args, 0));
}

// ===========================================================================
// Key map and clearing
// ===========================================================================

void F_KeyboardSetMap(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  // The first argument is the key that arrives, the second the key the game sees in its place. The
  // map acts when a key message is handled, so flags already set keep their old code.
  IO_SetKeyMap(Arg_GetInt32(args, 0), Arg_GetInt32(args, 1));
}
void F_KeyboardGetMap(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  // A key outside the table comes back unchanged, since it has no mapping.
  RValue_SetReal(&result, IO_GetKeyMap(Arg_GetInt32(args, 0)));
}
void F_KeyboardUnsetMap(RValue&, CInstance*, CInstance*, int32_t, RValue*) { IO_ResetKeyMap(); }

void F_KeyboardClear(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  const int32_t key = Arg_GetInt32(args, 0);
  // The waiting messages go first, so that a press already queued for this key is cleared with it.
  ProcessWaitingMessages();
  IO_ClearKey(key);
}

void F_MouseClear(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  const int32_t button = Arg_GetInt32(args, 0);
  ProcessWaitingMessages();
  // Button -1 clears the five buttons one by one. Another value goes through as it is, and
  // IO_ClearMouseButton ignores it unless it is 1 to 5, so button 0 clears nothing.
  if (button == -1) {
    for (int32_t b = 1; b <= kIoButtonCount; ++b) IO_ClearMouseButton(b, 0);
  } else {
    IO_ClearMouseButton(button, 0);
  }
}

// Clears more than keyboard_clear and mouse_clear do together: IO_Clear also empties
// keyboard_string and resets the last key and the last button.
void F_IoClear(RValue&, CInstance*, CInstance*, int32_t, RValue*) {
  ProcessWaitingMessages();
  IO_Clear();
}

// ===========================================================================
// On-screen keyboard and the rest
// ===========================================================================

void F_KeyboardVirtualHide(RValue&, CInstance*, CInstance*, int32_t, RValue*) {
  // Detaches on the first hide alone. A second hide finds the input method already remembered, so
  // attach(false) is not repeated.
  if (!g_imeRemembered && g_ime.attach != nullptr) g_ime.attach(false);
  g_imeRemembered = true;
  g_virtualKeyboardShown = false;
}

void F_KeyboardVirtualShow(RValue&, CInstance*, CInstance*, int32_t, RValue*) {
  // The counterpart of hide: it attaches again only what a hide has detached. A show without an
  // earlier hide leaves the input method alone and just sets the status.
  if (g_imeRemembered && g_ime.attach != nullptr) g_ime.attach(true);
  g_imeRemembered = false;
  g_virtualKeyboardShown = true;
}

void F_KeyboardVirtualStatus(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  RValue_SetBool(&result, g_virtualKeyboardShown);
}

// The height is 0 even while the status is true, so a layout that subtracts it keeps its full
// space.
void F_KeyboardVirtualHeight(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  RValue_SetReal(&result, 0.0);
}

void F_KeyboardVirtualSetPosition(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  const int32_t x = Arg_GetInt32(args, 0), y = Arg_GetInt32(args, 1);
  if (g_imeRemembered && g_ime.setPosition != nullptr) g_ime.setPosition(x, y);
}

void F_DeviceMouseDbclickEnable(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // Called without an argument, it keeps the present setting.
  if (argc >= 1) g_doubleClickEnabled = Arg_GetBool(args, 0);
}

void F_BrowserInputCapture(RValue&, CInstance*, CInstance*, int32_t, RValue*) {}

// ===========================================================================
// Registration
// ===========================================================================

void Interaction_SetRegistrars(const InteractionRegistrars& registrars) { g_registrars = registrars; }
const InteractionRegistrars& Interaction_GetRegistrars() { return g_registrars; }

void Interaction_RegisterBuiltins() {
  // The registrars are read at this moment, so Interaction_SetRegistrars must run first; setting
  // them afterwards adds no rows to the table.
  if (g_registrars.dialogs != nullptr) g_registrars.dialogs();
  Function_Add("keyboard_get_numlock", F_KeyboardGetNumlock, 0, 1);
  Function_Add("keyboard_set_numlock", F_KeyboardSetNumlock, 1, 1);
  Function_Add("keyboard_key_press", F_KeyboardKeyPress, 1, 1);
  Function_Add("keyboard_key_release", F_KeyboardKeyRelease, 1, 1);
  Function_Add("keyboard_set_map", F_KeyboardSetMap, 2, 1);
  Function_Add("keyboard_get_map", F_KeyboardGetMap, 1, 1);
  Function_Add("keyboard_unset_map", F_KeyboardUnsetMap, 0, 1);
  Function_Add("keyboard_check", F_KeyboardCheck, 1, 1);
  Function_Add("keyboard_check_pressed", F_KeyboardCheckPressed, 1, 1);
  Function_Add("keyboard_check_released", F_KeyboardCheckReleased, 1, 1);
  Function_Add("keyboard_check_direct", F_KeyboardCheckDirect, 1, 1);
  Function_Add("mouse_check_button", F_MouseCheckButton, 1, 1);
  Function_Add("mouse_check_button_pressed", F_MouseCheckButtonPressed, 1, 1);
  Function_Add("mouse_check_button_released", F_MouseCheckButtonReleased, 1, 1);
  Function_Add("mouse_wheel_up", F_MouseWheelUp, 0, 1);
  Function_Add("mouse_wheel_down", F_MouseWheelDown, 0, 1);
  Function_Add("keyboard_virtual_show", F_KeyboardVirtualShow, 4, 1);
  Function_Add("keyboard_virtual_hide", F_KeyboardVirtualHide, 0, 1);
  Function_Add("keyboard_virtual_status", F_KeyboardVirtualStatus, 0, 1);
  Function_Add("keyboard_virtual_height", F_KeyboardVirtualHeight, 0, 1);
  Function_Add("keyboard_virtual_set_position", F_KeyboardVirtualSetPosition, 2, 1);
  Function_Add("keyboard_clear", F_KeyboardClear, 1, 1);
  Function_Add("mouse_clear", F_MouseClear, 1, 1);
  Function_Add("io_clear", F_IoClear, 0, 1);
  Function_Add("device_mouse_dbclick_enable", F_DeviceMouseDbclickEnable, 0, 1);
  Function_Add("browser_input_capture", F_BrowserInputCapture, 1, 1);
  if (g_registrars.gestures != nullptr) g_registrars.gestures();
}
