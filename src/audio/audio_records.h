// The library's internal records beyond the device layer: the audio system
// (decoding workers, output tap, debug flag, active flag), the end-of-playback
// tracker, and the asset, voice, emitter, listener, group, queue, stream and
// capture records that the global state holds. Records whose behaviour is not
// built yet carry only what the start-up, tick and shutdown walk over.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "audio/audio_buffer.h"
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

struct AudioSystem {
  std::atomic<uint8_t> active{1};  // 0: the tick and sub-tick return at once
  std::atomic<uint8_t> debug{0};   // enables the output tap
  int32_t voiceCount = 128;
  OutputTap tap;
};
AudioSystem* AudioSystem_Get();

// Collects the ids of sources that stopped; the tick turns them into
// ended-voice records.
class EndOfPlaybackTracker {
 public:
  void HandStopped(std::vector<int32_t>& ids);  // takes and clears `ids`
  std::vector<int32_t> TakeStopped();

 private:
  QZALMutex m_lock;
  std::vector<int32_t> m_stopped;
};
EndOfPlaybackTracker* EndOfPlaybackTracker_Get();

struct AudioAsset {};         // a sound, buffer sound, queue or stream
struct AudioNoise {           // a voice
  int32_t id = 0;
  int32_t soundId = 0;
  bool active = false;
  bool stopping = false;
  int32_t sourceSlot = 0;
};
struct AudioEmitter {
  bool active = false;
  std::vector<AudioNoise*> voices;
};
struct AudioListener {
  float position[3] = {};
  float velocity[3] = {};
  float at[3] = {0, 0, 1};
  float up[3] = {0, 1, 0};
};
struct AudioInput {};
struct QueueEvent {};
struct GainFader {};
struct StreamItem {};
struct StreamBufferQueue {};
struct CaptureRing {};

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
  std::vector<GainFader*> activeFaders;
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
