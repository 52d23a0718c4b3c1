// The wiring of the audio library into the runner (module_wiring_audio.cpp).
#pragma once

struct MiscDebugHooks;

// Fills the audio entries of the debug-figure table (emitters).
void ModuleWiring_AudioDebugHooks(MiscDebugHooks& hooks);
// The error reporter's fatal path shuts audio down.
void ModuleWiring_AudioReportHooks();
// The audio bridge in the program: the sound built-ins, the SOND, AUDO and
// AGRP readers, start-up and the status event, the frame tick and sub-tick,
// game end and shutdown, and the switches it keeps a copy of.
void ModuleWiring_Audio();
// The audio services of sequence playback (module_wiring_audio_sequences.cpp).
void ModuleWiring_AudioSequences();
