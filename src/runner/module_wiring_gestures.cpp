// The wiring of touch input: gestures (the per-frame update, the built-ins and
// the game-end release), the window's touch pointers into the input layer,
// virtual keys, and input recording and playback.
#include "runner/module_wiring_gestures.h"

#include "input/device_builtins.h"
#include "input/gesture.h"
#include "input/input_record.h"
#include "input/io_builtins.h"
#include "input/io_dispatch.h"
#include "input/io_state.h"
#include "input/virtual_key.h"
#include "runner/command_line.h"
#include "runner/frame.h"
#include "runner/room_sequence.h"
#include "runner/shutdown.h"
#include "runner/window_messages.h"

namespace {

// Touch pointers reach the input layer under ids of their own, one per
// window pointer slot, so that the mouse (id 0) never takes one's place.
constexpr int32_t kTouchPointerIdBase = 1;

void (*g_ioInit)() = nullptr;
void (*g_ioShutdown)() = nullptr;

void PointerDevice(int32_t slot, int32_t x, int32_t y, bool down) {
  const int32_t id = kTouchPointerIdBase + slot;
  const IoPointerSlot* slots = IO_PointerSlots();
  bool held = false;
  for (int32_t i = 0; i < kIoPointerSlotCount && !held; ++i) {
    held = (slots[i].state & int32_t(0x80000000u)) != 0 && slots[i].pointerId == id;
  }
  if (!down) {
    if (held) IO_OnPointerUp(id, x, y);
  } else if (held) {
    IO_OnPointerUpdate(id, x, y);
  } else {
    IO_OnPointerDown(id, x, y);
  }
}

// The end of IO_Init: the virtual key table and the raw input file
// ("-playback" wins over "-record").
void InputInit() {
  if (g_ioInit != nullptr) g_ioInit();
  VirtualKey_Init();
  InputRecorder_Reset();
  const RunnerSettings& settings = Runner_Settings();
  if (settings.inputFile && (settings.playback || settings.recording)) {
    InputRawFile_Open(settings.inputFile->c_str(), settings.playback);
  }
}

void InputShutdown() {
  InputRawFile_Close();
  VirtualKey_Shutdown();
  if (g_ioShutdown != nullptr) g_ioShutdown();
}

}  // namespace

void ModuleWiring_Gestures() {
  IoDispatchHooks dispatch = IO_GetDispatchHooks();
  dispatch.gestureStep = Gesture_Update;
  IO_SetDispatchHooks(dispatch);

  InteractionRegistrars registrars = Interaction_GetRegistrars();
  registrars.gestures = Gesture_RegisterBuiltins;
  Interaction_SetRegistrars(registrars);

  Shutdown_Steps().gestures = Gesture_Shutdown;

  WindowInputHandlers window = Window_InputHandlers();
  window.pointerDevice = PointerDevice;
  Window_SetInputHandlers(window);

  IoHooks io = IO_GetHooks();
  g_ioInit = io.init;
  io.init = InputInit;
  g_ioShutdown = io.shutdown;
  io.shutdown = InputShutdown;
  io.virtualKeysUpdate = VirtualKey_Update;
  io.recorderFrame = InputRecorder_Frame;
  io.rawPlayback = InputRawFile_Playback;
  io.rawRecord = InputRawFile_Record;
  IO_SetHooks(io);

  DeviceInputHooks device;
  device.virtualKeyAdd = VirtualKey_Add;
  device.virtualKeyUsable = VirtualKey_Usable;
  device.virtualKeyDelete = VirtualKey_Delete;
  device.virtualKeyShow = VirtualKey_Show;
  device.recordStart = InputRecorder_StartRecording;
  device.recordSave = InputRecorder_Save;
  device.playback = InputRecorder_Playback;
  Device_SetInputHooks(device);

  FrameSteps frame = Frame_Steps();
  frame.inputEndFrame = VirtualKey_DrawAll;
  Frame_SetSteps(frame);

  Run_RoomSequenceHooks().inputRoomEnd = VirtualKey_ResetAll;
}
