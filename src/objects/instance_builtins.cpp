// Instance iteration and the instance built-ins.
#include "objects/instance_builtins.h"

#include <cfloat>
#include <vector>

#include "core/arg_getters.h"
#include "core/builtin_variables.h"
#include "core/error.h"
#include "core/gc.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "core/object.h"
#include "core/ref_kind.h"
#include "core/runner_state.h"
#include "core/rvalue.h"
#include "objects/event_dispatch.h"
#include "objects/instance_life.h"
#include "rooms/room.h"

namespace {

// Target values that are not object indices or instance ids.
constexpr int32_t kTargetSelf = -1;
// Self and other have meaning only where the calling pair is at hand; Instance_Count does not
// receive it and answers 0 for both.
constexpr int32_t kTargetOther = -2;
constexpr int32_t kTargetAll = -3;
// WithIterator::Begin has no branch for this value, so a loop over it visits nothing. That makes
// it a harmless default for a missing target argument.
constexpr int32_t kTargetNoone = -4;
// Begin yields the global struct for this target; loops that need instances pass what they get
// through WithIterator_Instance.
constexpr int32_t kTargetGlobal = -5;
// Instance ids start here; smaller non-negative targets are object indices.
constexpr int32_t kFirstInstanceId = 100000;
// The id of the instance reference that names no instance.
constexpr int32_t kNoInstanceId = -4;
// Destroyed or changed away this frame: still listed under the old class.
constexpr uint32_t kInstFlagsGoneOrChanged = kInstFlagsGone | kInstFlagObjectChanged;
// The collision space argument that names every space.
constexpr int32_t kCollisionSpaceAll = 3;

// Both members are used by F_InstanceChange only, and a null one is skipped there.
InstanceBuiltinHooks g_hooks;

// The mask includes the deactivated bit, so a deactivated instance counts as gone here. Code that
// activates instances needs one of the narrower tests below.
bool IsGone(const CInstance* i) { return (i->instFlags & kInstFlagsGone) != 0; }
// Deactivated and nothing else of the gone bits: a candidate for activation.
bool IsPlainDeactivated(const CInstance* i) { return (i->instFlags & kInstFlagsGone) == kInstFlagDeactivated; }
// Looks at destruction alone and ignores the deactivated bit, so activation can refuse an instance
// on its way out and still accept one that is merely deactivated.
bool DeletedOrDeferred(const CInstance* i) {
  return (i->instFlags & (kInstFlagDestroyed | kInstFlagDestroyDeferred)) != 0;
}

bool IsOfObject(const CInstance* i, int32_t objectIndex) {
  // An object target also takes in its descendants: if 7 is a child of 3, an instance of 7 matches
  // target 3, but an instance of 3 does not match target 7. An instance without a class matches
  // nothing.
  const CObjectClass* c = i->objectClass;
  return c != nullptr && (c->index == objectIndex || c->HasAncestor(objectIndex));
}

// What arrives as a CInstance pointer may be another kind of object, such as the global struct, so
// the kind is checked before instance fields are read. Null gives false.
bool IsInstanceObject(const QZObjectBase* object) {
  return object != nullptr && object->kind == kObjKindInstance;
}

void SetInstanceResult(RValue& result, const CInstance* i) {
  BuiltinVar_SetRef(&result, kRefInstance, i != nullptr ? i->id : kNoInstanceId);
}

}  // namespace

void InstanceBuiltins_SetHooks(const InstanceBuiltinHooks& hooks) { g_hooks = hooks; }

// ===========================================================================
// WithIterator
// ===========================================================================

WithIterator::~WithIterator() {
  // A loop left early, as F_InstanceExists does at its first hit, is still in the class state with
  // its walk open; this closes it. In later states Current has already done so.
  if (state == kWithStateClass && objectClass != nullptr) objectClass->allInstances.EndWalk();
}

uint32_t WithIterator_Flags(QZObjectBase* object) {
  // Anything that is not an instance reads as flags 0, so F_InstanceExists takes such an object as
  // present.
  return IsInstanceObject(object) ? reinterpret_cast<CInstance*>(object)->instFlags : 0;
}

CInstance* WithIterator_Instance(QZObjectBase* object) {
  return IsInstanceObject(object) ? reinterpret_cast<CInstance*>(object) : nullptr;
}

// Only chooses the starting source; elements come from Current, and Next steps on. An object
// target passes through up to four sources: the class's list, the instances changed to another
// object, the pending activations and, on request, the room's deactivated list.
void WithIterator::Begin(int32_t t, CInstance* self, CInstance* other, bool withDeactivated) {
  // An iterator used again in mid-walk must end the old walk before objectClass is overwritten, or
  // its BeginWalk would stay unmatched.
  if (state == kWithStateClass && objectClass != nullptr) objectClass->allInstances.EndWalk();
  target = t;
  // Done is the default, so noone, an unknown object or a missing room gives an empty loop without
  // a branch of its own.
  state = kWithStateDone;
  position = 0;
  node = nullptr;
  objectClass = nullptr;
  single = nullptr;
  roomNode = nullptr;
  includeDeactivated = withDeactivated;
  if (t == kTargetSelf || t == kTargetOther) {
    // Either pointer may be null; Current then returns null and the loop ends before its first
    // turn.
    single = reinterpret_cast<QZObjectBase*>(t == kTargetSelf ? self : other);
    state = kWithStateSingle;
  } else if (t == kTargetGlobal) {
    single = GC_GetGlobalStruct();
    state = kWithStateSingle;
  } else if (t == kTargetAll) {
    RoomState* room = Room_Current();
    if (room != nullptr) {
      state = kWithStateAll;
      roomNode = room->firstActive;
    }
  } else if (t >= 0 && t < kFirstInstanceId) {
    objectClass = Object_Lookup(t);
    if (objectClass == nullptr) return;
    node = objectClass->allInstances.First();
    // A class with an empty list can still have instances that changed to it this frame, so the
    // search goes on there. No walk is opened, so none has to be closed.
    if (node != nullptr) {
      state = kWithStateClass;
      objectClass->allInstances.BeginWalk();
    } else {
      state = kWithStateChanged;
    }
  } else if (t >= kFirstInstanceId) {
    single = reinterpret_cast<QZObjectBase*>(Instance_FindById(t));
    state = kWithStateSingle;
  }
}

// Returns the present element without consuming it; two calls without Next between them give the
// same one as long as it stays valid. When a source runs out, the state moves on and the case
// falls through to the next source, so null means that the whole walk is over.
QZObjectBase* WithIterator::Current() {
  switch (state) {
    case kWithStateSingle:
      return single;
    case kWithStateAll:
      return reinterpret_cast<QZObjectBase*>(roomNode);
    case kWithStateClass:
      // A node emptied during the walk is stepped over like the list's end.
      while (node != nullptr && node->instance == nullptr) node = node->next;
      if (node != nullptr) return reinterpret_cast<QZObjectBase*>(node->instance);
      // The walk is closed and the state left together, which keeps the destructor from closing it
      // a second time.
      objectClass->allInstances.EndWalk();
      state = kWithStateChanged;
      position = 0;
      [[fallthrough]];
    case kWithStateChanged: {
      const std::vector<CInstance*>& changed = Instance_ChangedObjects();
      // The position is an index and the vector is fetched anew on each call, so the list may grow
      // while the loop body runs between calls.
      for (; position < changed.size(); ++position) {
        if (IsOfObject(changed[position], target)) return reinterpret_cast<QZObjectBase*>(changed[position]);
      }
      state = kWithStateActivation;
      position = 0;
      [[fallthrough]];
    }
    case kWithStateActivation: {
      const std::vector<CInstance*>& set = Instance_ActivationChanges();
      for (; position < set.size(); ++position) {
        CInstance* i = set[position];
        // The flag picks the entries that stand on the deactivated list; Instance_Count applies
        // the same test to this source.
        if ((i->instFlags & kInstFlagInDeactivatedList) != 0 && IsOfObject(i, target)) {
          return reinterpret_cast<QZObjectBase*>(i);
        }
      }
      CRoom* room = Room_CurrentRoom();
      // The last source needs both the caller's wish and a current room; otherwise the walk ends
      // here.
      if (!includeDeactivated || room == nullptr) {
        state = kWithStateDone;
        return nullptr;
      }
      state = kWithStateDeactivated;
      roomNode = room->firstDeactivated;
      [[fallthrough]];
    }
    case kWithStateDeactivated:
      while (roomNode != nullptr && !IsOfObject(roomNode, target)) roomNode = roomNode->roomNext;
      if (roomNode != nullptr) return reinterpret_cast<QZObjectBase*>(roomNode);
      state = kWithStateDone;
      return nullptr;
    default:
      return nullptr;
  }
}

// Moves the cursor of the current source only. Noticing that a source is used up and changing to
// the next is left to Current, so the two must be called in turn.
void WithIterator::Next() {
  switch (state) {
    case kWithStateSingle:
      state = kWithStateDone;
      break;
    case kWithStateAll:
    case kWithStateDeactivated:
      // The link is read after the loop body has worked on this instance, so the instance has to
      // stay allocated and linked until then.
      if (roomNode != nullptr) roomNode = roomNode->roomNext;
      break;
    case kWithStateClass:
      if (node != nullptr) node = node->next;
      break;
    case kWithStateChanged:
    case kWithStateActivation:
      ++position;
      break;
    default:
      break;
  }
  single = nullptr;
}

// ===========================================================================
// Counting and collision spaces
// ===========================================================================

int32_t Instance_Count(int32_t target) {
  // Counts without a WithIterator: the active list for all, one lookup for an id, and three
  // sources added up for an object. Instances that are gone do not count, even while they are
  // still listed.
  CRoom* room = Room_CurrentRoom();
  if (room == nullptr) return 0;
  int32_t count = 0;
  if (target == kTargetAll) {
    for (CInstance* i = room->firstActive; i != nullptr; i = i->roomNext) count += IsGone(i) ? 0 : 1;
    return count;
  }
  if (target >= kFirstInstanceId) {
    CInstance* i = Instance_FindById(target);
    return i != nullptr && !IsGone(i) ? 1 : 0;
  }
  // All was handled above, so this leaves self, other, noone and global. F_InstanceNumber resolves
  // self and other itself before it calls here.
  if (target < 0) return 0;
  CObjectClass* c = Object_Lookup(target);
  if (c == nullptr) return 0;
  for (InstanceList::Node* n = c->allInstances.First(); n != nullptr; n = n->next) {
    // An instance changed this frame is still listed under its old class, so it is skipped here
    // and found in the changed list below. If one of three instances of object 2 becomes an
    // unrelated object 5, object 2 counts 2 and object 5 gains 1.
    if (n->instance != nullptr && (n->instance->instFlags & kInstFlagsGoneOrChanged) == 0) ++count;
  }
  for (CInstance* i : Instance_ChangedObjects()) {
    if (IsOfObject(i, target) && !IsGone(i)) ++count;
  }
  for (CInstance* i : Instance_ActivationChanges()) {
    if ((i->instFlags & kInstFlagInDeactivatedList) != 0 && IsOfObject(i, target) && !IsGone(i)) ++count;
  }
  return count;
}

int32_t Instance_GetCollisionSpace(const CInstance* i) {
  if (i == nullptr) return 0;
  // Space 1 is tested first and wins if both flags are set. With neither flag, or for null, the
  // space is 0.
  if ((i->instFlags & kInstFlagCollisionSpace1) != 0) return 1;
  if ((i->instFlags & kInstFlagCollisionSpace2) != 0) return 2;
  return 0;
}

bool Instance_InCollisionSpace(const CInstance* i, int32_t space) {
  // The value 3 accepts any instance, including those in space 0; other values must match exactly.
  return space == kCollisionSpaceAll || Instance_GetCollisionSpace(i) == space;
}

namespace {

// The space argument at `index`, or the calling instance's space.
int32_t SpaceArgument(CInstance* self, int32_t argc, RValue* args, int32_t index) {
  // Without the argument a script acts within its own space: a caller in space 1 reaches only
  // instances in space 1. A caller that is not an instance uses space 0.
  if (argc > index) return Arg_GetInt32(args, index);
  return IsInstanceObject(reinterpret_cast<QZObjectBase*>(self)) ? Instance_GetCollisionSpace(self) : 0;
}

// Active candidates: the room's active instances in the space that are not
// gone, then (while activations are pending) the deactivated list's ones that
// were activated this frame. Built fresh on every call, so it always matches a
// walk of the room.
std::vector<CInstance*> ActiveCandidates(CRoom* room, int32_t space) {
  // The result is a separate vector, so callers can activate or deactivate its members without
  // disturbing a list walk.
  std::vector<CInstance*> out;
  for (CInstance* i = room->firstActive; i != nullptr; i = i->roomNext) {
    if (!IsGone(i) && Instance_InCollisionSpace(i, space)) out.push_back(i);
  }
  if (!Instance_ActivationChanges().empty()) {
    for (CInstance* i = room->firstDeactivated; i != nullptr; i = i->roomNext) {
      if (!IsGone(i) && Instance_InCollisionSpace(i, space)) out.push_back(i);
    }
  }
  return out;
}

// Deactivated candidates: those deactivated this frame (still on the active
// list, while activations are pending), then the deactivated list's ones.
std::vector<CInstance*> DeactivatedCandidates(CRoom* room, int32_t space) {
  std::vector<CInstance*> out;
  if (!Instance_ActivationChanges().empty()) {
    for (CInstance* i = room->firstActive; i != nullptr; i = i->roomNext) {
      if (IsPlainDeactivated(i) && Instance_InCollisionSpace(i, space)) out.push_back(i);
    }
  }
  for (CInstance* i = room->firstDeactivated; i != nullptr; i = i->roomNext) {
    if (IsPlainDeactivated(i) && Instance_InCollisionSpace(i, space)) out.push_back(i);
  }
  return out;
}

void ActivateCandidate(CInstance* i) { Instance_Activate(i); }

// True when the box lies wholly outside the region.
bool BoxOutside(const CInstance* i, float left, float top, float right, float bottom) {
  // The comparisons are strict, so touching edges do not count as outside: with right at 100, a
  // box starting at 100 is still in and one starting at 101 is out.
  return i->bbox_top > bottom || top > i->bbox_bottom || i->bbox_left > right || left > i->bbox_right;
}

void RefreshBox(CInstance* i) {
  // The box is recomputed only when marked dirty. Call this before BoxOutside, which reads the
  // stored edges as they are.
  if ((i->instFlags & kInstFlagBBoxDirty) != 0) i->ComputeBoundingBox(true);
}

// The id an instance_destroy or instance_exists argument names: an instance
// value gives its id, anything else reads as an integer.
int32_t TargetOf(RValue* args, int32_t index) {
  const RValue& v = args[index];
  // The top byte of kind is masked off before the comparison. A struct that is not an instance
  // falls through to the integer conversion.
  if ((v.kind & 0xFFFFFF) == kValueStruct && IsInstanceObject(v.obj)) return reinterpret_cast<CInstance*>(v.obj)->id;
  return Arg_GetInt32(args, index);
}

// The optional variables struct of the create built-ins (argument 5).
bool VariablesArgument(int32_t argc, RValue* args, QZObjectBase** variables) {
  *variables = nullptr;
  // The fifth argument has index 4. Leaving it out and passing undefined both mean no variables,
  // and the caller goes on with null.
  if (argc < 5) return true;
  const uint32_t kind = args[4].kind & 0xFFFFFF;
  if (kind == kValueUndefined) return true;
  // Any other value raises an error, and false tells the caller to create nothing.
  if (kind != kValueStruct || args[4].obj == nullptr) {
    Error_Raise("argument 5 needs to be a struct");
    return false;
  }
  *variables = args[4].obj;
  return true;
}

// Shared by instance_nearest and instance_furthest.
void FindByDistance(RValue& result, int32_t argc, RValue* args, bool nearest) {
  const float x = argc > 0 ? Arg_GetFloat(args, 0) : 0.0f;
  const float y = argc > 1 ? Arg_GetFloat(args, 1) : 0.0f;
  const int32_t target = argc > 2 ? Arg_GetInt32(args, 2) : kTargetNoone;
  CInstance* best = nullptr;
  // Start values that any usable distance beats. The furthest search starts below zero because an
  // instance exactly on the point has distance 0 and must still be found.
  float bestDistance = nearest ? FLT_MAX : -1.0f;
  auto consider = [&](CInstance* i) {
    if (IsGone(i)) return;
    const float dx = i->x - x;
    const float dy = i->y - y;
    // Squared distances rank the same as real ones, so no root is taken: an offset of (3, 4)
    // compares as 25, not 5.
    const float d = dx * dx + dy * dy;
    // Strict in both directions, so of several instances at equal distance the first one met is
    // kept.
    if (nearest ? d < bestDistance : d > bestDistance) {
      bestDistance = d;
      best = i;
    }
  };
  CRoom* room = Room_CurrentRoom();
  if (room != nullptr && target == kTargetAll) {
    for (CInstance* i = room->firstActive; i != nullptr; i = i->roomNext) consider(i);
  } else if (room != nullptr && target >= 0 && target < kFirstInstanceId) {
    CObjectClass* c = Object_Lookup(target);
    if (c != nullptr) InstanceList_Walk(c->allInstances, consider);
  }
  SetInstanceResult(result, best);
}

}  // namespace

// ===========================================================================
// Finding and counting
// ===========================================================================

void F_InstanceFind(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  const int32_t target = argc > 0 ? Arg_GetInt32(args, 0) : kTargetNoone;
  const int32_t n = argc > 1 ? Arg_GetInt32(args, 1) : 0;
  WithIterator it;
  it.Begin(target, self, other, false);
  int32_t count = 0;
  // Next runs before Current in the step, and the continue below passes through it too, so a
  // skipped entry still advances the walk.
  for (QZObjectBase* o = it.Current(); o != nullptr; it.Next(), o = it.Current()) {
    CInstance* i = WithIterator_Instance(o);
    // Skipped entries take up no position: with A, a destroyed B and C in the walk, n = 1 finds C.
    // A negative n matches nothing and ends in the reference to no instance.
    if (i == nullptr || IsGone(i)) continue;
    if (count == n) {
      SetInstanceResult(result, i);
      return;
    }
    ++count;
  }
  SetInstanceResult(result, nullptr);
}

void F_InstanceExists(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  // Set first, so that each early return below already leaves a valid answer.
  RValue_SetBool(&result, false);
  if (argc < 1) return;
  const RValue& v = args[0];
  int32_t target;
  switch (v.kind & 0xFFFFFF) {
    case kValueUndefined:
    case kValueArray:
      return;
    case kValueStruct:
      if (!IsInstanceObject(v.obj)) return;
      target = reinterpret_cast<CInstance*>(v.obj)->id;
      break;
    case kValueRef: {
      // A reference packs its kind in the upper 32 bits and the index or id in the lower 32. The
      // kind must be checked, or a reference to another sort of resource would match an object
      // that happens to have the same number.
      const int32_t kind = static_cast<int32_t>(static_cast<uint64_t>(v.i64) >> 32);
      if (kind != kRefInstance && kind != kRefObject) return;
      target = static_cast<int32_t>(v.i64);
      break;
    }
    default:
      target = Arg_GetInt32(args, 0);
      break;
  }
  WithIterator it;
  it.Begin(target, self, other, false);
  for (QZObjectBase* o = it.Current(); o != nullptr; it.Next(), o = it.Current()) {
    if ((WithIterator_Flags(o) & kInstFlagsGone) == 0) {
      RValue_SetBool(&result, true);
      return;
    }
  }
}

void F_InstanceNumber(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  const int32_t target = argc > 0 ? Arg_GetInt32(args, 0) : kTargetNoone;
  int32_t count;
  // Handled here because the shared counter does not know the calling pair. A caller that is not
  // an instance counts as 0.
  if (target == kTargetSelf || target == kTargetOther) {
    CInstance* i = target == kTargetSelf ? self : other;
    count = IsInstanceObject(reinterpret_cast<QZObjectBase*>(i)) && !IsGone(i) ? 1 : 0;
  } else {
    count = Instance_Count(target);
  }
  RValue_SetReal(&result, count);
}

void F_InstanceNearest(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  FindByDistance(result, argc, args, true);
}

void F_InstanceFurthest(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  FindByDistance(result, argc, args, false);
}

void F_InstanceIdGet(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const int32_t n = argc > 0 ? Arg_GetInt32(args, 0) : -1;
  CInstance* found = nullptr;
  CRoom* room = Room_CurrentRoom();
  if (room != nullptr && n >= 0) {
    int32_t k = 0;
    // The position counts each entry of the active list whatever its flags, unlike F_InstanceFind,
    // which passes over those that are gone.
    for (CInstance* i = room->firstActive; i != nullptr; i = i->roomNext, ++k) {
      if (k == n) {
        found = i;
        break;
      }
    }
  }
  SetInstanceResult(result, found);
}

// ===========================================================================
// Creating, copying, changing and destroying
// ===========================================================================

void F_InstanceCreateDepth(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  QZObjectBase* variables = nullptr;
  // Checked before creation, so a wrong fifth argument leaves no half-configured instance behind.
  if (!VariablesArgument(argc, args, &variables)) {
    SetInstanceResult(result, nullptr);
    return;
  }
  // Scripts pass x, y, depth, object, while the creation routine takes the object first.
  CInstance* i = Instance_CreateDepth(Arg_GetInt32(args, 3), Arg_GetFloat(args, 0), Arg_GetFloat(args, 1),
                                      Arg_GetFloat(args, 2), nullptr, variables);
  BuiltinVar_SetRef(&result, kRefInstance, i != nullptr ? i->id : -1);
}

void F_InstanceCreateLayer(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  QZObjectBase* variables = nullptr;
  if (!VariablesArgument(argc, args, &variables)) {
    SetInstanceResult(result, nullptr);
    return;
  }
  const float x = Arg_GetFloat(args, 0);
  const float y = Arg_GetFloat(args, 1);
  const int32_t object = Arg_GetInt32(args, 3);
  CInstance* i;
  // A string names the layer; any other value is converted to a layer number.
  if ((args[2].kind & 0xFFFFFF) == kValueString) {
    i = Instance_CreateLayerNamed(object, x, y, Arg_GetString(args, 2), nullptr, variables);
  } else {
    i = Instance_CreateLayer(object, x, y, Arg_GetInt32(args, 2), nullptr, variables);
  }
  SetInstanceResult(result, i);
}

void F_InstanceCopy(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* args) {
  CRoom* room = Room_CurrentRoom();
  if (room == nullptr) {
    RValue_SetReal(&result, -1.0);
    return;
  }
  if (!IsInstanceObject(reinterpret_cast<QZObjectBase*>(self))) {
    Error_Raise("instance_copy : source is not an instance");
    return;
  }
  const bool runEvents = argc > 0 && Arg_GetBool(args, 0);
  // The id is reserved before the instance is constructed, so that a later request sees it as
  // taken.
  const int32_t id = Instance_LastId() + 1;
  Instance_SetLastId(id);
  CInstance* copy = new CInstance(self->x, self->y, id, self->object_index, true);
  // The copy leaves the lists it joined as it was made and rejoins them as
  // an instance of self's object.
  Instance_AssignFrom(copy, self, true);
  // Set again after the assignment, so the copy keeps its own id whatever was taken over from
  // self.
  copy->id = id;
  // A flag taken over from self would claim that the copy is already on a layer, so it is cleared
  // before the room receives the copy.
  copy->instFlags &= ~kInstFlagOnLayer;
  room->InsertInstance(copy);
  // The events run after insertion, so their code finds the copy in the room. The active flag goes
  // up between the two events, and the copy serves as both self and other. Without the argument no
  // event runs.
  if (runEvents) {
    Event_Perform(copy, copy, kEventPreCreate, 0);
    copy->instFlags |= kInstFlagActive;
    Event_Perform(copy, copy, kEventCreate, 0);
  }
  SetInstanceResult(result, copy);
}

void F_InstanceChange(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args) {
  if (g_hooks.instanceChangeAllowed != nullptr && !g_hooks.instanceChangeAllowed()) {
    Error_Raise("Calling instance_change when it is marked as deprecated");
    return;
  }
  if (!IsInstanceObject(reinterpret_cast<QZObjectBase*>(self))) {
    Error_Raise("instance_change() can only be called from an instance\n");
    return;
  }
  const InstanceRollbackHooks& rollback = Instance_GetRollbackHooks();
  // The lock applies only if the class is marked managed, the rollback hook is present and the
  // hook reports a lock. A missing or null reason is replaced by a fixed text.
  if (self->objectClass != nullptr && (self->objectClass->flags & kObjFlagManaged) != 0 &&
      rollback.managedLocked != nullptr && rollback.managedLocked()) {
    const char* reason = g_hooks.managedLockReason != nullptr ? g_hooks.managedLockReason() : nullptr;
    Error_Raise("Unable to change managed object: %s", reason != nullptr ? reason : "managed objects are locked");
    return;
  }
  Instance_Change(self, argc > 0 ? Arg_GetInt32(args, 0) : -1, argc > 1 && Arg_GetBool(args, 1));
}

void F_InstanceDestroy(RValue&, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  // With no argument the caller itself is destroyed, events included. With a target, the events
  // still run unless the second argument is false.
  if (argc == 0) {
    Instance_Destroy(self, other, kTargetSelf, true, false);
    return;
  }
  const bool runEvents = argc > 1 ? Arg_GetBool(args, 1) : true;
  Instance_Destroy(self, other, TargetOf(args, 0), runEvents, false);
}

// ===========================================================================
// Deactivation and activation
// ===========================================================================

void F_InstanceDeactivateAll(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args) {
  CRoom* room = Room_CurrentRoom();
  if (room == nullptr) return;
  const bool notMe = argc > 0 && Arg_GetBool(args, 0);
  for (CInstance* i : ActiveCandidates(room, SpaceArgument(self, argc, args, 1))) {
    // Tested again at its turn, since the list was gathered before the first deactivation.
    if (!IsGone(i)) Instance_Deactivate(i);
  }
  // The caller is deactivated along with the rest if its space matches and is then brought back,
  // unless it is being destroyed.
  if (notMe && IsInstanceObject(reinterpret_cast<QZObjectBase*>(self)) && !DeletedOrDeferred(self)) {
    Instance_Activate(self);
  }
}

void F_InstanceDeactivateObject(RValue&, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  const int32_t target = argc > 0 ? Arg_GetInt32(args, 0) : kTargetNoone;
  const int32_t space = SpaceArgument(self, argc, args, 1);
  // The instances are gathered first and deactivated after the walk, so the iterator never reads
  // flags or lists that this routine is changing.
  std::vector<CInstance*> chosen;
  WithIterator it;
  it.Begin(target, self, other, false);
  for (QZObjectBase* o = it.Current(); o != nullptr; it.Next(), o = it.Current()) {
    CInstance* i = WithIterator_Instance(o);
    if (i != nullptr && !IsGone(i) && Instance_InCollisionSpace(i, space)) chosen.push_back(i);
  }
  for (CInstance* i : chosen) Instance_Deactivate(i);
}

void F_InstanceDeactivateRegion(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args) {
  CRoom* room = Room_CurrentRoom();
  if (room == nullptr) return;
  const float left = Arg_GetFloat(args, 0);
  const float top = Arg_GetFloat(args, 1);
  // The arguments give a width and a height, turned into edges here: left 10 and width 50 make
  // right 60.
  const float right = left + Arg_GetFloat(args, 2);
  const float bottom = top + Arg_GetFloat(args, 3);
  const bool inside = Arg_GetBool(args, 4);
  const bool notMe = Arg_GetBool(args, 5);
  const int32_t space = SpaceArgument(self, argc, args, 6);
  // A snapshot of both lists, taken before any change; the flags and the space are judged below at
  // each instance's turn.
  std::vector<CInstance*> walk;
  for (CInstance* i = room->firstActive; i != nullptr; i = i->roomNext) walk.push_back(i);
  if (!Instance_ActivationChanges().empty()) {
    for (CInstance* i = room->firstDeactivated; i != nullptr; i = i->roomNext) walk.push_back(i);
  }
  for (CInstance* i : walk) {
    if (IsGone(i) || !Instance_InCollisionSpace(i, space)) continue;
    RefreshBox(i);
    // With inside set, boxes that overlap or touch the region are deactivated; otherwise only
    // those wholly outside. For a region from x 0 to 100 and a box from 90 to 120 at the same
    // height, outside is false, so inside = true deactivates it and inside = false leaves it.
    if (BoxOutside(i, left, top, right, bottom) != inside) Instance_Deactivate(i);
  }
  // The deactivated flag is tested too, so a caller that the region did not touch is not activated
  // needlessly.
  if (notMe && IsInstanceObject(reinterpret_cast<QZObjectBase*>(self)) && !DeletedOrDeferred(self) &&
      (self->instFlags & kInstFlagDeactivated) != 0) {
    Instance_Activate(self);
  }
}

void F_InstanceActivateAll(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args) {
  CRoom* room = Room_CurrentRoom();
  if (room == nullptr) return;
  for (CInstance* i : DeactivatedCandidates(room, SpaceArgument(self, argc, args, 0))) ActivateCandidate(i);
}

void F_InstanceActivateObject(RValue&, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  const int32_t target = argc > 0 ? Arg_GetInt32(args, 0) : kTargetNoone;
  // Accepts null and non-instances without effect, so the results of a lookup can be passed in
  // directly. An instance that is already active is left alone.
  auto activateOne = [](CInstance* i) {
    if (IsInstanceObject(reinterpret_cast<QZObjectBase*>(i)) && !DeletedOrDeferred(i) &&
        (i->instFlags & kInstFlagDeactivated) != 0) {
      Instance_Activate(i);
    }
  };
  if (target == kTargetSelf || target == kTargetOther) {
    activateOne(target == kTargetSelf ? self : other);
    return;
  }
  // Self, other and a single id are settled without a look at the room or the space argument,
  // which apply only to the searches below.
  if (target >= kFirstInstanceId) {
    activateOne(Instance_FindById(target));
    return;
  }
  CRoom* room = Room_CurrentRoom();
  // All is negative as well, so it is exempted here; noone, global and other negative targets do
  // nothing.
  if (room == nullptr || (target != kTargetAll && target < 0)) return;
  for (CInstance* i : DeactivatedCandidates(room, SpaceArgument(self, argc, args, 1))) {
    if (target == kTargetAll || IsOfObject(i, target)) ActivateCandidate(i);
  }
}

void F_InstanceActivateRegion(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args) {
  CRoom* room = Room_CurrentRoom();
  if (room == nullptr) return;
  const float left = Arg_GetFloat(args, 0);
  const float top = Arg_GetFloat(args, 1);
  const float right = left + Arg_GetFloat(args, 2);
  const float bottom = top + Arg_GetFloat(args, 3);
  const bool inside = Arg_GetBool(args, 4);
  for (CInstance* i : DeactivatedCandidates(room, SpaceArgument(self, argc, args, 5))) {
    bool outside;
    // Without a sprite or mask the position stands in for the box. The comparisons are strict
    // there too, so a point exactly on an edge of the region counts as inside.
    if (i->sprite_index >= 0 || i->mask_index >= 0) {
      RefreshBox(i);
      outside = BoxOutside(i, left, top, right, bottom);
    } else {
      outside = i->y > bottom || top > i->y || i->x > right || i->x < left;
    }
    // The test has the same sense as in F_InstanceDeactivateRegion. The flags are read again
    // because the candidates were gathered before the first activation.
    if (outside != inside && (i->instFlags & kInstFlagDeactivated) != 0 && !DeletedOrDeferred(i)) {
      Instance_Activate(i);
    }
  }
}
