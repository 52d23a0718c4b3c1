// Sampling, reading and integrating the channels of parameter tracks.
#include "sequences/parameter_track.h"

#include <algorithm>
#include <cmath>

#include "core/error.h"
#include "sequences/anim_curve.h"
#include "sequences/sequence_track.h"

namespace {

// Turns the keyframes of real, colour and audio effect tracks into rows of samples, one row per
// channel, then reads or integrates those rows. Evaluation passes through EnsureSamples, which
// rebuilds rows when the store has changed; integration uses whatever rows already exist, so a row
// has to be sampled beforehand. The linked variants first follow a track's links and then evaluate
// the track they end at. A false result means there is no value, and the output is left unwritten.
SequenceEffectParamFn g_effectParams = nullptr;

// Colour keys hold 0..255 per byte; samples are kept in 0..1.
constexpr float kColourScale = 1.0f / 255.0f;

// The cast is valid only for keys of the classes IsCurveTrack accepts, so callers check the track
// first.
bool UsesCurve(const CTrackKeyBase* key) {
  const auto* k = static_cast<const CCurveKey*>(key);
  return k->curveRef.curveId != -1 || (k->curveRef.embedded != 0 && k->curveRef.curve != nullptr);
}

float KeyValue(const CTrackKeyBase* key, int32_t row) {
  switch (key->keyClass) {
    case KeyClass::kReal: return static_cast<const CRealTrackKey*>(key)->value;
    case KeyClass::kAudioEffect: return static_cast<const CAudioEffectTrackKey*>(key)->value;
    case KeyClass::kColour: {
      // For the colour 0x80402010, rows 0 to 3 read 0x80, 0x10, 0x20 and 0x40.
      // ColourTrack_GetValue packs the bytes back in the same layout.
      const uint32_t c = static_cast<const CColorTrackKey*>(key)->colour;
      // Channel 0 is alpha, then red, green, blue.
      const int shift = row == 0 ? 24 : row == 1 ? 0 : row == 2 ? 8 : 16;
      return static_cast<float>(static_cast<double>((c >> shift) & 0xFF) / 255.0);
    }
    default: return 0;
  }
}

void Append(CSequenceParameterTrack* t, int32_t row, float x, float y) {
  t->rows[static_cast<size_t>(row)].push_back({x, y});
}

bool IsCurveTrack(const CSequenceParameterTrack* t) {
  return t->store != nullptr && (t->store->keyClass == KeyClass::kReal || t->store->keyClass == KeyClass::kColour ||
                                 t->store->keyClass == KeyClass::kAudioEffect);
}

// Index of the last sample at or before h (h within the row's span).
size_t SearchRow(const std::vector<CurveSample>& pts, float h) {
  // hi starts one past the end, so the last index can be returned and callers must check before
  // reading mid + 1. Among samples with equal x the last one wins, which lets a new key's value
  // take over on its own frame.
  size_t lo = 0, hi = pts.size(), mid = pts.size() / 2;
  while (mid != lo) {
    if (pts[mid].x <= h) lo = mid; else hi = mid;
    mid = (lo + hi) / 2;
  }
  return mid;
}

// Resamples every row that was ever sampled (and `row`) when the store changed.
bool EnsureSamples(CSequenceParameterTrack* t, int32_t row, float length) {
  if (!IsCurveTrack(t) || row < 0) return false;
  const bool stale = static_cast<size_t>(row) >= t->rows.size() || t->rows[static_cast<size_t>(row)].empty() ||
                     t->store->HasChangedSince(t->sampledStamp);
  if (!stale) return true;
  const int32_t rows = std::max(static_cast<int32_t>(t->rows.size()), row + 1);
  if (static_cast<size_t>(rows) > t->rowSampled.size()) t->rowSampled.resize(static_cast<size_t>(rows), false);
  for (int32_t i = 0; i < rows; ++i) {
    // sampledStamp is shared by the whole track. Rebuilding only the requested row and then moving
    // the stamp would make the other sampled rows look current while they still held old values.
    if (i == row || t->rowSampled[static_cast<size_t>(i)]) ParameterTrack_BuildChannelPoints(t, i, length);
  }
  t->sampledStamp = t->store->changedStamp;
  return true;
}

}  // namespace

void ParameterTrack_SetEffectParamSource(SequenceEffectParamFn fn) { g_effectParams = fn; }

// Rebuilds one row from the keyframes in order. A key that uses a curve contributes the curve's
// samples stretched over its span; a plain key contributes its start and, when it lasts long
// enough, a second sample that holds the value. X, one past the length, is where a stretched last
// keyframe ends.
void ParameterTrack_BuildChannelPoints(CSequenceParameterTrack* t, int32_t row, float length) {
  if (t == nullptr || row < 0 || !IsCurveTrack(t)) return;
  const float X = length + 1;
  if (static_cast<size_t>(row) >= t->rows.size()) t->rows.resize(static_cast<size_t>(row) + 1);
  if (static_cast<size_t>(row) >= t->rowSampled.size()) t->rowSampled.resize(static_cast<size_t>(row) + 1, false);
  t->rows[static_cast<size_t>(row)].clear();  // keeps its storage for the next rebuild
  t->rowSampled[static_cast<size_t>(row)] = true;
  const bool colour = t->store->keyClass == KeyClass::kColour;
  const std::vector<Keyframe*>& kfs = t->store->keyframes;
  for (size_t i = 0; i < kfs.size(); ++i) {
    const Keyframe* k = kfs[i];
    if (k == nullptr || k->channels.empty()) continue;
    const Keyframe* next = i + 1 < kfs.size() ? kfs[i + 1] : nullptr;
    const CTrackKeyBase* key = nullptr;
    auto it = k->channels.find(row);
    if (it != k->channels.end()) {
      key = it->second;
    } else {
      // A keyframe without a key for this row can borrow its lowest-numbered one, but only if that
      // key can serve several rows: a colour packs all four channels, and a curve may have
      // several. A plain number is not shared, so the row gets nothing here.
      const CTrackKeyBase* first = k->channels.begin()->second;
      if (first != nullptr && (colour || UsesCurve(first))) key = first;
    }
    if (key == nullptr) continue;
    if (UsesCurve(key)) {
      float span = k->length;
      if (k->stretch) {
        if (next != nullptr) {
          // A stretched curve reaches the next keyframe: 10 to 30 gives a span of 20. When both
          // share a frame the key's own length is used instead. For the last keyframe at 40 with
          // length 60, the span is 61 - 40 = 21.
          const float d = next->frame - k->frame;
          span = d > 0 ? d : k->length;
        } else {
          if (X <= 0) continue;
          span = X - k->frame;
        }
      }
      CAnimCurve* curve = static_cast<const CCurveKey*>(key)->curveRef.Resolve();
      if (curve == nullptr) {
        DebugConsole_Output("Could not find anim curve.\n");
        continue;
      }
      if (curve->channels.empty()) continue;
      // Rows beyond the curve's channels reuse its last one, so a single-channel curve drives all
      // four colour rows.
      const int32_t channel = std::min(row, static_cast<int32_t>(curve->channels.size()) - 1);
      AnimCurve_AppendChannelSamples(curve, t, channel, row, k->frame, span, colour ? kColourScale : 1.0f);
      continue;
    }
    const float v = KeyValue(key, row);
    // Colour holds end one frame early: the next key's colour shows on its own frame.
    const float early = colour ? 1.0f : 0.0f;
    // The second sample keeps the value flat, so interpolation starts at the end of the hold and
    // not at the key. A real key at 10 with length 4 gives samples at 10 and 14; a colour key
    // gives 10 and 13. Holds of one frame or less need no second sample.
    Append(t, row, k->frame, v);
    if (k->stretch && next != nullptr) {
      if (next->frame > k->frame + 1) Append(t, row, next->frame - early, v);
    } else if (k->stretch) {
      if (X - k->frame > 1) Append(t, row, X, v);
    } else if (k->length > 1) {
      Append(t, row, k->frame + k->length - early, v);
    }
  }
}

bool ParameterTrack_EvaluateChannel(CSequenceParameterTrack* t, int32_t row, float h, float length, float* out) {
  if (out == nullptr || t == nullptr || !EnsureSamples(t, row, length)) return false;
  const std::vector<CurveSample>& pts = t->rows[static_cast<size_t>(row)];
  const size_t n = pts.size();
  if (n == 0) return false;
  const bool effect = t->store->keyClass == KeyClass::kAudioEffect;
  SequenceEffectParam param;
  // Without a registered source, param keeps its initial values.
  if (effect && g_effectParams != nullptr) g_effectParams(t->parameterKind, row, &param);
  if (h < pts[0].x) {
    if (!effect) {
      *out = pts[0].y;
    } else if (t->interpolation == 0 || row == 0 || pts[0].x <= 0) {
      *out = static_cast<float>(param.defaultValue);
    } else {
      // From the parameter's default at position 0 up to the first sample.
      const float s = std::max(0.0f, h) / pts[0].x;
      float v = static_cast<float>((1 - s) * param.defaultValue + s * pts[0].y);
      if (param.integer) v = std::floor(v);
      *out = v;
    }
    return true;
  }
  if (h > pts[n - 1].x) {
    *out = pts[n - 1].y;
    return true;
  }
  const size_t mid = SearchRow(pts, h);
  // Row 0 of an effect track is stepped even when the track interpolates, and the last sample has
  // no successor to blend with. Between (10, 2) and (14, 4), h = 11 gives s = 0.25 and 2.5, or 2
  // for an integer parameter.
  if (t->interpolation != 0 && mid != n - 1 && !(effect && row == 0)) {
    const CurveSample& p0 = pts[mid];
    const CurveSample& p1 = pts[mid + 1];
    const float d = p1.x - p0.x;
    const float s = d > 0 ? (h - p0.x) / d : 0.0f;
    float v = (1 - s) * p0.y + s * p1.y;
    if (effect && param.integer) v = std::floor(v);
    *out = v;
  } else {
    *out = pts[mid].y;
  }
  return true;
}

// Filters out disabled and empty tracks before any sampling is done.
bool ParameterTrack_GetValue(CSequenceParameterTrack* t, int32_t row, float h, float length, float* out) {
  if (t == nullptr || t->HasTag(kTagDisable) || t->store == nullptr || t->store->GetKeyframeCount() == 0) return false;
  return ParameterTrack_EvaluateChannel(t, row, h, length, out);
}

bool ColourTrack_GetValue(CSequenceParameterTrack* t, float h, float length, uint32_t* out) {
  if (t == nullptr || t->HasTag(kTagDisable) || t->store == nullptr || t->store->GetKeyframeCount() == 0) return false;
  float v[4] = {1, 1, 1, 1};
  for (int32_t c = 0; c < 4; ++c) {
    // A colour needs all four channels; if one has no value the call fails and the caller's colour
    // stays as it was.
    if (!ParameterTrack_EvaluateChannel(t, c, h, length, &v[c])) return false;
  }
  uint32_t bytes[4];
  for (int32_t c = 0; c < 4; ++c) {
    // The fraction is cut off, so 0.5 becomes 127.5 and then 127. Both limits are tested before
    // the cast because converting an out-of-range float to an unsigned integer is undefined.
    const float scaled = v[c] * 255.0f;
    // Out-of-range channels clamp to the nearer end (not-a-number reads as 0).
    bytes[c] = !(scaled > 0) ? 0u : scaled >= 255.0f ? 255u : static_cast<uint32_t>(scaled);
  }
  *out = (bytes[0] << 24) | (bytes[3] << 16) | (bytes[2] << 8) | bytes[1];
  return true;
}

namespace {
// The hop limit ends chains that loop among later tracks, and the comparison with the start ends
// those that lead back to it. The final cast relies on callers having checked the starting track's
// type and on the result having that same type.
CSequenceParameterTrack* EndOfLinks(CSequenceBaseTrack* track) {
  CSequenceBaseTrack* t = track;
  for (int32_t hops = 0; hops < kMaxLinkChain; ++hops) {
    CSequenceBaseTrack* linked = t->GetLinkedTrack();
    if (linked == nullptr || linked == track) break;
    t = linked;
  }
  // A link to a track of another family is ignored.
  if (t->type != track->type) t = track;
  return static_cast<CSequenceParameterTrack*>(t);
}
}  // namespace

bool Track_EvaluateLinkedChannel(CSequenceBaseTrack* track, int32_t row, float h, float length, float* out) {
  // This test must come before EndOfLinks, whose cast is valid only for parameter tracks.
  if (track == nullptr || (track->type != kTrackReal && track->type != kTrackAudioEffect)) return false;
  return ParameterTrack_GetValue(EndOfLinks(track), row, h, length, out);
}

bool Track_EvaluateLinkedColour(CSequenceBaseTrack* track, float h, float length, uint32_t* out) {
  if (track == nullptr || track->type != kTrackColour) return false;
  return ColourTrack_GetValue(EndOfLinks(track), h, length, out);
}

// Adds up the area under the row between a and b, segment by segment. Rows are not built here, so
// one that was never sampled returns false. An empty or reversed interval succeeds with 0, and a
// negative total is reported as 0.
bool RealTrack_IntegrateChannel(CSequenceParameterTrack* t, int32_t row, float a, float b, float* out) {
  if (t == nullptr || out == nullptr || t->HasTag(kTagDisable) || t->store == nullptr ||
      t->store->GetKeyframeCount() == 0 || row < 0 || static_cast<size_t>(row) >= t->rows.size()) {
    return false;
  }
  const std::vector<CurveSample>& pts = t->rows[static_cast<size_t>(row)];
  if (pts.empty()) return false;
  if (!(b - a > 0)) {
    *out = 0;
    return true;
  }
  if (pts.size() == 1) {
    *out = (b - a) * pts[0].y;
    return true;
  }
  // Before the first sample the first value holds.
  const double before = static_cast<double>(std::min(pts[0].x, b)) - a;
  double e = before > 0 ? before * pts[0].y : 0.0;
  for (size_t i = 0; i + 1 < pts.size() && b > pts[i].x; ++i) {
    const CurveSample& p0 = pts[i];
    const CurveSample& p1 = pts[i + 1];
    if (!(a < p1.x)) continue;
    // Length of the part of this segment that lies inside [a, b].
    const double l = static_cast<double>(std::min(p1.x, b)) - std::max(a, p0.x);
    if (!(l > 0)) continue;
    if (t->interpolation == 1) {
      const double d = static_cast<double>(p1.x) - p0.x;
      const double slope = d > 0 ? (static_cast<double>(p1.y) - p0.y) / d : 0.0;
      // v is the value where the overlap begins, so the sum below is a trapezoid. From (0, 0) to
      // (10, 10) with a = 2 and b = 6, l is 4, slope 1 and v 2, giving 8 + 8 = 16.
      const double v = (a > p0.x && a < p1.x) ? p0.y + slope * (a - p0.x) : p0.y;
      e += slope * l * l / 2 + v * l;
    } else {
      e += l * p0.y;
    }
  }
  const CurveSample& last = pts.back();
  if (b - last.x > 0) e += static_cast<double>(b - last.x) * last.y;
  *out = static_cast<float>(std::max(e, 0.0));
  return true;
}
