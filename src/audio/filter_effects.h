// Two-pole (biquad) filters, one class for the high-pass, low-pass, peaking
// and the two shelving forms, and the equaliser that runs eight other effects
// as one unit. The coefficients are the well-known cookbook biquads; the shelves
// take q as a quality factor rather than a slope.
#pragma once

#include <atomic>
#include <memory>

#include "audio/audio_effect.h"

// The five coefficients, already divided by a0.
struct BiquadCoefficients {
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};

// Computes the coefficients of a filter type (kEffectHPF2, kEffectLPF2,
// kEffectPeakEQ, kEffectLoShelf, kEffectHiShelf) for a frequency at a rate.
// The shelves and the peaking filter take the linear amplitude gain.
BiquadCoefficients Biquad_Compute(AudioEffectType type, double frequency, double q, double gain, int32_t rate);

class TwoPoleFilter : public AudioEffect {
 public:
  TwoPoleFilter(AudioEffectType type, const double* params, const EffectFormat& format);
  void Prepare(const EffectFormat& format) override;
  void Process(float* samples, int channels, int frames) override;
  void SetParameter(int32_t index, double value) override;
  AudioEffectType Type() const override { return m_type; }

  // Stored values (main thread).
  double Frequency() const { return m_frequency; }
  double Q() const { return m_q; }
  double Gain() const { return m_gain; }
  // The set the mixer reads: all five of one computation, never a mix of two.
  BiquadCoefficients Coefficients() const;

 private:
  // Lower to 0.45 x rate when above it, then raise to 10 when not above it.
  double LimitFrequency(double hz) const;
  void Recompute();

  const AudioEffectType m_type;
  int32_t m_rate = 0;
  double m_frequency = 10.0;
  double m_q = 1.0;
  double m_gain = 1.0;
  // Written by the main thread as a sequence-locked set, read by the mixer.
  std::atomic<uint32_t> m_sequence{0};
  std::atomic<double> m_coef[5];
  std::atomic<bool> m_active{false};  // a rate to filter at
  // Per channel slot: last two inputs and outputs (mixer only).
  float m_x1[kEffectChannelSlots] = {}, m_x2[kEffectChannelSlots] = {};
  float m_y1[kEffectChannelSlots] = {}, m_y2[kEffectChannelSlots] = {};
};

class EQEffect : public AudioEffect {
 public:
  static constexpr int kChildSlots = 8;  // high-pass, low shelf, four peaks, high shelf, low-pass
  explicit EQEffect(const double* params);
  void Prepare(const EffectFormat&) override {}
  void Process(float* samples, int channels, int frames) override;
  void SetParameter(int32_t index, double value) override;
  AudioEffectType Type() const override { return kEffectEQ; }
  // Slot 0-7 keeps a non-owning reference (an empty one empties the slot).
  // Takes the bus registry's lock, so a running block never sees half a change.
  void SetChild(int slot, const std::shared_ptr<AudioEffect>& child);
  std::shared_ptr<AudioEffect> GetChild(int slot) const;

 private:
  std::weak_ptr<AudioEffect> m_children[kChildSlots];
  AudioBuffer m_scratch;
};
