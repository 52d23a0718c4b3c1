// The wiring of gamepads: built-ins, poll, slots, device changes, start-up,
// restart and joystick events.
#include "runner/module_wiring_gamepad.h"

#include "input/gamepad.h"
#include "input/gamepad_builtins.h"
#include "input/gamepad_devices.h"
#include "input/gamepad_joystick.h"
#include "input/io_state.h"
#include "runner/builtin_groups.h"
#include "runner/command_line.h"
#include "runner/frame.h"
#include "runner/header_chunk.h"
#include "runner/room_sequence.h"
#include "runner/runner.h"
#include "runner/window_messages.h"

namespace {

// The header's feature bit that lets the fixed-layout pads be read.
constexpr uint64_t kFeatureFixedLayoutPads = 4;

void (*g_audioInit)() = nullptr;
void (*g_inputShutdown)() = nullptr;

// Audio first, then the pads, with the settings of this pass.
void AudioThenGamepads() {
  if (g_audioInit != nullptr) g_audioInit();
  GamepadSettings settings;
  settings.noDirectInput = Runner_Settings().noDirectInput;
  settings.fixedFeature = (Header_State().featureMask & kFeatureFixedLayoutPads) != 0;
  Gamepad_Configure(settings);
  Gamepad_Start();
}

void InputShutdown() {
  Gamepad_Shutdown();
  if (g_inputShutdown != nullptr) g_inputShutdown();
}

}  // namespace

void ModuleWiring_Gamepad() {
  Builtins_AddRegistrar(BuiltinGroup::kGamepad, Gamepad_RegisterBuiltins);

  IoHooks io = IO_GetHooks();
  io.gamepadUpdate = Gamepad_Poll;
  g_inputShutdown = io.shutdown;
  io.shutdown = InputShutdown;
  IO_SetHooks(io);

  WindowInputHandlers window = Window_InputHandlers();
  window.createGamepadSlots = DInput_CreatePads;
  window.deviceChange = Gamepad_DeviceChange;
  Window_SetInputHandlers(window);

  RunnerStageHooks& stages = Runner_Hooks();
  g_audioInit = stages.audioInit;
  stages.audioInit = AudioThenGamepads;

  Run_RoomSequenceHooks().resetGamepads = Gamepad_PostDiscoveredForConnected;

  FrameSteps frame = Frame_Steps();
  frame.gamepadEvents = Joystick_DispatchEvents;
  Frame_SetSteps(frame);
}
