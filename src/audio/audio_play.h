// The bridge functions that start sounds (play requests, with the check that
// a streamed sound's file exists), make streams, and hand script buffers to
// the library as buffer sounds and play-queue stretches, counting each use in
// the buffer's user count so a buffer in use cannot be deleted; and the
// recorder functions. Main thread only.
#pragma once

#include <cstdint>

#include "audio/voice.h"

// -1 when refused or nothing played.
int32_t Audio_SoundPlay(const AudioPlayParams& request);
int32_t Audio_StreamCreate(const char* fileName);
// 1, or -1.
int32_t Audio_StreamFree(int32_t stream);
// Forgets which streamed sounds were found on disk (a new run).
void Audio_ForgetConfirmedStreams();

int32_t Audio_BufferSoundCreate(int32_t buffer, int32_t format, int32_t rate, int32_t offset, int32_t length,
                                int32_t channels);
bool Audio_BufferSoundFree(int32_t sound);
int32_t Audio_QueueCreate(int32_t format, int32_t rate, int32_t channels, bool events);
int32_t Audio_QueueBuffer(int32_t queue, int32_t buffer, int32_t offset, int32_t length);
bool Audio_QueueFree(int32_t queue);
int32_t Audio_QueueGetNumBuffers(int32_t queue);
// Buffers still read by any voice of the queue, fading ones included (0 when
// audio is off).
int32_t Audio_QueueGetHeldBuffers(int32_t queue);
// One user of the buffer ends (the buffer may be gone already).
void Audio_ReleaseBufferUser(int32_t buffer);

int32_t Audio_InputGetCount();
// A new ds_map describing the recorder, or -1.
int32_t Audio_InputGetInfo(int32_t index);
int32_t Audio_InputStart(int32_t index);
int32_t Audio_InputStop(int32_t handle);
