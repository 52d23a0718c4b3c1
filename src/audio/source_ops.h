// Device-layer source operations: playback control with the waiting and
// stopping states, parameter setters and getters with their range checks and
// error numbers, buffer queueing, offsets, sync masters and the stream refill
// the mixer runs before each block. Every call works on the current context
// under its lock; callers on the main thread (the voice layer) run the
// device-layer check after each call.
#pragma once

#include <cstdint>

#include "audio/al_types.h"

class AudioContext;

// Enumeration values beyond the ones every record shares (al_types.h).
constexpr int32_t AL_MIN_GAIN = 0x100D;
constexpr int32_t AL_MAX_GAIN = 0x100E;
constexpr int32_t AL_SOURCE_STATE = 0x1010;
constexpr int32_t AL_BUFFERS_QUEUED = 0x1015;
constexpr int32_t AL_BUFFERS_PROCESSED = 0x1016;
constexpr int32_t AL_LOOP_START = 0x1018;
constexpr int32_t AL_LOOP_END = 0x1019;
constexpr int32_t AL_PENDING_STATE = 0x101C;
constexpr int32_t AL_REFERENCE_DISTANCE = 0x1020;
constexpr int32_t AL_ROLLOFF_FACTOR = 0x1021;
constexpr int32_t AL_CONE_OUTER_GAIN = 0x1022;
constexpr int32_t AL_MAX_DISTANCE = 0x1023;
constexpr int32_t AL_SEC_OFFSET = 0x1024;
constexpr int32_t AL_SAMPLE_OFFSET = 0x1025;
constexpr int32_t AL_BYTE_OFFSET = 0x1026;
constexpr int32_t AL_SOURCE_TYPE = 0x1027;
constexpr int32_t AL_BUS = 0x102A;
constexpr int32_t AL_BUFFER_QUEUE = 0x102B;
constexpr int32_t AL_SYNC_MASTER = 0x102C;
constexpr int32_t AL_BUFFER_NOTIFY = 0x102D;
constexpr int32_t AL_DOPPLER_FACTOR = 0xC000;
constexpr int32_t AL_DISTANCE_MODEL = 0xD000;
constexpr int32_t AL_DIRECT = 0xE000;
constexpr int32_t AL_LINEAR_DISTANCE = 0xD003;
constexpr int32_t AL_LINEAR_DISTANCE_CLAMPED = 0xD004;
constexpr int32_t AL_EXPONENT_DISTANCE = 0xD005;
constexpr int32_t AL_EXPONENT_DISTANCE_CLAMPED = 0xD006;
constexpr int32_t AL_INVERSE_DISTANCE_FADE = 0xD007;
constexpr int32_t AL_EXPONENT_DISTANCE_FADE = 0xD008;

// ---- Playback control (ids that name no source are skipped) ---------------
void SourcePlay(uint32_t id);
void SourcePlayv(int n, const uint32_t* ids);
void SourcePause(uint32_t id);
void SourcePausev(int n, const uint32_t* ids);
void SourceStop(uint32_t id);
void SourceStopv(int n, const uint32_t* ids);
// Writes 1 when the source stopped at once, 0 when it fades out; leaves the
// byte alone when the state did not change.
void SourceFadeStop(uint32_t id, uint8_t* result);
void SourceFadeStopv(int n, const uint32_t* ids, uint8_t* results);
// Drops every queued buffer and waits for new data from the start.
void SourceRestartStream(uint32_t id);
// Refuses the whole call (AL_INVALID_OPERATION) when a buffer is already in a
// queue: a buffer has one pair of queue links.
void SourceQueueBuffers(uint32_t id, int n, const uint32_t* bufferIds);

// ---- Parameters ----------------------------------------------------------
void Sourcef(uint32_t id, int32_t parameter, float value);
void Source3f(uint32_t id, int32_t parameter, float x, float y, float z);
void Sourcei(uint32_t id, int32_t parameter, int32_t value);
void SourcePointer(uint32_t id, int32_t parameter, void* pointer);
void SourceListenerMask(uint32_t id, uint32_t mask);
// AL_LOOP_START / AL_LOOP_END in seconds on the source's own loop region for the
// buffer it plays; the shared buffer keeps its own.
void SourceBufferLoop(uint32_t id, int32_t parameter, double seconds);
void GetSourcef(uint32_t id, int32_t parameter, float* out);
void GetSourcei(uint32_t id, int32_t parameter, int32_t* out);

// ---- Transitions the mixer shares (the caller holds the context lock) ----
// A waiting source takes its pending state (joining the playing set when it
// is now playing).
void Source_Resume(AudioContext* context, ALsource* source);
// A playing or paused source waits, keeping its state as the pending one.
void Source_Suspend(AudioContext* context, ALsource* source);
// Seconds played of the current buffer (stream position when it carries marks).
float Source_PlayingTime(const ALsource* source);

// The refill the mixer runs before each block for every source that is neither
// initial nor stopped: sync-group starts and resuming waiting sources. Items
// of a stream buffer queue are taken by the stream layer that owns the queue.
void BufferNewData(AudioContext* context, ALsource* source);
