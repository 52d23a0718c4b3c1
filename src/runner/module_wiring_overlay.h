// Wiring of the debug overlay (see module_wiring_overlay.cpp).
#pragma once

#include <cstdint>

struct RunnerSettings;
struct OverlayPadState;

void ModuleWiring_Overlay();

// Starts the overlay's masks from the command line's flag words ("-debug",
// "-audiodebug", the options file's "Debug" key); zero words leave them.
void ModuleWiring_OverlaySeedMasks(const RunnerSettings& settings);

// The overlay's pad reader over the gamepad slots: the pad at `index` when it
// is connected, or with -1 the first connected one; false when there is none.
bool ModuleWiring_OverlayReadPad(int32_t index, OverlayPadState* out);
