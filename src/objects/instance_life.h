// The life of an instance: creation (PreCreate, the given variables, Create),
// destruction (Destroy and Clean Up, deferred under a rollback session), object
// change through the changed-object list, activation and deactivation, and the
// pending-change step that applies object changes and drops destroyed instances
// from the room after each stage.
//
// It also owns the instance's link to its class (the constructor's
// SetObjectIndex seam and the detach seam of core/instance.h). New instances
// enter the current room through the room's creators (rooms/room.h), which put
// them in its lists and on a layer.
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
  int64_t (*confirmedFrame)() = nullptr;     // rollback_confirmed_frame; null: the current frame
};
void Instance_SetRollbackHooks(const InstanceRollbackHooks& hooks);
const InstanceRollbackHooks& Instance_GetRollbackHooks();
// The sweep's bookkeeping (rooms): flags one instance deleted and counts it;
// the counts are set back as the sweep goes.
void Instance_FlagDeleted(CInstance* instance);
void Instance_SetDeletedCount(int32_t count);
void Instance_SetDeferredDestroyCount(int32_t count);

// The precise point test of the collision module (true when the instance's
// shape holds the point). Without it no instance is found at a point.
using InstancePointTest = bool (*)(CInstance* instance, float x, float y);
void Instance_SetPointTest(InstancePointTest test);

// ---- creation ----
// Null without a current room, or (with the error raised) for an object that
// does not exist. `owner` is a sequence instance that drives it, or null;
// `variables` a struct whose members the instance receives before Create.
CInstance* Instance_CreateDepth(int32_t objectIndex, float x, float y, float depth, QZObjectBase* owner,
                                QZObjectBase* variables);

// instance_create_layer by layer id or name: null, with the error raised, when
// the layer is not in the current room. The variables and Create run only when
// PreCreate was allowed to run (not while a room change is pending for a
// non-persistent instance).
CInstance* Instance_CreateLayer(int32_t objectIndex, float x, float y, int32_t layerId, QZObjectBase* owner,
                                QZObjectBase* variables);
CInstance* Instance_CreateLayerNamed(int32_t objectIndex, float x, float y, const char* layerName,
                                     QZObjectBase* owner, QZObjectBase* variables);

// ---- destruction ----
// CInstance::Destroy: Destroy, then Clean Up, then flagged deleted; once.
void Instance_DestroyOne(CInstance* instance);
// instance_destroy over a target (self -1, other -2, all -3, an object index or
// an instance id): each live instance it selects.
void Instance_Destroy(CInstance* self, CInstance* other, int32_t target, bool runEvents, bool immediate);

// position_destroy: every active instance whose shape holds the point.
void Instance_DestroyAt(float x, float y);

// ---- object change ----
// instance_change: with events, Destroy and Clean Up of the old object, then
// PreCreate and Create of the new one.
void Instance_Change(CInstance* instance, int32_t objectIndex, bool runEvents);
// Sets the new object now; the instance stays listed under its previous class
// until Instance_CommitObjectChange.
void Instance_ChangeObject(CInstance* instance, int32_t objectIndex);
// Run by Instance_ChangeObject once the instance has its new object: the
// physics module drops the old body and makes the new object's (null: none).
void Instance_SetObjectChangedHook(void (*hook)(CInstance* instance));
void Instance_CommitObjectChange(CInstance* instance);
// The constructor's seam: object fields from the class, joining its lists.
void Instance_SetObjectIndex(CInstance* instance, int32_t objectIndex, bool addToLists);
// position_change: Instance_Change on every active instance at the point.
void Instance_ChangeAt(float x, float y, int32_t objectIndex, bool runEvents);
// The instances on the changed-object list, in the order they changed.
const std::vector<CInstance*>& Instance_ChangedObjects();

// ---- copying ----
// CInstance::AssignFrom: id, image, motion, box, object (joining its lists when
// asked), alarms, variables, flags, path and time line, codes and layer id.
void Instance_AssignFrom(CInstance* instance, const CInstance* source, bool addToLists);
// Deep copies the source's variables; a fresh member map unless keepMap and
// the instance has one.
void Instance_CopyVariables(CInstance* instance, CInstance* source, bool keepMap);

// ---- activation ----
void Instance_Activate(CInstance* instance);
void Instance_Deactivate(CInstance* instance);
void Instance_SetDeactivated(CInstance* instance, bool deactivated);
const std::vector<CInstance*>& Instance_ActivationChanges();
// The cached candidate lists of the activation built-ins are stale.
bool Instance_ActiveCandidatesStale();
bool Instance_DeactivatedCandidatesStale();
void Instance_ClearCandidatesStale();
// Both candidate lists are stale (the room's instance set changed).
void Instance_MarkCandidatesStale();
// Empties the activation-change set / the changed-object list without
// applying them.
void Instance_ClearActivationChanges();
void Instance_ClearChangedObjects();

// ---- pending changes ----
// The object changes, then the room's activation update when the activation
// set is not empty, then the depth changes (instances follow with their
// layers).
void Objects_ApplyPendingChanges();
// Objects_ApplyPendingChanges, then the current room's sweep of destroyed
// instances (the collector frees them once nothing refers to them).
void Objects_ProcessPendingChanges();
// Drops the instance from the changed-object list and the activation set.
void Instance_ForgetPending(CInstance* instance);
// The detach seam: pending changes, class lists, layer-move queue, the
// current room's lists.
void Instance_Detach(CInstance* instance);
// CInstance::DetachFromRoom: pending changes, collision tree, class lists; the
// instance stays alive (a room keeps it elsewhere or carries it on).
void Instance_DetachFromRoom(CInstance* instance);
