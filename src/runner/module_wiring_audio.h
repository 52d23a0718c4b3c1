// The wiring of the audio library into the runner (module_wiring_audio.cpp).
#pragma once

struct MiscDebugHooks;

// Fills the audio entries of the debug-figure table (emitters).
void ModuleWiring_AudioDebugHooks(MiscDebugHooks& hooks);
