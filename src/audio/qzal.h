// The audio library's start-up, shutdown and per-frame tick, the pool of
// device-layer sources behind the voices, and the engine-level queries. All
// calls come from the host's main thread.
#pragma once

#include <cstdint>

#include "audio/qzal_hooks.h"

AudioResult QZAL_Init();
AudioResult QZAL_Quit();
AudioResult QZAL_Tick();
AudioResult QZAL_SubTick();
// Counts above kQZALMaxVoices are held to it: every voice owns a source and
// the pool half as many queues, so a count like 1e9 would exhaust the machine.
constexpr int32_t kQZALMaxVoices = 4096;
AudioResult QZAL_EngineSetNumVoices(int32_t count);
AudioResult QZAL_EngineIsAvailable(int32_t* available);
AudioResult QZAL_EngineSetDebugMode(bool on);

struct QZAL_DebugSignal {
  const float* samples;  // interleaved
  int32_t frames;
  int32_t channels;
};
AudioResult QZAL_EngineAcquireDebugSignal(QZAL_DebugSignal* out);
AudioResult QZAL_EngineReleaseDebugSignal();
AudioResult QZAL_EngineGetNumSources(int32_t* count);

struct QZAL_SourceDebugInfo {
  int32_t sourceId;
  int32_t bufferId;       // -1 without a buffer
  const char* bufferName; // "none" without a name or a buffer
  int32_t linkedSource;   // -1 when none
  int32_t buffersQueued;
  int32_t gain;           // gain x 65535, truncated
  int32_t position;       // frames
  float progress;         // position / buffer frames
  int32_t state;          // 0 initial, 1 waiting, 2 playing, 3 paused, 4 stopping, 5 stopped
};
AudioResult QZAL_EngineGetDebugInfo(QZAL_SourceDebugInfo* out);
AudioResult QZAL_EngineGetNumEmitters(int32_t* lastIndex, int32_t* slots, int32_t* active);
