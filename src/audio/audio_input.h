// Audio input devices for the host: the list of capture-device names (kept in
// a stable order while the same devices are reported), inputs opened per
// device under small reusable handles, and polling and reading the captured
// 16 kHz mono 16-bit samples. Main thread only; each input's capture device
// fills its ring on its own thread.
#pragma once

#include <cstdint>

#include "audio/qzal_hooks.h"

AudioResult QZAL_InputGetCount(int32_t* count);
AudioResult QZAL_InputGetName(int32_t index, const char** name);
AudioResult QZAL_InputStart(int32_t index, int32_t* handle);
AudioResult QZAL_InputStop(int32_t handle);
AudioResult QZAL_InputGetNumActive(int32_t* count);
AudioResult QZAL_InputGetAvailable(int32_t handle, int32_t* bytes);
AudioResult QZAL_InputRead(int32_t handle, void* destination, int32_t bytes);

// Stops every capturing input and forgets them all (library shutdown).
void AudioInput_Shutdown();
