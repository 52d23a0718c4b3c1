// The script-side audio effect structs (object kind 27): the description of
// an effect that scripts read and write as members ("bypass", "gain",
// "cutoff" ...). Each time a struct is put into a bus slot a new library
// effect is made from its current parameters; the struct keeps the handles of
// those instances so that a parameter change reaches every bus using it. The
// equaliser struct owns eight band structs (a high-pass, a low shelf, four
// peaks, a high shelf and a low-pass). Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "audio/audio_effect.h"
#include "core/object.h"

class AudioEffectStruct : public QZObjectBase {
 public:
  explicit AudioEffectStruct(int32_t type);
  bool Mark(uint32_t* markBitmap, int32_t bitmapWords) override;
  void Free(bool keepMap) override;
  void ThreadFree(bool keepMap, GCDeferredRelease* deferred) override;
  // Destroys every library instance (main thread; silently once audio quit).
  void PreFree() override;

  // A new library effect from the current parameters: its handle (recorded), or -1.
  virtual int32_t CreateInstance();
  // Forgets the handle and destroys that library effect; an unknown handle does nothing.
  virtual void RemoveInstance(int32_t handle);
  // Clamps (and floors integer entries; filters limit the frequency to the
  // device), stores, and forwards the value to every instance.
  void SetParameter(int32_t index, double value);
  const EffectParamDesc* GetParamTable(int32_t* count) const { return AudioEffect_ParamTable(type, count); }

  int32_t type;
  std::vector<double> parameters;  // the values last accepted, in table order
  std::vector<int32_t> instances;  // library handles, in creation order

 protected:
  void DestroyInstances();
};

class EQEffectStruct : public AudioEffectStruct {
 public:
  static constexpr int kBands = 8;
  explicit EQEffectStruct(QZObjectBase* settings);
  bool Mark(uint32_t* markBitmap, int32_t bitmapWords) override;
  int32_t CreateInstance() override;
  void RemoveInstance(int32_t handle) override;

  // locut, loshelf, eq1-eq4, hishelf, hicut; made with the struct, never replaced.
  AudioEffectStruct* bands[kBands] = {};

 private:
  // The band instances made for each of this struct's instances: they serve
  // that instance alone and go with it.
  std::unordered_map<int32_t, std::array<int32_t, kBands>> m_bandInstances;
};

// The struct for a type code with an optional settings struct, or null for a
// code outside 0-11. Reached through Audio_EffectStructCreate.
AudioEffectStruct* AudioEffectStruct_CreateByType(int32_t type, QZObjectBase* settings);
// The guarded bridge entry: null when audio is off or the library is not up.
AudioEffectStruct* Audio_EffectStructCreate(int32_t type, QZObjectBase* settings);
// 10^(dB / 20) through the guarded bridge; 0 when refused.
double Audio_DbToLin(double decibels);
// The accessor rows of a type's struct class (tests and the sequence tracks).
const NativePropertyRow* AudioEffectStruct_Properties(int32_t type, int32_t* count);
// Drops the shared prototypes (game end).
void AudioEffectStruct_ForgetPrototypes();
