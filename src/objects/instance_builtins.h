// Instance iteration and the instance built-ins of the game module.
//
// WithIterator turns a script target (self -1, other -2, all -3, global -5, an
// object index or an instance id) into a sequence of objects. An object
// target runs through its class's all-instances list, then the instances that
// changed into it this frame, then those activated this frame but still held
// in the deactivated list, then (when asked) the deactivated list itself, so
// that a change or activation made earlier in the same stage is seen at once.
// The iterator filters nothing but class membership: callers skip destroyed
// and deactivated instances themselves.
//
// The built-ins create, find, count, destroy, change, copy, deactivate and
// activate instances; the game module registers them (game_builtins.h).
// Callers: the built-in table, the game module. Main thread only.
#pragma once

#include <cstdint>

#include "objects/object_class.h"

class CInstance;
class QZObjectBase;
struct RValue;

// Iteration states, in the order an object target runs through them.
constexpr int32_t kWithStateSingle = -1;      // one object, then nothing
constexpr int32_t kWithStateAll = -2;         // the room's active list
constexpr int32_t kWithStateClass = 0;        // the class's all-instances list
constexpr int32_t kWithStateChanged = 1;      // the changed-object list
constexpr int32_t kWithStateActivation = 2;   // the activation-change set
constexpr int32_t kWithStateDeactivated = 3;  // the room's deactivated list
constexpr int32_t kWithStateDone = 4;

struct WithIterator {
  int32_t target = -4;
  int32_t state = kWithStateDone;
  size_t position = 0;                       // index in the changed list or the activation set
  InstanceList::Node* node = nullptr;        // the class list node (state 0)
  CObjectClass* objectClass = nullptr;       // the class of an object target; its list is held while walked
  QZObjectBase* single = nullptr;            // the single object; cleared by Next
  CInstance* roomNode = nullptr;             // the room list entry (all, deactivated)
  bool includeDeactivated = false;

  WithIterator() = default;
  ~WithIterator();
  WithIterator(const WithIterator&) = delete;
  WithIterator& operator=(const WithIterator&) = delete;

  void Begin(int32_t target, CInstance* self, CInstance* other, bool includeDeactivated);
  // The current object (an instance, or the global struct for -5), skipping
  // entries that do not qualify; null when iteration is over.
  QZObjectBase* Current();
  void Next();
};

// The instance's flags, or 0 for an object that is not an instance.
uint32_t WithIterator_Flags(QZObjectBase* object);
// The object as an instance; null for the global struct and other objects.
CInstance* WithIterator_Instance(QZObjectBase* object);

// instance_number's count for a target that is not self or other.
int32_t Instance_Count(int32_t target);

// The collision space an instance belongs to: 0 room, 1 UI over the view, 2 UI
// in GUI space. Space 3 names all of them.
int32_t Instance_GetCollisionSpace(const CInstance* instance);
bool Instance_InCollisionSpace(const CInstance* instance, int32_t space);

// ---- built-in routines ----
#define INSTANCE_BUILTIN(name) void name(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
INSTANCE_BUILTIN(F_InstanceFind);
INSTANCE_BUILTIN(F_InstanceExists);
INSTANCE_BUILTIN(F_InstanceNumber);
INSTANCE_BUILTIN(F_InstanceNearest);
INSTANCE_BUILTIN(F_InstanceFurthest);
INSTANCE_BUILTIN(F_InstanceCreateDepth);
INSTANCE_BUILTIN(F_InstanceCreateLayer);
INSTANCE_BUILTIN(F_InstanceCopy);
INSTANCE_BUILTIN(F_InstanceChange);
INSTANCE_BUILTIN(F_InstanceDestroy);
INSTANCE_BUILTIN(F_InstanceIdGet);
INSTANCE_BUILTIN(F_InstanceDeactivateAll);
INSTANCE_BUILTIN(F_InstanceDeactivateObject);
INSTANCE_BUILTIN(F_InstanceDeactivateRegion);
INSTANCE_BUILTIN(F_InstanceActivateAll);
INSTANCE_BUILTIN(F_InstanceActivateObject);
INSTANCE_BUILTIN(F_InstanceActivateRegion);
#undef INSTANCE_BUILTIN

// What instance_change asks of modules above the objects: whether the game's
// options allow the deprecated call (null: allowed) and why managed objects
// are locked (null: a generic reason).
struct InstanceBuiltinHooks {
  bool (*instanceChangeAllowed)() = nullptr;
  const char* (*managedLockReason)() = nullptr;
};
void InstanceBuiltins_SetHooks(const InstanceBuiltinHooks& hooks);
