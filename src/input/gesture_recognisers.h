// Gesture recognisers: the state machines that turn touch tracks into gesture
// events (tap, double tap, drag and flick with one finger; pinch and rotate
// with two), and the two detectors that start the two-finger ones. They run
// inside Gesture_Update (input/gesture.h), which owns their list and deletes a
// recogniser at the end of the frame in which its state becomes -1.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "input/gesture.h"

enum GestureRecogniserKind : int32_t {
  kRecogniserUnknown = 0,
  kRecogniserTap = 1,
  kRecogniserDoubleTap = 2,
  kRecogniserDrag = 3,
  kRecogniserPinch = 4,
  kRecogniserRotate = 5,
};

// States shared by every recogniser.
constexpr int32_t kGestureStateNew = -2;       // constructed, not listed yet
constexpr int32_t kGestureStateFinished = -1;  // deleted at the end of the frame

class CGesture {
 public:
  virtual ~CGesture() = default;
  virtual void Update(int64_t now) = 0;
  virtual bool UsesDevice(int32_t device) const = 0;
  virtual bool UsesTrack(int32_t trackId) const = 0;
  virtual int32_t FingerCount() const = 0;

  int32_t id;  // process-wide counter from 0; scripts see it as "gesture"
  int32_t kind;
  std::vector<int32_t> targets;  // instance ids
  int32_t state = kGestureStateNew;
  int64_t startTime = 0, lastUpdateTime = 0;

 protected:
  explicit CGesture(int32_t recogniserKind);
  void Finish() { state = kGestureStateFinished; }
};

class CSingleFingerGesture : public CGesture {
 public:
  bool UsesDevice(int32_t d) const override { return d == device; }
  bool UsesTrack(int32_t) const override { return false; }
  int32_t FingerCount() const override { return 1; }
  // While held: the previous, current and last-move positions, and the view
  // under the finger once one is found.
  virtual void UpdatePosition(int64_t now);
  // The 20-number event map; returns its index.
  virtual int32_t BuildEventMap(int32_t x, int32_t y, int32_t px, int32_t py, int64_t now);

  int32_t device = 0;
  int32_t viewIndex = -1;  // -1 until known
  int32_t posX = 0, posY = 0;    // window pixels
  int32_t prevX = 0, prevY = 0;  // before the last update
  int32_t startX = 0, startY = 0;
  int32_t moveX = 0, moveY = 0;  // movement of the last update

 protected:
  CSingleFingerGesture(int32_t recogniserKind, int32_t dev, int32_t x, int32_t y, int32_t sx, int32_t sy);
  bool Held() const;
  // Within the drag time of startTime and with the last move inside the drag distance.
  bool StillWaiting(int64_t now) const;
  // Builds the map at (x, y) from (prevX, prevY), adds the extra key when given,
  // collects targets for the kind unless `keep`, and queues the event.
  void PostAt(int32_t kind, int32_t x, int32_t y, bool keep, const char* extraKey = nullptr, double extra = 0);
};

class CGestureUnknown : public CSingleFingerGesture {
 public:
  CGestureUnknown(int32_t dev, int32_t x, int32_t y);
  void Update(int64_t now) override;
};

class CGestureTap : public CSingleFingerGesture {
 public:
  CGestureTap(int32_t dev, int32_t x, int32_t y, int32_t sx, int32_t sy);
  void Update(int64_t now) override;
  int32_t tapCount = 0;

 protected:
  CGestureTap(int32_t recogniserKind, int32_t dev, int32_t x, int32_t y, int32_t sx, int32_t sy);

 private:
  void UpdateCounting(int64_t now);
  void UpdateSingle(int64_t now);
};

class CGestureDoubleTap : public CGestureTap {
 public:
  CGestureDoubleTap(int32_t dev, int32_t x, int32_t y);
  void Update(int64_t now) override;
};

class CGestureDrag : public CSingleFingerGesture {
 public:
  // Position and start both at (x, y).
  CGestureDrag(int32_t dev, int32_t x, int32_t y);
  void Update(int64_t now) override;
};

// One finger of a two-finger recogniser as this frame sees it.
struct GestureTouch {
  const TouchTrack* track = nullptr;    // null when the track is gone
  const TouchSample* latest = nullptr;  // null without samples
  int32_t Device() const { return track != nullptr ? track->device : -1; }
};

// Pinch and rotate: two tracks, found by id each update.
class CTwoFingerGesture : public CGesture {
 public:
  bool UsesDevice(int32_t device) const override;
  bool UsesTrack(int32_t trackId) const override { return trackId == track1 || trackId == track2; }
  int32_t FingerCount() const override { return 2; }

  int32_t track1, track2;
  int32_t viewIndex = -1;
  float midX = 0, midY = 0;  // raw midpoint (pinch) or pivot (rotate), fixed at the start

 protected:
  CTwoFingerGesture(int32_t recogniserKind, int32_t a, int32_t b);
  // Both fingers; true when either is missing, released or without samples.
  bool Touches(GestureTouch* first, GestureTouch* second) const;
  // gesture, touch1, touch2, the six keys of each touch, the six of the middle
  // point under `midKeys`, then the two named values.
  int32_t BuildMap(const GestureTouch& a, const GestureTouch& b, const char* const midKeys[6], const char* key1,
                   double value1, const char* key2, double value2) const;
  // Collects targets at the middle point: the first subtype fresh, the rest appended.
  void CollectAtMiddle(std::initializer_list<int32_t> subtypes);
};

class CGesturePinch : public CTwoFingerGesture {
 public:
  CGesturePinch(int32_t a, int32_t b) : CTwoFingerGesture(kRecogniserPinch, a, b) {}
  void Update(int64_t now) override;
  float startDistance = 0, lastDistance = 0;  // window pixels
};

class CGestureRotate : public CTwoFingerGesture {
 public:
  CGestureRotate(int32_t a, int32_t b) : CTwoFingerGesture(kRecogniserRotate, a, b) {}
  void Update(int64_t now) override;
  float startAngle = 0, lastAngle = 0, totalAngle = 0;  // radians
};

// The angle of the line from (x1, y1) to (x2, y2) (inches) measured from +y, in
// [0, 2pi); the points must be apart.
float Gesture_LineAngle(float x1, float y1, float x2, float y2);
// A difference of two angles brought into (-pi, pi].
float Gesture_WrapAngle(float delta);

// Start pinches and rotations for pairs of held tracks (end of each update).
void Gesture_DetectPinches(int64_t now);
void Gesture_DetectRotations(int64_t now);
