// Cloud save requests and the pause event. The cloud built-ins check and read
// their input and answer the request id that the next asynchronous request
// would get; this platform's cloud back end is empty, so nothing follows (no
// record is made and the counter does not move). The pause event tells scripts,
// for exactly one frame, that the game window was deactivated: os_is_paused
// answers 1 during the frame after PauseEvent_Request.
// Main thread only.
#pragma once

#include <cstdint>

#include "core/rvalue.h"

class CInstance;

#define CLOUD_BUILTIN(name) void name(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)

CLOUD_BUILTIN(F_CloudFileSave);
CLOUD_BUILTIN(F_CloudStringSave);
CLOUD_BUILTIN(F_CloudSynchronise);
CLOUD_BUILTIN(F_OsIsPaused);

// The window was deactivated (the window code calls it).
void PauseEvent_Request();
// Once per frame, right after IO_StartFrame: a request makes this frame paused.
void PauseEvent_Update();
bool PauseEvent_IsPaused();
// Back to the start state (tests, restart).
void PauseEvent_Reset();
