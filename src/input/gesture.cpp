// Touch tracks, the gesture frame update, target collection, event dispatch
// and the gesture settings built-ins.
#include "input/gesture.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/mutex.h"
#include "core/arg_getters.h"
#include "core/builtin_variables.h"
#include "core/function_table.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "core/runner_state.h"
#include "corelib/ds_map.h"
#include "corelib/ds_tables.h"
#include "gfx/window_coords.h"
#include "input/device_builtins.h"
#include "input/gesture_recognisers.h"
#include "input/io_dispatch.h"
#include "input/io_state.h"
#include "input/os_queries.h"
#include "objects/event_dispatch.h"
#include "objects/object_class.h"

namespace {

// A screen that reports no DPI is taken to be the common desktop density.
constexpr float kFallbackDpi = 96.0f;
// Upper bound for both the listener count and the subtype check. A kind added after this one must
// move the bound, or it would not be counted and would get subtype -1.
constexpr int32_t kLastGestureKind = kGestureRotateEnd;

// One posted event. It carries its own copy of the target ids, and its map belongs to the queue
// until ClearQueue destroys it.
struct GestureEvent {
  int32_t kind;
  int32_t map;  // -1 for none
  std::vector<int32_t> targets;
};

// Owns the tracks. A track is deleted one update after its release, so code that remembers a touch
// for longer should keep the id and look it up with TouchTrack_Find.
std::vector<TouchTrack*> g_tracks;
// Owns the recognisers from Gesture_Append until they finish or Gesture_Shutdown runs.
std::vector<CGesture*> g_gestures;
// Entries stay here after they are dispatched and are cleared at the start of the next update,
// which is when their maps die.
std::vector<GestureEvent> g_queue;
GestureSettings g_settings;
// Shutdown does not reset this, so an id kept from before does not match a track started later.
int32_t g_nextTrackId = 0;
// -1 until the first update counts the classes listening to gesture events.
int32_t g_listenerCount = -1;

// Zero and negative reports take the fallback, which also keeps the divisions by DPI away from
// zero.
float Dpi(int32_t reported) { return reported > 0 ? static_cast<float>(reported) : kFallbackDpi; }

// The empty check comes first so that frames without events do not take the map lock.
void ClearQueue() {
  if (g_queue.empty()) return;
  MutexGuard lock(Ds_Mutex());
  for (const GestureEvent& e : g_queue) {
    if (e.map >= 0) DestroyDsMap(e.map, true);
  }
  g_queue.clear();
}

// A class listening to several kinds is counted once for each; the caller only cares whether the
// sum is zero.
int32_t CountListeners() {
  int32_t sum = 0;
  for (int32_t k = 0; k <= kLastGestureKind; ++k) {
    sum += static_cast<int32_t>(ObjectLists_Get(kEventGesture, k).size());
    sum += static_cast<int32_t>(ObjectLists_Get(kEventGesture, kGestureGlobalOffset + k).size());
  }
  return sum;
}

// Ages the known tracks first, then starts tracks for newly held devices. A touch held in updates
// 1 and 2 and up in update 3 is marked released in 3, stays visible to the recognisers during that
// update, and is deleted in 4.
void UpdateTracks(int64_t now) {
  std::vector<TouchTrack*> kept;
  kept.reserve(g_tracks.size());
  for (TouchTrack* t : g_tracks) {
    // If the device is down again by now, the second pass finds no track for it and starts one
    // with a new id, so the two touches stay separate.
    if (t->released) {
      delete t;
      continue;
    }
    if (Gesture_Held(t->device)) {
      t->AddSample(now, Device_GetRawX(t->device), Device_GetRawY(t->device));
    } else {
      t->released = true;
      t->releaseTime = now;
    }
    kept.push_back(t);
  }
  // Must come before the second pass, which searches g_tracks and would otherwise read deleted
  // tracks.
  g_tracks.swap(kept);
  for (int32_t device = 0; device < kGestureDeviceCount; ++device) {
    if (!Gesture_Held(device)) continue;
    const bool tracked =
        std::any_of(g_tracks.begin(), g_tracks.end(), [&](const TouchTrack* t) { return t->device == device; });
    if (tracked) continue;
    auto* t = new TouchTrack;
    t->device = device;
    t->id = g_nextTrackId++;
    t->AddSample(now, Device_GetRawX(device), Device_GetRawY(device));
    // Copied out because the ring overwrites old samples, and a long touch would lose its starting
    // point.
    t->startSample = *t->Back(0);
    g_tracks.push_back(t);
  }
}

// The stamp is taken before instances are visited, so one whose creation stamp is later is left
// out of the event under way.
bool Eligible(const CInstance* i, int64_t stamp) {
  return (i->instFlags & kInstFlagsGone) == 0 && i->creationPassStamp <= stamp;
}

// A collision hook replaces the test completely. Without one the bounding box decides, with all
// four edges counted as inside.
bool HitTest(CInstance* i, float x, float y) {
  const IoDispatchHooks& hooks = IO_GetDispatchHooks();
  if (hooks.collidePoint != nullptr) return hooks.collidePoint(i, x, y);
  // A moved instance may still hold an old box, so a dirty one is recomputed before the
  // comparison, provided the hook for it is installed.
  if ((i->instFlags & kInstFlagBBoxDirty) != 0 && Instance_GetHooks().computeBoundingBox != nullptr) {
    i->ComputeBoundingBox(true);
  }
  return x >= i->bbox_left && x <= i->bbox_right && y >= i->bbox_top && y <= i->bbox_bottom;
}

// Runs each event first on the instances it was posted for, then on the listeners to its global
// subtype. The map is visible to handlers only while its event runs; it is not destroyed here,
// since ClearQueue does that later.
void Dispatch() {
  for (size_t n = 0; n < g_queue.size(); ++n) {
    // Copied out: a handler may not touch the queue, but the entry's vector must
    // outlive anything the handlers do to the recogniser that posted it.
    const GestureEvent e = g_queue[n];
    const int64_t stamp = Event_TakeStamp();
    g_AsyncCurrentMaps.eventDataMap = e.map;
    for (int32_t id : e.targets) {
      // Looked up again for each target, because an earlier handler may have destroyed the
      // instance since the targets were collected.
      CInstance* i = Instance_FindById(id);
      if (i == nullptr || !Eligible(i, stamp)) continue;
      Event_Perform(i, i, kEventGesture, e.kind);
    }
    const int32_t global = Gesture_EventSubtype(e.kind, true);
    // No hit test here: every eligible instance in these classes' own lists gets the global event,
    // wherever the touch landed.
    for (int32_t index : ObjectLists_Get(kEventGesture, global)) {
      CObjectClass* c = Object_Lookup(index);
      if (c == nullptr) continue;
      InstanceList_Walk(c->ownInstances, [&](CInstance* i) {
        if (Eligible(i, stamp)) Event_Perform(i, i, kEventGesture, global);
      });
    }
    g_AsyncCurrentMaps.eventDataMap = -1;
  }
}

// seconds -> whole microseconds, truncated toward zero; NaN is 0 and values
// past the range saturate.
int64_t SecondsToMicros(double seconds) {
  if (std::isnan(seconds)) return 0;
  const double micros = std::trunc(seconds * 1000000.0);
  // This constant is 2^63, one more than the largest int64, so equality must saturate too; casting
  // it would be undefined. Infinities end in these two branches as well.
  if (micros >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (micros <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(micros);
}

double MicrosToSeconds(int64_t micros) { return static_cast<double>(micros) / 1000000.0; }

}  // namespace

// ---------------------------------------------------------------------------
// Tracks
// ---------------------------------------------------------------------------

const TouchSample* TouchTrack::Back(int32_t k) const {
  // k counts backwards from the newest sample, which is 0.
  if (k < 0 || k >= Count()) return nullptr;
  // head is the next slot to write, so the newest sample lies one before it. Adding twice the slot
  // count keeps the left side of % from going negative: with head 0 and k 0 the result is the last
  // slot.
  return &samples[(head - 1 - k + 2 * kTouchRingSlots) % kTouchRingSlots];
}

void TouchTrack::AddSample(int64_t time, int32_t rawX, int32_t rawY) {
  const TouchSample* previous = Back(0);
  TouchSample s;
  s.time = time;
  s.rawX = rawX;
  s.rawY = rawY;
  // Positions are stored in inches, so distances and speeds mean the same on screens of different
  // density.
  s.x = static_cast<float>(rawX) / Gesture_DpiX();
  s.y = static_cast<float>(rawY) / Gesture_DpiY();
  // Two samples with the same time would divide by zero, so the later one keeps its initial
  // velocity, as does the first sample of a track. Otherwise a move of 0.1 inch over 20000
  // microseconds gives 0.1 / 0.02 = 5 inches per second.
  if (previous != nullptr && previous->time != time) {
    const float dt = static_cast<float>(time - previous->time) / 1000000.0f;
    s.vx = (s.x - previous->x) / dt;
    s.vy = (s.y - previous->y) / dt;
  }
  samples[head] = s;
  head = (head + 1) % kTouchRingSlots;
  // When head catches up with tail the oldest sample is dropped, so at most kTouchRingSlots - 1
  // samples are held and a filled ring does not end with head equal to tail.
  if (head == tail) tail = (tail + 1) % kTouchRingSlots;
}

const TouchSample* TouchTrack_Latest(const TouchTrack* track) { return track != nullptr ? track->Back(0) : nullptr; }
const std::vector<TouchTrack*>& TouchTrack_List() { return g_tracks; }

// Also finds a track released in the current update; once that track is deleted the answer is
// null.
TouchTrack* TouchTrack_Find(int32_t id) {
  for (TouchTrack* t : g_tracks) {
    if (t->id == id) return t;
  }
  return nullptr;
}

GestureSettings& Gesture_Settings() { return g_settings; }

// Kind 0 maps to 0 for the instance event and to kGestureGlobalOffset for the global one; kinds
// out of range give -1.
int32_t Gesture_EventSubtype(int32_t kind, bool global) {
  if (kind < 0 || kind > kLastGestureKind) return -1;
  return global ? kGestureGlobalOffset + kind : kind;
}

// ---------------------------------------------------------------------------
// Services
// ---------------------------------------------------------------------------

float Gesture_DpiX() { return Dpi(Display_GetDpiX()); }
float Gesture_DpiY() { return Dpi(Display_GetDpiY()); }

// Each axis is scaled by its own DPI before the root is taken. At 96 DPI on both, a move of 288 by
// 384 pixels is 3 by 4 inches, so the distance is 5.
float Gesture_DistanceInches(float dx, float dy) {
  const float x = dx / Gesture_DpiX(), y = dy / Gesture_DpiY();
  return std::sqrt(x * x + y * y);
}

// A device counts as touching while its mouse button 1 is down.
bool Gesture_Held(int32_t device) { return IO_MouseButtonDown(1, device) != 0; }

void Gesture_CollectTargets(int32_t subtype, int32_t windowX, int32_t windowY, std::vector<int32_t>& targets,
                            bool append) {
  // Without `append` the list is rebuilt from nothing; with it, the earlier targets stay in front.
  if (!append) targets.clear();
  int32_t roomX = 0, roomY = 0;
  Window_ToRoomCoords(windowX, windowY, &roomX, &roomY, true);
  const int64_t stamp = Event_TakeStamp();
  const IoDispatchHooks& hooks = IO_GetDispatchHooks();
  for (int32_t index : ObjectLists_Get(kEventGesture, subtype)) {
    CObjectClass* c = Object_Lookup(index);
    if (c == nullptr) continue;
    InstanceList_Walk(c->ownInstances, [&](CInstance* i) {
      if (!Eligible(i, stamp)) return;
      // The point is chosen per instance, since instances can live in different coordinate spaces.
      // The room position is the default, and space 2 wins when both flags are set.
      float x = static_cast<float>(roomX), y = static_cast<float>(roomY);
      if ((i->instFlags & kInstFlagCollisionSpace2) != 0) {
        x = Window_UIMouseGetX();
        y = Window_UIMouseGetY();
      } else if ((i->instFlags & kInstFlagCollisionSpace1) != 0) {
        float left = 0.0f, top = 0.0f;
        if (hooks.viewCameraAt != nullptr && hooks.viewCameraAt(IO_GetDeviceX(0), IO_GetDeviceY(0), &left, &top)) {
          // A room x of 500 under a camera whose left edge is 200 is tested at 300.
          x -= left;
          y -= top;
        } else {
          x = Window_ViewsMouseGetX(0);
          y = Window_ViewsMouseGetY(0);
        }
      }
      if (!HitTest(i, x, y)) return;
      // An instance already in the list is not added again, so it receives the event once even if
      // it was collected under two subtypes.
      if (append && std::find(targets.begin(), targets.end(), i->id) != targets.end()) return;
      targets.push_back(i->id);
    });
  }
}

// The targets are copied, so the caller may reuse its vector. The map passes to the queue, and the
// poster must not destroy it. Handlers run later, in Dispatch.
void GestureEvent_Post(int32_t kind, int32_t map, const std::vector<int32_t>& targets) {
  g_queue.push_back(GestureEvent{kind, map, targets});
}

// Takes ownership of a recogniser made with new. State and both times are overwritten here, so
// values set on them before the call are lost.
void Gesture_Append(CGesture* gesture, int64_t now) {
  gesture->state = 0;
  gesture->startTime = now;
  gesture->lastUpdateTime = now;
  g_gestures.push_back(gesture);
}

const std::vector<CGesture*>& Gesture_List() { return g_gestures; }

// ---------------------------------------------------------------------------
// The frame update
// ---------------------------------------------------------------------------

void Gesture_Update() {
  // The count is taken once. If it is zero, later updates return here without tracking touches,
  // until Gesture_Shutdown makes the count due again.
  if (g_listenerCount < 0) g_listenerCount = CountListeners();
  if (g_listenerCount == 0) return;
  // Last frame's events and maps must go before the recognisers post new ones, or Dispatch would
  // run the old events again.
  ClearQueue();
  // One time value serves the whole update, so samples, releases and recognisers agree on it.
  const int64_t now = Timing_Time();
  UpdateTracks(now);

  // By index: an Update may append, and the new recogniser runs in this walk.
  std::vector<CGesture*> finished;
  for (size_t n = 0; n < g_gestures.size(); ++n) {
    // The pointer is copied out because an append during Update may reallocate the vector; the
    // recogniser itself does not move.
    CGesture* g = g_gestures[n];
    g->Update(now);
    g->lastUpdateTime = now;
    // Finished recognisers are only noted here. They stay alive and listed through Dispatch, after
    // the events they posted have run.
    if (g->state == kGestureStateFinished) finished.push_back(g);
  }
  Dispatch();
  if (!finished.empty()) {
    // Removed from the list before being deleted, so no destructor runs while the list still holds
    // a pointer to a finished recogniser.
    std::erase_if(g_gestures, [&](CGesture* g) {
      return std::find(finished.begin(), finished.end(), g) != finished.end();
    });
    for (CGesture* g : finished) delete g;
  }

  // A held device that no remaining recogniser uses gets a fresh CGestureUnknown. It is added
  // after the walk above, so its first Update comes in the next frame.
  for (int32_t device = 0; device < kGestureDeviceCount; ++device) {
    if (!Gesture_Held(device)) continue;
    const bool used =
        std::any_of(g_gestures.begin(), g_gestures.end(), [&](const CGesture* g) { return g->UsesDevice(device); });
    if (used) continue;
    Gesture_Append(new CGestureUnknown(device, Device_GetRawX(device), Device_GetRawY(device)), now);
  }
  // These run last, on a list that already has this frame's new recognisers and no finished ones.
  Gesture_DetectPinches(now);
  Gesture_DetectRotations(now);
}

void Gesture_Shutdown() {
  // Destroys the maps still waiting in the queue. The settings survive a shutdown.
  ClearQueue();
  for (CGesture* g : g_gestures) delete g;
  g_gestures.clear();
  for (TouchTrack* t : g_tracks) delete t;
  g_tracks.clear();
  g_listenerCount = -1;
  g_AsyncCurrentMaps.eventDataMap = -1;
}

// ---------------------------------------------------------------------------
// Built-ins
// ---------------------------------------------------------------------------

void F_GestureDragTime(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  // Scripts give seconds, while the settings hold microseconds, the unit of the sample times. 0.5
  // is stored as 500000.
  g_settings.dragTime = SecondsToMicros(Arg_GetReal(args, 0));
}
void F_GestureDragDistance(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  // Distances, angles and speeds are stored as given, without conversion; only the time settings
  // change unit.
  g_settings.dragDistance = Arg_GetFloat(args, 0);
}
void F_GestureFlickSpeed(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  g_settings.flickSpeed = Arg_GetFloat(args, 0);
}
void F_GestureDoubleTapTime(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  g_settings.doubleTapTime = SecondsToMicros(Arg_GetReal(args, 0));
}
void F_GestureDoubleTapDistance(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  g_settings.doubleTapDistance = Arg_GetFloat(args, 0);
}
void F_GesturePinchDistance(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  g_settings.pinchDistance = Arg_GetFloat(args, 0);
}
void F_GesturePinchAngleTowards(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  g_settings.pinchAngleTowards = Arg_GetFloat(args, 0);
}
void F_GesturePinchAngleAway(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  g_settings.pinchAngleAway = Arg_GetFloat(args, 0);
}
void F_GestureRotateTime(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  g_settings.rotateTime = SecondsToMicros(Arg_GetReal(args, 0));
}
void F_GestureRotateAngle(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  g_settings.rotateAngle = Arg_GetFloat(args, 0);
}
void F_GestureTapCount(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  g_settings.tapCount = Arg_GetBool(args, 0);
}

void F_GestureGetDragTime(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  // Converts back to seconds, so a script reads 0.5 for a stored 500000; anything finer than a
  // microsecond was dropped when it was set.
  RValue_SetReal(&result, MicrosToSeconds(g_settings.dragTime));
}
void F_GestureGetDragDistance(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  RValue_SetReal(&result, g_settings.dragDistance);
}
void F_GestureGetFlickSpeed(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  RValue_SetReal(&result, g_settings.flickSpeed);
}
void F_GestureGetDoubleTapTime(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  RValue_SetReal(&result, MicrosToSeconds(g_settings.doubleTapTime));
}
void F_GestureGetDoubleTapDistance(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  RValue_SetReal(&result, g_settings.doubleTapDistance);
}
void F_GestureGetPinchDistance(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  RValue_SetReal(&result, g_settings.pinchDistance);
}
void F_GestureGetPinchAngleTowards(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  RValue_SetReal(&result, g_settings.pinchAngleTowards);
}
void F_GestureGetPinchAngleAway(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  RValue_SetReal(&result, g_settings.pinchAngleAway);
}
void F_GestureGetRotateTime(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  RValue_SetReal(&result, MicrosToSeconds(g_settings.rotateTime));
}
void F_GestureGetRotateAngle(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  RValue_SetReal(&result, g_settings.rotateAngle);
}
void F_GestureGetTapCount(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  // Scripts receive the flag as a real number, 1 or 0.
  RValue_SetReal(&result, g_settings.tapCount ? 1.0 : 0.0);
}

void Gesture_RegisterBuiltins() {
  // Setters are registered with one argument because they read args[0]; getters take none and
  // leave args alone.
  Function_Add("gesture_drag_time", F_GestureDragTime, 1, 1);
  Function_Add("gesture_drag_distance", F_GestureDragDistance, 1, 1);
  Function_Add("gesture_flick_speed", F_GestureFlickSpeed, 1, 1);
  Function_Add("gesture_double_tap_time", F_GestureDoubleTapTime, 1, 1);
  Function_Add("gesture_double_tap_distance", F_GestureDoubleTapDistance, 1, 1);
  Function_Add("gesture_pinch_distance", F_GesturePinchDistance, 1, 1);
  Function_Add("gesture_pinch_angle_towards", F_GesturePinchAngleTowards, 1, 1);
  Function_Add("gesture_pinch_angle_away", F_GesturePinchAngleAway, 1, 1);
  Function_Add("gesture_rotate_time", F_GestureRotateTime, 1, 1);
  Function_Add("gesture_rotate_angle", F_GestureRotateAngle, 1, 1);
  Function_Add("gesture_tap_count", F_GestureTapCount, 1, 1);
  Function_Add("gesture_get_drag_time", F_GestureGetDragTime, 0, 1);
  Function_Add("gesture_get_drag_distance", F_GestureGetDragDistance, 0, 1);
  Function_Add("gesture_get_flick_speed", F_GestureGetFlickSpeed, 0, 1);
  Function_Add("gesture_get_double_tap_time", F_GestureGetDoubleTapTime, 0, 1);
  Function_Add("gesture_get_double_tap_distance", F_GestureGetDoubleTapDistance, 0, 1);
  Function_Add("gesture_get_pinch_distance", F_GestureGetPinchDistance, 0, 1);
  Function_Add("gesture_get_pinch_angle_towards", F_GestureGetPinchAngleTowards, 0, 1);
  Function_Add("gesture_get_pinch_angle_away", F_GestureGetPinchAngleAway, 0, 1);
  Function_Add("gesture_get_rotate_time", F_GestureGetRotateTime, 0, 1);
  Function_Add("gesture_get_rotate_angle", F_GestureGetRotateAngle, 0, 1);
  Function_Add("gesture_get_tap_count", F_GestureGetTapCount, 0, 1);
}
