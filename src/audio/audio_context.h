// `AudioContext`: the device layer's one current context, bound to an output
// device. It owns the listener values, every source and sample buffer, the
// playing set the mixer walks and the list of sources stopped since the last
// block. Every operation on its records takes its (re-entrant) lock; the mixer
// holds the bus registry's lock first and this one inside it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "audio/al_types.h"
#include "audio/qzal_hooks.h"

class ALCdevice_struct;

class AudioContext {
 public:
  explicit AudioContext(ALCdevice_struct* device);
  ~AudioContext();
  AudioContext(const AudioContext&) = delete;
  AudioContext& operator=(const AudioContext&) = delete;

  ALCdevice_struct* GetDevice() const { return device.load(); }
  void SetDevice(ALCdevice_struct* d) { device.store(d); }
  // Stops one source at once; the caller holds the lock.
  void StopSource(ALsource* source);
  // Unqueues the processed buffers at the head of the source's queue.
  void UnqueueProcessed(ALsource* source);
  ALsource* FindSource(uint32_t id);
  ALbuffer* FindBuffer(uint32_t id);

  ALError lastError = AL_NO_ERROR;
  int32_t distanceModel = 0;
  float listenerPosition[3] = {0, 0, 0};
  float listenerVelocity[3] = {0, 0, 0};
  float listenerUp[3] = {0, 1, 0};
  float listenerAt[3] = {0, 0, -1};
  float listenerGain = 1.0f;
  float dopplerFactor = 1.0f;
  float dopplerVelocity = 1.0f;
  float speedOfSound = 343.3f;         // units per second
  int32_t startListenerMask = 1;       // taken by every source a play starts
  QZALMutex lock;
  std::vector<ALsource*> sources;      // creation order
  int32_t nextSourceId = 1;
  ALsource* freeSources = nullptr;     // parked by DeleteSources, reused first
  std::unordered_set<ALsource*> playing;
  std::vector<int32_t> stoppedIds;     // since the mixer last handed them on
  std::unordered_map<int32_t, std::deque<int32_t>> finishedBuffers;
  ALbuffer* firstBuffer = nullptr;
  ALbuffer* lastBuffer = nullptr;
  int32_t nextBufferId = 1;
  std::atomic<ALCdevice_struct*> device;
  // Parked sources are owned here until the context dies.
  std::vector<ALsource*> allSources;
};

AudioContext* AudioContext_Create(ALCdevice_struct* device);
// Frees the context and the buffers still in its list; null does nothing.
void AudioContext_Destroy(AudioContext* context);
AudioContext* AudioContext_GetCurrent();
void AudioContext_MakeCurrent(AudioContext* context);
void AudioContext_SetStartListenerMask(int32_t mask);
// Sets the context's error number and the process-wide device-layer error.
void AudioContext_SetError(AudioContext* context, ALError error);

// ---- Sample buffers ------------------------------------------------------
void GenBuffers(int n, uint32_t* ids);
// Refuses (AL_INVALID_OPERATION, nothing deleted) when a source still holds
// one of the buffers: freeing it would leave the mixer reading freed memory.
void DeleteBuffers(int n, const uint32_t* ids);
void BufferData(uint32_t id, int32_t format, const void* data, int32_t size, int32_t frequency);
// BufferData for a filled stream item; the buffer's marks point to the item's.
void BufferFromStreamItem(const StreamItem* item);
void BufferSetName(uint32_t id, const char* text);
void BufferSetOwnsData(uint32_t id);
bool IsBuffer(uint32_t id);
void SetBufferLoopStart(ALbuffer* buffer, double seconds);
void SetBufferLoopEnd(ALbuffer* buffer, double seconds);
inline uint32_t BufferLoopLength(const ALbuffer* b) { return b->loopEnd - b->loopStart; }
// Loop points in frames from seconds: the end never falls below start + 1
// (unless the buffer is shorter) nor past the length, 0 seconds meaning the
// length; the start stays below the end (`end` 0 meaning the length).
uint32_t LoopEndFrames(uint32_t start, uint32_t length, int32_t frequency, double seconds);
uint32_t LoopStartFrames(uint32_t end, uint32_t length, int32_t frequency, double seconds);

// The region a source loops over while it plays `b`: its own region for the
// buffer it was given with AL_BUFFER (every voice of one sound shares that
// buffer but loops on its own), the buffer's region for a queued buffer.
// An empty span (end <= start) does not loop.
struct LoopSpan {
  uint32_t start;
  uint32_t end;
};
inline LoopSpan SourceLoopSpan(const ALsource* s, const ALbuffer* b) {
  if (b == s->currentBuffer && !s->queueHead) return {s->loopStart, std::min(s->loopEnd, b->length)};
  return {b->loopStart, b->loopEnd};
}

// ---- Sources -------------------------------------------------------------
void GenSources(int n, uint32_t* ids);
// Parks the sources on the free list and takes them out of the playing set,
// so a parked source is never mixed.
void DeleteSources(int n, const uint32_t* ids);
void DistanceModel(int32_t model);

// ---- Listener ------------------------------------------------------------
void SetListener3f(int32_t parameter, float x, float y, float z);
void SetListenerf(int32_t parameter, float value);
void SetListenerfv(int32_t parameter, const float* values);
