// Audio effect structs: classes, accessors, the parameter rule and instances.
#include "audio/audio_effect_struct.h"

#include <cfloat>
#include <cmath>

#include "audio/audio_bridge.h"
#include "audio/bus_api.h"
#include "core/array.h"
#include "core/error.h"
#include "core/gc.h"
#include "core/object_runtime.h"
#include "core/rvalue.h"
#include "core/value_convert.h"

namespace {

// ---- Classes ------------------------------------------------------------------------

struct EffectClass {
  const char* name;
  const char* prototypeName;
};
// The type code is the index here and also into g_prototypes and RowTables::rows, so the entries
// must stay in the order of the kEffect type codes.
const EffectClass kClasses[kEffectTypeCount] = {
    {"BitcrusherEffect", "BitcrusherEffectPrototype"}, {"DelayEffect", "DelayEffectPrototype"},
    {"GainEffect", "GainEffectPrototype"},             {"HPF2Effect", "HPF2EffectPrototype"},
    {"LPF2Effect", "LPF2EffectPrototype"},             {"Reverb1Effect", "Reverb1EffectPrototype"},
    {"TremoloEffect", "TremoloEffectPrototype"},       {"PeakEQEffect", "PeakEQEffectPrototype"},
    {"HiShelfEffect", "HiShelfEffectPrototype"},       {"LoShelfEffect", "LoShelfEffectPrototype"},
    {"EQEffect", "EQEffectPrototype"},                 {"CompressorEffect", "CompressorEffectPrototype"}};
// One slot per type, shared by all structs of that type. Setup hands out the slot's address, and
// AudioEffectStruct_ForgetPrototypes empties them all.
QZObjectBase* g_prototypes[kEffectTypeCount] = {};

// The filters whose parameter 1 follows the output device's rate.
bool IsFilter(int32_t type) {
  return type == kEffectHPF2 || type == kEffectLPF2 || type == kEffectPeakEQ || type == kEffectHiShelf ||
         type == kEffectLoShelf;
}

// The filters' frequency ceiling: 0.45 x the device rate.
constexpr double kNyquistShare = 0.45;
// Used when the device cannot be asked for its rate. The ceiling is then 0.45 x 48000 = 21600 Hz,
// the figure the low-pass band starts from in kBandFrequency.
constexpr int32_t kAssumedRate = 48000;

// Asked before library calls that may be skipped: SetParameter, RemoveInstance and
// DestroyInstances bring the struct's own state up to date whether or not the library runs.
bool LibraryUp() { return !Audio_NoAudio() && Audio_LibraryState() == kAudioUp; }

// One kind covers every effect struct, the equaliser included, so a non-null result does not prove
// an EQEffectStruct; GetBand also checks the type before it downcasts. Any other object gives
// null, and the accessor then does nothing.
AudioEffectStruct* Self(QZObjectBase* self) {
  return self && self->kind == kObjKindAudioEffect ? static_cast<AudioEffectStruct*>(self) : nullptr;
}

double ToReal(const RValue* v) { return RValue_GetKind(v) == kValueNumber ? v->real : RValue_ToReal(v); }

// ---- Accessors ----------------------------------------------------------------------

void GetType(QZObjectBase* self, RValue* result, int64_t) {
  if (AudioEffectStruct* s = Self(self)) {
    RValue_Free(result);
    RValue_FromInt32(result, s->type);
  }
}

void GetBypass(QZObjectBase* self, RValue* result, int64_t) {
  if (AudioEffectStruct* s = Self(self)) RValue_SetBool(result, s->parameters[0] != 0.0);
}
void SetBypass(QZObjectBase* self, const RValue* value, int64_t) {
  // Stored as exactly 1.0 or 0.0 and sent through SetParameter, so instances already in buses
  // change too.
  if (AudioEffectStruct* s = Self(self)) s->SetParameter(0, RValue_ToBool(value) ? 1.0 : 0.0);
}

template <int I>
void GetParam(QZObjectBase* self, RValue* result, int64_t) {
  AudioEffectStruct* s = Self(self);
  if (s && size_t(I) < s->parameters.size()) RValue_SetReal(result, s->parameters[I]);
}
template <int I>
void SetParam(QZObjectBase* self, const RValue* value, int64_t) {
  AudioEffectStruct* s = Self(self);
  // Narrowed to single precision before SetParameter clamps it, so 0.1 becomes about 0.100000001.
  // Setting rounds the same way, which keeps a value given at creation equal to the same value
  // assigned later.
  if (s && size_t(I) < s->parameters.size()) s->SetParameter(I, double(float(ToReal(value))));
}

template <int B>
void GetBand(QZObjectBase* self, RValue* result, int64_t) {
  AudioEffectStruct* s = Self(self);
  if (s && s->type == kEffectEQ) RValue_SetObject(result, static_cast<EQEffectStruct*>(s)->bands[B]);
}

// Indexed by parameter number. Slot 0 is null because bypass has its own accessors. The last index
// is 6, so a parameter table with more than seven rows needs further entries here and in kSetters.
constexpr PropertyGetter kGetters[] = {nullptr, GetParam<1>, GetParam<2>, GetParam<3>,
                                       GetParam<4>, GetParam<5>, GetParam<6>};
constexpr PropertySetter kSetters[] = {nullptr, SetParam<1>, SetParam<2>, SetParam<3>,
                                       SetParam<4>, SetParam<5>, SetParam<6>};
const char* const kBandNames[EQEffectStruct::kBands] = {"locut", "loshelf", "eq1",     "eq2",
                                                        "eq3",   "eq4",     "hishelf", "hicut"};
constexpr PropertyGetter kBandGetters[EQEffectStruct::kBands] = {
    GetBand<0>, GetBand<1>, GetBand<2>, GetBand<3>, GetBand<4>, GetBand<5>, GetBand<6>, GetBand<7>};

// "type", "bypass", then one row per further parameter (the EQ: its bands).
struct RowTables {
  std::vector<NativePropertyRow> rows[kEffectTypeCount];
  RowTables() {
    for (int32_t t = 0; t < kEffectTypeCount; ++t) {
      std::vector<NativePropertyRow>& r = rows[t];
      r.push_back({"type", GetType, nullptr});
      r.push_back({"bypass", GetBypass, SetBypass});
      if (t == kEffectEQ) {
        // The null setter makes the member read-only: a script can change the members of a band
        // but cannot put another struct in its place.
        for (int b = 0; b < EQEffectStruct::kBands; ++b) r.push_back({kBandNames[b], kBandGetters[b], nullptr});
        continue;
      }
      int32_t count = 0;
      const EffectParamDesc* table = AudioEffect_ParamTable(t, &count);
      for (int32_t i = 1; i < count; ++i) r.push_back({table[i].name, kGetters[i], kSetters[i]});
    }
  }
};
// Built on the first call and not changed afterwards, so the row pointers that go to
// SetupNativePrototype and to callers of AudioEffectStruct_Properties stay valid.
const RowTables& Rows() {
  static const RowTables tables;
  return tables;
}

void Setup(AudioEffectStruct* s) {
  const std::vector<NativePropertyRow>& rows = Rows().rows[s->type];
  s->SetupNativePrototype(&g_prototypes[s->type], kClasses[s->type].name, kClasses[s->type].prototypeName,
                          rows.data(), int32_t(rows.size()));
}

// The settings member of that name as a real in single precision, else the default.
double Setting(QZObjectBase* settings, const EffectParamDesc& row) {
  if (!settings || !JS_HasProperty(settings, row.name)) return double(float(row.defaultValue));
  RValue v{};
  v.kind = kValueUndefined;
  JS_GetProperty(settings, &v, row.name);
  const double d = ToReal(&v);
  // The number is taken out first, because the value may hold a reference, such as a string, that
  // has to be released here.
  RValue_Free(&v);
  return double(float(d));
}

}  // namespace

// ---- Base struct --------------------------------------------------------------------------

AudioEffectStruct::AudioEffectStruct(int32_t t) : QZObjectBase(0, kValueUnset), type(t) {
  kind = kObjKindAudioEffect;
  GC_RegisterObject(this);
  // Needs type, which the initialiser list has already set: it selects the prototype slot, the
  // class names and the rows.
  Setup(this);
  int32_t count = 0;
  AudioEffect_ParamTable(type, &count);
  // The zeros only give the vector its length, since SetParameter writes by index and does not
  // grow it. The creating code then stores the real values.
  parameters.assign(size_t(count), 0.0);
}

bool AudioEffectStruct::Mark(uint32_t* markBitmap, int32_t bitmapWords) {
  return QZObjectBase::Mark(markBitmap, bitmapWords);
}

// The main-thread path. PreFree comes first so that the library effects are destroyed while their
// handles are still known; the object is deleted last.
void AudioEffectStruct::Free(bool) {
  PreFree();
  ThreadFreeMembers(nullptr, false);
  delete this;
}

void AudioEffectStruct::ThreadFree(bool, GCDeferredRelease* deferred) {
  // PreFree ran on the main thread before the hand-over: no library call here.
  ThreadFreeMembers(deferred, false);
  delete this;
}

void AudioEffectStruct::PreFree() {
  DestroyInstances();
  QZObjectBase::PreFree();
}

void AudioEffectStruct::DestroyInstances() {
  // Instances of an earlier run are gone with it; nothing to tell the library.
  if (LibraryUp())
    for (int32_t h : instances) QZAL_EffectDestroy(h);
  instances.clear();
}

// Both failure paths return before the push, so the list holds only handles from successful
// creations.
int32_t AudioEffectStruct::CreateInstance() {
  if (!Audio_Guard("Audio_EffectCreate")) return -1;
  int32_t handle = -1;
  if (Audio_CheckResult(QZAL_EffectCreate(type, parameters.data(), &handle)) != AudioResult_Ok) return -1;
  instances.push_back(handle);
  return handle;
}

void AudioEffectStruct::RemoveInstance(int32_t handle) {
  for (auto it = instances.begin(); it != instances.end(); ++it) {
    if (*it != handle) continue;
    // The erase invalidates the iterator, which is why the loop is left right after it. The handle
    // is forgotten even when the library is down and has nothing to destroy.
    instances.erase(it);
    if (LibraryUp()) QZAL_EffectDestroy(handle);
    return;
  }
}

void AudioEffectStruct::SetParameter(int32_t index, double v) {
  int32_t count = 0;
  const EffectParamDesc* table = GetParamTable(&count);
  // An index outside the table is ignored without a report. The constructor sized parameters from
  // the same table, so the write below stays inside the vector.
  if (index < 0 || index >= count) return;
  const EffectParamDesc& row = table[index];
  if (index == 1 && IsFilter(type)) {
    int32_t rate = kAssumedRate;
    // If the guard refuses, the rate keeps its assumed value; if the query fails, the rate is set
    // back, because the call may have written to it.
    if (Audio_Guard("Audio_DeviceGetSampleRate") &&
        Audio_CheckResult(QZAL_DeviceGetSampleRate(&rate)) != AudioResult_Ok)
      rate = kAssumedRate;
    // At 44100 Hz the ceiling is 19845 Hz, so a cutoff of 21600 is stored as 19845. This branch
    // does not use the row's own maximum.
    const double top = kNyquistShare * rate;
    if (v > top) v = top;
    // Written as a negated comparison so that NaN also ends up at the minimum. Coming after the
    // ceiling, it makes the minimum win if the two ever cross.
    if (!(v > row.minimum)) v = row.minimum;
  } else {
    v = ClampParam(v, row.minimum, row.maximum);
    // Floored after clamping, so 3.7 becomes 3. An integer row needs a whole minimum, or flooring
    // could take the value below it.
    if (row.integer) v = std::floor(v);
  }
  parameters[size_t(index)] = v;
  // Instances get the limited value, not the one passed in, so the library and the struct agree.
  if (LibraryUp())
    for (int32_t h : instances) QZAL_EffectSetParameter(h, index, v);
}

// ---- Equaliser struct --------------------------------------------------------------------

namespace {
// Band types in slot order, and the shape an equaliser made without settings gets.
constexpr int32_t kBandTypes[EQEffectStruct::kBands] = {kEffectHPF2,   kEffectLoShelf, kEffectPeakEQ, kEffectPeakEQ,
                                                        kEffectPeakEQ, kEffectPeakEQ,  kEffectHiShelf, kEffectLPF2};
// Starting frequencies in Hz, in slot order. They still pass through SetParameter, so at 44100 Hz
// the last one drops from 21600 to 19845.
constexpr double kBandFrequency[EQEffectStruct::kBands] = {10, 200, 500, 1000, 2000, 3000, 5000, 21600};
// Decibels, in slot order: a low-shelf boost, a cut in the first peak and a high-shelf boost. The
// zeros of the two pass filters are not read, as those bands have no gain set.
constexpr double kShapedGainDb[EQEffectStruct::kBands] = {0, 12, -24, 0, 0, 0, 18, 0};
}  // namespace

EQEffectStruct::EQEffectStruct(QZObjectBase* settings) : AudioEffectStruct(kEffectEQ) {
  int32_t count = 0;
  const EffectParamDesc* table = GetParamTable(&count);
  SetParameter(0, Setting(settings, table[0]));
  QZObjectBase* bandSettings[kBands] = {};
  if (settings) {
    for (int b = 0; b < kBands; ++b) {
      RValue v{};
      v.kind = kValueUndefined;
      JS_GetOwnProperty(settings, &v, kBandNames[b]);
      // Only a struct member counts as settings for its band. A missing member or a plain number
      // leaves null here, and the band gets its preset below.
      if (RValue_GetKind(&v) == kValueStruct && v.obj) bandSettings[b] = v.obj;
      RValue_Free(&v);
    }
  }
  for (int b = 0; b < kBands; ++b) {
    // Uses the creator without the guard. That creator builds an EQEffectStruct only for
    // kEffectEQ, which kBandTypes does not contain, so the two do not recurse.
    bands[b] = AudioEffectStruct_CreateByType(kBandTypes[b], bandSettings[b]);
    // The band is referenced by a raw pointer inside a collected object, so the collector has to
    // be told of each store.
    GC_WriteBarrier(this, bands[b]);
    // A band with its own settings is already complete, with table defaults for whatever they
    // leave out, and the presets must not overwrite it.
    if (bandSettings[b]) continue;
    AudioEffectStruct* band = bands[b];
    // The pass filters open fully: the high-pass at its floor, the low-pass at
    // its ceiling (then limited to the device). The others get their centre
    // and, without any settings, the shaped curve; with settings they are flat.
    band->SetParameter(1, kBandFrequency[b]);
    if (kBandTypes[b] == kEffectHPF2 || kBandTypes[b] == kEffectLPF2) {
      band->SetParameter(2, 1.0);
    } else {
      // Linear gain: 0 dB gives 1.0, 12 dB about 3.98 and -24 dB about 0.063, before the row's
      // limits apply.
      band->SetParameter(3, Audio_DbToLin(settings ? 0.0 : kShapedGainDb[b]));
    }
  }
}

bool EQEffectStruct::Mark(uint32_t* markBitmap, int32_t bitmapWords) {
  // When the base returns false the bands are not queued. Otherwise they must be, since the
  // collector cannot find them through these plain pointers by itself.
  if (!AudioEffectStruct::Mark(markBitmap, bitmapWords)) return false;
  for (AudioEffectStruct* b : bands)
    if (b) b->AddToScanList(false);
  return true;
}

int32_t EQEffectStruct::CreateInstance() {
  const int32_t handle = AudioEffectStruct::CreateInstance();
  // Without an equaliser effect there is nothing to attach bands to, so no band instances are
  // made.
  if (handle < 0) return handle;
  std::array<int32_t, kBands> made;
  for (int b = 0; b < kBands; ++b) {
    made[size_t(b)] = bands[b]->CreateInstance();
    QZAL_EffectSetChild(handle, b, made[size_t(b)]);
  }
  m_bandInstances[handle] = made;
  return handle;
}

void EQEffectStruct::RemoveInstance(int32_t handle) {
  auto it = m_bandInstances.find(handle);
  if (it != m_bandInstances.end()) {
    // Each band destroys only the instance made for this handle, so other buses using the same
    // struct keep theirs. A band whose creation failed left -1 here, which its RemoveInstance does
    // not find and ignores.
    for (int b = 0; b < kBands; ++b) bands[b]->RemoveInstance(it->second[size_t(b)]);
    m_bandInstances.erase(it);
  }
  AudioEffectStruct::RemoveInstance(handle);
}

// ---- Creation and the bridge ----------------------------------------------------------

AudioEffectStruct* AudioEffectStruct_CreateByType(int32_t type, QZObjectBase* settings) {
  if (type < 0 || type >= kEffectTypeCount) return nullptr;
  // The equaliser's constructor reads the settings itself, because most of them are nested band
  // structs and not rows of a parameter table.
  if (type == kEffectEQ) return new EQEffectStruct(settings);
  auto* s = new AudioEffectStruct(type);
  int32_t count = 0;
  const EffectParamDesc* table = s->GetParamTable(&count);
  for (int32_t i = 0; i < count; ++i) s->SetParameter(i, Setting(settings, table[i]));
  return s;
}

AudioEffectStruct* Audio_EffectStructCreate(int32_t type, QZObjectBase* settings) {
  if (!Audio_Guard("Audio_EffectStructCreate")) return nullptr;
  return AudioEffectStruct_CreateByType(type, settings);
}

double Audio_DbToLin(double decibels) {
  if (!Audio_Guard("Audio_DbToLin")) return 0.0;
  double linear = 0.0;
  if (Audio_CheckResult(QZAL_DbToLin(decibels, &linear)) != AudioResult_Ok) return 0.0;
  return linear;
}

const NativePropertyRow* AudioEffectStruct_Properties(int32_t type, int32_t* count) {
  if (type < 0 || type >= kEffectTypeCount) {
    *count = 0;
    return nullptr;
  }
  *count = int32_t(Rows().rows[type].size());
  return Rows().rows[type].data();
}

void AudioEffectStruct_ForgetPrototypes() {
  // Only the pointers are dropped and nothing is freed here; the next struct of each type finds an
  // empty slot in Setup.
  for (QZObjectBase*& p : g_prototypes) p = nullptr;
}
