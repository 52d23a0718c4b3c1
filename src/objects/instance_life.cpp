// Instance creation, destruction, object change, activation and pending changes.
#include "objects/instance_life.h"

#include <algorithm>

#include "base/game_state.h"
#include "core/builtin_variables.h"
#include "core/error.h"
#include "core/gc.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "core/runner_state.h"
#include "core/rvalue.h"
#include "core/with_loop.h"
#include "corelib/variable_builtins.h"
#include "drawing/skeleton_hooks.h"
#include "objects/event_dispatch.h"
#include "objects/instance_motion.h"
#include "objects/object_class.h"
#include "rooms/layer_builtins.h"
#include "rooms/room.h"

namespace {

// Instance_Destroy reads a target up to kObjectIndexLimit as an object index and a larger one as
// an instance id, so an instance whose id is not above that limit could not be destroyed by id.
int32_t g_lastId = 100000;
// Raised by Instance_FlagDeleted when an instance is marked, and lowered by Instance_Detach when a
// marked one leaves its room ahead of the sweep.
int32_t g_deletedCount = 0;
int32_t g_deferredCount = 0;
// Both lists hold raw pointers, so an instance has to be taken out with Instance_ForgetPending
// before it is freed.
std::vector<CInstance*> g_changed;      // changed-object list, in change order
std::vector<CInstance*> g_activation;   // activation-change set, in change order
// Raised when an instance enters or leaves the set concerned. Nothing here rebuilds a candidate
// list; the flags stay up until Instance_ClearCandidatesStale.
bool g_activeStale = false;
bool g_deactivatedStale = false;
// Any of these hooks may be null. Without rollbackActive no destroy is deferred, and without
// currentFrame a deferred destroy is stamped with frame 0.
InstanceRollbackHooks g_rollback;
InstancePointTest g_pointTest = nullptr;

void SetFlag(CInstance* i, uint32_t flag, bool on) {
  if (on) i->instFlags |= flag; else i->instFlags &= ~flag;
}

// The order of the remaining entries is kept, and an instance that is not listed leaves the list
// as it was.
void Erase(std::vector<CInstance*>& list, CInstance* i) {
  list.erase(std::remove(list.begin(), list.end(), i), list.end());
}

// A linear search made before each push, which keeps the pending lists free of duplicates.
bool Listed(const std::vector<CInstance*>& list, const CInstance* i) {
  return std::find(list.begin(), list.end(), i) != list.end();
}

// A destroyed instance drops out of one set only, the one its deactivated flag puts it in, so the
// other set is left as it is.
void MarkStaleFor(const CInstance* i) {
  if ((i->instFlags & kInstFlagDeactivated) != 0) g_deactivatedStale = true; else g_activeStale = true;
}

void FlagDeleted(CInstance* i) { Instance_FlagDeleted(i); }

// Solid, collision tree, visible and persistent from the class.
void TakeClassFlags(CInstance* i, const CObjectClass* c) {
  // A solid instance needs a current box, so it is marked dirty and moved together; the dirty flag
  // alone would not report the move.
  if ((c->flags & kObjFlagSolid) != 0) {
    i->instFlags |= kInstFlagSolid | kInstFlagBBoxDirty;
    i->MarkMoved();
  } else {
    i->instFlags &= ~kInstFlagSolid;
    const BuiltinVariableHooks& hooks = Variable_BuiltIn_Hooks();
    // A non-solid instance still belongs in the tree when its class has collision events or is
    // queried, or when the hook asks to keep it. A missing hook counts as no.
    const bool keep = (c->flags & (kObjFlagHasCollision | kObjFlagQueried)) != 0 ||
                      (hooks.collisionTreeKeeps != nullptr && hooks.collisionTreeKeeps(i));
    if (!keep && hooks.removeFromCollisionTree != nullptr) hooks.removeFromCollisionTree(i);
  }
  SetFlag(i, kInstFlagVisible, (c->flags & kObjFlagVisible) != 0);
  SetFlag(i, kInstFlagPersistent, (c->flags & kObjFlagPersistent) != 0);
}

}  // namespace

// Only marks the instance: it stays allocated and linked in its room until the dead are removed.
// Each call adds one to the deleted count, so an instance should pass through here once.
void Instance_FlagDeleted(CInstance* i) {
  i->instFlags |= kInstFlagDestroyed;
  // A destroyed instance is found by no search; its entry goes now.
  if (const BuiltinVariableHooks& hooks = Variable_BuiltIn_Hooks(); hooks.removeFromCollisionTree != nullptr)
    hooks.removeFromCollisionTree(i);
  ++g_deletedCount;
  MarkStaleFor(i);
}

void Instance_SetDeletedCount(int32_t count) { g_deletedCount = count; }
void Instance_SetDeferredDestroyCount(int32_t count) { g_deferredCount = count; }
const InstanceRollbackHooks& Instance_GetRollbackHooks() { return g_rollback; }
void Instance_SetPointTest(InstancePointTest test) { g_pointTest = test; }

void Instance_SetLastId(int32_t id) { g_lastId = id; }
int32_t Instance_LastId() { return g_lastId; }
int32_t Instance_DeletedCount() { return g_deletedCount; }
int32_t Instance_DeferredDestroyCount() { return g_deferredCount; }
void Instance_SetRollbackHooks(const InstanceRollbackHooks& hooks) { g_rollback = hooks; }

// ===========================================================================
// Creation
// ===========================================================================

namespace {

// Steps after the room made the instance: the owner, PreCreate, the variables,
// Create. `createOnLayer` runs the variables and Create only when PreCreate
// was allowed to run.
void RunCreation(CInstance* instance, QZObjectBase* owner, QZObjectBase* variables, bool onLayer) {
  // The sequence flags are set before PreCreate, so code run by that event already sees them.
  if (owner != nullptr) {
    instance->instFlags |= kInstFlagCreatedBySequence | kInstFlagInSequence | kInstFlagSequenceOwned;
    // The sequence records the instance it drives; the collector learns the link.
    GC_WriteBarrier(instance, owner);
  }
  const bool ran = Event_Perform(instance, instance, kEventPreCreate, 0);
  // On this path the instance stays in the room and is still returned to the caller, but without
  // the given variables, the active flag or a Create event.
  if (onLayer && !ran) return;
  // Variables are copied after PreCreate and before Create, so the Create event can already read
  // the values passed by the caller.
  if (variables != nullptr) Object_CloneVariables(instance, variables, 0);
  instance->instFlags |= kInstFlagActive;
  Event_Perform(instance, instance, kEventCreate, 0);
}

}  // namespace

// With no current room the result is null and no error is raised; an unknown object raises one.
// Both tests come before the room is asked for an instance, so a refused call leaves nothing
// behind.
CInstance* Instance_CreateDepth(int32_t objectIndex, float x, float y, float depth, QZObjectBase* owner,
                                QZObjectBase* variables) {
  CRoom* room = Room_CurrentRoom();
  if (room == nullptr) return nullptr;
  if (!Object_Exists(objectIndex)) {
    Error_Raise("Creating instance for non-existing object: %d", objectIndex);
    return nullptr;
  }
  CInstance* instance = room->CreateInstanceAtDepth(x, y, depth, objectIndex);
  RunCreation(instance, owner, variables, false);
  return instance;
}

namespace {

// The current room is used without a null test, so callers must have checked it, as both creation
// functions below do. A null instance from the room is passed on with no events run.
CInstance* CreateOnLayer(int32_t objectIndex, float x, float y, CLayer* layer, QZObjectBase* owner,
                         QZObjectBase* variables) {
  CInstance* instance = Room_CurrentRoom()->CreateInstanceOnLayer(x, y, layer, objectIndex);
  if (instance != nullptr) RunCreation(instance, owner, variables, true);
  return instance;
}

}  // namespace

CInstance* Instance_CreateLayer(int32_t objectIndex, float x, float y, int32_t layerId, QZObjectBase* owner,
                                QZObjectBase* variables) {
  CRoom* room = Room_CurrentRoom();
  if (room == nullptr) return nullptr;
  if (!Object_Exists(objectIndex)) {
    Error_Raise("Creating instance for non-existing object: %d", objectIndex);
    return nullptr;
  }
  // The layer is looked up in the current room, so an id that belongs to another room's layer ends
  // in the error below.
  CLayer* layer = Layer_FindLayer(room, layerId);
  if (layer == nullptr) {
    Error_Raise("instance_create_layer :: specified layer (%d) does not exist", layerId);
    return nullptr;
  }
  return CreateOnLayer(objectIndex, x, y, layer, owner, variables);
}

CInstance* Instance_CreateLayerNamed(int32_t objectIndex, float x, float y, const char* layerName,
                                     QZObjectBase* owner, QZObjectBase* variables) {
  CRoom* room = Room_CurrentRoom();
  if (room == nullptr) return nullptr;
  if (!Object_Exists(objectIndex)) {
    Error_Raise("Creating instance for non-existing object: %d", objectIndex);
    return nullptr;
  }
  CLayer* layer = Layer_FindLayerByName(room, layerName);
  if (layer == nullptr) {
    // The format's %s needs a valid pointer, so a null name is replaced before it gets there.
    Error_Raise("instance_create_layer :: specified layer \"%s\" does not exist", layerName != nullptr ? layerName : "");
    return nullptr;
  }
  return CreateOnLayer(objectIndex, x, y, layer, owner, variables);
}

// ===========================================================================
// Destruction
// ===========================================================================

void Instance_DestroyOne(CInstance* i) {
  if (i == nullptr || reinterpret_cast<QZObjectBase*>(i)->kind != kObjKindInstance) {
    Error_Raise("not an instance");
    return;
  }
  // A Destroy or Clean Up event may destroy its own instance again. The flag set below makes that
  // inner call return here, so the events do not recurse and the instance is counted once.
  if ((i->instFlags & kInstFlagBeingDestroyed) != 0) return;
  i->instFlags |= kInstFlagBeingDestroyed;
  Event_Perform(i, i, kEventDestroy, 0);
  Event_Perform(i, i, kEventCleanUp, 0);
  // The destroyed mark comes after both events, so Destroy and Clean Up run while the instance is
  // still in the collision tree.
  FlagDeleted(i);
}

namespace {

// Ends in one of three ways: put off until later under rollback, destroyed with both events, or
// cleaned up without the Destroy event.
void DestroyListed(CInstance* i, bool runEvents, bool immediate) {
  if (i->objectClass != nullptr && (i->objectClass->flags & kObjFlagManaged) != 0 &&
      g_rollback.managedLocked != nullptr && g_rollback.managedLocked()) {
    Error_Raise("Unable to destroy managed object during draw or destroy event and before the rollback start event.");
  }
  // Deactivated instances are passed over, so one has to be activated before this path can destroy
  // it.
  if ((i->instFlags & (kInstFlagDestroyed | kInstFlagDeactivated)) != 0) return;
  const bool rollback = g_rollback.rollbackActive != nullptr && g_rollback.rollbackActive();
  // Three conditions must hold for a delay: the caller did not ask for immediate destruction, the
  // instance is managed, and rollback is active.
  if (!immediate && (i->instFlags & kInstFlagManaged) != 0 && rollback) {
    // The first request wins. If one comes at frame 10 with events and another at frame 12
    // without, destroyFrame stays 10, the events stay on and the deferred count rises by one.
    if ((i->instFlags & kInstFlagDestroyDeferred) == 0) {
      i->instFlags |= kInstFlagDestroyDeferred;
      ++g_deferredCount;
      i->destroyFrame = g_rollback.currentFrame != nullptr ? g_rollback.currentFrame() : 0;
      SetFlag(i, kInstFlagDeferredRunsDestroy, runEvents);
    }
    return;
  }
  if (runEvents) {
    Instance_DestroyOne(i);
    return;
  }
  // Turning events off skips Destroy alone; Clean Up still runs.
  Event_Perform(i, i, kEventCleanUp, 0);
  FlagDeleted(i);
}

}  // namespace

void Instance_Destroy(CInstance* self, CInstance* other, int32_t target, bool runEvents, bool immediate) {
  // Collect first: destroy events may create instances that must not be visited.
  std::vector<int32_t> ids;
  // The target's range picks its meaning: -1 is self, -2 is other, -3 is every active instance in
  // the room, 0 to kObjectIndexLimit is an object and anything larger is an instance id. Other
  // negatives, such as -4, match no branch and destroy nothing.
  if (target == -1 || target == -2) {
    CInstance* i = target == -1 ? self : other;
    if (i != nullptr) ids.push_back(i->id);
  } else if (target == -3) {
    if (RoomState* room = Room_Current()) {
      for (CInstance* i = room->firstActive; i != nullptr; i = i->roomNext) ids.push_back(i->id);
    }
  } else if (target >= 0 && target <= kObjectIndexLimit) {
    if (CObjectClass* c = Object_Lookup(target)) {
      InstanceList_Walk(c->allInstances, [&](CInstance* i) { ids.push_back(i->id); });
    }
  } else if (target > kObjectIndexLimit) {
    // The id is not checked here; an unknown one gives null in the loop below and is skipped.
    ids.push_back(target);
  }
  for (int32_t id : ids) {
    // Looked up again by id because events of an earlier instance may have removed this one, and a
    // stored pointer could by then be stale.
    CInstance* i = Instance_FindById(id);
    if (i == nullptr || (i->instFlags & kInstFlagsGone) != 0) continue;
    DestroyListed(i, runEvents, immediate);
  }
}

namespace {

// The active instances whose precise shape holds (x, y), collected before any
// event runs so that instances made or moved by those events are not visited.
std::vector<int32_t> InstancesAt(float x, float y) {
  std::vector<int32_t> ids;
  CRoom* room = Room_CurrentRoom();
  // With no room or no point test installed the list is empty, so the callers do nothing and raise
  // no error.
  if (room == nullptr || g_pointTest == nullptr) return ids;
  for (CInstance* i = room->firstActive; i != nullptr; i = i->roomNext) {
    if ((i->instFlags & kInstFlagsGone) == 0 && g_pointTest(i, x, y)) ids.push_back(i->id);
  }
  return ids;
}

}  // namespace

void Instance_DestroyAt(float x, float y) {
  for (int32_t id : InstancesAt(x, y)) {
    CInstance* i = Instance_FindById(id);
    // Events run for an earlier id may have destroyed this instance or begun to, so both flags are
    // tested at its turn.
    if (i == nullptr || (i->instFlags & (kInstFlagBeingDestroyed | kInstFlagDestroyed)) != 0) continue;
    // Set before the events for the same reason as in Instance_DestroyOne: a nested destroy of
    // this instance then returns at once.
    i->instFlags |= kInstFlagBeingDestroyed;
    Event_Perform(i, i, kEventDestroy, 0);
    Event_Perform(i, i, kEventCleanUp, 0);
    FlagDeleted(i);
  }
}

void Instance_ChangeAt(float x, float y, int32_t objectIndex, bool runEvents) {
  // Checked once up front, so a bad index raises one error instead of one for each instance found.
  if (!Object_Exists(objectIndex)) {
    Error_Raise("Asking to change into non-existing object: %d", objectIndex);
    return;
  }
  for (int32_t id : InstancesAt(x, y)) {
    CInstance* i = Instance_FindById(id);
    // An instance that already has this object is left alone by Instance_Change and gets no
    // events.
    if (i != nullptr && (i->instFlags & kInstFlagDestroyed) == 0) Instance_Change(i, objectIndex, runEvents);
  }
}

// ===========================================================================
// Object change
// ===========================================================================

void Instance_SetObjectIndex(CInstance* i, int32_t objectIndex, bool addToLists) {
  // A negative index is stored as 0, while the class lookup below still uses the value as given.
  i->object_index = objectIndex < 0 ? 0 : objectIndex;
  // Unlike Instance_ChangeObject, this updates the class lists at once. The old class is left
  // before the lookup, so an index without a class leaves the instance with no class and in no
  // class list.
  if (i->objectClass != nullptr) {
    i->objectClass->RemoveInstance(i);
    i->objectClass = nullptr;
  }
  CObjectClass* c = Object_Lookup(objectIndex);
  if (c == nullptr) return;
  i->objectClass = c;
  if (addToLists) c->AddInstance(i);
  i->mask_index = c->maskIndex;
  i->depth = static_cast<float>(c->depth);
  TakeClassFlags(i, c);
  i->sprite_index = c->spriteIndex;
  SetFlag(i, kInstFlagManaged, (c->flags & kObjFlagManaged) != 0);
  i->instFlags |= kInstFlagBBoxDirty;
  i->MarkMoved();
}

namespace {
void (*g_objectChanged)(CInstance*) = nullptr;
}  // namespace

void Instance_SetObjectChangedHook(void (*hook)(CInstance*)) { g_objectChanged = hook; }

// Changes the instance's own fields now but leaves the class lists alone until
// Instance_CommitObjectChange. Until then the instance is still found in its old class's list, and
// a walk over that list is not disturbed.
void Instance_ChangeObject(CInstance* i, int32_t objectIndex) {
  if (!Listed(g_changed, i)) g_changed.push_back(i);
  i->instFlags |= kInstFlagObjectChanged;
  // Remembers whose list still holds the instance. Changed from A to B and then to C before a
  // commit, it keeps A here, so the commit removes it from A and adds it to C, and B's list is
  // never touched.
  if (i->listedUnderClass == nullptr) i->listedUnderClass = i->objectClass;
  i->object_index = objectIndex;
  CObjectClass* c = Object_Lookup(objectIndex);
  i->objectClass = c;
  if (c != nullptr) {
    i->mask_index = c->maskIndex;
    TakeClassFlags(i, c);
    Instance_SetSpriteIndex(i, c->spriteIndex);
    i->instFlags |= kInstFlagBBoxDirty;
    i->MarkMoved();
  }
  // Called after the class has been swapped, even when the lookup gave none, so the hook may find
  // objectClass null.
  if (g_objectChanged != nullptr) g_objectChanged(i);
}

void Instance_CommitObjectChange(CInstance* i) {
  if (i->listedUnderClass != nullptr) i->listedUnderClass->RemoveInstance(i);
  // Cleared so that the next change records the class joined here, not the one just left.
  i->listedUnderClass = nullptr;
  // An instance in the deactivated list is in no class list; it joins its
  // class when it is reactivated.
  if (i->objectClass != nullptr && (i->instFlags & kInstFlagInDeactivatedList) == 0) i->objectClass->AddInstance(i);
  i->instFlags &= ~kInstFlagObjectChanged;
}

// This is the live list: Instance_ChangeObject may append to it and invalidate iterators, so a
// caller must not change objects while looping over it.
const std::vector<CInstance*>& Instance_ChangedObjects() { return g_changed; }

void Instance_Change(CInstance* i, int32_t objectIndex, bool runEvents) {
  if (!Object_Exists(objectIndex)) {
    Error_Raise("Asking to change into non-existing object: %d", objectIndex);
    return;
  }
  // Changing to the object it already has is a quiet no-op. A null or wrong kind of pointer fails
  // this test and reaches the error below.
  if (i != nullptr && reinterpret_cast<QZObjectBase*>(i)->kind == kObjKindInstance && objectIndex == i->object_index)
    return;
  if (i == nullptr || reinterpret_cast<QZObjectBase*>(i)->kind != kObjKindInstance) {
    Error_Raise("not an instance");
    return;
  }
  if (!runEvents) {
    Instance_ChangeObject(i, objectIndex);
    return;
  }
  // objectClass is still the old class here, so these events belong to the object being left. They
  // are skipped when the change is made from within a destroy, which would otherwise run them a
  // second time.
  if ((i->instFlags & kInstFlagBeingDestroyed) == 0) {
    Event_Perform(i, i, kEventDestroy, 0);
    Event_Perform(i, i, kEventCleanUp, 0);
  }
  // The swap sits between the two pairs of events, so PreCreate and Create run with the new class
  // in place.
  Instance_ChangeObject(i, objectIndex);
  Event_Perform(i, i, kEventPreCreate, 0);
  Event_Perform(i, i, kEventCreate, 0);
}

// ===========================================================================
// Copying
// ===========================================================================

void Instance_AssignFrom(CInstance* i, const CInstance* from, bool addToLists) {
  // Copying an instance onto itself must stop here, since the steps below would drop its class and
  // free its variables before reading them.
  if (i == nullptr || from == nullptr || i == from) return;
  // Must come before objectClass is overwritten; afterwards the old class could no longer be
  // reached and its list would keep this instance.
  if (i->objectClass != nullptr) i->objectClass->RemoveInstance(i);
  i->objectClass = nullptr;
  i->id = from->id;
  i->sprite_index = from->sprite_index;
  i->image_index = from->image_index;
  i->image_speed = from->image_speed;
  i->image_xscale = from->image_xscale;
  i->image_yscale = from->image_yscale;
  i->image_angle = from->image_angle;
  i->image_alpha = from->image_alpha;
  i->image_blend = from->image_blend;
  i->mask_index = from->mask_index;
  i->depth = from->depth;
  i->x = from->x;
  i->y = from->y;
  i->xstart = from->xstart;
  i->ystart = from->ystart;
  i->xprevious = from->xprevious;
  i->yprevious = from->yprevious;
  i->direction = from->direction;
  i->speed = from->speed;
  i->friction = from->friction;
  i->gravity = from->gravity;
  i->gravity_direction = from->gravity_direction;
  i->hspeed = from->hspeed;
  i->vspeed = from->vspeed;
  i->bbox_left = from->bbox_left;
  i->bbox_top = from->bbox_top;
  i->bbox_right = from->bbox_right;
  i->bbox_bottom = from->bbox_bottom;
  i->object_index = from->object_index;
  i->objectClass = from->objectClass;
  if (addToLists && i->objectClass != nullptr) i->objectClass->AddInstance(i);
  std::copy(std::begin(from->alarm), std::end(from->alarm), std::begin(i->alarm));
  // With keepMap false, the variables the target held before are freed first and do not mix with
  // the copied ones.
  Instance_CopyVariables(i, const_cast<CInstance*>(from), false);
  // The whole flag word is taken over, including the destroyed and deactivated bits. A dirty box
  // copied this way still has to be reported as moved, hence the next line.
  i->instFlags = from->instFlags;
  if ((i->instFlags & kInstFlagBBoxDirty) != 0) i->MarkMoved();
  if (from->pathTimeline != nullptr) {
    // The target gets a state object of its own and the contents are assigned into it, so the two
    // instances do not share one pointer. A source without one leaves the target's state
    // untouched.
    if (i->pathTimeline == nullptr) i->pathTimeline = new PathTimelineState();
    *i->pathTimeline = *from->pathTimeline;
  }
  i->creationCode = from->creationCode;
  i->preCreateCode = from->preCreateCode;
  Skeleton_CopyInstanceSkeletons(i, from);
  i->layerId = from->layerId;
}

void Instance_CopyVariables(CInstance* i, CInstance* from, bool keepMap) {
  // A source without a member map returns before anything is freed, so the target keeps its own
  // variables.
  if (i == nullptr || from == nullptr || from->members == nullptr) return;
  if (!keepMap || i->members == nullptr) i->ThreadFreeMembers(nullptr, false);
  Object_CloneVariables(i, from, 0);
}

// ===========================================================================
// Activation
// ===========================================================================

void Instance_Activate(CInstance* i) {
  // Two flags are at work: kInstFlagDeactivated is the wanted state and changes at once, while
  // kInstFlagInDeactivatedList tells which list the instance is in now. It is queued when a move
  // between lists is needed.
  if ((i->instFlags & kInstFlagInDeactivatedList) != 0 && !Listed(g_activation, i)) g_activation.push_back(i);
  const bool was = (i->instFlags & kInstFlagDeactivated) != 0;
  if (was) i->MarkMoved();
  i->instFlags &= ~kInstFlagDeactivated;
  // Activating an active instance changes neither set, so the candidates are marked stale only on
  // a real change.
  if (was) g_activeStale = g_deactivatedStale = true;
}

void Instance_Deactivate(CInstance* i) {
  // If an instance is deactivated and activated again before the update, the second call adds no
  // entry and removes none: it stays queued once, with its flag back to active.
  if ((i->instFlags & kInstFlagInDeactivatedList) == 0 && !Listed(g_activation, i)) g_activation.push_back(i);
  const bool was = (i->instFlags & kInstFlagDeactivated) != 0;
  i->instFlags |= kInstFlagDeactivated;
  if (!was) g_activeStale = g_deactivatedStale = true;
}

// Sets the flag without queueing the instance, so this call alone does not make
// Objects_ApplyPendingChanges run an activation update.
void Instance_SetDeactivated(CInstance* i, bool deactivated) {
  const bool was = (i->instFlags & kInstFlagDeactivated) != 0;
  if (was && !deactivated) i->MarkMoved();
  SetFlag(i, kInstFlagDeactivated, deactivated);
  if (was != deactivated) g_activeStale = g_deactivatedStale = true;
}

const std::vector<CInstance*>& Instance_ActivationChanges() { return g_activation; }
bool Instance_ActiveCandidatesStale() { return g_activeStale; }
bool Instance_DeactivatedCandidatesStale() { return g_deactivatedStale; }
void Instance_ClearCandidatesStale() { g_activeStale = g_deactivatedStale = false; }
void Instance_MarkCandidatesStale() { g_activeStale = g_deactivatedStale = true; }
void Instance_ClearActivationChanges() { g_activation.clear(); }
void Instance_ClearChangedObjects() { g_changed.clear(); }

// ===========================================================================
// Pending changes
// ===========================================================================

void Instance_ForgetPending(CInstance* i) {
  // Needed for both lists, since one instance can have an object change and an activation change
  // pending together.
  Erase(g_changed, i);
  Erase(g_activation, i);
}

void Instance_Detach(CInstance* i) {
  Instance_ForgetPending(i);
  LayerMoveQueue_Remove(i);
  // The trees and pending lists hold the instance by address: it must leave
  // them before it is freed.
  if (const BuiltinVariableHooks& hooks = Variable_BuiltIn_Hooks(); hooks.removeFromCollisionTree != nullptr)
    hooks.removeFromCollisionTree(i);
  // With an uncommitted object change the instance is still in the old class's list, so it is
  // removed from there; objectClass already names the new class, whose list it has not joined.
  if (i->listedUnderClass != nullptr) {
    i->listedUnderClass->RemoveInstance(i);
    i->listedUnderClass = nullptr;
  } else if (i->objectClass != nullptr) {
    i->objectClass->RemoveInstance(i);
  }
  i->objectClass = nullptr;
  Skeleton_ReleaseInstanceSkeletons(i);
  // Freed without the sweep (game end, the collector): it must not stay linked
  // in any room, the current one or a persistent one waiting to be revisited.
  if (Room_UnlinkFromAnyRoom(i)) {
    // An instance marked destroyed was counted as waiting for the sweep. It has now left its room
    // without it, so the count drops by one, but not below zero.
    if ((i->instFlags & kInstFlagDestroyed) != 0 && g_deletedCount > 0) --g_deletedCount;
  }
}

// Takes the instance out of the pending lists, the collision tree and its class, but does not
// unlink it from the room, release its skeletons or adjust the deleted count; Instance_Detach does
// those too.
void Instance_DetachFromRoom(CInstance* i) {
  Instance_ForgetPending(i);
  LayerMoveQueue_Remove(i);
  const BuiltinVariableHooks& hooks = Variable_BuiltIn_Hooks();
  if (hooks.removeFromCollisionTree != nullptr) hooks.removeFromCollisionTree(i);
  if (i->listedUnderClass != nullptr) {
    i->listedUnderClass->RemoveInstance(i);
    // An instance already in the deactivated list is in no class list, so there is nothing to
    // remove and only the pointer is cleared.
    i->listedUnderClass = nullptr;
  } else if (i->objectClass != nullptr && (i->instFlags & kInstFlagInDeactivatedList) == 0) {
    i->objectClass->RemoveInstance(i);
  }
  i->objectClass = nullptr;
}

void Objects_ApplyPendingChanges() {
  CRoom* room = Room_CurrentRoom();
  // Object changes first, in change order (an instance changed twice commits
  // once), then activation: the activation update moves an instance into or
  // out of the lists of the class it has by then, so each instance ends in
  // each list at most once, and only while it is active.
  std::vector<CInstance*> changed;
  // The swap empties the shared list before the commits run, so a change recorded meanwhile waits
  // for the next call instead of altering the vector being looped over.
  changed.swap(g_changed);
  for (CInstance* i : changed) Instance_CommitObjectChange(i);
  if (!g_activation.empty()) {
    if (room != nullptr) room->UpdateActivation();
    // Cleared even when there is no room to update, so old entries do not carry over into the next
    // room.
    g_activation.clear();
  }
  if (g_LayerMoveQueue.count > 0) {
    // Copied out before the queue is cleared, since clearing resets the count; moves queued during
    // the depth updates are then kept for the next call.
    std::vector<CInstance*> moved(g_LayerMoveQueue.items, g_LayerMoveQueue.items + g_LayerMoveQueue.count);
    LayerMoveQueue_Clear();
    for (CInstance* i : moved) Layer_UpdateInstanceDepth(room, i);
  }
}

void Objects_ProcessPendingChanges() {
  Objects_ApplyPendingChanges();
  Layer_ProcessPendingRemovals();
  // Dead instances go last because the steps above still follow raw pointers from the pending
  // lists, and these must be valid until then.
  if (CRoom* room = Room_CurrentRoom()) room->RemoveDeadInstances(false);
}
