// Emitters, the listener and the falloff model. Emitter records sit in the
// emitter list (index = emitter id) and are reused once freed; a voice played
// on an emitter takes its position, velocity, falloff, gain, pitch, listener
// mask and bus. The listener is the one ear the device layer spatialises
// against; its gain reaches the device layer at once, its placement at ticks.
// Main thread only.
#pragma once

#include <cstdint>

#include "audio/audio_records.h"

// ---- Emitter records ------------------------------------------------------
void AudioEmitter_Construct(AudioEmitter* emitter);
// Back to the defaults for a reused slot (and onto the main bus).
void AudioEmitter_Reset(AudioEmitter* emitter);
// Takes its fader off the active list and leaves its bus; the caller deletes it.
void AudioEmitter_Destroy(AudioEmitter* emitter);
// First free slot (empty, or an inactive voice), else appended.
void AudioEmitter_AddVoice(AudioEmitter* emitter, AudioNoise* voice);
void AudioEmitter_RemoveVoice(AudioEmitter* emitter, AudioNoise* voice);
// Stores the bus and points the source of every listed voice at it.
void AudioEmitter_SetBus(AudioEmitter* emitter, AudioBusRecord* bus);

// ---- Emitter API ------------------------------------------------------------
AudioResult QZAL_EmitterCreate(int32_t* id);
AudioResult QZAL_EmitterExists(int32_t id, int32_t* exists);
AudioResult QZAL_EmitterFree(int32_t id);
AudioResult QZAL_EmitterSetPosition(int32_t id, double x, double y, double z);
AudioResult QZAL_EmitterGetPosition(int32_t id, float out[3]);
AudioResult QZAL_EmitterSetVelocity(int32_t id, double x, double y, double z);
AudioResult QZAL_EmitterGetVelocity(int32_t id, float out[3]);
AudioResult QZAL_EmitterSetFalloff(int32_t id, double reference, double maximum, double factor);
AudioResult QZAL_EmitterSetGain(int32_t id, double gain, int32_t milliseconds);
AudioResult QZAL_EmitterGetGain(int32_t id, float* gain);
AudioResult QZAL_EmitterSetPitch(int32_t id, double pitch);
AudioResult QZAL_EmitterGetPitch(int32_t id, float* pitch);
AudioResult QZAL_EmitterSetListenerMask(int32_t id, int32_t mask);
AudioResult QZAL_EmitterGetListenerMask(int32_t id, uint32_t* mask);
AudioResult QZAL_EngineSetFalloffModel(int32_t model);

// ---- Listener -------------------------------------------------------------
struct QZAL_ListenerInfo {
  const char* name;
  uint32_t mask;
  int32_t index;
};
AudioResult QZAL_ListenerGetCount(int32_t* count);
AudioResult QZAL_ListenerGetInfo(int32_t index, QZAL_ListenerInfo* out);
AudioResult QZAL_ListenerGetData(int32_t index, float out[12]);
AudioResult QZAL_ListenerSetPosition(int32_t index, double x, double y, double z);
AudioResult QZAL_ListenerSetVelocity(int32_t index, double x, double y, double z);
AudioResult QZAL_ListenerSetOrientation(int32_t index, double atX, double atY, double atZ, double upX, double upY,
                                        double upZ);
AudioResult QZAL_ListenerGetGain(int32_t index, float* gain);
AudioResult QZAL_ListenerSetGain(int32_t index, float gain);
AudioResult QZAL_ListenerGetGlobalMask(uint32_t* mask);
AudioResult QZAL_ListenerSetGlobalMask(uint32_t mask);
// Sets the device layer's listener gain at once.
void AudioListener_SetGain(AudioListener* listener, float gain);
// Pushes position, velocity and orientation to the device layer (every tick).
void AudioListener_Update(const AudioListener* listener);
