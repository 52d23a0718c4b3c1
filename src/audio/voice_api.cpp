// Choosing, starting, stopping and controlling voices.
#include "audio/voice_api.h"

#include <cfloat>

#include "audio/audio_context.h"
#include "audio/decoding.h"
#include "audio/emitter.h"
#include "audio/source_ops.h"
#include "audio/sync_group.h"

namespace {

// These helpers pair a result code with its log text, so callers can return the call itself. The
// codes tell the caller what failed: InvalidHandle for a sound id, InvalidInstance for a voice id,
// Failed when the voice exists but its sound can't be found.
AudioResult NullArgument() { return QZAL_Fail(AudioResult_InvalidArgument, "A given parameter was nullptr\n"); }
AudioResult NoSound() { return QZAL_Fail(AudioResult_InvalidHandle, "Index did not map to an existing audio asset\n"); }
AudioResult NoVoice() { return QZAL_Fail(AudioResult_InvalidInstance, "Index did not map to an existing sound instance\n"); }
AudioResult LostSound() { return QZAL_Fail(AudioResult_Failed, "Sound instance did not map to a valid audio asset\n"); }
AudioResult QueueNoLoops() {
  return QZAL_Fail(AudioResult_InvalidHandle, "Audio queues do not support looping operations\n");
}

// Splits the one id space every call here shares. Anything below 400000 is looked up as a sound,
// negative numbers included, so -1 ends in NoSound where the sound is looked up.
bool IsVoiceId(int32_t id) { return id >= kVoiceIdBase; }
// The band runs from 200000 to 299999. The comparison is unsigned, so a sound id of -1 becomes a
// huge number and falls outside it.
bool InQueueBand(uint32_t soundId) { return soundId >= uint32_t(kQueueBase) && soundId < uint32_t(kStreamBase); }

std::vector<AudioNoise*>& Voices() { return QZAL_State().voices; }

// The first voice that is not stopping and plays the sound, active or not.
AudioNoise* FindQueueVoice(int32_t soundId) {
  for (AudioNoise* v : Voices())
    if (v && !v->stopping && v->soundId == uint32_t(soundId)) return v;
  return nullptr;
}

// The preset is the answer when the query writes nothing, so callers pick one that leads to the
// harmless branch: 0 is none of the playing states, -1 is no queued buffers.
int32_t SourceInt(const AudioNoise* v, int32_t parameter, int32_t preset, const char* label) {
  int32_t value = preset;
  GetSourcei(Voice_SourceId(v), parameter, &value);
  QZAL_CheckAL(label, __FILE__, "GetSourcei", __LINE__);
  return value;
}

// Paused and waiting sources count as playing: the voice still holds its source and can go on. An
// ended queue voice does not count, even if its source is still working through buffers, because
// the active flag is tested first.
bool NoiseIsPlaying(const AudioNoise* v) {
  if (!v->active) return false;
  const int32_t state = SourceInt(v, AL_SOURCE_STATE, 0, "Getting source state");
  return state == AL_PLAYING || state == AL_PAUSED || state == AL_WAITING;
}

// A source that is waiting can't show a pause in its state, so the state it will take afterwards
// is asked for as well.
bool NoiseIsPaused(const AudioNoise* v) {
  if (!v->active) return false;
  const int32_t state = SourceInt(v, AL_SOURCE_STATE, 0, "Getting source state");
  if (state == AL_PAUSED) return true;
  return state == AL_WAITING && SourceInt(v, AL_PENDING_STATE, 0, "Getting source pending state") == AL_PAUSED;
}

// A fading voice is left alone, so pausing never holds up a stop in progress. Both flags are
// tested here because QZAL_AudioPauseAll passes every voice in the list.
void PauseNoise(AudioNoise* v) {
  if (!v->active || v->stopping) return;
  SourcePause(Voice_SourceId(v));
  QZAL_CHECK_AL("Pausing source");
}

void ResumeNoise(AudioNoise* v) {
  if (!v->active || v->stopping) return;
  // The start mask goes to the context before SourcePlay, since it applies to the start that
  // follows; set afterwards, it would miss this one.
  AudioContext_SetStartListenerMask(int32_t(v->listenerMask));
  SourcePlay(Voice_SourceId(v));
  QZAL_CHECK_AL("Getting source state");
}

// Sends the computed gain rather than the voice's own gain field. Code that changes a gain calls
// this afterwards, or leaves it to the next Audio_UpdateVoiceSources.
void PushGain(AudioNoise* v) {
  if (!v->Controllable()) return;
  Sourcef(Voice_SourceId(v), AL_GAIN, v->GetEffectiveGain());
  QZAL_CHECK_AL("Setting source gain");
}

void PushPitch(AudioNoise* v) {
  if (!v->Controllable()) return;
  Sourcef(Voice_SourceId(v), AL_PITCH, v->GetEffectivePitch());
  QZAL_CHECK_AL("Setting source pitch");
}

void SetGainForNoiseImmediate(AudioNoise* v, float gain) {
  v->gain.SetTarget(gain, 0);
  PushGain(v);
}

// The sound's gain changes first, then its voices are pushed again, so the effective gain is
// worked out after the change. The voices' own gain fields stay as they were.
void SetGainForSoundImmediate(AudioAsset* a, int32_t soundId, float gain) {
  a->gain.SetTarget(gain, 0);
  for (AudioNoise* v : Voices())
    if (v && v->soundId == uint32_t(soundId)) PushGain(v);
}

// Runs `fn` on every active voice of a sound (`fn` may stop it).
template <typename Fn>
void ForVoicesOfSound(int32_t soundId, Fn fn) {
  for (AudioNoise* v : Voices())
    if (v && v->active && v->soundId == uint32_t(soundId)) fn(v);
}

// Starts a set-up voice; false when it could not start.
bool StartSoundNoise(AudioAsset* a, AudioNoise* v) {
  const uint32_t src = Voice_SourceId(v);
  bool started = false;
  if (a->isQueue) {
    const int32_t queued = SourceInt(v, AL_BUFFERS_QUEUED, 0, "Getting buffers queued");
    const int32_t processed = SourceInt(v, AL_BUFFERS_PROCESSED, 0, "Getting buffers processed");
    // Only buffers not yet played count. With 5 queued and 5 processed nothing is left and the
    // start fails; with 3 queued and 1 processed, 2 remain and the source plays.
    if (queued - processed > 0) {
      AudioContext_SetStartListenerMask(int32_t(v->listenerMask));
      SourcePlay(src);
      QZAL_CHECK_AL("Playing source");
      started = true;
    } else {
      QZAL_Log(kQZALLogError, "Error: Audio queue has no queued buffers\n");
    }
  } else if (a->DecodedByTask()) {
    AudioSystem* sys = AudioSystem_Get();
    // Without an audio system or its workers no task is made, and the start fails before the
    // source is touched.
    std::unique_ptr<DecodingTask> task = sys && sys->workers ? DecodingTask::Create(v, a) : nullptr;
    if (task) {
      // Ownership of the task passes to the workers here, before the source is played, so task
      // must not be used after this line.
      sys->workers->AddTask(std::move(task));
      AudioContext_SetStartListenerMask(int32_t(v->listenerMask));
      SourcePlay(src);
      QZAL_CHECK_AL("Playing source");
      started = true;
    } else {
      QZAL_Log(kQZALLogError, "Error: No decoder is available for %s\n", a->name.c_str());
    }
  } else if (a->deviceBuffer > 0) {
    BufferSetName(uint32_t(a->deviceBuffer), a->name.c_str());
    QZAL_CHECK_AL("Setting source buffer name");
    SourcePlay(src);
    QZAL_CHECK_AL("Playing source");
    started = true;
  }
  if (started) {
    // Remembered on the voice because later steps depend on it: stopping and seeking send task
    // messages only to streamed voices, and stealing treats them differently.
    v->streamed = a->DecodedByTask() ? 1 : 0;
    v->active = 1;
  } else if (v->emitter) {
    // Audio_UpdateVoiceSources moves the source of every voice in an active emitter's list without
    // testing whether the voice is active, so one that failed to start must leave that list.
    AudioEmitter_RemoveVoice(v->emitter, v);
  }
  return started;
}

}  // namespace

// ---- Internal ------------------------------------------------------------------

void Audio_PostTaskMessage(const AudioNoise* v, const TaskMessage& message) {
  // Messages are addressed by voice id, not by slot, because a slot's voice object is reused for
  // later sounds. Without workers the message is dropped.
  AudioSystem* sys = AudioSystem_Get();
  if (sys && sys->workers) sys->workers->PostMessage(v->id, message);
}

// Hands out one record per call, so a caller repeats it until NoData. The output is written only
// when the result is Ok.
AudioResult QZAL_AudioPopEndedVoice(QZAL_EndedVoice* out) {
  if (!out) return NullArgument();
  EndOfPlaybackTracker* t = EndOfPlaybackTracker_Get();
  EndOfPlaybackTracker::Record r;
  // Nothing ended is an answer, not a failure: the last-error text stays.
  if (!t || !t->PopEnded(&r)) return AudioResult_NoData;
  *out = {int32_t(r.voiceId), int32_t(r.soundId), int32_t(r.stopped)};
  return AudioResult_Ok;
}

// A voice that is fading out is no longer found, so its id stops working for the caller as soon as
// the stop is requested, although the source may still be heard.
AudioNoise* Audio_FindVoice(int32_t voiceId) {
  for (AudioNoise* v : Voices())
    if (v && v->active && !v->stopping && v->id == uint32_t(voiceId)) return v;
  return nullptr;
}

// Clearing both flags is what makes the slot free for Audio_GetSoundSourceToPlay. The object stays
// in the list with its source slot; it is neither deleted nor moved.
void Audio_ReleaseVoice(AudioNoise* v) {
  v->active = 0;
  v->stopping = 0;
  if (v->emitter) AudioEmitter_RemoveVoice(v->emitter, v);
  v->emitter = nullptr;
}

// Ends a voice at once or with a fade. An inactive voice has nothing to stop, except a queue's,
// whose source may still be playing buffers. A voice already fading reacts only to an immediate
// stop.
void Audio_StopSoundNoise(AudioNoise* v, bool immediate) {
  if (!v->active && !InQueueBand(v->soundId)) return;
  if (v->stopping && !immediate) return;
  const uint32_t src = Voice_SourceId(v);
  // Runs once per voice, at the first stop request; cutting a fade short must not mark or message
  // again. Queue voices are skipped for the tracker because QZAL_AudioPlay never registers them.
  if (!v->stopping && v->active) {
    if (!InQueueBand(v->soundId))
      if (EndOfPlaybackTracker* t = EndOfPlaybackTracker_Get()) t->MarkStopped(v->sourceSlot);
    if (v->streamed) Audio_PostTaskMessage(v, TaskMessage{kMessageStop, 0, 0.0});
  }
  if (immediate) {
    SourceStop(src);
    QZAL_CHECK_AL("Stopping source");
    // Handed on at once: a new voice on this source must not meet the old stop.
    EndOfPlaybackTracker_TakeContextStops();
    Audio_ReleaseVoice(v);
    return;
  }
  // A source that no longer plays reports nothing: it has stopped already.
  uint8_t stoppedAtOnce = 1;
  SourceFadeStop(src, &stoppedAtOnce);
  QZAL_CHECK_AL("Fading source");
  if (stoppedAtOnce) {
    EndOfPlaybackTracker_TakeContextStops();
    Audio_ReleaseVoice(v);
  } else {
    // The voice stays active while it fades, so its slot isn't taken as free. The lowest priority
    // lets nearly any new request steal it.
    v->stopping = 1;
    v->priority = kFadingPriority;
  }
}

// Looks for a voice in a fixed order: the queue's own voice, a free one, a new one while sources
// remain, then a stolen one. Null means the sound is unknown, its queue is already playing, or no
// voice may be stolen.
AudioNoise* Audio_GetSoundSourceToPlay(int32_t soundId, float priority) {
  const AudioAsset* a = Audio_FindSound(soundId);
  if (!a) return nullptr;
  const bool streamed = a->DecodedByTask();
  if (a->isQueue) {
    // A queue must get its earlier voice back because that voice's source holds the queued
    // buffers; another source would have none of them.
    if (AudioNoise* v = FindQueueVoice(soundId)) {
      if (!NoiseIsPlaying(v)) return v;
      QZAL_Log(kQZALLogError, "Error: Can only play one instance of each audio queue\n");
      return nullptr;
    }
  }
  auto& voices = Voices();
  for (AudioNoise* v : voices) {
    // A queue's source keeps playing what is queued after its voice ended.
    if (InQueueBand(v->soundId) && SourceInt(v, AL_BUFFERS_QUEUED, -1, "Getting buffers queued") > 0) continue;
    if (!v->active && !v->stopping) return v;
  }
  const QZALState& st = QZAL_State();
  // Each voice owns the source at its own list position, so the list never outgrows the source
  // ids. With 3 voices and 8 sources, the new voice gets slot 3. The slot is set before push_back,
  // while the size still equals the new index.
  if (voices.size() < st.sourceIds.size()) {
    auto* v = new AudioNoise;
    v->Init();
    v->sourceSlot = int32_t(voices.size());
    voices.push_back(v);
    return v;
  }
  AudioNoise* victim = nullptr;
  for (AudioNoise* v : voices) {
    // Only a strictly lower priority can be stolen. For a request of 5 against voices of 5, 3, 1
    // and 1, the first voice with 1 is chosen. A voice of equal priority keeps its source.
    if (!(v->priority < priority)) continue;
    // A streamed voice may be taken only by a sound that is itself decoded while playing.
    if (v->streamed && !streamed) continue;
    if (!victim || v->priority < victim->priority) victim = v;
  }
  // The stop must be immediate: the caller sets up the returned voice straight away, so it has to
  // be released and its old stop collected by then.
  if (victim) Audio_StopSoundNoise(victim, true);
  return victim;
}

// Carries gain changes over time to the sources: a gain set with a duration is pushed nowhere
// else, so fades advance only while this is called regularly. Position and velocity go to all
// voices on active emitters, including fading ones.
void Audio_UpdateVoiceSources() {
  for (AudioNoise* v : Voices())
    if (v && v->active && !v->stopping) PushGain(v);
  for (AudioEmitter* e : QZAL_State().emitters) {
    if (!e || !e->active) continue;
    for (AudioNoise* v : e->voices) {
      if (!v) continue;
      const uint32_t src = Voice_SourceId(v);
      Source3f(src, AL_POSITION, e->position[0], e->position[1], e->position[2]);
      QZAL_CHECK_AL("Setting source position");
      Source3f(src, AL_VELOCITY, e->velocity[0], e->velocity[1], e->velocity[2]);
      QZAL_CHECK_AL("Setting source velocity");
    }
  }
}

// ---- Playing and stopping -----------------------------------------------------------

AudioResult QZAL_AudioPlay(const AudioPlayParams* params, int32_t* voiceId) {
  if (!params || !voiceId) return NullArgument();
  *voiceId = -1;
  VoicePlayRequest request;
  request.FromParams(*params);
  if (request.Check()) return AudioResult_Ok;
  AudioNoise* v = Audio_GetSoundSourceToPlay(request.soundId, request.priority);
  if (!v) return AudioResult_Ok;
  // The voice may have belonged to another queue. That queue's pointer is cleared before Begin
  // sets the voice up for the new sound, or it would go on pointing at a voice that plays
  // something else.
  if (InQueueBand(v->soundId) && v->soundId != uint32_t(request.soundId)) {
    AudioAsset* previous = Audio_FindSound(int32_t(v->soundId));
    if (previous && previous->isQueue && previous->queueVoice == v) previous->queueVoice = nullptr;
  }
  v->Begin(request);
  if (!StartSoundNoise(request.asset, v)) return AudioResult_Ok;
  // Recorded only after a successful start, so a failed one leaves no tracker entry and no queue
  // pointer behind.
  if (request.asset->isQueue) request.asset->queueVoice = v;
  else if (EndOfPlaybackTracker* t = EndOfPlaybackTracker_Get()) t->Register(v->sourceSlot, v->id, v->soundId);
  *voiceId = int32_t(v->id);
  return AudioResult_Ok;
}

// An id that matches nothing is not an error, so stopping a voice that has already ended returns
// Ok. These stops are never immediate; the source may fade.
AudioResult QZAL_AudioStop(int32_t id) {
  if (!IsVoiceId(id)) {
    // Not only active voices: a queue's voice is stopped even when it ended.
    for (AudioNoise* v : Voices())
      if (v && v->soundId == uint32_t(id)) Audio_StopSoundNoise(v, false);
  } else if (AudioNoise* v = Audio_FindVoice(id)) {
    Audio_StopSoundNoise(v, false);
  }
  return AudioResult_Ok;
}

// With immediate set, voices already fading are cut off too; without it they finish their fade.
AudioResult QZAL_AudioStopAll(bool immediate) {
  for (AudioNoise* v : Voices())
    if (v) Audio_StopSoundNoise(v, immediate);
  return AudioResult_Ok;
}

// A known sound with no active voices still returns Ok, while a voice id that has ended or is
// fading returns NoVoice.
AudioResult QZAL_AudioPause(int32_t id) {
  if (!IsVoiceId(id)) {
    if (!Audio_FindSound(id)) return NoSound();
    ForVoicesOfSound(id, PauseNoise);
    return AudioResult_Ok;
  }
  AudioNoise* v = Audio_FindVoice(id);
  if (!v) return NoVoice();
  PauseNoise(v);
  return AudioResult_Ok;
}

AudioResult QZAL_AudioResume(int32_t id) {
  if (!IsVoiceId(id)) {
    if (!Audio_FindSound(id)) return NoSound();
    ForVoicesOfSound(id, ResumeNoise);
    return AudioResult_Ok;
  }
  AudioNoise* v = Audio_FindVoice(id);
  if (!v) return NoVoice();
  ResumeNoise(v);
  return AudioResult_Ok;
}

AudioResult QZAL_AudioPauseAll() {
  SyncGroup_PauseAll();
  for (AudioNoise* v : Voices())
    if (v) PauseNoise(v);
  return AudioResult_Ok;
}

AudioResult QZAL_AudioResumeAll() {
  SyncGroup_ResumeAll();
  for (AudioNoise* v : Voices())
    if (v) ResumeNoise(v);
  return AudioResult_Ok;
}

// ---- Queries -------------------------------------------------------------------------

AudioResult QZAL_AudioIsPlaying(int32_t id, int32_t* playing) {
  if (!playing) return NullArgument();
  *playing = 0;
  if (IsVoiceId(id)) {
    const AudioNoise* v = Audio_FindVoice(id);
    *playing = v && NoiseIsPlaying(v) ? 1 : 0;
    return AudioResult_Ok;
  }
  if (!Audio_FindSound(id)) return NoSound();
  for (const AudioNoise* v : Voices())
    if (v && !v->stopping && v->soundId == uint32_t(id) && NoiseIsPlaying(v)) *playing = 1;
  return AudioResult_Ok;
}

AudioResult QZAL_AudioIsPaused(int32_t id, int32_t* paused) {
  if (!paused) return NullArgument();
  if (IsVoiceId(id)) {
    const AudioNoise* v = Audio_FindVoice(id);
    if (!v) return NoVoice();
    *paused = NoiseIsPaused(v) ? 1 : 0;
    return AudioResult_Ok;
  }
  if (!Audio_FindSound(id)) return NoSound();
  *paused = 0;
  for (const AudioNoise* v : Voices())
    if (v && !v->stopping && v->soundId == uint32_t(id) && NoiseIsPaused(v)) *paused = 1;
  return AudioResult_Ok;
}

// For a voice, existing means it is still playing, paused or waiting; for a sound, only that its
// record is found.
AudioResult QZAL_AudioExists(int32_t id, int32_t* exists) {
  if (!exists) return NullArgument();
  if (IsVoiceId(id)) {
    const AudioNoise* v = Audio_FindVoice(id);
    *exists = v && NoiseIsPlaying(v) ? 1 : 0;
  } else {
    *exists = Audio_FindSound(id) ? 1 : 0;
  }
  return AudioResult_Ok;
}

// ---- Gain, pitch and listener mask ------------------------------------------------------

AudioResult QZAL_AudioSetGain(int32_t id, float gain, int32_t ms) {
  // Written as a negated test so that NaN is caught along with negatives: both become 0.
  if (!(gain >= 0.0f)) gain = 0.0f;
  if (!IsVoiceId(id)) {
    AudioAsset* a = Audio_FindSound(id);
    if (!a) return NoSound();
    // With a duration only the target is set, and Audio_UpdateVoiceSources sends the changing
    // value; with 0 the sources are updated right here.
    if (ms != 0) a->gain.SetTarget(gain, ms);
    else SetGainForSoundImmediate(a, id, gain);
    return AudioResult_Ok;
  }
  AudioNoise* v = Audio_FindVoice(id);
  if (!v) return NoVoice();
  if (ms != 0) v->gain.SetTarget(gain, ms);
  else SetGainForNoiseImmediate(v, gain);
  return AudioResult_Ok;
}

// Returns the gain held by the sound or voice itself, not the effective gain that PushGain sends
// to the source.
AudioResult QZAL_AudioGetGain(int32_t id, float* gain) {
  if (!gain) return NullArgument();
  if (!IsVoiceId(id)) {
    const AudioAsset* a = Audio_FindSound(id);
    if (!a) return NoSound();
    *gain = a->gain.Get();
    return AudioResult_Ok;
  }
  const AudioNoise* v = Audio_FindVoice(id);
  if (!v) return NoVoice();
  *gain = v->gain.Get();
  return AudioResult_Ok;
}

AudioResult QZAL_AudioSetPitch(int32_t id, float pitch) {
  // Zero, negative numbers and NaN become the smallest normal positive float, so a stored pitch is
  // always above zero. The source's own limits are not applied here, so QZAL_AudioGetPitch can
  // return a value the source never gets.
  if (!(pitch >= FLT_MIN)) pitch = FLT_MIN;
  if (!IsVoiceId(id)) {
    AudioAsset* a = Audio_FindSound(id);
    if (!a) return NoSound();
    a->pitch = pitch;
    for (AudioNoise* v : Voices())
      if (v && v->soundId == uint32_t(id)) PushPitch(v);
    return AudioResult_Ok;
  }
  AudioNoise* v = Audio_FindVoice(id);
  if (!v) return NoVoice();
  v->pitch = pitch;
  PushPitch(v);
  return AudioResult_Ok;
}

AudioResult QZAL_AudioGetPitch(int32_t id, float* pitch) {
  if (!pitch) return NullArgument();
  if (!IsVoiceId(id)) {
    const AudioAsset* a = Audio_FindSound(id);
    if (!a) return NoSound();
    *pitch = a->pitch;
    return AudioResult_Ok;
  }
  const AudioNoise* v = Audio_FindVoice(id);
  if (!v) return NoVoice();
  *pitch = v->pitch;
  return AudioResult_Ok;
}

AudioResult QZAL_AudioSetListenerMask(int32_t id, int32_t mask) {
  AudioNoise* v = IsVoiceId(id) ? Audio_FindVoice(id) : nullptr;
  if (!v) return NoVoice();
  // Kept on the voice as well as sent to the source, because ResumeNoise reads it again for the
  // start mask.
  v->listenerMask = uint32_t(mask);
  SourceListenerMask(Voice_SourceId(v), uint32_t(mask));
  QZAL_CHECK_AL("Setting source listener mask");
  return AudioResult_Ok;
}

AudioResult QZAL_AudioGetListenerMask(int32_t id, uint32_t* mask) {
  if (!mask) return NullArgument();
  if (!IsVoiceId(id)) return AudioResult_Ok;
  const AudioNoise* v = Audio_FindVoice(id);
  if (!v) return NoVoice();
  *mask = v->listenerMask;
  return AudioResult_Ok;
}

// ---- Playback position -------------------------------------------------------------------

AudioResult QZAL_AudioSetPlaybackPosition(int32_t id, float seconds) {
  if (!(seconds >= 0.0f)) seconds = 0.0f;
  if (!IsVoiceId(id)) {
    AudioAsset* a = Audio_FindSound(id);
    if (!a) return NoSound();
    if (a->isQueue) return QZAL_Fail(AudioResult_InvalidHandle, "Audio queues do not support seek operations\n");
    // The position must lie strictly before the end: with a duration of 10 s, 9.5 is accepted and
    // 10 refused. A sound whose duration is 0 refuses every position.
    if (!(a->format.duration > double(seconds)))
      return QZAL_Fail(AudioResult_InvalidValue, "Audio playback position cannot be greater than its duration\n");
    // Changes the sound's own start position only; voices already playing it are not moved.
    a->startPosition = seconds;
    return AudioResult_Ok;
  }
  AudioNoise* v = Audio_FindVoice(id);
  if (!v) return NoVoice();
  // Stored for QZAL_AudioGetPlaybackPosition, which reports this value while the source is still
  // waiting.
  v->startOffset = seconds;
  // A streamed voice can't be moved on the source alone: the decoding task must continue from the
  // new position, so the stream is restarted and a seek message sent. Other voices just get a new
  // offset.
  if (v->streamed) {
    SourceRestartStream(Voice_SourceId(v));
    QZAL_CHECK_AL("Invalidating source buffers");
    Audio_PostTaskMessage(v, TaskMessage::At(kMessageSeek, seconds));
  } else {
    Sourcef(Voice_SourceId(v), AL_SEC_OFFSET, seconds);
    QZAL_CHECK_AL("Setting source offset");
  }
  return AudioResult_Ok;
}

// For an ordinary sound this is its start position, not that of any voice. A queue id reads the
// queue's voice instead, even one that has ended.
AudioResult QZAL_AudioGetPlaybackPosition(int32_t id, float* seconds) {
  if (!seconds) return NullArgument();
  const AudioNoise* v = nullptr;
  if (IsVoiceId(id)) {
    v = Audio_FindVoice(id);
  } else {
    const AudioAsset* a = Audio_FindSound(id);
    if (!a) return NoSound();
    if (!a->isQueue) {
      *seconds = a->startPosition;
      return AudioResult_Ok;
    }
    v = FindQueueVoice(id);
  }
  if (!v) return NoVoice();
  // While the source waits, its offset is not used; the requested start is reported instead. A
  // voice started at 2.5 s reports 2.5, and one with -1 reports its sound's start position.
  if (SourceInt(v, AL_SOURCE_STATE, 0, "Getting source state") != AL_WAITING) {
    float offset = 0.0f;
    GetSourcef(Voice_SourceId(v), AL_SEC_OFFSET, &offset);
    QZAL_CHECK_AL("Getting source offset");
    *seconds = offset;
  } else if (v->startOffset != -1.0f) {
    *seconds = v->startOffset;
  } else {
    const AudioAsset* a = Audio_FindSound(int32_t(v->soundId));
    *seconds = a ? a->startPosition : 0.0f;
  }
  return AudioResult_Ok;
}

// ---- Sound properties ------------------------------------------------------------------------

namespace {
// The asset an id names: the sound itself, or the sound of a voice.
AudioResult AssetOf(int32_t id, const AudioAsset** out) {
  // Callers test the result with a plain if, so this relies on Ok being zero and failures being
  // nonzero.
  if (!IsVoiceId(id)) {
    *out = Audio_FindSound(id);
    return *out ? AudioResult_Ok : NoSound();
  }
  const AudioNoise* v = Audio_FindVoice(id);
  if (!v) return NoVoice();
  *out = Audio_FindSound(int32_t(v->soundId));
  return *out ? AudioResult_Ok : LostSound();
}
}  // namespace

AudioResult QZAL_AudioGetDuration(int32_t id, float* seconds) {
  if (!seconds) return NullArgument();
  const AudioAsset* a = nullptr;
  if (AudioResult r = AssetOf(id, &a)) return r;
  *seconds = float(a->format.duration);
  return AudioResult_Ok;
}

AudioResult QZAL_AudioGetGroupId(int32_t id, uint32_t* group) {
  if (!group) return NullArgument();
  const AudioAsset* a = nullptr;
  if (AudioResult r = AssetOf(id, &a)) return r;
  *group = a->groupId;
  return AudioResult_Ok;
}

AudioResult QZAL_AudioGetName(int32_t id, const char** name) {
  if (!name) return NullArgument();
  const AudioAsset* a = nullptr;
  if (AudioResult r = AssetOf(id, &a)) return r;
  // The voice lookup can't return null here, since AssetOf has just found the same id.
  const int32_t soundId = IsVoiceId(id) ? int32_t(Audio_FindVoice(id)->soundId) : id;
  const auto& names = QZAL_State().assetNames;
  *name = nullptr;
  // A negative id turns into a huge size_t and fails the size test, which must come before the
  // indexing. A sound without a name gives null with Ok. The returned text belongs to the name
  // list, so it is valid only while that entry stays unchanged.
  if (soundId < kBufferSoundBase && size_t(soundId) < names.size() && !names[size_t(soundId)].empty())
    *name = names[size_t(soundId)].c_str();
  return AudioResult_Ok;
}

AudioResult QZAL_AudioGetIdFromVoice(int32_t voiceId, uint32_t* soundId) {
  if (!soundId) return NullArgument();
  const AudioNoise* v = Audio_FindVoice(voiceId);
  if (!v) return NoVoice();
  *soundId = v->soundId;
  return AudioResult_Ok;
}

// ---- Loop points -------------------------------------------------------------------------------

namespace {
AudioResult SetLoopPoint(int32_t id, double seconds, bool start) {
  if (!IsVoiceId(id)) {
    AudioAsset* a = Audio_FindSound(id);
    if (!a) return NoSound();
    if (a->isQueue) return QueueNoLoops();
    // The sound's loop points are clipped against its duration, so a sound without one is refused.
    if (!(a->format.duration > 0.0)) return QZAL_Fail(AudioResult_Failed, "Audio asset did not have a valid duration\n");
    if (start) AudioAsset_SetLoopStart(a, seconds);
    else AudioAsset_SetLoopEnd(a, seconds);
    // The voices receive the value now stored in the sound, after clipping, not the caller's
    // number. With a duration of 8 s, a requested end of 12 s therefore never reaches a voice
    // unclipped. Inactive voices of the sound are included.
    for (AudioNoise* v : Voices()) {
      if (!v || v->soundId != uint32_t(id)) continue;
      if (start) SetLoopStart(v, a->loopStart);
      else SetLoopEnd(v, a->loopEnd);
    }
    return AudioResult_Ok;
  }
  AudioNoise* v = Audio_FindVoice(id);
  if (!v) return NoVoice();
  if (InQueueBand(v->soundId)) return QueueNoLoops();
  // A voice id changes that voice alone; the sound and its other voices keep their loop points.
  if (start) SetLoopStart(v, seconds);
  else SetLoopEnd(v, seconds);
  return AudioResult_Ok;
}

AudioResult GetLoopPoint(int32_t id, double* seconds, bool start) {
  if (!seconds) return NullArgument();
  if (!IsVoiceId(id)) {
    const AudioAsset* a = Audio_FindSound(id);
    if (!a) return NoSound();
    *seconds = start ? a->loopStart : a->loopEnd;
    return AudioResult_Ok;
  }
  const AudioNoise* v = Audio_FindVoice(id);
  if (!v) return NoVoice();
  *seconds = start ? v->GetLoopStart() : v->GetLoopEnd();
  return AudioResult_Ok;
}
}  // namespace

AudioResult QZAL_LoopSetStart(int32_t id, double seconds) { return SetLoopPoint(id, seconds, true); }
AudioResult QZAL_LoopSetEnd(int32_t id, double seconds) { return SetLoopPoint(id, seconds, false); }
AudioResult QZAL_LoopGetStart(int32_t id, double* seconds) { return GetLoopPoint(id, seconds, true); }
AudioResult QZAL_LoopGetEnd(int32_t id, double* seconds) { return GetLoopPoint(id, seconds, false); }

AudioResult QZAL_LoopSetState(int32_t id, bool loop) {
  // Only voices have a loop state that can be set, so a sound id is answered with NoVoice.
  AudioNoise* v = IsVoiceId(id) ? Audio_FindVoice(id) : nullptr;
  if (!v) return NoVoice();
  if (InQueueBand(v->soundId)) return QueueNoLoops();
  SetLoopState(v, loop);
  return AudioResult_Ok;
}

AudioResult QZAL_LoopGetState(int32_t id, uint8_t* loop) {
  if (!loop) return NullArgument();
  const AudioNoise* v = IsVoiceId(id) ? Audio_FindVoice(id) : nullptr;
  if (!v) return NoVoice();
  *loop = v->GetLoopState() ? 1 : 0;
  return AudioResult_Ok;
}
