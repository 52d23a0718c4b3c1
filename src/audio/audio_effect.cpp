// Effect base, smoothers, gain, bitcrusher, delay, tremolo and creation by type.
#include "audio/audio_effect.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "audio/dynamics_effects.h"
#include "audio/filter_effects.h"

namespace {

// Builds bus effects from a type code and an array of doubles, and does the sample work of the
// gain, bitcrusher, delay and tremolo effects. Creation finds the type's parameter table, fills in
// defaults when no values are given and passes the array to a constructor that clamps it. From
// then on SetParameter in these four only stores atomics, while Process picks the values up,
// mostly through smoothers, ramps and oscillators stepped frame by frame, and rewrites the
// interleaved samples in place. Delay and tremolo also need a positive sample rate, from
// construction or Prepare, and leave the samples untouched without one.
std::atomic<uint32_t> g_nextEffectId{0};

// ---- Parameter tables ---------------------------------------------------------

constexpr double kMax = DBL_MAX;
// Each row is name, minimum, maximum, default, integer flag. The constructors and SetParameter
// below repeat the limits as literals instead of reading them here, so a changed range has to be
// changed in both places.
const EffectParamDesc kBitcrusher[] = {{"bypass", 0, 1, 0, 1},
                                       {"gain", 0, kMax, 1, 0},
                                       {"factor", 1, 100, 20, 1},
                                       {"resolution", 2, 16, 8, 1},
                                       {"mix", 0, 1, 0.8, 0}};
const EffectParamDesc kDelay[] = {
    {"bypass", 0, 1, 0, 1}, {"time", 0, 5, 0.2, 0}, {"feedback", 0, 1, 0.5, 0}, {"mix", 0, 1, 0.35, 0}};
const EffectParamDesc kGain[] = {{"bypass", 0, 1, 0, 1}, {"gain", 0, kMax, 0.5, 0}};
const EffectParamDesc kHPF2[] = {{"bypass", 0, 1, 0, 1}, {"cutoff", 10, 21600, 1500, 0}, {"q", 1, 100, 1.5, 0}};
const EffectParamDesc kLPF2[] = {{"bypass", 0, 1, 0, 1}, {"cutoff", 10, 21600, 500, 0}, {"q", 1, 100, 1.5, 0}};
const EffectParamDesc kReverb1[] = {
    {"bypass", 0, 1, 0, 1}, {"size", 0, 1, 0.7, 0}, {"damp", 0, 1, 0.1, 0}, {"mix", 0, 1, 0.35, 0}};
const EffectParamDesc kTremolo[] = {{"bypass", 0, 1, 0, 1},
                                    {"rate", 0, 20, 5, 0},
                                    {"intensity", 0, 1, 1, 0},
                                    {"offset", 0, 1, 0, 0},
                                    {"shape", 0, 4, 0, 1}};
const EffectParamDesc kPeakEQ[] = {
    {"bypass", 0, 1, 0, 1}, {"freq", 10, 21600, 1500, 0}, {"q", 1, 100, 1, 0}, {"gain", 1e-06, kMax, 0.01, 0}};
const EffectParamDesc kHiShelf[] = {
    {"bypass", 0, 1, 0, 1}, {"freq", 10, 21600, 5000, 0}, {"q", 1, 100, 1, 0}, {"gain", 1e-06, kMax, 0.01, 0}};
const EffectParamDesc kLoShelf[] = {
    {"bypass", 0, 1, 0, 1}, {"freq", 10, 21600, 500, 0}, {"q", 1, 100, 1, 0}, {"gain", 1e-06, kMax, 0.01, 0}};
const EffectParamDesc kEQ[] = {{"bypass", 0, 1, 0, 1}};
const EffectParamDesc kCompressor[] = {{"bypass", 0, 1, 0, 1},      {"ingain", 0, kMax, 1, 0},
                                       {"threshold", 0.001, 1, 0.125, 0}, {"ratio", 1, kMax, 4, 0},
                                       {"attack", 0.001, 0.1, 0.05, 0},   {"release", 0.01, 1, 0.25, 0},
                                       {"outgain", 0, kMax, 1, 0}};

struct TableEntry {
  const EffectParamDesc* rows;
  int32_t count;
};
template <size_t N>
constexpr TableEntry Entry(const EffectParamDesc (&rows)[N]) {
  return {rows, int32_t(N)};
}
// Indexed directly by type code, so the order must follow AudioEffectType. An entry left off the
// end would still compile and give null rows with count 0.
const TableEntry kTables[kEffectTypeCount] = {Entry(kBitcrusher), Entry(kDelay),   Entry(kGain),    Entry(kHPF2),
                                              Entry(kLPF2),       Entry(kReverb1), Entry(kTremolo), Entry(kPeakEQ),
                                              Entry(kHiShelf),    Entry(kLoShelf), Entry(kEQ),      Entry(kCompressor)};

// ---- Wavetables ------------------------------------------------------------------

struct LfoWavetables {
  double table[Lfo::kShapes][Lfo::kTableSize];
  LfoWavetables() {
    constexpr double kPi = 3.14159265358979323846;
    for (int i = 0; i < Lfo::kTableSize; ++i) {
      const double x = double(i) / Lfo::kTableSize;
      // Every shape stays within 0 to 1, so the tremolo can only attenuate. Shape 2 is a sine
      // shifted back a quarter cycle: it starts at 0 and peaks at 1 at entry 256.
      table[0][i] = 1.0 - x;
      table[1][i] = x;
      table[2][i] = (std::sin(2.0 * kPi * x - kPi / 2.0) + 1.0) * 0.5;
      table[3][i] = x < 0.5 ? 0.0 : 1.0;
      table[4][i] = x < 0.5 ? 2.0 * x : 2.0 - 2.0 * x;
    }
  }
};
// Shared by every oscillator; built on first use, read-only afterwards.
const LfoWavetables& Wavetables() {
  // The Lfo constructor calls this too, so the tables are filled when an oscillator is built and
  // not during its first Tick on the mixer thread.
  static const LfoWavetables tables;
  return tables;
}

}  // namespace

const EffectParamDesc* AudioEffect_ParamTable(int32_t type, int32_t* count) {
  if (type < 0 || type >= kEffectTypeCount) {
    if (count) *count = 0;
    return nullptr;
  }
  if (count) *count = kTables[type].count;
  return kTables[type].rows;
}

// fetch_add returns the value before the increment, so ids start at 0 and effects created on
// different threads still get different ones.
AudioEffect::AudioEffect() : m_id(g_nextEffectId.fetch_add(1)) {}

// ---- Smoothers ---------------------------------------------------------------------

ParamSmoother::ParamSmoother() : a(std::exp(-kExponent)), oneMinusA(1.0 - std::exp(-kExponent)) {}

// Moves current a fixed share of the way to the target: about 2.6% per frame, so from 0 towards 1
// it reads 0.026, then 0.051. The share is per frame whatever the sample rate, so a higher rate
// settles in less time.
void ParamSmoother::Step() {
  const double t = Target();
  current = oneMinusA * t + a * current;
  // Two terms of the largest double may round past it; the target is finite.
  if (!std::isfinite(current)) current = t;
}

void ParamRamp::Reset(float value) {
  current = target = value;
  step = 0.0f;
  remaining = 0;
  // Drops a request that has not been applied yet; otherwise the next Step would ramp away from
  // the value just set.
  m_pending.store(false, std::memory_order_relaxed);
}

// The value is stored before the flag, and the flag with release order, so a Step that sees the
// flag also sees the value. Of several calls between two steps only the last value counts.
void ParamRamp::Set(double value) {
  m_request.store(float(value), std::memory_order_relaxed);
  m_pending.store(true, std::memory_order_release);
}

void ParamRamp::Step() {
  // The plain load spares the mixer an atomic exchange on frames with no request. The flag is
  // cleared before the value is read, so a Set landing in between raises it again and is not lost.
  if (m_pending.load(std::memory_order_relaxed) && m_pending.exchange(false, std::memory_order_acquire)) {
    target = m_request.load(std::memory_order_relaxed);
    remaining = kLength;
    // The ramp starts from wherever current is, so a change in mid-ramp does not jump. Going from
    // 0 to 1 adds 1/720 per frame.
    step = float(double(target - current) / kLength);
  }
  if (remaining > 0) {
    --remaining;
    current += step;
  } else {
    // Reached one step after the 720 additions; it replaces their accumulated rounding error with
    // the exact target.
    current = target;
    step = 0.0f;
    remaining = 0;
  }
}

// ---- Gain ---------------------------------------------------------------------------

GainEffect::GainEffect() = default;

GainEffect::GainEffect(const double* p) {
  SetBypass(p[0]);
  SetGain(p[1]);
}

// NaN becomes 0, which is silence, and infinity becomes the largest double, so the stored gain is
// always finite.
void GainEffect::SetGain(double value) { m_gain.store(ClampParam(value, 0.0, DBL_MAX), std::memory_order_relaxed); }

void GainEffect::SetParameter(int32_t index, double value) {
  if (index == 0) SetBypass(value);
  if (index == 1) SetGain(value);
}

namespace {
// Blocks of a fixed width let the compiler vectorise without an epilogue.
constexpr size_t kLanes = 8;
constexpr double kFloatMax = 3.4028234663852886e38;
template <typename F>
void ForEachSample(float* samples, size_t n, F f) {
  size_t i = 0;
  // Whole blocks of eight first, then the rest one at a time: 20 samples make two blocks and four
  // singles.
  for (; i + kLanes <= n; i += kLanes)
    for (size_t k = 0; k < kLanes; ++k) samples[i + k] = f(samples[i + k]);
  for (; i < n; ++i) samples[i] = f(samples[i]);
}
}  // namespace

void GainEffect::Process(float* samples, int channels, int frames) {
  if (Bypassed() || channels <= 0) return;
  const double g = GetGain();
  // Multiplied as size_t so that a large block cannot overflow int; a negative frame count becomes
  // 0 and not a huge unsigned number.
  const size_t n = size_t(channels) * size_t(frames > 0 ? frames : 0);
  if (g <= 1.0) {
    // A finite sample times at most 1 stays finite.
    ForEachSample(samples, n, [g](float x) { return float(double(x) * g); });
    return;
  }
  // Above a gain of 1 the product may exceed the float range, so it is limited while still a
  // double, before the conversion.
  ForEachSample(samples, n, [g](float x) {
    return float(std::min(std::max(double(x) * g, -kFloatMax), kFloatMax));
  });
}

// ---- Bitcrusher -------------------------------------------------------------------

BitcrusherEffect::BitcrusherEffect(const double* p) {
  SetBypass(p[0]);
  // Reset, not SetTarget, makes a new effect start at its given values instead of gliding to them
  // from 0.
  gain.Reset(ClampParam(p[1], 0.0, DBL_MAX));
  // The cast truncates, which equals flooring because the clamp leaves nothing below 1: 19.9
  // becomes 19.
  factor.store(int32_t(ClampParam(p[2], 1.0, 100.0)));
  resolution.store(int32_t(ClampParam(p[3], 2.0, 16.0)));
  mix.Reset(float(ClampParam(p[4], 0.0, 1.0)));
}

void BitcrusherEffect::SetParameter(int32_t index, double value) {
  switch (index) {
    case 0: SetBypass(value); break;
    case 1: gain.SetTarget(ClampParam(value, 0.0, DBL_MAX)); break;
    case 2: factor.store(int32_t(ClampParam(value, 1.0, 100.0)), std::memory_order_relaxed); break;
    case 3: resolution.store(int32_t(ClampParam(value, 2.0, 16.0)), std::memory_order_relaxed); break;
    case 4: mix.Set(ClampParam(value, 0.0, 1.0)); break;
    default: break;
  }
}

// Channels beyond the eighth pass through unchanged, as there is no held value for them. The
// smoothers, the capture and the counter keep running during bypass, so switching it off resumes
// with current state.
void BitcrusherEffect::Process(float* samples, int channels, int frames) {
  if (channels <= 0) return;
  const int n = channels < kEffectChannelSlots ? channels : kEffectChannelSlots;
  for (int f = 0; f < frames; ++f) {
    float* frame = samples + size_t(f) * size_t(channels);
    gain.Step();
    const double g = gain.current;
    mix.Step();
    const float m = mix.current;
    const bool bypass = Bypassed();
    // Resolution 8 gives 128 levels, used as 127 steps above zero and 128 below, as in signed
    // integers. So 0.5 becomes round(63.5) / 127 = 0.504, while -0.5 stays -0.5. The minimum
    // resolution of 2 matters: 1 would make the positive scale 0 and the division below invalid.
    const double levels = std::pow(2.0, double(resolution.load(std::memory_order_relaxed) - 1));
    for (int c = 0; c < n; ++c) {
      const float x = frame[c];
      // One counter serves all channels, so they capture on the same frame.
      if (counter == 0) {
        double v = double(x) * g;
        held[c] = v > 1.0 ? 1.0 : (v >= -1.0 ? v : -1.0);  // NaN: -1
      }
      if (bypass) continue;
      const double v = held[c];
      const double s = v > 0.0 ? levels - 1.0 : levels;
      // The rounded value is kept and rounded again on each held frame, which changes nothing
      // unless the resolution changes in mid-hold.
      held[c] = std::round(v * s) / s;
      frame[c] = SaturateToFloat(double(float((1.0f - m) * x)) + double(m) * held[c]);
    }
    const int32_t k = factor.load(std::memory_order_relaxed);
    // With factor 20 one frame in 20 is captured. If the factor drops below the counter, the
    // modulo brings it back into range at once: counter 15 with a new factor of 4 gives 0.
    counter = (counter + 1) % (k > 0 ? k : 1);
  }
}

// ---- Delay ----------------------------------------------------------------------------

void DelayLine::Resize(int channels, int frames) {
  // Read before the base class resizes, since the test below needs the old capacity to tell
  // whether it grew.
  const int before = CapacityChannels();
  AudioBuffer::Resize(channels, frames);
  if (CapacityChannels() > before || positions.size() < size_t(CapacityChannels()))
    positions.assign(size_t(CapacityChannels()), 0);
}

namespace {
// Five seconds of frames and one more, the product formed in single precision.
int DelayFrames(int32_t rate) { return 1 - int(float(rate) * -5.0f); }
}  // namespace

DelayEffect::DelayEffect(const double* p, const EffectFormat& format) {
  SetBypass(p[0]);
  time.Reset(float(ClampParam(p[1], 0.0, 5.0)));
  feedback.Reset(float(ClampParam(p[2], 0.0, 1.0)));
  mix.Reset(float(ClampParam(p[3], 0.0, 1.0)));
  // At 48000 Hz this asks for 240001 frames, so the longest delay of 240000 still fits. Without a
  // rate it asks for one frame.
  line.Resize(format.channels, DelayFrames(format.sampleRate > 0 ? format.sampleRate : 0));
  sampleRate = format.sampleRate;
}

// Clears the line, so echoes still sounding are lost, but the ramps keep their values and
// progress.
void DelayEffect::Prepare(const EffectFormat& format) {
  line.Resize(format.channels, DelayFrames(format.sampleRate > 0 ? format.sampleRate : 0));
  sampleRate = format.sampleRate;
}

void DelayEffect::SetParameter(int32_t index, double value) {
  switch (index) {
    case 0: SetBypass(value); break;
    case 1: time.Set(ClampParam(value, 0.0, 5.0)); break;
    case 2: feedback.Set(ClampParam(value, 0.0, 1.0)); break;
    case 3: mix.Set(ClampParam(value, 0.0, 1.0)); break;
    default: break;
  }
}

void DelayEffect::Process(float* samples, int channels, int frames) {
  if (sampleRate <= 0 || channels <= 0) return;  // no device yet: nothing to delay by
  const int N = line.Frames();
  const int lineChannels = line.Channels();
  const int n = channels < lineChannels ? channels : lineChannels;
  float* data = line.Data();
  for (int f = 0; f < frames; ++f) {
    float* frame = samples + size_t(f) * size_t(channels);
    time.Step();
    feedback.Step();
    mix.Step();
    const double t = time.current, fb = feedback.current;
    // Bypass only zeroes the wet share. The line goes on recording, so the echoes are already
    // there when bypass ends.
    const double m = Bypassed() ? 0.0 : double(mix.current);
    const double D = double(sampleRate) * t;
    const int di = int(D);
    // The delay seldom falls on a whole frame, so two neighbours are blended. At 22050 Hz and
    // 0.125 s, D is 2756.25: the result is 0.75 of the sample 2756 slots behind P and 0.25 of the
    // one before it.
    const double frac = D - di;
    for (int j = 0; j < n; ++j) {
      int32_t& P = line.positions[size_t(j)];
      // P is the slot written on the previous frame, as reading comes before writing; even a time
      // of 0 therefore returns the previous frame's sample.
      int r0 = P - di, r1 = P - di - 1;
      if (r0 < 0) r0 += N;
      if (r1 < 0) r1 += N;
      // A position kept through a resize to a shorter line can lie beyond N. Such a read counts as
      // silence, and the modulo below brings P back into range.
      const double a = (r0 >= 0 && r0 < N) ? data[size_t(r0) * lineChannels + j] : 0.0;
      const double b = (r1 >= 0 && r1 < N) ? data[size_t(r1) * lineChannels + j] : 0.0;
      const float y = SaturateToFloat((b - a) * frac + a);
      const float x = frame[j];
      P = (P + 1) % N;
      // Output is fed back with the input: at feedback 0.5 a single click repeats at 1, 0.5, 0.25.
      // At feedback 1 repeats do not decay, and saturation keeps the sum finite as they pile up.
      data[size_t(P) * lineChannels + j] = SaturateToFloat(double(y) * fb + x);
      frame[j] = SaturateToFloat(double(float((1.0 - m) * x)) + double(y) * m);
    }
  }
}

// ---- Tremolo -----------------------------------------------------------------------

Lfo::Lfo() { Wavetables(); }

void Lfo::SetSampleRate(int32_t rate) {
  m_sampleRate.store(rate, std::memory_order_relaxed);
  const double f = m_frequency.load(std::memory_order_relaxed);
  m_increment.store(rate > 0 ? f / rate : 0.0, std::memory_order_relaxed);
}

void Lfo::SetFrequency(double hz) {
  const double f = ClampParam(hz, 0.0, 20.0);
  // Kept even while there is no sample rate, so a later SetSampleRate can work out the increment
  // from it. At 48000 Hz, 5 Hz advances the phase by 1/9600 per frame.
  m_frequency.store(f, std::memory_order_relaxed);
  const int32_t rate = m_sampleRate.load(std::memory_order_relaxed);
  m_increment.store(rate > 0 ? f / rate : 0.0, std::memory_order_relaxed);
}

void Lfo::SetShape(int32_t shape) {
  // Tick uses the shape as a table row without checking it, so it must be limited here.
  m_shape.store(shape < 0 ? 0 : (shape > kShapes - 1 ? kShapes - 1 : shape), std::memory_order_relaxed);
}

void Lfo::SetPhase(double x, bool addOffset) {
  // Takes in a waiting offset request first, so that it cannot shift the newly set phase at the
  // next Tick.
  ApplyOffset();
  if (addOffset) x += m_offset;
  double whole;
  double p = std::modf(x, &whole);
  if (p < 0.0) p += 1.0;
  // A tiny negative fraction plus 1 can round to exactly 1, which is outside the range; that case,
  // like NaN, becomes 0.
  m_phase = (p >= 0.0 && p < 1.0) ? p : 0.0;
}

void Lfo::ApplyOffset() {
  const double want = m_offsetRequest.load(std::memory_order_relaxed);
  if (want == m_offset) return;
  // Only the difference is added, so the oscillator keeps its place in the cycle: phase 0.9 with
  // the offset going from 0.25 to 0.5 gives 1.15, wrapped to 0.15.
  double p = m_phase + (want - m_offset);
  m_offset = want;
  p -= std::floor(p);
  m_phase = (p >= 0.0 && p < 1.0) ? p : 0.0;
}

double Lfo::Tick() {
  ApplyOffset();
  const double* table = Wavetables().table[m_shape.load(std::memory_order_relaxed)];
  double k;
  // Phase 0.3 gives 153.6, so the result lies 0.6 of the way from entry 153 to 154. The masks rely
  // on the table size being a power of two and make entry 511 blend into entry 0.
  const double r = std::modf(m_phase * kTableSize, &k);
  const int i = int(k) & (kTableSize - 1);
  const double a = table[i], b = table[(i + 1) & (kTableSize - 1)];
  double p = m_phase + m_increment.load(std::memory_order_relaxed);
  if (p >= 1.0) p -= std::floor(p);
  m_phase = p;
  return a + (b - a) * r;
}

TremoloEffect::TremoloEffect(const double* p, const EffectFormat& format) {
  intensity.Reset(0.0);
  for (Lfo& l : lfo) l.SetSampleRate(format.sampleRate);
  for (Lfo& l : lfo) l.SetPhase(lfo[0].Phase(), true);
  sampleRate.store(format.sampleRate);
  SetBypass(p[0]);
  SetParameter(1, p[1]);
  SetParameter(3, p[3]);
  const int32_t shape = int32_t(ClampParam(p[4], 0.0, 4.0));
  for (Lfo& l : lfo) l.SetShape(shape);
  intensity.Reset(ClampParam(p[2], 0.0, 1.0));
}

void TremoloEffect::Prepare(const EffectFormat& format) {
  for (Lfo& l : lfo) l.SetSampleRate(format.sampleRate);
  // Realigns all channels to the first one's phase plus their own offsets. The phase is copied
  // first because the loop also writes that oscillator.
  const double first = lfo[0].Phase();
  for (Lfo& l : lfo) l.SetPhase(first, true);
  sampleRate.store(format.sampleRate, std::memory_order_relaxed);
}

void TremoloEffect::SetParameter(int32_t index, double value) {
  switch (index) {
    case 0: SetBypass(value); break;
    case 1:
      for (Lfo& l : lfo) l.SetFrequency(value);
      break;
    case 2: intensity.SetTarget(ClampParam(value, 0.0, 1.0)); break;
    case 3:
      // Only odd channels are shifted; with two channels, 0.5 puts the second half a cycle away
      // from the first.
      for (int i = 1; i < kEffectChannelSlots; i += 2) lfo[i].SetOffset(ClampParam(value, 0.0, 1.0));
      break;
    case 4: {
      const int32_t shape = int32_t(ClampParam(value, 0.0, 4.0));
      for (Lfo& l : lfo) l.SetShape(shape);
      break;
    }
    default: break;
  }
}

void TremoloEffect::Process(float* samples, int channels, int frames) {
  if (sampleRate.load(std::memory_order_relaxed) <= 0 || channels <= 0) return;
  const int n = channels < kEffectChannelSlots ? channels : kEffectChannelSlots;
  for (int f = 0; f < frames; ++f) {
    float* frame = samples + size_t(f) * size_t(channels);
    const bool bypass = Bypassed();
    intensity.Step();
    const double I = intensity.current;
    for (int c = 0; c < n; ++c) {
      // Ticked before the bypass test so that the oscillators keep moving while bypassed.
      const double b = lfo[c].Tick();
      if (bypass) continue;
      const float x = frame[c];
      // Scales x by (1 - I) + b * I: full intensity follows the wave down to silence, and 0.5
      // never goes below half level.
      frame[c] = SaturateToFloat(double(float((1.0 - I) * x)) + double(x) * b * I);
    }
  }
}

// ---- Creation ------------------------------------------------------------------------

std::shared_ptr<AudioEffect> AudioEffect_Create(int32_t type, const double* p, const EffectFormat& format) {
  int32_t count = 0;
  const EffectParamDesc* table = AudioEffect_ParamTable(type, &count);
  if (!table) return nullptr;
  // A caller without values gets the table's defaults.
  double defaults[8];
  if (!p) {
    // The array has eight places and the longest table, the compressor's, has seven rows; a longer
    // table needs a larger array.
    for (int32_t i = 0; i < count; ++i) defaults[i] = table[i].defaultValue;
    p = defaults;
  }
  switch (type) {
    case kEffectBitcrusher: return std::make_shared<BitcrusherEffect>(p);
    case kEffectDelay: return std::make_shared<DelayEffect>(p, format);
    case kEffectGain: return std::make_shared<GainEffect>(p);
    case kEffectHPF2:
    case kEffectLPF2:
    case kEffectPeakEQ:
    case kEffectHiShelf:
    // One filter class serves all five of these types and is told by the type code which one to
    // be.
    case kEffectLoShelf: return std::make_shared<TwoPoleFilter>(AudioEffectType(type), p, format);
    case kEffectReverb1: return std::make_shared<Reverb1Effect>(p, format);
    case kEffectTremolo: return std::make_shared<TremoloEffect>(p, format);
    case kEffectEQ: return std::make_shared<EQEffect>(p);
    case kEffectCompressor: return std::make_shared<CompressorEffect>(p, format);
    default: return nullptr;
  }
}
