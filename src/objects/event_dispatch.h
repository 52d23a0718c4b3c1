// Event dispatch and the per-frame event passes. PerformEvent runs one event of
// a class on one instance, with the guards for a pending room change and for
// Clean Up, the nesting limit, and the current-event state that event_type,
// event_number and event_object read (core/runner_state.h Event_Current). The
// per-event object lists, built once at run start, tell each pass which classes
// have its event; a pass then walks each such class's own instance list.
//
// Instances made during a pass carry a creation stamp newer than the pass and
// wait for the next one; instances destroyed during a pass are skipped from the
// moment they are flagged; an instance whose object changes stays listed under
// its previous class until the pending changes are applied, so no pass visits it
// twice.
//
// Callers: the main loop (the passes), the async pump (Event_AsyncDispatch),
// event_perform and its family (through misc_builtins' hooks), instance creation
// and destruction. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

class CCode;
class CInstance;
struct CEvent;

// Deepest nesting of dispatches; the next one reports and is skipped.
constexpr int32_t kEventMaxDepth = 32;
// Event type of a time-line moment in the current-event state.
constexpr int32_t kEventTimeLineMoment = 100000;

// Subtypes of Other events raised here.
constexpr int32_t kOtherOutsideRoom = 0;
constexpr int32_t kOtherIntersectBoundary = 1;
constexpr int32_t kOtherOutsideView0 = 40;   // + view index 0..7
constexpr int32_t kOtherBoundaryView0 = 50;  // + view index 0..7
constexpr int32_t kOtherNoMoreLives = 6;
constexpr int32_t kOtherAnimationEnd = 7;  // a wrap of the animation
constexpr int32_t kOtherNoMoreHealth = 9;
constexpr int32_t kOtherUser0 = 10;
constexpr int32_t kOtherAsyncFirst = 60;
constexpr int32_t kOtherAsyncLast = 80;

// ---------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------

// Runs (type, subtype) of the class `objectIndex` on self. False when a guard
// refuses it; true otherwise, also when there is no such class or event.
bool PerformEvent(CInstance* self, CInstance* other, int32_t objectIndex, int32_t type, int32_t subtype, bool force);
// PerformEvent with self's own object; false for a null self. A script exception
// leaving the event goes to the unhandled-exception handler.
bool Event_Perform(CInstance* self, CInstance* other, int32_t type, int32_t subtype);
// Event_PerformAll's hook (core/runner_state.h): the event on every live
// instance of the current room, in list order.
void Event_PerformAllInRoom(int32_t type, int32_t subtype);
// As PerformEvent without the instance, room and guard checks (async events).
void Event_PerformAsync(CInstance* self, CInstance* other, int32_t objectIndex, int32_t type, int32_t subtype);
// Runs a code unit on (self, other) as event (type, subtype) of the object,
// with the current-event state set for it and restored afterwards (room and
// instance creation codes).
void Event_ExecuteCode(CInstance* self, CInstance* other, CCode* code, int32_t type, int32_t subtype,
                       int32_t objectIndex);
// event_inherited: the running event's owner's parent's handler of the current
// event, on self. False when no event runs or the owner has no parent.
bool Event_PerformInherited(CInstance* self, CInstance* other);
// The nesting depth of dispatches (0 at rest).
int32_t Event_Depth();

// Told the current-event state whenever a dispatch sets or restores it, so the
// error reporter can name the running event. Null: nobody listens.
using EventContextObserver = void (*)(int32_t type, int32_t subtype, int32_t objectIndex);
void Event_SetContextObserver(EventContextObserver observer);

// ---------------------------------------------------------------------------
// Per-event object lists and collision pairs
// ---------------------------------------------------------------------------

// Builds the lists (and the collision pairs) once, after the classes are loaded.
void ObjectLists_Build();
void ObjectLists_Free();
// The header's feature mask (bit 57 asks for the full collision pair set).
void ObjectLists_SetFeatureMask(uint64_t mask);
// The classes (ascending index) that have event (type, subtype); empty for
// types and subtypes without a list.
const std::vector<int32_t>& ObjectLists_Get(int32_t type, int32_t subtype);
// True when the collision pair set holds the two classes (either order).
bool ObjectLists_HasCollisionPair(int32_t a, int32_t b);
int32_t ObjectLists_CollisionPairCount();

// ---------------------------------------------------------------------------
// Passes
// ---------------------------------------------------------------------------

// The runner-wide pass counter: a new instance records it; each pass takes it
// as its stamp and raises it.
int64_t Event_PassCounter();
int64_t Event_TakeStamp();

// subtype: kStepBegin, kStepNormal or kStepEnd.
void Event_StepPass(int32_t subtype);
void Event_AlarmPass();
// Outside Room and Intersect Boundary. The view events need the cameras, which
// are not part of this build yet.
void Event_OtherPass();
// Time lines as the pass sees them; the time-line table installs it. Without
// it no instance has a time line to run.
struct TimeLineSource {
  // Moments of the time line, -1 when the index names none.
  int32_t (*momentCount)(int32_t timeline) = nullptr;
  // The time of a moment (moments ascend by time).
  float (*momentTime)(int32_t timeline, int32_t moment) = nullptr;
  // Runs the moment's code on (self, other); false when the moment has none.
  bool (*runMoment)(int32_t timeline, int32_t moment, CInstance* self, CInstance* other) = nullptr;
};
void TimeLine_SetSource(const TimeLineSource& source);
// Runs every due moment of each running time line and advances its position.
void TimeLine_StepPass();
// One moment on (self, other) with the current-event state set to the moment
// (type kEventTimeLineMoment, object the time line, subtype the moment's
// time); nothing while a room change is pending.
void TimeLine_PerformMoment(CInstance* self, CInstance* other, int32_t timeline, int32_t moment);
// The time-source pass. Time sources belong to the runner, which installs the
// pass (it hands on the frame's time and fires due callbacks); without it the
// pass does nothing.
using TimeSourcePassFn = void (*)();
void Event_SetTimeSourcePass(TimeSourcePassFn pass);
void Event_TimeSourcePass();
// The room's sequences see each async event before the instances do; the
// sequence subsystem installs this. Null: there are no sequences.
using SequenceAsyncFn = void (*)(int32_t subtype);
void Event_SetSequenceAsyncHook(SequenceAsyncFn hook);
// The async pump's dispatcher: subtypes 60 to 80 except 65 and 76 to 79.
void Event_AsyncDispatch(int32_t subtype);
