// Animation curves: a curve is a named list of channels, a channel a list of
// points with an interpolation type (0 linear, 1 catmull-rom, 2 bezier) and an
// iteration count. A channel is evaluated through its sample cache, a polyline
// of (x, y) pairs built from the points and rebuilt only when the channel or a
// point changed (change stamps). The curve table (AnimCurveManager) holds the
// curves of the ACRV chunk, the curves scripts make and the curves embedded in
// sequence tracks; a curve's id is its slot, and the table keeps every curve in
// it alive as a collector root. Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sequences/sequence_base.h"

struct CurveSample {
  float x = 0, y = 0;
};

class CCurvePoint : public CSequenceBaseClass {
 public:
  CCurvePoint();
  // posx, value, incoming handle x/y, outgoing handle x/y
  float posx = 0, value = 0, inX = 0, inY = 0, outX = 0, outY = 0;
};

class CAnimCurveChannel : public CSequenceBaseClass {
 public:
  CAnimCurveChannel();
  bool Mark(uint32_t* markBitmap, int32_t bitmapWords) override;
  void Refresh() override;

  // The value at x (clamped into [0, 1]); rebuilds the cache when due. With
  // fewer than two samples: 0 for none, the one sample's value for one.
  float Evaluate(float x);
  // Whether the cache must be rebuilt (empty, or a point changed after the channel).
  bool NeedsSamples();
  // Empties the cache and refills it by type; the channel's stamp becomes the
  // newest of its own and its points'.
  void BuildSamples();
  void SampleCatmullRom();
  void SampleBezier();
  // Adds a point at the end (write barrier) and empties the cache.
  void AddPoint(CCurvePoint* point);
  void ClearSamples() { samples.clear(); }

  std::optional<std::string> name;
  int32_t type = 0;
  int32_t iterations = 16;
  std::vector<CCurvePoint*> points;
  std::vector<CurveSample> samples;
  int64_t comparedCounter = 0;  // the counter value NeedsSamples last compared at
};

class CAnimCurve : public CSequenceBaseClass {
 public:
  CAnimCurve();
  bool Mark(uint32_t* markBitmap, int32_t bitmapWords) override;
  void Refresh() override;
  // Leaves the curve table (main thread) before the collector frees it.
  void PreFree() override;
  void AddChannel(CAnimCurveChannel* channel);

  int32_t id = -1;  // slot in the curve table; -1 while not in it
  std::optional<std::string> name;
  std::vector<CAnimCurveChannel*> channels;
  bool asset = false;  // read from the ACRV chunk; scripts cannot destroy it
};

// Iteration counts are clamped to this: a damaged file or a script asking for
// millions of samples per piece would otherwise exhaust memory.
constexpr int32_t kCurveMaxIterations = 1024;

namespace AnimCurveManager {
// The curve in the slot; null outside [0, capacity) or for an empty slot.
CAnimCurve* Get(int32_t index);
// A new empty curve in the lowest empty slot (the table doubles when full).
CAnimCurve* CreateCurve();
// Places an existing curve in the lowest empty slot, as CreateCurve does.
void Register(CAnimCurve* curve);
// Takes the curve out of its slot and drops its root; nothing when not in the table.
void Destroy(CAnimCurve* curve);
bool Exists(int32_t index);
bool Contains(const CAnimCurve* curve);
const char* GetName(int32_t index);
int32_t FindByName(const char* name);
void ListIds(std::vector<int32_t>& out);
int32_t Count();
int32_t Capacity();
// Resets the table to `count` empty slots (the chunk reader).
void Reset(int32_t count);
// Places a curve at a given slot (the chunk reader); the slot must be empty.
void Place(int32_t index, CAnimCurve* curve);
// Game end: every root dropped, the table emptied.
void Shutdown();
}  // namespace AnimCurveManager

// The property rows of the curve (0), channel (1) and point (2) views.
const NativePropertyRow* AnimCurve_ViewRows(int32_t which, int32_t* count);

// Track sample rows: the curve samples laid over a parameter track's keys.
class CSequenceParameterTrack;
CurveSample* CurveSampleRow_Add(CSequenceParameterTrack* track, int32_t row);
// Rebuilds the channel's cache when due and appends (x * span + start, y * scale)
// for every sample to row `row` of the track.
void AnimCurve_AppendChannelSamples(CAnimCurve* curve, CSequenceParameterTrack* track, int32_t channel,
                                    int32_t row, float start, float span, float scale);
