// Device-layer records and numbers: the OpenAL-style sample buffer (`ALbuffer`)
// and source (`ALsource`) records, the format table and the enumeration values
// that sources, buffers, the listener and the mixer share. The context
// (audio_context.h) owns every record; the mixer reads them under its lock.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

// ---- Formats -------------------------------------------------------------
constexpr int32_t AL_FORMAT_MONO8 = 0x1100;
constexpr int32_t AL_FORMAT_MONO16 = 0x1101;
constexpr int32_t AL_FORMAT_STEREO8 = 0x1102;
constexpr int32_t AL_FORMAT_STEREO16 = 0x1103;
constexpr int32_t AL_FORMAT_QUAD8 = 0x1204;
constexpr int32_t AL_FORMAT_QUAD16 = 0x1205;
constexpr int32_t AL_FORMAT_QUAD32 = 0x1206;
constexpr int32_t AL_FORMAT_51CHN8 = 0x120A;
constexpr int32_t AL_FORMAT_51CHN16 = 0x120B;
constexpr int32_t AL_FORMAT_51CHN32 = 0x120C;
constexpr int32_t AL_FORMAT_61CHN8 = 0x120D;
constexpr int32_t AL_FORMAT_61CHN16 = 0x120E;
constexpr int32_t AL_FORMAT_61CHN32 = 0x120F;
constexpr int32_t AL_FORMAT_71CHN8 = 0x1210;
constexpr int32_t AL_FORMAT_71CHN16 = 0x1211;
constexpr int32_t AL_FORMAT_71CHN32 = 0x1212;
constexpr int32_t AL_FORMAT_QUAD8_LOKI = 0x10004;
constexpr int32_t AL_FORMAT_QUAD16_LOKI = 0x10005;
constexpr int32_t AL_FORMAT_MONO_FLOAT32 = 0x10010;
constexpr int32_t AL_FORMAT_STEREO_FLOAT32 = 0x10011;
constexpr int32_t AL_FORMAT_MONO_DOUBLE_EXT = 0x10012;
constexpr int32_t AL_FORMAT_STEREO_DOUBLE_EXT = 0x10013;

// Channel count and bytes per sample of a format code; 0 for an unknown code.
int FormatChannels(int32_t format);
int FormatBytesPerSample(int32_t format);
// Whether BufferData takes the format.
bool FormatBufferable(int32_t format);

// ---- Source parameters and states ---------------------------------------
constexpr int32_t AL_SOURCE_RELATIVE = 0x0202;
constexpr int32_t AL_CONE_INNER_ANGLE = 0x1001;
constexpr int32_t AL_CONE_OUTER_ANGLE = 0x1002;
constexpr int32_t AL_PITCH = 0x1003;
constexpr int32_t AL_POSITION = 0x1004;
constexpr int32_t AL_DIRECTION = 0x1005;
constexpr int32_t AL_VELOCITY = 0x1006;
constexpr int32_t AL_LOOPING = 0x1007;
constexpr int32_t AL_BUFFER = 0x1009;
constexpr int32_t AL_GAIN = 0x100A;
constexpr int32_t AL_ORIENTATION = 0x100F;
constexpr int32_t AL_INITIAL = 0x1011;
constexpr int32_t AL_PLAYING = 0x1012;
constexpr int32_t AL_PAUSED = 0x1013;
constexpr int32_t AL_STOPPED = 0x1014;
constexpr int32_t AL_WAITING = 0x101A;
constexpr int32_t AL_STOPPING = 0x101B;
constexpr int32_t AL_STATIC = 0x1028;
constexpr int32_t AL_STREAMING = 0x1029;
constexpr int32_t AL_UNDETERMINED = 0x1030;
constexpr int32_t AL_INVERSE_DISTANCE = 0xD001;
constexpr int32_t AL_INVERSE_DISTANCE_CLAMPED = 0xD002;

// ---- Records -------------------------------------------------------------
class StreamItem;         // a decoded block of a stream (stream.h)
class BufferQueue;        // the buffer queue feeding a streaming source (buffer_queue.h)
class AudioBusRecord;          // bus_registry.h

// One frame mark of a streamed buffer: {frame in this buffer, frame in the stream}.
struct PositionMark {
  int64_t bufferFrame;
  int64_t streamFrame;
};

struct ALbuffer {
  ALbuffer* next = nullptr;       // context's buffer list
  ALbuffer* prev = nullptr;
  ALbuffer* queueNext = nullptr;  // queue of the source that queued it; both null when not queued
  ALbuffer* queuePrev = nullptr;
  const void* data = nullptr;     // the caller's samples, not copied
  uint32_t size = 0;              // bytes
  int32_t format = 0;
  int32_t frequency = 0;
  uint32_t loopStart = 0;         // frames
  uint32_t loopEnd = 0;           // frames; the length after data is attached
  uint32_t length = 0;            // frames
  uint8_t ownsData = 0;           // deleting frees `data` through the allocator hook
  uint32_t id = 0;                // never 0
  std::string name;               // the sound whose data it holds
  const PositionMark* marks = nullptr;  // stream items only; ascending, first at frame 0
  size_t markCount = 0;
};

// Gains of the nine output positions and the block's Doppler pitch factor.
struct SourceGains {
  float gains[9] = {};
  float pitchFactor = 0.0f;
};

struct ALsource {
  ALbuffer* queueHead = nullptr;
  ALbuffer* queueTail = nullptr;
  BufferQueue* bufferQueue = nullptr;
  int32_t queued = 0;
  int32_t processed = 0;
  uint8_t notify = 0;
  uint32_t listenerMask = 1;
  uint32_t id = 0;
  uint32_t state = AL_INITIAL;
  uint32_t pendingState = 0;
  uint8_t firstMix = 0;          // the mixer starts the gain at its target
  uint8_t direct = 0;
  SourceGains previousGains;
  int64_t startTime = 0;         // tick time of the play request (ns)
  int32_t delayedFrames = 0;     // frames of the first block actually played
  float pitch = 1.0f;
  float currentGain = 1.0f;
  float targetGain = 1.0f;
  float coneOuterGain = 0.0f;
  float minGain = 0.0f;
  float maxGain = 1.0f;
  float coneInnerAngle = 360.0f;
  float coneOuterAngle = 360.0f;
  float referenceDistance = 1.0f;
  float maxDistance = 3.4028235e38f;
  float rolloffFactor = 1.0f;
  float position[3] = {};
  float velocity[3] = {};
  float direction[3] = {};
  uint8_t relative = 0;
  uint8_t looping = 0;
  // Loop region (frames) of the buffer given with AL_BUFFER, copied from the
  // buffer then set through the source: voices sharing a buffer loop apart.
  uint32_t loopStart = 0;
  uint32_t loopEnd = 0;
  uint32_t distanceModel = AL_INVERSE_DISTANCE_CLAMPED;
  uint32_t positionFrames = 0;
  uint32_t positionFraction = 0;  // 0..16383
  float dopplerFactor = 1.0f;
  ALbuffer* currentBuffer = nullptr;
  uint32_t type = AL_UNDETERMINED;
  float blockPitchFactor = 0.0f;
  AudioBusRecord* bus = nullptr;        // none: the main bus
  ALsource* syncMaster = nullptr;
  std::unordered_set<ALsource*> followers;
  ALsource* nextFree = nullptr;   // free-list link while parked
};
