// The audio built-ins scripts call: play requests, sound and voice control,
// groups, buffer sounds, play queues and recorders, emitters, listeners,
// sync groups, buses and effects, and the system built-ins. Each reads its
// arguments, calls one bridge function and stores the answer. Main thread only.
#pragma once

#include <cstdint>

// Registers the 117 audio built-ins in their documented order.
void Audio_RegisterBuiltins();

// Live-wallpaper mode refuses the recorder built-ins (installed by the wiring).
void Audio_SetWallpaperQuery(bool (*isWallpaper)());
// The debug overlay's window mask that audio_debug sets (installed by the wiring).
void Audio_SetDebugMaskHook(void (*setMask)(uint32_t mask));
