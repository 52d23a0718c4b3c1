// The voice API: choosing a voice for a new sound (reuse, growth, stealing by
// priority), playing, stopping, pausing and resuming, gain, pitch, listener
// mask, playback position and loop points for a sound or for one voice, and
// the queries. Ids below 400000 name sounds, the rest voices. Main thread only.
#pragma once

#include <cstdint>

#include "audio/voice.h"

AudioResult QZAL_AudioPlay(const AudioPlayParams* params, int32_t* voiceId);
AudioResult QZAL_AudioStop(int32_t id);
AudioResult QZAL_AudioStopAll(bool immediate);
AudioResult QZAL_AudioPause(int32_t id);
AudioResult QZAL_AudioResume(int32_t id);
AudioResult QZAL_AudioPauseAll();
AudioResult QZAL_AudioResumeAll();
AudioResult QZAL_AudioIsPlaying(int32_t id, int32_t* playing);
AudioResult QZAL_AudioIsPaused(int32_t id, int32_t* paused);
AudioResult QZAL_AudioExists(int32_t id, int32_t* exists);
AudioResult QZAL_AudioSetGain(int32_t id, float gain, int32_t milliseconds);
AudioResult QZAL_AudioGetGain(int32_t id, float* gain);
AudioResult QZAL_AudioSetPitch(int32_t id, float pitch);
AudioResult QZAL_AudioGetPitch(int32_t id, float* pitch);
AudioResult QZAL_AudioSetListenerMask(int32_t id, int32_t mask);
AudioResult QZAL_AudioGetListenerMask(int32_t id, uint32_t* mask);
AudioResult QZAL_AudioSetPlaybackPosition(int32_t id, float seconds);
AudioResult QZAL_AudioGetPlaybackPosition(int32_t id, float* seconds);
AudioResult QZAL_AudioGetDuration(int32_t id, float* seconds);
AudioResult QZAL_AudioGetGroupId(int32_t id, uint32_t* group);
AudioResult QZAL_AudioGetName(int32_t id, const char** name);
AudioResult QZAL_AudioGetIdFromVoice(int32_t voiceId, uint32_t* soundId);
AudioResult QZAL_LoopSetStart(int32_t id, double seconds);
AudioResult QZAL_LoopSetEnd(int32_t id, double seconds);
AudioResult QZAL_LoopGetStart(int32_t id, double* seconds);
AudioResult QZAL_LoopGetEnd(int32_t id, double* seconds);
AudioResult QZAL_LoopSetState(int32_t id, bool loop);
AudioResult QZAL_LoopGetState(int32_t id, uint8_t* loop);

struct QZAL_EndedVoice {
  int32_t voiceId;
  int32_t soundId;
  int32_t stopped;  // 1: stopped by a call or a reset, 0: played to its end
};
// The oldest ended voice, removed; code 8 when none ended.
AudioResult QZAL_AudioPopEndedVoice(QZAL_EndedVoice* out);

// ---- Internal ---------------------------------------------------------------
// The first active, not stopping voice with the id.
AudioNoise* Audio_FindVoice(int32_t voiceId);
// A voice for a new sound, or null (nothing to steal at that priority).
AudioNoise* Audio_GetSoundSourceToPlay(int32_t soundId, float priority);
// Stops a voice at once or with a fade; a fade that cannot run stops at once.
void Audio_StopSoundNoise(AudioNoise* voice, bool immediate);
// Clears active and stopping and takes the voice off its emitter.
void Audio_ReleaseVoice(AudioNoise* voice);
// Posts a message to the decoding task of a streamed voice.
void Audio_PostTaskMessage(const AudioNoise* voice, const struct TaskMessage& message);
// Pushes the effective gain of every active voice and the emitters' placement
// to the sources (the tick, once per frame).
void Audio_UpdateVoiceSources();
