// Animations: timelines of bones, slot colours, attachments, deforms, events
// and draw order, with linear, stepped and bezier curves, applied with the
// blend and direction an animation state asks for.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "platform/skeleton/skeleton.h"

namespace skel {

namespace {

// Index of the last frame whose time is at or before time (frame 0 when
// time is before every frame).
int Search(const std::vector<float>& frames, float time, int step) {
  // frames is flat, with step floats per frame and the time first, so the scan hops from time to
  // time. With step 3 and times 0, 1 and 2, a search for 1.5 stops at i = 6 and returns 6 / 3 - 1
  // = 1.
  int n = static_cast<int>(frames.size());
  for (int i = step; i < n; i += step)
    if (frames[i] > time) return i / step - 1;
  // An empty array gives -1 here, which is why the Apply methods return on empty frames before
  // they search.
  return n / step - 1;
}

}  // namespace

// Each frame takes e floats: its time, then e - 1 values.
Timeline::Timeline(Kind k, int frameCount, int e) : kind(k), entries(e), frames(static_cast<size_t>(frameCount) * e) {}

CurveTimeline::CurveTimeline(Kind k, int frameCount, int e)
    : Timeline(k, frameCount, e), curveTypes(frameCount, kLinear), bezier(static_cast<size_t>(frameCount) * (e - 1) * 4) {}

// The curve type belongs to the whole frame but the controls belong to one value, so a frame with
// several values needs a call for each of them; controls not set stay at zero. Control points are
// in the same time and value units as the keys. With entries 3, frame 2 and value 1, the controls
// start at (2 * 2 + 1) * 4 = 20.
void CurveTimeline::SetBezier(int frame, int value, float cx1, float cy1, float cx2, float cy2) {
  curveTypes[frame] = kBezier;
  float* b = &bezier[(static_cast<size_t>(frame) * (entries - 1) + value) * 4];
  b[0] = cx1;
  b[1] = cy1;
  b[2] = cx2;
  b[3] = cy2;
}

// Finds the curve parameter s at which the time polynomial reaches t, then evaluates the value
// polynomial at that s. A segment of no length returns v0, which also keeps the clamps and the
// division below valid.
float Bezier_ValueAt(float t, float t0, float v0, float cx1, float cy1, float cx2, float cy2, float t1, float v1) {
  if (!(t1 > t0)) return v0;
  // Controls outside the segment's time span would make time run backwards.
  cx1 = std::clamp(cx1, t0, t1);
  cx2 = std::clamp(cx2, t0, t1);
  auto at = [](float s, float p0, float p1, float p2, float p3) {
    float u = 1 - s;
    return u * u * u * p0 + 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s * p3;
  };
  auto slope = [](float s, float p0, float p1, float p2, float p3) {
    float u = 1 - s;
    return 3 * u * u * (p1 - p0) + 6 * u * s * (p2 - p1) + 3 * s * s * (p3 - p2);
  };
  // Time along the curve is monotonic in s: Newton steps kept inside a
  // shrinking bracket (bisecting when a step would leave it), then the value.
  float lo = 0, hi = 1, s = (t - t0) / (t1 - t0);
  // Written as a negated test so that a NaN also ends up at 0.
  if (!(s > 0)) s = 0;
  if (!(s < 1)) s = 1;
  // The tolerance scales with the segment, so short and long segments are solved to the same
  // relative precision.
  const float tolerance = (t1 - t0) * 1e-6f;
  for (int i = 0; i < 30; ++i) {
    float err = at(s, t0, cx1, cx2, t1) - t;
    if (std::fabs(err) <= tolerance) break;
    // Time rises with s, so a result that is too early means the answer lies above s, and one that
    // is too late means it lies below.
    if (err < 0) lo = s;
    else hi = s;
    float d = slope(s, t0, cx1, cx2, t1);
    // A flat slope would divide by zero; -1 lies outside the bracket and so forces a bisection.
    // With times 0 to 1, controls 0 and 1 and t = 0.25, the first s of 0.25 gives time 0.15625 and
    // slope 1.125, so the next s is about 0.333.
    float next = d > 0 ? s - err / d : -1;
    s = next > lo && next < hi ? next : (lo + hi) / 2;
  }
  return at(s, v0, cy1, cy2, v1);
}

// value counts from 0 and skips the time. Callers must handle times before the first frame
// themselves, since a linear segment would extrapolate backwards there.
float CurveTimeline::CurveValue(float time, int value) const {
  int frame = Search(frames, time, entries);
  int count = FrameCount();
  const float* f = &frames[static_cast<size_t>(frame) * entries];
  float v0 = f[1 + value];
  // Nothing follows the last frame, so its value is held and its curve type is not read.
  if (frame + 1 >= count) return v0;
  float t0 = f[0], t1 = f[entries], v1 = f[entries + 1 + value];
  switch (curveTypes[frame]) {
    case kStepped:
      return v0;
    case kBezier: {
      const float* b = &bezier[(static_cast<size_t>(frame) * (entries - 1) + value) * 4];
      return Bezier_ValueAt(time, t0, v0, b[0], b[1], b[2], b[3], t1, v1);
    }
    default:
      // Keys of 10 at time 1 and 20 at time 3 give 12.5 at time 1.5. The guard avoids dividing by
      // zero when two frames share a time.
      return t1 > t0 ? v0 + (time - t0) / (t1 - t0) * (v1 - v0) : v0;
  }
}

// ------------------------------------------------------------------ bones
BoneTimeline::BoneTimeline(Kind k, int frameCount, int e, int b) : CurveTimeline(k, frameCount, e), bone(b) {}

namespace {

// One bone property blended toward value v (setup base s).
void BlendAdditive(float& prop, float setup, float v, float alpha, MixBlend blend) {
  // v is an offset from setup, not a final value. With setup 10, v 20, alpha 0.5 and a current
  // value of 0, Setup gives 20, Replace gives 15 and Add gives 10.
  switch (blend) {
    case MixBlend::Setup: prop = setup + v * alpha; break;
    case MixBlend::First:
    case MixBlend::Replace: prop += (setup + v - prop) * alpha; break;
    case MixBlend::Add: prop += v * alpha; break;
  }
}

void BlendScale(float& prop, float setup, float x, float alpha, MixBlend blend, MixDirection dir) {
  auto sign = [](float v) { return v < 0 ? -1.0f : 1.0f; };
  // At full alpha the target is taken with its own sign, so the sign handling below matters just
  // for partial mixes.
  if (alpha == 1) {
    if (blend == MixBlend::Add) prop += x - setup;
    else prop = x;
    return;
  }
  // Mixing out keeps the sign of the setup or current scale and mixes magnitudes, so a flipped key
  // does not drag the scale through zero. With Setup blend, setup 1, x -2 and alpha 0.5, the
  // result is 1.5.
  if (dir == MixDirection::Out) {
    switch (blend) {
      case MixBlend::Setup: prop = setup + (std::fabs(x) * sign(setup) - setup) * alpha; break;
      case MixBlend::First:
      case MixBlend::Replace: prop += (std::fabs(x) * sign(prop) - prop) * alpha; break;
      case MixBlend::Add: prop += (x - setup) * alpha; break;
    }
  } else {
    // Mixing in takes the sign of the key at once and mixes magnitudes from there. The same setup
    // 1, x -2 and alpha 0.5 start from bx = -1 and give -1.5.
    float bx;
    switch (blend) {
      case MixBlend::Setup: bx = std::fabs(setup) * sign(x); prop = bx + (x - bx) * alpha; break;
      case MixBlend::First:
      case MixBlend::Replace: bx = std::fabs(prop) * sign(x); prop = bx + (x - bx) * alpha; break;
      case MixBlend::Add: prop += (x - setup) * alpha; break;
    }
  }
}

}  // namespace

void BoneTimeline::Apply(Skeleton& sk, float, float time, std::vector<const Event*>*, float alpha, MixBlend blend,
                         MixDirection direction) const {
  Bone& b = *sk.bones[bone];
  if (!b.active) return;
  const BoneData& d = *b.data;
  // Properties this timeline drives: (current, setup) pairs.
  float* props[2] = {nullptr, nullptr};
  float setups[2] = {0, 0};
  bool isScale = false;
  // The index in props is also the value index passed to CurveValue, so x must come before y, as
  // in the frame layout. A null second entry ends the loops below after one property.
  switch (kind) {
    case Kind::Rotate: props[0] = &b.rotation; setups[0] = d.rotation; break;
    case Kind::Translate: props[0] = &b.x; props[1] = &b.y; setups[0] = d.x; setups[1] = d.y; break;
    case Kind::TranslateX: props[0] = &b.x; setups[0] = d.x; break;
    case Kind::TranslateY: props[0] = &b.y; setups[0] = d.y; break;
    case Kind::Scale: props[0] = &b.scaleX; props[1] = &b.scaleY; setups[0] = d.scaleX; setups[1] = d.scaleY; isScale = true; break;
    case Kind::ScaleX: props[0] = &b.scaleX; setups[0] = d.scaleX; isScale = true; break;
    case Kind::ScaleY: props[0] = &b.scaleY; setups[0] = d.scaleY; isScale = true; break;
    case Kind::Shear: props[0] = &b.shearX; props[1] = &b.shearY; setups[0] = d.shearX; setups[1] = d.shearY; break;
    case Kind::ShearX: props[0] = &b.shearX; setups[0] = d.shearX; break;
    case Kind::ShearY: props[0] = &b.shearY; setups[0] = d.shearY; break;
    default: return;
  }
  if (frames.empty()) return;
  // Before the first key, Setup restores the setup value, First eases toward it by alpha, and
  // Replace and Add leave the property as earlier timelines left it.
  if (time < frames[0]) {
    for (int i = 0; i < 2 && props[i]; ++i) {
      if (blend == MixBlend::Setup) *props[i] = setups[i];
      else if (blend == MixBlend::First) *props[i] += (setups[i] - *props[i]) * alpha;
    }
    return;
  }
  for (int i = 0; i < 2 && props[i]; ++i) {
    float v = CurveValue(time, i);
    // Scale keys are multipliers of the setup scale: a key of 1.5 on a setup of 2 passes 3 as the
    // target. Other keys stay offsets, which BlendAdditive adds to setup.
    if (isScale) BlendScale(*props[i], setups[i], v * setups[i], alpha, blend, direction);
    else BlendAdditive(*props[i], setups[i], v, alpha, blend);
  }
}

// ------------------------------------------------------------- slot colour
SlotColorTimeline::SlotColorTimeline(Kind k, int frameCount, int e, int s) : CurveTimeline(k, frameCount, e), slot(s) {}

// Colour keys are absolute values, unlike the offsets and multipliers of bone keys.
void SlotColorTimeline::Apply(Skeleton& sk, float, float time, std::vector<const Event*>*, float alpha, MixBlend blend,
                              MixDirection) const {
  Slot& s = *sk.slots[slot];
  if (!s.bone->active || frames.empty()) return;
  const SlotData& d = *s.data;
  // Channels driven: light r g b a, dark r g b (dark alpha is never keyed).
  float* light[4] = {&s.color.r, &s.color.g, &s.color.b, &s.color.a};
  const float lightSetup[4] = {d.color.r, d.color.g, d.color.b, d.color.a};
  float* dark[3] = {&s.dark.r, &s.dark.g, &s.dark.b};
  const float darkSetup[3] = {d.dark.r, d.dark.g, d.dark.b};
  // The position in this list is the value index in the frame, so the push order must match the
  // key layout. For Rgba2, dark red is value 4, after the four light channels.
  std::vector<std::pair<float*, float>> channels;
  switch (kind) {
    case Kind::Rgba: for (int i = 0; i < 4; ++i) channels.push_back({light[i], lightSetup[i]}); break;
    case Kind::Rgb: for (int i = 0; i < 3; ++i) channels.push_back({light[i], lightSetup[i]}); break;
    case Kind::Alpha: channels.push_back({light[3], lightSetup[3]}); break;
    case Kind::Rgba2:
      for (int i = 0; i < 4; ++i) channels.push_back({light[i], lightSetup[i]});
      for (int i = 0; i < 3; ++i) channels.push_back({dark[i], darkSetup[i]});
      break;
    case Kind::Rgb2:
      for (int i = 0; i < 3; ++i) channels.push_back({light[i], lightSetup[i]});
      for (int i = 0; i < 3; ++i) channels.push_back({dark[i], darkSetup[i]});
      break;
    default: return;
  }
  if (time < frames[0]) {
    for (auto& [p, setup] : channels) {
      if (blend == MixBlend::Setup) *p = setup;
      else if (blend == MixBlend::First) *p += (setup - *p) * alpha;
    }
    return;
  }
  for (size_t i = 0; i < channels.size(); ++i) {
    float v = CurveValue(time, static_cast<int>(i));
    float* p = channels[i].first;
    if (alpha == 1) {
      *p = v;
    } else {
      // Setup discards the current colour before mixing: setup 1, key 0 and alpha 0.25 give 0.75.
      // The other blends, Add included, mix from the current colour.
      if (blend == MixBlend::Setup) *p = channels[i].second;
      *p += (v - *p) * alpha;
    }
  }
}

// ------------------------------------------------------------- attachment
AttachmentTimeline::AttachmentTimeline(int frameCount, int s)
    : Timeline(Kind::Attachment, frameCount, 1), slot(s), names(frameCount), hasName(frameCount, false) {}

// An attachment can't be mixed, so alpha is ignored and the key in force is switched in whole.
void AttachmentTimeline::Apply(Skeleton& sk, float, float time, std::vector<const Event*>*, float, MixBlend blend,
                               MixDirection direction) const {
  Slot& s = *sk.slots[slot];
  if (!s.bone->active || frames.empty()) return;
  auto setup = [&]() {
    const std::string& n = s.data->attachmentName;
    s.SetAttachment(n.empty() ? nullptr : sk.GetAttachment(slot, n));
  };
  // While mixing out, keys are not applied; Setup puts the setup attachment back and other blends
  // leave the slot alone.
  if (direction == MixDirection::Out) {
    if (blend == MixBlend::Setup) setup();
    return;
  }
  if (time < frames[0]) {
    if (blend == MixBlend::Setup || blend == MixBlend::First) setup();
    return;
  }
  int i = Search(frames, time, 1);
  // A key without a name empties the slot. A named one is looked up through the skeleton on each
  // apply, not stored as a pointer.
  s.SetAttachment(hasName[i] ? sk.GetAttachment(slot, names[i]) : nullptr);
}

// ----------------------------------------------------------------- deform
DeformTimeline::DeformTimeline(int frameCount, int s, VertexAttachment* a)
    : CurveTimeline(Kind::Deform, frameCount, 2), slot(s), attachment(a), vertices(frameCount) {}

void DeformTimeline::Apply(Skeleton& sk, float, float time, std::vector<const Event*>*, float alpha, MixBlend blend,
                           MixDirection) const {
  Slot& s = *sk.slots[slot];
  if (!s.bone->active || frames.empty()) return;
  // The offsets fit one attachment's vertices, so they apply just while the slot shows an
  // attachment linked to it. The slot is read as it stands now, so an attachment timeline for the
  // same slot has to run earlier in the list to count.
  if (!IsVertexAttachment(s.attachment) ||
      static_cast<VertexAttachment*>(s.attachment)->timelineAttachment != attachment)
    return;
  std::vector<float>& deform = s.deform;
  // An empty deform holds nothing to mix from, so the mix starts from the setup values whatever
  // blend was asked for.
  if (deform.empty()) blend = MixBlend::Setup;
  // The first key sets the length for the whole timeline; the other keys must hold at least as
  // many floats, since they are indexed up to count.
  size_t count = vertices[0].size();
  bool weighted = !attachment->bones.empty();
  // Setup value of deform entry i: offsets for weighted, positions otherwise.
  auto setupAt = [&](size_t i) { return weighted ? 0.0f : attachment->vertices[i]; };
  if (time < frames[0]) {
    switch (blend) {
      case MixBlend::Setup: deform.clear(); return;
      case MixBlend::First:
        if (alpha == 1) {
          deform.clear();
          return;
        }
        deform.resize(count);
        for (size_t i = 0; i < count; ++i) deform[i] += (setupAt(i) - deform[i]) * alpha;
        return;
      default: return;
    }
  }
  deform.resize(count);
  // The curve's single value is the blend percent between frames.
  int frame = Search(frames, time, entries);
  const std::vector<float>* a = &vertices[frame];
  const std::vector<float>* b = frame + 1 < FrameCount() ? &vertices[frame + 1] : nullptr;
  // Stays 0 for a stepped frame and for the last one, which holds the frame's own vertices.
  float percent = 0;
  if (b) {
    float t0 = frames[static_cast<size_t>(frame) * entries], t1 = frames[static_cast<size_t>(frame + 1) * entries];
    if (curveTypes[frame] == kBezier) {
      const float* c = &bezier[static_cast<size_t>(frame) * 4];
      // The curve runs from 0 to 1 rather than between vertex values, so one curve per frame
      // serves the whole mesh.
      percent = Bezier_ValueAt(time, t0, 0, c[0], c[1], c[2], c[3], t1, 1);
    } else if (curveTypes[frame] == kLinear && t1 > t0) {
      percent = (time - t0) / (t1 - t0);
    }
  }
  for (size_t i = 0; i < count; ++i) {
    float v = (*a)[i];
    if (b) v += ((*b)[i] - v) * percent;
    if (alpha == 1) {
      // Add wants the change from setup: positions have the setup vertex subtracted, while
      // weighted entries are offsets already and subtract 0.
      if (blend == MixBlend::Add) deform[i] += v - setupAt(i);
      else deform[i] = v;
    } else {
      switch (blend) {
        case MixBlend::Setup: deform[i] = setupAt(i) + (v - setupAt(i)) * alpha; break;
        case MixBlend::First:
        case MixBlend::Replace: deform[i] += (v - deform[i]) * alpha; break;
        case MixBlend::Add: deform[i] += (v - setupAt(i)) * alpha; break;
      }
    }
  }
}

// ------------------------------------------------------------------ events
EventTimeline::EventTimeline(int frameCount) : Timeline(Kind::Event, frameCount, 1), events(frameCount) {}

// Collects events later than lastTime and up to and including time, so steps that follow on from
// each other do not fire an event twice. Alpha, blend and direction don't affect what fires.
void EventTimeline::Apply(Skeleton& sk, float lastTime, float time, std::vector<const Event*>* fired, float alpha,
                          MixBlend blend, MixDirection direction) const {
  if (!fired || frames.empty()) return;
  int n = FrameCount();
  if (lastTime > time && time < FLT_MAX) {  // wrapped past the end: fire what lies after lastTime first
    // FLT_MAX as the end keeps this call from recursing again. With keys at 0.1 and 0.9, lastTime
    // 0.8 and time 0.2, this call fires 0.9; then lastTime becomes -1 and the code below fires
    // 0.1.
    Apply(sk, lastTime, FLT_MAX, fired, alpha, blend, direction);
    lastTime = -1;
  } else if (lastTime >= frames[n - 1]) {
    return;
  }
  if (time < frames[0]) return;
  int i;
  if (lastTime < frames[0]) {
    i = 0;
  } else {
    // Starts at the first frame after lastTime. The index stays in range because a lastTime at or
    // past the last frame was dealt with above.
    i = Search(frames, lastTime, 1) + 1;
    float frameTime = frames[i];
    while (i > 0 && frames[i - 1] == frameTime) --i;  // every event at the same time fires
  }
  // The list receives pointers into this timeline's own events, so they are valid only while the
  // timeline lives and that vector is not resized.
  for (; i < n && time >= frames[i]; ++i) fired->push_back(&events[i]);
}

// -------------------------------------------------------------- draw order
DrawOrderTimeline::DrawOrderTimeline(int frameCount) : Timeline(Kind::DrawOrder, frameCount, 1), orders(frameCount) {}

void DrawOrderTimeline::Apply(Skeleton& sk, float, float time, std::vector<const Event*>*, float, MixBlend blend,
                              MixDirection direction) const {
  auto setup = [&]() {
    // Setup order is the order of the slots array; drawOrder must already have an entry for each
    // slot.
    for (size_t i = 0; i < sk.slots.size(); ++i) sk.drawOrder[i] = sk.slots[i].get();
  };
  if (frames.empty()) return;
  if (direction == MixDirection::Out) {
    if (blend == MixBlend::Setup) setup();
    return;
  }
  if (time < frames[0]) {
    if (blend == MixBlend::Setup || blend == MixBlend::First) setup();
    return;
  }
  // An empty order is a key that asks for setup order, not a key to skip.
  const std::vector<int>& order = orders[Search(frames, time, 1)];
  if (order.empty()) {
    setup();
    return;
  }
  // Entries are slot indices by draw position: {2, 0, 1} puts slot 2 first. Positions beyond a
  // shorter order keep what they had.
  for (size_t i = 0; i < order.size() && i < sk.drawOrder.size(); ++i) sk.drawOrder[i] = sk.slots[order[i]].get();
}

// --------------------------------------------------------------- animation
bool Animation::HasTimeline(const std::vector<uint64_t>& ids) const {
  // The binary search needs propertyIds to be sorted. One shared id is enough, and an empty ids
  // list gives false.
  for (uint64_t id : ids)
    if (std::binary_search(propertyIds.begin(), propertyIds.end(), id)) return true;
  return false;
}

void Animation::Apply(Skeleton& sk, float lastTime, float time, bool loop, std::vector<const Event*>* events,
                      float alpha, MixBlend blend, MixDirection direction) const {
  // With duration 2, a step from 1.9 to 2.1 becomes 1.9 to 0.1, and that lastTime above time is
  // how EventTimeline notices the wrap. A zero duration is left out because fmod by zero gives
  // NaN.
  if (loop && duration != 0) {
    time = std::fmod(time, duration);
    // A negative lastTime is kept as it is, so a start from -1 still fires events keyed at time 0.
    if (lastTime > 0) lastTime = std::fmod(lastTime, duration);
  }
  // Timelines run in stored order and change the skeleton directly, so a later one sees and can
  // override what an earlier one wrote.
  for (const auto& t : timelines) t->Apply(sk, lastTime, time, events, alpha, blend, direction);
}

}  // namespace skel
