// Curves, channels, points, the curve table, the samplers and evaluation.
#include "sequences/anim_curve.h"

#include <algorithm>
#include <cmath>

#include "core/error.h"
#include "core/gc.h"
#include "sequences/sequence_track.h"

namespace {

// Turns curve points into polylines of samples and reads values back from them by binary search.
// Points flow through BuildSamples into a channel's cache; Evaluate and
// AnimCurve_AppendChannelSamples both ask NeedsSamples first, so an edited point takes effect at
// the next read. Stamps tie the levels together: a rebuild lifts the channel's stamp to its newest
// point's, and a curve's Refresh lifts its own to its channels'. The file-wide table pairs a
// curve's slot with a collector root, and the two are taken and given back together.
QZObjectBase* g_curvePrototype = nullptr;
QZObjectBase* g_channelPrototype = nullptr;
QZObjectBase* g_pointPrototype = nullptr;

// The count is kept apart from the slots because a slot can be empty. After Reset it also covers
// slots that Place has yet to fill, so it is not simply the number of curves present.
struct CurveTable {
  int32_t count = 0;
  std::vector<CAnimCurve*> slots;  // capacity = size
};
CurveTable g_curves;

}  // namespace

// ------------------------------------------------------------------ objects

CCurvePoint::CCurvePoint() {
  kind = kObjKindCurvePoint;
  int32_t n = 0;
  const NativePropertyRow* rows = AnimCurve_ViewRows(2, &n);
  SequenceView_Setup(this, &g_pointPrototype, "CurvePoint", "CurvePointPrototype", rows, n);
}

CAnimCurveChannel::CAnimCurveChannel() {
  kind = kObjKindAnimCurveChannel;
  int32_t n = 0;
  const NativePropertyRow* rows = AnimCurve_ViewRows(1, &n);
  SequenceView_Setup(this, &g_channelPrototype, "AnimationCurveChannel", "AnimationCurveChannelPrototype", rows, n);
}

// Points are queued for scanning only when the base Mark returns true. A new field that holds a
// collected object needs the same handling here.
bool CAnimCurveChannel::Mark(uint32_t* markBitmap, int32_t bitmapWords) {
  if (!QZObjectBase::Mark(markBitmap, bitmapWords)) return false;
  for (CCurvePoint* p : points) {
    if (p != nullptr) p->AddToScanList(false);
  }
  return true;
}

void CAnimCurveChannel::Refresh() {
  if (NeedsSamples()) BuildSamples();
}

// Emptying the cache is what makes the next NeedsSamples answer true, whatever stamp the added
// point carries.
void CAnimCurveChannel::AddPoint(CCurvePoint* point) {
  points.push_back(point);
  GC_WriteBarrier(this, point);
  samples.clear();
}

// When the stamps give a true answer, BuildSamples has to follow: comparedCounter is already set
// by then, so a second call at the same counter value skips the points and answers false.
bool CAnimCurveChannel::NeedsSamples() {
  if (samples.empty()) return true;
  const int64_t now = ChangeCounter_Get();
  if (comparedCounter == now) return false;
  comparedCounter = now;
  for (CCurvePoint* p : points) {
    if (p != nullptr && p->changedStamp > changedStamp) return true;
  }
  return false;
}

void CAnimCurveChannel::BuildSamples() {
  samples.clear();
  if (type == 1) {
    SampleCatmullRom();
  } else if (type == 2) {
    SampleBezier();
  } else {
    for (CCurvePoint* p : points) samples.push_back({p->posx, p->value});
  }
  // Raised after sampling so the points just used no longer look newer than the cache. A channel
  // at 5 with points at 7 and 9 moves to 9, and only a point stamped 10 or later causes another
  // rebuild.
  for (CCurvePoint* p : points) changedStamp = std::max(changedStamp, p->changedStamp);
}

namespace {
int32_t ClampedIterations(int32_t iterations) { return std::clamp(iterations, 0, kCurveMaxIterations); }

struct Pt {
  float x, y;
};
}  // namespace

// Passes a centripetal Catmull-Rom curve through the points, with knots spaced by the square root
// of the distance between neighbours. Each piece gives k samples and the last point is added once:
// 3 points at 16 iterations make 2 * 16 + 1 = 33. With k at 0 only the last point remains, so the
// channel is constant.
void CAnimCurveChannel::SampleCatmullRom() {
  const size_t n = points.size();
  if (n < 2) {
    DebugConsole_Output("Cannot evaluate catmull-rom animation curve, a minimum of 2 points is required\n");
    return;
  }
  float lo = points[0]->value, hi = points[0]->value;
  for (CCurvePoint* p : points) {
    lo = std::min(lo, p->value);
    hi = std::max(hi, p->value);
  }
  const float range = hi - lo;
  // Values are scaled to 0..1 so that large ones do not swamp x in the distances: between 10 and
  // 210, the value 110 becomes 0.5. A range of 1 or less is only shifted by lo, which also keeps a
  // flat curve from dividing by zero. The push below undoes both steps.
  const float scale = range > 1 ? range : 1;
  const float inv = 1.0f / scale;
  std::vector<Pt> s(n + 2);
  for (size_t i = 0; i < n; ++i) s[i + 1] = {points[i]->posx, (points[i]->value - lo) * inv};
  // The end pieces lack an outer neighbour, so the first and last points stand in for it. Point i
  // therefore sits at s[i + 1].
  s[0] = s[1];
  s[n + 1] = s[n];
  const int32_t k = ClampedIterations(iterations);
  auto dist = [](Pt a, Pt b) {
    const float dx = b.x - a.x, dy = b.y - a.y;
    float sq = dx * dx + dy * dy;
    // Equal points, the doubled ends among them, would give equal knots and a zero divisor in
    // lerp. The substitute yields a knot gap of 0.1: the root of 0.0001 is 0.01, and the root of
    // that is 0.1.
    if (sq == 0) sq = 0.0001f;
    return std::pow(static_cast<double>(std::sqrt(sq)), 0.5);
  };
  auto lerp = [](Pt a, double wa, Pt b, double wb, double den) {
    return Pt{static_cast<float>((wa * a.x + wb * b.x) / den), static_cast<float>((wa * a.y + wb * b.y) / den)};
  };
  for (size_t piece = 0; piece + 1 < n; ++piece) {
    const Pt P0 = s[piece], P1 = s[piece + 1], P2 = s[piece + 2], P3 = s[piece + 3];
    const double t0 = 0, t1 = t0 + dist(P0, P1), t2 = t1 + dist(P1, P2), t3 = t2 + dist(P2, P3);
    float previousX = P1.x;
    for (int32_t j = 0; j < k; ++j) {
      const double t = t1 + j * (t2 - t1) / k;
      const Pt A1 = lerp(P0, t1 - t, P1, t - t0, t1 - t0);
      const Pt A2 = lerp(P1, t2 - t, P2, t - t1, t2 - t1);
      const Pt A3 = lerp(P2, t3 - t, P3, t - t2, t3 - t2);
      const Pt B1 = lerp(A1, t2 - t, A2, t - t0, t2 - t0);
      const Pt B2 = lerp(A2, t3 - t, A3, t - t1, t3 - t1);
      const Pt C = lerp(B1, t2 - t, B2, t - t1, t2 - t1);
      // The spline can swing back in x, while the search in Evaluate relies on ascending x. With
      // points in order, a computed 0.40 after a sample at 0.42 is stored as 0.42, and nothing
      // passes the piece's end.
      float x = std::max(C.x, previousX);
      x = std::min(x, P2.x);
      previousX = x;
      samples.push_back({x, C.y * scale + lo});
    }
  }
  samples.push_back({points[n - 1]->posx, points[n - 1]->value});
}

// Handles are offsets from their own point: posx 0.2 with outX 0.1 puts the control point at 0.3.
// A piece gives 2 * k samples, so 3 points at 16 iterations make 2 * 32 + 1 = 65.
void CAnimCurveChannel::SampleBezier() {
  const size_t n = points.size();
  if (n < 2) {
    DebugConsole_Output("Cannot evaluate bezier animation curve, a minimum of 2 points is required\n");
    return;
  }
  const int32_t k = ClampedIterations(iterations);
  const float step = k > 0 ? 1.0f / static_cast<float>(2 * k) : 0.0f;
  for (size_t i = 0; i + 1 < n; ++i) {
    const CCurvePoint* a = points[i];
    const CCurvePoint* b = points[i + 1];
    const float c1x = a->posx + a->outX, c1y = a->value + a->outY;
    const float c2x = b->posx + b->inX, c2y = b->value + b->inY;
    for (int32_t j = 0; j < 2 * k; ++j) {
      const float t = static_cast<float>(j) * step, u = 1 - t;
      // The four weights add up to 1. At t = 0 the sample is point a itself; at t = 0.5 they are
      // 0.125, 0.375, 0.375 and 0.125. t stops short of 1 because the next piece begins there.
      const float w0 = u * u * u, w1 = 3 * u * u * t, w2 = 3 * u * t * t, w3 = t * t * t;
      samples.push_back({w0 * a->posx + w1 * c1x + w2 * c2x + w3 * b->posx,
                         w0 * a->value + w1 * c1y + w2 * c2y + w3 * b->value});
    }
  }
  samples.push_back({points[n - 1]->posx, points[n - 1]->value});
}

float CAnimCurveChannel::Evaluate(float x) {
  // The rebuild leaves the channel's stamp at its newest point's, not at the
  // current counter: the next MarkChanged returns the current counter, and a
  // point changed right after would then look no newer than the cache.
  if (NeedsSamples()) BuildSamples();
  if (samples.empty()) return 0;
  if (samples.size() == 1) return samples[0].y;
  x = std::clamp(x, 0.0f, 1.0f);
  // mid never reaches the last index, so mid + 1 is valid below. With samples at 0, 0.25, 0.5,
  // 0.75 and 1 and x = 0.6, mid goes 2, 3, 2 and the result lies 0.4 of the way from sample 2 to
  // sample 3.
  int32_t lo = 0, hi = static_cast<int32_t>(samples.size()) - 1, mid = hi >> 1;
  while (mid != lo) {
    if (samples[static_cast<size_t>(mid)].x <= x) lo = mid; else hi = mid;
    mid = (lo + hi) / 2;
  }
  const CurveSample a = samples[static_cast<size_t>(mid)], b = samples[static_cast<size_t>(mid) + 1];
  // Samples that share an x would otherwise divide by zero.
  if (a.x == b.x) return a.y;
  return a.y + (x - a.x) / (b.x - a.x) * (b.y - a.y);
}

CAnimCurve::CAnimCurve() {
  kind = kObjKindAnimCurve;
  int32_t n = 0;
  const NativePropertyRow* rows = AnimCurve_ViewRows(0, &n);
  SequenceView_Setup(this, &g_curvePrototype, "AnimationCurve", "AnimationCurvePrototype", rows, n);
}

bool CAnimCurve::Mark(uint32_t* markBitmap, int32_t bitmapWords) {
  if (!QZObjectBase::Mark(markBitmap, bitmapWords)) return false;
  for (CAnimCurveChannel* c : channels) {
    if (c != nullptr) c->AddToScanList(false);
  }
  return true;
}

void CAnimCurve::Refresh() {
  for (CAnimCurveChannel* c : channels) {
    if (c != nullptr && c->HasChangedSince(changedStamp)) changedStamp = std::max(changedStamp, c->changedStamp);
  }
}

void CAnimCurve::PreFree() {
  AnimCurveManager::Destroy(this);
  QZObjectBase::PreFree();
}

void CAnimCurve::AddChannel(CAnimCurveChannel* channel) {
  channels.push_back(channel);
  GC_WriteBarrier(this, channel);
}

// -------------------------------------------------------------- curve table

CAnimCurve* AnimCurveManager::Get(int32_t index) {
  if (index < 0 || index >= static_cast<int32_t>(g_curves.slots.size())) return nullptr;
  return g_curves.slots[static_cast<size_t>(index)];
}

// Capacity grows 0, 1, 2, 4 and so on, judged by count. After Reset(4) the count is already 4, so
// the first Register grows the table to 8 and still takes the lowest empty slot.
void AnimCurveManager::Register(CAnimCurve* curve) {
  CurveTable& t = g_curves;
  if (t.count >= static_cast<int32_t>(t.slots.size())) t.slots.resize(t.slots.empty() ? 1 : t.slots.size() * 2);
  for (size_t i = 0; i < t.slots.size(); ++i) {
    if (t.slots[i] == nullptr) {
      t.slots[i] = curve;
      curve->id = static_cast<int32_t>(i);
      ++t.count;
      GC_AddRoot(curve);
      return;
    }
  }
}

CAnimCurve* AnimCurveManager::CreateCurve() {
  CAnimCurve* curve = new CAnimCurve();
  Register(curve);
  return curve;
}

void AnimCurveManager::Destroy(CAnimCurve* curve) {
  if (curve == nullptr || curve->id < 0 || curve->id >= Capacity()) return;
  CAnimCurve*& slot = g_curves.slots[static_cast<size_t>(curve->id)];
  // The slot must hold this very curve. A repeated call, or one made after the slot went to
  // another curve, stops here and leaves count and roots alone.
  if (slot != curve) return;
  slot = nullptr;
  --g_curves.count;
  GC_RemoveRoot(curve);
}

bool AnimCurveManager::Exists(int32_t index) { return Get(index) != nullptr; }
bool AnimCurveManager::Contains(const CAnimCurve* curve) {
  return curve != nullptr && std::find(g_curves.slots.begin(), g_curves.slots.end(), curve) != g_curves.slots.end();
}
// The returned text belongs to the curve's own string, so it lasts no longer than that name. An
// empty slot and an unnamed curve both give null.
const char* AnimCurveManager::GetName(int32_t index) {
  const CAnimCurve* c = Get(index);
  return c != nullptr && c->name ? c->name->c_str() : nullptr;
}
// When names repeat, the lowest slot wins.
int32_t AnimCurveManager::FindByName(const char* name) {
  if (name == nullptr) return -1;
  for (size_t i = 0; i < g_curves.slots.size(); ++i) {
    const CAnimCurve* c = g_curves.slots[i];
    if (c != nullptr && c->name && *c->name == name) return static_cast<int32_t>(i);
  }
  return -1;
}
void AnimCurveManager::ListIds(std::vector<int32_t>& out) {
  for (int32_t i = 0; i < g_curves.count && i < Capacity(); ++i) {
    if (g_curves.slots[static_cast<size_t>(i)] != nullptr) out.push_back(i);
  }
}
int32_t AnimCurveManager::Count() { return g_curves.count; }
int32_t AnimCurveManager::Capacity() { return static_cast<int32_t>(g_curves.slots.size()); }

// Shutdown goes first so the old curves lose their roots before the slots are overwritten. A
// negative count is treated as 0.
void AnimCurveManager::Reset(int32_t count) {
  Shutdown();
  g_curves.slots.assign(static_cast<size_t>(count > 0 ? count : 0), nullptr);
  g_curves.count = count > 0 ? count : 0;
}

// The count stays as it is because Reset has already included this slot. An occupied or
// out-of-range slot leaves the curve unplaced and unrooted.
void AnimCurveManager::Place(int32_t index, CAnimCurve* curve) {
  if (index < 0 || index >= Capacity() || g_curves.slots[static_cast<size_t>(index)] != nullptr) return;
  g_curves.slots[static_cast<size_t>(index)] = curve;
  curve->id = index;
  GC_AddRoot(curve);
}

void AnimCurveManager::Shutdown() {
  for (CAnimCurve* c : g_curves.slots) {
    if (c != nullptr) {
      // With the id at -1, the Destroy call in a later PreFree returns at its range check.
      c->id = -1;
      GC_RemoveRoot(c);
    }
  }
  g_curves = CurveTable{};
}

// -------------------------------------------------------------- sample rows

CurveSample* CurveSampleRow_Add(CSequenceParameterTrack* track, int32_t row) {
  // The result points into the row's vector, so the next sample added to that row can invalidate
  // it. Write through it at once.
  if (track == nullptr || row < 0) return nullptr;
  if (static_cast<size_t>(row) >= track->rows.size()) track->rows.resize(static_cast<size_t>(row) + 1);
  track->rows[static_cast<size_t>(row)].push_back({});
  return &track->rows[static_cast<size_t>(row)].back();
}

// Maps curve space onto the track: with start 10 and span 20, a sample at x = 0.5 lands on frame
// 20. Samples are added after those already in the row, so callers go through keyframes in frame
// order.
void AnimCurve_AppendChannelSamples(CAnimCurve* curve, CSequenceParameterTrack* track, int32_t channel,
                                    int32_t row, float start, float span, float scale) {
  if (curve == nullptr || channel < 0 || static_cast<size_t>(channel) >= curve->channels.size()) return;
  CAnimCurveChannel* c = curve->channels[static_cast<size_t>(channel)];
  if (c == nullptr) return;
  if (c->NeedsSamples()) c->BuildSamples();
  for (const CurveSample& s : c->samples) {
    if (CurveSample* out = CurveSampleRow_Add(track, row)) *out = {s.x * span + start, s.y * scale};
  }
}
