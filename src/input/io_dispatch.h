// Keyboard and mouse events: once per frame the Update pass turns the frame copy
// of the input state (input/io_state.h) into object events. Keyboard events
// come first (IO_DispatchKeyboardEvents), mouse events after the joystick
// events (IO_DispatchMouseEvents). Only device 0 and buttons 1 to 3 raise mouse
// events; keys below 8 raise none.
//
// Each raise takes a new pass stamp, so an instance that an event handler
// creates waits for the next pass. The mouse-over state of each instance
// (CInstance::mouseOver) drives Mouse Enter and Mouse Leave.
//
// The point test, the view under the mouse, the debug overlay and the gesture
// step belong to other subsystems and come in through IoDispatchHooks. Main
// thread only.
#pragma once

#include <cstdint>

class CInstance;

// Mouse event subtypes (event type 6).
constexpr int32_t kMouseLeftButton = 0;      // 0..2 button down, over the instance
constexpr int32_t kMouseNoButton = 3;
constexpr int32_t kMouseLeftPressed = 4;     // 4..6
constexpr int32_t kMouseLeftReleased = 7;    // 7..9
constexpr int32_t kMouseEnter = 10;
constexpr int32_t kMouseLeave = 11;
constexpr int32_t kMouseGlobalLeftButton = 50;    // 50..52
constexpr int32_t kMouseGlobalLeftPressed = 53;   // 53..55
constexpr int32_t kMouseGlobalLeftReleased = 56;  // 56..58
constexpr int32_t kMouseWheelUp = 60;
constexpr int32_t kMouseWheelDown = 61;

// The first key that raises keyboard events.
constexpr int32_t kFirstEventKey = 8;

struct IoDispatchHooks {
  // CInstance::CollidePoint with the precise test on. Null: the point is tested
  // against the instance's bounding box.
  bool (*collidePoint)(CInstance* instance, float x, float y) = nullptr;
  // The left and top of the camera of the visible view under a window point;
  // false when the room has no views or none is under it. Null: false.
  bool (*viewCameraAt)(int32_t windowX, int32_t windowY, float* left, float* top) = nullptr;
  // The debug overlay takes the keyboard / the mouse. Null: it does not.
  bool (*overlayWantsKeyboard)() = nullptr;
  bool (*overlayWantsMouse)() = nullptr;
  // Whether the game window is visible. Null: the window layer's main window
  // (visible when there is none).
  bool (*windowVisible)() = nullptr;
  // The gesture step that runs before the mouse events.
  void (*gestureStep)() = nullptr;
};
void IO_SetDispatchHooks(const IoDispatchHooks& hooks);
const IoDispatchHooks& IO_GetDispatchHooks();

void IO_DispatchKeyboardEvents();
void IO_DispatchMouseEvents();
// Mouse event (6, subtype) on every instance that has it, without a position
// test (also the joystick events).
void IO_FireGlobalMouseEvent(int32_t subtype);
