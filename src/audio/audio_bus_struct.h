// The script-side audio bus struct (object kind 26, class "AudioBus"): the
// members "bypass" and "gain", and "effects", eight slots of effect structs.
// Putting an effect struct into a slot makes a library effect from it and
// installs it in the library bus; emptying or replacing the slot destroys that
// instance. The main bus struct (handle 0) is a collector root; the others are
// kept in a handle map for as long as scripts keep them. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/audio_effect.h"
#include "core/object.h"

class AudioEffectStruct;

class AudioBusStruct : public QZObjectBase {
 public:
  static constexpr int kSlots = 8;
  explicit AudioBusStruct(int32_t handle);
  bool Mark(uint32_t* markBitmap, int32_t bitmapWords) override;
  void Free(bool keepMap) override;
  void ThreadFree(bool keepMap, GCDeferredRelease* deferred) override;
  // Destroys the library bus (main thread; never the main bus; silently once
  // audio quit or when a restart already took the bus).
  void PreFree() override;

  int32_t GetBusHandle() const { return m_handle; }
  uint32_t Generation() const { return m_generation; }
  // Null for a slot outside 0-7.
  AudioEffectStruct* GetEffect(uint32_t slot) const { return slot < uint32_t(kSlots) ? m_effects[slot] : nullptr; }
  void SetEffect(uint32_t slot, AudioEffectStruct* effect);
  // Index 0 bypass, 1 gain: clamped (bypass floored), stored, sent to the library.
  void SetParameter(int32_t index, double value);
  static const EffectParamDesc* GetParamTable(int32_t* count);

  double parameters[2] = {0.0, 1.0};

 private:
  int32_t m_handle;
  uint32_t m_generation;  // the library run the bus belongs to
  bool m_released = false;
  AudioEffectStruct* m_effects[kSlots] = {};
};

// Makes the main bus struct (library bus 0), a collector root, and keeps it in
// g_AudioBusMain. Called once by audio start-up.
AudioBusStruct* AudioBus_CreateMain();
// A new bus struct, or null (the library's failure reported).
AudioBusStruct* AudioBusStruct_Create();
// The guarded bridge entry for audio_bus_create: null when audio is off or down.
AudioBusStruct* Audio_BusCreate();
// The struct with that handle (the main bus or the map), or null.
AudioBusStruct* AudioBus_FindByHandle(int32_t handle);
// The bus finaliser's bridge call: see AudioBusStruct::PreFree.
void Audio_BusDestroy(AudioBusStruct* bus);
// The library's bypass (0 or 1) or gain of a bus; 0 when refused.
double Audio_BusGetParameter(AudioBusStruct* bus, int32_t parameter);
void Audio_BusSetParameter(AudioBusStruct* bus, int32_t parameter, double value);
// Sends every emitter feeding the bus back to the main bus.
void Audio_BusClearEmitters(AudioBusStruct* bus);
// The indexes of the active emitters feeding the bus; empty when refused.
std::vector<int32_t> Audio_BusGetEmitterIds(AudioBusStruct* bus);
// 20 log10(linear) through the guarded bridge; minus infinity when refused.
double Audio_LinToDb(double linear);
// The accessor rows of "AudioBus" (tests and the sequence tracks).
const NativePropertyRow* AudioBusStruct_Properties(int32_t* count);
// Drops the shared prototype and the handle map (game end).
void AudioBusStruct_Forget();
