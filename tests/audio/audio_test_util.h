// Helpers shared by the audio tests: a sound buffer played from its start on
// the current context, as a play request leaves a source.
#pragma once

#include <gtest/gtest.h>

#include "audio/audio_context.h"
#include "audio/audio_records.h"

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
