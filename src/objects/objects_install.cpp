// Objects subsystem wiring.
#include "objects/objects_install.h"

#include "core/builtin_variables.h"
#include "core/instance.h"
#include "core/runner_state.h"
#include "core/variable_access.h"
#include "core/with_loop.h"
#include "corelib/misc_builtins.h"
#include "io/async_pump.h"
#include "io/async_request.h"
#include "objects/collision_tree.h"
#include "objects/event_dispatch.h"
#include "objects/instance_collision.h"
#include "objects/instance_life.h"
#include "objects/instance_motion.h"
#include "objects/object_class.h"
#include "rooms/room.h"

namespace {

// Includes the instances of descendant classes. The walk holds the list, so visit may remove
// instances from it; an unknown index visits nothing.
void ForEachObjectInstance(int32_t objectIndex, WithInstanceVisitor visit, void* context) {
  CObjectClass* c = Object_Lookup(objectIndex);
  if (c == nullptr) return;
  InstanceList_Walk(c->allInstances, [&](CInstance* i) { visit(i, context); });
}

void ForEachChanged(WithInstanceVisitor visit, void* context) {
  // Works on a copy, so visit may change the list behind it; what it adds is not visited in this
  // pass.
  const std::vector<CInstance*> copy = Instance_ChangedObjects();
  for (CInstance* i : copy) visit(i, context);
}

void ForEachActivationChanged(WithInstanceVisitor visit, void* context) {
  const std::vector<CInstance*> copy = Instance_ActivationChanges();
  for (CInstance* i : copy) visit(i, context);
}

void ForEachRoomInstance(WithInstanceVisitor visit, void* context) {
  RoomState* room = Room_Current();
  if (room == nullptr) return;
  // No copy here: roomNext is read after visit returns, so the instance must still exist then with
  // its link intact.
  for (CInstance* i = room->firstActive; i != nullptr; i = i->roomNext) visit(i, context);
}

// HasAncestor leaves out the class itself, hence the separate comparison of the index.
bool InstanceIsOfObject(CInstance* instance, int32_t objectIndex) {
  const CObjectClass* c = Object_Lookup(instance->object_index);
  return c != nullptr && (c->index == objectIndex || c->HasAncestor(objectIndex));
}

// Looks at the flag of the instance's own class only; a managed parent does not count.
bool InstanceObjectIsManaged(CInstance* instance) {
  const CObjectClass* c = Object_Lookup(instance->object_index);
  return c != nullptr && (c->flags & kObjFlagManaged) != 0;
}

bool HasCurrentRoom() { return Room_Current() != nullptr; }

// Tells an unknown index (null) from a class without a name (empty string), where Object_GetName
// gives "<undefined>" and null.
const char* ObjectNameForAccess(int32_t objectIndex) {
  if (!Object_Exists(objectIndex)) return nullptr;
  const char* name = Object_GetName(objectIndex);
  return name != nullptr ? name : "";
}

// A negative objectIndex means the object of self; without an instance nothing runs and the result
// is false.
bool MiscPerform(CInstance* self, CInstance* other, int32_t objectIndex, int32_t type, int32_t number) {
  if (self == nullptr) return false;
  const int32_t object = objectIndex < 0 ? self->object_index : objectIndex;
  return PerformEvent(self, other, object, type, number, false);
}

// Without an instance reading gives -1, and setting does nothing.
int32_t AlarmGet(CInstance* self, int32_t index) { return self != nullptr ? Instance_GetAlarm(self, index) : -1; }
void AlarmSet(CInstance* self, int32_t index, int32_t steps) {
  if (self != nullptr) Instance_SetAlarm(self, index, steps);
}

// The room's lists feed a rebuild; the sweep's rebuild keeps queried marks.
void RebuildTrees(CRoom* room) {
  // With no room both lists are null.
  RTree_RebuildAll(false, room != nullptr ? room->firstActive : nullptr,
                   room != nullptr ? room->firstDeactivated : nullptr);
}

bool PrecisePointTest(CInstance* instance, float x, float y) { return Instance_CollidePoint(instance, x, y, true); }

// event_perform_async: the map reaches scripts as async_load of that event.
void PerformAsync(int32_t type, int32_t mapIndex) { Async_PostEvent(mapIndex, type); }

}  // namespace

// Null both for an unknown index and for a class without a name, so "<undefined>" never reaches
// the caller.
const char* Objects_NameOrNull(int32_t objectIndex) {
  return Object_Exists(objectIndex) ? Object_GetName(objectIndex) : nullptr;
}

// Hook sets fetched with a getter are copied, changed and stored back, so hooks in them that are
// not assigned here keep their values. The sets built fresh carry only what is assigned here.
void Objects_Install() {
  InstanceHooks instanceHooks = Instance_GetHooks();
  instanceHooks.passCounter = Event_PassCounter;
  instanceHooks.setObjectIndex = Instance_SetObjectIndex;
  instanceHooks.detach = Instance_Detach;
  instanceHooks.computeBoundingBox = Collision_ComputeBoundingBox;
  instanceHooks.markMoved = Collision_MarkMoved;
  Instance_SetHooks(instanceHooks);

  BuiltinVariableHooks variables = Variable_BuiltIn_Hooks();
  variables.removeFromCollisionTree = RTree_RemoveInstance;
  variables.collisionTreeKeeps = Collision_TreeKeeps;
  Variable_BuiltIn_SetHooks(variables);

  RoomCollisionHooks trees;
  trees.discardTrees = RTree_DiscardAll;
  trees.rebuildTrees = RebuildTrees;
  Room_SetCollisionHooks(trees);
  Instance_SetPointTest(PrecisePointTest);

  // Written straight into the current event state, with no setter call to follow.
  Event_Current().performAll = Event_PerformAllInRoom;

  // The with-loop sources and the access hooks below share the same visitors, so both see the same
  // instances in the same order.
  WithLoopSources sources;
  sources.forEachRoomInstance = ForEachRoomInstance;
  sources.forEachObjectInstance = ForEachObjectInstance;
  sources.forEachChangedObjectInstance = ForEachChanged;
  sources.forEachActivationChangedInstance = ForEachActivationChanged;
  sources.instanceIsOfObject = InstanceIsOfObject;
  WithLoop_SetSources(sources);

  VariableAccessHooks access = Variable_GetAccessHooks();
  access.objectName = ObjectNameForAccess;
  access.forEachObjectInstance = ForEachObjectInstance;
  access.forEachChangedObjectInstance = ForEachChanged;
  access.forEachActivationChangedInstance = ForEachActivationChanged;
  access.instanceIsOfObject = InstanceIsOfObject;
  access.instanceObjectIsManaged = InstanceObjectIsManaged;
  // These two are filled only when still empty, so a hook installed earlier stays in force, unlike
  // the ones above, which are replaced.
  if (access.hasCurrentRoom == nullptr) access.hasCurrentRoom = HasCurrentRoom;
  if (access.forEachRoomInstance == nullptr) access.forEachRoomInstance = ForEachRoomInstance;
  Variable_SetAccessHooks(access);

  MiscEventHooks events;
  events.perform = MiscPerform;
  events.performInherited = Event_PerformInherited;
  events.performAsync = PerformAsync;
  events.alarmGet = AlarmGet;
  events.alarmSet = AlarmSet;
  Misc_SetEventHooks(events);

  // Last link of the async path: PerformAsync above posts an event, and this names the function
  // that dispatches async events.
  Async_SetEventDispatcher(Event_AsyncDispatch);
}
