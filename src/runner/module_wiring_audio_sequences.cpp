// The audio services of sequence playback: audio tracks play their sounds on
// emitters of their own, and audio-effect tracks drive library buses and
// effects by their handles. Every call passes the bridge's guard, so with
// audio off or down a track plays nothing and creations give -1.
#include <cmath>
#include <memory>
#include <vector>

#include "audio/audio_bridge.h"
#include "audio/audio_bus_struct.h"
#include "audio/audio_effect.h"
#include "audio/audio_play.h"
#include "audio/bus_api.h"
#include "audio/bus_registry.h"
#include "audio/emitter.h"
#include "audio/voice_api.h"
#include "runner/module_wiring_audio.h"
#include "sequences/sequence_hooks.h"

namespace {

// The shape of most wrappers here: the bridge gets a name, a fallback answer and a lambda that
// hands over the library's status and writes the real answer through out. The fallback of -1
// cannot be mistaken for a handle, since 0 already names the main bus.
int32_t EmitterCreate() {
  return Audio_Bridged<int32_t>("Audio_EmitterCreate", -1, [](int32_t* out) { return QZAL_EmitterCreate(out); });
}
bool EmitterExists(int32_t e) {
  // The fallback of 0 reads as false: while the guard holds calls back, no emitter exists, and
  // PlayOnEmitter then skips its mask query.
  return Audio_Bridged<int32_t>("Audio_EmitterExists", 0, [&](int32_t* out) { return QZAL_EmitterExists(e, out); });
}
void EmitterFree(int32_t e) {
  Audio_BridgedVoid("Audio_EmitterFree", [&] { return QZAL_EmitterFree(e); });
}
void EmitterSetPosition(int32_t e, float x, float y, float z) {
  Audio_BridgedVoid("Audio_EmitterSetPosition", [&] { return QZAL_EmitterSetPosition(e, x, y, z); });
}
void EmitterSetGain(int32_t e, float gain, float ms) {
  // The cast drops the fraction of a millisecond, so 16.9 is passed on as 16.
  Audio_BridgedVoid("Audio_EmitterSetGain", [&] { return QZAL_EmitterSetGain(e, gain, int32_t(ms)); });
}
void EmitterSetPitch(int32_t e, float pitch) {
  Audio_BridgedVoid("Audio_EmitterSetPitch", [&] { return QZAL_EmitterSetPitch(e, pitch); });
}
void EmitterSetFalloff(int32_t e, float reference, float maximum, float factor) {
  Audio_BridgedVoid("Audio_EmitterSetFalloff", [&] { return QZAL_EmitterSetFalloff(e, reference, maximum, factor); });
}
int32_t EmitterGetBus(int32_t e) {
  return Audio_Bridged<int32_t>("Audio_EmitterGetBus", -1, [&](int32_t* out) { return QZAL_EmitterGetBus(e, out); });
}
void EmitterSetBus(int32_t e, int32_t bus) {
  Audio_BridgedVoid("Audio_EmitterSetBus", [&] { return QZAL_EmitterSetBus(e, bus); });
}

int32_t PlayOnEmitter(int32_t emitter, int32_t sound, int32_t priority, bool loop, double offsetSeconds) {
  AudioPlayParams p;
  p.kind = 2;
  p.emitter = emitter;
  p.sound = sound;
  p.priority = priority;
  p.loop = loop;
  // A negative offset starts the sound at its beginning, and so does NaN, because the comparison
  // is false for it.
  p.offset = offsetSeconds > 0 ? offsetSeconds : 0.0;
  // Without a live emitter the mask keeps the default of AudioPlayParams and the play is still
  // requested; Audio_SoundPlay decides what comes of it. If the query itself is held back, the
  // mask is 1.
  if (EmitterExists(emitter)) {
    p.listenerMask = Audio_Bridged<uint32_t>(
        "Audio_EmitterGetListenerMask", 1, [&](uint32_t* out) { return QZAL_EmitterGetListenerMask(emitter, out); });
  }
  return Audio_SoundPlay(p);
}
void SoundStop(int32_t id) { Audio_BridgedVoid("Audio_SoundStop", [&] { return QZAL_AudioStop(id); }); }
bool SoundIsPaused(int32_t id) {
  return Audio_Bridged<int32_t>("Audio_SoundIsPaused", 0, [&](int32_t* out) { return QZAL_AudioIsPaused(id, out); });
}
void SoundPause(int32_t id) { Audio_BridgedVoid("Audio_SoundPause", [&] { return QZAL_AudioPause(id); }); }
void SoundResume(int32_t id) { Audio_BridgedVoid("Audio_SoundResume", [&] { return QZAL_AudioResume(id); }); }

// Answered without the bridge, so the handle is 0 even while audio is off.
int32_t BusMain() { return 0; }
int32_t BusCreate() {
  return Audio_Bridged<int32_t>("Audio_BusCreate", -1, [](int32_t* out) { return QZAL_BusCreate(out); });
}
void BusClearEmitters(int32_t bus) {
  Audio_BridgedVoid("Audio_BusClearEmitters", [&] { return QZAL_BusClearEmitters(bus); });
}
int32_t BusGetEffect(int32_t bus, int32_t slot) {
  return Audio_Bridged<int32_t>("Audio_BusGetEffect", -1,
                                [&](int32_t* out) { return QZAL_BusGetEffect(bus, slot, out); });
}
// Any negative effect empties the slot, so a -1 obtained from BusGetEffect or EffectCreate can be
// passed straight in. Handle 0 counts as an effect.
void BusSetEffect(int32_t bus, int32_t slot, int32_t effect) {
  if (effect < 0) {
    Audio_BridgedVoid("Audio_BusClearEffect", [&] { return QZAL_BusClearEffect(bus, slot); });
  } else {
    Audio_BridgedVoid("Audio_BusSetEffect", [&] { return QZAL_BusSetEffect(bus, slot, effect); });
  }
}
// The bus is ignored because the parameter table is shared by all buses; the count is therefore
// the same for a handle that names no bus.
int32_t BusParameterCount(int32_t) {
  int32_t n = 0;
  AudioBusStruct::GetParamTable(&n);
  return n;
}
double BusGetParameter(int32_t bus, int32_t index) {
  return Audio_Bridged<double>("Audio_BusGetParameter", 0.0,
                               [&](double* out) { return QZAL_BusGetParameter(bus, index, out); });
}
// Clamped (and floored for integer entries) as a bus struct clamps its own.
double ClampToTable(const EffectParamDesc* table, int32_t count, int32_t index, double value) {
  // This test also protects against a null table: EffectTable returns null with a count of 0 when
  // it finds no effect, so every index leaves here before a row is read.
  if (index < 0 || index >= count) return value;
  const EffectParamDesc& row = table[index];
  // For an integer row ranging from 0 to 10, 12.7 is first limited to 10 and stays 10, while 3.9
  // passes the limits and is floored to 3.
  value = ClampParam(value, row.minimum, row.maximum);
  return row.integer ? std::floor(value) : value;
}
// An index outside the table reaches the library with its value unchanged.
void BusSetParameter(int32_t bus, int32_t index, double value) {
  int32_t n = 0;
  const EffectParamDesc* table = AudioBusStruct::GetParamTable(&n);
  const double v = ClampToTable(table, n, index, value);
  Audio_BridgedVoid("Audio_BusSetParameter", [&] { return QZAL_BusSetParameter(bus, index, v); });
}

int32_t EffectCreate(int32_t type) {
  int32_t n = 0;
  const EffectParamDesc* table = AudioEffect_ParamTable(type, &n);
  // A type without a table is refused before the library is called.
  if (table == nullptr) return -1;
  // The library receives a bare pointer to these n values, in table order, so value i belongs to
  // parameter i. The vector must outlive the call below.
  std::vector<double> defaults(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) defaults[size_t(i)] = table[i].defaultValue;
  return Audio_Bridged<int32_t>("Audio_EffectCreate", -1,
                                [&](int32_t* out) { return QZAL_EffectCreate(type, defaults.data(), out); });
}
// The parameter table of a live library effect, or null.
const EffectParamDesc* EffectTable(int32_t effect, int32_t* count) {
  *count = 0;
  BusRegistry* registry = BusRegistry_Get();
  // Negative handles have to be turned away before the cast to unsigned, which would make -1 into
  // 4294967295.
  if (registry == nullptr || effect < 0) return nullptr;
  // The shared pointer keeps the effect alive while its type is read.
  std::shared_ptr<AudioEffect> fx = registry->FindEffect(uint32_t(effect));
  return fx ? AudioEffect_ParamTable(fx->Type(), count) : nullptr;
}
int32_t EffectParameterCount(int32_t effect) {
  int32_t n = 0;
  // Only the count matters here; it stays 0 for an unknown handle, so a loop over the parameters
  // does nothing.
  EffectTable(effect, &n);
  return n;
}
void EffectSetParameter(int32_t effect, int32_t index, double value) {
  int32_t n = 0;
  const EffectParamDesc* table = EffectTable(effect, &n);
  // With no live effect the value goes through unclamped, and the library is still asked to set
  // it.
  const double v = ClampToTable(table, n, index, value);
  Audio_BridgedVoid("Audio_EffectSetParameter", [&] { return QZAL_EffectSetParameter(effect, index, v); });
}

}  // namespace

void ModuleWiring_AudioSequences() {
  // A reference to the shared table, so each assignment takes effect at once. Earlier entries are
  // replaced, not chained, and running this again gives the same table.
  SequenceServiceHooks& h = Sequence_ServiceHooks();
  h.emitterCreate = EmitterCreate;
  h.emitterExists = EmitterExists;
  h.emitterFree = EmitterFree;
  h.emitterSetPosition = EmitterSetPosition;
  h.emitterSetGain = EmitterSetGain;
  h.emitterSetPitch = EmitterSetPitch;
  h.emitterSetFalloff = EmitterSetFalloff;
  h.emitterGetBus = EmitterGetBus;
  h.emitterSetBus = EmitterSetBus;
  h.soundPlayOnEmitter = PlayOnEmitter;
  h.soundStop = SoundStop;
  h.soundIsPaused = SoundIsPaused;
  h.soundPause = SoundPause;
  h.soundResume = SoundResume;
  h.busMain = BusMain;
  h.busCreate = BusCreate;
  h.busClearEmitters = BusClearEmitters;
  h.busGetEffect = BusGetEffect;
  h.busSetEffect = BusSetEffect;
  h.busParameterCount = BusParameterCount;
  h.busGetParameter = BusGetParameter;
  h.busSetParameter = BusSetParameter;
  h.effectCreate = EffectCreate;
  h.effectParameterCount = EffectParameterCount;
  // Effects keep no readable parameters; tracks only write them.
  h.effectGetParameter = nullptr;
  h.effectSetParameter = EffectSetParameter;
}
