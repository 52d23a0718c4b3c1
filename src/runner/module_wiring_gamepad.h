// The wiring of gamepads and joysticks into the runner (module_wiring_gamepad.cpp).
#pragma once

// The gamepad built-ins' group, the input start's poll and the input
// shutdown, the window's slot creation and device-change message, the game
// preparation's start after audio, the restart's "gamepad discovered" events
// and the frame's joystick events. Once per process; chained hooks keep the
// step that was there.
void ModuleWiring_Gamepad();
