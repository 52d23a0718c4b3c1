// Distance attenuation, cone, Doppler and panning of one source.
#include "audio/spatial.h"

#include <algorithm>
#include <cmath>

#include "audio/audio_context.h"
#include "platform/audio_device/audio_device.h"

namespace {

float Dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Projects a world vector on the listener's axes. The third axis is negated, so a point ahead gets
// a negative z, which is why PanIndex is later given -z.
void ToListener(const float v[3], const float right[3], const float up[3], const float at[3], float out[3]) {
  out[0] = Dot(v, right);
  out[1] = Dot(v, up);
  out[2] = -Dot(v, at);
}

// The clamped and fading models use c, the distance held between the reference and maximum
// distances; the others use d. Inverse with ref 1, roll 1 and d 4 gives w = 4 and a gain of 0.25;
// linear with ref 1, max 11, roll 1 and d 6 gives 1 - 5/10 = 0.5.
float Attenuation(const ALsource* s, float d) {
  const float ref = s->referenceDistance, max = s->maxDistance, roll = s->rolloffFactor;
  const float c = std::min(max, std::max(ref, d));
  auto inverse = [&](float x) {
    float w = ref + roll * (x - ref);
    return (ref > 0 && w > 0) ? ref / w : 1.0f;
  };
  auto linear = [&](float x) { return max == ref ? 1.0f : 1.0f - (std::min(max, x) - ref) * roll / (max - ref); };
  auto exponent = [&](float x) { return (x > 0 && ref > 0) ? float(std::pow(double(x / ref), double(-roll))) : 1.0f; };
  // Falls from 1 at the reference distance to 0 at the maximum. Both callers return early when ref
  // >= max or ref <= 0, which keeps the two divisors above zero.
  auto fade = [&]() { return float(std::pow(double((max - c) / (max - ref)), double(c / max))); };
  switch (s->distanceModel) {
    case 0xD001: return inverse(d);
    case 0xD002: return ref > max ? 1.0f : inverse(c);
    case 0xD003: return linear(d);
    case 0xD004: return ref > max ? 1.0f : linear(c);
    case 0xD005: return exponent(d);
    case 0xD006: return ref > max ? 1.0f : exponent(c);
    case 0xD007: {
      if (ref >= max || ref <= 0) return 1.0f;
      float w = ref + roll * (c - ref);
      return w <= 0 ? 1.0f : fade() * ref / w;
    }
    case 0xD008:
      if (ref >= max || ref <= 0) return 1.0f;
      return fade() * float(std::pow(double(c / ref), double(-roll)));
    default: return 1.0f;
  }
}

}  // namespace

void Normalize3(float v[3]) {
  float len = float(std::sqrt(double(v[0]) * v[0] + double(v[1]) * v[1] + double(v[2]) * v[2]));
  if (len == 0.0f) return;
  float inv = 1.0f / len;
  v[0] *= inv;
  v[1] *= inv;
  v[2] *= inv;
}

// Maps a direction to one of 512 steps around the listener, with a ahead and b to the right: (1,
// 0) gives 0, (0, 1) gives 128, (-1, 0) gives 256 and (0, -1) gives 384. The last modulo folds 512
// back to 0.
int PanIndex(float a, float b) {
  float t = std::fabs(a) + std::fabs(b);
  double share = t == 0.0f ? 0.0 : double(std::fabs(b)) * 128.0 / double(t) + 0.5;
  int k = share >= 0.0 && share <= 129.0 ? int(share) : 0;  // NaN or infinite input: straight ahead
  if (a < 0) k = 256 - k;
  if (b < 0) k = 512 - k;
  return ((k % 512) + 512) % 512;
}

void ComputeSourceGains(const ALsource* s, const AudioContext* c, const ALCdevice_struct* dev, float gain,
                        SourceGains* out) {
  float p[3], d[3], vs[3], vl[3] = {0, 0, 0};
  if (s->relative) {
    std::copy(s->position, s->position + 3, p);
    std::copy(s->direction, s->direction + 3, d);
    std::copy(s->velocity, s->velocity + 3, vs);
  } else {
    float up[3] = {c->listenerUp[0], c->listenerUp[1], c->listenerUp[2]};
    float at[3] = {c->listenerAt[0], c->listenerAt[1], c->listenerAt[2]};
    Normalize3(up);
    Normalize3(at);
    // Cross product of at and up: at (0, 0, -1) with up (0, 1, 0) gives right (1, 0, 0).
    float right[3] = {at[1] * up[2] - at[2] * up[1], at[2] * up[0] - at[0] * up[2], at[0] * up[1] - at[1] * up[0]};
    Normalize3(right);
    float r[3] = {s->position[0] - c->listenerPosition[0], s->position[1] - c->listenerPosition[1],
                  s->position[2] - c->listenerPosition[2]};
    ToListener(r, right, up, at, p);
    ToListener(s->direction, right, up, at, d);
    ToListener(s->velocity, right, up, at, vs);
    ToListener(c->listenerVelocity, right, up, at, vl);
  }
  float toward[3] = {-p[0], -p[1], -p[2]};
  Normalize3(toward);
  float dn[3] = {d[0], d[1], d[2]};
  Normalize3(dn);
  float dist = float(std::sqrt(double(p[0]) * p[0] + double(p[1]) * p[1] + double(p[2]) * p[2]));
  float v = Attenuation(s, dist) * gain;
  // Rounding can push the dot product of two unit vectors just past 1, where acos returns NaN.
  float cosine = std::clamp(Dot(toward, dn), -1.0f, 1.0f);
  float angle = float(std::acos(double(cosine))) * 180.0f / 3.1415927f;
  // F goes from 1 inside the inner angle to the outer gain beyond the outer one. With angles 60
  // and 120, outer gain 0 and the listener 90 degrees off axis, F is 0.5.
  float inner = s->coneInnerAngle, outer = s->coneOuterAngle, F = 1.0f;
  // Equal angles leave no ramp to interpolate over (0 / 0): the edge is inside.
  if (angle >= inner && angle <= outer && outer > inner)
    F = 1.0f + (s->coneOuterGain - 1.0f) * (angle - inner) / (outer - inner);
  else if (angle >= inner && angle > outer) F = s->coneOuterGain;
  else if (angle < inner && angle > outer) F = s->coneOuterGain;
  // Set before any early return, so each exit below leaves defined output.
  for (float& g : out->gains) g = 0.0f;
  out->pitchFactor = 1.0f;
  // Positions and velocities arrive from scripts as doubles: a NaN or an
  // infinity must not reach the mix, where it would poison every later sample
  // of the bus. Such a source is silent for the block.
  if (!std::isfinite(v) || !std::isfinite(F)) return;
  // The floor comes before the listener gain, so a listener gain of 0 still silences a source with
  // a minimum gain.
  float G = std::max(s->minGain, v * F) * c->listenerGain;
  if (!std::isfinite(G)) return;
  const int channels = std::min(dev->channels, 9);
  if (s->direct) {
    out->pitchFactor = 1.0f;
    for (int i = 0; i < channels; ++i) out->gains[i] = G;
    return;
  }
  // A zero factor turns Doppler off and must not reach the division by f below.
  float f = s->dopplerFactor * c->dopplerFactor;
  if (f == 0.0f) {
    out->pitchFactor = 1.0f;
  } else {
    float sp = c->speedOfSound * c->dopplerVelocity;
    // L is the speed at which sp - f * speed becomes 0. Speeds at or past it are pulled back by 1:
    // with sp 343 and f 1, a speed of 400 becomes 342 and the divisor 1.
    float L = sp / f;
    auto limit = [L](float x) { return x >= L ? L - 1.0f : (x <= -L ? 1.0f - L : x); };
    float vss = limit(Dot(toward, vs)), vls = limit(Dot(toward, vl));
    out->pitchFactor = (sp - f * vls) / (sp - f * vss);
    if (!std::isfinite(out->pitchFactor)) {
      out->pitchFactor = 1.0f;
      return;
    }
  }
  // Inside the reference distance the vector stays shorter than 1, so n falls towards 0 as the
  // source nears the listener.
  float m = std::max(s->referenceDistance, dist);
  float x = p[0], z = p[2];
  if (m > 0) {
    x = p[0] / m;
    z = p[2] / m;
  }
  float n = float(std::sqrt(double(x) * x + double(z) * z));
  if (!std::isfinite(n)) return;
  int row = PanIndex(-z, x);
  // The part not panned is spread evenly; dividing by the root of the channel count keeps its
  // summed power the same for any layout.
  float k = (1.0f - n) / float(std::sqrt(double(channels)));
  for (int i = 0; i < channels; ++i) {
    int sp = dev->speakers[i];
    // Speaker index 3 skips the panning table and takes the full gain.
    out->gains[i] = sp == 3 ? G : (n * dev->panning[row][sp] + k) * G;
  }
}
