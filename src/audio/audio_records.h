// The library's internal records beyond the device layer: the audio system
// (decoding workers, output tap, debug flag, active flag), the end-of-playback
// tracker, and the asset, voice, emitter, listener, group, queue, stream and
// capture records that the global state holds. Records whose behaviour is not
// built yet carry only what the start-up, tick and shutdown walk over.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "audio/audio_buffer.h"
#include "audio/gain_fader.h"
#include "audio/qzal_hooks.h"

// Double-buffered copy of the final mix for readers on other threads: the
// writer never writes the buffer a reader holds.
struct OutputTap {
  AudioBuffer buffers[2];
  QZALMutex lock;
  int32_t reader = -1;  // buffer a reader holds, -1 for none
  int32_t writer = 0;
};
void OutputTapWrite(OutputTap* tap, const AudioBuffer& mix);
AudioBuffer& OutputTapAcquire(OutputTap* tap);
void OutputTapRelease(OutputTap* tap);

class BufferQueuePool;
class DecodeWorkerPool;
class SyncGroup;

struct AudioSystem {
  std::atomic<uint8_t> active{1};  // 0: the tick and sub-tick return at once
  std::atomic<uint8_t> debug{0};   // enables the output tap
  int32_t voiceCount = 128;
  OutputTap tap;
  BufferQueuePool* queues = nullptr;     // owned; built with the decoding workers
  DecodeWorkerPool* workers = nullptr;   // owned
  std::vector<SyncGroup*> syncGroups;    // owned; a freed group leaves a null slot
};
AudioSystem* AudioSystem_Get();

// Turns sources that stopped into ended-voice records for the host. A voice
// that starts registers a record under its source; a stop by request marks
// the newest record stopped and queues the source at once; a source the mixer
// reports stopped is queued only while it has records not queued yet, so a
// voice stopped by request whose source also stops yields one record.
class EndOfPlaybackTracker {
 public:
  struct Record {
    uint32_t voiceId = 0;
    uint32_t soundId = 0;
    uint8_t stopped = 0;
  };
  void Register(int32_t sourceSlot, uint32_t voiceId, uint32_t soundId);
  void MarkStopped(int32_t sourceSlot);
  void AddEndedSources(std::vector<int32_t>& sourceIds);  // takes and clears the list
  void Collect();
  bool PopEnded(Record* out);
  // Every record becomes an ended one marked stopped (the voice count changed).
  void Reset();
  size_t EndedCount();

 private:
  size_t PendingCount(int32_t sourceId) const;
  QZALMutex m_lock;
  std::map<int32_t, std::deque<Record>> m_records;
  std::deque<int32_t> m_pending;
  std::deque<Record> m_ended;
};
EndOfPlaybackTracker* EndOfPlaybackTracker_Get();
// Hands the context's stopped-ids list to the tracker (the mixer after each
// block, the voice layer right after a stop by request).
void EndOfPlaybackTracker_TakeContextStops();

struct AudioNoise;
struct AudioEmitter;
class AudioBusRecord;

// Duration, rate and channels of a sound; a duration of -1 is not known.
struct AudioFormatInfo {
  double duration = -1.0;
  uint32_t sampleRate = 0;
  int32_t channels = 0;
};

// Something playable: a sound of the data file, a buffer sound, a play queue
// or a stream. Registration and preparation fill it; voices read it.
struct AudioAsset {
  std::string name;
  GainFader gain{1.0f};
  float pitch = 1.0f;
  double loopStart = 0.0;        // seconds
  double loopEnd = 0.0;          // seconds; 0 or less: the end of the sound
  const void* dataImage = nullptr;
  uint64_t dataImageBytes = 0;   // length of the image the host verified
  uint32_t callerId = 0;         // buffer sounds: the host buffer the PCM came from
  uint32_t indexInGroup = 0;
  int32_t deviceBuffer = -1;     // device-layer buffer with the PCM; -1 none
  uint8_t streamed = 0;          // decoded while it plays, from a file
  uint8_t compressed = 0;        // Ogg Vorbis data
  uint8_t decodeAtLoad = 0;
  uint8_t placeholder = 0;
  const void* compressedData = nullptr;
  uint32_t compressedSize = 0;
  std::string filePath;
  AudioFormatInfo format;
  float startPosition = 0.0f;    // seconds; where new voices start
  uint32_t groupId = 0;
  uint32_t queueFormat = 0;
  uint32_t queueChannelKind = 0;
  AudioNoise* queueVoice = nullptr;
  uint8_t isQueue = 0;
  uint8_t queueEvents = 0;
  // Buffer sounds: a stretch queued on a play queue. The queue frees it once
  // the device gives its buffer back; freeing it earlier by id would lose the
  // buffer (a queued buffer cannot be deleted) and the stretch's event.
  uint8_t queuedStretch = 0;

  // Decoded while playing (a file, or compressed data in memory).
  bool DecodedByTask() const { return streamed || compressed; }
};

// Sounds whose data loads and unloads together. The load thread prepares the
// assets listed when the load began; the tick sees it finish, and unloading
// waits until nothing plays or decodes the group's sounds.
enum AudioGroupState : int32_t {
  kAudioGroupUnloaded = 0,
  kAudioGroupLoading = 1,
  kAudioGroupLoaded = 2,
  kAudioGroupUnloading = 3,
};
struct AudioGroup {
  int32_t state = kAudioGroupUnloaded;
  uint32_t id = 0;
  std::atomic<int32_t> progress{0};
  uint8_t loadStarted = 0;
  std::atomic<uint8_t> loadFinished{0};  // written by the load thread
  const void* dataBlock = nullptr;       // the group file's contents, from load to unload
  std::string name;
  std::string fileName;
  void* loadThread = nullptr;
  std::vector<AudioAsset*> assets;
  std::vector<AudioAsset*> loading;      // the snapshot the load thread prepares
  GainFader gain{1.0f};
};

// One playing copy of a sound, bound to the source slot of its place in the
// voice list.
struct AudioNoise {
  uint8_t active = 0;
  uint8_t stopping = 0;          // fading out; invisible to lookups by voice id
  uint8_t streamed = 0;          // its sound is decoded by a decoding task
  int32_t sourceSlot = -1;       // index into the source-id array; -1 none
  uint32_t id = 0;               // voice id
  uint32_t soundId = 0;
  float priority = 1.0f;         // the lowest float while fading out
  uint8_t loop = 0;
  GainFader gain{1.0f};
  float startOffset = 0.0f;      // seconds; -1: the sound's default
  float pitch = 1.0f;
  uint32_t listenerMask = 1;
  AudioEmitter* emitter = nullptr;
  double loopStart = 0.0;        // seconds
  double loopEnd = 0.0;          // seconds; 0 or less: the end of the sound

  bool Controllable() const { return active && !stopping && sourceSlot != -1; }

  // Defined with the voice operations (voice.cpp).
  void Init();
  void Begin(const struct VoicePlayRequest& request);
  double GetLoopStart() const;
  double GetLoopEnd() const;
  bool GetLoopState() const;
  double GetEffectiveLoopEnd() const;
  float GetEffectiveGain() const;
  float GetEffectivePitch() const;
  float GetStartOffset() const;
  AudioBusRecord* GetBus() const;
  uint32_t GetListenerMask() const { return listenerMask; }
  void ForgetFader() { gain.Forget(); }
};

// A positioned sound source of the game world; slots are reused once freed.
struct AudioEmitter {
  float position[3] = {};
  float velocity[3] = {};
  uint8_t active = 0;
  float falloffReference = 100.0f;
  float falloffMax = 100000.0f;
  float falloffFactor = 1.0f;
  GainFader gain{1.0f};
  float pitch = 1.0f;
  uint32_t listenerMask = 1;
  std::vector<AudioNoise*> voices;  // a null or inactive entry is a free slot
  AudioBusRecord* bus = nullptr;          // the main bus until moved
};

// The one ear the device layer spatialises against.
struct AudioListener {
  float position[3] = {};
  float velocity[3] = {};
  float at[3] = {0, 0, 1};
  float up[3] = {0, 1, 0};
  float gain = 1.0f;
};
// A chunk of a play queue that finished playing (or was dropped when the
// queue was freed: final 1).
struct QueueEvent {
  int32_t queueId = 0;
  int32_t callerId = -1;  // -1: no buffer sound matched the finished buffer
  uint8_t final = 0;
};

// The library's global state, created empty at program start.
struct QZALState {
  std::vector<AudioAsset*> assets;
  std::vector<std::string> assetNames;
  std::unordered_map<std::string, int32_t> assetIndex;
  std::vector<AudioAsset*> bufferSounds;  // 100000 + slot
  std::vector<AudioAsset*> queues;        // 200000 + slot
  std::vector<AudioAsset*> streams;       // 300000 + slot
  std::vector<AudioNoise*> voices;        // entry i bound to source slot i
  std::vector<AudioEmitter*> emitters;
  std::vector<std::string> inputNames;
  std::vector<QueueEvent> queueEvents;
  std::vector<GainFader*> activeFaders;   // ramping faders, newest first
  int32_t nextVoiceId = 400001;
  std::vector<uint32_t> sourceIds;        // one per voice slot
  AudioListener* listener = nullptr;
  int32_t falloffModel = 0;
  uint32_t listenerMask = 1;
  std::atomic<int64_t> tickTime{0};       // written by the main thread, read by the mixer
  AudioSystem* system = nullptr;
  EndOfPlaybackTracker* tracker = nullptr;
};
QZALState& QZAL_State();
