// The internal built-ins of the language's own operations.
#include "core/internal_builtins.h"

#include <cstring>
#include <vector>

#include "core/arg_getters.h"
#include "core/array.h"
#include "core/call.h"
#include "core/code.h"
#include "core/error.h"
#include "core/exception.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/memory_manager.h"
#include "core/method.h"
#include "core/object.h"
#include "core/object_runtime.h"
#include "core/script.h"
#include "core/value_convert.h"
#include "core/value_text.h"
#include "core/variable_names.h"
#include "core/x86_math.h"

namespace {

QZObjectBase* g_globalScope = nullptr;
CurrentCodeHook g_currentCode = nullptr;

// Length of the symbol prefix of script names ("vdk_Script_"): a script's
// global name and its objects' class name leave it off.
constexpr size_t kScriptPrefixLength = 11;

uint32_t KindOf(const RValue* v) { return v->kind & kKindWordMask; }
bool IsUnset(const RValue* v) { return KindOf(v) == kValueUnset; }
QZObjectBase* ObjectOf(const RValue* v) { return KindOf(v) == kValueStruct ? v->obj : nullptr; }

// Writes an object value over the result (its old payload released).
void SetResultObject(RValue& result, QZObjectBase* object) {
  RValue_Free(&result);
  result.obj = object;
  result.flags = 0;
  result.kind = kValueStruct;
}

void SetResultBool(RValue& result, bool b) {
  RValue_Free(&result);
  RValue_FromBool(&result, b);
  result.flags = 0;
}

void SetResultText(RValue& result, const char* staticText) {
  RValue_Free(&result);
  RValue_SetStaticString(&result, staticText);
  result.flags = 0;
}

// A script's name without its symbol prefix.
const char* ScriptShortName(const CScript* script) {
  const char* name = script->name != nullptr ? script->name : String_Empty;
  return std::strlen(name) >= kScriptPrefixLength ? name + kScriptPrefixLength : name;
}

// Whether releasing the value does anything: a text's or an array's count,
// an owned pointer's deletion. Numbers and structs release nothing.
bool ReleaseWorks(const RValue* v) {
  const uint32_t k = KindOf(v);
  return k == kValueString || k == kValueArray || k == kValuePtr;
}

// A value released when the scope ends.
struct OwnedValue {
  OwnedValue() : value(RValue_Undefined()) {}
  ~OwnedValue() {
    if (ReleaseWorks(&value)) RValue_Free(&value);
  }
  OwnedValue(const OwnedValue&) = delete;
  OwnedValue& operator=(const OwnedValue&) = delete;
  RValue value;
};

struct ContextScope {
  explicit ContextScope(QZObjectBase* container) { GC_PushContext(container); }
  ~ContextScope() { GC_PopContexts(1); }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;
};

// Run_InConstructor is 1 while it lives and as it was afterwards.
struct InConstructorScope {
  InConstructorScope() : saved(Run_InConstructor) { Run_InConstructor = 1; }
  ~InConstructorScope() { Run_InConstructor = saved; }
  InConstructorScope(const InConstructorScope&) = delete;
  InConstructorScope& operator=(const InConstructorScope&) = delete;
  int32_t saved;
};

// Constructor arguments copied in place before the copies need the heap:
// constructors rarely take more.
constexpr int32_t kInlineArgumentCopies = 8;

// Reference copies of call arguments, released when the scope ends.
class ArgumentCopies {
 public:
  ArgumentCopies(int32_t argc, const RValue* args) : m_count(argc > 0 ? argc : 0) {
    m_values = m_inline;
    if (m_count > kInlineArgumentCopies) {
      m_heap.resize(static_cast<size_t>(m_count));
      m_values = m_heap.data();
    }
    // A copy of a number takes no reference: only texts, arrays and structs
    // go through the copy that counts them or tells the collector.
    for (int32_t i = 0; i < m_count; ++i) {
      if (RValue_KindInSet(args[i].kind, kKindSetCounted)) {
        RValue_CopyConstruct(&m_values[i], &args[i]);
      } else {
        m_values[i] = args[i];
      }
    }
  }
  ~ArgumentCopies() {
    for (int32_t i = 0; i < m_count; ++i) {
      if (ReleaseWorks(&m_values[i])) RValue_Free(&m_values[i]);
    }
  }
  ArgumentCopies(const ArgumentCopies&) = delete;
  ArgumentCopies& operator=(const ArgumentCopies&) = delete;
  // Null when there are none.
  RValue* Values() { return m_count > 0 ? m_values : nullptr; }

 private:
  int32_t m_count;
  RValue* m_values;
  RValue m_inline[kInlineArgumentCopies];
  std::vector<RValue> m_heap;
};

// The member slot of the script name `new` looked up last in the global
// struct: a program constructs with the same few scripts over and over, and
// finding a slot hashes the name's text. The slot stands while the name tables
// are as they were (their stamp) and the text at the name's address is still
// the slot's name, since a script's name text may go and its address come back
// for other text.
struct ConstructorNameSlot {
  const char* name = nullptr;
  int32_t slot = -1;  // -1: none found (looked up again every time)
  uint32_t stamp = 0;
};
ConstructorNameSlot g_constructorNameSlot;

// The global struct's member called `name`, as FindMember finds it.
const RValue* GlobalMemberNamed(const QZObjectBase* global, const char* name) {
  if (global->members == nullptr) return nullptr;
  ConstructorNameSlot& known = g_constructorNameSlot;
  const uint32_t stamp = Variable_NamesStamp();
  if (known.slot < 0 || known.name != name || known.stamp != stamp ||
      std::strcmp(Variable_GetName(kMemberScopeKind, known.slot), name) != 0) {
    known = ConstructorNameSlot{name, Variable_FindSlot(kMemberScopeKind, name), stamp};
  }
  return known.slot >= 0 ? global->FindSlot(known.slot) : nullptr;
}

// A script and its name without the symbol prefix.
struct NamedScript {
  const CScript* script = nullptr;
  const char* shortName = nullptr;
};

// The method value `new` takes from a script id: the global struct's member
// named after the script, made on first use. `named` receives the script and
// the name it was looked up by.
void ScriptConstructorValue(int32_t scriptIndex, RValue* out, NamedScript* named) {
  *out = RValue_Undefined();
  CScript* script = Script_Get(scriptIndex);
  if (script == nullptr) return;
  const char* name = ScriptShortName(script);
  *named = NamedScript{script, name};
  QZObjectBase* global = GC_GetGlobalStruct();
  if (global != nullptr) {
    const RValue* member = GlobalMemberNamed(global, name);
    if (member != nullptr && Method_FromValue(member) != nullptr) {
      RValue_CopyConstruct(out, member);
      return;
    }
  }
  Method_FromFunctionIndex(out, kFunctionIdScriptBase + scriptIndex);
  if (global != nullptr && KindOf(out) == kValueStruct) global->AddRValue(name, out);
}

// The text of a value as the test-harness routines print it.
void ValueText(const RValue* value, TextBuilder* out) {
  if (KindOf(value) == kValueString) {
    out->Append(RValue_GetStringOrEmpty(value));
    return;
  }
  RValue_AppendText(value, out);
}

// The code unit's static struct, made (named after the unit) on first use.
QZObjectBase* CodeStatics(CCode* code) {
  if (code->staticStruct == nullptr) {
    code->staticStruct = Struct_NewPrototype();
    Struct_SetClassNameOnce(code->staticStruct, code->name);
  }
  return code->staticStruct;
}

void F_This(RValue& result, CInstance* self, CInstance*, int32_t, RValue*) { SetResultObject(result, AsObject(self)); }
void F_Other(RValue& result, CInstance*, CInstance* other, int32_t, RValue*) {
  SetResultObject(result, AsObject(other));
}
void F_Global(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  SetResultObject(result, GC_GetGlobalStruct());
}
void F_GlobalScope(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  SetResultObject(result, g_globalScope);
}
void F_Null(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  RValue_Free(&result);
  result.i64 = 0;
  result.flags = 0;
  result.kind = kValueNull;
}
void F_NullObject(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { SetResultObject(result, nullptr); }

void F_GetInstance(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  const int32_t id = argc > 0 ? Arg_GetInt32(args, 0) : -4;
  SetResultObject(result, AsObject(Instance_FindFirst(self, other, id)));
}

void F_Delete(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (argc > 0) {
    RValue_FreeIfCounted(&args[0]);
    args[0] = RValue_Undefined();
  }
  RValue_Free(&result);
  result = RValue_Undefined();
}

void F_Print(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (argc < 1) return;
  TextBuilder text;
  ValueText(&args[0], &text);
  DebugConsole_Output("%s\n", text.Text());
}

void F_Fail(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  TextBuilder text;
  if (argc > 0) ValueText(&args[0], &text);
  Error_RaiseText(text.Text());
}

}  // namespace

// ===========================================================================
// Objects and arrays
// ===========================================================================

void F_NewVDKObject(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* args) {
  RValue_Free(&result);
  JS_NewObject(&result);
  if (argc < 1) return;
  QZObjectBase* created = result.obj;

  OwnedValue constructor;
  NamedScript named;
  const RValue* c = &args[0];
  if (IsUnset(c)) {
    JS_ThrowReferenceError("Trying to find a constructor which does not exist");
    return;
  }
  if (KindOf(c) == kValueStruct) {
    RValue_CopyConstruct(&constructor.value, c);
  } else {
    const int32_t id = RValue_ToInt32(c);
    if (id >= kFunctionIdScriptBase) ScriptConstructorValue(id - kFunctionIdScriptBase, &constructor.value, &named);
  }
  CScriptRef* method = Method_FromValue(&constructor.value);
  if (method == nullptr) {
    Error_Raise("Trying to construct something that isn't a function");
    return;
  }
  if ((method->flags & kObjFlagConstructor) == 0) {
    Error_Raise("target function for 'new' must be a constructor");
    return;
  }

  created->prototype = method->staticStruct;
  GC_WriteBarrier(created, method->staticStruct);
  ContextScope context(created);
  CInstance* callOther = Method_IsBound(method) ? AsInstance(method->boundSelf.obj) : self;
  // The objects of a script's constructor carry the script's name; a compiled
  // script's method has the name without its prefix already.
  const char* className = method->script == nullptr        ? method->name
                          : method->script == named.script ? named.shortName
                                                           : ScriptShortName(method->script);
  if (className != nullptr) {
    created->className = className;
    if (created->prototype != nullptr) created->prototype->className = className;
  }

  ConstructPermissionScope permission;
  InConstructorScope inConstructor;
  const int32_t count = argc - 1;
  OwnedValue scratch;
  if (method->compiledFunction != nullptr) {
    std::vector<RValue*> pointers(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) pointers[static_cast<size_t>(i)] = &args[i + 1];
    method->compiledFunction(AsInstance(created), callOther, scratch.value, count,
                             count > 0 ? pointers.data() : nullptr);
  } else {
    ArgumentCopies copies(count, args + 1);
    Method_CallCore(AsInstance(created), callOther, &scratch.value, method, count, copies.Values());
  }
}

void F_NewVDKArray(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* args) {
  RefCountedArray* array = Array_Create();
  if (argc > 0) {
    array->items = static_cast<RValue*>(MEM_ALLOC(static_cast<size_t>(argc) * sizeof(RValue), true));
    if (array->items == nullptr) argc = 0;  // out of memory: an empty array
    array->length = array->capacity = argc;
    // Arrays among the arguments are shared, not claimed by the code that runs.
    const int64_t savedToken = g_ArrayOwnerToken;
    g_ArrayOwnerToken = 0;
    ContextScope context(AsObject(self));
    for (int32_t i = argc - 1; i >= 0; --i) RValue_CopyConstruct(&array->items[i], &args[i]);
    g_ArrayOwnerToken = savedToken;
  }
  RValue_Free(&result);
  result.arr = array;
  result.flags = 0;
  result.kind = kValueArray;
}

void F_NewObject(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  RValue_Free(&result);
  JS_NewObject(&result);
  QZObjectBase* object = result.obj;
  object->ReserveMembers(argc / 2);
  for (int32_t i = 0; i + 1 < argc; i += 2) {
    // Member names are almost always strings already: their text is used as it
    // stands, without a converted copy.
    if (KindOf(&args[i]) == kValueString) {
      object->AddRValue(RValue_GetStringOrEmpty(&args[i]), &args[i + 1], kMemberAttrOrdinary);
      continue;
    }
    OwnedValue name;
    JS_ToString(&name.value, &args[i]);
    object->AddRValue(RValue_GetStringOrEmpty(&name.value), &args[i + 1], kMemberAttrOrdinary);
  }
}

void F_NewProperty(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  QZObjectBase* pair = QZObjectBase::Alloc(2, kValueUnset, kObjKindPropertyPair);
  // Getter from argument 1, setter from argument 0; a missing one stays unset.
  const int32_t sources[2] = {1, 0};
  const int32_t slots[2] = {kPropertyPairGetterSlot, kPropertyPairSetterSlot};
  for (int i = 0; i < 2; ++i) {
    if (sources[i] >= argc) continue;
    QZObjectBase* function = ObjectOf(&args[sources[i]]);
    if (function == nullptr) continue;
    RValue* cell = pair->GetOrCreateSlot(slots[i]);
    cell->obj = function;
    cell->flags = kMemberAttrOrdinary;
    cell->kind = kValueAccessor;
    GC_WriteBarrier(pair, function);
  }
  SetResultObject(result, pair);
}

// ===========================================================================
// Operators
// ===========================================================================

void F_Typeof(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const char* text = "undefined";
  if (argc > 0) {
    const RValue* v = &args[0];
    switch (KindOf(v)) {
      case kValueNumber:
      case kValueInt32:
      case kValueInt64:
      case kValueRef:
        text = "number";
        break;
      case kValueString:
        text = "string";
        break;
      case kValueUndefined:
      case kValueUnset:
        text = "undefined";
        break;
      case kValueStruct:
        text = v->obj != nullptr && v->obj->kind == kObjKindMethod ? "function" : "object";
        break;
      case kValueNull:
        text = "object";
        break;
      case kValueBool:
        text = "boolean";
        break;
      default:
        text = "[[unknown]]";
        break;
    }
  }
  SetResultText(result, text);
}

void F_InstanceOf(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetResultBool(result, false);
  RValue unset;
  RValue_MakeUnset(&unset);
  const RValue* rhs = argc > 0 ? &args[0] : &unset;
  const RValue* lhs = argc > 1 ? &args[1] : &unset;
  if (IsUnset(lhs)) {
    JS_ThrowReferenceError("lhs of instanceof does not exist");
    return;
  }
  if (IsUnset(rhs)) {
    JS_ThrowReferenceError("rhs of instanceof does not exist");
    return;
  }
  if (KindOf(rhs) != kValueStruct) {
    Error_Raise("Trying to look for instances of something which isn't an object");
    return;
  }
  CScriptRef* function = Method_FromValue(rhs);
  if (function == nullptr) {
    Error_Raise("Trying to find instances of something which isn't a function (2)");
    return;
  }
  int answer = kJSInstanceOfNo;
  if (function->instanceOfHook != nullptr) {
    answer = function->instanceOfHook(function, lhs);
  } else if (function->staticStruct != nullptr) {
    // A script's method: its objects have its static struct on their chain.
    QZObjectBase* object = ObjectOf(lhs);
    if (object == nullptr) {
      answer = kJSInstanceOfNoPrototype;
    } else {
      for (QZObjectBase* p = object->prototype; p != nullptr; p = p->prototype) {
        if (p == function->staticStruct) {
          answer = kJSInstanceOfYes;
          break;
        }
      }
    }
  } else {
    Error_Raise("Trying to find instances of something which isn't a function (1)");
    return;
  }
  if (answer == kJSInstanceOfNoPrototype) {
    Error_Raise("Left-hand side of instanceof is not an object");
    return;
  }
  SetResultBool(result, answer == kJSInstanceOfYes);
}

void F_New(RValue& result, CInstance*, CInstance* other, int32_t argc, RValue* args) {
  if (argc > 0 && IsUnset(&args[0])) {
    JS_ThrowReferenceError("Trying to find a constructor which does not exist");
    return;
  }
  if (argc < 1 || KindOf(&args[0]) != kValueStruct || args[0].obj == nullptr) {
    Error_Raise("Trying to construct something which isn't an object");
    return;
  }
  CScriptRef* method = Method_FromValue(&args[0]);
  if (method == nullptr) {
    Error_Raise("Trying to construct something that isn't a function");
    return;
  }
  if (method->constructHook == nullptr) {
    Error_Raise("Trying to construct something that does not have a constructor");
    return;
  }
  ContextScope context(method);
  method->constructHook(result, method, other, argc - 1, args + 1);
}

// ===========================================================================
// Exceptions
// ===========================================================================

void F_Throw(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  RValue undefined = RValue_Undefined();
  JS_Throw(argc > 0 ? &args[0] : &undefined);
}

// A handler offset as the try hook reads it, converted as any integer
// argument is; compiled code passes numbers, read here without the call.
inline int32_t TryOffsetArg(const RValue* value) {
  const uint32_t kind = value->kind & kKindWordMask;
  if (kind == kValueNumber) return Real_ToInt32Trunc(value->real);
  return kind == kValueInt32 ? value->i32 : RValue_ToInt32(value);
}

void F_TryHook(RValue&, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  const int32_t catchOffset = argc > 0 ? TryOffsetArg(&args[0]) : -1;
  const int32_t finallyOffset = argc > 1 ? TryOffsetArg(&args[1]) : -1;
  JS_TryHook(self, other, catchOffset, finallyOffset);
}

// The try hook as a quiet call: number offsets (whose conversion cannot
// report) at a hook whose record needs no report and no memory.
bool Q_TryHook(int32_t argc, RValue* args) {
  const uint32_t catchKind = args[0].kind & kKindWordMask;
  const uint32_t finallyKind = args[1].kind & kKindWordMask;
  if ((catchKind != kValueNumber && catchKind != kValueInt32) ||
      (finallyKind != kValueNumber && finallyKind != kValueInt32)) {
    return false;
  }
  if (!JS_TryHookQuietly(TryOffsetArg(&args[0]), TryOffsetArg(&args[1]))) return false;
  Builtin_QuickResult(argc, args, RValue_Undefined());
  return true;
}

void F_TryUnhook(RValue&, CInstance*, CInstance*, int32_t, RValue*) { JS_TryUnhook(); }

void F_FinishCatch(RValue&, CInstance*, CInstance*, int32_t, RValue*) { JS_FinishCatch(); }

void F_FinishFinally(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { JS_FinishFinally(&result); }

void F_ExceptionUnhandledHandler(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  RValue undefined = RValue_Undefined();
  const RValue* given = argc > 0 ? &args[0] : &undefined;
  OwnedValue handler;
  switch (KindOf(given)) {
    case kValueNumber:
    case kValueInt32:
    case kValueInt64:
    case kValueBool:
    case kValueRef: {
      const int32_t index = RValue_ToInt32(given);
      if (!Method_IsCallable(given)) {
        Error_Raise("attempting to call invalid function with script index %d", index);
        return;
      }
      Method_FromFunctionIndex(&handler.value, index);
      break;
    }
    case kValueUndefined:
      break;
    default:
      if (!JS_IsCallable(given)) {
        Error_Raise("argument needs to be callable");
        return;
      }
      RValue_CopyConstruct(&handler.value, given);
      break;
  }
  if (QZObjectBase* previous = ObjectOf(&g_UnhandledExceptionHandler)) GC_RemoveRoot(previous);
  if (QZObjectBase* next = ObjectOf(&handler.value)) GC_AddRoot(next);
  RValue_Assign(&result, &g_UnhandledExceptionHandler);
  RValue_Assign(&g_UnhandledExceptionHandler, &handler.value);
}

// ===========================================================================
// Statics
// ===========================================================================

void F_CopyStatic(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  CCode* code = g_currentCode != nullptr ? g_currentCode() : nullptr;
  if (code == nullptr || argc < 1) return;
  const int32_t id = RValue_ToInt32(&args[0]);
  QZObjectBase* source = Script_GetStaticStruct(id < kFunctionIdScriptBase ? id + kFunctionIdScriptBase : id);
  QZObjectBase* statics = CodeStatics(code);
  if (source == nullptr || statics == nullptr) return;
  statics->prototype = source;
  GC_WriteBarrier(statics, source);
}

void F_SetStatic(RValue&, CInstance* self, CInstance*, int32_t, RValue*) {
  CCode* code = g_currentCode != nullptr ? g_currentCode() : nullptr;
  QZObjectBase* object = AsObject(self);
  if (code == nullptr || object == nullptr) return;
  QZObjectBase* statics = CodeStatics(code);
  object->prototype = statics;
  GC_WriteBarrier(object, statics);
}

// ===========================================================================
// Registration and state
// ===========================================================================

void Internal_RegisterBuiltins() {
  struct Entry {
    const char* name;
    BuiltinRoutine routine;
    int32_t argumentCount;
  };
  static const Entry kEntries[] = {
      {"@@NewVDKObject@@", F_NewVDKObject, 0},
      {"@@NewVDKArray@@", F_NewVDKArray, 0},
      {"@@This@@", F_This, 0},
      {"@@Other@@", F_Other, 0},
      {"@@Global@@", F_Global, 0},
      {"@@GlobalScope@@", F_GlobalScope, 0},
      {"@@Null@@", F_Null, 0},
      {"@@NullObject@@", F_NullObject, 0},
      {"@@GetInstance@@", F_GetInstance, 1},
      {"@@NewObject@@", F_NewObject, 0},
      {"@@NewProperty@@", F_NewProperty, 0},
      {"@@delete@@", F_Delete, 1},
      {"@@typeof@@", F_Typeof, 1},
      {"@@instanceof@@", F_InstanceOf, 2},
      {"@@new@@", F_New, 1},
      {"@@throw@@", F_Throw, 1},
      {"@@try_hook@@", F_TryHook, 2},
      {"@@try_unhook@@", F_TryUnhook, 0},
      {"@@finish_catch@@", F_FinishCatch, 0},
      {"@@finish_finally@@", F_FinishFinally, 0},
      {"@@CopyStatic@@", F_CopyStatic, 1},
      {"@@SetStatic@@", F_SetStatic, 1},
      {"exception_unhandled_handler", F_ExceptionUnhandledHandler, 1},
      {"$PRINT", F_Print, 1},
      {"$FAIL", F_Fail, 1},
      {"$ERROR", F_Fail, 1},
      {"ERROR", F_Fail, 1},
      {"testFailed", F_Fail, 1},
  };
  for (const Entry& e : kEntries) Function_Add(e.name, e.routine, e.argumentCount, 0);
  Function_SetQuick("@@try_hook@@", Q_TryHook);
}

void Internal_SetGlobalScope(QZObjectBase* globalScope) { g_globalScope = globalScope; }
QZObjectBase* Internal_GetGlobalScope() { return g_globalScope; }

void Internal_ForgetState() {
  g_globalScope = nullptr;
  RValue_Free(&g_UnhandledExceptionHandler);
  g_UnhandledExceptionHandler = RValue_Undefined();
}

void Internal_SetCurrentCodeHook(CurrentCodeHook hook) { g_currentCode = hook; }
