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
#include "objects/event_dispatch.h"
#include "objects/instance_motion.h"
#include "objects/object_class.h"

namespace {

int32_t g_lastId = 100000;
int32_t g_deletedCount = 0;
int32_t g_deferredCount = 0;
std::vector<CInstance*> g_changed;      // changed-object list, in change order
std::vector<CInstance*> g_activation;   // activation-change set, in change order
bool g_activeStale = false;
bool g_deactivatedStale = false;
InstanceRollbackHooks g_rollback;

void SetFlag(CInstance* i, uint32_t flag, bool on) {
  if (on) i->instFlags |= flag; else i->instFlags &= ~flag;
}

void Erase(std::vector<CInstance*>& list, CInstance* i) {
  list.erase(std::remove(list.begin(), list.end(), i), list.end());
}

bool Listed(const std::vector<CInstance*>& list, const CInstance* i) {
  return std::find(list.begin(), list.end(), i) != list.end();
}

void MarkStaleFor(const CInstance* i) {
  if ((i->instFlags & kInstFlagDeactivated) != 0) g_deactivatedStale = true; else g_activeStale = true;
}

void FlagDeleted(CInstance* i) {
  i->instFlags |= kInstFlagDestroyed;
  ++g_deletedCount;
  MarkStaleFor(i);
}

// Solid, collision tree, visible and persistent from the class.
void TakeClassFlags(CInstance* i, const CObjectClass* c) {
  if ((c->flags & kObjFlagSolid) != 0) {
    i->instFlags |= kInstFlagSolid | kInstFlagBBoxDirty;
    i->MarkMoved();
  } else {
    i->instFlags &= ~kInstFlagSolid;
    const BuiltinVariableHooks& hooks = Variable_BuiltIn_Hooks();
    const bool keep = (c->flags & (kObjFlagHasCollision | kObjFlagQueried)) != 0 ||
                      (hooks.collisionTreeKeeps != nullptr && hooks.collisionTreeKeeps(i));
    if (!keep && hooks.removeFromCollisionTree != nullptr) hooks.removeFromCollisionTree(i);
  }
  SetFlag(i, kInstFlagVisible, (c->flags & kObjFlagVisible) != 0);
  SetFlag(i, kInstFlagPersistent, (c->flags & kObjFlagPersistent) != 0);
}

}  // namespace

void Instance_SetLastId(int32_t id) { g_lastId = id; }
int32_t Instance_LastId() { return g_lastId; }
int32_t Instance_DeletedCount() { return g_deletedCount; }
int32_t Instance_DeferredDestroyCount() { return g_deferredCount; }
void Instance_SetRollbackHooks(const InstanceRollbackHooks& hooks) { g_rollback = hooks; }

// ===========================================================================
// Room list (until the rooms subsystem keeps its own)
// ===========================================================================

void Instance_AddToRoom(CInstance* instance) {
  RoomState* room = Room_Current();
  if (room == nullptr) return;
  CInstance** link = &room->firstActive;
  CInstance* previous = nullptr;
  while (*link != nullptr) {
    previous = *link;
    link = &(*link)->roomNext;
  }
  *link = instance;
  instance->roomPrevious = previous;
  instance->roomNext = nullptr;
  ++room->instanceCount;
}

void Instance_RemoveFromRoom(CInstance* instance) {
  RoomState* room = Room_Current();
  if (room == nullptr) return;
  bool listed = room->firstActive == instance || instance->roomPrevious != nullptr;
  if (!listed) return;
  if (instance->roomPrevious != nullptr) instance->roomPrevious->roomNext = instance->roomNext;
  else room->firstActive = instance->roomNext;
  if (instance->roomNext != nullptr) instance->roomNext->roomPrevious = instance->roomPrevious;
  instance->roomNext = instance->roomPrevious = nullptr;
  --room->instanceCount;
}

// ===========================================================================
// Creation
// ===========================================================================

CInstance* Instance_CreateDepth(int32_t objectIndex, float x, float y, float depth, QZObjectBase* owner,
                                QZObjectBase* variables) {
  if (Room_Current() == nullptr) return nullptr;
  if (!Object_Exists(objectIndex)) {
    Error_Raise("Creating instance for non-existing object: %d", objectIndex);
    return nullptr;
  }
  auto* instance = new CInstance(x, y, ++g_lastId, objectIndex, true);
  instance->depth = depth;
  InstanceMap_Add(instance);
  GC_AddRoot(instance);
  Instance_AddToRoom(instance);
  if (owner != nullptr) {
    instance->instFlags |= kInstFlagCreatedBySequence | kInstFlagInSequence | kInstFlagSequenceOwned;
    // The sequence records the instance it drives; the collector learns the link.
    GC_WriteBarrier(instance, owner);
  }
  Event_Perform(instance, instance, kEventPreCreate, 0);
  if (variables != nullptr) Object_CloneVariables(instance, variables, 0);
  instance->instFlags |= kInstFlagActive;
  Event_Perform(instance, instance, kEventCreate, 0);
  return instance;
}

// ===========================================================================
// Destruction
// ===========================================================================

void Instance_DestroyOne(CInstance* i) {
  if (i == nullptr || reinterpret_cast<QZObjectBase*>(i)->kind != kObjKindInstance) {
    Error_Raise("not an instance");
    return;
  }
  if ((i->instFlags & kInstFlagBeingDestroyed) != 0) return;
  i->instFlags |= kInstFlagBeingDestroyed;
  Event_Perform(i, i, kEventDestroy, 0);
  Event_Perform(i, i, kEventCleanUp, 0);
  FlagDeleted(i);
}

namespace {

void DestroyListed(CInstance* i, bool runEvents, bool immediate) {
  if (i->objectClass != nullptr && (i->objectClass->flags & kObjFlagManaged) != 0 &&
      g_rollback.managedLocked != nullptr && g_rollback.managedLocked()) {
    Error_Raise("Unable to destroy managed object during draw or destroy event and before the rollback start event.");
  }
  if ((i->instFlags & (kInstFlagDestroyed | kInstFlagDeactivated)) != 0) return;
  const bool rollback = g_rollback.rollbackActive != nullptr && g_rollback.rollbackActive();
  if (!immediate && (i->instFlags & kInstFlagManaged) != 0 && rollback) {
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
  Event_Perform(i, i, kEventCleanUp, 0);
  FlagDeleted(i);
}

}  // namespace

void Instance_Destroy(CInstance* self, CInstance* other, int32_t target, bool runEvents, bool immediate) {
  // Collect first: destroy events may create instances that must not be visited.
  std::vector<int32_t> ids;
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
    ids.push_back(target);
  }
  for (int32_t id : ids) {
    CInstance* i = Instance_FindById(id);
    if (i == nullptr || (i->instFlags & kInstFlagsGone) != 0) continue;
    DestroyListed(i, runEvents, immediate);
  }
}

// ===========================================================================
// Object change
// ===========================================================================

void Instance_SetObjectIndex(CInstance* i, int32_t objectIndex, bool addToLists) {
  i->object_index = objectIndex < 0 ? 0 : objectIndex;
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

void Instance_ChangeObject(CInstance* i, int32_t objectIndex) {
  if (!Listed(g_changed, i)) g_changed.push_back(i);
  i->instFlags |= kInstFlagObjectChanged;
  if (i->listedUnderClass == nullptr) i->listedUnderClass = i->objectClass;
  i->object_index = objectIndex;
  CObjectClass* c = Object_Lookup(objectIndex);
  i->objectClass = c;
  if (c == nullptr) return;
  i->mask_index = c->maskIndex;
  TakeClassFlags(i, c);
  Instance_SetSpriteIndex(i, c->spriteIndex);
  i->instFlags |= kInstFlagBBoxDirty;
  i->MarkMoved();
}

void Instance_CommitObjectChange(CInstance* i) {
  if (i->listedUnderClass != nullptr) i->listedUnderClass->RemoveInstance(i);
  i->listedUnderClass = nullptr;
  if (i->objectClass != nullptr) i->objectClass->AddInstance(i);
  i->instFlags &= ~kInstFlagObjectChanged;
}

const std::vector<CInstance*>& Instance_ChangedObjects() { return g_changed; }

void Instance_Change(CInstance* i, int32_t objectIndex, bool runEvents) {
  if (!Object_Exists(objectIndex)) {
    Error_Raise("Asking to change into non-existing object: %d", objectIndex);
    return;
  }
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
  if ((i->instFlags & kInstFlagBeingDestroyed) == 0) {
    Event_Perform(i, i, kEventDestroy, 0);
    Event_Perform(i, i, kEventCleanUp, 0);
  }
  Instance_ChangeObject(i, objectIndex);
  Event_Perform(i, i, kEventPreCreate, 0);
  Event_Perform(i, i, kEventCreate, 0);
}

// ===========================================================================
// Activation
// ===========================================================================

void Instance_Activate(CInstance* i) {
  if ((i->instFlags & kInstFlagInDeactivatedList) != 0 && !Listed(g_activation, i)) g_activation.push_back(i);
  const bool was = (i->instFlags & kInstFlagDeactivated) != 0;
  if (was) i->MarkMoved();
  i->instFlags &= ~kInstFlagDeactivated;
  if (was) g_activeStale = g_deactivatedStale = true;
}

void Instance_Deactivate(CInstance* i) {
  if ((i->instFlags & kInstFlagInDeactivatedList) == 0 && !Listed(g_activation, i)) g_activation.push_back(i);
  const bool was = (i->instFlags & kInstFlagDeactivated) != 0;
  i->instFlags |= kInstFlagDeactivated;
  if (!was) g_activeStale = g_deactivatedStale = true;
}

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

// ===========================================================================
// Pending changes
// ===========================================================================

void Instance_ForgetPending(CInstance* i) {
  Erase(g_changed, i);
  Erase(g_activation, i);
}

void Instance_Detach(CInstance* i) {
  Instance_ForgetPending(i);
  LayerMoveQueue_Remove(i);
  if (i->listedUnderClass != nullptr) {
    i->listedUnderClass->RemoveInstance(i);
    i->listedUnderClass = nullptr;
  } else if (i->objectClass != nullptr) {
    i->objectClass->RemoveInstance(i);
  }
  i->objectClass = nullptr;
  // Freed without the sweep (game end, the collector): it must not stay linked.
  RoomState* room = Room_Current();
  if (room != nullptr && (room->firstActive == i || i->roomPrevious != nullptr)) {
    if ((i->instFlags & kInstFlagDestroyed) != 0 && g_deletedCount > 0) --g_deletedCount;
    Instance_RemoveFromRoom(i);
  }
}

void Objects_ProcessPendingChanges() {
  // Commit in change order; an instance changed twice commits once.
  std::vector<CInstance*> changed;
  changed.swap(g_changed);
  for (CInstance* i : changed) Instance_CommitObjectChange(i);

  // The room keeps one active list until the rooms subsystem holds a
  // deactivated one: the set only records which instances moved.
  for (CInstance* i : g_activation) SetFlag(i, kInstFlagInDeactivatedList, (i->instFlags & kInstFlagDeactivated) != 0);
  g_activation.clear();

  // Sweep: destroyed instances leave the room, the id map and the roots; the
  // collector frees each once nothing refers to it.
  RoomState* room = Room_Current();
  if (room == nullptr) return;
  CInstance* i = room->firstActive;
  while (i != nullptr) {
    CInstance* next = i->roomNext;
    if ((i->instFlags & kInstFlagDestroyed) != 0) {
      Instance_RemoveFromRoom(i);
      --g_deletedCount;
      i->DetachForGameEnd();
    }
    i = next;
  }
}
