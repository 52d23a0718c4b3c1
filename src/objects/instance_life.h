// The life of an instance: creation (PreCreate, the given variables, Create),
// destruction (Destroy and Clean Up, deferred under a rollback session), object
// change through the changed-object list, activation and deactivation, and the
// pending-change step that applies object changes and drops destroyed instances
// from the room after each stage.
//
// It also owns the instance's link to its class (the constructor's
// SetObjectIndex seam and the detach seam of core/instance.h). Until the rooms
// subsystem keeps its own instance lists, new instances are appended to the
// current room's active list (RoomState::firstActive) and created on no layer.
//
// Callers: the instance built-ins, the rooms, the main loop (the pending-change
// step), the save-game loader. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

class CInstance;
class QZObjectBase;

// ---- runner-wide values ----
// The last instance id given out; a new instance takes last + 1. The loader
// sets it from the header.
void Instance_SetLastId(int32_t id);
int32_t Instance_LastId();
// Instances flagged deleted and not yet swept.
int32_t Instance_DeletedCount();
int32_t Instance_DeferredDestroyCount();

// Rollback session seams (null: no session runs, so no destroy is deferred).
struct InstanceRollbackHooks {
  bool (*rollbackActive)() = nullptr;        // Run_IsRollbackActive
  int64_t (*currentFrame)() = nullptr;       // Run_GetCurrentFrame
  bool (*managedLocked)() = nullptr;         // managed objects may not be destroyed now
};
void Instance_SetRollbackHooks(const InstanceRollbackHooks& hooks);

// ---- creation ----
// Null without a current room, or (with the error raised) for an object that
// does not exist. `owner` is a sequence instance that drives it, or null;
// `variables` a struct whose members the instance receives before Create.
CInstance* Instance_CreateDepth(int32_t objectIndex, float x, float y, float depth, QZObjectBase* owner,
                                QZObjectBase* variables);

// ---- destruction ----
// CInstance::Destroy: Destroy, then Clean Up, then flagged deleted; once.
void Instance_DestroyOne(CInstance* instance);
// instance_destroy over a target (self -1, other -2, all -3, an object index or
// an instance id): each live instance it selects.
void Instance_Destroy(CInstance* self, CInstance* other, int32_t target, bool runEvents, bool immediate);

// ---- object change ----
// instance_change: with events, Destroy and Clean Up of the old object, then
// PreCreate and Create of the new one.
void Instance_Change(CInstance* instance, int32_t objectIndex, bool runEvents);
// Sets the new object now; the instance stays listed under its previous class
// until Instance_CommitObjectChange.
void Instance_ChangeObject(CInstance* instance, int32_t objectIndex);
void Instance_CommitObjectChange(CInstance* instance);
// The constructor's seam: object fields from the class, joining its lists.
void Instance_SetObjectIndex(CInstance* instance, int32_t objectIndex, bool addToLists);
// The instances on the changed-object list, in the order they changed.
const std::vector<CInstance*>& Instance_ChangedObjects();

// ---- activation ----
void Instance_Activate(CInstance* instance);
void Instance_Deactivate(CInstance* instance);
void Instance_SetDeactivated(CInstance* instance, bool deactivated);
const std::vector<CInstance*>& Instance_ActivationChanges();
// The cached candidate lists of the activation built-ins are stale.
bool Instance_ActiveCandidatesStale();
bool Instance_DeactivatedCandidatesStale();
void Instance_ClearCandidatesStale();

// ---- pending changes ----
// After each stage: commits object changes, empties the activation-change set
// and takes deleted instances out of the current room and the id map (the
// collector frees them once nothing refers to them).
void Objects_ProcessPendingChanges();
// Drops the instance from the changed-object list and the activation set.
void Instance_ForgetPending(CInstance* instance);
// The detach seam: pending changes, class lists, layer-move queue.
void Instance_Detach(CInstance* instance);
// Appends to the current room's active list (until the rooms own creation).
void Instance_AddToRoom(CInstance* instance);
void Instance_RemoveFromRoom(CInstance* instance);
