// A room's instance lists: creating instances into the room, moving them
// between the active and the deactivated list, taking them out, and the sweep
// of destroyed instances after each stage.
//
// Instances belong to the collector: taking one out of a room detaches and
// unroots it, and the collector frees it once nothing refers to it.
#include "core/gc.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "objects/event_dispatch.h"
#include "objects/instance_life.h"
#include "objects/object_class.h"
#include "rooms/room.h"

namespace {

// Above this many deletions in one sweep the collision trees are rebuilt once
// instead of being updated instance by instance.
constexpr int32_t kSweepRebuildThreshold = 250;

// Object flags that make an instance's class take part in collision pairs.
constexpr uint32_t kCollisionInterest = kObjFlagHasCollision | kObjFlagQueried;

// The answer is cached on the class. If the nearest interested ancestor is, say, two parents up,
// the class itself gets kObjFlagQueried, and the next instance of that class returns at the first
// test. Flags already on the class are kept, and a class without an interested ancestor is walked
// again for its next instance.
void MarkCollisionInterest(CInstance* instance) {
  CObjectClass* c = instance->objectClass;
  if (c == nullptr || (c->flags & kCollisionInterest) != 0) return;
  for (const CObjectClass* a = c->parent; a != nullptr; a = a->parent) {
    if ((a->flags & kCollisionInterest) != 0) {
      c->flags |= kObjFlagQueried;
      return;
    }
  }
}

// Frees an instance taken out of a list for good: its engine clean-up runs
// now (pending changes, class lists, id map, root) and the collector frees it.
void Discard(CInstance* instance) { instance->DetachForGameEnd(); }

// Whether the instance is linked in the list whose head field is `head`.
bool IsListedIn(CInstance* const& head, const CInstance* instance) { return instance->roomListHead == &head; }

// Either tree hook may be null; the sweep tests each one before calling it.
RoomCollisionHooks g_collisionHooks;

}  // namespace

void Room_SetCollisionHooks(const RoomCollisionHooks& hooks) { g_collisionHooks = hooks; }
const RoomCollisionHooks& Room_GetCollisionHooks() { return g_collisionHooks; }

// ===========================================================================
// List edits
// ===========================================================================

void CRoom::LinkActiveTail(CInstance* i) {
  // The address of the head field is stored, not the first instance. It stays right when the head
  // changes, and it identifies both the room and the list, which is what Holds and IsListedIn
  // compare. A room must therefore stay at one address while instances are linked in it.
  i->roomListHead = &firstActive;
  i->roomNext = nullptr;
  i->roomPrevious = lastActive;
  // An empty list has a null tail, so the new instance becomes the head as well. Head and tail are
  // thus both null or both set.
  if (lastActive != nullptr) lastActive->roomNext = i; else firstActive = i;
  lastActive = i;
  ++instanceCount;
}

// The instance must not be linked anywhere: its old links are overwritten without telling its
// former neighbours.
void CRoom::LinkActiveHead(CInstance* i) {
  i->roomListHead = &firstActive;
  i->roomPrevious = nullptr;
  i->roomNext = firstActive;
  if (firstActive != nullptr) firstActive->roomPrevious = i; else lastActive = i;
  firstActive = i;
  ++instanceCount;
}

// The instance flags are left alone here, so the caller has to keep kInstFlagInDeactivatedList in
// step with the list.
void CRoom::LinkDeactivatedTail(CInstance* i) {
  i->roomListHead = &firstDeactivated;
  i->roomNext = nullptr;
  i->roomPrevious = lastDeactivated;
  if (lastDeactivated != nullptr) lastDeactivated->roomNext = i; else firstDeactivated = i;
  lastDeactivated = i;
  ++deactivatedCount;
}

void CRoom::LinkDeactivatedHead(CInstance* i) {
  i->roomListHead = &firstDeactivated;
  i->roomPrevious = nullptr;
  i->roomNext = firstDeactivated;
  if (firstDeactivated != nullptr) firstDeactivated->roomPrevious = i; else lastDeactivated = i;
  firstDeactivated = i;
  ++deactivatedCount;
}

// The caller must name the list the instance is really in. A wrong choice lowers the wrong count
// and, at either end of a list, overwrites the wrong head or tail. Taking A out of A, B, C makes B
// the head and clears B's previous link.
void CRoom::UnlinkInstance(CInstance* i, bool deactivatedList) {
  CInstance*& head = deactivatedList ? firstDeactivated : firstActive;
  CInstance*& tail = deactivatedList ? lastDeactivated : lastActive;
  int32_t& count = deactivatedList ? deactivatedCount : instanceCount;
  if (i->roomPrevious != nullptr) i->roomPrevious->roomNext = i->roomNext; else head = i->roomNext;
  if (i->roomNext != nullptr) i->roomNext->roomPrevious = i->roomPrevious; else tail = i->roomPrevious;
  // With the links cleared, a loop that unlinks while walking has to read roomNext beforehand.
  i->roomNext = i->roomPrevious = nullptr;
  i->roomListHead = nullptr;
  --count;
}

// Compares addresses instead of walking the lists, so the cost does not grow with the number of
// instances.
bool CRoom::Holds(const CInstance* i) const {
  return i != nullptr && (IsListedIn(firstActive, i) || IsListedIn(firstDeactivated, i));
}

// ===========================================================================
// Creation
// ===========================================================================

namespace {

// Steps shared by the three creators once the instance exists: root, active
// list, id map, layer, collision interest, collision tree.
void Enter(CRoom* room, CInstance* i, CLayer* layer) {
  GC_AddRoot(i);
  room->LinkActiveTail(i);
  InstanceMap_Add(i);
  // Without a layer the place is found by depth, so a creator that wants a particular depth has to
  // set it before calling Enter.
  if (layer != nullptr) Layer_AddInstance(room, layer, i, 0);
  else Layer_AddInstanceByDepth(room, i);
  MarkCollisionInterest(i);
  i->MarkMoved();
}

CInstance* NewInstance(float x, float y, int32_t objectIndex) {
  // The new id is stored before the constructor runs: with a last id of 500 this instance gets
  // 501, and a creation nested inside the constructor would get 502.
  const int32_t id = Instance_LastId() + 1;
  Instance_SetLastId(id);
  return new CInstance(x, y, id, objectIndex, true);
}

}  // namespace

CInstance* CRoom::CreateInstance(float x, float y, int32_t objectIndex) {
  CInstance* i = NewInstance(x, y, objectIndex);
  Enter(this, i, nullptr);
  return i;
}

CInstance* CRoom::CreateInstanceAtDepth(float x, float y, float depth, int32_t objectIndex) {
  CInstance* i = NewInstance(x, y, objectIndex);
  i->depth = depth;
  Enter(this, i, nullptr);
  return i;
}

CInstance* CRoom::CreateInstanceOnLayer(float x, float y, CLayer* layer, int32_t objectIndex) {
  // Returns before an id is taken, so a failed call leaves the id counter as it was.
  if (layer == nullptr) return nullptr;
  CInstance* i = NewInstance(x, y, objectIndex);
  i->depth = static_cast<float>(layer->depth);
  Enter(this, i, layer);
  return i;
}

// Takes an instance that already exists and keeps its id. It must be out of any room list first.
// It joins the active list even if flagged deactivated; the next UpdateActivation then moves it.
void CRoom::InsertInstance(CInstance* i) {
  if (i == nullptr) return;
  Enter(this, i, nullptr);
}

// ===========================================================================
// Removal
// ===========================================================================

void CRoom::RemoveInstance(CInstance* i, bool release, bool removeElement, bool check) {
  if (i == nullptr) return;
  // Releasing implies removing the layer element. With both arguments false the element stays on
  // its layer.
  if (release || removeElement) RemoveInstanceFromLayer(i);
  InstanceMap_Remove(i);
  Instance_DetachFromRoom(i);
  if (release) GC_RemoveRoot(i);
  const bool deactivated = (i->instFlags & kInstFlagDeactivated) != 0;
  // With check set, an instance that is not linked in the chosen list is not unlinked, which would
  // otherwise lower the count for something the list does not hold. The layer, id map and root
  // steps have already run by then.
  if (check && !IsListedIn(deactivated ? firstDeactivated : firstActive, i)) return;
  UnlinkInstance(i, deactivated);
}

void CRoom::RemoveInstanceKeepObject(CInstance* i, bool removeElement) {
  if (i == nullptr) return;
  // Saved before the removal and put back after it, so the instance leaves with its class pointer
  // unchanged.
  CObjectClass* keep = i->objectClass;
  // Release is false, so the root stays and the instance outlives the removal. An instance with
  // kInstFlagCollisionSpace1 keeps its layer element even when removeElement is set.
  RemoveInstance(i, false, removeElement && (i->instFlags & kInstFlagCollisionSpace1) == 0, true);
  i->objectClass = keep;
}

// Undoes the list link and the root and nothing more; the layer element and id map entry stay.
// Unlinking clears roomListHead, so at most one of the two branches runs.
void CRoom::ForgetInstance(CInstance* i) {
  if (i == nullptr) return;
  if (IsListedIn(firstDeactivated, i)) {
    UnlinkInstance(i, true);
    GC_RemoveRoot(i);
  }
  if (IsListedIn(firstActive, i)) {
    UnlinkInstance(i, false);
    GC_RemoveRoot(i);
  }
}

void CRoom::ClearActive(bool keepUI) {
  CInstance* i = firstActive;
  while (i != nullptr) {
    CInstance* next = i->roomNext;
    if (!keepUI || (i->instFlags & kInstFlagCollisionSpace1) == 0) {
      RemoveInstanceFromLayer(i);
      InstanceMap_Remove(i);
      UnlinkInstance(i, false);
      Discard(i);
    }
    i = next;
  }
}

void CRoom::ClearDeactivated(bool keepUI) {
  CInstance* i = firstDeactivated;
  while (i != nullptr) {
    CInstance* next = i->roomNext;
    if (!keepUI || (i->instFlags & kInstFlagCollisionSpace1) == 0) {
      RemoveInstanceFromLayer(i);
      InstanceMap_Remove(i);
      // The list is named by the walk, not read from the instance's flag, which may have changed
      // since the last UpdateActivation.
      UnlinkInstance(i, true);
      Discard(i);
    }
    i = next;
  }
}

void CRoom::RemoveManagedInstances() {
  CInstance* i = firstActive;
  while (i != nullptr) {
    CInstance* next = i->roomNext;
    if ((i->instFlags & kInstFlagManaged) != 0) {
      i->instFlags &= ~kInstFlagPersistent;
      RemoveInstanceFromLayer(i);
      InstanceMap_Remove(i);
      UnlinkInstance(i, false);
      Discard(i);
    }
    i = next;
  }
}

// ===========================================================================
// The sweep
// ===========================================================================

void CRoom::RemoveDeadInstances(bool finishAll) {
  const InstanceRollbackHooks& rollback = Instance_GetRollbackHooks();
  const int64_t frame = rollback.currentFrame != nullptr ? rollback.currentFrame() : 0;
  // Deferred destroys run when destroyFrame is below this value. At frame 120 with frame 115
  // confirmed, a normal sweep takes those up to 114, while finishAll gives 121 and so includes
  // frame 120 itself. Without hooks the value is 0, or 1 with finishAll.
  const int64_t reference = finishAll ? frame + 1
                            : rollback.confirmedFrame != nullptr ? rollback.confirmedFrame()
                                                                 : frame;
  if (Instance_DeferredDestroyCount() > 0) {
    // The loop reads roomNext after the events have run, so an instance destroyed here has to stay
    // linked until the passes below take it out.
    for (CInstance* i = firstActive; i != nullptr; i = i->roomNext) {
      if ((i->instFlags & kInstFlagDestroyDeferred) == 0 || i->destroyFrame >= reference) continue;
      i->instFlags &= ~kInstFlagDestroyDeferred;
      if ((i->instFlags & kInstFlagDeferredRunsDestroy) != 0) {
        Instance_DestroyOne(i);
      } else {
        Event_Perform(i, i, kEventCleanUp, 0);
        Instance_FlagDeleted(i);
      }
      Instance_SetDeferredDestroyCount(Instance_DeferredDestroyCount() - 1);
    }
  }

  // Counted after the deferred destroys, which can add deletions. Exactly 250 still updates one by
  // one; 251 rebuilds.
  const bool rebuild = Instance_DeletedCount() > kSweepRebuildThreshold;
  const RoomCollisionHooks& trees = Room_GetCollisionHooks();
  if (rebuild && trees.discardTrees != nullptr) trees.discardTrees();

  // The active list goes first, and the deactivated list is walked only if deletions are still
  // outstanding.
  for (int pass = 0; pass < 2 && Instance_DeletedCount() > 0; ++pass) {
    const bool deactivatedList = pass == 1;
    CInstance* i = deactivatedList ? firstDeactivated : firstActive;
    while (i != nullptr) {
      CInstance* next = i->roomNext;
      if ((i->instFlags & kInstFlagDestroyed) != 0) {
        RemoveInstanceFromLayer(i);
        InstanceMap_Remove(i);
        UnlinkInstance(i, deactivatedList);
        Instance_SetDeletedCount(Instance_DeletedCount() - 1);
        Discard(i);
      }
      i = next;
    }
  }
  if (rebuild && trees.rebuildTrees != nullptr) trees.rebuildTrees(this);
  // Drops any remainder that matched no instance in this room's lists, so that it does not make
  // the next sweep walk them again.
  Instance_SetDeletedCount(0);
}

// ===========================================================================
// Activation
// ===========================================================================

void CRoom::UpdateActivation() {
  // kInstFlagDeactivated is the request and the list follows it here. An instance moved to the
  // active list by this loop has the flag clear, so the second loop leaves it there. Appending at
  // the tail puts it behind those already active.
  CInstance* i = firstDeactivated;
  while (i != nullptr) {
    CInstance* next = i->roomNext;
    if ((i->instFlags & kInstFlagDeactivated) == 0) {
      UnlinkInstance(i, true);
      LinkActiveTail(i);
      i->instFlags &= ~kInstFlagInDeactivatedList;
      if (i->objectClass != nullptr) i->objectClass->AddInstance(i);
      Layer_ResortInstanceElement(this, i);
    }
    i = next;
  }
  i = firstActive;
  while (i != nullptr) {
    CInstance* next = i->roomNext;
    if ((i->instFlags & kInstFlagDeactivated) != 0) {
      UnlinkInstance(i, false);
      LinkDeactivatedTail(i);
      // The class's own list follows activation too: a deactivated instance leaves it and is added
      // again on return.
      if (i->objectClass != nullptr) i->objectClass->RemoveInstance(i);
      i->instFlags |= kInstFlagInDeactivatedList;
      Layer_ResortInstanceElement(this, i);
    }
    i = next;
  }
}

void CRoom::RunPersistentCleanUp() {
  for (CInstance* i = firstActive; i != nullptr; i = i->roomNext) {
    if ((i->instFlags & kInstFlagPersistent) != 0) Event_Perform(i, i, kEventCleanUp, 0);
  }
}
