// Touch gestures: once per frame (Gesture_Update, called by the mouse-event
// pass) every held pointer device 0..9 is followed as a touch track, the live
// recognisers (input/gesture_recognisers.h) run and new ones start, and the
// gesture events they queued (event type 13) go to their target instances and
// to every instance with the matching global event. Each event's ds_map is
// what scripts read through `event_data` while it runs.
//
// This module owns the track list, the recogniser list, the event queue, the
// settings and the 22 gesture_* built-ins. Main thread only; the ds_maps are
// made and destroyed under "DsMutex".
#pragma once

#include <cstdint>
#include <vector>

#include "core/rvalue.h"

class CInstance;
class CGesture;

// ---------------------------------------------------------------------------
// Touch tracks
// ---------------------------------------------------------------------------

// Pointer devices that take part; device 0 is also the mouse.
constexpr int32_t kGestureDeviceCount = 10;
// Slots of a track's sample ring; one stays free, so 63 samples are kept.
constexpr int32_t kTouchRingSlots = 64;

struct TouchSample {
  int64_t time = 0;  // microseconds on the runner clock
  int32_t rawX = 0, rawY = 0;  // window pixels
  float x = 0, y = 0;          // inches (raw / screen DPI)
  float vx = 0, vy = 0;        // inches per second against the previous sample, or 0
};

struct TouchTrack {
  int32_t device = 0;
  int32_t id = 0;  // process-wide counter from 0
  TouchSample startSample;
  TouchSample samples[kTouchRingSlots];
  int32_t head = 0, tail = 0;  // ring of [tail, head); head == tail is empty
  bool released = false;
  int64_t releaseTime = -1;  // -1 until released

  int32_t Count() const { return (head - tail + kTouchRingSlots) % kTouchRingSlots; }
  // The k-th newest sample (0 the newest); null past the oldest.
  const TouchSample* Back(int32_t k) const;
  void AddSample(int64_t time, int32_t rawX, int32_t rawY);
};

// The newest sample of a track, or null.
const TouchSample* TouchTrack_Latest(const TouchTrack* track);
// Live tracks in creation order (a released one stays, marked, for one frame).
const std::vector<TouchTrack*>& TouchTrack_List();
TouchTrack* TouchTrack_Find(int32_t id);

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

struct GestureSettings {
  int64_t dragTime = 160000;  // microseconds
  float dragDistance = 0.1f;  // inches
  float flickSpeed = 2.0f;    // inches per second
  int64_t doubleTapTime = 100000;
  float doubleTapDistance = 0.1f;
  float pinchDistance = 0.1f;
  float pinchAngleTowards = 45.0f;  // degrees
  float pinchAngleAway = 45.0f;
  int64_t rotateTime = 160000;
  float rotateAngle = 5.0f;  // degrees
  bool tapCount = true;
};
GestureSettings& Gesture_Settings();

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

enum GestureEventKind : int32_t {
  kGestureTap = 0,
  kGestureDoubleTap = 1,
  kGestureDragStart = 2,
  kGestureDragging = 3,
  kGestureDragEnd = 4,
  kGestureFlick = 5,
  kGesturePinchStart = 6,
  kGesturePinchIn = 7,
  kGesturePinchOut = 8,
  kGesturePinchEnd = 9,
  kGestureRotateStart = 10,
  kGestureRotating = 11,
  kGestureRotateEnd = 12,
};
// Global gesture events are the instance events moved up by this.
constexpr int32_t kGestureGlobalOffset = 64;

// k for the instance event, 64 + k for the global one; -1 for a kind outside 0..12.
int32_t Gesture_EventSubtype(int32_t kind, bool global);

// ---------------------------------------------------------------------------
// Services of the recognisers
// ---------------------------------------------------------------------------

// A window-pixel delta in inches through the screen DPI (96 when it reads <= 0).
float Gesture_DistanceInches(float dx, float dy);
float Gesture_DpiX();
float Gesture_DpiY();
// The instances of classes with (13, subtype) under a window point, into
// `targets`: emptied first unless `append`, which also skips ids present.
void Gesture_CollectTargets(int32_t subtype, int32_t windowX, int32_t windowY, std::vector<int32_t>& targets,
                            bool append);
// Queues an event of `kind` with its map; the target list is copied, so a
// recogniser may re-collect its own after posting.
void GestureEvent_Post(int32_t kind, int32_t map, const std::vector<int32_t>& targets);
// Appends a recogniser: state 0, both times `now`. Reached later in the same walk.
void Gesture_Append(CGesture* gesture, int64_t now);
const std::vector<CGesture*>& Gesture_List();
// Primary button of a pointer device down in the frame copy.
bool Gesture_Held(int32_t device);

// ---------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------

void Gesture_Update();
// Game end: every recogniser and track freed, queued maps destroyed; the next
// update counts the listeners again.
void Gesture_Shutdown();
void Gesture_RegisterBuiltins();

#define GESTURE_BUILTIN(name) void name(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
GESTURE_BUILTIN(F_GestureDragTime);
GESTURE_BUILTIN(F_GestureDragDistance);
GESTURE_BUILTIN(F_GestureFlickSpeed);
GESTURE_BUILTIN(F_GestureDoubleTapTime);
GESTURE_BUILTIN(F_GestureDoubleTapDistance);
GESTURE_BUILTIN(F_GesturePinchDistance);
GESTURE_BUILTIN(F_GesturePinchAngleTowards);
GESTURE_BUILTIN(F_GesturePinchAngleAway);
GESTURE_BUILTIN(F_GestureRotateTime);
GESTURE_BUILTIN(F_GestureRotateAngle);
GESTURE_BUILTIN(F_GestureTapCount);
GESTURE_BUILTIN(F_GestureGetDragTime);
GESTURE_BUILTIN(F_GestureGetDragDistance);
GESTURE_BUILTIN(F_GestureGetFlickSpeed);
GESTURE_BUILTIN(F_GestureGetDoubleTapTime);
GESTURE_BUILTIN(F_GestureGetDoubleTapDistance);
GESTURE_BUILTIN(F_GestureGetPinchDistance);
GESTURE_BUILTIN(F_GestureGetPinchAngleTowards);
GESTURE_BUILTIN(F_GestureGetPinchAngleAway);
GESTURE_BUILTIN(F_GestureGetRotateTime);
GESTURE_BUILTIN(F_GestureGetRotateAngle);
GESTURE_BUILTIN(F_GestureGetTapCount);
