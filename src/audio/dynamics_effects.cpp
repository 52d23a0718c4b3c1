// Compressor and reverb.
#include "audio/dynamics_effects.h"

#include <cfloat>
#include <cmath>
#include <cstring>

// ---- Envelope follower -------------------------------------------------------------

namespace {
// Processes interleaved float frames in place with two effects, a compressor and a reverb. The
// compressor turns the loudest channel of each frame into decibels over the threshold, smooths
// that with the envelope follower and applies one gain to the processed channels. The reverb feeds
// each channel through its own combs and all-passes and blends the result with the dry signal.
// Both must be prepared again when the sample rate changes, because their coefficients and delay
// lengths are counted in frames. Parameters set while audio runs are picked up by Process from
// atomics or through the smoothed gains and mix.
double Coefficient(int32_t rate, double t) { return std::exp(-1.0 / (double(rate) * t)); }
}  // namespace

void EnvelopeFollower::Init(int32_t rate, double attackT, double releaseT) {
  attackRate = releaseRate = rate;
  // The coefficient is the share of the distance to the target that is left after one frame: 0.05
  // s at 48000 Hz gives exp(-1/2400), about 0.99958.
  attackCoef = Coefficient(rate, attackT);
  releaseCoef = Coefficient(rate, releaseT);
  attackTime = attackT;
  releaseTime = releaseT;
}

void EnvelopeFollower::SetAttack(double t) {
  // Process calls this for every frame, so the exponential is worked out only on a change.
  if (t == attackTime) return;
  attackCoef = Coefficient(attackRate, t);
  attackTime = t;
}

void EnvelopeFollower::SetRelease(double t) {
  if (t == releaseTime) return;
  releaseCoef = Coefficient(releaseRate, t);
  releaseTime = t;
}

double EnvelopeFollower::Step(double target, double previous) const {
  const double k = target > previous ? attackCoef : releaseCoef;
  // From 0 towards 10 with a coefficient of 0.9, the step gives 10 + (0 - 10) * 0.9 = 1. A
  // coefficient nearer 1 moves more slowly.
  return target + (previous - target) * k;
}

// ---- Compressor ----------------------------------------------------------------------

CompressorEffect::CompressorEffect(const double* p, const EffectFormat& format) {
  sampleRate = format.sampleRate;
  // Starting times only; Process hands the follower the attack and release parameters at its first
  // frame.
  follower.Init(format.sampleRate, 0.05, 0.25);
  SetBypass(p[0]);
  // The lower bound keeps the logarithm in Process finite: 0.001 is -60 dB.
  threshold.store(ClampParam(p[2], 0.001, 1.0));
  // At least 1, so the ratio can be divided by and the reduction can't turn into a boost.
  ratio.store(ClampParam(p[3], 1.0, DBL_MAX));
  attack.store(ClampParam(p[4], 0.001, 0.1));
  release.store(ClampParam(p[5], 0.01, 1.0));
  inGain.Reset(ClampParam(p[1], 0.0, DBL_MAX));
  outGain.Reset(ClampParam(p[6], 0.0, DBL_MAX));
}

void CompressorEffect::Prepare(const EffectFormat& format) {
  sampleRate = format.sampleRate;
  // Init is needed here because SetAttack and SetRelease compare only the times and would keep
  // coefficients made for the old rate.
  follower.Init(format.sampleRate, follower.attackTime, follower.releaseTime);
}

void CompressorEffect::SetParameter(int32_t index, double value) {
  switch (index) {
    case 0: SetBypass(value); break;
    case 1: inGain.SetTarget(ClampParam(value, 0.0, DBL_MAX)); break;
    case 2: threshold.store(ClampParam(value, 0.001, 1.0), std::memory_order_relaxed); break;
    case 3: ratio.store(ClampParam(value, 1.0, DBL_MAX), std::memory_order_relaxed); break;
    case 4: attack.store(ClampParam(value, 0.001, 0.1), std::memory_order_relaxed); break;
    case 5: release.store(ClampParam(value, 0.01, 1.0), std::memory_order_relaxed); break;
    case 6: outGain.SetTarget(ClampParam(value, 0.0, DBL_MAX)); break;
    default: break;
  }
}

void CompressorEffect::Process(float* samples, int channels, int frames) {
  if (sampleRate <= 0 || channels <= 0) return;
  // Channels beyond the slots pass through unchanged, while the frame stride below still uses the
  // full channel count.
  const int n = channels < kEffectChannelSlots ? channels : kEffectChannelSlots;
  for (int f = 0; f < frames; ++f) {
    float* frame = samples + size_t(f) * size_t(channels);
    inGain.Step();
    const double g = inGain.current;
    double s[kEffectChannelSlots];
    double peak = 0.0;
    for (int k = 0; k < n; ++k) {
      // A gain near the largest double would overflow the level; the largest
      // finite level is already ~6000 dB over any threshold.
      s[k] = std::fmax(-DBL_MAX, std::fmin(DBL_MAX, double(frame[k]) * g));
      // One peak for all processed channels gives them the same reduction, which keeps the balance
      // between them.
      peak = std::fmax(peak, std::fabs(s[k]));
    }
    // Silence makes the first logarithm minus infinity, so the target below becomes 0.
    const double over = 20.0 * std::log10(peak) - 20.0 * std::log10(threshold.load(std::memory_order_relaxed));
    const double target = over > 0.0 ? over : 0.0;
    follower.SetAttack(attack.load(std::memory_order_relaxed));
    follower.SetRelease(release.load(std::memory_order_relaxed));
    envelope = follower.Step(target, envelope);
    // Tested after the envelope has moved, so the follower keeps tracking the input during bypass
    // and does not resume from an old level.
    if (Bypassed()) continue;
    const double r = ratio.load(std::memory_order_relaxed);
    // An envelope of 12 dB at ratio 4 gives 12 / 4 - 12 = -9 dB, a factor of about 0.355. Ratio 1
    // gives a factor of 1.
    const double reduction = std::pow(10.0, (envelope / r - envelope) / 20.0);
    outGain.Step();
    const double G = outGain.current;
    for (int k = 0; k < n; ++k) frame[k] = SaturateToFloat(s[k] * reduction * G);
  }
}

// ---- Reverb -------------------------------------------------------------------------------

namespace {

// Comb and all-pass lengths in frames at 44100 Hz for the even channel slots;
// odd slots add a small spread so that the two sides decorrelate.
constexpr int32_t kCombLengths[Reverb1Effect::kCombs] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr int32_t kAllpassLengths[Reverb1Effect::kAllpasses] = {556, 441, 341, 225};
constexpr int32_t kStereoSpread = 23;
constexpr float kInputGain = 0.015f;     // keeps the sum of eight resonant combs in range
constexpr float kAllpassFeedback = 0.5f;
constexpr double kRoomScale = 0.2800000011920929;   // 0.28f
constexpr double kRoomOffset = 0.699999988079071;   // 0.7f
constexpr double kDampScale = 0.4000000059604645;   // 0.4f
// Inputs are limited to this magnitude before they reach the combs: far beyond
// any real signal, and low enough that the resonant sums stay finite.
constexpr float kInputLimit = 1e30f;

int32_t ScaledLength(int32_t frames, int32_t rate) {
  const double v = std::round(double(frames) * (double(rate) / 44100.0));
  // 1116 frames become 1215 at 48000 Hz. The minimum of 1 keeps each delay buffer non-empty, so
  // index 0 is valid.
  return v < 1.0 ? 1 : int32_t(v);
}

// Zero and denormal values (all exponent bits clear) read as exactly 0.
inline float Flush(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  // A fading tail would otherwise linger in denormal values, which many processors handle slowly.
  return (bits & 0x7F800000u) == 0 ? 0.0f : v;
}

}  // namespace

Reverb1Effect::Reverb1Effect(const double* p, const EffectFormat& format) {
  mix.Reset(0.0f);
  SetBypass(p[0]);
  SetRoomSize(p[1]);
  SetDamp(p[2]);
  mix.Reset(float(ClampParam(p[3], 0.0, 1.0)));
  // The slot count starts at 0, so this first call builds every slot in use.
  Prepare(format);
}

void Reverb1Effect::SetRoomSize(double x) {
  // Size 0.5 gives 0.84. The largest value, 0.98, stays below 1, so the combs die away.
  m_roomSize.store(float(ClampParam(x, 0.0, 1.0) * kRoomScale + kRoomOffset), std::memory_order_relaxed);
}

void Reverb1Effect::SetDamp(double x) {
  m_damp.store(float(ClampParam(x, 0.0, 1.0) * kDampScale), std::memory_order_relaxed);
}

void Reverb1Effect::SetParameter(int32_t index, double value) {
  switch (index) {
    case 0: SetBypass(value); break;
    case 1: SetRoomSize(value); break;
    case 2: SetDamp(value); break;
    case 3: mix.Set(ClampParam(value, 0.0, 1.0)); break;
    default: break;
  }
}

void Reverb1Effect::Build(int slot) {
  // Added before scaling to the sample rate, so the offset between the sides lasts about the same
  // time at any rate.
  const int32_t spread = (slot & 1) ? kStereoSpread : 0;
  for (int i = 0; i < kCombs; ++i) {
    ReverbComb& c = m_combs[slot][i];
    c.buffer.assign(size_t(ScaledLength(kCombLengths[i] + spread, m_rate)), 0.0f);
    c.index = 0;
    c.store = 0.0f;
  }
  for (int i = 0; i < kAllpasses; ++i) {
    ReverbAllpass& a = m_allpasses[slot][i];
    a.buffer.assign(size_t(ScaledLength(kAllpassLengths[i] + spread, m_rate)), 0.0f);
    a.index = 0;
  }
}

void Reverb1Effect::Prepare(const EffectFormat& format) {
  const int n = format.channels < 0 ? 0 : (format.channels < kEffectChannelSlots ? format.channels : kEffectChannelSlots);
  const bool rateChanged = format.sampleRate != m_rate;
  m_rate = format.sampleRate;
  // A new rate rebuilds (and so silences) every slot; the same rate keeps the
  // tails of the slots already in use.
  for (int slot = 0; slot < n; ++slot)
    if (rateChanged || slot >= m_channels) Build(slot);
  for (int slot = n; slot < kEffectChannelSlots; ++slot) {
    // Frees the buffers of slots no longer in use. If such a slot returns, Prepare builds it again
    // and it starts silent.
    for (ReverbComb& c : m_combs[slot]) c = ReverbComb{};
    for (ReverbAllpass& a : m_allpasses[slot]) a = ReverbAllpass{};
  }
  m_channels = n;
}

void Reverb1Effect::Process(float* samples, int channels, int frames) {
  if (m_rate <= 0 || channels <= 0) return;
  // A block mixed before the registry re-prepared the effect may be wider or
  // narrower than the slots built: only slots present in both are run.
  const int n = channels < m_channels ? channels : m_channels;
  // Read once for the whole block, so a change of room size or damping takes hold at the next
  // block.
  const float feedback = std::fmin(std::fmax(m_roomSize.load(std::memory_order_relaxed), 0.0f), 1.0f);
  const float damp1 = std::fmin(std::fmax(m_damp.load(std::memory_order_relaxed), 0.0f), 1.0f);
  const float damp2 = 1.0f - damp1;
  for (int f = 0; f < frames; ++f) {
    float* frame = samples + size_t(f) * size_t(channels);
    mix.Step();
    // Bypass outputs the dry signal but still runs the combs and all-passes, so their tails keep
    // evolving.
    const float m = Bypassed() ? 0.0f : mix.current;
    for (int j = 0; j < n; ++j) {
      const float x = frame[j];
      const float in = std::fmin(std::fmax(x, -kInputLimit), kInputLimit) * kInputGain;
      float u = 0.0f;
      for (ReverbComb& c : m_combs[j]) {
        float& cell = c.buffer[size_t(c.index)];
        const float o = Flush(cell);
        // A one-pole low-pass whose two weights add up to 1; more damping keeps more of the old
        // value and dulls each repeat.
        c.store = Flush(o * damp2 + c.store * damp1);
        // Written after the old value was read, so the sample comes back one full buffer length
        // later.
        cell = c.store * feedback + in;
        if (++c.index >= int32_t(c.buffer.size())) c.index = 0;
        u += o;
      }
      for (ReverbAllpass& a : m_allpasses[j]) {
        float& cell = a.buffer[size_t(a.index)];
        const float b = Flush(cell);
        // Must come before the next line, which replaces the stage's input u with its output for
        // the following stage.
        cell = b * kAllpassFeedback + u;
        u = b - u;
        if (++a.index >= int32_t(a.buffer.size())) a.index = 0;
      }
      frame[j] = SaturateToFloat(double((1.0f - m) * x) + double(u * m));
    }
  }
}
