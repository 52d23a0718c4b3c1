// Variable access by scope: target resolution, reads and writes of one
// instance or struct, the first-instance and set-all rules, the managed-object
// checks, the global struct's member access and the scope names of messages.
#include "core/variable_access.h"

#include <cstring>
#include <vector>

#include "core/array.h"
#include "core/builtin_variables.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/global_save.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "core/method.h"
#include "core/object.h"
#include "core/ref_kind.h"
#include "core/value_convert.h"
#include "core/variable_names.h"

namespace {

VariableAccessHooks g_hooks{};
bool g_notFound = false;

// An instance that is gone for every pass except a lookup by id.
constexpr uint32_t kInstFlagsUnreachable = kInstFlagDestroyed | kInstFlagDestroyDeferred;

// A prototype chain longer than this is taken to be a cycle; the walk stops.
constexpr int32_t kPrototypeChainLimit = 1 << 16;

// Class names that compiled scripts' static structs and script structs carry.
constexpr const char* kScriptClassPrefix = "vdk_Script";
constexpr size_t kScriptClassCompared = 10;  // "vdk_Script"
constexpr size_t kScriptClassSkipped = 11;   // "vdk_Script_"
constexpr const char* kGenericStructClass = "___struct___";

// Object_GetName's answer for an index that names no object.
constexpr const char* kUndefinedObjectName = "<undefined>";
// What the set paths print for an object index that names no object.
constexpr const char* kNullObjectName = "(null)";

// The object an instance pointer stands for. The runtime passes plain structs
// as self too (global-initialisation code runs with the global struct), so a
// CInstance* is only known to be an instance after its kind is checked.

CInstance* InstanceOrNull(QZObjectBase* object) {
  return object != nullptr && object->kind == kObjKindInstance ? static_cast<CInstance*>(object) : nullptr;
}

// Pushes an owner context for the stores and array creations of one access and
// pops it however the access ends (a raised error may throw).
class OwnerContext {
 public:
  explicit OwnerContext(QZObjectBase* container) { GC_PushContext(container); }
  ~OwnerContext() { GC_PopContexts(1); }
  OwnerContext(const OwnerContext&) = delete;
  OwnerContext& operator=(const OwnerContext&) = delete;
};

// Keeps a member cell's attribute word across a store (the assignment copies
// the stored value's flags); a member that was unset gets the ordinary word.
class MemberAttributes {
 public:
  explicit MemberAttributes(RValue* cell)
      : m_cell(cell),
        m_attributes(RValue_GetKind(cell) == static_cast<int32_t>(kValueUnset) ? kMemberAttrOrdinary : cell->flags) {}
  ~MemberAttributes() { m_cell->flags = m_attributes; }
  MemberAttributes(const MemberAttributes&) = delete;
  MemberAttributes& operator=(const MemberAttributes&) = delete;

 private:
  RValue* m_cell;
  uint32_t m_attributes;
};

void MakeUnset(RValue* value) {
  value->i64 = 0;
  value->flags = 0;
  value->kind = kValueUnset;
}

const char* ObjectNameOrNull(int32_t objectIndex) {
  return g_hooks.objectName != nullptr ? g_hooks.objectName(objectIndex) : nullptr;
}

const char* ObjectNameOr(int32_t objectIndex, const char* missing) {
  const char* name = ObjectNameOrNull(objectIndex);
  return name != nullptr ? name : missing;
}

bool HasCurrentRoom() { return g_hooks.hasCurrentRoom != nullptr && g_hooks.hasCurrentRoom(); }

bool IsInstanceOfObject(CInstance* instance, int32_t objectIndex) {
  return g_hooks.instanceIsOfObject != nullptr && g_hooks.instanceIsOfObject(instance, objectIndex);
}

bool IsManaged(CInstance* instance) {
  return g_hooks.instanceObjectIsManaged != nullptr && g_hooks.instanceObjectIsManaged(instance);
}

bool IsInstanceBuiltIn(int32_t slot) {
  return slot >= 0 && slot < kVariableBuiltInLimit && slot < Variable_BuiltIn_InstanceCount();
}

const char* SlotName(int32_t slot) { return Variable_GetName(kMemberScopeKind, slot); }

// ------------------------------------------------------------ instance walks

// The instances one walk yields, in its order, as the filters let them through.
struct Gathered {
  std::vector<CInstance*> instances;
  CInstance* first = nullptr;  // the first instance let through
  int32_t objectIndex = -1;    // for the matching filter
  bool onlyLive = true;
  bool onlyMatching = false;   // set by Walk for the two pending-change groups
  bool keepAll = true;         // false: only `first` is wanted (no list is built)
  bool sawMatching = false;    // a matching instance was met, live or not
};

void GatherVisit(CInstance* instance, void* context) {
  auto* gathered = static_cast<Gathered*>(context);
  if (instance == nullptr) return;
  if (gathered->onlyMatching) {
    if (!IsInstanceOfObject(instance, gathered->objectIndex)) return;
    gathered->sawMatching = true;
  }
  if (gathered->onlyLive && !Instance_IsLive(instance)) return;
  if (gathered->first == nullptr) gathered->first = instance;
  if (gathered->keepAll) gathered->instances.push_back(instance);
}

enum class Source { Room, ObjectList, ChangedObject, ActivationChanged };

// Walks one source into `gathered`; an instance of the two pending-change
// groups must also match the object index.
void Walk(Source source, Gathered* gathered) {
  gathered->onlyMatching = false;
  switch (source) {
    case Source::Room:
      if (g_hooks.forEachRoomInstance != nullptr) g_hooks.forEachRoomInstance(GatherVisit, gathered);
      break;
    case Source::ObjectList:
      if (g_hooks.forEachObjectInstance != nullptr) {
        g_hooks.forEachObjectInstance(gathered->objectIndex, GatherVisit, gathered);
      }
      break;
    case Source::ChangedObject:
      gathered->onlyMatching = true;
      if (g_hooks.forEachChangedObjectInstance != nullptr) {
        g_hooks.forEachChangedObjectInstance(GatherVisit, gathered);
      }
      break;
    case Source::ActivationChanged:
      gathered->onlyMatching = true;
      if (g_hooks.forEachActivationChangedInstance != nullptr) {
        g_hooks.forEachActivationChangedInstance(GatherVisit, gathered);
      }
      break;
  }
}

// The first instance of one source, filtered; null when none.
CInstance* FirstOf(Source source, int32_t objectIndex, bool onlyLive) {
  Gathered gathered;
  gathered.objectIndex = objectIndex;
  gathered.onlyLive = onlyLive;
  gathered.keepAll = false;
  Walk(source, &gathered);
  return gathered.first;
}

// The first live instance of an object index for reading: the object's list,
// then the changed-object instances, then the activation-changed ones.
CInstance* FirstInstanceForReading(int32_t objectIndex) {
  if (CInstance* found = FirstOf(Source::ObjectList, objectIndex, true)) return found;
  if (CInstance* found = FirstOf(Source::ChangedObject, objectIndex, true)) return found;
  return FirstOf(Source::ActivationChanged, objectIndex, true);
}

// --------------------------------------------------------------- read errors

// The two read failures that the failed read itself explains: an index out of
// range, or no target found. False when neither applies (the caller then
// raises its own text).
bool RaiseExplainedReadError(int32_t target, int32_t reportedTarget, int32_t slot, int32_t arrayIndex) {
  if (g_ArrayIndexError.set) {
    Error_Raise("Variable Index [%d] out of range [%d] - %d.%d(%d,%d)", g_ArrayIndexError.index,
                g_ArrayIndexError.length, reportedTarget, slot, slot, arrayIndex);
    return true;
  }
  if (g_notFound) {
    Error_Raise("Unable to find any instance for object index '%d' name '%s'", target,
                ObjectNameOr(target, kUndefinedObjectName));
    return true;
  }
  return false;
}

// A plain member store (no built-in setter), with the target as owner context.
void StoreMember(QZObjectBase* object, RValue* cell, const RValue* value, int32_t arrayIndex) {
  MemberAttributes keep(cell);
  Array_SetElement(cell, value, object, arrayIndex);
  Array_NoteElementStore(cell, arrayIndex);
}

// A whole plain number read from, or stored over a plain number in, a member
// cell: what the indexing and the member store do there (a copy; the cell's
// attribute word stays), without their owner context, accessor test and
// array handling, none of which a plain number meets.
bool ReadWholeNumber(const RValue* cell, int32_t arrayIndex, bool writeIntent, RValue* output) {
  if (arrayIndex != kArrayWholeValue || writeIntent || !RValue_KindInSet(cell->kind, kKindSetNumeric)) return false;
  *output = *cell;
  return true;
}
bool StoreWholeNumber(RValue* cell, const RValue* value, int32_t arrayIndex) {
  if (arrayIndex != kArrayWholeValue || !RValue_KindInSet(value->kind, kKindSetNumeric) ||
      !RValue_KindInSet(cell->kind, kKindSetNumeric)) {
    return false;
  }
  cell->i64 = value->i64;
  cell->kind = value->kind;
  return true;
}

bool StorePlain(QZObjectBase* object, int32_t slot, int32_t arrayIndex, const RValue* value) {
  OwnerContext context(object);
  StoreMember(object, object->GetOrCreateSlot(slot), value, arrayIndex);
  return true;
}

// The target number of a value that is not a struct.
int32_t TargetNumberOf(const RValue* value) {
  const int32_t kind = RValue_GetKind(value);
  if (kind == kValueInt32 || kind == kValueRef) return value->i32;
  return RValue_ToInt32(value);
}

// The built-in function a slot is named after: a global read of an unset
// member with such a name gives that function.
bool BuiltinFunctionOfSlot(int32_t slot, int32_t* id) {
  const char* name = SlotName(slot);
  if (name == nullptr || !Function_Find(name, id)) return false;
  return *id >= 0 && *id < g_BuiltinFunctionCount;
}

}  // namespace

// =================================================================== hooks

void Variable_SetAccessHooks(const VariableAccessHooks& hooks) { g_hooks = hooks; }
const VariableAccessHooks& Variable_GetAccessHooks() { return g_hooks; }

void Variable_InstallHooks() { g_InstanceFindForObjectHook = &Instance_FindForObject; }

// ============================================================== target rules

bool Instance_IsLive(const CInstance* instance) {
  return instance != nullptr && (instance->instFlags & kInstFlagsGone) == 0;
}

bool Instance_IsReachableById(const CInstance* instance) {
  return instance != nullptr && (instance->instFlags & kInstFlagsUnreachable) == 0;
}

bool Variable_NotFound() { return g_notFound; }
void Variable_SetNotFound(bool notFound) { g_notFound = notFound; }

// ===================================================================== reads

bool Variable_GetValue(QZObjectBase* object, int32_t slot, int32_t arrayIndex, RValue* output, bool writeIntent,
                       bool grow) {
  if (object == nullptr) {
    MakeUnset(output);
    return false;
  }
  if (CInstance* instance = InstanceOrNull(object); instance != nullptr && IsInstanceBuiltIn(slot)) {
    const BuiltinVariable* entry = Variable_BuiltIn_Entry(slot);
    if (entry == nullptr || entry->getter == nullptr) {
      MakeUnset(output);
      return false;
    }
    return entry->getter(instance, arrayIndex, output);
  }

  RValue* cell = object->FindSlot(slot);
  QZObjectBase* container = object;
  if (cell == nullptr) {
    QZObjectBase* link = object->prototype;
    if (link == nullptr && g_hooks.currentStaticStruct != nullptr) link = g_hooks.currentStaticStruct();
    for (int32_t steps = 0; link != nullptr && steps < kPrototypeChainLimit; link = link->prototype, ++steps) {
      cell = link->FindSlot(slot);
      if (cell != nullptr) {
        container = link;
        break;
      }
    }
  }
  if (cell == nullptr) {
    if (!writeIntent) {
      MakeUnset(output);
      return false;
    }
    cell = object->GetOrCreateSlot(slot);
    RefCountedArray* array = Array_Create();
    cell->arr = array;
    cell->kind = kValueArray;
    GC_WriteBarrier(object, array->owner);
  }

  if (ReadWholeNumber(cell, arrayIndex, writeIntent, output)) return true;
  OwnerContext context(container);
  return Array_IndexValue(output, cell, object, arrayIndex, writeIntent, grow);
}

bool Variable_GetFromFirstInstance(int32_t objectIndex, int32_t slot, int32_t arrayIndex, RValue* output,
                                   bool writeIntent, bool grow) {
  CInstance* instance = FirstInstanceForReading(objectIndex);
  if (instance == nullptr) {
    g_notFound = true;
    MakeUnset(output);
    return false;
  }
  return Variable_GetValue(AsObject(instance), slot, arrayIndex, output, writeIntent, grow);
}

bool Variable_GetByScope(int32_t target, int32_t slot, int32_t arrayIndex, RValue* output, bool writeIntent,
                         bool grow) {
  g_notFound = false;
  CInstance* instance = nullptr;
  if (target == kTargetAll) {
    if (HasCurrentRoom()) instance = FirstOf(Source::Room, -1, true);
  } else if (target >= 0 && target < kTargetFirstInstanceId) {
    return Variable_GetFromFirstInstance(target, slot, arrayIndex, output, writeIntent, grow);
  } else if (target >= kTargetFirstInstanceId) {
    instance = Instance_FindById(target);
    if (!Instance_IsReachableById(instance)) instance = nullptr;
  }
  if (instance == nullptr) {
    g_notFound = true;
    MakeUnset(output);
    return false;
  }
  return Variable_GetValue(AsObject(instance), slot, arrayIndex, output, writeIntent, grow);
}

bool Variable_GetFromObject(const RValue* target, int32_t slot, int32_t arrayIndex, RValue* output,
                            bool writeIntent, bool grow) {
  if (RValue_GetKind(target) != kValueStruct) {
    return Variable_GetById(TargetNumberOf(target), slot, arrayIndex, output, writeIntent, grow);
  }
  // Only what this read leaves may choose the message.
  g_notFound = false;
  Array_ClearIndexError();
  QZObjectBase* object = target->obj;
  if (Variable_GetValue(object, slot, arrayIndex, output, writeIntent, grow)) return true;
  const CInstance* instance = InstanceOrNull(object);
  const int32_t id = instance != nullptr ? instance->id : -1;
  if (!RaiseExplainedReadError(id, id, slot, arrayIndex)) {
    Error_Raise("Unable to get variable %s from object %p\n", SlotName(slot), static_cast<const void*>(object));
  }
  return false;
}

bool Variable_GetById(int32_t target, int32_t slot, int32_t arrayIndex, RValue* output, bool writeIntent,
                      bool grow) {
  g_notFound = false;
  Array_ClearIndexError();
  bool ok = false;
  if (target >= kTargetFirstInstanceId) {
    CInstance* instance = Instance_FindById(target);
    // A vanished instance reads as nothing at all: the output stays as it was.
    if (!Instance_IsReachableById(instance)) return true;
    ok = Variable_GetValue(AsObject(instance), slot, arrayIndex, output, writeIntent, grow);
  } else if (target >= 0) {
    ok = Variable_GetFromFirstInstance(target, slot, arrayIndex, output, writeIntent, grow);
  } else if (target == kTargetGlobal) {
    ok = Variable_GetValue(GC_GetGlobalStruct(), slot, arrayIndex, output, writeIntent, grow);
  } else if (target == kTargetNoone) {
    RValue_MakeUndefined(output);
    return true;
  } else if (target == kTargetAll) {
    if (!HasCurrentRoom()) {
      MakeUnset(output);
      return false;
    }
    if (CInstance* instance = FirstOf(Source::Room, -1, true)) {
      return Variable_GetValue(AsObject(instance), slot, arrayIndex, output, writeIntent, grow);
    }
    g_notFound = true;
    MakeUnset(output);
  } else {
    MakeUnset(output);
  }
  if (ok) return true;

  int32_t reported = target;
  if (target == kTargetSelf && g_hooks.runningInstanceId != nullptr) {
    int32_t id = 0;
    if (g_hooks.runningInstanceId(&id)) reported = id;
  }
  if (!RaiseExplainedReadError(target, target, slot, arrayIndex)) {
    Error_Raise("Variable Get %d (%d, %d)", reported, slot, arrayIndex);
  }
  return false;
}

// ==================================================================== writes

bool Variable_InstanceStoresChecked() { return g_hooks.rollbackRunning != nullptr && g_hooks.rollbackRunning(); }

bool Variable_SetValue(QZObjectBase* object, int32_t slot, int32_t arrayIndex, const RValue* value) {
  if (object == nullptr) return false;
  CInstance* instance = InstanceOrNull(object);

  if (instance != nullptr && g_hooks.rollbackRunning != nullptr && g_hooks.rollbackRunning() &&
      IsManaged(instance)) {
    const char* objectName = ObjectNameOr(instance->object_index, kUndefinedObjectName);
    const int32_t depth = g_hooks.rollbackReadOnlyDepth != nullptr ? g_hooks.rollbackReadOnlyDepth() : 0;
    if (depth > 0) {
      const char* reason = g_hooks.rollbackReasonText != nullptr ? g_hooks.rollbackReasonText() : "No error";
      Error_Raise("Writing to variable '%s' in managed object '%s' which is read-only. %s", SlotName(slot),
                  objectName, reason != nullptr ? reason : "");
      return true;
    }
    if (RValue_GetKind(value) == kValueRef) {
      // Only an instance reference can name an instance; another kind's index
      // that happens to equal an instance id names something else.
      const int32_t refKind = static_cast<int32_t>(static_cast<uint64_t>(value->i64) >> 32);
      CInstance* referenced = refKind == kRefInstance ? Instance_FindById(value->i32) : nullptr;
      if (referenced != nullptr && !IsManaged(referenced)) {
        Error_Raise("Writing reference to unmanaged object '%s' to variable '%s' in managed object '%s'.",
                    ObjectNameOr(referenced->object_index, kUndefinedObjectName), SlotName(slot), objectName);
        return true;
      }
    }
  }

  if (instance != nullptr && IsInstanceBuiltIn(slot)) {
    const BuiltinVariable* entry = Variable_BuiltIn_Entry(slot);
    if (entry == nullptr) return false;
    if (!entry->settable || entry->setter == nullptr) {
      Error_Raise("unable to set built in variable %s\n", entry->name != nullptr ? entry->name : "");
      return false;
    }
    return entry->setter(instance, arrayIndex, value);
  }

  RValue* cell = object->FindSlot(slot);
  if (cell != nullptr && StoreWholeNumber(cell, value, arrayIndex)) return true;
  OwnerContext context(object);
  if (cell == nullptr && object->prototype != nullptr) {
    // An accessor on the prototype takes the write, so that its setter runs.
    RValue* inherited = object->prototype->FindSlot(slot);
    if (inherited != nullptr && RValue_IsAccessor(inherited)) {
      Array_SetElement(inherited, value, object, arrayIndex);
      return true;
    }
  }
  if (cell == nullptr) cell = object->GetOrCreateSlot(slot);
  StoreMember(object, cell, value, arrayIndex);
  return true;
}

bool Variable_SetByScope(int32_t target, int32_t slot, int32_t arrayIndex, const RValue* value) {
  if (target == kTargetAll) {
    if (!HasCurrentRoom()) return false;
    Gathered gathered;
    Walk(Source::Room, &gathered);
    if (gathered.instances.empty()) {
      Error_Raise("Unable to find any instance for object index '%d'", target);
      return false;
    }
    bool answer = false;
    for (CInstance* instance : gathered.instances) {
      answer = Variable_SetValue(AsObject(instance), slot, arrayIndex, value);
    }
    return answer;
  }
  if (target < 0) return false;

  if (target < kTargetFirstInstanceId) {
    // Gathered first, written after: a setter may change the lists it came from.
    Gathered gathered;
    gathered.objectIndex = target;
    Walk(Source::ObjectList, &gathered);
    const bool listHadLive = !gathered.instances.empty();
    Walk(Source::ChangedObject, &gathered);
    Walk(Source::ActivationChanged, &gathered);
    if (!listHadLive && !gathered.sawMatching) {
      Error_Raise("Unable to find any instance for object index '%d' name '%s'", target,
                  ObjectNameOr(target, kNullObjectName));
      return false;
    }
    bool answer = false;
    for (CInstance* instance : gathered.instances) {
      answer = Variable_SetValue(AsObject(instance), slot, arrayIndex, value);
    }
    return answer;
  }

  CInstance* instance = Instance_FindById(target);
  if (instance == nullptr) {
    Error_Raise("Unable to find any instance for object index '%d'", target);
    return false;
  }
  if (!Instance_IsReachableById(instance)) return false;
  return Variable_SetValue(AsObject(instance), slot, arrayIndex, value);
}

bool Variable_SetOnValue(const RValue* target, int32_t slot, int32_t arrayIndex, const RValue* value) {
  if (RValue_GetKind(target) == kValueStruct) return Variable_SetValue(target->obj, slot, arrayIndex, value);
  return Variable_SetById(RValue_ToInt32(target), slot, arrayIndex, value);
}

bool Variable_SetById(int32_t target, int32_t slot, int32_t arrayIndex, const RValue* value) {
  Gathered gathered;
  if (target == kTargetAll) {
    Walk(Source::Room, &gathered);
  } else if (target >= kTargetFirstInstanceId) {
    CInstance* instance = Instance_FindById(target);
    if (Instance_IsReachableById(instance)) gathered.instances.push_back(instance);
  } else if (target >= 0) {
    gathered.objectIndex = target;
    Walk(Source::ObjectList, &gathered);
    Walk(Source::ChangedObject, &gathered);
  } else {
    return false;
  }
  for (CInstance* instance : gathered.instances) StorePlain(AsObject(instance), slot, arrayIndex, value);
  return true;
}

QZObjectBase* Instance_FindForObject(int32_t objectIndexOrId) {
  const int32_t number = objectIndexOrId;
  if (number >= 0 && number < kTargetFirstInstanceId && ObjectNameOrNull(number) != nullptr) {
    if (CInstance* listed = FirstOf(Source::ObjectList, number, true)) {
      // An instance whose activation or object changed this frame is the one
      // the script just touched: it wins over the list's first.
      if (CInstance* activated = FirstOf(Source::ActivationChanged, number, true)) return AsObject(activated);
      if (CInstance* changed = FirstOf(Source::ChangedObject, number, true)) return AsObject(changed);
      return AsObject(listed);
    }
  }
  if (number >= 0) {
    if (CInstance* instance = Instance_FindById(number)) return AsObject(instance);
  }
  Error_Raise("Unable to find any instance for object index '%d' name '%s'", number,
              ObjectNameOr(number, kNullObjectName));
  return nullptr;
}

// ============================================================ global struct

bool Variable_GetGlobal(int32_t slot, int32_t arrayIndex, RValue* output, bool writeIntent, bool grow) {
  QZObjectBase* global = Variable_GlobalStruct();
  if (global == nullptr || slot < 0) {
    MakeUnset(output);
    return false;
  }
  RValue* cell = global->GetOrCreateSlot(slot);
  if (ReadWholeNumber(cell, arrayIndex, writeIntent, output)) return true;
  if (writeIntent && RValue_GetKind(cell) != kValueArray) {
    MemberAttributes keep(cell);
    RValue_FreeIfCounted(cell);
    RefCountedArray* array = Array_Create();
    cell->arr = array;
    cell->kind = kValueArray;
    GC_WriteBarrier(global, array->owner);
  }
  bool ok;
  {
    OwnerContext context(global);
    ok = Array_IndexValue(output, cell, global, arrayIndex, writeIntent, grow);
  }
  int32_t functionId = kFunctionIdNone;
  if (RValue_GetKind(output) == static_cast<int32_t>(kValueUnset) && BuiltinFunctionOfSlot(slot, &functionId)) {
    Method_FromFunctionIndex(output, functionId);
    return true;
  }
  return ok;
}

bool Variable_SetGlobal(int32_t slot, const RValue* value, int32_t arrayIndex) {
  QZObjectBase* global = Variable_GlobalStruct();
  if (global == nullptr || slot < 0) return false;
  RValue* cell = global->GetOrCreateSlot(slot);
  if (StoreWholeNumber(cell, value, arrayIndex)) return true;
  OwnerContext context(global);
  StoreMember(global, cell, value, arrayIndex);
  return true;
}

// ================================================================ scope name

const char* Variable_ScopeObjectName(CInstance* self, CInstance* other, int32_t scope, int32_t slot) {
  if (scope == kTargetBuiltIn || scope == kTargetLocalOrSelf) {
    const bool globalBuiltIn = slot >= Variable_BuiltIn_InstanceCount() && slot < kVariableBuiltInLimit;
    scope = Variable_GetGlobalFlag(slot) == 1 || globalBuiltIn ? kTargetGlobal : kTargetSelf;
  }

  QZObjectBase* target = nullptr;
  if (scope == kTargetSelf) {
    target = AsObject(self);
  } else if (scope == kTargetOther) {
    target = AsObject(other);
  } else if (scope == kTargetGlobal) {
    target = GC_GetGlobalStruct();
  } else if (scope == kTargetAll) {
    target = AsObject(FirstOf(Source::Room, -1, false));
  } else if (scope >= kTargetFirstInstanceId) {
    target = AsObject(Instance_FindById(scope));
  } else if (scope >= 0) {
    CInstance* first = FirstOf(Source::ObjectList, scope, false);
    if (first == nullptr) first = FirstOf(Source::ChangedObject, scope, false);
    if (first == nullptr) first = FirstOf(Source::ActivationChanged, scope, false);
    target = AsObject(first);
  }

  const char* name = nullptr;
  if (target != nullptr) {
    if (CInstance* instance = InstanceOrNull(target)) {
      name = ObjectNameOrNull(instance->object_index);
    } else if (target->kind == kObjKindPropertyPair) {
      name = "accessor";
    } else if (target->kind == kObjKindMethod) {
      name = "function";
    } else if (const char* className = target->className; className != nullptr) {
      if (std::strncmp(className, kScriptClassPrefix, kScriptClassCompared) == 0) {
        name = std::strlen(className) >= kScriptClassSkipped ? className + kScriptClassSkipped : "";
      } else if (std::strncmp(className, kGenericStructClass, std::strlen(kGenericStructClass)) == 0) {
        name = "struct";
      } else {
        name = className;
      }
    }
  }
  if (name == nullptr) {
    g_notFound = true;
    return kUnknownScopeObject;
  }
  return name;
}
