// Voice setup: the library's play request, the check that refuses one, the
// setup that copies a request into a voice and configures its device-layer
// source, the voice's loop points with their clipping warnings and the rules
// for the gain and pitch a voice's source gets. Also the lookups voices share:
// sounds by id band, emitters by index, groups by id. Main thread only.
#pragma once

#include <cstdint>

#include "audio/audio_records.h"

// The host's play request as the library receives it.
struct AudioPlayParams {
  int32_t kind = 0;             // 0 plain, 1 at a position, 2 on an emitter
  int32_t sound = -1;
  double priority = 0.0;
  bool loop = false;
  double gain = 1.0;
  double offset = -1.0;         // seconds; -1: the sound's own start position
  double pitch = 1.0;
  uint32_t listenerMask = 1;
  float x = 0.0f, y = 0.0f, z = 0.0f;
  float falloffReference = 0.0f;
  float falloffMax = 0.0f;
  float falloffFactor = 1.0f;
  int32_t emitter = -1;
};

struct VoicePlayRequest {
  int32_t kind = 0;
  float position[3] = {};
  float referenceDistance = 0.0f;
  float maxDistance = 1.0f;
  float rolloffFactor = 1.0f;
  AudioAsset* asset = nullptr;
  int32_t soundId = -1;
  AudioEmitter* emitter = nullptr;  // the slot's record, active or not
  int32_t emitterIndex = -1;
  float priority = 0.0f;
  uint8_t loop = 0;
  float gain = 1.0f;
  float startOffset = -1.0f;
  float pitch = 1.0f;
  uint32_t listenerMask = 1;

  void SetSound(int32_t sound, int32_t emitterIndex, double priority, bool loop);
  void InitPlain(int32_t sound, double priority, bool loop);
  void FromParams(const AudioPlayParams& params);
  // True refuses the request (no asset, group not loaded, emitter missing or
  // inactive), logging why.
  bool Check() const;
};

// Id bands of sounds; ids from kVoiceIdBase on name voices.
constexpr int32_t kBufferSoundBase = 100000;
constexpr int32_t kQueueBase = 200000;
constexpr int32_t kStreamBase = 300000;
constexpr int32_t kVoiceIdBase = 400000;
constexpr int32_t kFirstVoiceId = 400001;
// The lowest float: what a fading voice's priority becomes, so it is stolen first.
constexpr float kFadingPriority = -3.4028235e38f;
// AL_MAX_DISTANCE of the sources of plain sounds.
constexpr float kDefaultMaxDistance = 100000.0f;
// Lowest pitch a voice's source gets, and the highest for sounds decoded while
// playing and for the rest.
constexpr float kMinPitch = 0.00390625f;  // 1 / 256
constexpr float kMaxPitchDecoded = 4.0f;
constexpr float kMaxPitch = 256.0f;

// The record a sound id names (by its hundred-thousand band), or null.
AudioAsset* Audio_FindSound(int32_t id);
// The record in an emitter slot, active or not; null beyond the list.
AudioEmitter* Audio_EmitterSlot(int32_t index);
// The emitter an id names: only an active record.
AudioEmitter* Audio_FindEmitter(int32_t index);
AudioGroup* Audio_FindGroup(uint32_t id);
// Group 0 is always resident.
bool Audio_GroupIsLoaded(uint32_t id);
// The device-layer distance model of a falloff model number; -1 with a log
// line for a number outside 0-8.
int32_t Audio_DistanceModelFor(int32_t model);
// The device-layer source id of a voice slot, 0 without one.
uint32_t Voice_SourceId(const AudioNoise* voice);
// The next voice id: grows by one and wraps from the largest 32-bit signed
// value back to the first, since scripts and ended records hold ids signed.
uint32_t Voice_TakeNextId();

void ConfigureSource(AudioNoise* voice, const VoicePlayRequest& request);
void SetLoopStart(AudioNoise* voice, double seconds);
void SetLoopEnd(AudioNoise* voice, double seconds);
void SetLoopState(AudioNoise* voice, bool loop);
// The asset's own loop points, clipped against its duration (with warnings).
void AudioAsset_SetLoopStart(AudioAsset* asset, double seconds);
void AudioAsset_SetLoopEnd(AudioAsset* asset, double seconds);
