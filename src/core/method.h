// Method values, accessors and weak references as scripts see them. A method
// value is a struct value whose object is a CScriptRef (object.h): a script, a
// compiled function, a built-in routine or an extension function, optionally
// bound to a self. This module calls them (Method_Call and its forms, the
// "Arguments" object of script calls, the getter and setter of property
// pairs), answers callability, makes the shared "[[Method]]" prototype and
// unbound method values for function indices, makes accessor objects
// (Property_Create) and gives weak references their read-only "ref" member.
//
// Callers: the argument getters and the collector (through their hooks, which
// Method_InstallHooks installs), the object runtime (property pairs, the
// "Arguments" object's property routines), the call paths of compiled code and
// of the interpreter, native classes (accessors) and the method built-ins.
//
// Owns the "[[Method]]" prototype. Scripts run through the interpreter seam and
// extension functions through the extension seam of call.h. Main thread only.
#pragma once

#include <cstdint>

#include "core/object.h"
#include "core/rvalue.h"

class CCode;
class CInstance;

// ---------------------------------------------------------------------------
// Calling
// ---------------------------------------------------------------------------

// Results of Method_Call and Method_CallWithOther (Method_CallCore gives the
// first and the last).
constexpr int kMethodCallDone = 0;
constexpr int kMethodCallNotMethod = 1;  // not a method value: nothing ran, result untouched
constexpr int kMethodCallThrew = 2;      // a script exception is in flight after the call

// Calls a method value with self: a bound method runs with (bound self, self),
// an unbound one with (self, self).
int Method_Call(CInstance* self, RValue* result, RValue* method, int argc, RValue* args);
// The same with self and other given: a bound method runs with (bound self,
// self), an unbound one with (self, other).
int Method_CallWithOther(CInstance* self, CInstance* other, RValue* result, RValue* method, int argc,
                         RValue* args);
// Runs the method with exactly this self and other: a script through the
// interpreter (locals container, arguments padded to the method's "length",
// the "Arguments" object when the code unit asks for it), else the built-in
// routine, the compiled function or the extension function; a method with none
// of them does nothing. The arguments are borrowed.
int Method_CallCore(CInstance* self, CInstance* other, RValue* result, CScriptRef* method, int argc, RValue* args);

// The method object of a value that holds one, else null.
inline CScriptRef* Method_FromValue(const RValue* value) {
  if (value == nullptr || (value->kind & kKindWordMask) != kValueStruct || value->obj == nullptr) return nullptr;
  return value->obj->kind == kObjKindMethod ? static_cast<CScriptRef*>(value->obj) : nullptr;
}
// The method is bound: its boundSelf is an object value (kind 6).
inline bool Method_IsBound(const CScriptRef* method) {
  return method != nullptr && (method->boundSelf.kind & kKindWordMask) == kValueStruct;
}

// ---------------------------------------------------------------------------
// Callability
// ---------------------------------------------------------------------------

// True for a method value; for a number, int32, int64, bool or a "script"
// reference, true when the value read as an int32 names a built-in (0 up to the
// count), a script (100000 + an existing index) or an extension function
// (500001 and up, one the extension system names). False for everything else.
bool Method_IsCallable(const RValue* value);

// A new unbound method value for a function index (the argument getters'
// hook): a built-in function object for a built-in (low 24 bits below the
// count), a method of the script with that code index (below 100000) or script
// index (100000 + n), or of extension function n (500000 + n). Undefined for
// -1, for an index with bit 24 set and for one that names nothing. Nothing is
// cached here: each call makes a new value.
void Method_FromFunctionIndex(RValue* result, int32_t functionIndex);

// The shared prototype of method values (class "[[Method]]", object kind 29, no
// prototype), with a "toString" that gives "function " and the method's name;
// made on first use and kept as a root once the root container exists.
QZObjectBase* Method_GetPrototype();
// Forgets it; the object runtime's collector-shutdown hook calls this, as the
// prototype dies with the root container.
void Method_ForgetPrototype();

// ---------------------------------------------------------------------------
// The "Arguments" object
// ---------------------------------------------------------------------------

// Member slot of an "Arguments" object holding its element holder.
constexpr int32_t kArgumentsHolderSlot = 1;

// Makes `value` a new "Arguments" object for a call of `method` with argc
// arguments: "length" argc, the elements copied into the holder, "callee" the
// method (neither enumerable).
void Arguments_Create(RValue* value, CScriptRef* method, int argc, const RValue* args);
// Its get-property hook: a digit-only name below the holder's size reads that
// element; anything else the own property.
void Arguments_GetProperty(QZObjectBase* object, RValue* result, const char* name);
// Its store: a digit-only name writes that element, anything else goes to the
// first define-property hook of the prototype chain.
void Arguments_PutProperty(QZObjectBase* object, const RValue* value, const char* name);
// The element holder of an "Arguments" object, or null.
QZObjectBase* Arguments_GetHolder(QZObjectBase* object);
// True for a name made only of decimal digits (at least one); *index receives
// its value, saturated at INT32_MAX.
bool Arguments_ParseIndex(const char* name, int32_t* index);

// ---------------------------------------------------------------------------
// Property pairs (object kind 2, made by "@@NewProperty@@")
// ---------------------------------------------------------------------------

// Member slots of a property pair.
constexpr int32_t kPropertyPairGetterSlot = 0;
constexpr int32_t kPropertyPairSetterSlot = 1;

// Runs the pair's getter with self as self and other and no arguments into
// result; a pair without a getter gives undefined.
int PropertyPair_CallGetter(CInstance* self, RValue* result, const RValue* pair);
// Runs the pair's setter with the value as its one argument; its own result is
// discarded. A pair without a setter does nothing.
int PropertyPair_CallSetter(CInstance* self, const RValue* value, const RValue* pair);

// ---------------------------------------------------------------------------
// Accessors and weak references
// ---------------------------------------------------------------------------

// A new accessor object (kind 4, class "Property", no prototype, the ordinary
// struct hooks) over a native record: members owner, getter, setter (slots of
// array.h). A null setter makes the member read-only.
QZObjectBase* Property_Create(void* owner, PropertyGetter getter, PropertySetter setter);
// Reads an accessor object as a whole value into result (an out slot): its
// getter runs with its owner, or with self when it has none.
void Property_Read(QZObjectBase* self, QZObjectBase* accessor, RValue* result);

// The getter of a weak reference's "ref": the target as an object value, or
// undefined once it is gone; an element index reports "trying to index a
// property which is not an array".
void CWeakRef_GetRef(QZObjectBase* self, RValue* result, int64_t index);
// Gives a new weak reference its "ref" member (the object model's hook).
void CWeakRef_Init(CWeakRef* weakRef);

// ---------------------------------------------------------------------------
// Wiring
// ---------------------------------------------------------------------------

// Flag bits of CCode::flags that a script call reads.
constexpr int32_t kCodeFlagUsesArguments = 0x1;  // the unit reads the "Arguments" object
constexpr int32_t kCodeFlagKeepsLocals = 0x2;    // closures capture the locals container: it outlives the call
constexpr int32_t kCodeFlagNoLocals = 0x4;       // the unit runs without a locals container of its own
// Bits the interpreter adds above the argument word's once it has looked at
// the unit (Code_GetLocalsNeededHook): the look is done, and its answer, that a
// word of the unit can reach the locals container.
constexpr int32_t kCodeFlagLocalsKnown = 0x100;
constexpr int32_t kCodeFlagLocalsReached = 0x200;

// The object runtime's exception-in-flight test, read after each call; while
// unset no call reports a throw.
void Method_SetThrowPendingHook(bool (*inFlight)());

// Installs this module's routines in the argument getters
// (g_MethodIsCallableHook, g_MethodFromIndexHook), the collector (method calls
// of dispose methods) and the object model (accessor creation and reads, the
// weak reference's "ref"), leaving the object model's other hooks as they are.
// Idempotent; called at start-up.
void Method_InstallHooks();
