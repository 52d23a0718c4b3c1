// Device input built-ins of the platform table.
#include "input/device_builtins.h"

#include <cmath>

#include "base/console.h"
#include "core/arg_getters.h"
#include "core/error.h"
#include "core/runner_state.h"
#include "input/io_builtins.h"
#include "input/io_state.h"

namespace {

// Gives scripts the pointer devices, the virtual keys and the recording switches as built-ins that
// read their arguments, ask the input layer or a hook, and store any answer as a real. The hooks
// start null and are replaced as one block, and each use tests its pointer first, so the built-ins
// also run without them. Virtual key handles are the table index plus one: F_VirtualKeyAdd adds
// the one and VirtualKeyIndex takes it off for delete, show and hide.
DeviceInputHooks g_hooks;

// The window-to-GUI transform: the core's UI transform of the mouse block.
float WindowToGuiX(float x, float y) {
  // An affine transform in which uiC lets y contribute to x, so both window coordinates are needed
  // for one GUI axis. With uiA 0.5, uiC 0 and uiTx -20, window x 200 becomes 80.
  const WindowMouseState& m = Window_MouseState();
  return m.uiA * x + m.uiC * y + m.uiTx;
}
float WindowToGuiY(float x, float y) {
  const WindowMouseState& m = Window_MouseState();
  return m.uiB * x + m.uiD * y + m.uiTy;
}

bool DeviceInRange(int32_t d) { return d >= 0 && d < kIoDeviceCount; }

// The index a handle names, or -1 after reporting a bad handle.
int32_t VirtualKeyIndex(RValue* args) {
  // Widened: the lowest handle has no index below it.
  const int64_t index = int64_t(Arg_GetInt32(args, 0)) - 1;
  // Without the hook no entry is usable, so every handle is refused. Otherwise handle 1 is index
  // 0, and handle 0 gives -1 and raises the error.
  const int32_t usable = g_hooks.virtualKeyUsable != nullptr ? g_hooks.virtualKeyUsable() : 0;
  if (index < 0 || index >= usable) {
    Error_Raise("Illegal virtual key handle");
    // Callers act only on an index of 0 or more, so -1 makes them do nothing further.
    return -1;
  }
  return int32_t(index);
}

// A missing recorder is reported on the console and not raised as a script error.
void RecorderMissing() { g_pReleaseConsole->Output("Input recording is not available in this runner\n"); }

}  // namespace

// Replaces the whole set: a pointer left null in the argument also clears the hook set before.
void Device_SetInputHooks(const DeviceInputHooks& hooks) { g_hooks = hooks; }

int32_t Device_GetRawX(int32_t device) { return IO_GetDeviceX(device); }
int32_t Device_GetRawY(int32_t device) { return IO_GetDeviceY(device); }

void F_DeviceMouseCheckButton(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const int32_t device = Arg_GetInt32(args, 0), button = Arg_GetInt32(args, 1);
  // Scripts pass the device first and the button second; IO_CheckButton takes them the other way
  // round.
  RValue_SetReal(&result, IO_CheckButton(IO_MouseButtonDown, button, device));
}
void F_DeviceMouseCheckButtonPressed(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const int32_t device = Arg_GetInt32(args, 0), button = Arg_GetInt32(args, 1);
  RValue_SetReal(&result, IO_CheckButton(IO_MouseButtonPressed, button, device));
}
void F_DeviceMouseCheckButtonReleased(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const int32_t device = Arg_GetInt32(args, 0), button = Arg_GetInt32(args, 1);
  RValue_SetReal(&result, IO_CheckButton(IO_MouseButtonReleased, button, device));
}

void F_DeviceMouseX(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  // The position as seen through the views, cut to a whole number; F_DeviceMouseRawX gives the
  // window position instead.
  RValue_SetReal(&result, static_cast<int32_t>(Window_ViewsMouseGetX(Arg_GetInt32(args, 0))));
}
void F_DeviceMouseY(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_SetReal(&result, static_cast<int32_t>(Window_ViewsMouseGetY(Arg_GetInt32(args, 0))));
}
void F_DeviceMouseRawX(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_SetReal(&result, Device_GetRawX(Arg_GetInt32(args, 0)));
}
void F_DeviceMouseRawY(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_SetReal(&result, Device_GetRawY(Arg_GetInt32(args, 0)));
}

void F_DeviceMouseXToGui(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const int32_t d = Arg_GetInt32(args, 0);
  // A device out of range leaves the result as the caller set it up; no 0 is written.
  if (!DeviceInRange(d)) return;
  const float x = static_cast<float>(IO_GetDeviceX(d)), y = static_cast<float>(IO_GetDeviceY(d));
  // Floor and not a cast: -0.5 becomes -1, while a cast would give 0 and merge the positions just
  // left of the GUI's origin with pixel 0.
  RValue_SetReal(&result, std::floor(WindowToGuiX(x, y)));
}
void F_DeviceMouseYToGui(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const int32_t d = Arg_GetInt32(args, 0);
  if (!DeviceInRange(d)) return;
  const float x = static_cast<float>(IO_GetDeviceX(d)), y = static_cast<float>(IO_GetDeviceY(d));
  RValue_SetReal(&result, std::floor(WindowToGuiY(x, y)));
}

// No tilt sensor and no on-screen keypad on a desktop.
void F_DeviceGetTiltX(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { RValue_SetReal(&result, 0.0); }
void F_DeviceGetTiltY(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { RValue_SetReal(&result, 0.0); }
void F_DeviceGetTiltZ(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { RValue_SetReal(&result, 0.0); }
void F_DeviceIsKeypadOpen(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  RValue_SetReal(&result, 0.0);
}

void F_VirtualKeyAdd(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  // Stored first, so a missing table and a full one both answer -1 without further code.
  RValue_SetReal(&result, -1.0);
  const int32_t x = Arg_GetInt32(args, 0), y = Arg_GetInt32(args, 1);
  const int32_t w = Arg_GetInt32(args, 2), h = Arg_GetInt32(args, 3), key = Arg_GetInt32(args, 4);
  if (g_hooks.virtualKeyAdd == nullptr) return;  // no table: always full
  const int32_t index = g_hooks.virtualKeyAdd(x, y, w, h, key);
  // Index 0 becomes handle 1, so 0 is never a valid handle.
  if (index >= 0) RValue_SetReal(&result, index + 1);
}

void F_VirtualKeyDelete(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  const int32_t index = VirtualKeyIndex(args);
  // A bad handle has been reported by now. The null test matters when the table supplies its count
  // but no delete function.
  if (index >= 0 && g_hooks.virtualKeyDelete != nullptr) g_hooks.virtualKeyDelete(index);
}
void F_VirtualKeyShow(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  const int32_t index = VirtualKeyIndex(args);
  // Show and hide share one hook and differ only in the flag, so a key keeps its entry and its
  // handle while hidden.
  if (index >= 0 && g_hooks.virtualKeyShow != nullptr) g_hooks.virtualKeyShow(index, true);
}
void F_VirtualKeyHide(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  const int32_t index = VirtualKeyIndex(args);
  if (index >= 0 && g_hooks.virtualKeyShow != nullptr) g_hooks.virtualKeyShow(index, false);
}

void F_DebugInputRecord(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  // The argument is fetched whether or not a recorder is set; only the call depends on the hook.
  const int32_t flags = Arg_GetInt32(args, 0);
  if (g_hooks.recordStart != nullptr) g_hooks.recordStart(flags); else RecorderMissing();
}
void F_DebugInputSave(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  const char* name = Arg_GetString(args, 0);
  if (g_hooks.recordSave != nullptr) g_hooks.recordSave(name); else RecorderMissing();
}
void F_DebugInputPlayback(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  const char* name = Arg_GetString(args, 0);
  if (g_hooks.playback != nullptr) g_hooks.playback(name); else RecorderMissing();
}
