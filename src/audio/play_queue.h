// Play queues: raw PCM fed in chunks that play back to back on one voice.
// Each chunk is a buffer sound queued on the queue's voice; once the mixer has
// played it, the tick frees the buffer sound and, when the queue asks for it,
// reports a queue event so the host can reuse its memory. Main thread only.
#pragma once

#include <cstdint>

#include "audio/audio_records.h"

// sampleFormat 1: unsigned 8-bit, else signed 16-bit; channelKind 1: stereo, else mono.
AudioResult QZAL_QueueCreate(int32_t sampleFormat, int32_t sampleRate, int32_t channelKind, bool events, int32_t* id);
AudioResult QZAL_QueueBuffer(int32_t queueId, const void* pcm, uint32_t callerId, int32_t byteOffset,
                             int32_t byteLength, int32_t* voiceId);
AudioResult QZAL_QueueFree(int32_t queueId);
AudioResult QZAL_QueueGetNumBuffers(int32_t soundId, int32_t* count);
// The buffers queued on every voice of the sound, those fading out after a
// stop included: what an owner of queued bytes must keep alive.
AudioResult QZAL_QueueGetHeldBuffers(int32_t soundId, int32_t* count);
AudioResult QZAL_QueueGetNumEvents(int32_t* count);
AudioResult QZAL_QueueGetEvents(QueueEvent* events);

// Frees the buffer sounds of the chunks the voice's source let go of and
// reports them (the tick with final 0, freeing the queue with final 1).
void PlayQueue_ProcessFinished(AudioNoise* voice, int32_t queueId, bool final);
// The tick's pass over every queue with a voice.
void PlayQueue_UpdateAll();
