// Event dispatch, the per-event object lists and the per-frame passes.
#include "objects/event_dispatch.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "base/console.h"
#include "base/game_state.h"
#include "core/call.h"
#include "core/error.h"
#include "core/exception.h"
#include "core/instance.h"
#include "core/runner_state.h"
#include "objects/object_class.h"
#include "rooms/camera.h"

namespace {

// Counts nested events. PerformEvent and Event_PerformAsync raise it before RunEvent, whose
// Restore lowers it again. Event_ExecuteCode and TimeLine_PerformMoment leave it alone.
int32_t g_depth = 0;
int64_t g_passCounter = 1;
EventContextObserver g_contextObserver = nullptr;
// Read only by CreateColPairs, so a new mask takes effect at the next ObjectLists_Build.
uint64_t g_featureMask = 0;
// The header's feature bit that asks for the full collision pair set.
constexpr uint64_t kFeatureCollisionPairs = 1ull << 57;

// List bounds per type (inclusive); types without lists have -1.
constexpr int32_t kListTypes = 15;
constexpr int32_t kListSubtypes = 256;
constexpr int32_t kListBound[kListTypes] = {0, 0, 12, 16, -1, 128, 128, 128, 77, 128, 128, -1, -1, 128, 0};

// Object indices in ascending order per (type, subtype), which is also the order in which the
// passes visit the classes.
std::vector<int32_t> g_lists[kListTypes][kListSubtypes];
const std::vector<int32_t> g_noList;
std::unordered_set<int64_t> g_collisionPairs;

// The observer also hears the restoring calls, so after a nested event it is told the outer
// context again.
void SetCurrent(int32_t type, int32_t subtype, int32_t objectIndex) {
  EventState& state = Event_Current();
  state.type = type;
  state.subtype = subtype;
  state.objectIndex = objectIndex;
  if (g_contextObserver != nullptr) g_contextObserver(type, subtype, objectIndex);
}

bool IsInstance(const CInstance* self) {
  return self != nullptr && reinterpret_cast<const QZObjectBase*>(self)->kind == kObjKindInstance;
}

// Runs the event's code on (self, other) with the current-event state set.
void RunEvent(CEvent* event, CInstance* self, CInstance* other, int32_t type, int32_t subtype) {
  EventState& state = Event_Current();
  const int32_t savedType = state.type, savedSubtype = state.subtype, savedObject = state.objectIndex;
  // The current object is the event's owner, not the object the event was asked for.
  // Event_PerformInherited climbs from this value, so a wrong owner here would repeat or skip a
  // level.
  SetCurrent(type, subtype, static_cast<int32_t>(event->owner));
  // A destructor does this so that an exception from the event's code also puts back the outer
  // state and the depth. The caller must have raised g_depth already.
  struct Restore {
    int32_t t, s, o;
    ~Restore() { SetCurrent(t, s, o); --g_depth; }
  } restore{savedType, savedSubtype, savedObject};
  if (event->code != nullptr) {
    RValue result{};
    RValue_MakeUnset(&result);
    Code_ExecuteChecked(self, other, event->code, &result, 0);
    RValue_FreeIfCounted(&result);
  }
}

}  // namespace

// ===========================================================================
// Dispatch
// ===========================================================================

bool PerformEvent(CInstance* self, CInstance* other, int32_t objectIndex, int32_t type, int32_t subtype, bool force) {
  // False means the event was refused: self is no instance, there is no room, or a filter below
  // applied. A missing event or one nested too deep still gives true.
  if (!IsInstance(self)) {
    Error_Raise("Attempt to dispatch event on non-instance object");
    return false;
  }
  RoomState* room = Room_Current();
  if (room == nullptr) return false;
  // Clean-up is exempt from the room-change filter, and force does not affect it: it runs during a
  // pending change, but only on an active instance with no error pending.
  if (type == kEventCleanUp) {
    if (Error_IsPending() || (self->instFlags & kInstFlagActive) == 0) return false;
  } else if (!force && (self->instFlags & kInstFlagCollisionSpace1) == 0 &&
             g_PendingRoomChange.load() != kRoomChangeNone) {
    // While a room change is pending, an event gets through only if the instance or the room is
    // persistent and the type is one of the five below. Callers that pass force, and instances
    // flagged kInstFlagCollisionSpace1, do not reach this test.
    const bool persistent = (self->instFlags & kInstFlagPersistent) != 0 || room->persistent;
    const bool allowedType = type == kEventCreate || type == kEventDestroy || type == kEventAlarm ||
                             type == kEventOther || type == kEventPreCreate;
    if (!persistent || !allowedType) return false;
  }
  // objectIndex may differ from self's own object: Event_PerformInherited passes a parent's index
  // to run that parent's event on the same instance.
  CObjectClass* c = Object_Lookup(objectIndex);
  CEvent* event = c != nullptr ? c->GetEvent(type, subtype) : nullptr;
  if (event == nullptr) return true;
  // kEventMaxDepth nested events are allowed and the next one is refused. The count is lowered by
  // hand because RunEvent, which normally does it, is not entered.
  if (++g_depth > kEventMaxDepth) {
    --g_depth;
    Error_Raise("PerformEvent recursion depth failure - check for infinite loops, check objects for parenting");
    return true;
  }
  RunEvent(event, self, other, type, subtype);
  return true;
}

// Dispatches on self's own object and stops exceptions from the event's code here. PerformEvent
// lets them through, so code that calls it directly must expect them. By the time of the catch,
// RunEvent has already restored the outer event state.
bool Event_Perform(CInstance* self, CInstance* other, int32_t type, int32_t subtype) {
  if (self == nullptr) return false;
  try {
    return PerformEvent(self, other, self->object_index, type, subtype, false);
  } catch (const QZVDKException& thrown) {
    Exception_Unhandled(&thrown.value);
  }
}

// Takes no stamp, so an instance created by one of these events is reached later in the same walk.
// If an event requests a room change, the walk goes on and PerformEvent filters the remaining
// instances one by one.
void Event_PerformAllInRoom(int32_t type, int32_t subtype) {
  RoomState* room = Room_Current();
  if (room == nullptr || g_PendingRoomChange.load() != kRoomChangeNone) return;
  // Destroying only flags an instance and new ones join at the tail, so the
  // list's links stay valid across each event.
  for (CInstance* i = room->firstActive; i != nullptr; i = i->roomNext) {
    if ((i->instFlags & kInstFlagsGone) != 0) continue;
    PerformEvent(i, i, i->object_index, type, subtype, false);
  }
}

// Shares the lookup and depth limit of PerformEvent but none of its checks on self, the room or a
// pending room change, so the event runs even while the room is about to change.
void Event_PerformAsync(CInstance* self, CInstance* other, int32_t objectIndex, int32_t type, int32_t subtype) {
  CObjectClass* c = Object_Lookup(objectIndex);
  CEvent* event = c != nullptr ? c->GetEvent(type, subtype) : nullptr;
  if (event == nullptr) return;
  if (++g_depth > kEventMaxDepth) {
    --g_depth;
    Error_Raise("PerformEvent recursion depth failure - check for infinite loops, check objects for parenting");
    return;
  }
  RunEvent(event, self, other, type, subtype);
}

// Runs code that belongs to no event table entry under an event context chosen by the caller, then
// restores the previous context.
void Event_ExecuteCode(CInstance* self, CInstance* other, CCode* code, int32_t type, int32_t subtype,
                       int32_t objectIndex) {
  if (code == nullptr) return;
  EventState& state = Event_Current();
  const int32_t savedType = state.type, savedSubtype = state.subtype, savedObject = state.objectIndex;
  SetCurrent(type, subtype, objectIndex);
  struct Restore {
    int32_t t, s, o;
    ~Restore() { SetCurrent(t, s, o); }
  } restore{savedType, savedSubtype, savedObject};
  RValue result{};
  RValue_MakeUnset(&result);
  try {
    Code_ExecuteChecked(self, other, code, &result, 0);
  } catch (const QZVDKException& thrown) {
    // The result is freed before the exception is handed on. Restore was declared outside the try
    // block, so Event_Current still describes this code while Exception_Unhandled runs.
    RValue_FreeIfCounted(&result);
    Exception_Unhandled(&thrown.value);
    return;
  }
  RValue_FreeIfCounted(&result);
}

// Climbs from the owner of the running event, not from self's object, so repeated calls move up
// the chain. With 5 a child of 3, an event owned by 5 looks up object 3; if the event found there
// is owned by 1, the next call starts at 1's parent.
bool Event_PerformInherited(CInstance* self, CInstance* other) {
  const EventState& state = Event_Current();
  const CObjectClass* owner = Object_Lookup(state.objectIndex);
  if (owner == nullptr || state.type < 0) return false;
  // Having no parent is a normal end of the chain and counts as success; false is kept for calls
  // made with no usable current event.
  if (owner->parent == nullptr) return true;
  return PerformEvent(self, other, owner->parent->index, state.type, state.subtype, false);
}

int32_t Event_Depth() { return g_depth; }
void Event_SetContextObserver(EventContextObserver observer) { g_contextObserver = observer; }

// ===========================================================================
// Lists
// ===========================================================================

namespace {

// Marks both sides of each collision event with kObjFlagHasCollision, which lets their instances
// into the collision trees. The pair set is filled only when managed objects, physics or the
// feature bit ask for it; the flags are set either way.
void CreateColPairs() {
  const int64_t start = Timing_Time();
  bool anyPhysics = false;
  Object_ForEach([&](CObjectClass* c) { anyPhysics |= c->usesPhysics; });
  const bool full = Object_AnyManaged() || anyPhysics || (g_featureMask & kFeatureCollisionPairs) != 0;
  int32_t counted = 0;
  g_collisionPairs.clear();
  Object_ForEach([&](CObjectClass* c) {
    bool any = false;
    for (const auto& [key, event] : c->events) {
      if (Event_KeyType(key) != kEventCollision) continue;
      any = true;
      c->flags |= kObjFlagHasCollision;
      const int32_t g = Event_KeySubtype(key);
      // The subtype of a collision event is the other object's index. If no such object exists,
      // the class keeps its own flag but no pair is recorded.
      if (CObjectClass* target = Object_Lookup(g)) {
        target->flags |= kObjFlagHasCollision;
        if (full) {
          // The larger index goes in the upper half, so both orders give one key: 3 against 7 and
          // 7 against 3 both become (7 << 32) | 3. The operands are 64 bits wide because the shift
          // would overflow 32.
          const int64_t hi = std::max(c->index, g), lo = std::min(c->index, g);
          g_collisionPairs.insert((hi << 32) | lo);
        }
      }
    }
    if (full && any) ++counted;
  });
  const int64_t elapsed = Timing_Time() - start;
  g_pReleaseConsole->Output(
      "CreateColPairs took %lfs %lld usecs for %d object types obj_col_numb=%d physobjcount=%d resizes %d final size %d\n",
      static_cast<double>(elapsed) / 1e6, static_cast<long long>(elapsed), Object_Count(), 0, counted, 0,
      static_cast<int32_t>(g_collisionPairs.size()));
}

}  // namespace

// Works from the object table as it stands now, so it has to run again after objects or their
// events change. The old lists are freed first, or each index would be added twice.
void ObjectLists_Build() {
  ObjectLists_Free();
  for (int32_t type = 0; type < kListTypes; ++type) {
    // The bound is inclusive: 12 gives subtypes 0 to 12, and -1 skips the type altogether.
    for (int32_t sub = 0; sub <= kListBound[type]; ++sub) {
      std::vector<int32_t>& list = g_lists[type][sub];
      for (int32_t i = 0; i < Object_Count(); ++i) {
        const CObjectClass* c = Object_Lookup(i);
        const CEvent* event = c != nullptr ? c->GetEvent(type, sub) : nullptr;
        if (event == nullptr) continue;
        // An alarm without code still counts down and fires.
        if (event->code == nullptr && type != kEventAlarm) continue;
        list.push_back(i);
      }
    }
  }
  CreateColPairs();
}

void ObjectLists_SetFeatureMask(uint64_t mask) { g_featureMask = mask; }

void ObjectLists_Free() {
  for (auto& perType : g_lists) {
    // Swapping with a temporary gives the memory back, which clear() would not do.
    for (auto& list : perType) std::vector<int32_t>().swap(list);
  }
  g_collisionPairs.clear();
}

// An index out of range gets the shared empty list, so callers can loop over the result without
// checking. Types bounded by -1 are in range but their lists stay empty.
const std::vector<int32_t>& ObjectLists_Get(int32_t type, int32_t subtype) {
  if (type < 0 || type >= kListTypes || subtype < 0 || subtype >= kListSubtypes) return g_noList;
  return g_lists[type][subtype];
}

// The order of the arguments does not matter. The answer is false for every pair when
// CreateColPairs did not build the full set.
bool ObjectLists_HasCollisionPair(int32_t a, int32_t b) {
  const int64_t hi = std::max(a, b), lo = std::min(a, b);
  return g_collisionPairs.count((hi << 32) | lo) != 0;
}

int32_t ObjectLists_CollisionPairCount() { return static_cast<int32_t>(g_collisionPairs.size()); }

// ===========================================================================
// Passes
// ===========================================================================

int64_t Event_PassCounter() { return g_passCounter; }
// Returns the counter and then advances it. If a pass takes stamp 5, an instance created during it
// and marked with Event_PassCounter() carries 6 and is skipped; the next pass takes 6 and visits
// it.
int64_t Event_TakeStamp() { return g_passCounter++; }

namespace {

// Visits the live instances of every class on list (type, subtype) that are not
// newer than the stamp. `extraGone` adds flags that also skip an instance.
template <typename Visit>
void VisitListed(int32_t type, int32_t subtype, int64_t stamp, uint32_t extraGone, Visit&& visit) {
  // The list is walked in place while visits run events, so ObjectLists_Build and ObjectLists_Free
  // must not be called from inside one.
  for (int32_t index : ObjectLists_Get(type, subtype)) {
    CObjectClass* c = Object_Lookup(index);
    if (c == nullptr) continue;
    InstanceList_Walk(c->ownInstances, [&](CInstance* i) {
      // Flags are read at the moment of the visit, so an instance destroyed by an earlier event of
      // this pass is skipped.
      if ((i->instFlags & (kInstFlagsGone | extraGone)) != 0) return;
      if (i->creationPassStamp > stamp) return;
      visit(i);
    });
  }
}

// Also false when no bounding box hook is installed; callers then use the instance's position, or
// skip it, and do not read a box nobody computes.
bool HasSpriteOrMask(CInstance* i) {
  return (i->sprite_index >= 0 || i->mask_index >= 0) && Instance_GetHooks().computeBoundingBox != nullptr;
}

void RefreshBox(CInstance* i) {
  if ((i->instFlags & kInstFlagBBoxDirty) != 0) i->ComputeBoundingBox(true);
}

}  // namespace

void Event_StepPass(int32_t subtype) {
  const int64_t stamp = Event_TakeStamp();
  VisitListed(kEventStep, subtype, stamp, 0, [&](CInstance* i) { Event_Perform(i, i, kEventStep, subtype); });
}

// Only objects on an alarm's list are counted down. One stamp covers all alarms, so an instance
// newer than it stays untouched for the whole pass.
void Event_AlarmPass() {
  const int64_t stamp = Event_TakeStamp();
  for (int32_t n = 0; n < kInstanceAlarmCount; ++n) {
    VisitListed(kEventAlarm, n, stamp, 0, [&](CInstance* i) {
      // An alarm of 1 drops to 0 and fires now. One already at 0 drops to -1 and stays there
      // without firing, so an alarm fires once. An event that sets a higher-numbered alarm has it
      // counted down later in this same pass.
      if (i->alarm[n] >= 0) --i->alarm[n];
      if (i->alarm[n] == 0) Event_Perform(i, i, kEventAlarm, n);
    });
  }
}

namespace {

// Where a view looks, in room coordinates: its bounding box and, when it has a
// camera, the quad of its corners with the edges running around it.
struct ViewShape {
  bool visible = false;
  // False leaves only the upright box to test against; the corner and edge arrays are then zero
  // and must not be used.
  bool quad = false;
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  float px[4] = {}, py[4] = {};  // corners
  float ex[4] = {}, ey[4] = {};  // edge i runs from corner i to corner i + 1
  float orient = 1.0f;           // makes the side values of inner points negative
};

ViewShape ShapeOf(const RoomViewState& view) {
  ViewShape v;
  v.visible = view.visible;
  if (!v.visible) return v;
  CCamera* camera = Camera_Manager().GetCamera(view.cameraId);
  // The view stays visible with a box of (0, 0, 0, 0), so its events still run and nearly
  // everything counts as outside it.
  if (camera == nullptr) return v;
  // An update script that destroys the camera leaves the view without one.
  if (camera->IsViewDirty() && !camera->Update()) return v;
  // The inverse takes the corners (-1, 1), (1, 1), (1, -1), (-1, -1) back to the room: a and b are
  // the half axes, c the centre. With a = (320, 0), b = (0, -240), c = (320, 240) they become (0,
  // 0), (640, 0), (640, 480), (0, 480).
  const Matrix4 inverse = camera->GetInvViewProjMat();
  const float* m = inverse.m;
  const float ax = m[0], ay = m[1], bx = m[4], by = m[5], cx = m[12], cy = m[13];
  const float xs[4] = {cx + bx - ax, cx + ax + bx, cx + ax - bx, cx - ax - bx};
  const float ys[4] = {cy + by - ay, cy + ay + by, cy + ay - by, cy - ay - by};
  float minX = xs[0], maxX = xs[0], minY = ys[0], maxY = ys[0];
  for (int c = 0; c < 4; ++c) {
    v.px[c] = xs[c];
    v.py[c] = ys[c];
    v.ex[c] = xs[(c + 1) % 4] - xs[c];
    v.ey[c] = ys[(c + 1) % 4] - ys[c];
    minX = std::min(minX, xs[c]);
    maxX = std::max(maxX, xs[c]);
    minY = std::min(minY, ys[c]);
    maxY = std::max(maxY, ys[c]);
  }
  v.left = static_cast<int32_t>(minX);
  v.top = static_cast<int32_t>(minY);
  v.right = static_cast<int32_t>(maxX);
  v.bottom = static_cast<int32_t>(maxY);
  v.quad = true;
  // The corners run one way or the other depending on the projection's
  // handedness; the centre of the view must come out inside.
  const float centre = (cy - v.py[0]) * v.ex[0] - (cx - v.px[0]) * v.ey[0];
  // For corner (0, 0), edge (640, 0) and centre (320, 240) the value is 240 * 640 = 153600, so
  // orient becomes -1 and Side comes out negative at the centre.
  v.orient = centre > 0.0f ? -1.0f : 1.0f;
  return v;
}

// Negative on the inner side of edge i for every edge when the point lies
// inside the quad.
float Side(const ViewShape& v, int i, float x, float y) {
  // A cross product scaled by the edge's length: only its sign has meaning, and zero lies on the
  // edge line.
  return v.orient * ((y - v.py[i]) * v.ex[i] - (x - v.px[i]) * v.ey[i]);
}

// Strict comparisons: a box that just touches the view's bounds does not miss it.
bool BoxMissesView(const CInstance* i, const ViewShape& v) {
  return i->bbox_right < v.left || i->bbox_left > v.right || i->bbox_bottom < v.top || i->bbox_top > v.bottom;
}

// Every corner of the bounding box on the outer side of one edge: the box lies
// wholly outside the quad.
bool BoxBeyondAnEdge(const CInstance* i, const ViewShape& v) {
  const float xs[4] = {float(i->bbox_left), float(i->bbox_right), float(i->bbox_right), float(i->bbox_left)};
  const float ys[4] = {float(i->bbox_top), float(i->bbox_top), float(i->bbox_bottom), float(i->bbox_bottom)};
  // Tests the directions of the quad's edges only. A rotated view also needs the box's own axes,
  // which BoxMissesView covers; together they settle whether the two shapes are apart.
  for (int e = 0; e < 4; ++e) {
    bool all = true;
    for (int c = 0; c < 4 && all; ++c) all = Side(v, e, xs[c], ys[c]) >= 0.0f;
    if (all) return true;
  }
  return false;
}

// Some corner of the bounding box on the outer side of some edge.
bool BoxCrossesAnEdge(const CInstance* i, const ViewShape& v) {
  const float xs[4] = {float(i->bbox_left), float(i->bbox_right), float(i->bbox_right), float(i->bbox_left)};
  const float ys[4] = {float(i->bbox_top), float(i->bbox_top), float(i->bbox_bottom), float(i->bbox_bottom)};
  // A box wholly outside passes this too, so the caller must rule that out first. A box that
  // encloses the whole view counts as crossing.
  for (int e = 0; e < 4; ++e)
    for (int c = 0; c < 4; ++c)
      if (Side(v, e, xs[c], ys[c]) > 0.0f) return true;
  return false;
}

void ViewPasses(RoomState* room) {
  ViewShape views[kRoomViewCount];
  // Camera updates can run scripts, so all shapes are taken before the first event. An event that
  // moves a camera does not change the views tested in this pass.
  for (int k = 0; k < kRoomViewCount; ++k) views[k] = ShapeOf(room->views[k]);

  for (int k = 0; k < kRoomViewCount; ++k) {
    const ViewShape& v = views[k];
    if (!v.visible) continue;
    const int32_t subtype = kOtherOutsideView0 + k;
    // Each view takes its own stamp, so an instance created by one view's events can already be
    // met by the next view.
    VisitListed(kEventOther, subtype, Event_TakeStamp(), kInstFlagCollisionSpace1, [&](CInstance* i) {
      bool outside;
      if (HasSpriteOrMask(i)) {
        RefreshBox(i);
        outside = BoxMissesView(i, v) || (v.quad && BoxBeyondAnEdge(i, v));
      } else {
        outside = i->x < v.left || i->x > v.right || i->y < v.top || i->y > v.bottom;
        for (int e = 0; e < 4 && !outside && v.quad; ++e) outside = Side(v, e, i->x, i->y) > 0.0f;
      }
      // Nothing records that the event was sent, so it repeats on every pass while the instance is
      // outside, unlike the outside-room event.
      if (outside) Event_Perform(i, i, kEventOther, subtype);
    });
  }

  for (int k = 0; k < kRoomViewCount; ++k) {
    const ViewShape& v = views[k];
    if (!v.visible) continue;
    const int32_t subtype = kOtherBoundaryView0 + k;
    VisitListed(kEventOther, subtype, Event_TakeStamp(), kInstFlagCollisionSpace1, [&](CInstance* i) {
      // A bare position cannot straddle an edge, so instances without a box get no boundary event.
      if (!HasSpriteOrMask(i)) return;
      RefreshBox(i);
      if (BoxMissesView(i, v)) return;
      bool crossing;
      if (!v.quad) {
        // Crossing unless strictly inside: a box whose left equals the view's left counts.
        crossing = !(i->bbox_left > v.left && i->bbox_right < v.right && i->bbox_top > v.top && i->bbox_bottom < v.bottom);
      } else {
        crossing = !BoxBeyondAnEdge(i, v) && BoxCrossesAnEdge(i, v);
      }
      if (crossing) Event_Perform(i, i, kEventOther, subtype);
    });
  }
}

}  // namespace

void Event_OtherPass() {
  RoomState* room = Room_Current();
  if (room == nullptr) return;
  const float w = static_cast<float>(room->width), h = static_cast<float>(room->height);

  int64_t stamp = Event_TakeStamp();
  VisitListed(kEventOther, kOtherOutsideRoom, stamp, 0, [&](CInstance* i) {
    bool outside;
    if (HasSpriteOrMask(i)) {
      RefreshBox(i);
      outside = i->bbox_right < 0 || i->bbox_left > w || i->bbox_bottom < 0 || i->bbox_top > h;
    } else {
      outside = i->x < 0 || i->x > w || i->y < 0 || i->y > h;
    }
    // The flag limits the event to the pass in which the instance leaves. It is set from the test
    // made before the event, so an instance that its event moves back inside keeps the flag until
    // the next pass finds it inside and clears it.
    if (outside && (i->instFlags & kInstFlagWasOutsideRoom) == 0) Event_Perform(i, i, kEventOther, kOtherOutsideRoom);
    // Re-read: the event may have destroyed or moved the instance, but it is not freed before the sweep.
    if (outside) i->instFlags |= kInstFlagWasOutsideRoom; else i->instFlags &= ~kInstFlagWasOutsideRoom;
  });

  stamp = Event_TakeStamp();
  VisitListed(kEventOther, kOtherIntersectBoundary, stamp, kInstFlagCollisionSpace1, [&](CInstance* i) {
    bool crossing;
    if (HasSpriteOrMask(i)) {
      RefreshBox(i);
      // A box wholly outside the room satisfies this as well, so such an instance gets this event
      // in addition to the outside-room one, and on every pass.
      crossing = i->bbox_left < 0 || i->bbox_right > w || i->bbox_top < 0 || i->bbox_bottom > h;
    } else {
      crossing = i->x < 0 || i->x > w || i->y < 0 || i->y > h;
    }
    if (crossing) Event_Perform(i, i, kEventOther, kOtherIntersectBoundary);
  });

  if (room->viewsEnabled) ViewPasses(room);
}

namespace {
TimeSourcePassFn g_timeSourcePass = nullptr;
SequenceAsyncFn g_sequenceAsync = nullptr;
}  // namespace

void Event_SetTimeSourcePass(TimeSourcePassFn pass) { g_timeSourcePass = pass; }
void Event_TimeSourcePass() {
  if (g_timeSourcePass != nullptr) g_timeSourcePass();
}
void Event_SetSequenceAsyncHook(SequenceAsyncFn hook) { g_sequenceAsync = hook; }

void Event_AsyncDispatch(int32_t subtype) {
  if (subtype < kOtherAsyncFirst || subtype > kOtherAsyncLast) return;
  if (subtype == 65 || (subtype >= 76 && subtype <= 79)) return;
  // The hook runs before the stamp is taken, so instances it creates are not too new for the visit
  // below.
  if (g_sequenceAsync != nullptr) g_sequenceAsync(subtype);
  const int64_t stamp = Event_TakeStamp();
  VisitListed(kEventOther, subtype, stamp, 0, [&](CInstance* i) {
    Event_PerformAsync(i, i, i->object_index, kEventOther, subtype);
  });
}

// ===========================================================================
// Time lines
// ===========================================================================

namespace {

TimeLineSource g_timeLines;

// Index of the first moment at time x or later; the count when none.
int32_t FirstFrom(int32_t timeline, int32_t count, float x) {
  // Relies on moments sorted by ascending time, as does LastUpTo. With times 0, 10, 20, a start of
  // 10 gives 1, 10.5 gives 2 and 21 gives 3, the count.
  for (int32_t m = 0; m < count; ++m) {
    if (g_timeLines.momentTime(timeline, m) >= x) return m;
  }
  return count;
}

// Index of the last moment at time x or earlier; -1 when none.
int32_t LastUpTo(int32_t timeline, int32_t count, float x) {
  for (int32_t m = count - 1; m >= 0; --m) {
    if (g_timeLines.momentTime(timeline, m) <= x) return m;
  }
  return -1;
}

}  // namespace

void TimeLine_SetSource(const TimeLineSource& source) { g_timeLines = source; }

void TimeLine_PerformMoment(CInstance* self, CInstance* other, int32_t timeline, int32_t moment) {
  // Checked for each moment, so once one requests a room change the remaining moments of the step
  // do nothing.
  if (g_PendingRoomChange.load() != kRoomChangeNone || g_timeLines.runMoment == nullptr) return;
  if (g_timeLines.momentCount == nullptr || moment < 0 || moment >= g_timeLines.momentCount(timeline)) return;
  EventState& state = Event_Current();
  const int32_t savedType = state.type, savedSubtype = state.subtype, savedObject = state.objectIndex;
  // Here the subtype is the moment's time cut to an integer, and the object index slot holds the
  // time line's index.
  SetCurrent(kEventTimeLineMoment, static_cast<int32_t>(g_timeLines.momentTime(timeline, moment)), timeline);
  struct Restore {
    int32_t t, s, o;
    ~Restore() { SetCurrent(t, s, o); }
  } restore{savedType, savedSubtype, savedObject};
  g_timeLines.runMoment(timeline, moment, self, other);
}

void TimeLine_StepPass() {
  RoomState* room = Room_Current();
  if (room == nullptr || g_timeLines.momentCount == nullptr || g_timeLines.momentTime == nullptr) return;
  const int64_t stamp = Event_TakeStamp();
  for (CInstance* i = room->firstActive; i != nullptr; i = i->roomNext) {
    if ((i->instFlags & kInstFlagsGone) != 0 || i->creationPassStamp > stamp) continue;
    if ((i->instFlags & kInstFlagTimelineRunning) == 0 || i->pathTimeline == nullptr) continue;
    PathTimelineState& t = *i->pathTimeline;
    const int32_t line = t.timelineIndex;
    const int32_t count = line >= 0 ? g_timeLines.momentCount(line) : -1;
    if (count <= 0) continue;
    // Copied before any moment runs, since moments may change them; the whole step uses these
    // values.
    const float pos = t.timelinePosition, prev = t.timelinePrevPosition, speed = t.timelineSpeed;
    // A stopped time line still plays what a change of position skipped: with times 0, 10, 20,
    // going from 5 to 12 plays the moment at 10. A jump backwards plays nothing.
    if (speed == 0.0f) {
      for (int32_t m = FirstFrom(line, count, prev), end = FirstFrom(line, count, pos); m < end; ++m)
        TimeLine_PerformMoment(i, i, line, m);
    } else if (speed > 0.0f) {
      // Covers pos up to but not including pos + speed, so no moment plays in two steps: going
      // from 9 to 10 leaves the moment at 10 for the next step.
      for (int32_t m = FirstFrom(line, count, pos), end = FirstFrom(line, count, pos + speed); m < end; ++m)
        TimeLine_PerformMoment(i, i, line, m);
    } else {
      // The mirror image: pos is included and pos + speed is not, with later moments first.
      for (int32_t m = LastUpTo(line, count, pos), end = LastUpTo(line, count, pos + speed); m > end; --m)
        TimeLine_PerformMoment(i, i, line, m);
    }
    // A moment that set the position keeps it; the record cannot vanish while
    // the instance lives.
    PathTimelineState& after = *i->pathTimeline;
    if (after.timelinePosition == pos) after.timelinePosition = pos + speed;
    after.timelinePrevPosition = pos;
    if ((i->instFlags & kInstFlagTimelineLoop) != 0) {
      const float lastTime = g_timeLines.momentTime(line, count - 1);
      // The excess is dropped, not carried over: with a last moment at 20, 23 becomes 0. Exactly
      // 20 does not wrap, because the moment at 20 plays only in the step that starts there.
      if (speed >= 0.0f && after.timelinePosition > lastTime) after.timelinePosition = 0.0f;
      // Likewise 0 itself does not wrap, so a moment at 0 still gets its turn when running
      // backwards.
      if (speed < 0.0f && after.timelinePosition < 0.0f) after.timelinePosition = lastTime;
    }
  }
}
