// The object runtime: the script-object semantics above the object model. It
// owns the named-property protocol of structs (the class routines that read,
// define and delete a member by name, with the member attribute bits), the
// prototype-chain walks built on it, the conversions of values to primitives,
// numbers and strings, the shared root "struct" prototype with its "Function"
// toString object, built-in function objects, the default text form of structs,
// and the script exception state: throwing, unwinding and the try support that
// compiled code and the interpreter use.
//
// Callers: the object model's ordinary class hooks (installed by
// ObjectRuntime_Install), the method layer ("Arguments" objects, property
// pairs, the exception-in-flight test), the internal built-ins of
// internal_builtins.h, the interpreter (unwinding, through JSInterpreterHooks),
// the argument getters and text form (struct text), and compiled code's try
// statements. Main thread only.
#pragma once

#include <cstdint>

#include "core/object.h"
#include "core/rvalue.h"

class CInstance;
class QZVDKException;

// ---------------------------------------------------------------------------
// Names and constants
// ---------------------------------------------------------------------------

// Member slot that marks a static struct as initialised; never shown in texts.
constexpr int32_t kStaticInitialisedSlot = 99999;
// Member names beginning with this are the engine's own and never shown.
constexpr const char kInternalMemberPrefix[] = "@@";

// Class names with a meaning to the runtime.
constexpr const char kClassStruct[] = "struct";      // objects made by JS_NewObject
constexpr const char kClassFunction[] = "Function";  // built-in function objects
constexpr const char kClassArguments[] = "Arguments";
constexpr const char kClassError[] = "Error";

// Conversion hints of JS_ToPrimitive: the kind the caller prefers.
constexpr int32_t kJSHintNumber = 0;
constexpr int32_t kJSHintString = 1;

// Results of the conversions.
constexpr int kJSConvertDone = 0;
constexpr int kJSConvertFailed = 1;  // a kind the conversion cannot handle
constexpr int kJSConvertThrew = 2;   // a called method threw

// Results of JS_DefineOwnProperty: success, or a refusal (2 only with the throw flag).
constexpr int kJSDefineRefused = 0;
constexpr int kJSDefineDone = 1;
constexpr int kJSDefineRefusedThrow = 2;

// Answers of an instanceof hook.
constexpr int kJSInstanceOfNo = 0;
constexpr int kJSInstanceOfYes = 1;
constexpr int kJSInstanceOfNoPrototype = 2;

// ---------------------------------------------------------------------------
// Property protocol
// ---------------------------------------------------------------------------

// The object's own member of that name copied into result without a reference
// added; unset when the object has no such member. The get hook of ordinary objects.
void JS_GetOwnPropertyHook(QZObjectBase* object, RValue* result, const char* name);
// The own property through the first get hook of the object's chain; unset
// when the chain has none.
void JS_GetOwnProperty(QZObjectBase* object, RValue* result, const char* name);
// The own property of the object, then of each prototype in turn; the first
// one that is not unset wins; unset when none.
void JS_GetProperty(QZObjectBase* object, RValue* result, const char* name);
// The own property is set, or one up the prototype chain is.
bool JS_HasProperty(QZObjectBase* object, const char* name);
// JS_GetProperty, with a property pair read through its getter (an unset
// getter gives undefined). The result is the caller's to release.
void JS_GetPropertyValue(QZObjectBase* object, RValue* result, const char* name);
// Defines (creates or changes) the own member with the value and the
// attribute bits in value->flags. kJSDefineDone, or on refusal
// kJSDefineRefusedThrow with the throw flag and kJSDefineRefused without. The
// define hook of ordinary objects.
int JS_DefineOwnProperty(QZObjectBase* object, const char* name, RValue* value, bool throwOnRefusal);
// Deletes the own member; result becomes a bool value: true when the member is
// gone (or never was), false for a member that is not configurable (raising
// "Trying to delete a non-configurable variable in a strict mode script."
// when strict). The delete hook of ordinary objects.
void JS_DeleteProperty(QZObjectBase* object, RValue* result, const char* name, bool strict);
// Whether a store of the name on the object may happen (writable member,
// setter of a property pair, extensible object).
bool JS_CanPut(QZObjectBase* object, const char* name);
// Stores the value: through a property pair's setter when the name is one,
// else as a data member (attributes kept, 7 for a new one). A refused store
// raises "NoMessage" with the throw flag and stores nothing.
void JS_Put(QZObjectBase* object, const RValue* value, const char* name, bool throwOnRefusal);
// The interpreter's keyed read of a struct: the member named by the key's text
// copied (reference added) into result; false when the value holds no object
// or the member is absent.
bool JS_GetArrayLikeElement(const RValue* value, const RValue* key, RValue* result);

// True only for a struct value whose object is a method (a null object is not
// callable); false for the scalar kinds, strings, null, references and unset;
// any other kind reports "unhandled type for JS_IsCallable %d" and gives false.
bool JS_IsCallable(const RValue* value);

// ---------------------------------------------------------------------------
// Conversions (results are written over `result` without releasing it)
// ---------------------------------------------------------------------------

// Primitive kinds are copied (reference added); an object goes through
// JS_OrdinaryToPrimitive. kJSConvertDone, kJSConvertFailed for another kind
// (reported "unhandled type for F_JS_ToPrimitive (%d)"), kJSConvertThrew.
int JS_ToPrimitive(RValue* result, const RValue* value, int32_t hint);
// Calls "valueOf" then "toString" (the string hint, or a "Date" object without
// a number hint, the other way round) and takes the first primitive result; a
// NaN number when neither gives one.
int JS_OrdinaryToPrimitive(QZObjectBase* object, RValue* result, int32_t hint);
// The value as a number (an int64 for large "0x" texts or when int64Wanted
// asks for it): texts through JS_StringToNumber, an instance its id, another
// object through JS_ToPrimitive with the number hint.
int JS_ToNumber(RValue* result, const RValue* value, bool int64Wanted);
// The value as a string value (a new record): numbers in their shortest form
// ("NaN", "Infinity", "0"), "undefined", "null", "true"/"false", objects
// through JS_ToPrimitive with the string hint, "[[unknown]]" for other kinds.
int JS_ToString(RValue* result, const RValue* value);
// Same kind and same value: numbers by value (NaN never equal), strings by
// text, objects by identity, undefined and null equal themselves.
bool JS_SameValue(const RValue* a, const RValue* b);

// ---------------------------------------------------------------------------
// Objects and prototypes
// ---------------------------------------------------------------------------

// value becomes a new struct of class "struct" with the root prototype, the
// extensible bit and the get hook (value taken as uninitialised).
void JS_NewObject(RValue* value);
// The root "struct" prototype (class "struct", object kind 29, no prototype)
// with its non-enumerable "toString" Function object; made on first use and
// kept as a root once the root container exists.
QZObjectBase* JS_MakeRootPrototype();
// The prototype of built-in function objects (the method prototype).
QZObjectBase* JS_GetFunctionPrototype();
// out becomes a new built-in function object: class "Function", the ordinary
// hooks, the routine, JS_FunctionInstanceOf, JS_NewObject as construct hook
// when `constructor`, and the member "length" = argumentCount (attributes 0).
void JS_NewBuiltinFunction(RValue* out, BuiltinRoutine routine, int32_t argumentCount, bool constructor);
// The default text of a struct (self): "{ " name " : " value, ... " }", own
// members in cell order (unset ones, "@@" names and the initialised marker
// left out), then the accessor members of the prototype chain. The routine of
// the root prototype's and the "___struct___" prototype's "toString".
void Struct_ToString(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
// The instanceof hook of function objects: kJSInstanceOfYes when the
// function's member 0 (its prototype object) is on the value's prototype
// chain, kJSInstanceOfNo when not or when the value holds no object,
// kJSInstanceOfNoPrototype when member 0 holds no object.
int JS_FunctionInstanceOf(QZObjectBase* function, const RValue* value);
// The first instance that an instance id or object index names, through the
// instance iteration (self and other resolve -1 and -2); null when none.
CInstance* Instance_FindFirst(CInstance* self, CInstance* other, int32_t id);

// The objects subsystem's instance iteration for Instance_FindFirst. While
// unset, -1 and -2 give self and other, an instance id its instance from the
// instance-id map unless destroyed, and object indices nothing.
using InstanceFindFirstHook = CInstance* (*)(CInstance* self, CInstance* other, int32_t id);
void ObjectRuntime_SetInstanceFindFirstHook(InstanceFindFirstHook hook);

// ---------------------------------------------------------------------------
// Script exceptions
// ---------------------------------------------------------------------------

// Throws a script value: it becomes the pending exception and JS_Unwind runs.
// Returns only when the interpreter takes over at a handler or a raised
// error returned.
void JS_Throw(const RValue* value);
// Throws an "Error" struct (no prototype) with "message", "name"
// ("ReferenceError") and "callstack" (empty), and in member 0 a struct whose
// "constructor" is the error.
void JS_ThrowReferenceError(const char* message);
// Carries the pending exception to its handler: an interpreter try record
// when the interpreter finds one (see JSInterpreterHooks); otherwise the
// value leaves as a C++ QZVDKException (the exception struct as it is, any
// other value itself, so that compiled catch blocks and the top-level handler
// receive what was thrown). Inside an interpreter run that has no handler, a
// value that is not the exception struct is raised instead as "Unable to find a
// handler for exception %s\n" (with "%s\n" and its "callstack" when it has one).
void JS_Unwind();

// The pending exception value (undefined when none) and its flag: set by a
// throw, cleared by "@@finish_catch@@".
const RValue* JS_GetPendingException();
bool JS_IsExceptionPending();
// A call returned because of a throw (interpreter); the method layer reads it.
bool JS_IsExceptionInFlight();
void JS_SetExceptionInFlight(bool inFlight);
// Clears the pending flag and the handler frame (what "@@finish_catch@@" does).
void JS_FinishCatch();
// "@@finish_finally@@": when an exception is still pending, result receives its
// value and it is thrown again (JS_Unwind).
void JS_FinishFinally(RValue* result);

// The try support. A try statement calls JS_TryHook on entry (the script try
// depth goes up, and inside an interpreter run a try record is pushed) and
// JS_TryUnhook when its protected part is left (depth down, record popped).
// catchOffset and finallyOffset are the interpreter's code offsets, -1 when
// absent; compiled code passes any values.
void JS_TryHook(CInstance* self, CInstance* other, int32_t catchOffset, int32_t finallyOffset);
void JS_TryUnhook();
// JS_TryHook inside an interpreter run for the running frame's self and
// other, when that needs no report and no memory; false, having changed
// nothing, otherwise.
bool JS_TryHookQuietly(int32_t catchOffset, int32_t finallyOffset);
// A compiled catch clause takes the caught exception as the pending one, as
// the interpreter does when it resumes at a handler; the catch code then reads
// JS_GetPendingException and calls JS_FinishCatch, a finally ends with
// JS_FinishFinally.
void JS_CompiledCatch(const QZVDKException& caught);

// The protected part of a compiled try statement: JS_TryHook when made,
// JS_TryUnhook when left, normally or by an exception, so the try depth is
// right when the catch code runs.
class JSTryScope {
 public:
  JSTryScope(CInstance* self, CInstance* other, int32_t catchOffset = -1, int32_t finallyOffset = -1) {
    JS_TryHook(self, other, catchOffset, finallyOffset);
  }
  ~JSTryScope() { JS_TryUnhook(); }
  JSTryScope(const JSTryScope&) = delete;
  JSTryScope& operator=(const JSTryScope&) = delete;
};

// What the interpreter lends the exception path; each hook may be null, and
// while they are, no interpreter run exists.
struct JSInterpreterHooks {
  // True while an interpreter run is active on the main thread.
  bool (*isRunning)() = nullptr;
  // Walks the interpreter states outwards, popping call frames (marking the
  // exception in flight) until a frame has a try record with a catch or
  // finally offset; prepares the resumption there and returns true. Returns
  // false, with the states restored, when none has one.
  bool (*unwindToHandler)() = nullptr;
  // Clears the interpreter's frame-restore flags (a throw begins).
  void (*clearRestoreFlags)() = nullptr;
  // Pushes a try record on the current frame; false when no frame is current.
  bool (*pushTryRecord)(CInstance* self, CInstance* other, int32_t catchOffset, int32_t finallyOffset) = nullptr;
  // The same for the current frame's self and other, but only where it can
  // neither report nor take memory: false, having done nothing, for anything
  // else, which pushTryRecord then handles.
  bool (*pushTryRecordQuietly)(int32_t catchOffset, int32_t finallyOffset) = nullptr;
  // Pops the current frame's top try record, restoring self and other from it.
  void (*popTryRecord)() = nullptr;
};
void JS_SetInterpreterHooks(const JSInterpreterHooks& hooks);

// ---------------------------------------------------------------------------
// Building structs from native code
// ---------------------------------------------------------------------------

// `value` (freed first) becomes a new empty script struct; returns its object.
QZObjectBase* Struct_MakeInto(RValue* value);
// Moves a value the caller made into member `name`, dropping the caller's
// reference; `made` is left undefined.
void Struct_AddMade(QZObjectBase* into, const char* name, RValue* made);

// ---------------------------------------------------------------------------
// Set-up and state
// ---------------------------------------------------------------------------

// 1 while a constructor called by `new` runs (restored afterwards, also when
// it throws); read by the instance layer.
extern int32_t Run_InConstructor;

// Installs the runtime into its neighbours: the ordinary class hooks, the root
// prototype and the "___struct___" toString of the object model (keeping the
// method layer's hooks), the struct text of the text form, the collector's
// shutdown hook and the method layer's exception-in-flight test. Idempotent.
void ObjectRuntime_Install();
// Forgets the shared prototypes and the cached slots (collector shutdown).
void ObjectRuntime_Forget();
// Clears the exception state (tests, restart).
void ObjectRuntime_ResetExceptionState();
