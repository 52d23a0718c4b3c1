// Joystick events: objects react to two joysticks through mouse events (type 6)
// whose subtypes stand for the four directions and the first eight buttons of
// joystick 1 (the gamepad layer's device 0) and joystick 2 (device 1). Once a
// frame, between the keyboard and the mouse events, every held direction and
// button raises its event again (levels, not edges).
//
// Whether any object has such an event is asked once, on the first dispatch;
// when none does, the joysticks are never touched. Presence is probed on that
// first dispatch and on device changes only. Main thread only.
#pragma once

#include <cstdint>

// Position on each axis 0..65535 (centre 32768); buttons: bit k is button k+1.
struct JoystickReading {
  int32_t x = 32768, y = 32768;
  uint32_t buttons = 0;
};

// Where readings come from and where events go. Defaults: the gamepad layer,
// the per-event object lists and IO_FireGlobalMouseEvent.
struct JoystickSource {
  bool (*probe)(int32_t id) = nullptr;                      // the joystick answers
  bool (*read)(int32_t id, JoystickReading* out) = nullptr;  // false: nothing this frame
  int32_t (*holders)(int32_t subtype) = nullptr;             // object classes with mouse event `subtype`
  void (*fire)(int32_t subtype) = nullptr;
};
// Null entries take the defaults.
void Joystick_SetSource(const JoystickSource& source);

// Subtypes of joystick 1 (joystick 2 adds 15).
constexpr int32_t kJoystickLeft = 16, kJoystickRight = 17, kJoystickUp = 18, kJoystickDown = 19;
constexpr int32_t kJoystickButton1 = 21;  // buttons 1..8: 21..28
constexpr int32_t kJoystickSecondOffset = 15;
// Positions beyond these bounds count as a direction.
constexpr int32_t kJoystickLow = 20000, kJoystickHigh = 44000;

void Joystick_DispatchEvents();
void Joystick_Probe();
// Program start: the cached answer is forgotten and a probe is due.
void Joystick_Reset();
// Closes the devices the default source opened.
void Joystick_Shutdown();
