// Device input built-ins of the platform table: the mouse queries of one of the
// ten pointer devices, tilt and the on-screen keypad (always 0 here), the
// on-screen virtual keys and the input-recording switches. The virtual key
// table and the input recorder belong to their own modules, reached through
// DeviceInputHooks. Everything reads the frame copy of the input state.
// Main thread only.
#pragma once

#include <cstdint>

#include "core/rvalue.h"

class CInstance;

#define DEVICE_BUILTIN(name) void name(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)

DEVICE_BUILTIN(F_DeviceMouseCheckButton);
DEVICE_BUILTIN(F_DeviceMouseCheckButtonPressed);
DEVICE_BUILTIN(F_DeviceMouseCheckButtonReleased);
DEVICE_BUILTIN(F_DeviceMouseX);
DEVICE_BUILTIN(F_DeviceMouseY);
DEVICE_BUILTIN(F_DeviceMouseRawX);
DEVICE_BUILTIN(F_DeviceMouseRawY);
DEVICE_BUILTIN(F_DeviceMouseXToGui);
DEVICE_BUILTIN(F_DeviceMouseYToGui);
DEVICE_BUILTIN(F_DeviceGetTiltX);
DEVICE_BUILTIN(F_DeviceGetTiltY);
DEVICE_BUILTIN(F_DeviceGetTiltZ);
DEVICE_BUILTIN(F_DeviceIsKeypadOpen);  // also Pellam_IsKeypadOpen
DEVICE_BUILTIN(F_VirtualKeyAdd);
DEVICE_BUILTIN(F_VirtualKeyDelete);
DEVICE_BUILTIN(F_VirtualKeyShow);
DEVICE_BUILTIN(F_VirtualKeyHide);
DEVICE_BUILTIN(F_DebugInputRecord);
DEVICE_BUILTIN(F_DebugInputSave);
DEVICE_BUILTIN(F_DebugInputPlayback);

// Raw window position of a device; 0 for a number outside 0..9.
int32_t Device_GetRawX(int32_t device);
int32_t Device_GetRawY(int32_t device);

struct DeviceInputHooks {
  // ---- virtual key table ----
  // Takes a free entry for the rectangle and key; its index, or -1 when full.
  int32_t (*virtualKeyAdd)(int32_t x, int32_t y, int32_t width, int32_t height, int32_t key) = nullptr;
  // Entries usable by handles (128 unless a game load lowered it).
  int32_t (*virtualKeyUsable)() = nullptr;
  void (*virtualKeyDelete)(int32_t index) = nullptr;
  void (*virtualKeyShow)(int32_t index, bool shown) = nullptr;
  // ---- input recorder ----
  void (*recordStart)(int32_t flags) = nullptr;
  void (*recordSave)(const char* name) = nullptr;
  // Loads the recording and starts playing it.
  void (*playback)(const char* name) = nullptr;
};
void Device_SetInputHooks(const DeviceInputHooks& hooks);
