// Bus effects: the common base, the two parameter smoothers, and the gain,
// bitcrusher, delay and tremolo effects; `AudioEffect_Create` builds any of the
// twelve classes by type code (the filters in filter_effects.h, the compressor
// and reverb in dynamics_effects.h).
//
// Threads: `Process` runs on the mixer thread under the bus registry's lock,
// `Prepare` on the main thread under the same lock, `SetParameter` on the main
// thread without it. Every value a parameter change stores is therefore an
// atomic, and a change that needs several fields to agree (a ramp's target,
// step and count) is handed over as one request that the mixer applies at its
// next frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/audio_buffer.h"

// The output format an effect is built or re-prepared for; both 0 without a device.
struct EffectFormat {
  int32_t sampleRate = 0;
  int32_t channels = 0;
};

// Type codes shared with the script structs and the library API.
enum AudioEffectType : int32_t {
  kEffectBitcrusher = 0,
  kEffectDelay = 1,
  kEffectGain = 2,
  kEffectHPF2 = 3,
  kEffectLPF2 = 4,
  kEffectReverb1 = 5,
  kEffectTremolo = 6,
  kEffectPeakEQ = 7,
  kEffectHiShelf = 8,
  kEffectLoShelf = 9,
  kEffectEQ = 10,
  kEffectCompressor = 11,
  kEffectTypeCount = 12,
};

// Per-channel state exists for this many channels (the widest output format).
constexpr int kEffectChannelSlots = 8;

// v limited to [lo, hi]: above hi gives hi, not above lo (NaN included) gives lo.
inline double ClampParam(double v, double lo, double hi) {
  if (v > hi) v = hi;
  if (!(v > lo)) v = lo;
  return v;
}

// A finite double as the nearest float, saturating at the largest finite float
// so that an effect fed finite samples never hands infinities down the chain.
inline float SaturateToFloat(double v) {
  constexpr double kMax = 3.4028234663852886e38;
  if (v > kMax) return float(kMax);
  if (v < -kMax) return float(-kMax);
  return float(v);
}

class AudioEffect {
 public:
  AudioEffect();
  virtual void Prepare(const EffectFormat& format) = 0;
  virtual ~AudioEffect() = default;
  AudioEffect(const AudioEffect&) = delete;
  AudioEffect& operator=(const AudioEffect&) = delete;
  // Transforms `frames` interleaved frames of `channels` samples in place.
  virtual void Process(float* samples, int channels, int frames) = 0;
  // Index 0 is bypass; unknown indexes are ignored.
  virtual void SetParameter(int32_t index, double value) = 0;
  virtual AudioEffectType Type() const = 0;

  uint32_t GetId() const { return m_id; }
  // On for any value above 0 (NaN is off).
  void SetBypass(double v) { m_bypass.store(ClampParam(v, 0.0, 1.0) != 0.0, std::memory_order_relaxed); }
  bool Bypassed() const { return m_bypass.load(std::memory_order_relaxed); }

 private:
  const uint32_t m_id;
  std::atomic<bool> m_bypass{false};
};

// One-pole smoothing of a double parameter, stepped once per frame. The target
// is written by the main thread; current belongs to the mixer.
class ParamSmoother {
 public:
  // 2 pi x 200 / 48000 in single precision: a ~200 Hz corner at 48 kHz.
  static constexpr double kExponent = 0.02617993950843811;
  ParamSmoother();
  void Reset(double value) {  // construction only: target and current at once
    m_target.store(value, std::memory_order_relaxed);
    current = value;
  }
  void SetTarget(double value) { m_target.store(value, std::memory_order_relaxed); }
  double Target() const { return m_target.load(std::memory_order_relaxed); }
  void Step();

  double current = 0.0;
  double a;          // e^-kExponent
  double oneMinusA;  // 1 - a

 private:
  std::atomic<double> m_target{0.0};
};

// Linear ramp of a float parameter over `kLength` frames. `Set` posts a
// request; the next `Step` turns it into target, step and count together.
class ParamRamp {
 public:
  static constexpr int32_t kLength = 720;  // 15 ms at 48 kHz: no zipper noise
  void Reset(float value);                 // construction only
  void Set(double value);
  void Step();
  float current = 0.0f;
  float target = 0.0f;
  float step = 0.0f;
  int32_t remaining = 0;

 private:
  std::atomic<float> m_request{0.0f};
  std::atomic<bool> m_pending{false};
};

class GainEffect : public AudioEffect {
 public:
  GainEffect();  // the bus gain stage: gain 1
  explicit GainEffect(const double* params);
  void Prepare(const EffectFormat&) override {}
  void Process(float* samples, int channels, int frames) override;
  void SetParameter(int32_t index, double value) override;
  AudioEffectType Type() const override { return kEffectGain; }
  // Applies at once (no smoothing); limited to [0, largest double].
  void SetGain(double value);
  double GetGain() const { return m_gain.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> m_gain{1.0};
};

class BitcrusherEffect : public AudioEffect {
 public:
  explicit BitcrusherEffect(const double* params);
  void Prepare(const EffectFormat&) override {}
  void Process(float* samples, int channels, int frames) override;
  void SetParameter(int32_t index, double value) override;
  AudioEffectType Type() const override { return kEffectBitcrusher; }

  ParamSmoother gain;
  ParamRamp mix;
  std::atomic<int32_t> factor{1};      // hold each captured value this many frames
  std::atomic<int32_t> resolution{2};  // bits
  double held[kEffectChannelSlots] = {};
  int32_t counter = 0;
};

// A delay line: the samples of an AudioBuffer plus one write position per channel.
class DelayLine : public AudioBuffer {
 public:
  // Clears the samples; positions restart at 0 only when the channel capacity grows.
  void Resize(int channels, int frames) override;
  std::vector<int32_t> positions;
};

class DelayEffect : public AudioEffect {
 public:
  DelayEffect(const double* params, const EffectFormat& format);
  void Prepare(const EffectFormat& format) override;
  void Process(float* samples, int channels, int frames) override;
  void SetParameter(int32_t index, double value) override;
  AudioEffectType Type() const override { return kEffectDelay; }

  ParamRamp time;  // seconds
  ParamRamp feedback;
  ParamRamp mix;
  DelayLine line;
  int32_t sampleRate = 0;
};

// A low-frequency oscillator reading one of five shared wavetables.
class Lfo {
 public:
  static constexpr int kTableSize = 512;
  static constexpr int kShapes = 5;
  Lfo();
  void SetSampleRate(int32_t rate);
  void SetFrequency(double hz);  // limited to [0, 20]
  void SetShape(int32_t shape);  // limited to [0, 4]
  // phase = frac(x (+ offset)); a negative fraction is moved into [0, 1).
  void SetPhase(double x, bool addOffset);
  // Moves the phase by the change of offset (applied by the next Tick).
  void SetOffset(double x) { m_offsetRequest.store(x, std::memory_order_relaxed); }
  double Tick();
  double Phase() const { return m_phase; }
  double Offset() const { return m_offset; }

 private:
  void ApplyOffset();
  std::atomic<int32_t> m_sampleRate{48000};
  std::atomic<int32_t> m_shape{0};
  std::atomic<double> m_frequency{1.0};
  std::atomic<double> m_increment{0.0};  // phase per frame
  std::atomic<double> m_offsetRequest{0.0};
  double m_offset = 0.0;  // the offset the phase currently includes
  double m_phase = 0.0;   // [0, 1)
};

class TremoloEffect : public AudioEffect {
 public:
  TremoloEffect(const double* params, const EffectFormat& format);
  void Prepare(const EffectFormat& format) override;
  void Process(float* samples, int channels, int frames) override;
  void SetParameter(int32_t index, double value) override;
  AudioEffectType Type() const override { return kEffectTremolo; }

  ParamSmoother intensity;
  Lfo lfo[kEffectChannelSlots];
  std::atomic<int32_t> sampleRate{0};
};

// One row of a type's parameter table; the index of a row is the parameter
// index everywhere (script struct, library API, library effect).
struct EffectParamDesc {
  const char* name;
  double minimum;
  double maximum;
  double defaultValue;
  uint8_t integer;  // values are floored
};
// The table of a type code, or null (count 0) outside 0-11.
const EffectParamDesc* AudioEffect_ParamTable(int32_t type, int32_t* count);

// The effect for a type code, built from one double per parameter (in the
// order of the type's parameter table), or empty for a code outside 0-11.
std::shared_ptr<AudioEffect> AudioEffect_Create(int32_t type, const double* params, const EffectFormat& format);
