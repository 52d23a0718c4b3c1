// The gesture recognisers' state machines and the pinch and rotate detectors.
#include "input/gesture_recognisers.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

#include "corelib/ds_map.h"
#include "gfx/window_coords.h"
#include "input/device_builtins.h"
#include "rooms/gui_settings.h"

namespace {

constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;
constexpr float kDegToRad = 0.017453292f;
constexpr float kRadToDeg = 57.295776f;
// Two moving fingers pinch only when their movements point more than 135
// degrees apart.
constexpr float kOpposingAngle = 45.0f;
// Below this movement (inches) a finger counts as resting during pinch detection.
constexpr float kRestingMove = 0.001f;

// Numbers each recogniser as it is constructed. The value reaches scripts as the "gesture" key,
// which lets them match the events of one gesture to each other.
int32_t g_nextGestureId = 0;

// Returns a reference that is read afresh at each use, so a changed setting also acts on
// recognisers already under way.
const GestureSettings& S() { return Gesture_Settings(); }

// Window point -> room point, through a known view or the one under the point.
void ToRoom(int32_t viewIndex, int32_t x, int32_t y, int32_t* rx, int32_t* ry) {
  // A viewIndex of -1 means no view is known yet. That case, and a failed conversion through the
  // known view, fall through to the lookup by point.
  if (viewIndex >= 0 && Window_ToViewCoords(viewIndex, x, y, rx, ry, true)) return;
  Window_ToRoomCoords(x, y, rx, ry, true);
}

// The six keys of one point: room, window and GUI positions.
void AddPoint(std::vector<DsMapTriple>& t, const char* const keys[6], int32_t viewIndex, float x, float y) {
  int32_t rx = 0, ry = 0;
  // The room lookup takes whole pixels, so a midpoint at 100.5 is looked up at 100, while the raw
  // and GUI keys are made from the unrounded value.
  ToRoom(viewIndex, static_cast<int32_t>(x), static_cast<int32_t>(y), &rx, &ry);
  float gx = 0, gy = 0;
  GUI_WindowToGui(x, y, &gx, &gy);
  t.push_back({keys[0], static_cast<double>(rx), nullptr});
  t.push_back({keys[1], static_cast<double>(ry), nullptr});
  t.push_back({keys[2], static_cast<double>(x), nullptr});
  t.push_back({keys[3], static_cast<double>(y), nullptr});
  t.push_back({keys[4], static_cast<double>(gx), nullptr});
  t.push_back({keys[5], static_cast<double>(gy), nullptr});
}

// A move over dt seconds as whole pixels per second; a jump within a few
// microseconds is held at the int32 range rather than overflowing it.
int32_t PixelsPerSecond(double pixels, double dt) {
  // The caller must pass a dt other than 0. The clamp has to come before the cast, because
  // converting an out-of-range double to int32_t is undefined: 3000 pixels in one microsecond is
  // 3,000,000,000 per second and is held at 2,147,483,647.
  const double v = std::trunc(pixels / dt);
  return static_cast<int32_t>(std::clamp(v, static_cast<double>(INT32_MIN), static_cast<double>(INT32_MAX)));
}

// Positions in inches of a pair of touches, and whether they are apart.
bool Apart(const TouchSample& a, const TouchSample& b) { return a.x != b.x || a.y != b.y; }

}  // namespace

// Angle in radians of the line from point 1 to point 2, measured from the +y direction and growing
// towards +x, in the range 0 to 2 pi. The two points must differ, since a zero length divides 0 by
// 0 and gives NaN. Callers here test that with Apart first.
float Gesture_LineAngle(float x1, float y1, float x2, float y2) {
  const float dx = x2 - x1, dy = y2 - y1;
  const float len = std::sqrt(dx * dx + dy * dy);
  // Rounding can put the cosine a hair outside [-1, 1], where acos is NaN.
  const float c = std::clamp(dy / len, -1.0f, 1.0f);
  float theta = std::acos(c);
  // acos covers 0 to pi and cannot tell left from right, so the sign of dx picks the half. A line
  // towards -x has cosine 0 and acos pi/2, which becomes 3 pi/2.
  if (dx / len < 0) theta = kTwoPi - theta;
  return theta;
}

// Brings the difference of two line angles back to the shorter way round. Going from 350 to 10
// degrees gives -340, which becomes +20. One correction is enough because both angles lie within a
// single turn.
float Gesture_WrapAngle(float delta) {
  if (delta > kPi) return delta - kTwoPi;
  if (delta < -kPi) return delta + kTwoPi;
  return delta;
}

CGesture::CGesture(int32_t recogniserKind) : id(g_nextGestureId++), kind(recogniserKind) {}

// ---------------------------------------------------------------------------
// One finger
// ---------------------------------------------------------------------------

CSingleFingerGesture::CSingleFingerGesture(int32_t recogniserKind, int32_t dev, int32_t x, int32_t y, int32_t sx,
                                           int32_t sy)
    : CGesture(recogniserKind), device(dev), posX(x), posY(y), prevX(x), prevY(y), startX(sx), startY(sy) {}

bool CSingleFingerGesture::Held() const { return Gesture_Held(device); }

// True while the press may still turn out to be a tap. Both limits are inclusive, and moveX and
// moveY hold the step of the latest held frame. Callers that reset startTime restart the time
// limit with it.
bool CSingleFingerGesture::StillWaiting(int64_t now) const {
  return now - startTime <= S().dragTime &&
         Gesture_DistanceInches(static_cast<float>(moveX), static_cast<float>(moveY)) <= S().dragDistance;
}

// Does nothing once the finger is up, so the position, previous position and step stay those of
// the last held frame. The tap and drag end events depend on this for their coordinates, and the
// flick for its speed.
void CSingleFingerGesture::UpdatePosition(int64_t) {
  if (!Held()) return;
  prevX = posX;
  prevY = posY;
  posX = Device_GetRawX(device);
  posY = Device_GetRawY(device);
  moveX = posX - prevX;
  moveY = posY - prevY;
  // Looked up until a view is found and then kept, so later points of the gesture are converted
  // through the same view even if the finger leaves it.
  if (viewIndex == -1) viewIndex = Window_GetViewIndexAt(posX, posY);
}

// Converts the current, previous and start points to room and GUI space first and subtracts
// afterwards. The differences are therefore in each space's own units: in a view scaled by two, a
// 10 pixel step does not give a diffX of 10.
int32_t CSingleFingerGesture::BuildEventMap(int32_t x, int32_t y, int32_t px, int32_t py, int64_t) {
  int32_t rx = 0, ry = 0, rpx = 0, rpy = 0, rsx = 0, rsy = 0;
  ToRoom(viewIndex, x, y, &rx, &ry);
  ToRoom(viewIndex, px, py, &rpx, &rpy);
  ToRoom(viewIndex, startX, startY, &rsx, &rsy);
  float gx = 0, gy = 0, gpx = 0, gpy = 0, gsx = 0, gsy = 0;
  GUI_WindowToGui(static_cast<float>(x), static_cast<float>(y), &gx, &gy);
  GUI_WindowToGui(static_cast<float>(px), static_cast<float>(py), &gpx, &gpy);
  GUI_WindowToGui(static_cast<float>(startX), static_cast<float>(startY), &gsx, &gsy);
  const DsMapTriple t[] = {
      {"gesture", static_cast<double>(id), nullptr},
      {"touch", static_cast<double>(device), nullptr},
      {"posX", static_cast<double>(rx), nullptr},
      {"posY", static_cast<double>(ry), nullptr},
      {"rawposX", static_cast<double>(x), nullptr},
      {"rawposY", static_cast<double>(y), nullptr},
      {"guiposX", gx, nullptr},
      {"guiposY", gy, nullptr},
      {"diffX", static_cast<double>(rx - rpx), nullptr},
      {"diffY", static_cast<double>(ry - rpy), nullptr},
      {"rawdiffX", static_cast<double>(x - px), nullptr},
      {"rawdiffY", static_cast<double>(y - py), nullptr},
      {"guidiffX", static_cast<double>(gx - gpx), nullptr},
      {"guidiffY", static_cast<double>(gy - gpy), nullptr},
      {"rawstartposX", static_cast<double>(startX), nullptr},
      {"rawstartposY", static_cast<double>(startY), nullptr},
      {"guistartposX", gsx, nullptr},
      {"guistartposY", gsy, nullptr},
      {"viewstartposX", static_cast<double>(rsx), nullptr},
      {"viewstartposY", static_cast<double>(rsy), nullptr},
  };
  return DsMap_CreateWith(static_cast<int32_t>(std::size(t)), t);
}

// Common path of the one-finger events: build the map, add the optional extra key, choose targets,
// queue. With `keep` the existing target list is used, so a drag stays with the instances it began
// on. Without it the list is replaced by the listeners under the point.
void CSingleFingerGesture::PostAt(int32_t eventKind, int32_t x, int32_t y, bool keep, const char* extraKey,
                                  double extra) {
  const int32_t map = BuildEventMap(x, y, prevX, prevY, 0);
  if (extraKey != nullptr) DsMap_TryAddReal(map, extraKey, extra);
  if (!keep) Gesture_CollectTargets(Gesture_EventSubtype(eventKind, false), x, y, targets, false);
  GestureEvent_Post(eventKind, map, targets);
}

CGestureUnknown::CGestureUnknown(int32_t dev, int32_t x, int32_t y)
    : CSingleFingerGesture(kRecogniserUnknown, dev, x, y, x, y) {}

// Decides what a new press is, then retires. Release within the limits gives a tap; a finger still
// held past either limit gives a drag. With the default 160000 microseconds, a press still down
// after 170000 becomes a drag from its start point. The successor is appended, so it takes its
// first step in the same walk.
void CGestureUnknown::Update(int64_t now) {
  UpdatePosition(now);
  if (Held()) {
    if (StillWaiting(now)) return;
    Gesture_Append(new CGestureDrag(device, startX, startY), now);
  } else {
    Gesture_Append(new CGestureTap(device, posX, posY, startX, startY), now);
  }
  Finish();
}

CGestureTap::CGestureTap(int32_t dev, int32_t x, int32_t y, int32_t sx, int32_t sy)
    : CSingleFingerGesture(kRecogniserTap, dev, x, y, sx, sy) {}
CGestureTap::CGestureTap(int32_t recogniserKind, int32_t dev, int32_t x, int32_t y, int32_t sx, int32_t sy)
    : CSingleFingerGesture(recogniserKind, dev, x, y, sx, sy) {}

// The mode is read on every update: counting mode reports each tap at once, single mode holds the
// tap back until a double tap is ruled out.
void CGestureTap::Update(int64_t now) {
  UpdatePosition(now);
  if (S().tapCount) {
    UpdateCounting(now);
  } else {
    UpdateSingle(now);
  }
}

// Measured from the gesture's start point rather than from the last tap, so a series of taps
// cannot drift away from where it began. The limit itself does not count as near.
static bool NearStart(const CSingleFingerGesture& g) {
  return Gesture_DistanceInches(static_cast<float>(g.posX - g.startX), static_cast<float>(g.posY - g.startY)) <
         Gesture_Settings().doubleTapDistance;
}

// State 0 reports the first tap, state 1 waits with the finger up for another press, and state 2
// follows that press. A release in state 2 reports the next count and returns to state 1, so three
// quick taps post tapcount 1, 2 and 3. startTime restarts at each change of state, so every wait
// is timed on its own.
void CGestureTap::UpdateCounting(int64_t now) {
  switch (state) {
    case 0:
      tapCount = 1;
      PostAt(kGestureTap, posX, posY, false, "tapcount", 1);
      startTime = now;
      state = 1;
      return;
    case 1:
      // Expiry is tested before the finger, so a press that arrives after the window ends this
      // series instead of extending it.
      if (now - startTime > S().doubleTapTime) {
        Finish();
      } else if (!Held()) {
        return;
      } else if (NearStart(*this)) {
        state = 2;
        startTime = now;
        // Started for the second press alone. It runs beside this recogniser, so a quick release
        // yields both a tap with tapcount 2 and a double tap, while a third press adds to the
        // count without another double tap.
        if (tapCount == 1) Gesture_Append(new CGestureDoubleTap(device, posX, posY), now);
      } else {
        Finish();
      }
      return;
    default:
      if (Held()) {
        // startTime was reset when this press began, so the drag limit covers the current press
        // and not the whole series.
        if (StillWaiting(now)) return;
        Gesture_Append(new CGestureDrag(device, startX, startY), now);
        Finish();
      } else {
        ++tapCount;
        PostAt(kGestureTap, posX, posY, false, "tapcount", tapCount);
        startTime = now;
        state = 1;
      }
      return;
  }
}

// Waits for one of three outcomes. If the window runs out, the tap is posted. A near press passes
// the matter to a double tap recogniser and posts nothing here. A press too far away posts the
// tap. Each outcome retires this recogniser.
void CGestureTap::UpdateSingle(int64_t now) {
  if (now - startTime > S().doubleTapTime) {
    PostAt(kGestureTap, posX, posY, false, "tapcount", 1);
  } else if (!Held()) {
    return;
  } else if (NearStart(*this)) {
    Gesture_Append(new CGestureDoubleTap(device, posX, posY), now);
  } else {
    PostAt(kGestureTap, posX, posY, false, "tapcount", 1);
  }
  Finish();
}

CGestureDoubleTap::CGestureDoubleTap(int32_t dev, int32_t x, int32_t y)
    : CGestureTap(kRecogniserDoubleTap, dev, x, y, x, y) {}

// Follows the second press. A release posts the double tap; a press held past the drag limits is
// no double tap, and this recogniser retires.
void CGestureDoubleTap::Update(int64_t now) {
  UpdatePosition(now);
  if (!Held()) {
    PostAt(kGestureDoubleTap, posX, posY, false);
    Finish();
    return;
  }
  if (StillWaiting(now)) return;
  // In single mode the first tap was held back, so it is posted here and the drag is started here.
  // In counting mode CGestureTap has already posted that tap and starts the drag from its own
  // state 2; doing it here too would give two drags for one finger.
  if (!S().tapCount) {
    // Appending does not run the drag yet. Its start event is queued later in the walk, after the
    // tap posted on the next line.
    Gesture_Append(new CGestureDrag(device, startX, startY), now);
    PostAt(kGestureTap, startX, startY, false, "tapcount", 1);
  }
  Finish();
}

CGestureDrag::CGestureDrag(int32_t dev, int32_t x, int32_t y) : CSingleFingerGesture(kRecogniserDrag, dev, x, y, x, y) {}

// The first update posts the drag start and fixes the targets; later ones post a dragging event
// for each frame in which the finger moved. Release posts the drag end, then a flick if the finger
// was fast enough.
void CGestureDrag::Update(int64_t now) {
  UpdatePosition(now);
  if (state == 0) {
    const int32_t map = BuildEventMap(startX, startY, startX, startY, now);
    Gesture_CollectTargets(kGestureDragStart, startX, startY, targets, false);
    // Later drag events reuse this list, so listeners of those events must join it now. An
    // instance that has just a drag end event would otherwise be missed. Appending skips ids
    // already present, so one with several of the events is listed once.
    for (int32_t k : {kGestureDragging, kGestureDragEnd, kGestureFlick}) {
      Gesture_CollectTargets(k, startX, startY, targets, true);
    }
    GestureEvent_Post(kGestureDragStart, map, targets);
    state = 1;
    return;
  }
  if (Held()) {
    if (posX != prevX || posY != prevY) PostAt(kGestureDragging, posX, posY, true);
    return;
  }
  // The positions are those of the last held frame: UpdatePosition stops at release.
  const double dt = static_cast<double>(now - lastUpdateTime) / 1000000.0;
  int32_t vx = 0, vy = 0;
  // With no time elapsed the speed stays 0, which avoids the division and counts as no flick at
  // the default setting.
  if (dt != 0) {
    vx = PixelsPerSecond(static_cast<double>(posX) - prevX, dt);
    vy = PixelsPerSecond(static_cast<double>(posY) - prevY, dt);
  }
  // The inch conversion only scales by the DPI, so it turns pixels per second into inches per
  // second. A last step of 10 pixels over 16000 microseconds is 625 pixels per second, about 6.5
  // inches at 96 DPI and well over the default of 2.
  const bool flick = Gesture_DistanceInches(static_cast<float>(vx), static_cast<float>(vy)) > S().flickSpeed;
  PostAt(kGestureDragEnd, posX, posY, true, "isflick", flick ? 1 : 0);
  if (flick) {
    // The flick goes to the drag's targets and also to flick listeners under the release point.
    // The drag end queued above holds its own copy of the list, so its recipients do not change.
    Gesture_CollectTargets(kGestureFlick, posX, posY, targets, true);
    PostAt(kGestureFlick, posX, posY, true);
  }
  Finish();
}

// ---------------------------------------------------------------------------
// Two fingers
// ---------------------------------------------------------------------------

CTwoFingerGesture::CTwoFingerGesture(int32_t recogniserKind, int32_t a, int32_t b)
    : CGesture(recogniserKind), track1(a), track2(b) {}

// The recogniser stores track ids rather than pointers, so each use looks the tracks up again. A
// track that has gone counts as not using the device.
bool CTwoFingerGesture::UsesDevice(int32_t device) const {
  const TouchTrack* a = TouchTrack_Find(track1);
  const TouchTrack* b = TouchTrack_Find(track2);
  return (a != nullptr && a->device == device) || (b != nullptr && b->device == device);
}

// Fills in both touches and returns true when either finger is released or gone, not when they
// touch. After false, both latest samples exist, and the code that follows the moving fingers
// dereferences them on that ground.
bool CTwoFingerGesture::Touches(GestureTouch* first, GestureTouch* second) const {
  first->track = TouchTrack_Find(track1);
  second->track = TouchTrack_Find(track2);
  first->latest = TouchTrack_Latest(first->track);
  second->latest = TouchTrack_Latest(second->track);
  auto gone = [](const GestureTouch& t) { return t.latest == nullptr || t.track->released; };
  return gone(*first) || gone(*second);
}

// Shared by pinch and rotate, which differ in the names of the middle point and of the last two
// values. The middle is the one stored at the start, so it stays put while the two touch points
// move.
int32_t CTwoFingerGesture::BuildMap(const GestureTouch& a, const GestureTouch& b, const char* const midKeys[6],
                                    const char* key1, double value1, const char* key2, double value2) const {
  static const char* const kFirst[6] = {"posX1", "posY1", "rawposX1", "rawposY1", "guiposX1", "guiposY1"};
  static const char* const kSecond[6] = {"posX2", "posY2", "rawposX2", "rawposY2", "guiposX2", "guiposY2"};
  std::vector<DsMapTriple> t;
  t.push_back({"gesture", static_cast<double>(id), nullptr});
  t.push_back({"touch1", static_cast<double>(a.Device()), nullptr});
  t.push_back({"touch2", static_cast<double>(b.Device()), nullptr});
  auto raw = [](const GestureTouch& g, bool y) {
    // End events can be built after a track has gone; its raw position is then reported as 0, 0.
    return g.latest == nullptr ? 0.0f : static_cast<float>(y ? g.latest->rawY : g.latest->rawX);
  };
  AddPoint(t, kFirst, viewIndex, raw(a, false), raw(a, true));
  AddPoint(t, kSecond, viewIndex, raw(b, false), raw(b, true));
  AddPoint(t, midKeys, viewIndex, midX, midY);
  t.push_back({key1, value1, nullptr});
  t.push_back({key2, value2, nullptr});
  return DsMap_CreateWith(static_cast<int32_t>(t.size()), t.data());
}

// The first subtype empties the list and the others add to it. The result serves every event of
// the gesture, so the listeners of the later events have to be gathered at the start.
void CTwoFingerGesture::CollectAtMiddle(std::initializer_list<int32_t> subtypes) {
  bool append = false;
  for (int32_t k : subtypes) {
    Gesture_CollectTargets(k, static_cast<int32_t>(midX), static_cast<int32_t>(midY), targets, append);
    append = true;
  }
}

namespace {

const char* const kMidpointKeys[6] = {"midpointX", "midpointY", "rawmidpointX", "rawmidpointY", "guimidpointX",
                                      "guimidpointY"};
const char* const kPivotKeys[6] = {"pivotX", "pivotY", "rawpivotX", "rawpivotY", "guipivotX", "guipivotY"};

// In window pixels, unlike the inch fields of the samples. The pinch uses it for ratios of
// distances.
float RawDistance(const TouchSample& a, const TouchSample& b) {
  const float dx = static_cast<float>(b.rawX - a.rawX), dy = static_cast<float>(b.rawY - a.rawY);
  return std::sqrt(dx * dx + dy * dy);
}

// Whether the newest sample moved in the window against the one before; a
// track with a single sample has not.
bool Moved(const TouchTrack* t) {
  const TouchSample* a = t->Back(0);
  const TouchSample* b = t->Back(1);
  return a != nullptr && b != nullptr && (a->rawX != b->rawX || a->rawY != b->rawY);
}

}  // namespace

// The first update fixes the middle, the targets and the starting distance and posts the start.
// Later updates post pinch in or out when the distance changes, and the end once a finger is up.
void CGesturePinch::Update(int64_t) {
  GestureTouch a, b;
  const bool released = Touches(&a, &b);
  if (state == 0) {
    // A finger may have gone before this first update. The start is posted even so, and the
    // release is handled on the next update, so the start comes before the end.
    if (a.latest != nullptr && b.latest != nullptr) {
      midX = static_cast<float>(a.latest->rawX + b.latest->rawX) * 0.5f;
      midY = static_cast<float>(a.latest->rawY + b.latest->rawY) * 0.5f;
      startDistance = lastDistance = RawDistance(*a.latest, *b.latest);
    }
    CollectAtMiddle({kGesturePinchIn, kGesturePinchOut, kGesturePinchStart, kGesturePinchEnd});
    // Must be set before the map is built, because the room coordinates are converted through this
    // view.
    viewIndex = Window_GetViewIndexAt(static_cast<int32_t>(midX), static_cast<int32_t>(midY));
    GestureEvent_Post(kGesturePinchStart,
                      BuildMap(a, b, kMidpointKeys, "relativescale", 1, "absolutescale", 1), targets);
    state = 1;
    return;
  }
  if (released) {
    GestureEvent_Post(kGesturePinchEnd, BuildMap(a, b, kMidpointKeys, "relativescale", 1, "absolutescale", 1),
                      targets);
    Finish();
    return;
  }
  if (!Moved(a.track) && !Moved(b.track)) return;
  const float d = RawDistance(*a.latest, *b.latest);
  if (lastDistance <= 0) return;
  // Relative compares with the previous distance, absolute with the first. Starting at 100 pixels
  // and going from 200 to 220 gives 1.1 and 2.2, and is posted as a pinch out.
  const float relative = d / lastDistance;
  lastDistance = d;
  const float absolute = startDistance > 0 ? d / startDistance : 1.0f;
  // Fingers that move together keep their distance, and such a frame posts nothing.
  if (relative == 1.0f) return;
  GestureEvent_Post(relative > 1.0f ? kGesturePinchOut : kGesturePinchIn,
                    BuildMap(a, b, kMidpointKeys, "relativescale", relative, "absolutescale", absolute), targets);
}

// Runs like the pinch, but follows the angle of the line between the fingers. totalAngle adds up
// the wrapped steps, so it can pass 360 degrees, which the difference of two line angles could not
// show.
void CGestureRotate::Update(int64_t) {
  GestureTouch a, b;
  const bool released = Touches(&a, &b);
  if (state == 0) {
    if (a.latest != nullptr && b.latest != nullptr) {
      midX = static_cast<float>(a.latest->rawX + b.latest->rawX) * 0.5f;
      midY = static_cast<float>(a.latest->rawY + b.latest->rawY) * 0.5f;
      if (Apart(*a.latest, *b.latest)) {
        startAngle = lastAngle = Gesture_LineAngle(a.latest->x, a.latest->y, b.latest->x, b.latest->y);
      }
    }
    CollectAtMiddle({kGestureRotating, kGestureRotateStart, kGestureRotateEnd});
    totalAngle = 0;
    viewIndex = Window_GetViewIndexAt(static_cast<int32_t>(midX), static_cast<int32_t>(midY));
    GestureEvent_Post(kGestureRotateStart, BuildMap(a, b, kPivotKeys, "relativeangle", 0, "absoluteangle", 0),
                      targets);
    state = 1;
    return;
  }
  if (released) {
    GestureEvent_Post(kGestureRotateEnd,
                      BuildMap(a, b, kPivotKeys, "relativeangle", 0, "absoluteangle", totalAngle * kRadToDeg),
                      targets);
    Finish();
    return;
  }
  // Fingers on the same spot have no line angle. The frame is skipped and lastAngle kept, so the
  // next step covers the whole change.
  if (!Apart(*a.latest, *b.latest)) return;
  const float angle = Gesture_LineAngle(a.latest->x, a.latest->y, b.latest->x, b.latest->y);
  if (angle == lastAngle) return;
  // Without the wrap, crossing the zero direction would look like almost a full turn back: from
  // 6.2 to 0.1 radians is -6.1, wrapped to about +0.18.
  const float delta = Gesture_WrapAngle(angle - lastAngle);
  totalAngle += delta;
  lastAngle = angle;
  GestureEvent_Post(kGestureRotating,
                    BuildMap(a, b, kPivotKeys, "relativeangle", delta * kRadToDeg, "absoluteangle",
                             totalAngle * kRadToDeg),
                    targets);
}

// ---------------------------------------------------------------------------
// Detection
// ---------------------------------------------------------------------------

namespace {

// Pairs of held tracks (A before B) that no two-finger recogniser holds in
// part, and that no recogniser of `kind` holds whole.
template <typename Visit>
void ForFreePairs(int32_t kind, Visit&& visit) {
  const std::vector<TouchTrack*>& tracks = TouchTrack_List();
  for (size_t i = 0; i < tracks.size(); ++i) {
    for (size_t j = i + 1; j < tracks.size(); ++j) {
      TouchTrack* a = tracks[i];
      TouchTrack* b = tracks[j];
      // A released track stays in the list for one more frame and must not begin a new gesture.
      if (a->released || b->released) continue;
      bool skip = false;
      for (const CGesture* g : Gesture_List()) {
        const bool usesA = g->UsesTrack(a->id), usesB = g->UsesTrack(b->id);
        // With a pinch on tracks 1 and 2, that pair is closed to another pinch but open to a
        // rotate, while pairs 1-3 and 2-3 are closed to both. One-finger recognisers do not block
        // a pair.
        if ((g->kind == kind && usesA && usesB) || (g->FingerCount() == 2 && usesA != usesB)) {
          skip = true;
          break;
        }
      }
      if (!skip) visit(a, b);
    }
  }
}

}  // namespace

// Looks at each free pair's movement since its start samples. At least one finger must have gone
// beyond pinchDistance, and the movement must run roughly along the line joining the fingers.
// Angles are compared through their cosines, so a larger cosine means a smaller angle.
void Gesture_DetectPinches(int64_t now) {
  const float ct = std::cos(S().pinchAngleTowards * kDegToRad);
  const float ca = std::cos(S().pinchAngleAway * kDegToRad);
  const float co = std::cos(kOpposingAngle * kDegToRad);
  // Finds are appended after the walk, so all pairs are judged against the recogniser list as it
  // stood before. Two pairs that share a finger can both be found in one pass.
  std::vector<CGesture*> found;
  ForFreePairs(kRecogniserPinch, [&](TouchTrack* a, TouchTrack* b) {
    const TouchSample* la = a->Back(0);
    const TouchSample* lb = b->Back(0);
    if (la == nullptr || lb == nullptr) return;
    const float maX = la->x - a->startSample.x, maY = la->y - a->startSample.y;
    const float mbX = lb->x - b->startSample.x, mbY = lb->y - b->startSample.y;
    const float pd2 = S().pinchDistance * S().pinchDistance;
    const float lenA2 = maX * maX + maY * maY, lenB2 = mbX * mbX + mbY * mbY;
    // Squared lengths are compared to put off the square roots until a pair has passed this test.
    if (lenA2 <= pd2 && lenB2 <= pd2) return;
    const float lenA = std::sqrt(lenA2), lenB = std::sqrt(lenB2);
    float ux = lb->x - la->x, uy = lb->y - la->y;
    const float ul = std::sqrt(ux * ux + uy * uy);
    // For fingers on the same spot the direction stays 0, 0. Both projections are then 0 and fail
    // the default angle limits.
    if (ul > 0) {
      ux /= ul;
      uy /= ul;
    }
    // The lengths are tested before dividing: a finger that has not moved has no direction.
    const float nax = lenA > 0 ? maX / lenA : 0, nay = lenA > 0 ? maY / lenA : 0;
    const float nbx = lenB > 0 ? mbX / lenB : 0, nby = lenB > 0 ? mbY / lenB : 0;
    const float pA = nax * ux + nay * uy;
    // Negated because the unit vector points from A to B. Positive then means towards the other
    // finger for both: with A on the left moving right and B moving left, pA and pB are both 1.
    const float pB = -(nbx * ux + nby * uy);
    // With the default 45 degrees, p above 0.707 is a move towards the other finger and p below
    // -0.707 a move away from it.
    auto along = [&](float p) { return p > ct || p < -ca; };
    bool pinch;
    if (lenA < kRestingMove && lenB < kRestingMove) {
      pinch = false;
    } else if (lenA < kRestingMove) {
      // With one finger resting, the moving one decides alone, as the resting one has no usable
      // direction.
      pinch = along(pB);
    } else if (lenB < kRestingMove) {
      pinch = along(pA);
    } else {
      // When both move, one of them lying along the line is enough, provided their directions are
      // opposed. Two fingers sliding the same way have a dot product near 1 and are rejected.
      pinch = (nax * nbx + nay * nby) < -co && (along(pA) || along(pB));
    }
    if (pinch) found.push_back(new CGesturePinch(a->id, b->id));
  });
  for (CGesture* g : found) Gesture_Append(g, now);
}

// Walks both sample rings from newest to oldest and sums the change of the line angle. A rotation
// needs more than rotateAngle of turn and samples reaching back over the full rotate time. The sum
// runs backwards in time, so its sign is the reverse of the real turn; just its size is used.
void Gesture_DetectRotations(int64_t now) {
  // A negative rotate time puts the window start past any sample.
  int64_t windowStart = 0;
  if (__builtin_sub_overflow(now, S().rotateTime, &windowStart)) windowStart = std::numeric_limits<int64_t>::max();
  const float threshold = S().rotateAngle * kDegToRad;
  std::vector<CGesture*> found;
  ForFreePairs(kRecogniserRotate, [&](TouchTrack* ta, TouchTrack* tb) {
    int32_t ia = 0, ib = 0;
    float total = 0, previous = 0;
    bool havePrevious = false;
    int64_t oldest = now;
    const TouchSample* a = ta->Back(ia);
    const TouchSample* b = tb->Back(ib);
    while (a != nullptr && b != nullptr) {
      // Recorded before the window test, so the sample pair that ends the walk also shows that the
      // history reaches past the window start.
      oldest = std::min(a->time, b->time);
      if (a->time < windowStart && b->time < windowStart) break;
      if (Apart(*a, *b)) {
        const float theta = Gesture_LineAngle(a->x, a->y, b->x, b->y);
        if (havePrevious) {
          const float delta = Gesture_WrapAngle(theta - previous);
          // Stops where the sum would change sign. At 6 degrees, a step of -1 is taken as jitter
          // and leaves 5, while a step of -8 ends the walk with 6 kept.
          if (total != 0 && ((total > 0) != (total + delta > 0))) break;
          total += delta;
        }
        previous = theta;
        havePrevious = true;
      }
      // Steps back whichever track has the newer sample, or both on equal times, so that the
      // compared positions stay close in time even if the fingers were sampled at different
      // moments.
      if (a->time == b->time) {
        a = ta->Back(++ia);
        b = tb->Back(++ib);
      } else if (a->time > b->time) {
        a = ta->Back(++ia);
      } else {
        b = tb->Back(++ib);
      }
    }
    // With now at 1000000 and a rotate time of 160000 the window starts at 840000. If the walk got
    // back no further than 900000, through short tracks or a reversal, the pair is refused however
    // far it turned.
    if (oldest <= windowStart && std::fabs(total) > threshold) found.push_back(new CGestureRotate(ta->id, tb->id));
  });
  for (CGesture* g : found) Gesture_Append(g, now);
}
