// Helpers shared by the audio tests: a sound buffer played from its start on
// the current context, as a play request leaves a source.
#pragma once

#include <gtest/gtest.h>

#include "audio/audio_context.h"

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
