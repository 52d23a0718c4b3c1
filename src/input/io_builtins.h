// Keyboard and mouse built-ins: what scripts read of the frame copy of the input
// state (keyboard_check, mouse_check_button, the wheel), the live keyboard,
// synthetic key presses, the key map, clearing, and the on-screen keyboard (the
// input method of the game window). Interaction_RegisterBuiltins enters them in
// the built-in table; the dialog and high-score rows that come first in that
// registration and the gesture rows that end it belong to their own modules,
// which hand in their registration routines.
//
// Constants: key 0 no key, 1 any key; button 0 no button, -1 any button, 1..5.
// Results are numbers 0 or 1 unless said otherwise. Main thread only.
#pragma once

#include <cstdint>

#include "core/rvalue.h"

class CInstance;

#define IO_BUILTIN(name) void name(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)

IO_BUILTIN(F_KeyboardGetNumlock);
IO_BUILTIN(F_KeyboardSetNumlock);
IO_BUILTIN(F_KeyboardKeyPress);
IO_BUILTIN(F_KeyboardKeyRelease);
IO_BUILTIN(F_KeyboardSetMap);
IO_BUILTIN(F_KeyboardGetMap);
IO_BUILTIN(F_KeyboardUnsetMap);
IO_BUILTIN(F_KeyboardCheck);
IO_BUILTIN(F_KeyboardCheckPressed);
IO_BUILTIN(F_KeyboardCheckReleased);
IO_BUILTIN(F_KeyboardCheckDirect);
IO_BUILTIN(F_MouseCheckButton);
IO_BUILTIN(F_MouseCheckButtonPressed);
IO_BUILTIN(F_MouseCheckButtonReleased);
IO_BUILTIN(F_MouseWheelUp);
IO_BUILTIN(F_MouseWheelDown);
IO_BUILTIN(F_KeyboardVirtualShow);
IO_BUILTIN(F_KeyboardVirtualHide);
IO_BUILTIN(F_KeyboardVirtualStatus);
IO_BUILTIN(F_KeyboardVirtualHeight);
IO_BUILTIN(F_KeyboardVirtualSetPosition);
IO_BUILTIN(F_KeyboardClear);
IO_BUILTIN(F_MouseClear);
IO_BUILTIN(F_IoClear);
IO_BUILTIN(F_DeviceMouseDbclickEnable);
IO_BUILTIN(F_BrowserInputCapture);

// The shared rule of the mouse button checks, for any device: button 0 gives 1
// when none of the five has the flag, -1 when any has it, 1..5 that button's
// flag, other values 0. `flag` is one of IO_MouseButtonDown/Pressed/Released.
int32_t IO_CheckButton(int32_t (*flag)(int32_t button, int32_t device), int32_t button, int32_t device);

// The game window's input method, which serves as the on-screen keyboard.
// Null entries: the window has no input method; only the status changes.
struct IoImeHooks {
  // Detaches (false) or re-attaches (true) the input method.
  void (*attach)(bool on) = nullptr;
  // Places the composition window at a client position.
  void (*setPosition)(int32_t x, int32_t y) = nullptr;
};
void IO_SetImeHooks(const IoImeHooks& hooks);
// Back to the start state: status true, nothing remembered, double-click on.
void IO_ResetBuiltinState();

// Registration. The dialog module adds its rows (dialogs, high scores,
// get_integer ... get_save_filename_ext) where they belong, first; the gesture
// module registers its rows last. Null: those rows are not registered.
struct InteractionRegistrars {
  void (*dialogs)() = nullptr;
  void (*gestures)() = nullptr;
};
void Interaction_SetRegistrars(const InteractionRegistrars& registrars);
const InteractionRegistrars& Interaction_GetRegistrars();
void Interaction_RegisterBuiltins();
