// The object runtime: property protocol, conversions, shared prototypes, the
// default struct text and the script exception state.
#include "core/object_runtime.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/error.h"
#include "core/exception.h"
#include "core/gc.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "core/internal_builtins.h"
#include "core/js_number.h"
#include "core/method.h"
#include "core/number_format.h"
#include "core/object.h"
#include "core/script.h"
#include "core/value_convert.h"
#include "core/value_text.h"
#include "core/variable_names.h"

// Runs script objects' property reads and writes, converts values to primitives, numbers and text,
// builds the shared root prototype and built-in functions, and carries thrown values to their
// handlers. Property access goes through class routines found along the prototype chain, with an
// unset value meaning that nothing was found. The conversions may call script methods, so they can
// end in a throw. Exceptions share one pending value and its flags: a throw fills them, unwinding
// hands them to a handler or leaves by a C++ exception or an error, and the finish calls clear
// them. ObjectRuntime_Install connects all this to the object model, and ObjectRuntime_Forget
// drops the cached prototype and slots.
int32_t Run_InConstructor = 0;

namespace {

// Longest prototype chain a walk follows: scripts cannot normally build a
// cycle, but a chain that loops must not hang the runtime.
constexpr int32_t kChainLimit = 1 << 16;
// Targets from this number up are instance ids; below, object indices.
constexpr int32_t kInstanceIdBase = 100000;

// ---------------------------------------------------------------- shared state

// The root "struct" prototype, cached only while the root container that
// keeps it alive is the current one.
QZObjectBase* g_rootPrototype = nullptr;
GCObjectContainer* g_rootKeeper = nullptr;
// Set while the root prototype is being built, so that a request made by its
// own parts (the Function object's prototype) sees it.
QZObjectBase* g_rootInConstruction = nullptr;
// Slots of "toString" and "length", looked up once per load (-1 until then).
int32_t g_toStringSlot = -1;
int32_t g_lengthSlot = -1;

InstanceFindFirstHook g_findFirst = nullptr;
JSInterpreterHooks g_interp;

// Exception state (main thread).
RValue g_pending = {{0}, 0, kValueUndefined};  // the pending exception value
bool g_exceptionPending = false;               // a thrown value waits for its catch or finally
bool g_exceptionInFlight = false;              // a call returned because of a throw (interpreter)

// ------------------------------------------------------------------ helpers

int32_t ToStringSlot() {
  if (g_toStringSlot < 0) g_toStringSlot = Variable_SlotForName(kMemberScopeKind, "toString");
  return g_toStringSlot;
}
int32_t LengthSlot() {
  if (g_lengthSlot < 0) g_lengthSlot = Variable_SlotForName(kMemberScopeKind, "length");
  return g_lengthSlot;
}

uint32_t KindOf(const RValue* v) { return v->kind & kKindWordMask; }
bool IsUnset(const RValue* v) { return KindOf(v) == kValueUnset; }

// Overwrites without releasing, so the value must not own a payload when it gets here.
void MakeUnset(RValue* v) {
  v->i64 = 0;
  v->flags = 0;
  v->kind = kValueUnset;
}
// An object value: a struct value holding an object.
QZObjectBase* ObjectOf(const RValue* v) { return KindOf(v) == kValueStruct ? v->obj : nullptr; }

// A property pair (object kind 2), held as a struct or accessor value.
bool IsPropertyPair(const RValue* v) {
  const uint32_t k = KindOf(v);
  return (k == kValueStruct || k == kValueAccessor) && v->obj != nullptr && v->obj->kind == kObjKindPropertyPair;
}

// An accessor object (object kind 4), held as a struct or accessor value.
bool IsAccessor(const RValue* v) {
  const uint32_t k = KindOf(v);
  return (k == kValueStruct || k == kValueAccessor) && v->obj != nullptr && v->obj->kind == kObjKindAccessor;
}

// Decides what JS_ToPrimitive passes straight through and which method results
// JS_OrdinaryToPrimitive accepts. Arrays, structs and unset values are not primitive.
bool IsPrimitiveKind(uint32_t k) {
  switch (k) {
    case kValueNumber:
    case kValueString:
    case kValueUndefined:
    case kValueInt32:
    case kValueInt64:
    case kValueNull:
    case kValueBool:
    case kValueRef:
      return true;
    default:
      return false;
  }
}

bool StartsWith(const char* text, const char* prefix) {
  return text != nullptr && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The first class routine of the object's chain.
GetPropertyHook FirstGetHook(QZObjectBase* object) {
  int32_t steps = 0;
  for (QZObjectBase* o = object; o != nullptr && steps < kChainLimit; o = o->prototype, ++steps) {
    if (o->getPropertyHook != nullptr) return o->getPropertyHook;
  }
  return nullptr;
}
DefinePropertyHook FirstDefineHook(QZObjectBase* object) {
  int32_t steps = 0;
  for (QZObjectBase* o = object; o != nullptr && steps < kChainLimit; o = o->prototype, ++steps) {
    if (o->definePropertyHook != nullptr) return o->definePropertyHook;
  }
  return nullptr;
}

bool IsArgumentsObject(const QZObjectBase* object) {
  return object->className != nullptr && std::strcmp(object->className, kClassArguments) == 0;
}

bool IsExceptionStruct(const RValue* v) {
  const QZObjectBase* object = ObjectOf(v);
  return object != nullptr && object->className != nullptr && std::strcmp(object->className, kExceptionClassName) == 0;
}

// A value released when the scope ends.
struct OwnedValue {
  OwnedValue() { RValue_MakeUndefined(&value); }
  ~OwnedValue() { RValue_Free(&value); }
  OwnedValue(const OwnedValue&) = delete;
  OwnedValue& operator=(const OwnedValue&) = delete;
  RValue value;
};

// Pushes an owner context for the scope.
struct ContextScope {
  explicit ContextScope(QZObjectBase* container) { GC_PushContext(container); }
  ~ContextScope() { GC_PopContexts(1); }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;
};

// Writes a new string value over result (nothing released).
void SetNewString(RValue* result, const char* text) {
  RValue_CreateString(result, text);
  result->flags = 0;
}

// The text form of a member value inside the struct text: strings quoted, as
// the text form does one level inside a struct.
void AppendMemberValue(const RValue* value, TextBuilder* out) {
  if (KindOf(value) == kValueString) {
    if (value->str != nullptr && value->str->text != nullptr) {
      out->Append("\"");
      out->Append(value->str->text);
      out->Append("\"");
    }
    return;
  }
  RValue_AppendText(value, out);
}

// The getter of a property pair into result (an out slot); undefined without one.
int ReadPair(QZObjectBase* self, const RValue* pair, RValue* result) {
  RValue_MakeUndefined(result);
  return PropertyPair_CallGetter(AsInstance(self), result, pair);
}

// ------------------------------------------------------- struct text seam

// The text form's "toString" call: the member read through the prototype
// chain (accessors through their getter), called when callable.
bool CallStructToString(QZObjectBase* object, RValue* outText) {
  const int32_t slot = ToStringSlot();
  const RValue* found = nullptr;
  int32_t steps = 0;
  for (QZObjectBase* o = object; o != nullptr && steps < kChainLimit; o = o->prototype, ++steps) {
    const RValue* cell = o->FindSlot(slot);
    // An unset cell is a deleted member, so the search goes on up the chain. The first set member
    // ends it, though: if that one is not callable, the function returns false without looking
    // further.
    if (cell != nullptr && !IsUnset(cell)) {
      found = cell;
      break;
    }
  }
  if (found == nullptr) return false;
  // The found pointer leads into a member map, which the called script code may change. The value
  // is therefore held by this scope during the call.
  OwnedValue read;
  if (IsAccessor(found)) {
    Property_Read(object, found->obj, &read.value);
  } else {
    RValue_CopyConstruct(&read.value, found);
  }
  if (!JS_IsCallable(&read.value)) return false;
  Method_Call(AsInstance(object), outText, &read.value, 0, nullptr);
  return true;
}

void MakeStructToString(RValue* out) { JS_NewBuiltinFunction(out, &Struct_ToString, 0, false); }

// The construct hook of built-in constructors: a plain new object.
void ConstructNewObject(RValue& result, QZObjectBase*, CInstance*, int, RValue*) {
  RValue_Free(&result);
  JS_NewObject(&result);
}

}  // namespace

// ===========================================================================
// Property protocol
// ===========================================================================

void JS_GetOwnPropertyHook(QZObjectBase* object, RValue* result, const char* name) {
  MakeUnset(result);
  if (object == nullptr || object->members == nullptr) return;
  const int32_t slot = Variable_FindSlot(kMemberScopeKind, name);
  if (slot < 0) return;
  const RValue* cell = object->FindSlot(slot);
  if (cell != nullptr) *result = *cell;
}

void JS_GetOwnProperty(QZObjectBase* object, RValue* result, const char* name) {
  GetPropertyHook hook = object != nullptr ? FirstGetHook(object) : nullptr;
  if (hook == nullptr) {
    MakeUnset(result);
    return;
  }
  hook(object, result, name);
}

void JS_GetProperty(QZObjectBase* object, RValue* result, const char* name) {
  MakeUnset(result);
  int32_t steps = 0;
  for (QZObjectBase* o = object; o != nullptr && steps < kChainLimit; o = o->prototype, ++steps) {
    // Each level is asked through its own nearest class routine, so a prototype with a special
    // routine answers in its own way.
    JS_GetOwnProperty(o, result, name);
    if (!IsUnset(result)) return;
  }
  MakeUnset(result);
}

// A member holding undefined counts as present; only unset means absent. The object itself is
// asked first, then the chain from its prototype up.
bool JS_HasProperty(QZObjectBase* object, const char* name) {
  RValue found;
  JS_GetOwnProperty(object, &found, name);
  if (!IsUnset(&found)) return true;
  if (object == nullptr || object->prototype == nullptr) return false;
  JS_GetProperty(object->prototype, &found, name);
  return !IsUnset(&found);
}

// Unlike JS_GetProperty, which returns a property pair as it is, this runs the pair's getter, with
// the starting object as self. The result belongs to the caller, who releases it.
void JS_GetPropertyValue(QZObjectBase* object, RValue* result, const char* name) {
  RValue found;
  JS_GetProperty(object, &found, name);
  if (IsPropertyPair(&found)) {
    ReadPair(object, &found, result);
    return;
  }
  RValue_CopyConstruct(result, &found);
}

// Adds a member or changes an existing one under the attribute rules, with the wanted attributes
// taken from value->flags. A refusal changes nothing and raises nothing for throwOnRefusal; that
// argument only selects which refusal code is returned, and the caller acts on it.
int JS_DefineOwnProperty(QZObjectBase* object, const char* name, RValue* value, bool throwOnRefusal) {
  const int refused = throwOnRefusal ? kJSDefineRefusedThrow : kJSDefineRefused;
  if (object == nullptr || name == nullptr) return refused;
  ContextScope context(object);

  RValue current;
  JS_GetOwnProperty(object, &current, name);
  const uint32_t fv = value->flags;

  // A member holding undefined is handled like an absent one: the object must be extensible, and
  // the value goes in with the new attributes without the checks further down.
  if (IsUnset(&current) || KindOf(&current) == kValueUndefined) {
    if ((object->flags & kObjFlagExtensible) == 0) return refused;
    const int32_t slot = Variable_SlotForName(kMemberScopeKind, name);
    if (object->AddRValueAtSlot(slot, value, fv) == nullptr) return refused;
    return kJSDefineDone;
  }

  // An unset value means there is nothing to change in an existing member, and the same value with
  // the same attributes needs no write. NaN does not equal itself, so storing NaN over NaN goes on
  // to the checks.
  if (IsUnset(value)) return kJSDefineDone;
  const uint32_t fc = current.flags;
  if (JS_SameValue(&current, value) && fc == fv) return kJSDefineDone;

  uint32_t f = fv;
  const bool configurable = (fc & kMemberConfigurable) != 0;
  // Without the configurable attribute a member can neither become configurable again nor turn
  // enumerable.
  if (!configurable) {
    if ((fv & kMemberConfigurable) != 0) return refused;
    if ((fv & kMemberEnumerable) != 0 && (fc & kMemberEnumerable) == 0) return refused;
  }
  const bool currentPair = IsPropertyPair(&current);
  const bool newPair = IsPropertyPair(value);
  // Switching between a plain value and a property pair needs a configurable member. Enumerable
  // and configurable then survive only if both the old and the new attributes have them: an old
  // member with configurable alone, redefined with enumerable and configurable, ends with
  // configurable alone. The other attributes come from the new value.
  if (currentPair != newPair) {
    if (!configurable) return refused;
    constexpr uint32_t kShared = kMemberEnumerable | kMemberConfigurable;
    f = (fv & ~kShared) | (fv & fc & kShared);
  } else if (currentPair) {
    Error_Raise("these are both accessors i guess??");
    return refused;
  } else if (!configurable && (fc & kMemberWritable) == 0 &&
             ((f & kMemberWritable) != 0 || !JS_SameValue(&current, value))) {
    return refused;
  }

  // A class routine can report a value for a name that has no slot yet. The member is then added
  // by name, which needs no slot beforehand.
  const int32_t slot = Variable_FindSlot(kMemberScopeKind, name);
  if (slot < 0) {
    object->AddRValue(name, value, f);
    return kJSDefineDone;
  }
  RValue* cell = object->GetOrCreateSlot(slot);
  RValue_Assign(cell, value);
  // Written after the assignment, so the attributes end as f whatever the assignment left in the
  // cell's flags.
  cell->flags = f;
  return kJSDefineDone;
}

// Result is true when the member is gone or was never there, and false when the deletion is
// refused. A null object also gives true.
void JS_DeleteProperty(QZObjectBase* object, RValue* result, const char* name, bool strict) {
  RValue_FromBool(result, true);
  result->flags = 0;
  if (object == nullptr) return;

  int32_t index = 0;
  // Indexed elements of an arguments object live in a separate holder, where memberHint is the
  // element count used as the limit: with 3, index 2 is accepted and index 3 gives false. A
  // deleted element becomes undefined and keeps its attributes, so its place in the list remains.
  if (IsArgumentsObject(object) && Arguments_ParseIndex(name, &index)) {
    QZObjectBase* holder = Arguments_GetHolder(object);
    if (holder == nullptr || index < 0 || static_cast<uint32_t>(index) >= holder->memberHint) {
      RValue_FromBool(result, false);
      return;
    }
    RValue undefined;
    RValue_MakeUndefined(&undefined);
    RValue* element = holder->GetOrCreateSlot(index);
    const uint32_t attributes = element->flags;
    RValue_Assign(element, &undefined);
    element->flags = attributes;
    return;
  }

  const int32_t slot = Variable_FindSlot(kMemberScopeKind, name);
  if (slot < 0) return;
  RValue* cell = object->FindSlot(slot);
  if (cell == nullptr || IsUnset(cell)) return;
  // The cell stays in the map and is only marked unset. Lookups in this runtime therefore test for
  // unset as well as for a missing cell, and code that walks a member map must do the same.
  if ((cell->flags & kMemberConfigurable) != 0) {
    RValue_Free(cell);
    cell->i64 = 0;
    cell->kind = kValueUnset;
    return;
  }
  if (strict) Error_Raise("Trying to delete a non-configurable variable in a strict mode script.");
  RValue_FromBool(result, false);
}

// Tells whether JS_Put may go ahead, without changing anything. With no own value, or an undefined
// one, the chain decides: an inherited plain member that is not writable blocks the put, and if
// nothing is inherited the object must be extensible.
bool JS_CanPut(QZObjectBase* object, const char* name) {
  if (object == nullptr) return false;
  const bool extensible = (object->flags & kObjFlagExtensible) != 0;
  RValue own;
  JS_GetOwnProperty(object, &own, name);
  if (IsUnset(&own) || KindOf(&own) == kValueUndefined) {
    if (object->prototype == nullptr) return extensible;
    RValue inherited;
    JS_GetProperty(object->prototype, &inherited, name);
    if (IsUnset(&inherited) || IsPropertyPair(&inherited)) return extensible;
    return (inherited.flags & kMemberWritable) != 0;
  }
  if (IsPropertyPair(&own)) {
    // A pair can be written only if its setter slot holds something other than unset or undefined;
    // a getter alone makes the property read-only.
    const RValue* setter = own.obj->FindSlot(kPropertyPairSetterSlot);
    return setter != nullptr && !IsUnset(setter) && KindOf(setter) != kValueUndefined;
  }
  return (own.flags & kMemberWritable) != 0;
}

// Writes in one of three ways: over an existing own value, through a setter found on the object or
// its chain, or as a new member of the object itself. An inherited plain value is not changed; the
// new own member hides it from then on.
void JS_Put(QZObjectBase* object, const RValue* value, const char* name, bool throwOnRefusal) {
  if (object == nullptr) return;
  if (!JS_CanPut(object, name)) {
    if (throwOnRefusal) Error_Raise("NoMessage");
    return;
  }
  RValue own;
  JS_GetOwnProperty(object, &own, name);
  DefinePropertyHook define = FirstDefineHook(object);
  if (define == nullptr) define = &JS_DefineOwnProperty;
  // A shallow copy, so that the attributes can be set for the define call without touching the
  // caller's value. It is not released here because it owns nothing.
  RValue stored = *value;
  if (!IsUnset(&own) && !IsPropertyPair(&own)) {
    // Keeping the present attributes makes this a change of value only, so JS_DefineOwnProperty
    // has no attribute change to refuse.
    stored.flags = own.flags;
    if (IsArgumentsObject(object)) {
      Arguments_PutProperty(object, &stored, name);
    } else {
      define(object, name, &stored, throwOnRefusal);
    }
    return;
  }
  RValue found;
  JS_GetProperty(object, &found, name);
  if (IsPropertyPair(&found)) {
    PropertyPair_CallSetter(AsInstance(object), value, &found);
    return;
  }
  stored.flags = kMemberAttrOrdinary;
  define(object, name, &stored, throwOnRefusal);
}

// Reads a struct as if it were an array by turning the key into text: the int32 key 2 looks up the
// member named "2". Whenever it returns false, result is left untouched, so the caller must not
// read it then.
bool JS_GetArrayLikeElement(const RValue* value, const RValue* key, RValue* result) {
  QZObjectBase* object = ObjectOf(value);
  if (object == nullptr) return false;
  OwnedValue keyText;
  JS_ToString(&keyText.value, key);
  if (KindOf(&keyText.value) != kValueString) return false;
  const RValue* member = object->FindMember(RValue_GetStringOrEmpty(&keyText.value));
  if (member == nullptr) return false;
  RValue_CopyConstruct(result, member);
  return true;
}

bool JS_IsCallable(const RValue* value) {
  const uint32_t k = KindOf(value);
  switch (k) {
    case kValueStruct:
      return value->obj != nullptr && value->obj->kind == kObjKindMethod;
    case kValueNumber:
    case kValueString:
    case kValueUndefined:
    case kValueInt32:
    case kValueInt64:
    case kValueNull:
    case kValueBool:
    case kValueRef:
    case kValueUnset:
      return false;
    // Kinds that are not listed, arrays among them, raise an error instead of quietly counting as
    // not callable.
    default:
      Error_Raise("unhandled type for JS_IsCallable %d", static_cast<int>(k));
      return false;
  }
}

// ===========================================================================
// Conversions
// ===========================================================================

int JS_ToPrimitive(RValue* result, const RValue* value, int32_t hint) {
  const uint32_t k = KindOf(value);
  if (IsPrimitiveKind(k)) {
    RValue_CopyConstruct(result, value);
    return kJSConvertDone;
  }
  if (k == kValueStruct) {
    if (value->obj == nullptr) {
      // A struct value without an object converts like null.
      result->i64 = 0;
      result->flags = 0;
      result->kind = kValueNull;
      return kJSConvertDone;
    }
    return JS_OrdinaryToPrimitive(value->obj, result, hint);
  }
  Error_Raise("unhandled type for F_JS_ToPrimitive (%d)", static_cast<int>(k));
  return kJSConvertFailed;
}

// Tries "toString" and "valueOf" in the order the hint asks for and takes the first primitive that
// comes back. With the number hint valueOf goes first; with the string hint toString does. A class
// name beginning with "Date" also puts toString first, unless the hint is numeric. A throw from a
// getter or method ends the conversion at once, and result is then not written.
int JS_OrdinaryToPrimitive(QZObjectBase* object, RValue* result, int32_t hint) {
  const bool date = StartsWith(object->className, "Date");
  const bool textFirst = hint == kJSHintString || (date && hint != kJSHintNumber && hint != kValueInt32 &&
                                                   hint != kValueInt64);
  const char* const order[2] = {textFirst ? "toString" : "valueOf", textFirst ? "valueOf" : "toString"};
  for (const char* name : order) {
    OwnedValue property;
    RValue found;
    JS_GetProperty(object, &found, name);
    if (IsPropertyPair(&found)) {
      if (ReadPair(object, &found, &property.value) == kMethodCallThrew) return kJSConvertThrew;
    } else {
      RValue_CopyConstruct(&property.value, &found);
    }
    if (!JS_IsCallable(&property.value)) continue;
    CScriptRef* method = static_cast<CScriptRef*>(property.value.obj);
    // A bound method runs on the object it was bound to; the object being converted is still
    // passed as other.
    QZObjectBase* self = Method_IsBound(method) ? method->boundSelf.obj : object;
    OwnedValue called;
    if (Method_CallCore(AsInstance(self), AsInstance(object), &called.value, method, 0, nullptr) ==
        kMethodCallThrew) {
      return kJSConvertThrew;
    }
    // A method returning a struct or array does not end the search: its value is released with the
    // scope and the next name is tried.
    if (IsPrimitiveKind(KindOf(&called.value))) {
      *result = called.value;
      RValue_MakeUndefined(&called.value);  // ownership moves to result
      return kJSConvertDone;
    }
  }
  // Neither method gave a primitive. That still counts as done, with NaN as the value, so callers
  // cannot tell it from a method that returned NaN.
  RValue_FromReal(result, std::nan(""));
  result->flags = 0;
  return kJSConvertDone;
}

// Result is written on every path, with NaN when the conversion fails or throws, so the caller can
// use it without looking at the status. It is overwritten, not released.
int JS_ToNumber(RValue* result, const RValue* value, bool int64Wanted) {
  result->flags = 0;
  switch (KindOf(value)) {
    case kValueNumber:
    case kValueBool:
      RValue_FromReal(result, value->real);
      return kJSConvertDone;
    case kValueInt32:
      RValue_FromReal(result, value->i32);
      return kJSConvertDone;
    case kValueRef:
      // Only the low 32 bits of a reference count, read as a signed number: an i64 of 4294967301,
      // which is 2^32 + 5, gives 5.
      RValue_FromReal(result, static_cast<int32_t>(value->i64 & 0xFFFFFFFF));
      return kJSConvertDone;
    case kValueInt64:
      // A double holds whole numbers exactly only up to 2^53, so 9007199254740993 becomes
      // 9007199254740992.
      RValue_FromReal(result, static_cast<double>(value->i64));
      return kJSConvertDone;
    case kValueNull:
    case kValueUndefined:
      // Undefined becomes 0 like null, not NaN.
      RValue_FromReal(result, 0.0);
      return kJSConvertDone;
    case kValueString:
      JS_StringToNumber(result, value->str != nullptr ? value->str->text : nullptr, int64Wanted);
      result->flags = 0;
      return kJSConvertDone;
    case kValueStruct: {
      // An instance stands for its id once the hook is installed, and its valueOf is then not
      // called.
      if (value->obj != nullptr && value->obj->kind == kObjKindInstance && g_InstanceIdHook != nullptr) {
        RValue_FromReal(result, g_InstanceIdHook(value->obj));
        return kJSConvertDone;
      }
      OwnedValue primitive;
      const int converted = JS_ToPrimitive(&primitive.value, value, kJSHintNumber);
      if (converted != kJSConvertDone) {
        RValue_FromReal(result, std::nan(""));
        return converted;
      }
      // The recursion goes one level deep, because a finished JS_ToPrimitive yields a primitive
      // and never another struct. A struct value without an object arrives as null and so becomes
      // 0.
      return JS_ToNumber(result, &primitive.value, int64Wanted);
    }
    default:
      RValue_FromReal(result, std::nan(""));
      return kJSConvertFailed;
  }
}

// Writes an owned string on every path. A struct whose conversion fails or throws gives the
// placeholder text together with the failing status, while kinds without a text form give the same
// placeholder and count as done. Callers that care must check the status, not the text.
int JS_ToString(RValue* result, const RValue* value) {
  char text[64 + kNumberFormatSlack];
  switch (KindOf(value)) {
    case kValueNumber: {
      const double d = value->real;
      if (d == 0.0) {
        SetNewString(result, "0");  // -0 too
      } else {
        Number_FormatShortest(text, d, 0, sizeof text);  // "NaN", "Infinity", "-Infinity" included
        SetNewString(result, text);
      }
      return kJSConvertDone;
    }
    case kValueInt32:
      std::snprintf(text, sizeof text, "%d", value->i32);
      SetNewString(result, text);
      return kJSConvertDone;
    case kValueRef:
      std::snprintf(text, sizeof text, "%d", static_cast<int32_t>(value->i64 & 0xFFFFFFFF));
      SetNewString(result, text);
      return kJSConvertDone;
    case kValueInt64:
      std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value->i64));
      SetNewString(result, text);
      return kJSConvertDone;
    case kValueString:
      RValue_CopyConstruct(result, value);
      result->flags = 0;
      return kJSConvertDone;
    case kValueUndefined:
      SetNewString(result, "undefined");
      return kJSConvertDone;
    case kValueNull:
      SetNewString(result, "null");
      return kJSConvertDone;
    case kValueBool:
      SetNewString(result, value->real != 0.0 ? "true" : "false");  // NaN counts as true
      return kJSConvertDone;
    case kValueStruct: {
      OwnedValue primitive;
      const int converted = JS_ToPrimitive(&primitive.value, value, kJSHintString);
      if (converted != kJSConvertDone) {
        SetNewString(result, "[[unknown]]");
        return converted;
      }
      return JS_ToString(result, &primitive.value);
    }
    default:
      SetNewString(result, "[[unknown]]");
      return kJSConvertDone;
  }
}

// Kinds must match before values are compared, so an int32 1 and a number 1.0 are different.
// Strings compare by their text, structs and arrays by identity: two structs with equal members
// are not the same value.
bool JS_SameValue(const RValue* a, const RValue* b) {
  const uint32_t k = KindOf(a);
  if (k != KindOf(b)) return false;
  switch (k) {
    case kValueNumber:
      return a->real == b->real;  // NaN is never equal
    case kValueBool:
      return (a->real != 0.0) == (b->real != 0.0);
    case kValueInt32:
      return a->i32 == b->i32;
    case kValueInt64:
    case kValueRef:
      return a->i64 == b->i64;
    case kValueString:
      return std::strcmp(RValue_GetStringOrEmpty(a), RValue_GetStringOrEmpty(b)) == 0;
    case kValueUndefined:
    case kValueNull:
      return true;
    case kValueStruct:
    case kValueAccessor:
      return a->obj == b->obj;
    case kValueArray:
      return a->arr == b->arr;
    default:
      return false;
  }
}

// ===========================================================================
// Objects and prototypes
// ===========================================================================

void JS_NewObject(RValue* value) {
  // The prototype is fetched before the struct is made, because the first call builds it and
  // allocates objects of its own.
  QZObjectBase* root = JS_MakeRootPrototype();
  RValue_NewStruct(value);
  value->flags = 0;
  QZObjectBase* object = value->obj;
  object->prototype = root;
  // The collector must be told of each object pointer stored directly into another object; the
  // same pairing follows the other prototype stores here.
  GC_WriteBarrier(object, root);
  object->flags |= kObjFlagExtensible;
  object->getPropertyHook = &JS_GetOwnPropertyHook;
  object->className = kClassStruct;
}

QZObjectBase* JS_MakeRootPrototype() {
  GCObjectContainer* keeper = GC_GetRootContainer();
  // The cache holds only while the root container it was registered under is current. Under
  // another container the old pointer is dropped and a new prototype is built.
  if (g_rootPrototype != nullptr && g_rootKeeper == keeper) return g_rootPrototype;
  g_rootPrototype = nullptr;
  if (g_rootInConstruction != nullptr) return g_rootInConstruction;
  QZObjectBase* root = QZObjectBase::Alloc(1, kValueUnset, kObjKindEngineStruct);
  root->flags |= kObjFlagExtensible;
  root->className = kClassStruct;
  root->getPropertyHook = &JS_GetOwnPropertyHook;
  // JS_NewBuiltinFunction asks for the Function prototype, which can ask for the root again. That
  // inner request gets this unfinished object instead of starting a second build without end.
  g_rootInConstruction = root;
  RValue function;
  JS_NewBuiltinFunction(&function, &Struct_ToString, 0, false);
  root->AddRValueAtSlot(ToStringSlot(), &function, kMemberAttrEngine);
  g_rootInConstruction = nullptr;
  // Without a root container nothing would keep a shared prototype alive: each
  // caller then gets a prototype of its own, which lives as long as its users.
  if (keeper != nullptr) {
    GC_AddRoot(root);
    GC_WriteBarrier(GC_GetGlobalStruct(), root);
    g_rootPrototype = root;
    g_rootKeeper = keeper;
  }
  return root;
}

QZObjectBase* JS_GetFunctionPrototype() { return Method_GetPrototype(); }

// Makes a method object that runs a native routine. Its class routines are set on the object
// itself, so property access does not depend on what its prototype provides. Only a constructor
// gets the construct hook.
void JS_NewBuiltinFunction(RValue* out, BuiltinRoutine routine, int32_t argumentCount, bool constructor) {
  QZObjectBase* prototype = JS_GetFunctionPrototype();
  RValue_NewMethodObject(out);
  out->flags = 0;
  auto* function = static_cast<CScriptRef*>(out->obj);
  function->prototype = prototype;
  GC_WriteBarrier(function, prototype);
  function->flags |= kObjFlagExtensible;
  function->className = kClassFunction;
  function->getPropertyHook = &JS_GetOwnPropertyHook;
  function->deletePropertyHook = &JS_DeleteProperty;
  function->definePropertyHook = &JS_DefineOwnProperty;
  function->builtinRoutine = routine;
  function->builtinArgumentCount = argumentCount;
  function->instanceOfHook = &JS_FunctionInstanceOf;
  if (constructor) function->constructHook = &ConstructNewObject;
  // Attributes of 0 leave "length" neither writable, enumerable nor configurable, so JS_CanPut
  // answers no for it.
  function->AddRealAtSlot(LengthSlot(), argumentCount, 0);
}

// Writes own members first, then accessors found on the prototypes, read with the struct as self.
// Other prototype members are left out. A struct whose only member is name, holding the string x,
// gives { name : "x" }, and one without members gives the two braces with two spaces between them.
void Struct_ToString(RValue& result, CInstance* self, CInstance*, int32_t, RValue*) {
  auto* object = reinterpret_cast<QZObjectBase*>(self);
  TextBuilder text;
  text.Append("{ ");
  bool first = true;
  auto addEntry = [&](int32_t slot, const RValue* value) {
    if (!first) text.Append(", ");
    first = false;
    text.Append(Variable_GetName(kMemberScopeKind, slot));
    text.Append(" : ");
    AppendMemberValue(value, &text);
  };
  // The slots are taken first: a member's text may run a "toString" that
  // changes the struct's members.
  auto slotsOf = [](const QZObjectBase* o) {
    std::vector<int32_t> slots;
    if (o->members == nullptr) return slots;
    const MemberMap::Cell* cells = const_cast<QZObjectBase*>(o)->members->Cells();
    for (int32_t i = 0; i < o->members->Size(); ++i) {
      if (cells[i].IsLive()) slots.push_back(static_cast<int32_t>(cells[i].key));
    }
    return slots;
  };
  auto shown = [](int32_t slot) {
    return slot != kStaticInitialisedSlot &&
           !StartsWith(Variable_GetName(kMemberScopeKind, slot), kInternalMemberPrefix);
  };

  if (object != nullptr) {
    for (int32_t slot : slotsOf(object)) {
      // Looked up again for each slot, since the text of an earlier member may have removed this
      // one or moved the cells.
      const RValue* cell = object->FindSlot(slot);
      if (cell == nullptr || IsUnset(cell) || !shown(slot)) continue;
      OwnedValue value;  // held: the text form may replace the member
      RValue_CopyConstruct(&value.value, cell);
      addEntry(slot, &value.value);
    }
    int32_t steps = 0;
    for (QZObjectBase* p = object->prototype; p != nullptr && steps < kChainLimit; p = p->prototype, ++steps) {
      for (int32_t slot : slotsOf(p)) {
        const RValue* cell = p->FindSlot(slot);
        if (cell == nullptr || !IsAccessor(cell) || !shown(slot)) continue;
        OwnedValue value;
        Property_Read(object, cell->obj, &value.value);
        addEntry(slot, &value.value);
      }
    }
  }
  text.Append(" }");
  // The previous result is released only when the text is complete, so it stays valid while member
  // texts run script code.
  RValue_Free(&result);
  SetNewString(&result, text.Text());
}

// Slot 0 of the function holds the prototype to look for. The walk starts at the value's
// prototype, not at the value, so a prototype object is not an instance of its own function. A
// missing prototype has its own return code, apart from a plain no.
int JS_FunctionInstanceOf(QZObjectBase* function, const RValue* value) {
  QZObjectBase* object = ObjectOf(value);
  if (object == nullptr) return kJSInstanceOfNo;
  const RValue* prototypeCell = function != nullptr ? function->FindSlot(0) : nullptr;
  QZObjectBase* prototype = prototypeCell != nullptr ? ObjectOf(prototypeCell) : nullptr;
  if (prototype == nullptr) return kJSInstanceOfNoPrototype;
  int32_t steps = 0;
  for (QZObjectBase* p = object->prototype; p != nullptr && steps < kChainLimit; p = p->prototype, ++steps) {
    if (p == prototype) return kJSInstanceOfYes;
  }
  return kJSInstanceOfNo;
}

CInstance* Instance_FindFirst(CInstance* self, CInstance* other, int32_t id) {
  constexpr int32_t kSelf = -1;
  constexpr int32_t kOther = -2;
  // An installed hook answers for every target, -1 and -2 included. Without one, 7 gives null
  // because object indices are not resolved here, while 100005 is looked up as an instance id and
  // gives null if that instance is destroyed.
  if (g_findFirst != nullptr) return g_findFirst(self, other, id);
  if (id == kSelf) return self;
  if (id == kOther) return other;
  if (id < kInstanceIdBase) return nullptr;
  CInstance* instance = Instance_FindById(id);
  return instance != nullptr && (instance->instFlags & kInstFlagDestroyed) == 0 ? instance : nullptr;
}

void ObjectRuntime_SetInstanceFindFirstHook(InstanceFindFirstHook hook) { g_findFirst = hook; }

// ===========================================================================
// Script exceptions
// ===========================================================================

void JS_Throw(const RValue* value) {
  RValue copy;
  RValue_CopyConstruct(&copy, value);  // the value may be the pending one itself
  RValue_Free(&g_pending);
  g_pending = copy;
  g_pending.flags = 0;
  g_exceptionPending = true;
  if (g_interp.clearRestoreFlags != nullptr) g_interp.clearRestoreFlags();
  JS_Unwind();
}

// Builds the error object by hand and makes it the pending value. The prototype set by
// JS_NewObject is removed, so the error inherits nothing.
void JS_ThrowReferenceError(const char* message) {
  RValue error;
  JS_NewObject(&error);
  QZObjectBase* object = error.obj;
  object->prototype = nullptr;
  object->flags |= kObjFlagExtensible;
  object->className = kClassError;
  object->AddString("message", message != nullptr ? message : String_Empty);
  object->AddString("name", "ReferenceError");
  object->AddString("callstack", String_Empty);
  RValue constructorHolder;
  JS_NewObject(&constructorHolder);
  constructorHolder.obj->AddObject("constructor", object, kMemberAttrEngine);
  // The error and this holder refer to each other. Struct values hold no count and the collector
  // owns the objects, so the cycle does not keep them alive.
  object->AddObjectAtSlot(0, constructorHolder.obj, kMemberAttrEngine);
  RValue_Free(&g_pending);
  // Ownership moves to the pending value, which is why error is not released afterwards.
  g_pending = error;
  g_exceptionPending = true;
  JS_Unwind();
}

// Offers the pending value to the interpreter first; if that finds a handler, the value stays
// pending for JS_FinishCatch or JS_FinishFinally to settle. Otherwise the value leaves as a C++
// exception when it is an exception struct or when no interpreter is running, and as a raised
// error with its text in the remaining case.
void JS_Unwind() {
  if (g_interp.unwindToHandler != nullptr && g_interp.unwindToHandler()) return;
  g_exceptionInFlight = false;
  // The value leaves the pending state: whoever catches it owns it now.
  OwnedValue thrown;
  thrown.value = g_pending;
  RValue_MakeUndefined(&g_pending);
  // The state is cleared before the text conversion below, which can run a script toString that
  // throws in turn.
  g_exceptionPending = false;

  const bool interpreterRun = g_interp.isRunning != nullptr && g_interp.isRunning();
  if (IsExceptionStruct(&thrown.value) || !interpreterRun) throw QZVDKException(thrown.value);

  OwnedValue text;
  if (JS_ToString(&text.value, &thrown.value) != kJSConvertDone || KindOf(&text.value) != kValueString) return;
  const QZObjectBase* object = ObjectOf(&thrown.value);
  const RValue* callstack = object != nullptr ? object->FindMember("callstack") : nullptr;
  if (callstack != nullptr && !IsUnset(callstack)) {
    OwnedValue callstackText;
    JS_ToString(&callstackText.value, callstack);
    Error_Raise("Unable to find a handler for exception %s\n%s\n", RValue_GetStringOrEmpty(&text.value),
                RValue_GetStringOrEmpty(&callstackText.value));
  } else {
    Error_Raise("Unable to find a handler for exception %s\n", RValue_GetStringOrEmpty(&text.value));
  }
}

// Points at the live pending value, not at a copy: its content changes with the next throw or
// finish call. JS_Throw accepts this pointer because it copies the value before releasing the
// pending one.
const RValue* JS_GetPendingException() { return &g_pending; }
bool JS_IsExceptionPending() { return g_exceptionPending; }
bool JS_IsExceptionInFlight() { return g_exceptionInFlight; }
void JS_SetExceptionInFlight(bool inFlight) { g_exceptionInFlight = inFlight; }

// Ends a catch: from here on JS_FinishFinally sees no pending exception and lets execution
// continue. The value is released, so anything that needs it must have copied it before.
void JS_FinishCatch() {
  g_exceptionPending = false;
  RValue_Free(&g_pending);
  RValue_MakeUndefined(&g_pending);
}

void JS_FinishFinally(RValue* result) {
  // With nothing pending the finally block was reached normally, and result keeps its value.
  // Otherwise the exception was not caught, so result receives it and unwinding goes on to the
  // next handler.
  if (!g_exceptionPending) return;
  RValue_Assign(result, &g_pending);
  JS_Unwind();
}

void JS_TryHook(CInstance* self, CInstance* other, int32_t catchOffset, int32_t finallyOffset) {
  Error_EnterTry();
  if (g_interp.pushTryRecord != nullptr) g_interp.pushTryRecord(self, other, catchOffset, finallyOffset);
}

// The record is pushed first because the interpreter may refuse it. After a refusal the try depth
// has not been raised, so the caller must not call JS_TryUnhook.
bool JS_TryHookQuietly(int32_t catchOffset, int32_t finallyOffset) {
  if (g_interp.pushTryRecordQuietly == nullptr || !g_interp.pushTryRecordQuietly(catchOffset, finallyOffset)) {
    return false;
  }
  Error_EnterTry();
  return true;
}

// Undoes one successful JS_TryHook or JS_TryHookQuietly, both the error module's try state and the
// interpreter's record, so the calls must pair up.
void JS_TryUnhook() {
  Error_LeaveTry();
  if (g_interp.popTryRecord != nullptr) g_interp.popTryRecord();
}

// Takes over a value that arrived as a C++ exception. It is only made pending, with no unwinding,
// because the handler has already been reached; JS_FinishCatch ends it as it does for an
// interpreted catch.
void JS_CompiledCatch(const QZVDKException& caught) {
  RValue copy;
  RValue_CopyConstruct(&copy, &caught.value);
  RValue_Free(&g_pending);
  g_pending = copy;
  g_pending.flags = 0;
  g_exceptionPending = true;
}

// Replaces the whole set. Entries may be null, since each use tests its entry first.
void JS_SetInterpreterHooks(const JSInterpreterHooks& hooks) { g_interp = hooks; }

// ===========================================================================
// Set-up
// ===========================================================================

void ObjectRuntime_Install() {
  // Starts from the hooks already set and changes only the ones provided here, so entries
  // installed by other modules stay in place.
  ObjectRuntimeHooks hooks = Object_GetRuntimeHooks();
  hooks.getProperty = &JS_GetOwnPropertyHook;
  hooks.deleteProperty = &JS_DeleteProperty;
  hooks.defineProperty = &JS_DefineOwnProperty;
  hooks.rootPrototype = &JS_MakeRootPrototype;
  hooks.makeStructToString = &MakeStructToString;
  Object_SetRuntimeHooks(hooks);
  g_StructToStringHook = &CallStructToString;
  GC_SetShutdownHook(&ObjectRuntime_Forget);
  Method_SetThrowPendingHook(&JS_IsExceptionInFlight);
}

// Runs as the collector's shutdown hook. The cached pointers are dropped without being freed,
// since the collector owns those objects, and the slots return to -1 so that the next use looks
// the names up again.
void ObjectRuntime_Forget() {
  g_rootPrototype = nullptr;
  g_rootKeeper = nullptr;
  g_rootInConstruction = nullptr;
  g_toStringSlot = -1;
  g_lengthSlot = -1;
  Method_ForgetPrototype();
  Internal_ForgetState();
}

// Drops a pending exception without unwinding or running any handler.
void ObjectRuntime_ResetExceptionState() {
  RValue_Free(&g_pending);
  RValue_MakeUndefined(&g_pending);
  g_exceptionPending = false;
  g_exceptionInFlight = false;
}

// Value must already be initialised, since its old content is released first. The returned pointer
// is the object now held in value, given for filling in its members.
QZObjectBase* Struct_MakeInto(RValue* value) {
  RValue_Free(value);
  RValue_NewStruct(value);
  Struct_InitGeneric(value);
  return value->obj;
}

// Uses up made: it is released after the add and left undefined, so the caller need not release it
// and can reuse the variable for the next member.
void Struct_AddMade(QZObjectBase* into, const char* name, RValue* made) {
  into->AddRValue(name, made);
  RValue_Free(made);
  made->kind = kValueUndefined;
}
