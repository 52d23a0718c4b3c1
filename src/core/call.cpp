// Code execution and calls: running units, calls from compiled code, static
// structs, constructors, argument blocks and the call-stack built-in.
#include "core/call.h"

#include <cstdio>
#include <cstring>

#include "core/arg_getters.h"
#include "core/array.h"
#include "core/code.h"
#include "core/error.h"
#include "core/exception.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/hash_table.h"
#include "core/internal_builtins.h"
#include "core/memory_manager.h"
#include "core/method.h"
#include "core/object.h"
#include "core/ref_kind.h"
#include "core/script.h"
#include "core/value_convert.h"
#include "core/vm_buffer.h"
#include "core/x86_math.h"

namespace {

// ============================================================ state

bool g_executionEnabled = true;
int32_t g_constructPermission = 0;
VMExecCodeHook g_interpreter = nullptr;
VMLocalsNeededHook g_localsNeeded = nullptr;
ExtensionCallHooks g_extension{};
// The unit Code_Execute runs (innermost), for the static-struct built-ins.
CCode* g_currentCode = nullptr;

// Script index -> static struct; made on first use, kept for the run.
using StaticStructMap = CHashTable<CHashIntKey, QZObjectBase*>;
StaticStructMap* g_staticStructs = nullptr;
// Cells of the static-struct map at first: few scripts have statics.
constexpr int32_t kStaticStructMapCells = 8;

// Compiled routine -> its script's index; method values of the same function
// are made over and over, and the index is needed for the map above.
using RoutineIndexMap = CHashTable<CHashRoutineKey<CompiledScriptFunction>, int32_t>;
RoutineIndexMap* g_routineIndex = nullptr;

// The depth limit of debug_get_callstack without an argument.
constexpr int32_t kCallstackDefaultDepth = 100;
// The longest padding a registered count asks for; counts beyond it are not
// real registrations and are not padded.
constexpr int32_t kMaxRegisteredArguments = 64;

constexpr const char* kNotMethodMessage = "argument is not a method, unable to call";

// Makes a built-in the current one for the lifetime of the scope.
class CurrentBuiltinScope {
 public:
  explicit CurrentBuiltinScope(BuiltinFunction* entry) : m_saved(g_pCurrentBuiltin) { g_pCurrentBuiltin = entry; }
  ~CurrentBuiltinScope() { g_pCurrentBuiltin = m_saved; }
  CurrentBuiltinScope(const CurrentBuiltinScope&) = delete;
  CurrentBuiltinScope& operator=(const CurrentBuiltinScope&) = delete;

 private:
  BuiltinFunction* m_saved;
};

bool ExtensionExists(int32_t n) { return Extension_GetFunctionKind(n) >= 0; }

// A function index that names something callable.
bool IsValidFunctionIndex(int32_t index) {
  if (index >= 0 && index < g_BuiltinFunctionCount) return true;
  if (index >= kFunctionIdScriptBase && Script_Get(index - kFunctionIdScriptBase) != nullptr) return true;
  return index > kFunctionIdExtensionBase && ExtensionExists(index - kFunctionIdExtensionBase);
}

// ============================================================ static structs

StaticStructMap& StaticStructs() {
  if (g_staticStructs == nullptr) g_staticStructs = new StaticStructMap(kStaticStructMapCells);
  return *g_staticStructs;
}

CCode* FindCodeByIndex(int32_t index) {
  for (CCode* code = Code_ListHead(); code != nullptr; code = code->next) {
    if (code->index == index) return code;
  }
  return nullptr;
}

// The unit's static struct, made when it has none.
QZObjectBase* CodeStaticStruct(CCode* code) {
  if (code->staticStruct == nullptr) code->staticStruct = Struct_NewPrototype();
  return code->staticStruct;
}

// The static struct of script `index` (or, when no script has that index, of
// the code unit with it), remembered in the map; null when neither exists.
QZObjectBase* StaticStructForIndex(int32_t index) {
  StaticStructMap& map = StaticStructs();
  QZObjectBase* found = map.Find(index);
  if (found != nullptr) return found;
  if (CScript* script = Script_Get(index)) {
    // A bytecode script keeps it in its unit; a compiled one only here.
    found = script->code != nullptr ? CodeStaticStruct(script->code) : Struct_NewPrototype();
  } else if (CCode* code = FindCodeByIndex(index)) {
    found = CodeStaticStruct(code);
  }
  if (found != nullptr) map.Insert(index, found);
  return found;
}

// The index of the script whose compiled routine this is, or -1.
int32_t ScriptIndexOfRoutine(CompiledScriptFunction function) {
  CScript* script = Script_FindByFunction(function);
  if (script == nullptr) return -1;
  if (g_routineIndex == nullptr) g_routineIndex = new RoutineIndexMap(kStaticStructMapCells);
  if (const auto* cell = g_routineIndex->FindCell(function)) return cell->value;
  int32_t index = -1;
  for (int32_t i = 0; i < Script_Count(); ++i) {
    if (Script_Get(i) == script) {
      index = i;
      break;
    }
  }
  if (index >= 0) g_routineIndex->Insert(function, index);
  return index;
}

// ============================================================ hooks for neighbours

// The game's unhandled-exception handler, called with the global struct as
// self and other and the thrown value as its one argument.
bool CallUnhandledHandler(RValue* handler, RValue* thrown, RValue* result) {
  if (handler == nullptr || RValue_GetKind(handler) != kValueStruct || handler->obj == nullptr ||
      handler->obj->kind != kObjKindMethod) {
    return false;
  }
  CInstance* global = reinterpret_cast<CInstance*>(GC_GetGlobalStruct());
  RValue* args[1] = {thrown};
  // A call starts from undefined; a handler that gives nothing back leaves the
  // caller's result as it was.
  RValue answer = RValue_Undefined();
  Method_Invoke(global, global, answer, 1, *handler, args);
  if (RValue_GetKind(&answer) != kValueUndefined) {
    RValue_Free(result);
    *result = answer;
  }
  return true;
}

void PrepareMethodPrototype() { Method_GetPrototype(); }

CCode* CurrentCode() { return g_currentCode; }

// Makes a unit the running one for the lifetime of the scope.
class CurrentCodeScope {
 public:
  explicit CurrentCodeScope(CCode* code) : m_saved(g_currentCode) { g_currentCode = code; }
  ~CurrentCodeScope() { g_currentCode = m_saved; }
  CurrentCodeScope(const CurrentCodeScope&) = delete;
  CurrentCodeScope& operator=(const CurrentCodeScope&) = delete;

 private:
  CCode* m_saved;
};

}  // namespace

// ============================================================ set-up

// ---------------------------------------------------------------------------
// Call depth
// ---------------------------------------------------------------------------

thread_local constinit int32_t g_CallDepth = 0;

bool CallDepth_Refuse() {
  Error_Raise("Call stack overflow: more than %d nested calls (runaway recursion?)", kMaxCallDepth);
  return false;
}

void Call_Init() {
  ScriptRuntimeHooks hooks{};
  hooks.execute = Code_Execute;
  hooks.executeChecked = Code_ExecuteChecked;
  hooks.prepareMethodPrototype = PrepareMethodPrototype;
  Script_SetRuntimeHooks(hooks);
  Exception_SetHandlerCall(CallUnhandledHandler);
  Internal_SetCurrentCodeHook(CurrentCode);
}

void Call_RegisterBuiltins() { Function_Add("debug_get_callstack", F_DebugGetCallstack, 0, 1); }

void Call_Shutdown() {
  delete g_staticStructs;
  g_staticStructs = nullptr;
  delete g_routineIndex;
  g_routineIndex = nullptr;
}

// ============================================================ running a unit

void Code_SetExecutionEnabled(bool on) { g_executionEnabled = on; }
bool Code_IsExecutionEnabled() { return g_executionEnabled; }

void Code_SetInterpreterHook(VMExecCodeHook hook) { g_interpreter = hook; }
VMExecCodeHook Code_GetInterpreterHook() { return g_interpreter; }
void Code_SetLocalsNeededHook(VMLocalsNeededHook hook) { g_localsNeeded = hook; }
VMLocalsNeededHook Code_GetLocalsNeededHook() { return g_localsNeeded; }

bool Code_Execute(CInstance* self, CInstance* other, CCode* code, RValue* result, int32_t) {
  if (!g_executionEnabled || code == nullptr) return true;
  Error_SetPending(false);
  if (code->kind == 1 || code->kind == 2) {
    // Events that perform events (and the code they run) recurse too.
    CallDepthScope depth;
    if (!depth.Entered()) return true;
    CurrentCodeScope running(code);
    if (code->compiledEntry != nullptr) {
      RValue scratch = RValue_Undefined();
      RValue& target = result != nullptr ? *result : scratch;
      CompiledFunc_Call(code->compiledEntry, self, other, target, 0, nullptr);
      if (result == nullptr) RValue_Free(&scratch);
    } else if (code->bytecode != nullptr && code->bytecode->size != 0 && g_interpreter != nullptr) {
      // Event code sees the arguments of the script whose call caused it.
      g_interpreter(code, self, other, result, nullptr, g_ScriptArgumentCount, g_pScriptArguments, nullptr);
    }
  } else if (code->kind == 3 && result != nullptr) {
    RValue_Assign(result, &code->value);
  }
  return true;
}

bool Code_ExecuteChecked(CInstance* self, CInstance* other, CCode* code, RValue* result, int32_t flags) {
  return Code_Execute(self, other, code, result, flags);
}

bool Code_ExecuteWithResult(CInstance* self, CInstance* other, CCode* code, RValue* result, int32_t flags) {
  return Code_Execute(self, other, code, result, flags);
}

// ============================================================ built-in arguments

void BuiltinArguments::Reserve(int supplied, int32_t registered) {
  m_supplied = supplied > 0 ? supplied : 0;
  // The routine is told max(supplied, registered); a routine of any number
  // is told what was supplied, but its block still holds the floor's padding.
  const int told = registered > m_supplied && registered <= kMaxRegisteredArguments ? registered : m_supplied;
  const int padded = std::max(told, static_cast<int>(std::min(BuiltinArguments_PaddedCount(registered),
                                                                kMaxRegisteredArguments)));
  if (padded > kInlineCount) {
    m_values = static_cast<RValue*>(MEM_ALLOC(sizeof(RValue) * static_cast<size_t>(padded), true));
    if (m_values == nullptr) {  // the report was made; call with what fits inline
      m_values = m_inline;
      m_count = m_supplied = 0;
      m_inline[0] = RValue_Undefined();
      return;
    }
  }
  m_count = told;
  for (int i = m_supplied; i < padded; ++i) m_values[i] = RValue_Undefined();
  if (padded == 0) m_inline[0] = RValue_Undefined();  // Values() points at something readable
}

BuiltinArguments::BuiltinArguments(int argc, RValue* const* args, bool counted, int32_t registered)
    : m_counted(counted) {
  Reserve(args != nullptr ? argc : 0, registered);
  for (int i = 0; i < m_supplied; ++i) {
    if (counted) {
      RValue_CopyConstruct(&m_values[i], args[i]);
    } else {
      m_values[i] = *args[i];
    }
  }
}

BuiltinArguments::BuiltinArguments(int argc, const RValue* args, int32_t registered) {
  Reserve(args != nullptr ? argc : 0, registered);
  for (int i = 0; i < m_supplied; ++i) m_values[i] = args[i];
}

BuiltinArguments::~BuiltinArguments() {
  if (m_counted) {
    for (int i = 0; i < m_supplied; ++i) {
      RValue_Free(&m_values[i]);
      m_values[i] = RValue_Undefined();
    }
  }
  if (m_values != m_inline) MEM_FREE(m_values);
}

// ============================================================ calls from compiled code

RValue& Builtin_Call(CInstance* self, CInstance* other, RValue& result, int argc, int32_t index, RValue** args) {
  RValue_SetUndefined(&result);
  // Indices come from patch references; one that failed to bind holds -1.
  if (index < 0 || index >= g_BuiltinFunctionCount) return result;
  BuiltinFunction* entry = &g_BuiltinFunctions[index];
  BuiltinArguments values(argc, args, false, entry->argumentCount);
  CurrentBuiltinScope current(entry);
  entry->routine(result, self, other, values.Count(), values.Values());
  return result;
}

RValue& Method_Invoke(CInstance* self, CInstance* other, RValue& result, int argc, const RValue& callee,
                      RValue** args) {
  const RValue* target = &callee;
  RValue fromIndex = RValue_Undefined();  // the method made from a function index
  bool madeFromIndex = false;
  const int32_t kind = RValue_GetKind(&callee);

  if (kind == kValueRef && static_cast<int32_t>(callee.i64 >> 32) != kRefScript) {
    Error_Raise("%s", kNotMethodMessage);
    return result;
  }
  if (kind == kValueRef || kind == kValueNumber || kind == kValueInt32 || kind == kValueInt64 ||
      kind == kValueBool) {
    const int32_t index = RValue_ToInt32(&callee);
    if (!IsValidFunctionIndex(index)) {
      Error_Raise("attempting to call invalid function with script index %d", index);
      Error_Raise("%s", kNotMethodMessage);
      return result;
    }
    if (g_MethodFromIndexHook == nullptr) {  // the method layer is not installed
      Error_Raise("%s", kNotMethodMessage);
      return result;
    }
    g_MethodFromIndexHook(&fromIndex, self, other, index);
    target = &fromIndex;
    madeFromIndex = true;
  }
  if (RValue_GetKind(target) != kValueStruct || target->obj == nullptr || target->obj->kind != kObjKindMethod) {
    Error_Raise("%s", kNotMethodMessage);
    return result;
  }
  CScriptRef* method = static_cast<CScriptRef*>(target->obj);

  RValue_SetUndefined(&result);
  CInstance* callSelf = self;
  CInstance* callOther = other;
  if (RValue_GetKind(&method->boundSelf) == kValueStruct && method->boundSelf.obj != nullptr) {
    callSelf = reinterpret_cast<CInstance*>(method->boundSelf.obj);
    callOther = g_MethodBoundOtherSwitch && !madeFromIndex ? self : other;
  }

  if (method->compiledFunction != nullptr) {
    // The method layer counts its own calls; this one is counted here.
    CallDepthScope depth;
    if (!depth.Entered()) return result;
    method->compiledFunction(callSelf, callOther, result, argc, args);
  } else if (method->builtinRoutine != nullptr) {
    BuiltinArguments values(argc, args, false, method->builtinArgumentCount);
    method->builtinRoutine(result, callSelf, callOther, values.Count(), values.Values());
  } else {
    BuiltinArguments values(argc, args, true, -1);
    if (method->extensionId >= 0) {
      Extension_Call(callSelf, callOther, method->extensionId, values.Count(), values.Values(), &result);
    } else {
      Method_CallCore(callSelf, callOther, &result, method, values.Count(), values.Values());
    }
  }
  return result;
}

RValue& Extension_CallById(CInstance* self, CInstance* other, RValue& result, int argc, int32_t functionId,
                           RValue** args) {
  BuiltinArguments values(argc, args, true, -1);
  const int32_t n = functionId - kFunctionIdExtensionBase;
  const int32_t kind = Extension_GetFunctionKind(n);
  // Kind 0 runs as a DLL function, kind 2 with the native signature; the
  // extension system's call routine tells them apart itself.
  if (kind == 0 || kind == 2) Extension_Call(self, other, n, values.Count(), values.Values(), &result);
  return result;
}

void Extension_SetCallHooks(const ExtensionCallHooks& hooks) { g_extension = hooks; }

int32_t Extension_GetFunctionKind(int32_t n) {
  return g_extension.functionKind != nullptr ? g_extension.functionKind(n) : -1;
}

bool Extension_Call(CInstance* self, CInstance* other, int32_t n, int32_t argc, RValue* args, RValue* result) {
  return g_extension.callFunction != nullptr && g_extension.callFunction(self, other, n, argc, args, result);
}

QZObjectBase* Script_GetStaticStruct(int32_t id) {
  if (id < kFunctionIdScriptBase) return nullptr;
  return StaticStructForIndex(id - kFunctionIdScriptBase);
}

void Method_CreateFromFunction(RValue* value, CompiledScriptFunction function, QZObjectBase* bound) {
  RValue_NewMethodObject(value);
  value->flags = 0;
  CScriptRef* method = static_cast<CScriptRef*>(value->obj);
  method->compiledFunction = function;
  if (bound != nullptr) {
    method->boundSelf.obj = bound;
    method->boundSelf.flags = 0;
    method->boundSelf.kind = kValueStruct;
    GC_WriteBarrier(method, bound);
  }
  const int32_t index = ScriptIndexOfRoutine(function);
  if (index < 0) return;
  CScript* script = Script_Get(index);
  if ((script->codeId & kCodeIdConstructorBit) != 0) method->flags |= kObjFlagConstructor;
  const char* name = Script_GetName(kFunctionIdScriptBase + index);
  method->name = name;
  QZObjectBase* statics = StaticStructForIndex(index);
  if (statics != nullptr) {
    Struct_SetClassNameOnce(statics, name);
    method->staticStruct = statics;
    GC_WriteBarrier(method, statics);
  }
}

void RValue_FromFunction(RValue* value, CompiledScriptFunction function, QZObjectBase* bound) {
  Method_CreateFromFunction(value, function, bound);
}

void Struct_SetClassNameOnce(QZObjectBase* object, const char* name) {
  if (object == nullptr || (object->flags & kObjFlagClassNameFixed) != 0) return;
  object->className = name;
  object->flags |= kObjFlagClassNameFixed;
}

// ============================================================ constructors

void Constructor_Enter(QZObjectBase* object, QZObjectBase* staticStruct) {
  if (--g_constructPermission < 0) {
    Error_Raise("calling a constructor directly - constructors should only be called using new\n");
  }
  if (object == nullptr) return;
  object->prototype = staticStruct;
  GC_WriteBarrier(object, staticStruct);
}

int32_t Constructor_GetPermission() { return g_constructPermission; }

ConstructPermissionScope::ConstructPermissionScope() : m_saved(g_constructPermission) { g_constructPermission = 1; }
ConstructPermissionScope::~ConstructPermissionScope() { g_constructPermission = m_saved; }

bool g_MethodBoundOtherSwitch = true;
void Method_SetBoundOtherSwitch(bool on) { g_MethodBoundOtherSwitch = on; }

// ============================================================ argument blocks

ScriptArgs::ScriptArgs(int32_t supplied, int32_t declared, RValue** args) : count(0), slots(nullptr) {
  if (supplied < 0) supplied = 0;
  const int32_t total = supplied > declared ? supplied : declared;
  if (total <= 0) return;
  const size_t bytes = (sizeof(RValue*) + sizeof(RValue)) * static_cast<size_t>(total);
  void* block = MEM_ALLOC(bytes, true);
  if (block == nullptr) return;
  slots = static_cast<RValue**>(block);
  RValue* values = reinterpret_cast<RValue*>(slots + total);
  for (int32_t i = 0; i < total; ++i) {
    if (i < supplied) {
      RValue_CopyConstruct(&values[i], args[i]);
    } else {
      values[i] = RValue_Undefined();
    }
    slots[i] = &values[i];
  }
  count = total;
}

ScriptArgs::~ScriptArgs() {
  for (int32_t i = 0; i < count; ++i) RValue_SetUndefined(slots[i]);
  MEM_FREE(slots);
  slots = nullptr;
  count = 0;
}

// ============================================================ other services

void F_DebugGetCallstack(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  int32_t limit = argc > 0 ? Arg_GetInt32(args, 0) : kCallstackDefaultDepth;
  if (limit < 0) limit = 0;
  int32_t entries = 0;
  for (const CallStackEntry* e = CallStack_Head(); e != nullptr && entries < limit; e = e->previous) ++entries;

  RValue_SetUndefined(&result);
  RefCountedArray* array = Array_Create();
  const int32_t length = entries + 1;
  array->items = static_cast<RValue*>(MEM_ALLOC(sizeof(RValue) * static_cast<size_t>(length), true));
  if (array->items != nullptr) {
    array->length = array->capacity = length;
    const CallStackEntry* e = CallStack_Head();
    for (int32_t i = 0; i < entries; ++i, e = e->previous) {
      const char* name = e->name != nullptr ? e->name : String_Empty;
      if (e->line < 0) {
        RValue_CreateString(&array->items[i], name);
      } else {
        char text[kErrorTextBytes];
        std::snprintf(text, sizeof text, "%s:%d", name, Int32_WrapAdd(e->line, 1));
        RValue_CreateString(&array->items[i], text);
      }
    }
    RValue_FromReal(&array->items[entries], 0.0);
  }
  result.arr = array;
  result.flags = 0;
  result.kind = kValueArray;
}

QZObjectBase* VM_CreateLocals(int32_t n) {
  if (n <= 0) return nullptr;
  QZObjectBase* locals = QZObjectBase::Alloc(static_cast<uint32_t>(n), kValueUnset, kObjKindStruct);
  locals->className = "Locals";
  locals->prototype = nullptr;
  return locals;
}

void Profiler_ScopeEnd() {}
