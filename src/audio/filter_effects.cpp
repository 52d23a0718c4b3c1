// Two-pole filters and the equaliser.
#include "audio/filter_effects.h"

#include <cfloat>
#include <cmath>

#include "audio/bus_registry.h"

namespace {

// 2 pi in single precision: the coefficients are fixed to this value.
constexpr double kTwoPi = 6.2831854820251465;
// The highest frequency a filter is computed for, as a share of its rate: above
// it the cookbook formulas put the poles at or outside the unit circle.
constexpr double kNyquistShare = 0.45;
// Floor in hertz. LimitFrequency applies it after the share-of-rate cap, so it wins when the two
// conflict.
constexpr double kMinFrequency = 10.0;

// Evaluates one filter in precision T; Biquad_Compute runs it in double first and in long double
// only if that fails. An unlisted type returns the default set, b0 = 1 and the rest 0, which
// passes samples through.
template <typename T>
BiquadCoefficients Compute(AudioEffectType type, T f, T q, T gain, T rate) {
  // w is the angle the filter frequency advances per sample. At 12000 Hz and rate 48000 it is
  // pi/2, so c is about 0, s about 1 and, with q = 1, alpha is 0.5. The low-pass then gets b =
  // 0.5, 1, 0.5 over a = 1.5, 0, 0.5: gain 2/2 = 1 at zero frequency.
  const T w = f * T(kTwoPi) / rate;
  const T c = std::cos(w), s = std::sin(w);
  const T alpha = s / (T(2) * q);
  // The square root is split between numerator and denominator, so the full gain appears at the
  // peak or shelf. For a peak with gain 4, A is 2 and the response at the centre is 4.
  const T A = std::sqrt(gain);
  const T rootA2 = T(2) * std::sqrt(A) * alpha;
  T b0, b1, b2, a0, a1, a2;
  switch (type) {
    case kEffectHPF2:
      b0 = (1 + c) / 2, b1 = -(1 + c), b2 = (1 + c) / 2;
      a0 = 1 + alpha, a1 = -2 * c, a2 = 1 - alpha;
      break;
    case kEffectLPF2:
      b0 = (1 - c) / 2, b1 = 1 - c, b2 = (1 - c) / 2;
      a0 = 1 + alpha, a1 = -2 * c, a2 = 1 - alpha;
      break;
    case kEffectPeakEQ:
      b0 = 1 + alpha * A, b1 = -2 * c, b2 = 1 - alpha * A;
      a0 = 1 + alpha / A, a1 = -2 * c, a2 = 1 - alpha / A;
      break;
    case kEffectLoShelf:
      b0 = A * ((A + 1) - (A - 1) * c + rootA2);
      b1 = 2 * A * ((A - 1) - (A + 1) * c);
      b2 = A * ((A + 1) - (A - 1) * c - rootA2);
      a0 = (A + 1) + (A - 1) * c + rootA2;
      a1 = -2 * ((A - 1) + (A + 1) * c);
      a2 = (A + 1) + (A - 1) * c - rootA2;
      break;
    // Mirror of the low shelf: the sign of c flips throughout and b1 and a1 are negated, which
    // moves the boosted end from zero frequency to the top of the band.
    case kEffectHiShelf:
      b0 = A * ((A + 1) + (A - 1) * c + rootA2);
      b1 = -2 * A * ((A - 1) + (A + 1) * c);
      b2 = A * ((A + 1) + (A - 1) * c - rootA2);
      a0 = (A + 1) - (A - 1) * c + rootA2;
      a1 = 2 * ((A - 1) - (A + 1) * c);
      a2 = (A + 1) - (A - 1) * c - rootA2;
      break;
    default: return {};
  }
  // Dividing by a0 here spares the sample loop a division.
  return {double(b0 / a0), double(b1 / a0), double(b2 / a0), double(a1 / a0), double(a2 / a0)};
}

// Catches infinities as well as the NaN that infinity divided by infinity leaves behind.
bool Finite(const BiquadCoefficients& k) {
  return std::isfinite(k.b0) && std::isfinite(k.b1) && std::isfinite(k.b2) && std::isfinite(k.a1) &&
         std::isfinite(k.a2);
}

}  // namespace

BiquadCoefficients Biquad_Compute(AudioEffectType type, double frequency, double q, double gain, int32_t rate) {
  BiquadCoefficients k = Compute<double>(type, frequency, q, gain, double(rate));
  // A shelf gain near the largest double overflows the raw coefficients; their
  // quotients are finite, so the wider type gets them.
  if (!Finite(k)) k = Compute<long double>(type, frequency, q, gain, (long double)rate);
  return k;
}

// ---- Two-pole filters ----------------------------------------------------------------

TwoPoleFilter::TwoPoleFilter(AudioEffectType type, const double* p, const EffectFormat& format) : m_type(type) {
  // The rate has to be stored before LimitFrequency, which derives its cap from it.
  m_rate = format.sampleRate;
  SetBypass(p[0]);
  m_frequency = LimitFrequency(p[1]);
  m_q = ClampParam(p[2], 1.0, 100.0);
  // The high-pass and low-pass keep a gain of 1 and p[3] is not read for them. The lower bound
  // keeps A above zero, since the peaking form divides by it.
  if (type != kEffectHPF2 && type != kEffectLPF2) m_gain = ClampParam(p[3], 1e-06, DBL_MAX);
  Recompute();
}

// At rate 48000 the cap is 21600, so 30000 becomes 21600 and 5 becomes 10. The negated comparison
// also turns NaN into 10, which a plain "less than" test would let through.
double TwoPoleFilter::LimitFrequency(double hz) const {
  const double top = kNyquistShare * m_rate;
  if (hz > top) hz = top;
  if (!(hz > kMinFrequency)) hz = kMinFrequency;
  return hz;
}

// Writer side of the sequence lock. The count is odd while the set is being replaced and even once
// it is whole, for example 4, 5, 6; Coefficients accepts only an even, unchanged count.
void TwoPoleFilter::Recompute() {
  // The stored frequency may predate a lower rate; it is kept, but the filter
  // is computed below the limit so that it stays stable.
  BiquadCoefficients k;
  // Without a rate the angle would divide by zero, so k stays at pass-through and Process returns
  // early.
  const bool active = m_rate > 0;
  if (active) k = Biquad_Compute(m_type, LimitFrequency(m_frequency), m_q, m_gain, m_rate);
  const uint32_t s = m_sequence.load(std::memory_order_relaxed);
  m_sequence.store(s + 1, std::memory_order_relaxed);
  // Keeps the odd count ahead of the coefficient stores: a reader that picks up a new value here
  // must also see that the count moved.
  std::atomic_thread_fence(std::memory_order_release);
  const double v[5] = {k.b0, k.b1, k.b2, k.a1, k.a2};
  for (int i = 0; i < 5; ++i) m_coef[i].store(v[i], std::memory_order_relaxed);
  m_active.store(active, std::memory_order_relaxed);
  m_sequence.store(s + 2, std::memory_order_release);
}

// Copies the set and retries if a write was under way or finished in between. The acquire fence
// keeps the second count load after the coefficient loads; without it a mixed set could pass the
// check.
BiquadCoefficients TwoPoleFilter::Coefficients() const {
  double v[5];
  for (;;) {
    const uint32_t before = m_sequence.load(std::memory_order_acquire);
    for (int i = 0; i < 5; ++i) v[i] = m_coef[i].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (!(before & 1) && m_sequence.load(std::memory_order_relaxed) == before) break;
  }
  return {v[0], v[1], v[2], v[3], v[4]};
}

// Leaves m_frequency alone, so a lower rate costs nothing lasting: 20000 stored at 48000 is
// computed as 9922.5 at 22050, and as 20000 again once the rate returns.
void TwoPoleFilter::Prepare(const EffectFormat& format) {
  m_rate = format.sampleRate;
  Recompute();
}

void TwoPoleFilter::SetParameter(int32_t index, double value) {
  const bool shaped = m_type != kEffectHPF2 && m_type != kEffectLPF2;
  switch (index) {
    // Bypass does not enter the coefficients, so this returns before Recompute.
    case 0: SetBypass(value); return;
    case 1: m_frequency = LimitFrequency(value); break;
    case 2: m_q = ClampParam(value, 1.0, 100.0); break;
    case 3:
      if (!shaped) return;
      m_gain = ClampParam(value, 1e-06, DBL_MAX);
      break;
    default: return;
  }
  Recompute();
}

void TwoPoleFilter::Process(float* samples, int channels, int frames) {
  if (channels <= 0 || !m_active.load(std::memory_order_relaxed)) return;
  // One copy serves the whole block, so a parameter change is heard from the next block on.
  const BiquadCoefficients k = Coefficients();
  // History exists for kEffectChannelSlots channels only; further channels stay unfiltered, while
  // the frame stride still uses the full count.
  const int n = channels < kEffectChannelSlots ? channels : kEffectChannelSlots;
  const bool bypass = Bypassed();
  for (int f = 0; f < frames; ++f) {
    float* frame = samples + size_t(f) * size_t(channels);
    for (int c = 0; c < n; ++c) {
      const float x = frame[c];
      const float y = SaturateToFloat(k.b0 * x + k.b1 * m_x1[c] + k.b2 * m_x2[c] - k.a1 * m_y1[c] - k.a2 * m_y2[c]);
      // The older entry must be taken before the newer one is overwritten. This runs under bypass
      // too, so switching bypass off resumes with current history.
      m_x2[c] = m_x1[c];
      m_x1[c] = x;
      m_y2[c] = m_y1[c];
      m_y1[c] = y;
      if (!bypass) frame[c] = y;
    }
  }
}

// ---- Equaliser -------------------------------------------------------------------------

EQEffect::EQEffect(const double* p) { SetBypass(p[0]); }

// Index 0 is the only parameter of its own; the bands are set on the child effects.
void EQEffect::SetParameter(int32_t index, double value) {
  if (index == 0) SetBypass(value);
}

void EQEffect::SetChild(int slot, const std::shared_ptr<AudioEffect>& child) {
  if (slot < 0 || slot >= kChildSlots) return;
  BusRegistry* reg = BusRegistry_Get();
  if (reg) reg->lock.Lock();
  m_children[slot] = child;
  if (reg) reg->lock.Unlock();
}

std::shared_ptr<AudioEffect> EQEffect::GetChild(int slot) const {
  if (slot < 0 || slot >= kChildSlots) return nullptr;
  // Yields null for an empty slot and also for a child whose owners have all let go.
  return m_children[slot].lock();
}

void EQEffect::Process(float* samples, int channels, int frames) {
  if (channels <= 0 || frames <= 0) return;
  const bool bypass = Bypassed();
  const size_t n = size_t(channels) * size_t(frames);
  // The children work in place, so a bypassed equaliser has to save the input first.
  if (bypass) {
    m_scratch.Resize(channels, frames);
    std::copy(samples, samples + n, m_scratch.Data());
  }
  // Slots run in order, each on the previous one's output. The locked pointer keeps a child alive
  // until its Process returns.
  for (const auto& weak : m_children)
    if (std::shared_ptr<AudioEffect> child = weak.lock()) child->Process(samples, channels, frames);
  // Bypassed, the children still ran so that their state stays current.
  if (bypass) std::copy(m_scratch.Data(), m_scratch.Data() + n, samples);
}
