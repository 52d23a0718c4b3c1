// Helpers shared by the audio tests: a sound buffer played from its start on
// the current context (as a play request leaves a source), in-memory assets,
// and a fixture with the library started on a test sink.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/audio_context.h"
#include "audio/audio_records.h"
#include "audio/mixer.h"
#include "audio/output_device.h"
#include "audio/qzal.h"
#include "audio/voice_api.h"
#include "platform/audio_device/audio_device.h"

// Nanoseconds at which the null device has `blocks` blocks of 1600 frames at
// 48 kHz due: its pacing moves its reference by whole microseconds per block.
inline int64_t BlocksDue(int64_t start, int blocks) { return start + int64_t(blocks) * 33333000 + 333334; }

// Waits for the device thread's progress (no time limit of its own: a stall
// is a fault that the test run's time-out reports).
inline void WaitForPacing(ALCdevice_null* d) {
  while (!d->paced.load()) std::this_thread::yield();
}
inline void WaitForBlocks(ALCdevice_null* d, int64_t n) {
  while (d->blocksMixed.load() < n) std::this_thread::yield();
}

inline ALsource* PlayTestSound(int32_t format, const void* data, int32_t bytes, int32_t rate, bool direct = true) {
  AudioContext* ctx = AudioContext_GetCurrent();
  uint32_t b = 0, s = 0;
  GenBuffers(1, &b);
  BufferData(b, format, data, bytes, rate);
  EXPECT_EQ(AL_GetError(), AL_NO_ERROR);
  GenSources(1, &s);
  QZALLockGuard g(ctx->lock);
  ALsource* src = ctx->FindSource(s);
  src->currentBuffer = ctx->FindBuffer(b);
  src->type = AL_STATIC;
  src->loopEnd = src->currentBuffer->length;  // as AL_BUFFER sets it
  src->direct = direct ? 1 : 0;
  src->state = AL_WAITING;
  src->pendingState = AL_PLAYING;
  src->firstMix = 1;
  return src;
}

inline uint32_t SourceState(ALsource* s) {
  QZALLockGuard g(AudioContext_GetCurrent()->lock);
  return s->state;
}

// A sound of the asset table holding `data` in a device buffer (the library
// must be started); returns its sound id.
inline int32_t AddTestAsset(const char* name, int32_t format, const void* data, int32_t bytes, int32_t rate,
                            uint32_t group = 0) {
  uint32_t b = 0;
  GenBuffers(1, &b);
  BufferData(b, format, data, bytes, rate);
  EXPECT_EQ(AL_GetError(), AL_NO_ERROR);
  auto* a = new AudioAsset;
  a->name = name;
  a->deviceBuffer = int32_t(b);
  a->groupId = group;
  const int frameBytes = FormatChannels(format) * FormatBytesPerSample(format);
  a->format.duration = double(bytes / frameBytes) / double(rate);
  a->format.sampleRate = uint32_t(rate);
  a->format.channels = FormatChannels(format);
  QZALState& st = QZAL_State();
  st.assets.push_back(a);
  st.assetNames.emplace_back(name);
  return int32_t(st.assets.size() - 1);
}

// The library started on a stereo float test sink (mixing only when a test
// renders), on a fake clock, with the log captured.
class AudioLibrary : public ::testing::Test {
 protected:
  static inline std::vector<std::pair<int, std::string>> log;
  static inline std::atomic<int64_t> now{0};
  static int64_t FakeNow() { return now.load(); }
  static void CaptureLog(int level, const char* text) { log.emplace_back(level, text); }
  static ALCdevice_struct* MakeSink() { return new ALCdevice_testsink(AL_FORMAT_STEREO_FLOAT32, 2, 4, 48000); }

  void SetUp() override {
    OutputDevice_SetFactory(MakeSink);
    Mixer_SetFakeClock(FakeNow);
    Mixer_ResetTiming();
    now = 1000000000;
    QZAL_LoggingFunctions t = {CaptureLog};
    QZAL_SetLoggingFunction(&t);
    QZAL_State().listenerMask = 1;
    QZAL_State().falloffModel = 0;
    QZAL_Init();
    log.clear();
    AL_GetError();
  }
  void TearDown() override {
    QZAL_Quit();
    OutputDevice_SetFactory(nullptr);
    Mixer_SetFakeClock(nullptr);
    Mixer_ResetTiming();
    QZAL_SetLoggingFunction(nullptr);
  }
  ALCdevice_testsink* Sink() { return static_cast<ALCdevice_testsink*>(AudioContext_GetCurrent()->GetDevice()); }
  std::vector<float> Render(uint32_t frames) {
    std::vector<uint8_t> raw = Sink()->Render(frames);
    std::vector<float> out(raw.size() / 4);
    memcpy(out.data(), raw.data(), raw.size());
    return out;
  }
  ALsource* SourceOf(int32_t voiceId) {
    for (AudioNoise* v : QZAL_State().voices)
      if (v && int32_t(v->id) == voiceId) return AudioContext_GetCurrent()->FindSource(Voice_SourceId(v));
    return nullptr;
  }
  AudioNoise* VoiceRecord(int32_t voiceId) {
    for (AudioNoise* v : QZAL_State().voices)
      if (v && int32_t(v->id) == voiceId) return v;
    return nullptr;
  }
  int32_t Play(int32_t sound, double priority = 0, bool loop = false, int32_t emitter = -1) {
    AudioPlayParams p;
    p.sound = sound;
    p.priority = priority;
    p.loop = loop;
    if (emitter >= 0) {
      p.kind = 2;
      p.emitter = emitter;
    }
    int32_t id = -2;
    EXPECT_EQ(QZAL_AudioPlay(&p, &id), AudioResult_Ok);
    return id;
  }
  bool Logged(const std::string& text) {
    for (const auto& [level, line] : log)
      if (line == text) return true;
    return false;
  }
};
