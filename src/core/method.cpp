// Method values: calls, callability, the "[[Method]]" prototype, unbound
// methods for function indices, the "Arguments" object, property pairs,
// accessors and the weak reference's "ref".
#include "core/method.h"

#include <climits>
#include <vector>

#include "core/array.h"
#include "core/arg_getters.h"
#include "core/call.h"
#include "core/code.h"
#include "core/compiled_ops.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/object.h"
#include "core/object_runtime.h"
#include "core/ref_kind.h"
#include "core/script.h"
#include "core/value_convert.h"
#include "core/variable_names.h"

namespace {

// Arguments a call passes as pointers from a stack array before it needs the
// heap: compiled calls rarely pass more.
constexpr int kInlineArgumentPointers = 16;

// Largest "length" a script method's arguments are padded to. Declared
// argument counts are 13-bit fields, so nothing the compiler makes exceeds it;
// a script that stores a larger "length" on a method gets no padding instead
// of an allocation it cannot have.
constexpr double kMaxPaddedArguments = 8191.0;

// The shared "[[Method]]" prototype, and the root container that keeps it
// alive: once that container is gone (collector shutdown) the cache is stale.
QZObjectBase* g_methodPrototype = nullptr;
GCObjectContainer* g_methodPrototypeKeeper = nullptr;
// Set while the prototype is being made: its own "toString" function object
// is a method value and must not ask for it again.
bool g_makingMethodPrototype = false;

// The object runtime's exception-in-flight test.
bool (*g_throwPending)() = nullptr;

int32_t MemberSlot(const char* name) { return Variable_SlotForName(kMemberScopeKind, name); }

RValue ObjectValue(QZObjectBase* object, uint32_t attributes) {
  RValue v{};
  v.obj = object;
  v.flags = attributes;
  v.kind = kValueStruct;
  return v;
}

bool IsNumericKind(uint32_t kind) {
  return kind == kValueNumber || kind == kValueInt32 || kind == kValueInt64 || kind == kValueBool;
}

// The method held by a getter or setter cell of a property pair (stored with
// the accessor kind, or as an ordinary object value).
CScriptRef* MethodInCell(const RValue* cell) {
  if (cell == nullptr) return nullptr;
  const uint32_t kind = cell->kind & kKindWordMask;
  if ((kind != kValueStruct && kind != kValueAccessor) || cell->obj == nullptr) return nullptr;
  return cell->obj->kind == kObjKindMethod ? static_cast<CScriptRef*>(cell->obj) : nullptr;
}

// The collector's owner context for the duration of a native call.
class ContextScope {
 public:
  explicit ContextScope(QZObjectBase* container) { GC_PushContext(container); }
  ~ContextScope() { GC_PopContexts(1); }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;
};

// Pointers to side-by-side argument values, for the compiled call form.
class ArgumentPointers {
 public:
  ArgumentPointers(int argc, RValue* args) {
    RValue** out = m_inline;
    if (argc > kInlineArgumentPointers) {
      m_heap.resize(static_cast<size_t>(argc));
      out = m_heap.data();
    }
    for (int i = 0; i < argc; ++i) out[i] = &args[i];
    m_pointers = argc > 0 ? out : nullptr;
  }
  RValue** Get() const { return m_pointers; }

 private:
  RValue* m_inline[kInlineArgumentPointers];
  std::vector<RValue*> m_heap;
  RValue** m_pointers = nullptr;
};

// The locals container of a script call: released when the call ends (also
// by an exception) unless the code unit keeps it alive past the call.
class LocalsScope {
 public:
  LocalsScope(QZObjectBase* locals, bool release) : m_locals(locals), m_release(release) {}
  ~LocalsScope() {
    if (m_locals == nullptr || !m_release) return;
    GC_RemoveFromRememberedSets(m_locals);
    m_locals->Release(false);
  }
  LocalsScope(const LocalsScope&) = delete;
  LocalsScope& operator=(const LocalsScope&) = delete;

 private:
  QZObjectBase* m_locals;
  bool m_release;
};

// The member slot of "length", asked for by every script method call: the
// slot stands while the name tables are as they were (their stamp). Read
// after the lookup, which may have made the name.
int32_t LengthSlot() {
  static int32_t slot = -1;
  static uint32_t stamp = 0;
  if (slot < 0 || stamp != Variable_NamesStamp()) {
    slot = MemberSlot("length");
    stamp = Variable_NamesStamp();
  }
  return slot;
}

// The padding length of a method: its own "length" member when it holds a
// number (created unset when absent, which reads as 0).
int32_t DeclaredLength(CScriptRef* method, int argc) {
  const int32_t slot = LengthSlot();
  // The cell is there from the method's first call on: finding it is cheaper
  // than the find-or-insert that makes it.
  RValue* cell = slot >= 0 ? method->FindSlot(slot) : nullptr;
  if (cell == nullptr && slot >= 0) cell = method->GetOrCreateSlot(slot);
  if (cell == nullptr) return argc;
  const uint32_t kind = cell->kind & kKindWordMask;
  if (kind != kValueNumber && kind != kValueInt32 && kind != kValueInt64) return argc;
  const double length = RValue_ToReal(cell);
  if (!(length > static_cast<double>(argc)) || length > kMaxPaddedArguments) return argc;
  return static_cast<int32_t>(length);  // within (argc, 8191]: the truncation is defined
}

void CallScriptMethod(CInstance* self, CInstance* other, RValue* result, CScriptRef* method, int argc,
                      RValue* args) {
  CScript* script = method->script;
  CCode* code = script->GetCode();
  if (code == nullptr) {
    // A compiled script that reached a script method: run its routine.
    if (script->compiledEntry != nullptr && script->compiledEntry->function != nullptr) {
      ContextScope context(AsObject(self));
      ArgumentPointers pointers(argc, args);
      script->compiledEntry->function(self, other, *result, argc, pointers.Get());
    }
    return;
  }

  // The container exists so that a captured context has somewhere to hang,
  // unless nothing the call runs could reach it (the interpreter looks at the
  // unit's words, and answers yes while a debugger is there): then a
  // container could not be told from none. The unit's own count is only the
  // size it starts with.
  const bool usesArguments = (code->flags & kCodeFlagUsesArguments) != 0;
  const bool keepsLocals = (code->flags & kCodeFlagKeepsLocals) != 0;
  const VMLocalsNeededHook needed = Code_GetLocalsNeededHook();
  QZObjectBase* locals = nullptr;
  if (usesArguments || keepsLocals || needed == nullptr || needed(code)) {
    locals = VM_CreateLocals(code->localsCount > 0 ? code->localsCount : 1);
    if (locals != nullptr && (method->context.kind & kKindWordMask) == kValueStruct) {
      locals->outerLink = method->context.obj;
    }
  }
  LocalsScope localsScope(locals, !usesArguments && !keepsLocals);

  // Missing arguments up to the method's "length" are undefined. The copies
  // are borrowed: the caller still owns the values.
  std::vector<RValue> padded;
  int callArgc = argc;
  RValue* callArgs = args;
  const int32_t length = DeclaredLength(method, argc);
  if (length > argc) {
    padded.assign(static_cast<size_t>(length), RValue_Undefined());
    for (int i = 0; i < argc; ++i) padded[static_cast<size_t>(i)] = args[i];
    callArgc = length;
    callArgs = padded.data();
  }

  RValue arguments = RValue_Undefined();
  if (usesArguments) Arguments_Create(&arguments, method, argc, args);

  // The profiler section around the call belongs to a profiler this build does
  // not have.
  VMExecCodeHook exec = Code_GetInterpreterHook();
  if (exec != nullptr) {
    exec(code, self, other, result, locals, callArgc, callArgs, usesArguments ? &arguments : nullptr);
  }
}

// The weak reference behind a "ref" getter's self, or null.
CWeakRef* AsWeakRef(QZObjectBase* object) {
  return object != nullptr && object->kind == kObjKindWeakRef ? static_cast<CWeakRef*>(object) : nullptr;
}

// ---- hook adapters ----

void MethodFromIndex(RValue* result, CInstance*, CInstance*, int32_t functionIndex) {
  Method_FromFunctionIndex(result, functionIndex);
}

int CollectorMethodCall(QZObjectBase* self, RValue* result, RValue* method, int argc, RValue* args) {
  return Method_Call(AsInstance(self), result, method, argc, args);
}

// "toString" of the method prototype: "function " and the method's name.
void MethodToString(RValue& result, CInstance* self, CInstance*, int32_t, RValue*) {
  RValue_SetFunctionText(&result, AsObject(self));
}

}  // namespace

// ================================================================== calling

int Method_Call(CInstance* self, RValue* result, RValue* method, int argc, RValue* args) {
  CScriptRef* m = Method_FromValue(method);
  if (m == nullptr) return kMethodCallNotMethod;
  CInstance* callSelf = Method_IsBound(m) ? AsInstance(m->boundSelf.obj) : self;
  return Method_CallCore(callSelf, self, result, m, argc, args);
}

int Method_CallWithOther(CInstance* self, CInstance* other, RValue* result, RValue* method, int argc,
                         RValue* args) {
  CScriptRef* m = Method_FromValue(method);
  if (m == nullptr) return kMethodCallNotMethod;
  if (Method_IsBound(m)) return Method_CallCore(AsInstance(m->boundSelf.obj), self, result, m, argc, args);
  return Method_CallCore(self, other, result, m, argc, args);
}

int Method_CallCore(CInstance* self, CInstance* other, RValue* result, CScriptRef* method, int argc, RValue* args) {
  if (method == nullptr) return kMethodCallDone;
  if (argc < 0 || args == nullptr) argc = 0;
  CallDepthScope depth;
  if (!depth.Entered()) return kMethodCallDone;
  if (method->script != nullptr) {
    CallScriptMethod(self, other, result, method, argc, args);
  } else if (method->builtinRoutine != nullptr) {
    ContextScope context(AsObject(self));
    BuiltinArguments values(argc, args, method->builtinArgumentCount);
    method->builtinRoutine(*result, self, other, values.Count(), values.Values());
  } else if (method->compiledFunction != nullptr) {
    ContextScope context(AsObject(self));
    ArgumentPointers pointers(argc, args);
    method->compiledFunction(self, other, *result, argc, pointers.Get());
  } else if (method->extensionId >= 0) {
    Extension_Call(self, other, method->extensionId, argc, args, result);
  }
  return g_throwPending != nullptr && g_throwPending() ? kMethodCallThrew : kMethodCallDone;
}

// ============================================================== callability

namespace {

bool IsCallableIndex(int32_t index) {
  if (index >= 0 && index < g_BuiltinFunctionCount) return true;
  if (index >= kFunctionIdScriptBase && Script_Get(index - kFunctionIdScriptBase) != nullptr) return true;
  return index > kFunctionIdExtensionBase && Extension_GetFunctionKind(index - kFunctionIdExtensionBase) >= 0;
}

}  // namespace

bool Method_IsCallable(const RValue* value) {
  if (value == nullptr) return false;
  const uint32_t kind = value->kind & kKindWordMask;
  if (kind == kValueStruct) return Method_FromValue(value) != nullptr;
  if (kind == kValueRef) {
    const auto refKind = static_cast<int32_t>(static_cast<uint64_t>(value->i64) >> 32);
    return refKind == kRefScript && IsCallableIndex(static_cast<int32_t>(value->i64 & 0xFFFFFFFF));
  }
  if (IsNumericKind(kind)) return IsCallableIndex(RValue_ToInt32(value));
  return false;
}

// ===================================================== the method prototype

QZObjectBase* Method_GetPrototype() {
  GCObjectContainer* keeper = GC_GetRootContainer();
  if (g_methodPrototype != nullptr && g_methodPrototypeKeeper == keeper) return g_methodPrototype;
  g_methodPrototype = nullptr;
  if (g_makingMethodPrototype) return nullptr;
  g_makingMethodPrototype = true;

  QZObjectBase* proto = QZObjectBase::Alloc(1, kValueUnset, kObjKindEngineStruct);
  proto->className = "[[Method]]";
  proto->getPropertyHook = Object_GetRuntimeHooks().getProperty;
  RValue toString = RValue_Undefined();
  JS_NewBuiltinFunction(&toString, MethodToString, 0, false);
  proto->AddRValueAtSlot(MemberSlot("toString"), &toString, kMemberAttrEngine);

  // Without a root container nothing keeps a shared prototype alive; every
  // method value then has one of its own, which lives as long as it does.
  if (keeper != nullptr) {
    GC_AddRoot(proto);
    g_methodPrototype = proto;
    g_methodPrototypeKeeper = keeper;
  }
  g_makingMethodPrototype = false;
  return proto;
}

void Method_ForgetPrototype() {
  g_methodPrototype = nullptr;
  g_methodPrototypeKeeper = nullptr;
}

// ======================================================= methods from indices

void Method_FromFunctionIndex(RValue* result, int32_t functionIndex) {
  *result = RValue_Undefined();
  if (functionIndex == kFunctionIdNone) return;
  const int32_t entry = functionIndex & 0xFFFFFF;
  if (entry < g_BuiltinFunctionCount) {
    const BuiltinFunction& builtin = g_BuiltinFunctions[entry];
    JS_NewBuiltinFunction(result, builtin.routine, builtin.argumentCount, false);
    return;
  }
  // Bit 24 marks indices that name no function.
  if ((functionIndex & 0x1000000) != 0) return;
  // A script by code index (below 100000) or by script index; its id is
  // what its static struct is looked up by.
  int32_t scriptIndex = entry - kFunctionIdScriptBase;
  if (entry < kFunctionIdScriptBase) {
    const CScript* byCode = Script_FindByCodeIndex(entry);
    scriptIndex = -1;
    for (int32_t i = 0; byCode != nullptr && i < Script_Count(); ++i) {
      if (Script_Get(i) == byCode) scriptIndex = i;
    }
  }
  CScript* script = Script_Get(scriptIndex);
  if (script == nullptr) {
    const int32_t extension = entry - kFunctionIdExtensionBase;
    if (extension <= 0 || Extension_GetFunctionKind(extension) < 0) return;
    RValue_NewMethodObject(result);
    auto* method = static_cast<CScriptRef*>(result->obj);
    method->className = "method";
    method->extensionId = extension;
    return;
  }

  RValue_NewMethodObject(result);
  auto* method = static_cast<CScriptRef*>(result->obj);
  method->className = "method";
  method->name = Script_GetName(kFunctionIdScriptBase + scriptIndex);
  if ((script->codeId & kCodeIdConstructorBit) != 0) method->flags |= kObjFlagConstructor;
  if (script->GetCode() != nullptr) {
    method->script = script;
  } else if (script->compiledEntry != nullptr) {
    method->compiledFunction = script->compiledEntry->function;
  }
  QZObjectBase* statics = Script_GetStaticStruct(kFunctionIdScriptBase + scriptIndex);
  Struct_SetClassNameOnce(statics, method->name);
  method->staticStruct = statics;
  GC_WriteBarrier(method, statics);
}

// ===================================================== the "Arguments" object

bool Arguments_ParseIndex(const char* name, int32_t* index) {
  if (name == nullptr || *name == '\0') return false;
  int64_t value = 0;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    if (value < INT32_MAX) value = value * 10 + (*p - '0');
  }
  *index = value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
  return true;
}

QZObjectBase* Arguments_GetHolder(QZObjectBase* object) {
  if (object == nullptr) return nullptr;
  const RValue* cell = object->FindSlot(kArgumentsHolderSlot);
  if (cell == nullptr || (cell->kind & kKindWordMask) != kValueStruct) return nullptr;
  return cell->obj;
}

void Arguments_Create(RValue* value, CScriptRef* method, int argc, const RValue* args) {
  JS_NewObject(value);
  QZObjectBase* object = value->obj;
  object->flags |= kObjFlagExtensible;
  object->getPropertyHook = Arguments_GetProperty;
  object->className = kClassArguments;
  object->AddRealAtSlot(MemberSlot("length"), static_cast<double>(argc), kMemberAttrEngine);

  RValue length;
  RValue_MakeUnset(&length);
  JS_GetProperty(method, &length, "length");
  int32_t hint = argc;
  if (IsNumericKind(length.kind & kKindWordMask)) {
    const double declared = RValue_ToReal(&length);
    if (declared > static_cast<double>(hint) && declared <= kMaxPaddedArguments) hint = static_cast<int32_t>(declared);
  }
  QZObjectBase* holder = QZObjectBase::Alloc(static_cast<uint32_t>(hint), kValueUndefined, kObjKindStruct);
  // The holder is the runtime's own: not enumerable.
  object->AddObjectAtSlot(kArgumentsHolderSlot, holder, kMemberAttrEngine);
  for (int i = argc - 1; i >= 0; --i) holder->AddRValueAtSlot(i, &args[i], kMemberAttrOrdinary);

  RValue callee = ObjectValue(method, kMemberAttrEngine);
  DefinePropertyHook define = nullptr;
  for (QZObjectBase* o = object; o != nullptr && define == nullptr; o = o->prototype) define = o->definePropertyHook;
  (define != nullptr ? define : JS_DefineOwnProperty)(object, "callee", &callee, false);
}

void Arguments_GetProperty(QZObjectBase* object, RValue* result, const char* name) {
  int32_t index = 0;
  QZObjectBase* holder = Arguments_GetHolder(object);
  if (holder != nullptr && Arguments_ParseIndex(name, &index) && static_cast<uint32_t>(index) < holder->memberHint) {
    const RValue* cell = holder->FindSlot(index);
    // A copy as every get hook gives it: no reference added.
    *result = cell != nullptr ? *cell : RValue_Undefined();
    return;
  }
  JS_GetOwnPropertyHook(object, result, name);
}

void Arguments_PutProperty(QZObjectBase* object, const RValue* value, const char* name) {
  int32_t index = 0;
  QZObjectBase* holder = Arguments_GetHolder(object);
  if (holder != nullptr && Arguments_ParseIndex(name, &index)) {
    holder->AddRValueAtSlot(index, value, kMemberAttrOrdinary);  // the holder is the owner context
    return;
  }
  DefinePropertyHook define = nullptr;
  for (QZObjectBase* o = object; o != nullptr && define == nullptr; o = o->prototype) define = o->definePropertyHook;
  RValue copy = *value;
  (define != nullptr ? define : JS_DefineOwnProperty)(object, name, &copy, false);
}

// ============================================================ property pairs

namespace {

QZObjectBase* PairObject(const RValue* pair) {
  if (pair == nullptr) return nullptr;
  const uint32_t kind = pair->kind & kKindWordMask;
  if ((kind != kValueStruct && kind != kValueAccessor) || pair->obj == nullptr) return nullptr;
  return pair->obj->kind == kObjKindPropertyPair ? pair->obj : nullptr;
}

}  // namespace

int PropertyPair_CallGetter(CInstance* self, RValue* result, const RValue* pair) {
  QZObjectBase* object = PairObject(pair);
  CScriptRef* getter = object != nullptr ? MethodInCell(object->FindSlot(kPropertyPairGetterSlot)) : nullptr;
  if (getter == nullptr) {
    RValue_FreeIfCounted(result);
    *result = RValue_Undefined();
    return kMethodCallDone;
  }
  return Method_CallCore(self, self, result, getter, 0, nullptr);
}

int PropertyPair_CallSetter(CInstance* self, const RValue* value, const RValue* pair) {
  QZObjectBase* object = PairObject(pair);
  CScriptRef* setter = object != nullptr ? MethodInCell(object->FindSlot(kPropertyPairSetterSlot)) : nullptr;
  if (setter == nullptr) return kMethodCallDone;
  RValue argument = *value;  // borrowed
  RValue discarded = RValue_Undefined();
  const int outcome = Method_CallCore(self, self, &discarded, setter, 1, &argument);
  RValue_FreeIfCounted(&discarded);
  return outcome;
}

// ======================================================= accessors, weak refs

QZObjectBase* Property_Create(void* owner, PropertyGetter getter, PropertySetter setter) {
  QZObjectBase* accessor = QZObjectBase::Alloc(3, kValueUnset, kObjKindAccessor);
  const ObjectRuntimeHooks& hooks = Object_GetRuntimeHooks();
  accessor->flags |= kObjFlagExtensible;
  accessor->className = "Property";
  accessor->getPropertyHook = hooks.getProperty;
  accessor->deletePropertyHook = hooks.deleteProperty;
  accessor->definePropertyHook = hooks.defineProperty;
  void* const pointers[] = {owner, reinterpret_cast<void*>(getter), reinterpret_cast<void*>(setter)};
  const int32_t slots[] = {kAccessorOwnerSlot, kAccessorGetterSlot, kAccessorSetterSlot};
  for (int i = 0; i < 3; ++i) {
    RValue raw{};
    raw.ptr = pointers[i];
    raw.kind = kValuePtr;
    accessor->AddRValueAtSlot(slots[i], &raw, 0);
  }
  return accessor;
}

void Property_Read(QZObjectBase* self, QZObjectBase* accessor, RValue* result) {
  *result = RValue_Undefined();
  if (accessor == nullptr || accessor->kind != kObjKindAccessor) return;
  const RValue* ownerCell = accessor->FindSlot(kAccessorOwnerSlot);
  const RValue* getterCell = accessor->FindSlot(kAccessorGetterSlot);
  if (getterCell == nullptr || getterCell->ptr == nullptr) return;
  auto getter = reinterpret_cast<PropertyGetter>(getterCell->ptr);
  void* owner = ownerCell != nullptr ? ownerCell->ptr : nullptr;
  getter(owner != nullptr ? static_cast<QZObjectBase*>(owner) : self, result, kArrayWholeValue);
}

void CWeakRef_GetRef(QZObjectBase* self, RValue* result, int64_t index) {
  *result = RValue_Undefined();
  if (index != kArrayWholeValue) {
    Error_Raise("trying to index a property which is not an array");
    return;
  }
  CWeakRef* weakRef = AsWeakRef(self);
  QZObjectBase* target = weakRef != nullptr ? GC_WeakTarget(weakRef) : nullptr;
  if (target != nullptr) *result = ObjectValue(target, 0);
}

void CWeakRef_Init(CWeakRef* weakRef) {
  if (weakRef == nullptr) return;
  QZObjectBase* accessor = Property_Create(weakRef, CWeakRef_GetRef, nullptr);
  weakRef->AddObjectAtSlot(MemberSlot("ref"), accessor);
}

// ==================================================================== wiring

void Method_SetThrowPendingHook(bool (*inFlight)()) { g_throwPending = inFlight; }

void Method_InstallHooks() {
  g_MethodIsCallableHook = Method_IsCallable;
  g_MethodFromIndexHook = MethodFromIndex;
  GC_SetMethodCallHook(CollectorMethodCall);
  ObjectRuntimeHooks hooks = Object_GetRuntimeHooks();
  hooks.propertyCreate = Property_Create;
  hooks.readAccessor = Property_Read;
  hooks.initWeakRef = CWeakRef_Init;
  Object_SetRuntimeHooks(hooks);
}
