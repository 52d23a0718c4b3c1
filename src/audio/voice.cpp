// Voice setup, loop points and the effective gain and pitch of a voice.
#include "audio/voice.h"

#include <cmath>

#include "audio/audio_context.h"
#include "audio/audio_group.h"
#include "audio/bus_registry.h"
#include "audio/decoding.h"
#include "audio/voice_api.h"
#include "audio/emitter.h"
#include "audio/source_ops.h"

namespace {

// The device-layer check after a call made while configuring a source.
#define CONFIGURE_CHECK(label) QZAL_CheckAL(label, __FILE__, "ConfigureSource", __LINE__)

// Gains arrive as doubles from scripts: anything not at least 0 (NaN too) is 0.
float SanitizedGain(double g) { return g >= 0.0 ? float(g) : 0.0f; }

// A missing asset counts as 0 seconds; a negative duration, which stands for one not yet known, is
// passed on as it is.
double SoundDuration(const AudioAsset* a) { return a ? a->format.duration : 0.0; }

void SetSourcePlacement(uint32_t source, float maxDistance, int relative, const float position[3],
                        const float velocity[3]) {
  Sourcef(source, AL_MAX_DISTANCE, maxDistance);
  CONFIGURE_CHECK("Setting source max distance");
  Sourcei(source, AL_SOURCE_RELATIVE, relative);
  CONFIGURE_CHECK("Setting source relativity");
  Source3f(source, AL_POSITION, position[0], position[1], position[2]);
  CONFIGURE_CHECK("Setting source position");
  Source3f(source, AL_VELOCITY, velocity[0], velocity[1], velocity[2]);
  CONFIGURE_CHECK("Setting source velocity");
}

void SetSourceFalloff(uint32_t source, float reference, float rolloff) {
  Sourcef(source, AL_REFERENCE_DISTANCE, reference);
  CONFIGURE_CHECK("Setting source reference distance");
  Sourcef(source, AL_ROLLOFF_FACTOR, rolloff);
  CONFIGURE_CHECK("Setting source rolloff factor");
  Sourcei(source, AL_DISTANCE_MODEL, Audio_DistanceModelFor(QZAL_State().falloffModel));
  CONFIGURE_CHECK("Setting source distance model");
}

}  // namespace

// ---- Lookups ---------------------------------------------------------------

AudioAsset* Audio_FindSound(int32_t id) {
  // The hundred-thousands of an id choose the table and the rest is the slot: 42 is entry 42 of
  // assets, 200003 is entry 3 of queues. Ids from kVoiceIdBase up belong to voices and find no
  // sound.
  if (id < 0 || id >= kVoiceIdBase) return nullptr;
  QZALState& st = QZAL_State();
  const std::vector<AudioAsset*>* table = &st.assets;
  switch (id / 100000) {
    case 1: table = &st.bufferSounds; break;
    case 2: table = &st.queues; break;
    case 3: table = &st.streams; break;
    default: break;
  }
  const size_t slot = size_t(id % 100000);
  return slot < table->size() ? (*table)[slot] : nullptr;
}

// Returns inactive emitters too, which lets Check report a missing emitter and an inactive one
// differently. Audio_FindEmitter is the variant for callers that need an active one.
AudioEmitter* Audio_EmitterSlot(int32_t index) {
  const auto& list = QZAL_State().emitters;
  return index >= 0 && size_t(index) < list.size() ? list[size_t(index)] : nullptr;
}

AudioEmitter* Audio_FindEmitter(int32_t index) {
  AudioEmitter* e = Audio_EmitterSlot(index);
  return e && e->active ? e : nullptr;
}

AudioGroup* Audio_FindGroup(uint32_t id) { return AudioGroupRegistry_Get().Find(id); }

bool Audio_GroupIsLoaded(uint32_t id) { return AudioGroupRegistry_Get().IsLoaded(id); }

int32_t Audio_DistanceModelFor(int32_t model) {
  if (model == 0) return 0;
  // The models map onto consecutive device constants, so 1 is AL_INVERSE_DISTANCE and 3 is that
  // plus 2, which in OpenAL is the linear model.
  if (model >= 1 && model <= 8) return AL_INVERSE_DISTANCE + (model - 1);
  QZAL_Log(kQZALLogError, "Audio falloff is an unknown model\n");
  return -1;
}

// Gives 0 for a voice without a source, such as one fresh from Init, whose slot is -1.
uint32_t Voice_SourceId(const AudioNoise* v) {
  const auto& ids = QZAL_State().sourceIds;
  return v->sourceSlot >= 0 && size_t(v->sourceSlot) < ids.size() ? ids[size_t(v->sourceSlot)] : 0;
}

uint32_t Voice_TakeNextId() {
  int32_t& next = QZAL_State().nextVoiceId;
  const int32_t id = next;
  // The largest int32 is still handed out, but the counter then restarts at kFirstVoiceId, because
  // adding 1 would overflow a signed integer.
  next = id == 0x7FFFFFFF ? kFirstVoiceId : id + 1;
  return uint32_t(id);
}

// ---- Play requests -----------------------------------------------------------

void VoicePlayRequest::SetSound(int32_t sound, int32_t index, double prio, bool looping) {
  soundId = sound;
  asset = Audio_FindSound(sound);
  emitterIndex = index;
  emitter = Audio_EmitterSlot(index);
  loop = looping ? 1 : 0;
  gain = 1.0f;
  // -1 means that the request names no offset; GetStartOffset then falls back to the asset's own
  // start position.
  startOffset = -1.0f;
  pitch = 1.0f;
  priority = float(prio);
  listenerMask = emitter ? emitter->listenerMask : 1;
}

void VoicePlayRequest::InitPlain(int32_t sound, double prio, bool looping) {
  kind = 0;
  position[0] = position[1] = position[2] = 0.0f;
  referenceDistance = 0.0f;
  maxDistance = 1.0f;
  rolloffFactor = 1.0f;
  SetSound(sound, -1, prio, looping);
}

void VoicePlayRequest::FromParams(const AudioPlayParams& p) {
  *this = VoicePlayRequest{};
  kind = p.kind;
  // SetSound also writes default gain, offset, pitch and listener mask, so it must come before the
  // lines that fill these from the parameters.
  SetSound(p.sound, p.emitter, p.priority, p.loop);
  gain = SanitizedGain(p.gain);
  startOffset = float(p.offset);
  pitch = float(p.pitch);
  listenerMask = p.listenerMask;
  position[0] = p.x;
  position[1] = p.y;
  position[2] = p.z;
  referenceDistance = p.falloffReference;
  maxDistance = p.falloffMax;
  rolloffFactor = p.falloffFactor;
}

// True means the request is refused, and callers must not start it. A missing asset is refused
// without a log line; a false result therefore guarantees that asset is not null. An emitter is
// demanded for kind 2 alone.
bool VoicePlayRequest::Check() const {
  if (!asset) return true;
  if (!Audio_GroupIsLoaded(asset->groupId)) {
    QZAL_Log(kQZALLogError, "Error: Audio group for %s (%d) is not loaded\n", asset->name.c_str(),
             int(asset->groupId));
    return true;
  }
  if (kind != 2) return false;
  if (!emitter) {
    QZAL_Log(kQZALLogError, "Error: No emitter found for index %d\n", emitterIndex);
    return true;
  }
  if (!emitter->active) {
    QZAL_Log(kQZALLogError, "Error: Emitter %d is inactive\n", emitterIndex);
    return true;
  }
  return false;
}

// ---- Voice records -------------------------------------------------------------

void AudioNoise::Init() {
  active = stopping = streamed = 0;
  sourceSlot = -1;
  id = soundId = 0;
  priority = 1.0f;
  loop = 0;
  gain.SetTarget(1.0f, 0);
  startOffset = 0.0f;
  pitch = 1.0f;
  listenerMask = QZAL_State().listenerMask;
  emitter = nullptr;
  loopStart = loopEnd = 0.0;
}

// Turns a voice that already has a source slot into the player of one request. The fresh id cuts
// off anyone who remembers the voice by its former id. Active and streamed stay as they were, so
// the caller sets them.
void AudioNoise::Begin(const VoicePlayRequest& r) {
  stopping = 0;
  id = Voice_TakeNextId();
  soundId = uint32_t(r.soundId);
  priority = r.priority;
  // A queue sound ignores the loop request.
  loop = (r.asset && r.asset->isQueue) ? 0 : r.loop;
  gain.SetTarget(SanitizedGain(r.gain), 0);
  startOffset = r.startOffset;
  pitch = r.pitch;
  listenerMask = r.listenerMask;
  emitter = r.emitter;
  // The loop points are copied, so later changes to the asset leave this voice alone.
  loopStart = r.asset ? r.asset->loopStart : 0.0;
  loopEnd = r.asset ? r.asset->loopEnd : 0.0;
  if (r.kind == 2 && r.emitter) AudioEmitter_AddVoice(r.emitter, this);
  // Has to come last: it reads the gain, pitch, start offset, loop points and emitter that were
  // stored above.
  ConfigureSource(this, r);
}

// For a voice that is not Controllable these getters answer 0 or false, and the loop setters
// further down return without a change.
double AudioNoise::GetLoopStart() const { return Controllable() ? loopStart : 0.0; }
double AudioNoise::GetLoopEnd() const { return Controllable() ? loopEnd : 0.0; }
bool AudioNoise::GetLoopState() const { return Controllable() && loop; }

double AudioNoise::GetEffectiveLoopEnd() const {
  if (!Controllable()) return 0.0;
  // A loop end of 0 means none was set, and the loop then runs to the end of the sound: with a
  // duration of 8 seconds the result is 8.
  if (loopEnd > 0.0) return loopEnd;
  return SoundDuration(Audio_FindSound(int32_t(soundId)));
}

float AudioNoise::GetStartOffset() const {
  // The exact comparison works because -1 has an exact float form and is stored without
  // arithmetic.
  if (startOffset != -1.0f) return startOffset;
  const AudioAsset* a = Audio_FindSound(int32_t(soundId));
  return a ? a->startPosition : 0.0f;
}

AudioBusRecord* AudioNoise::GetBus() const {
  // An emitter's bus wins even if it is null; the main bus is used just for voices without an
  // emitter.
  if (emitter) return emitter->bus;
  BusRegistry* reg = BusRegistry_Get();
  return reg ? reg->MainBus() : nullptr;
}

// Multiplies the gains of asset, emitter, group and voice; a missing one counts as 1. For example,
// 0.5, no emitter, 0.8 and 0.5 give 0.2.
float AudioNoise::GetEffectiveGain() const {
  const AudioAsset* a = Audio_FindSound(int32_t(soundId));
  const AudioGroup* g = a ? Audio_FindGroup(a->groupId) : nullptr;
  return (a ? a->gain.Get() : 1.0f) * (emitter ? emitter->gain.Get() : 1.0f) * (g ? g->gain.Get() : 1.0f) *
         gain.Get();
}

float AudioNoise::GetEffectivePitch() const {
  const AudioAsset* a = Audio_FindSound(int32_t(soundId));
  const bool decoded = a && a->DecodedByTask();
  const float p = (a ? a->pitch : 1.0f) * pitch * (emitter ? emitter->pitch : 1.0f);
  // Sounds decoded by a task have their own upper limit, so the same product can be clipped for
  // one sound and pass for another.
  const float upper = decoded ? kMaxPitchDecoded : kMaxPitch;
  // A NaN pitch counts as below the lower bound.
  float q = p >= kMinPitch ? p : kMinPitch;
  if (q > upper) q = upper;
  // NaN is unequal to everything, so a NaN product is also reported as clipped.
  if (q != p) {
    QZAL_Log(kQZALLogWarning, "Warning: Source pitch was clipped to %f\n", double(q));
    if (decoded && q == kMaxPitchDecoded)
      QZAL_Log(kQZALLogInfo, "Note: Compressed sounds have a lower pitch limit than uncompressed sounds\n");
  }
  return q;
}

// ---- Source setup ----------------------------------------------------------------

void ConfigureSource(AudioNoise* v, const VoicePlayRequest& r) {
  // Sources are reused between sounds, so settings of the previous sound are overwritten here. The
  // sound's kind decides how the source is fed, then gain, pitch, bus and placement follow for all
  // kinds.
  const uint32_t src = Voice_SourceId(v);
  const AudioAsset* a = r.asset;
  int notify = 0;
  if (a && a->DecodedByTask()) {
    Sourcei(src, AL_SOURCE_TYPE, AL_STREAMING);
    CONFIGURE_CHECK("Setting source type");
    // Device looping stays off because the decoding task does the looping for these sounds.
    Sourcei(src, AL_LOOPING, 0);
    CONFIGURE_CHECK("Setting source loop state");
    // Buffer 0 detaches whatever static buffer an earlier sound left, before the task supplies its
    // own.
    Sourcei(src, AL_BUFFER, 0);
    CONFIGURE_CHECK("Setting source buffer");
  } else if (a && a->isQueue) {
    Sourcei(src, AL_SOURCE_TYPE, AL_STREAMING);
    CONFIGURE_CHECK("Setting source type");
    notify = 1;
  } else {
    Sourcei(src, AL_SOURCE_TYPE, AL_STATIC);
    CONFIGURE_CHECK("Setting source type");
    Sourcei(src, AL_BUFFER, a ? a->deviceBuffer : 0);
    CONFIGURE_CHECK("Setting source buffer");
    // The offset and the loop points refer to the attached buffer, so they are set after it.
    Sourcef(src, AL_SEC_OFFSET, v->GetStartOffset());
    CONFIGURE_CHECK("Setting source offset");
    Sourcei(src, AL_LOOPING, r.loop);
    CONFIGURE_CHECK("Setting source loop state");
    SourceBufferLoop(src, AL_LOOP_START, v->loopStart);
    CONFIGURE_CHECK("Setting source loop start");
    SourceBufferLoop(src, AL_LOOP_END, v->loopEnd);
    CONFIGURE_CHECK("Setting source loop end");
  }
  // Written on every path, so that a source last used by a queue stops notifying when it gets
  // another kind of sound.
  Sourcei(src, AL_BUFFER_NOTIFY, notify);
  CONFIGURE_CHECK("Setting buffer notifications");
  Sourcef(src, AL_GAIN, v->GetEffectiveGain());
  CONFIGURE_CHECK("Setting source gain");
  Sourcef(src, AL_PITCH, v->GetEffectivePitch());
  CONFIGURE_CHECK("Setting source pitch");
  SourcePointer(src, AL_BUS, v->GetBus());
  CONFIGURE_CHECK("Setting source bus");
  AudioContext_SetStartListenerMask(int32_t(v->listenerMask));
  static const float kZero[3] = {0, 0, 0};
  switch (r.kind) {
    // Position zero relative to the listener puts the sound at the listener itself, so no falloff
    // is set and the distances in the request go unused.
    case 0: SetSourcePlacement(src, kDefaultMaxDistance, 1, kZero, kZero); break;
    case 1:
      // A fixed place in the world: the request supplies the position and falloff, and the
      // velocity is zero.
      SetSourcePlacement(src, r.maxDistance, 0, r.position, kZero);
      SetSourceFalloff(src, r.referenceDistance, r.rolloffFactor);
      break;
    case 2:
      if (const AudioEmitter* e = r.emitter) {
        // Place, velocity and falloff come from the emitter as it is now; the request's own
        // position and distances are ignored.
        SetSourcePlacement(src, e->falloffMax, 0, e->position, e->velocity);
        SetSourceFalloff(src, e->falloffReference, e->falloffFactor);
      }
      break;
    default: break;
  }
}

// ---- Loop points -------------------------------------------------------------------

void SetLoopStart(AudioNoise* v, double x) {
  if (!v->Controllable()) return;
  // Negative values and NaN both become 0, and NaN differs from it, so it is logged as well. The
  // upper limit is checked just when this step changed nothing.
  double a = x > 0.0 ? x : 0.0;
  if (a != x) {
    QZAL_Log(kQZALLogWarning, "Warning: Loop start was clipped to %f as it cannot be negative (%f)\n", 0.0, x);
  } else {
    const double e = v->GetEffectiveLoopEnd();
    // With an effective loop end of 4 seconds, a start of 5 becomes 4 and a start of 3 is kept.
    a = x < e ? x : e;
    if (a != x)
      QZAL_Log(kQZALLogWarning,
               "Warning: Loop start (%f) was clipped to %f as it cannot be greater than the loop end (%f)\n", x, a, e);
  }
  // Stored in the voice before the paths split, so the getters agree with what was sent to the
  // task or the device.
  v->loopStart = a;
  // The decoding task owns the loop of a decoded sound.
  if (v->streamed) return Audio_PostTaskMessage(v, TaskMessage::At(kMessageLoopStart, a));
  SourceBufferLoop(Voice_SourceId(v), AL_LOOP_START, a);
  QZAL_CheckAL("Setting source loop start", __FILE__, "SetLoopStart", __LINE__);
}

void SetLoopEnd(AudioNoise* v, double x) {
  if (!v->Controllable()) return;
  // Zero must get through as "no loop end" even when the loop start is positive. With a loop start
  // of 2, an end of 1 is raised to 2, 0 stays 0 and -3 becomes 0.
  const double lo = x > 0.0 ? v->loopStart : 0.0;
  double c = x >= lo ? x : lo;  // NaN is clipped to the lower bound
  if (c != x) {
    QZAL_Log(kQZALLogWarning,
             "Warning: Loop end (%f) was clipped to %f as it cannot be less than the loop start (%f)\n", x, c, lo);
  } else {
    const double d = SoundDuration(Audio_FindSound(int32_t(v->soundId)));
    // An end beyond the sound is cut to its duration: 9 becomes 8 for a sound of 8 seconds.
    c = x < d ? x : d;
    if (c != x)
      QZAL_Log(kQZALLogWarning, "Warning: Loop end (%f) was clipped to %f as it cannot be greater than the duration\n",
               x, c);
  }
  v->loopEnd = c;
  if (v->streamed) return Audio_PostTaskMessage(v, TaskMessage::At(kMessageLoopEnd, c));
  SourceBufferLoop(Voice_SourceId(v), AL_LOOP_END, c);
  QZAL_CheckAL("Setting source loop end", __FILE__, "SetLoopEnd", __LINE__);
}

void SetLoopState(AudioNoise* v, bool flag) {
  if (!v->Controllable()) return;
  v->loop = flag ? 1 : 0;
  // A streamed voice must not touch AL_LOOPING, which ConfigureSource switched off for it; the
  // task gets the flag instead.
  if (v->streamed) return Audio_PostTaskMessage(v, TaskMessage::Loop(v->loop));
  Sourcei(Voice_SourceId(v), AL_LOOPING, v->loop);
  QZAL_CheckAL("Setting source loop state", __FILE__, "SetLoopState", __LINE__);
}

// Changes the asset alone. Voices copy the loop points in Begin, so those already started keep
// their old ones.
void AudioAsset_SetLoopStart(AudioAsset* a, double x) {
  if (!(x > 0.0)) {
    if (x != 0.0)
      QZAL_Log(kQZALLogWarning, "Warning: Loop start was clipped to %f as it cannot be negative (%f)\n", 0.0, x);
    a->loopStart = 0.0;
    return;
  }
  const double d = a->format.duration;
  // With a duration of 8 and a loop end of 5, a start of 6 becomes 5; without a loop end the limit
  // is 8. While the duration is unknown the limit is 0, so any positive start is clipped to 0.
  const double e = d < 0.0 ? 0.0 : (a->loopEnd > 0.0 ? a->loopEnd : d);
  if (x > e) {
    // Logged before x is replaced, so the message shows the value that was asked for.
    QZAL_Log(kQZALLogWarning,
             "Warning: Loop start (%f) was clipped to %f as it cannot be greater than the loop end (%f)\n", x, e, e);
    x = e;
  }
  a->loopStart = x;
}

void AudioAsset_SetLoopEnd(AudioAsset* a, double x) {
  // As for a voice, an end of 0 passes whatever the loop start is, and clears the loop end.
  const double lo = x > 0.0 ? a->loopStart : 0.0;
  // An unknown duration counts as 0. With a loop start of 0, a requested end of 3 is then cut to
  // 0, which leaves the asset without a loop end.
  const double d = a->format.duration > 0.0 ? a->format.duration : 0.0;
  if (a->format.duration < 0.0)
    QZAL_Log(kQZALLogWarning, "Warning: Asset duration is not currently known - using %f\n", 0.0);
  double c = x >= lo ? x : lo;
  if (c != x) {
    QZAL_Log(kQZALLogWarning,
             "Warning: Loop end (%f) was clipped to %f as it cannot be less than the loop start (%f)\n", x, c, lo);
  } else {
    c = x < d ? x : d;
    if (c != x)
      QZAL_Log(kQZALLogWarning, "Warning: Loop end (%f) was clipped to %f as it cannot be greater than the duration\n",
               x, c);
  }
  a->loopEnd = c;
}
