// Emitter records and API, the listener and the falloff model.
#include "audio/emitter.h"

#include <algorithm>
#include <cfloat>

#include "audio/audio_context.h"
#include "audio/bus_registry.h"
#include "audio/source_ops.h"
#include "audio/voice_api.h"

namespace {

// Keeps the emitter records and the listener, and passes their settings on to the audio sources.
// An emitter id is an index into the shared emitter list; a freed record stays there, marked
// inactive, until a later create takes it over. Setters for falloff, gain, pitch and mask store
// the value first and then update the emitter's controllable voices, so those voices work from the
// new value. Positions and velocities are just stored here; the listener's reach the audio library
// through AudioListener_Update, whereas its gain is sent at once.
AudioResult NoEmitter() { return QZAL_Fail(AudioResult_InvalidHandle, "Index did not map to an existing audio emitter\n"); }
AudioResult NullArgument() { return QZAL_Fail(AudioResult_InvalidArgument, "A given parameter was nullptr\n"); }

// Runs `fn` on every voice of the emitter that plays and has a source.
template <typename Fn>
void ForControllableVoices(AudioEmitter* e, Fn fn) {
  // Slots can be null, because AudioEmitter_RemoveVoice blanks them instead of erasing them.
  for (AudioNoise* v : e->voices)
    if (v && v->Controllable()) fn(v, Voice_SourceId(v));
}

void Store3(float out[3], double x, double y, double z) {
  out[0] = float(x);
  out[1] = float(y);
  out[2] = float(z);
}

// Leaves the voice list and the bus to the callers. The active flag ends up 0, so a create has to
// set it afterwards.
void Defaults(AudioEmitter* e) {
  std::fill(e->position, e->position + 3, 0.0f);
  std::fill(e->velocity, e->velocity + 3, 0.0f);
  e->active = 0;
  e->falloffReference = 100.0f;
  e->falloffMax = 100000.0f;
  e->falloffFactor = 1.0f;
  e->gain.SetTarget(1.0f, 0);
  e->pitch = 1.0f;
  // Copies the global mask of this moment; a later change of that mask does not reach emitters
  // already set up.
  e->listenerMask = QZAL_State().listenerMask;
}

void AttachToMain(AudioEmitter* e) {
  // Without a bus registry the emitter's bus stays as it was.
  if (BusRegistry* reg = BusRegistry_Get()) reg->AttachEmitterToMain(e);
}

// The listener checks: no listener first, then the index.
AudioResult ListenerLookup(int32_t index, AudioListener** out) {
  AudioListener* l = QZAL_State().listener;
  if (!l) return QZAL_Fail(AudioResult_NotInitialised, "Audio listener has not been initialised\n");
  if (index != 0) return QZAL_Fail(AudioResult_InvalidHandle, "Index did not map to an existing audio listener\n");
  *out = l;
  return AudioResult_Ok;
}

}  // namespace

// ---- Emitter records ----------------------------------------------------------

void AudioEmitter_Construct(AudioEmitter* e) {
  Defaults(e);
  e->voices.clear();
  // A new record has no bus yet, so the pointer is cleared before the attach, which may do
  // nothing.
  e->bus = nullptr;
  AttachToMain(e);
}

// For a freed record taken into use again. Its bus pointer is not cleared as in construction but
// left to the attach.
void AudioEmitter_Reset(AudioEmitter* e) {
  Defaults(e);
  e->voices.clear();
  AttachToMain(e);
}

void AudioEmitter_Destroy(AudioEmitter* e) {
  e->gain.Forget();
  // Done while the record still exists. This function does not delete the record; that is up to
  // the caller.
  if (BusRegistry* reg = BusRegistry_Get()) reg->DetachEmitter(e);
  e->voices.clear();
  // Clearing alone keeps the vector's capacity; this asks for the memory to be given back.
  e->voices.shrink_to_fit();
}

// Takes the first slot that is empty or holds an inactive voice, so the list grows only when all
// its voices are active. The test reads the voices themselves, so a voice must stay valid for as
// long as it is listed.
void AudioEmitter_AddVoice(AudioEmitter* e, AudioNoise* v) {
  for (AudioNoise*& slot : e->voices)
    if (!slot || !slot->active) {
      slot = v;
      return;
    }
  e->voices.push_back(v);
}

void AudioEmitter_RemoveVoice(AudioEmitter* e, AudioNoise* v) {
  for (AudioNoise*& slot : e->voices)
    if (slot == v) {
      // Blanked rather than erased, so the other voices keep their places and a loop over the list
      // is not upset. A voice that is not listed is left untouched, including its emitter pointer.
      slot = nullptr;
      v->emitter = nullptr;
      return;
    }
}

void AudioEmitter_SetBus(AudioEmitter* e, AudioBusRecord* bus) {
  e->bus = bus;
  // Sources already set up have to be switched too, since each holds its own bus setting.
  for (AudioNoise* v : e->voices)
    if (v) {
      SourcePointer(Voice_SourceId(v), AL_BUS, bus);
      QZAL_CHECK_AL("Setting source bus");
    }
}

// ---- Emitter API -----------------------------------------------------------------

AudioResult QZAL_EmitterCreate(int32_t* id) {
  if (!id) return NullArgument();
  auto& list = QZAL_State().emitters;
  // The lowest free id is reused: with emitters 0 to 2 and 1 freed, the next create returns 1 and
  // the one after it 3.
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] && !list[i]->active) {
      AudioEmitter_Reset(list[i]);
      // Has to follow the reset, which sets the flag to 0.
      list[i]->active = 1;
      *id = int32_t(i);
      return AudioResult_Ok;
    }
  }
  auto* e = new AudioEmitter;
  AudioEmitter_Construct(e);
  e->active = 1;
  list.push_back(e);
  *id = int32_t(list.size() - 1);
  return AudioResult_Ok;
}

// An unknown id is a normal answer here: it stores 0 and returns Ok instead of an error.
AudioResult QZAL_EmitterExists(int32_t id, int32_t* exists) {
  if (!exists) return NullArgument();
  *exists = Audio_FindEmitter(id) ? 1 : 0;
  return AudioResult_Ok;
}

AudioResult QZAL_EmitterFree(int32_t id) {
  AudioEmitter* e = Audio_FindEmitter(id);
  if (!e) return NoEmitter();
  // Copied: a stop that ends at once takes the voice off this list.
  const std::vector<AudioNoise*> voices = e->voices;
  for (AudioNoise* v : voices)
    if (v && v->active && !v->stopping) Audio_StopSoundNoise(v, false);
  // Returns the emitter to the main bus, so an unused record does not stay attached to another
  // one.
  AttachToMain(e);
  // The record is kept in the list, so the ids of the other emitters do not shift.
  e->active = 0;
  return AudioResult_Ok;
}

AudioResult QZAL_EmitterSetPosition(int32_t id, double x, double y, double z) {
  AudioEmitter* e = Audio_FindEmitter(id);
  if (!e) return NoEmitter();
  Store3(e->position, x, y, z);
  return AudioResult_Ok;
}

AudioResult QZAL_EmitterSetVelocity(int32_t id, double x, double y, double z) {
  AudioEmitter* e = Audio_FindEmitter(id);
  if (!e) return NoEmitter();
  Store3(e->velocity, x, y, z);
  return AudioResult_Ok;
}

AudioResult QZAL_EmitterGetPosition(int32_t id, float out[3]) {
  AudioEmitter* e = Audio_FindEmitter(id);
  if (!e) return NoEmitter();
  // The id is checked first, so a call with both a bad id and a null pointer reports the bad id.
  if (!out) return NullArgument();
  std::copy(e->position, e->position + 3, out);
  return AudioResult_Ok;
}

AudioResult QZAL_EmitterGetVelocity(int32_t id, float out[3]) {
  AudioEmitter* e = Audio_FindEmitter(id);
  if (!e) return NoEmitter();
  if (!out) return NullArgument();
  std::copy(e->velocity, e->velocity + 3, out);
  return AudioResult_Ok;
}

AudioResult QZAL_EmitterSetFalloff(int32_t id, double reference, double maximum, double factor) {
  AudioEmitter* e = Audio_FindEmitter(id);
  if (!e) return NoEmitter();
  e->falloffReference = float(reference);
  e->falloffMax = float(maximum);
  e->falloffFactor = float(factor);
  // The sources get the stored floats, not the double arguments, so record and sources agree
  // exactly.
  ForControllableVoices(e, [e](AudioNoise*, uint32_t src) {
    Sourcef(src, AL_REFERENCE_DISTANCE, e->falloffReference);
    QZAL_CHECK_AL("Setting source reference distance");
    Sourcef(src, AL_MAX_DISTANCE, e->falloffMax);
    QZAL_CHECK_AL("Setting source max distance");
    Sourcef(src, AL_ROLLOFF_FACTOR, e->falloffFactor);
    QZAL_CHECK_AL("Setting source rolloff factor");
  });
  return AudioResult_Ok;
}

AudioResult QZAL_EmitterSetGain(int32_t id, double gain, int32_t ms) {
  AudioEmitter* e = Audio_FindEmitter(id);
  if (!e) return NoEmitter();
  // A negative gain becomes 0, and so does NaN, because its comparison is false. A negative time
  // counts as 0.
  e->gain.SetTarget(gain >= 0.0 ? float(gain) : 0.0f, ms > 0 ? ms : 0);
  ForControllableVoices(e, [](AudioNoise* v, uint32_t src) {
    // The source gets the gain the voice works out for itself, not the emitter's gain alone. That
    // is why the emitter's target is set first.
    Sourcef(src, AL_GAIN, v->GetEffectiveGain());
    QZAL_CHECK_AL("Setting source gain");
  });
  return AudioResult_Ok;
}

AudioResult QZAL_EmitterGetGain(int32_t id, float* gain) {
  AudioEmitter* e = Audio_FindEmitter(id);
  if (!e) return NoEmitter();
  if (!gain) return NullArgument();
  *gain = e->gain.Get();
  return AudioResult_Ok;
}

AudioResult QZAL_EmitterSetPitch(int32_t id, double pitch) {
  AudioEmitter* e = Audio_FindEmitter(id);
  if (!e) return NoEmitter();
  // NaN counts as below the bound; every positive double below the float
  // range stores 0, which the voice's pitch clip then raises.
  e->pitch = float(pitch >= DBL_MIN ? pitch : DBL_MIN);
  ForControllableVoices(e, [](AudioNoise* v, uint32_t src) {
    Sourcef(src, AL_PITCH, v->GetEffectivePitch());
    QZAL_CHECK_AL("Setting source pitch");
  });
  return AudioResult_Ok;
}

AudioResult QZAL_EmitterGetPitch(int32_t id, float* pitch) {
  AudioEmitter* e = Audio_FindEmitter(id);
  if (!e) return NoEmitter();
  if (!pitch) return NullArgument();
  *pitch = e->pitch;
  return AudioResult_Ok;
}

AudioResult QZAL_EmitterSetListenerMask(int32_t id, int32_t mask) {
  AudioEmitter* e = Audio_FindEmitter(id);
  if (!e) return NoEmitter();
  e->listenerMask = uint32_t(mask);
  ForControllableVoices(e, [mask](AudioNoise* v, uint32_t src) {
    // Replaces the voice's own mask as well, so the voice record and its source hold the same
    // value.
    v->listenerMask = uint32_t(mask);
    SourceListenerMask(src, uint32_t(mask));
    QZAL_CHECK_AL("Setting source listener mask");
  });
  return AudioResult_Ok;
}

AudioResult QZAL_EmitterGetListenerMask(int32_t id, uint32_t* mask) {
  AudioEmitter* e = Audio_FindEmitter(id);
  if (!e) return NoEmitter();
  if (!mask) return NullArgument();
  *mask = e->listenerMask;
  return AudioResult_Ok;
}

AudioResult QZAL_EngineSetFalloffModel(int32_t model) {
  // Checked before the conversion, so an invalid model leaves both the library's setting and the
  // stored one as they were.
  if (model < 0 || model > 8) return QZAL_Fail(AudioResult_InvalidValue, "Value does not map to an audio falloff model\n");
  DistanceModel(Audio_DistanceModelFor(model));
  QZAL_CHECK_AL("Setting distance model");
  QZAL_State().falloffModel = model;
  return AudioResult_Ok;
}

// ---- Listener ----------------------------------------------------------------------

void AudioListener_SetGain(AudioListener* l, float gain) {
  l->gain = gain;
  SetListenerf(AL_GAIN, gain);
  QZAL_CHECK_AL("Setting listener gain");
}

void AudioListener_Update(const AudioListener* l) {
  // With no current context there is nothing to send to. The values stay in the record for a later
  // call.
  if (!AudioContext_GetCurrent()) return;
  SetListenerfv(AL_POSITION, l->position);
  QZAL_CHECK_AL("Setting listener position");
  SetListenerfv(AL_VELOCITY, l->velocity);
  QZAL_CHECK_AL("Setting listener velocity");
  // OpenAL takes the orientation as six floats, the facing direction first and then the up vector.
  const float orientation[6] = {l->at[0], l->at[1], l->at[2], l->up[0], l->up[1], l->up[2]};
  SetListenerfv(AL_ORIENTATION, orientation);
  QZAL_CHECK_AL("Setting listener orientation");
}

// Reports one listener whether or not it has been initialised yet.
AudioResult QZAL_ListenerGetCount(int32_t* count) {
  if (!count) return NullArgument();
  *count = 1;
  return AudioResult_Ok;
}

AudioResult QZAL_ListenerGetInfo(int32_t index, QZAL_ListenerInfo* out) {
  if (!out) return NullArgument();
  // Checks the index itself instead of using ListenerLookup, so the information can be read before
  // the listener exists.
  if (index != 0) return QZAL_Fail(AudioResult_InvalidHandle, "Index did not map to an existing audio listener\n");
  *out = {"default", 1u, 0};
  return AudioResult_Ok;
}

AudioResult QZAL_ListenerGetData(int32_t index, float out[12]) {
  AudioListener* l = nullptr;
  // Returns on any non-zero result, which relies on AudioResult_Ok being zero. On success the
  // listener pointer is set.
  if (AudioResult r = ListenerLookup(index, &l)) return r;
  if (!out) return NullArgument();
  // Layout of the twelve floats: position in 0-2, velocity in 3-5, facing direction in 6-8 and up
  // vector in 9-11.
  std::copy(l->position, l->position + 3, out);
  std::copy(l->velocity, l->velocity + 3, out + 3);
  std::copy(l->at, l->at + 3, out + 6);
  std::copy(l->up, l->up + 3, out + 9);
  return AudioResult_Ok;
}

AudioResult QZAL_ListenerSetPosition(int32_t index, double x, double y, double z) {
  AudioListener* l = nullptr;
  if (AudioResult r = ListenerLookup(index, &l)) return r;
  // Changes just the record; the library hears of it at the next AudioListener_Update.
  Store3(l->position, x, y, z);
  return AudioResult_Ok;
}

AudioResult QZAL_ListenerSetVelocity(int32_t index, double x, double y, double z) {
  AudioListener* l = nullptr;
  if (AudioResult r = ListenerLookup(index, &l)) return r;
  Store3(l->velocity, x, y, z);
  return AudioResult_Ok;
}

AudioResult QZAL_ListenerSetOrientation(int32_t index, double atX, double atY, double atZ, double upX, double upY,
                                        double upZ) {
  AudioListener* l = nullptr;
  if (AudioResult r = ListenerLookup(index, &l)) return r;
  // Both vectors are stored as given, neither normalised nor made perpendicular to each other.
  Store3(l->at, atX, atY, atZ);
  Store3(l->up, upX, upY, upZ);
  return AudioResult_Ok;
}

AudioResult QZAL_ListenerGetGain(int32_t index, float* gain) {
  AudioListener* l = nullptr;
  if (AudioResult r = ListenerLookup(index, &l)) return r;
  if (!gain) return NullArgument();
  *gain = l->gain;
  return AudioResult_Ok;
}

AudioResult QZAL_ListenerSetGain(int32_t index, float gain) {
  AudioListener* l = nullptr;
  if (AudioResult r = ListenerLookup(index, &l)) return r;
  // Negative values and NaN both fail the comparison and become 0.
  AudioListener_SetGain(l, gain >= 0.0f ? gain : 0.0f);
  return AudioResult_Ok;
}

AudioResult QZAL_ListenerGetGlobalMask(uint32_t* mask) {
  if (!mask) return NullArgument();
  *mask = QZAL_State().listenerMask;
  return AudioResult_Ok;
}

AudioResult QZAL_ListenerSetGlobalMask(uint32_t mask) {
  // Serves as the starting mask for emitters created or reused from now on; existing emitters and
  // their voices keep theirs.
  QZAL_State().listenerMask = mask;
  return AudioResult_Ok;
}
