// Sound assets: the data file's sounds (registered by the host), buffer sounds
// made from raw PCM at run time, and streams that play a sound file from disk.
// Registration, the id lookups, making an asset playable (`Prepare`) and the
// buffer-sound and stream operations. Main thread only, except `Prepare`,
// which a group's load thread runs for the assets of a loading group.
#pragma once

#include <cstdint>

#include "audio/audio_records.h"

struct AudioAssetDescriptor {
  const char* name = nullptr;
  const char* filePath = nullptr;  // may be null
  int32_t kind = 0;
  float gain = 1.0f;
  int32_t groupId = 0;
  int32_t indexInGroup = 0;
  float duration = -1.0f;  // seconds
};

// Slots per table of buffer sounds, queues and streams: the next id would
// fall into the following band.
constexpr size_t kSoundBandSlots = 100000;

AudioResult QZAL_AudioRegister(const AudioAssetDescriptor* descriptor, int32_t* index);
// `image` is a 32-bit byte count followed by the bytes; `verifiedBytes` is the
// length of the whole image the host checked it holds: nothing past it is read.
AudioResult QZAL_AudioSetData(int32_t groupId, int32_t indexInGroup, const void* image, uint64_t verifiedBytes);
AudioResult QZAL_AudioFind(const char* name, int32_t* index);
AudioResult QZAL_AudioGetCount(int32_t* count);
AudioResult QZAL_AudioGetIds(int32_t* ids);
AudioResult QZAL_AudioGetType(int32_t soundId, int32_t* type);
AudioResult QZAL_AudioGetFilePath(int32_t soundId, const char** path);
// sampleFormat 1: unsigned 8-bit, else signed 16-bit; channelKind 1: stereo, else mono.
AudioResult QZAL_BufferSoundCreate(const void* pcm, uint32_t callerId, int32_t sampleFormat, int32_t sampleRate,
                                   int32_t byteOffset, int32_t byteLength, int32_t channelKind, int32_t* id);
AudioResult QZAL_BufferSoundFree(int32_t id, uint32_t* callerId);
AudioResult QZAL_StreamCreate(const char* path, bool vorbis, int32_t* id);
AudioResult QZAL_StreamFree(int32_t id);

// ---- Internal ------------------------------------------------------------------
void AudioAsset_Prepare(AudioAsset* asset);
// Decodes the asset's Vorbis data into a new device buffer; 0 on failure.
uint32_t AudioAsset_DecodeMemoryStream(AudioAsset* asset);
void AudioAsset_FreeALBuffer(AudioAsset* asset);
// Frees the device buffer, forgets the queue voice and the fader, deletes the record.
void AudioAsset_Delete(AudioAsset* asset);
// Stops the voices of buffer sound `id` and frees it, queued stretch or not;
// its caller id (0 when there is no such buffer sound).
uint32_t AudioAsset_FreeBufferSound(int32_t id);
// Prepares every asset of the group; 1 when the group does not exist.
int AudioAsset_PrepareGroup(uint32_t groupId);
// The first empty slot of a band's table, or a new one; -1 when the band is full.
int32_t Audio_TakeSoundSlot(std::vector<AudioAsset*>& table);
// Stops every voice of a sound at once.
void Audio_StopVoicesOfSound(int32_t soundId);
