// Audio bus structs, their accessors and the script-side bus registry.
#include "audio/audio_bus_struct.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <unordered_map>

#include "audio/audio_bridge.h"
#include "audio/audio_effect_struct.h"
#include "audio/audio_records.h"
#include "audio/bus_api.h"
#include "audio/bus_registry.h"
#include "core/array.h"
#include "core/error.h"
#include "core/gc.h"
#include "core/rvalue.h"
#include "core/runner_state.h"
#include "core/value_convert.h"

namespace {

// Shared by every bus struct: the constructor passes its address to SetupNativePrototype, and
// AudioBusStruct_Forget resets it to null.
QZObjectBase* g_prototype = nullptr;
// Library handle to struct, for created buses; the main bus is not entered here. These are plain
// pointers that Mark does not visit, so an entry doesn't keep its struct alive and
// Audio_BusDestroy has to remove it.
std::unordered_map<int32_t, AudioBusStruct*> g_buses;

// The row position is the parameter number passed to the library, 0 for bypass and 1 for gain, so
// the order must not change.
const EffectParamDesc kBusParams[] = {{"bypass", 0, 1, 0, 1}, {"gain", 0, DBL_MAX, 1, 0}};

// Gives null for a null object or another kind of object, and the accessors then return without
// touching the result.
AudioBusStruct* Self(QZObjectBase* self) {
  return self && self->kind == kObjKindAudioBus ? static_cast<AudioBusStruct*>(self) : nullptr;
}

// The second form is the 32-bit marker widened without its sign, 2147483648. Callers test this
// before the range check, which would otherwise raise it as an invalid index.
bool WholeValue(int64_t index) { return index == kArrayWholeValue || index == int64_t(0x80000000u); }

uint32_t CurrentGeneration() {
  BusRegistry* reg = BusRegistry_Get();
  return reg ? reg->Generation() : 0;
}

// Asks the library instead of reading the struct's own parameters array, so a failed call reads as
// false.
void GetBypass(QZObjectBase* self, RValue* result, int64_t) {
  if (AudioBusStruct* s = Self(self)) RValue_SetBool(result, Audio_BusGetParameter(s, 0) != 0.0);
}
void SetBypass(QZObjectBase* self, const RValue* value, int64_t) {
  if (AudioBusStruct* s = Self(self)) s->SetParameter(0, RValue_ToBool(value) ? 1.0 : 0.0);
}
void GetGain(QZObjectBase* self, RValue* result, int64_t) {
  if (AudioBusStruct* s = Self(self)) RValue_SetReal(result, Audio_BusGetParameter(s, 1));
}
void SetGain(QZObjectBase* self, const RValue* value, int64_t) {
  AudioBusStruct* s = Self(self);
  if (!s) return;
  s->SetParameter(1, RValue_GetKind(value) == kValueNumber ? value->real : RValue_ToReal(value));
}

void BadIndex(int64_t index) {
  Error_Raise("Invalid index %d for array of size %d.", int32_t(index), AudioBusStruct::kSlots);
}

// A whole-value read builds a new array of kSlots elements, while an indexed read returns the
// effect struct itself. An empty slot or a negative index leaves the result as the caller set it.
void GetEffects(QZObjectBase* self, RValue* result, int64_t index) {
  AudioBusStruct* s = Self(self);
  if (!s) return;
  if (WholeValue(index)) {
    // A copy: changing it leaves the bus alone.
    RValue_Free(result);
    // The result has to be a complete array value before the loop, because each element is fetched
    // through it.
    result->kind = kValueArray;
    result->flags = 0;
    result->arr = Array_Create();
    for (int i = 0; i < AudioBusStruct::kSlots; ++i) {
      RValue* e = Array_GetElementForWriteInContext(result, i);
      if (e) {
        if (AudioEffectStruct* fx = s->GetEffect(uint32_t(i))) {
          RValue_SetObject(e, fx);
        } else {
          RValue_Free(e);
          e->i64 = 0;
          e->kind = kValueUndefined;
        }
      }
      // Runs once per pass, even when no element came back.
      GC_PopContexts(1);
    }
    return;
  }
  if (index >= AudioBusStruct::kSlots) return BadIndex(index);
  if (index < 0) return;
  if (AudioEffectStruct* fx = s->GetEffect(uint32_t(index))) RValue_SetObject(result, fx);
}

void SetEffects(QZObjectBase* self, const RValue* value, int64_t index) {
  AudioBusStruct* s = Self(self);
  if (!s) return;
  if (WholeValue(index)) {
    Error_Raise("Cannot overwrite Struct.AudioBus.effects - access elements by index.");
    return;
  }
  if (index >= AudioBusStruct::kSlots) return BadIndex(index);
  // Stays null when the value is undefined, which makes SetEffect empty the slot.
  AudioEffectStruct* fx = nullptr;
  const int32_t k = RValue_GetKind(value);
  if (k == kValueStruct && value->obj && value->obj->kind == kObjKindAudioEffect) {
    fx = static_cast<AudioEffectStruct*>(value->obj);
  } else if (k != kValueUndefined) {
    Error_Raise("Elements in AudioBus.effects must be either of type Struct.AudioEffect or undefined.");
    return;
  }
  // Tested after the type check, so a value of the wrong type raises an error even with a negative
  // index.
  if (index < 0) return;
  s->SetEffect(uint32_t(index), fx);
}

const NativePropertyRow kRows[] = {
    {"bypass", GetBypass, SetBypass},
    {"gain", GetGain, SetGain},
    {"effects", GetEffects, SetEffects},
};

}  // namespace

// The generation is stamped at creation so that Audio_BusDestroy can later tell whether the handle
// still belongs to the current run of the library.
AudioBusStruct::AudioBusStruct(int32_t handle)
    : QZObjectBase(0, kValueUnset), m_handle(handle), m_generation(CurrentGeneration()) {
  kind = kObjKindAudioBus;
  GC_RegisterObject(this);
  SetupNativePrototype(&g_prototype, "AudioBus", "AudioBusPrototype", kRows, int32_t(sizeof kRows / sizeof kRows[0]));
}

const EffectParamDesc* AudioBusStruct::GetParamTable(int32_t* count) {
  if (count) *count = 2;
  return kBusParams;
}

// The effects in the slots are queued for scanning here, so a script may drop its own reference
// while the bus still uses one. When the base Mark returns false, nothing is queued.
bool AudioBusStruct::Mark(uint32_t* markBitmap, int32_t bitmapWords) {
  if (!QZObjectBase::Mark(markBitmap, bitmapWords)) return false;
  for (AudioEffectStruct* fx : m_effects)
    if (fx) fx->AddToScanList(false);
  return true;
}

void AudioBusStruct::Free(bool) {
  PreFree();
  ThreadFreeMembers(nullptr, false);
  delete this;
}

// Does not call PreFree itself, so the library bus and the map entry must already have been let go
// by then.
void AudioBusStruct::ThreadFree(bool, GCDeferredRelease* deferred) {
  ThreadFreeMembers(deferred, false);
  delete this;
}

// The flag lets this run twice, as when Free follows an earlier PreFree, without destroying the
// handle a second time.
void AudioBusStruct::PreFree() {
  if (!m_released) {
    m_released = true;
    Audio_BusDestroy(this);
  }
  QZObjectBase::PreFree();
}

// Empties the slot in the library and drops the old instance from the old effect before storing
// the new one; after the store, m_effects no longer says who owned it. Assigning the same effect
// again goes the same way and ends with a new instance.
void AudioBusStruct::SetEffect(uint32_t slot, AudioEffectStruct* fx) {
  if (slot >= uint32_t(kSlots)) return;
  int32_t held = -1;
  if (Audio_Guard("Audio_BusGetEffect") &&
      Audio_CheckResult(QZAL_BusGetEffect(m_handle, int32_t(slot), &held)) != AudioResult_Ok)
    held = -1;
  if (held != -1) {
    Audio_CheckResult(QZAL_BusClearEffect(m_handle, int32_t(slot)));
    if (m_effects[slot]) m_effects[slot]->RemoveInstance(held);
  }
  m_effects[slot] = fx;
  if (!fx) return;
  // The collector must learn of the new reference, since this bus may already have been marked in
  // the current pass.
  GC_WriteBarrier(this, fx);
  const int32_t instance = fx->CreateInstance();
  // With -1 the library slot stays empty.
  if (instance >= 0) QZAL_BusSetEffect(m_handle, int32_t(slot), instance);
}

// Clamps first, then floors integer rows, so a bypass of 0.5 becomes 0. The struct's copy is
// updated even if the library call is then refused.
void AudioBusStruct::SetParameter(int32_t index, double v) {
  if (index < 0 || index > 1) return;
  const EffectParamDesc& row = kBusParams[index];
  v = ClampParam(v, row.minimum, row.maximum);
  if (row.integer) v = std::floor(v);
  parameters[index] = v;
  Audio_BusSetParameter(this, index, v);
}

// ---- Script-side registry and bridge ----------------------------------------------------

AudioBusStruct* AudioBus_CreateMain() {
  // Handle 0 is the main bus. It is a GC root, so it survives without any script reference.
  auto* bus = new AudioBusStruct(0);
  g_AudioBusMain = bus;
  GC_AddRoot(bus);
  return bus;
}

AudioBusStruct* AudioBusStruct_Create() {
  int32_t handle = -1;
  if (Audio_CheckResult(QZAL_BusCreate(&handle)) != AudioResult_Ok) return nullptr;
  auto* bus = new AudioBusStruct(handle);
  g_buses[handle] = bus;
  return bus;
}

AudioBusStruct* Audio_BusCreate() {
  if (!Audio_Guard("Audio_BusCreate")) return nullptr;
  return AudioBusStruct_Create();
}

AudioBusStruct* AudioBus_FindByHandle(int32_t handle) {
  // The main bus is compared first because g_buses has no entry for it.
  if (g_AudioBusMain && static_cast<AudioBusStruct*>(g_AudioBusMain)->GetBusHandle() == handle)
    return static_cast<AudioBusStruct*>(g_AudioBusMain);
  auto it = g_buses.find(handle);
  return it == g_buses.end() ? nullptr : it->second;
}

void Audio_BusDestroy(AudioBusStruct* bus) {
  const int32_t handle = bus->GetBusHandle();
  // The map never keeps a struct that is going away, whatever the state.
  auto it = g_buses.find(handle);
  // The pointer is compared too, because after a restart a newer struct may hold the same handle
  // number, and freeing the old struct must not remove the newer entry.
  if (it != g_buses.end() && it->second == bus) g_buses.erase(it);
  if (Audio_NoAudio() || Audio_LibraryState() == kAudioQuit) return;
  if (!Audio_Guard("Audio_BusDestroy")) return;
  // Never the main bus; and a restart already destroyed the bus of an earlier run.
  if (handle != 0 && bus->Generation() == CurrentGeneration()) Audio_CheckResult(QZAL_BusDestroy(handle));
}

// Any failure gives 0.0, so gain then reads as silence, not as its default of 1.
double Audio_BusGetParameter(AudioBusStruct* bus, int32_t parameter) {
  if (!Audio_Guard("Audio_BusGetParameter")) return 0.0;
  double v = 0.0;
  if (Audio_CheckResult(QZAL_BusGetParameter(bus->GetBusHandle(), parameter, &v)) != AudioResult_Ok) return 0.0;
  return v;
}

void Audio_BusSetParameter(AudioBusStruct* bus, int32_t parameter, double value) {
  if (!Audio_Guard("Audio_BusSetParameter")) return;
  Audio_CheckResult(QZAL_BusSetParameter(bus->GetBusHandle(), parameter, value));
}

void Audio_BusClearEmitters(AudioBusStruct* bus) {
  if (!Audio_Guard("Audio_BusClearEmitters")) return;
  Audio_CheckResult(QZAL_BusClearEmitters(bus->GetBusHandle()));
}

std::vector<int32_t> Audio_BusGetEmitterIds(AudioBusStruct* bus) {
  if (!Audio_Guard("Audio_BusGetEmitterIds")) return {};
  int32_t listed = 0;
  if (Audio_CheckResult(QZAL_BusGetNumEmitters(bus->GetBusHandle(), &listed)) != AudioResult_Ok) return {};
  // Emitters moved here when their bus was destroyed feed the main bus without
  // being on its list, so room is made for every emitter slot.
  const size_t slots = QZAL_State().emitters.size();
  // With 2 listed emitters and 16 slots, room is made for 16; the resize below then cuts the list
  // to the number written.
  std::vector<int32_t> ids(std::max(size_t(listed), slots));
  int32_t written = 0;
  if (Audio_CheckResult(QZAL_BusGetEmitterIds(bus->GetBusHandle(), ids.data(), int32_t(ids.size()), &written)) !=
      AudioResult_Ok)
    return {};
  ids.resize(size_t(written));
  return ids;
}

double Audio_LinToDb(double linear) {
  if (!Audio_Guard("Audio_LinToDb")) return -HUGE_VAL;
  double db = -HUGE_VAL;
  if (Audio_CheckResult(QZAL_LinToDb(linear, &db)) != AudioResult_Ok) return -HUGE_VAL;
  return db;
}

const NativePropertyRow* AudioBusStruct_Properties(int32_t* count) {
  *count = int32_t(sizeof kRows / sizeof kRows[0]);
  return kRows;
}

// Drops the pointers only and destroys no library bus. A struct freed afterwards finds no entry to
// erase, and the next one constructed sets up the prototype from null.
void AudioBusStruct_Forget() {
  g_prototype = nullptr;
  g_buses.clear();
}
