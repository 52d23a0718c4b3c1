// Gamepad built-ins: scripts reach the pad slots (gamepad.h) and the mapping
// database (gamepad_mapping.h). A slot index outside the table is never an
// error: each built-in answers its neutral value without touching anything.
// Threshold and dead zone outside 0..1 (NaN too) are run-time errors. The
// built-ins that read input warn once while gamepad support is off.
// Main thread only.
#pragma once

#include <cstdint>

#include "core/rvalue.h"

class CInstance;

// The 30 built-ins in their table order, then the mapping database: the
// built-in list, "gamecontrollerdb.txt" (save area first, then beside the game)
// and the environment variable SDL_GAMECONTROLLERCONFIG.
void Gamepad_RegisterBuiltins();

#define GAMEPAD_BUILTIN(name) void name(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)

GAMEPAD_BUILTIN(F_GamepadIsSupported);
GAMEPAD_BUILTIN(F_GamepadGetDeviceCount);
GAMEPAD_BUILTIN(F_GamepadIsConnected);
GAMEPAD_BUILTIN(F_GamepadGetDescription);
GAMEPAD_BUILTIN(F_GamepadGetButtonThreshold);
GAMEPAD_BUILTIN(F_GamepadSetButtonThreshold);
GAMEPAD_BUILTIN(F_GamepadGetAxisDeadzone);
GAMEPAD_BUILTIN(F_GamepadSetAxisDeadzone);
GAMEPAD_BUILTIN(F_GamepadButtonCount);
GAMEPAD_BUILTIN(F_GamepadButtonCheck);
GAMEPAD_BUILTIN(F_GamepadButtonCheckPressed);
GAMEPAD_BUILTIN(F_GamepadButtonCheckReleased);
GAMEPAD_BUILTIN(F_GamepadButtonValue);
GAMEPAD_BUILTIN(F_GamepadAxisCount);
GAMEPAD_BUILTIN(F_GamepadAxisValue);
GAMEPAD_BUILTIN(F_GamepadHatValue);
GAMEPAD_BUILTIN(F_GamepadHatCount);
GAMEPAD_BUILTIN(F_GamepadRemoveMapping);
GAMEPAD_BUILTIN(F_GamepadTestMapping);
GAMEPAD_BUILTIN(F_GamepadGetMapping);
GAMEPAD_BUILTIN(F_GamepadGetGuid);
GAMEPAD_BUILTIN(F_GamepadSetVibration);
GAMEPAD_BUILTIN(F_GamepadEnumerate);
GAMEPAD_BUILTIN(F_GamepadAddHardwareMappingFromString);
GAMEPAD_BUILTIN(F_GamepadAddHardwareMappingFromFile);
GAMEPAD_BUILTIN(F_GamepadGetHardwareMappings);
GAMEPAD_BUILTIN(F_GamepadSetColour);
GAMEPAD_BUILTIN(F_GamepadSetOption);
GAMEPAD_BUILTIN(F_GamepadGetOption);
