// The compressor (feed-forward peak detection in decibels with attack and
// release smoothing) and the reverb (per channel, eight damped combs in
// parallel into four all-passes in series).
#pragma once

#include <atomic>
#include <vector>

#include "audio/audio_effect.h"

struct EnvelopeFollower {
  void Init(int32_t rate, double attack, double release);
  // New coefficients only when the time changed (NaN counts as a change).
  void SetAttack(double t);
  void SetRelease(double t);
  double Step(double target, double previous) const;

  double attackCoef = 0.0;
  int32_t attackRate = 0;
  double releaseCoef = 0.0;
  int32_t releaseRate = 0;
  double attackTime = 0.0;
  double releaseTime = 0.0;
};

class CompressorEffect : public AudioEffect {
 public:
  CompressorEffect(const double* params, const EffectFormat& format);
  // Recomputes the follower for the new rate (its coefficients are per frame).
  void Prepare(const EffectFormat& format) override;
  void Process(float* samples, int channels, int frames) override;
  void SetParameter(int32_t index, double value) override;
  AudioEffectType Type() const override { return kEffectCompressor; }

  ParamSmoother inGain;
  std::atomic<double> threshold{0.0};  // linear amplitude
  std::atomic<double> ratio{1.0};
  std::atomic<double> attack{0.05};   // seconds
  std::atomic<double> release{0.25};  // seconds
  ParamSmoother outGain;
  double envelope = 0.0;  // dB above the threshold
  EnvelopeFollower follower;
  int32_t sampleRate = 0;
};

struct ReverbComb {
  std::vector<float> buffer;
  int32_t index = 0;
  float store = 0.0f;  // the damping low-pass
};
struct ReverbAllpass {
  std::vector<float> buffer;
  int32_t index = 0;
};

class Reverb1Effect : public AudioEffect {
 public:
  static constexpr int kCombs = 8;
  static constexpr int kAllpasses = 4;
  Reverb1Effect(const double* params, const EffectFormat& format);
  void Prepare(const EffectFormat& format) override;
  void Process(float* samples, int channels, int frames) override;
  void SetParameter(int32_t index, double value) override;
  AudioEffectType Type() const override { return kEffectReverb1; }
  // Comb feedback 0.7-0.98 from size 0-1; damping 0-0.4 from damp 0-1.
  void SetRoomSize(double x);
  void SetDamp(double x);
  float RoomSize() const { return m_roomSize.load(std::memory_order_relaxed); }
  float Damp() const { return m_damp.load(std::memory_order_relaxed); }
  int32_t CombLength(int slot, int comb) const { return int32_t(m_combs[slot][comb].buffer.size()); }
  int32_t ChannelCount() const { return m_channels; }

  ParamRamp mix;

 private:
  void Build(int slot);
  ReverbComb m_combs[kEffectChannelSlots][kCombs];
  ReverbAllpass m_allpasses[kEffectChannelSlots][kAllpasses];
  std::atomic<float> m_roomSize{0.0f};
  std::atomic<float> m_damp{0.0f};
  int32_t m_rate = 0;
  int32_t m_channels = 0;  // slots in use
};
