// Method and weak-reference built-ins and the method cache.
#include "corelib/method_builtins.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/arg_getters.h"
#include "core/array.h"
#include "core/call.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/method.h"
#include "core/object.h"
#include "core/object_runtime.h"
#include "core/ref_kind.h"
#include "core/script.h"
#include "core/value_convert.h"
#include "core/variable_access.h"
#include "core/with_loop.h"
#include "core/x86_math.h"
#include "corelib/builtin_values.h"

namespace {

// The target number that leaves a method unbound without a report.
constexpr int32_t kUnboundTarget = -16;

// function index -> the unbound method value made for it (a root).
std::unordered_map<int32_t, QZObjectBase*> g_methodCache;
// The root container the cached values are entered in.
const void* g_methodCacheWorld = nullptr;

QZObjectBase* FirstInstance(int32_t target, CInstance* self, CInstance* other) {
  // Self and other name the one instance a with-loop over them visits, null
  // included: no loop needed.
  if (target == kTargetSelf) return AsObject(self);
  if (target == kTargetOther) return AsObject(other);
  RValue number{};
  RValue_FromReal(&number, target);
  WithLoop loop;
  CInstance* s = self;
  CInstance* o = other;
  QZObjectBase* first = WithLoop_Begin(&loop, &s, &o, &number) > 0 ? AsObject(s) : nullptr;
  WithLoop_End(&loop, &s, &o);
  return first;
}

void CheckCacheWorld() {
  const void* world = GC_GetRootContainer();
  if (world != g_methodCacheWorld) {
    g_methodCache.clear();
    g_methodCacheWorld = world;
  }
}

int32_t ScriptIndexOf(const CScript* script) {
  for (int32_t i = Script_Count() - 1; i >= 0; --i) {
    if (Script_Get(i) == script) return i;
  }
  return -1;
}

// Binds the method to self: the collector hears of the store with the method
// as its container.
void Bind(RValue* method, QZObjectBase* self) {
  CScriptRef* m = Method_FromValue(method);
  if (m == nullptr || self == nullptr) return;
  RValue_Free(&m->boundSelf);
  m->boundSelf.obj = self;
  m->boundSelf.kind = kValueStruct;
  GC_WriteBarrier(m, self);
}

// Moves a value just made into the result: what copying it over the result
// and then releasing the made one would do. A method moves without the copy's
// count and release, the collector told of the result's reference under the
// current owner context as a copy tells it.
void HandOverMade(RValue& result, ScopedValue* made) {
  const RValue moved = made->v;
  if ((moved.kind & kKindWordMask) != kValueStruct || moved.obj == nullptr) {
    RValue_Assign(&result, &moved);
    return;
  }
  made->v = RValue_Undefined();
  if (RValue_KindInSet(result.kind, kKindSetCounted)) RValue_Free(&result);
  result = moved;
  GC_WriteBarrier(GC_GetContextTop(), moved.obj);
}

void Method(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  if (argc < 2) return;
  QZObjectBase* bound = nullptr;
  const RValue* target = &args[0];
  if ((target->kind & kKindWordMask) == kValueStruct) {
    bound = target->obj;
  } else if ((target->kind & kKindWordMask) != kValueUndefined) {
    const int32_t id = Arg_GetInt32(args, 0);
    bound = FirstInstance(id, self, other);
    if (bound == nullptr && id != kUnboundTarget) {
      Error_Raise("Unable to find instance for id %d", id);
      return;
    }
  }

  if ((args[1].kind & kKindWordMask) == kValueStruct) {
    const CScriptRef* source = Method_FromValue(&args[1]);
    if (source == nullptr) return;
    const CScript* script = source->script;
    if (script == nullptr && source->compiledFunction != nullptr && source->builtinRoutine == nullptr) {
      script = Script_FindByFunction(source->compiledFunction);
    }
    const int32_t index = script != nullptr ? ScriptIndexOf(script) : -1;
    if (index < 0) {
      // A built-in wrapped as a method is handed back as it is.
      RValue_Assign(&result, &args[1]);
      return;
    }
    ScopedValue made;
    Method_FromFunctionIndex(&made.v, kFunctionIdScriptBase + index);
    Bind(&made.v, bound);
    HandOverMade(result, &made);
    return;
  }

  const int32_t f = Arg_GetInt32(args, 1);
  if (f == kFunctionIdNone) return;
  if (bound == nullptr) {
    CheckCacheWorld();
    auto cached = g_methodCache.find(f);
    // Only a value the root container still holds is the cached one.
    GCObjectContainer* roots = GC_GetRootContainer();
    if (cached != g_methodCache.end() && (roots == nullptr || roots->objects->Find(cached->second) == nullptr)) {
      g_methodCache.erase(cached);
      cached = g_methodCache.end();
    }
    if (cached != g_methodCache.end()) {
      RValue_Free(&result);
      RValue_SetObject(&result, cached->second);
      return;
    }
  }
  ScopedValue made;
  Method_FromFunctionIndex(&made.v, f);
  if (made.v.kind != kValueStruct || made.v.obj == nullptr) return;
  if (bound != nullptr) {
    Bind(&made.v, bound);
  } else if (GC_GetRootContainer() != nullptr) {
    GC_AddRoot(made.v.obj);
    g_methodCache[f] = made.v.obj;
  }
  HandOverMade(result, &made);
}

void MethodCall(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  if (argc < 1) {
    Error_Raise("method_call : wrong number of arguments");
    return;
  }
  const RefCountedArray* array = nullptr;
  if (argc >= 2) {
    if ((args[1].kind & kKindWordMask) != kValueArray) {
      Error_Raise("method_call : argument 1 must be an array");
      return;
    }
    array = args[1].arr;
  }
  const int64_t n = array != nullptr ? array->length : 0;
  // Past the 64-bit range (and NaN) a number is INT64_MIN, as the processor
  // converts it; the count stays negatable, since any run is cut to the array.
  int64_t offset = argc > 2 ? Real_ToInt64Trunc(Arg_GetReal(args, 2)) : 0;
  const int64_t count = argc > 3 ? std::max(Real_ToInt64Trunc(Arg_GetReal(args, 3)), -INT64_MAX) : n;
  if (offset < 0) offset += n;
  // Ranges outside the array are cut to it: an offset below -n starts at 0,
  // a backward run never starts past the last element.
  int64_t start = std::clamp<int64_t>(offset, 0, n);
  std::vector<RValue> chosen;
  if (count >= 0) {
    for (int64_t i = start; i < n && i - start < count; ++i) chosen.push_back(array->items[i]);
  } else {
    start = std::min(start, n - 1);
    const int64_t taken = std::min(-count, start + 1);
    for (int64_t k = 0; k < taken; ++k) chosen.push_back(array->items[start - k]);
  }
  // The call may change the array: it gets copies holding their own references.
  std::vector<ScopedValue> copies(chosen.size());
  std::vector<RValue*> pointers(chosen.size());
  for (size_t i = 0; i < chosen.size(); ++i) {
    RValue_CopyConstruct(&copies[i].v, &chosen[i]);
    pointers[i] = &copies[i].v;
  }
  ScopedValue callee;
  RValue_CopyConstruct(&callee.v, &args[0]);
  Method_Invoke(self, other, result, static_cast<int>(pointers.size()), callee.v, pointers.data());
}

void MethodGetIndex(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (argc < 1 || !JS_IsCallable(&args[0])) return;
  const int32_t index = Method_GetFunctionIndex(&args[0]);
  RValue_Free(&result);
  result.i64 = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(kRefScript)) << 32) |
                                    static_cast<uint32_t>(index));
  result.flags = 0;
  result.kind = kValueRef;
}

void MethodGetSelf(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (argc < 1 || !JS_IsCallable(&args[0])) return;
  const CScriptRef* method = Method_FromValue(&args[0]);
  if (method == nullptr || !Method_IsBound(method)) return;
  QZObjectBase* bound = method->boundSelf.obj;
  if (bound->kind == kObjKindInstance && g_InstanceIdHook != nullptr) {
    RValue_Free(&result);
    result.i64 = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(kRefInstance)) << 32) |
                                      static_cast<uint32_t>(g_InstanceIdHook(bound)));
    result.flags = 0;
    result.kind = kValueRef;
    return;
  }
  RValue_Free(&result);
  RValue_SetObject(&result, bound);
}

void WeakRefCreate(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  if (argc != 1) {
    Error_Raise("incorrect number of arguments to weak_ref_create");
    return;
  }
  QZObjectBase* target = Value_Object(&args[0]);
  if (target == nullptr && (args[0].kind & kKindWordMask) != kValueStruct) {
    target = FirstInstance(Arg_GetInt32(args, 0), self, other);
  }
  if (target == nullptr) {
    Error_Raise("invalid argument passed to weak_ref_create");
    return;
  }
  CWeakRef* weak = new CWeakRef();
  weak->SetTarget(target);
  target->AddWeakRef(weak);
  RValue_Free(&result);
  RValue_SetObject(&result, weak);
}

CWeakRef* WeakRefOf(const RValue* value) {
  QZObjectBase* object = Value_Object(value);
  return object != nullptr && object->kind == kObjKindWeakRef ? static_cast<CWeakRef*>(object) : nullptr;
}

void WeakRefAlive(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (argc != 1) {
    Error_Raise("incorrect number of arguments to weak_ref_alive");
    return;
  }
  CWeakRef* weak = WeakRefOf(&args[0]);
  if (weak != nullptr) RValue_SetBool(&result, GC_WeakTarget(weak) != nullptr);
}

void WeakRefAnyAlive(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (argc < 1 || argc > 3) {
    Error_Raise("incorrect number of arguments to weak_ref_any_alive");
    return;
  }
  if ((args[0].kind & kKindWordMask) != kValueArray) {
    Error_Raise("first argument to weak_ref_any_alive is not an array");
    return;
  }
  const RefCountedArray* array = args[0].arr;
  if (array == nullptr || (array->items == nullptr && array->length > 0)) {
    Error_Raise("array passed to weak_ref_any_alive is invalid");
    return;
  }
  const int64_t n = array->length;
  const int64_t index = argc > 1 ? Arg_GetInt32(args, 1) : 0;
  const int64_t length = argc > 2 ? Arg_GetInt32(args, 2) : n;
  const int64_t from = std::max<int64_t>(index, 0);
  const int64_t to = std::min<int64_t>(index + length, n);
  if (from >= to) return;
  bool any = false;
  for (int64_t i = from; i < to; ++i) {
    CWeakRef* weak = WeakRefOf(&array->items[i]);
    if (weak == nullptr) return;  // undefined as soon as one is not a weak reference
    any = any || GC_WeakTarget(weak) != nullptr;
  }
  RValue_SetBool(&result, any);
}

struct MethodRow {
  const char* name;
  BuiltinRoutine routine;
  int32_t argumentCount;
};

const MethodRow kMethodBuiltins[] = {
    {"method", Method, 2},
    {"method_call", MethodCall, -1},
    {"method_get_index", MethodGetIndex, 1},
    {"method_get_self", MethodGetSelf, 1},
    {"weak_ref_create", WeakRefCreate, 1},
    {"weak_ref_alive", WeakRefAlive, 1},
    {"weak_ref_any_alive", WeakRefAnyAlive, -1},
};

}  // namespace

int32_t Method_GetFunctionIndex(const RValue* value) {
  const CScriptRef* method = Method_FromValue(value);
  if (method == nullptr) return -1;
  const CScript* script = method->script;
  if (script == nullptr && method->compiledFunction != nullptr) script = Script_FindByFunction(method->compiledFunction);
  if (script != nullptr) {
    const int32_t index = ScriptIndexOf(script);
    return index >= 0 ? kFunctionIdScriptBase + index : -1;
  }
  if (method->builtinRoutine != nullptr) {
    for (int32_t i = g_BuiltinFunctionCount - 1; i >= 0; --i) {
      if (g_BuiltinFunctions[i].routine == method->builtinRoutine) return i;
    }
  }
  return -1;
}

void MethodBuiltins_ForgetCache() {
  g_methodCache.clear();
  g_methodCacheWorld = nullptr;
}

void MethodBuiltins_RegisterBuiltins() {
  for (const MethodRow& row : kMethodBuiltins) Function_Add(row.name, row.routine, row.argumentCount, 0);
}
