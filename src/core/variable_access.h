// Variable access by scope: reading and writing a variable (by slot id) of
// something other than the running code's own locals — an instance or struct,
// the other instance, the global struct, the instances of an object index, an
// instance named by its id, or every instance of the current room. The compiled
// game code and the interpreter name the target by a target number or by a
// value; this module resolves it and reads or writes the slot there: built-in
// instance variables through their getter and setter (builtin_variables.h),
// everything else as a member of the object, following prototypes on reads and
// applying array indices (array.h).
//
// Callers: compiled code (Variable_GetFromObject, Variable_SetOnValue,
// Instance_FindForObject through the value conversions' hook), the interpreter
// (by scope, the global struct, the not-found flag, Variable_ScopeObjectName),
// the variable and struct built-ins, the instance and sequence code that copy
// variables (Variable_SetValue).
//
// Owns the not-found flag and the seams to the subsystems built later (objects,
// rooms, rollback, the interpreter), gathered in VariableAccessHooks. The global
// struct itself, its flag table and its save form live in global_save.h. Main
// thread only.
#pragma once

#include <cstdint>

#include "core/gc.h"
#include "core/rvalue.h"
#include "core/with_loop.h"

class CInstance;
class QZObjectBase;

// ---------------------------------------------------------------------------
// Target numbers
// ---------------------------------------------------------------------------
constexpr int32_t kTargetSelf = -1;
constexpr int32_t kTargetOther = -2;
constexpr int32_t kTargetAll = -3;         // every instance of the current room
constexpr int32_t kTargetNoone = -4;       // nothing: reads give undefined
constexpr int32_t kTargetGlobal = -5;      // the global struct
constexpr int32_t kTargetBuiltIn = -6;     // interpreter scope: built-in or global
constexpr int32_t kTargetLocalOrSelf = -8; // interpreter scope: local, else self
// 0 .. kTargetFirstInstanceId - 1 are object indices; from here on instance ids.
constexpr int32_t kTargetFirstInstanceId = 100000;

// What Variable_ScopeObjectName gives when it names nothing.
constexpr const char* kUnknownScopeObject = "<unknown_object>";

// ---------------------------------------------------------------------------
// Seams: state that the objects, rooms, rollback and interpreter subsystems own.
// Each may be null; the access paths then go without, as noted per hook.
// ---------------------------------------------------------------------------
struct VariableAccessHooks {
  // ---- objects subsystem ----
  // The name of the object with that index, null when there is no such object.
  // Without it no object exists (every object index is unknown).
  const char* (*objectName)(int32_t objectIndex) = nullptr;
  // The object's instance list (its own and its descendants' instances, in
  // list order). The same walks as WithLoopSources (with_loop.h), so the
  // objects subsystem installs the same routines in both seams.
  void (*forEachObjectInstance)(int32_t objectIndex, WithInstanceVisitor visit, void* context) = nullptr;
  // Instances whose object changed since the pending changes were applied.
  void (*forEachChangedObjectInstance)(WithInstanceVisitor visit, void* context) = nullptr;
  // Instances whose activation changed since then, in the set's order.
  void (*forEachActivationChangedInstance)(WithInstanceVisitor visit, void* context) = nullptr;
  // True when the instance's object or one of its ancestors has that index.
  // Without it no changed instance matches an object index.
  bool (*instanceIsOfObject)(CInstance* instance, int32_t objectIndex) = nullptr;
  // True when the instance's object is managed by the rollback module.
  // Without it no instance is managed.
  bool (*instanceObjectIsManaged)(CInstance* instance) = nullptr;

  // ---- rooms ----
  // True while a room runs. Without it there is no room.
  bool (*hasCurrentRoom)() = nullptr;
  // The current room's instance list, in list order.
  void (*forEachRoomInstance)(WithInstanceVisitor visit, void* context) = nullptr;

  // ---- rollback ----
  // True while a rollback game runs: only then are managed objects checked.
  bool (*rollbackRunning)() = nullptr;
  // Above 0 while managed objects may not change. Without it: 0.
  int32_t (*rollbackReadOnlyDepth)() = nullptr;
  // The rollback layer's current reason text ("No error" while it has none).
  const char* (*rollbackReasonText)() = nullptr;

  // ---- interpreter ----
  // The static struct of the code unit the interpreter runs (where a prototype
  // chain starts for an object without prototype); null when none.
  QZObjectBase* (*currentStaticStruct)() = nullptr;
  // The id of the instance the interpreter runs as self; false when none.
  bool (*runningInstanceId)(int32_t* id) = nullptr;
};
void Variable_SetAccessHooks(const VariableAccessHooks& hooks);
const VariableAccessHooks& Variable_GetAccessHooks();

// ---------------------------------------------------------------------------
// Target rules
// ---------------------------------------------------------------------------

// Neither destroyed, nor deactivated, nor waiting to be destroyed.
bool Instance_IsLive(const CInstance* instance);
// Neither destroyed nor waiting to be destroyed: what a lookup by id needs.
bool Instance_IsReachableById(const CInstance* instance);

// The not-found flag: a failed read found no target. Cleared by
// Variable_GetByScope (and by the interpreter before a read); set by the
// failing resolutions. The read errors choose their message from it.
bool Variable_NotFound();
void Variable_SetNotFound(bool notFound);

// ---------------------------------------------------------------------------
// Reads. `output` is an out slot: it is overwritten without being released and
// then holds its own reference. `arrayIndex` kArrayWholeValue (INT32_MIN) means
// the whole value. With `writeIntent` a missing member becomes an empty array
// and the output an element reference (array.h); `grow` lets that element lie
// past the end.
// ---------------------------------------------------------------------------

// One instance or struct: instance built-ins through their getter, else the
// own member, else the prototype chain (from the prototype, or from the
// interpreter's static struct for an object without one). False with the
// output unset when nobody has the slot (and there is no write intent).
bool Variable_GetValue(QZObjectBase* object, int32_t slot, int32_t arrayIndex, RValue* output, bool writeIntent,
                       bool grow);
// The interpreter's read through a target number (-3, object index, instance
// id); clears the not-found flag first and sets it when no target is found.
bool Variable_GetByScope(int32_t target, int32_t slot, int32_t arrayIndex, RValue* output, bool writeIntent,
                         bool grow);
// Reads from the first live instance of an object index: its instance list,
// then the changed-object instances, then the activation-changed ones.
bool Variable_GetFromFirstInstance(int32_t objectIndex, int32_t slot, int32_t arrayIndex, RValue* output,
                                   bool writeIntent, bool grow);
// The compiled code's read through a value: a struct directly, anything else
// as a target number through Variable_GetById. Reports the read errors.
bool Variable_GetFromObject(const RValue* target, int32_t slot, int32_t arrayIndex, RValue* output,
                            bool writeIntent, bool grow);
// The read through a target number behind Variable_GetFromObject. A missing or
// dead instance id answers true with the output left as it was; -4 gives
// undefined. Reports the read errors.
bool Variable_GetById(int32_t target, int32_t slot, int32_t arrayIndex, RValue* output, bool writeIntent,
                      bool grow);

// ---------------------------------------------------------------------------
// Writes
// ---------------------------------------------------------------------------

// One instance or struct: the managed-object checks while a rollback game
// runs, instance built-ins through their setter (a read-only one is refused
// with "unable to set built in variable %s\n"), else the own member (or the
// prototype's accessor at the slot), stored through the array store.
bool Variable_SetValue(QZObjectBase* object, int32_t slot, int32_t arrayIndex, const RValue* value);
// The interpreter's write through a target number: -3 every live instance of
// the room, an object index every live instance of it, an instance id that
// instance. Reports a target that names no instance.
bool Variable_SetByScope(int32_t target, int32_t slot, int32_t arrayIndex, const RValue* value);
// True while an instance's stores may meet the managed-object checks of
// Variable_SetValue (a rollback game runs); a store that skips that routine
// must take it then.
bool Variable_InstanceStoresChecked();
// The compiled code's write through a value: a struct with Variable_SetValue,
// anything else as a target number through Variable_SetById.
bool Variable_SetOnValue(const RValue* target, int32_t slot, int32_t arrayIndex, const RValue* value);
// Plain member stores on what a target number names (no built-in setters, no
// managed checks); false only for a negative number other than -3. Silent.
bool Variable_SetById(int32_t target, int32_t slot, int32_t arrayIndex, const RValue* value);

// The compiled code's resolution of an object index or instance id written
// before a variable name; raises and gives null when nothing is found. This is
// the routine installed as g_InstanceFindForObjectHook.
QZObjectBase* Instance_FindForObject(int32_t objectIndexOrId);

// ---------------------------------------------------------------------------
// The global struct's members
// ---------------------------------------------------------------------------

// The global struct the accesses below read and store through; null when
// there is none or it was made with no member capacity (it then holds no
// globals, and every access fails). Inline: the interpreter's global reads
// and writes ask for it every time.
inline QZObjectBase* Variable_GlobalStruct() {
  QZObjectBase* global = GC_GetGlobalStruct();
  return global != nullptr && global->memberHint != 0 ? global : nullptr;
}
// The member at the slot (made when missing; with write intent made an array
// when it is not one), read through the array indexing. An unset result for a
// slot named like a built-in function becomes a method value of it.
bool Variable_GetGlobal(int32_t slot, int32_t arrayIndex, RValue* output, bool writeIntent, bool grow);
// Stores into the member at the slot (made when missing); its attribute word
// is kept, and a member that was unset gets the ordinary attributes.
bool Variable_SetGlobal(int32_t slot, const RValue* value, int32_t arrayIndex);

// The name of what an access addresses, for "Variable %s.%s(%d, %d) not set
// before reading it.": the first target of the scope named by its object or
// class; kUnknownScopeObject (and the not-found flag) when there is none.
const char* Variable_ScopeObjectName(CInstance* self, CInstance* other, int32_t scope, int32_t slot);

// Installs Instance_FindForObject as the value conversions' hook. Start-up.
void Variable_InstallHooks();
