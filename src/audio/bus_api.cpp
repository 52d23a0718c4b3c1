// Bus and effect API over the bus registry.
#include "audio/bus_api.h"

#include <cfloat>
#include <cmath>

#include "audio/audio_context.h"
#include "audio/audio_records.h"
#include "audio/bus_registry.h"
#include "audio/emitter.h"
#include "audio/filter_effects.h"
#include "audio/voice.h"
#include "platform/audio_device/audio_device.h"

namespace {

// Turns integer handles into buses, effects and emitters and applies one operation to each,
// reporting failures as result codes with a message. Bus calls mostly go through LookupBus, which
// yields the registry and the bus or the matching failure; effect calls ask the registry directly.
// Results travel through output pointers, which are checked for null before the lookup and written
// only on success. The registry does the creating, destroying and attaching, while emitters are
// found in the global state.
AudioResult NullArgument() { return QZAL_Fail(AudioResult_InvalidArgument, "A given parameter was nullptr\n"); }
AudioResult NoMixer() { return QZAL_Fail(AudioResult_NotInitialised, "Audio mixer has not been initialised\n"); }
AudioResult NoBus() { return QZAL_Fail(AudioResult_InvalidHandle, "Handle did not map to an existing audio bus\n"); }
AudioResult NoEffect() {
  return QZAL_Fail(AudioResult_InvalidHandle, "Handle did not map to an existing audio effect\n");
}

// The registry and the bus for a handle, with the common failures.
AudioResult LookupBus(int32_t handle, BusRegistry** reg, AudioBusRecord** bus) {
  *reg = BusRegistry_Get();
  if (!*reg) return NoMixer();
  *bus = handle < 0 ? nullptr : (*reg)->FindBus(uint32_t(handle));
  // A negative handle has already become a null bus rather than wrapping to a large unsigned id,
  // so -1 ends here as an invalid handle.
  return *bus ? AudioResult_Ok : NoBus();
}

// Every emitter record that feeds the bus, in slot order (active or not).
template <typename Fn>
void ForEmittersOn(const AudioBusRecord* bus, bool activeOnly, Fn fn) {
  const auto& list = QZAL_State().emitters;
  for (size_t i = 0; i < list.size(); ++i) {
    AudioEmitter* e = list[i];
    // Empty slots are skipped but still counted, so the index given to the callback is the
    // emitter's place in the global list.
    if (e && e->bus == bus && (!activeOnly || e->active)) fn(int32_t(i), e);
  }
}

}  // namespace

// ---- Buses -------------------------------------------------------------------------------

AudioResult QZAL_BusCreate(int32_t* handle) {
  if (!handle) return NullArgument();
  BusRegistry* reg = BusRegistry_Get();
  if (!reg) return NoMixer();
  *handle = int32_t(reg->CreateBus());
  return AudioResult_Ok;
}

AudioResult QZAL_BusDestroy(int32_t handle) {
  // Tested before the registry is fetched, so handle 0 is refused even when there is no mixer.
  if (handle == 0) return QZAL_Fail(AudioResult_InvalidOperation, "Cannot free main audio bus\n");
  BusRegistry* reg = BusRegistry_Get();
  // With no registry there is no bus left to destroy, so this counts as success, unlike the other
  // bus calls.
  if (!reg) return AudioResult_Ok;
  AudioBusRecord* bus = handle < 0 ? nullptr : reg->FindBus(uint32_t(handle));
  if (!bus) return NoBus();
  reg->DestroyBus(bus);
  return AudioResult_Ok;
}

AudioResult QZAL_BusClearEmitters(int32_t handle) {
  BusRegistry* reg;
  AudioBusRecord* bus;
  // The test relies on AudioResult_Ok being zero: any other result is returned to the caller as it
  // is.
  if (AudioResult r = LookupBus(handle, &reg, &bus)) return r;
  // Clearing a bus moves its emitters to the main bus, so the main bus itself has nowhere to send
  // them.
  if (bus == reg->MainBus())
    return QZAL_Fail(AudioResult_InvalidOperation, "Cannot clear emitters on the main audio bus\n");
  // Inactive records are moved as well, because they can still point at this bus.
  ForEmittersOn(bus, false, [reg](int32_t, AudioEmitter* e) { reg->AttachEmitterToMain(e); });
  return AudioResult_Ok;
}

AudioResult QZAL_BusGetEmitterIds(int32_t handle, int32_t* ids, int32_t capacity, int32_t* written) {
  // A null array is accepted when the capacity is zero or less; nothing is stored then and the
  // count written is 0.
  if (!written || (!ids && capacity > 0)) return NullArgument();
  BusRegistry* reg;
  AudioBusRecord* bus;
  if (AudioResult r = LookupBus(handle, &reg, &bus)) return r;
  int32_t n = 0;
  ForEmittersOn(bus, true, [&](int32_t index, AudioEmitter*) {
    // Ids past the capacity are dropped while the walk goes on. Five active emitters and a
    // capacity of 3 store three ids and report 3, not 5.
    if (n < capacity) ids[n++] = index;
  });
  *written = n;
  return AudioResult_Ok;
}

AudioResult QZAL_BusGetNumEmitters(int32_t handle, int32_t* count) {
  if (!count) return NullArgument();
  BusRegistry* reg;
  AudioBusRecord* bus;
  // The count comes from the bus's own emitter list, whereas QZAL_BusGetEmitterIds walks the
  // global slots and keeps the active ones.
  if (AudioResult r = LookupBus(handle, &reg, &bus)) return r;
  *count = int32_t(bus->emitters.size());
  return AudioResult_Ok;
}

AudioResult QZAL_BusGetParameter(int32_t handle, int32_t parameter, double* value) {
  if (!value) return NullArgument();
  BusRegistry* reg;
  AudioBusRecord* bus;
  if (AudioResult r = LookupBus(handle, &reg, &bus)) return r;
  if (parameter == 0) {
    *value = bus->GetBypass() ? 1.0 : 0.0;
  } else if (parameter == 1) {
    *value = bus->GetGain();
  } else {
    // The caller's value is left untouched for an unknown parameter.
    return QZAL_Fail(AudioResult_InvalidOperation, "Attempted to get unknown bus parameter\n");
  }
  return AudioResult_Ok;
}

AudioResult QZAL_BusSetParameter(int32_t handle, int32_t parameter, double value) {
  BusRegistry* reg;
  AudioBusRecord* bus;
  if (AudioResult r = LookupBus(handle, &reg, &bus)) return r;
  if (parameter == 0) {
    bus->SetBypass(value != 0.0 ? 1 : 0);  // NaN counts as on
  } else if (parameter == 1) {
    // Kept in single precision. A value past the largest float saturates
    // there: an infinite gain would turn silent samples into NaN.
    double g = value > double(FLT_MAX) ? double(FLT_MAX) : value;
    // The trip through float rounds the value: 0.1 is handed on as about 0.1000000015.
    bus->SetGain(double(float(g)));
  } else {
    return QZAL_Fail(AudioResult_InvalidOperation, "Attempted to set unknown bus parameter\n");
  }
  return AudioResult_Ok;
}

AudioResult QZAL_BusGetEffect(int32_t handle, int32_t slot, int32_t* effectId) {
  if (!effectId) return NullArgument();
  BusRegistry* reg;
  AudioBusRecord* bus;
  if (AudioResult r = LookupBus(handle, &reg, &bus)) return r;
  // The shared pointer keeps the effect alive while its id is read. An empty slot is no failure:
  // it gives -1 with an Ok result.
  std::shared_ptr<AudioEffect> e = bus->GetEffect(uint32_t(slot));
  *effectId = e ? int32_t(e->GetId()) : -1;
  return AudioResult_Ok;
}

AudioResult QZAL_BusSetEffect(int32_t handle, int32_t slot, int32_t effectId) {
  BusRegistry* reg;
  AudioBusRecord* bus;
  if (AudioResult r = LookupBus(handle, &reg, &bus)) return r;
  std::shared_ptr<AudioEffect> e = reg->FindEffect(uint32_t(effectId));
  if (!e) return NoEffect();
  bus->SetEffect(uint32_t(slot), std::move(e));
  return AudioResult_Ok;
}

AudioResult QZAL_BusClearEffect(int32_t handle, int32_t slot) {
  if (slot > 7) return QZAL_Fail(AudioResult_InvalidValue, "Attempted to clear a non-existent effect slot\n");
  BusRegistry* reg;
  AudioBusRecord* bus;
  if (AudioResult r = LookupBus(handle, &reg, &bus)) return r;
  // Must be read before the slot is cleared, or the answer would be lost. The clear runs either
  // way; the result only tells whether an effect was there.
  const bool held = bus->GetEffect(uint32_t(slot)) != nullptr;
  bus->SetEffect(uint32_t(slot), nullptr);
  if (!held) return QZAL_Fail(AudioResult_InvalidOperation, "Attempted to clear an empty bus slot\n");
  return AudioResult_Ok;
}

// ---- Effects -----------------------------------------------------------------------------

AudioResult QZAL_EffectCreate(int32_t type, const double* params, int32_t* effectId) {
  if (!effectId || !params) return NullArgument();
  BusRegistry* reg = BusRegistry_Get();
  if (!reg) return NoMixer();
  const int64_t id = reg->CreateEffect(type, params);
  // A negative id signals a type the registry does not know; the caller's effect id then keeps its
  // old value.
  if (id < 0) return QZAL_Fail(AudioResult_InvalidValue, "Unknown audio effect type %d\n", type);
  *effectId = int32_t(id);
  return AudioResult_Ok;
}

AudioResult QZAL_EffectDestroy(int32_t effectId) {
  if (BusRegistry* reg = BusRegistry_Get()) {
    // An equaliser's children are instances made for it alone: they go with it,
    // or every re-slotted equaliser would leave eight behind.
    if (auto eq = std::dynamic_pointer_cast<EQEffect>(reg->FindEffect(uint32_t(effectId))))
      for (int i = 0; i < EQEffect::kChildSlots; ++i)
        if (auto child = eq->GetChild(i)) reg->DestroyEffect(child->GetId());
    reg->DestroyEffect(uint32_t(effectId));
  }
  // Reports success whatever the id was, and also when there is no registry, so callers cannot
  // learn from it whether the effect existed.
  return AudioResult_Ok;
}

AudioResult QZAL_EffectSetParameter(int32_t effectId, int32_t parameter, double value) {
  BusRegistry* reg = BusRegistry_Get();
  if (!reg) return NoMixer();
  std::shared_ptr<AudioEffect> e = reg->FindEffect(uint32_t(effectId));
  if (!e) return NoEffect();
  // Neither the number nor the value is checked here; both go to the effect's own SetParameter, so
  // their meaning depends on its type.
  e->SetParameter(parameter, value);
  return AudioResult_Ok;
}

AudioResult QZAL_EffectSetChild(int32_t effectId, int32_t slot, int32_t childId) {
  BusRegistry* reg = BusRegistry_Get();
  if (!reg) return NoMixer();
  std::shared_ptr<AudioEffect> parent = reg->FindEffect(uint32_t(effectId));
  if (!parent) return NoEffect();
  auto eq = std::dynamic_pointer_cast<EQEffect>(parent);
  // The cast gives null for any other effect type, so the slot range below is only tested against
  // a real equaliser.
  if (!eq) return QZAL_Fail(AudioResult_InvalidOperation, "Only an equaliser effect holds child effects\n");
  if (slot < 0 || slot >= EQEffect::kChildSlots)
    return QZAL_Fail(AudioResult_InvalidValue, "Attempted to set a non-existent child effect slot\n");
  std::shared_ptr<AudioEffect> child = reg->FindEffect(uint32_t(childId));
  // An equaliser inside an equaliser could close a loop the mixer never leaves.
  if (child && child->Type() == kEffectEQ)
    return QZAL_Fail(AudioResult_InvalidOperation, "An equaliser effect cannot be a child effect\n");
  // An id that finds no effect passes a null child on instead of failing, whereas
  // QZAL_BusSetEffect refuses an unknown id.
  eq->SetChild(slot, child);
  return AudioResult_Ok;
}

// ---- Emitters ------------------------------------------------------------------------------

AudioResult QZAL_EmitterSetBus(int32_t emitterId, int32_t handle) {
  BusRegistry* reg;
  AudioBusRecord* bus;
  // The bus is looked up before the emitter, so when both are unknown the caller gets the bus
  // failure.
  if (AudioResult r = LookupBus(handle, &reg, &bus)) return r;
  AudioEmitter* e = Audio_FindEmitter(emitterId);
  if (!e) return QZAL_Fail(AudioResult_InvalidHandle, "Index did not map to an existing audio emitter\n");
  reg->AttachEmitter(e, bus);
  return AudioResult_Ok;
}

AudioResult QZAL_EmitterGetBus(int32_t emitterId, int32_t* handle) {
  if (!handle) return NullArgument();
  AudioEmitter* e = Audio_FindEmitter(emitterId);
  if (!e) return QZAL_Fail(AudioResult_InvalidHandle, "Index did not map to an existing audio emitter\n");
  // An emitter record may have no bus, and its id must not be read through a null pointer.
  if (!e->bus) return NoBus();
  *handle = int32_t(e->bus->GetId());
  return AudioResult_Ok;
}

// ---- Conversions and the device -------------------------------------------------------

AudioResult QZAL_DbToLin(double decibels, double* linear) {
  // Amplitude decibels, hence the divisor 20: 0 dB gives 1, 20 dB gives 10 and -20 dB gives 0.1.
  if (!linear) return NullArgument();
  *linear = std::pow(10.0, decibels / 20.0);
  return AudioResult_Ok;
}

AudioResult QZAL_LinToDb(double linear, double* decibels) {
  // The inverse of QZAL_DbToLin: 10 gives 20 dB and 0.5 about -6.02 dB. Zero gives minus infinity
  // and a negative input NaN, both with an Ok result.
  if (!decibels) return NullArgument();
  *decibels = 20.0 * std::log10(linear);
  return AudioResult_Ok;
}

AudioResult QZAL_DeviceGetSampleRate(int32_t* rate) {
  if (!rate) return NullArgument();
  AudioContext* ctx = AudioContext_GetCurrent();
  ALCdevice_struct* d = ctx ? ctx->GetDevice() : nullptr;
  // A missing context and a context without a device end in the same failure, since both leave the
  // device pointer null.
  if (!d) return QZAL_Fail(AudioResult_NotInitialised, "Audio output device has not been initialised\n");
  *rate = int32_t(d->frequency);
  return AudioResult_Ok;
}
