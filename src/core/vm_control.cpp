// The interpreter's transfers of control: calls of built-ins, scripts,
// extension functions and callable values, bytecode calls inside one run
// (frames, returns), with-blocks, dup, and the try records' lifetime.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "base/console.h"
#include "core/array.h"
#include "core/call.h"
#include "core/code.h"
#include "core/compiled_module.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "core/interpreter.h"
#include "core/memory_manager.h"
#include "core/method.h"
#include "core/object.h"
#include "core/object_runtime.h"
#include "core/script.h"
#include "core/value_convert.h"
#include "core/variable_access.h"
#include "core/vm_internal.h"
#include "core/with_list.h"

namespace {

uint32_t KindOf(const RValue& v) { return v.kind & kKindWordMask; }

// Releases n 16-byte values at at, leaving them undefined.
void ReleaseValues(uint8_t* at, int32_t n) { VM_ReleaseArguments(at, at + 16 * static_cast<int64_t>(n)); }


// The argument block a native routine receives: the stack's own values when
// they are aligned and enough, else an aligned copy padded with undefined.
class NativeArgs {
 public:
  NativeArgs(uint8_t* at, int32_t n, int32_t registered) : m_n(n) {
    const int32_t want = std::max(n, BuiltinArguments_PaddedCount(registered));
    if ((reinterpret_cast<uintptr_t>(at) & 7) == 0 && want == n) {
      m_values = reinterpret_cast<RValue*>(at);
      return;
    }
    RValue* block = reinterpret_cast<RValue*>(m_inline);
    if (want > kInline) {
      m_heap.resize(static_cast<size_t>(want));
      block = m_heap.data();
    }
    if (n > 0) std::memcpy(static_cast<void*>(block), at, sizeof(RValue) * static_cast<size_t>(n));
    for (int32_t i = n; i < std::max(want, 1); ++i) block[i] = RValue_Undefined();
    m_values = block;
    m_at = at;
  }
  // Copies back what the routine left in the given arguments (it may have
  // taken or replaced references).
  ~NativeArgs() {
    if (m_at != nullptr && m_n > 0) std::memcpy(m_at, static_cast<void*>(m_values), sizeof(RValue) * m_n);
  }
  NativeArgs(const NativeArgs&) = delete;
  NativeArgs& operator=(const NativeArgs&) = delete;
  RValue* Values() { return m_values; }

 private:
  static constexpr int32_t kInline = 16;
  int32_t m_n;
  RValue* m_values = nullptr;
  uint8_t* m_at = nullptr;
  // Raw storage: only the values a call fills are ever written.
  alignas(RValue) unsigned char m_inline[kInline * sizeof(RValue)];
  std::vector<RValue> m_heap;
};

// True when n values (and extra above them) lie between sp and the frame.
bool ArgumentsPresent(VMExecState* st, const uint8_t* sp, int64_t values) {
  return sp + 16 * values <= reinterpret_cast<const uint8_t*>(st->frame);
}

// Runs a built-in's routine on a block of at least the count it registered,
// inside its call scope; the profiler, when one is set, sees it enter and
// leave (also when it leaves by an exception).
[[gnu::always_inline]] inline void RunBuiltin(BuiltinFunction* entry, int32_t id, RValue& result, CInstance* self,
                                              CInstance* other, int32_t n, RValue* args) {
  VMBuiltinCallScope scope(entry);
  if (g_VMProfiler.enter == nullptr) [[likely]] {
    entry->routine(result, self, other, n, args);
    return;
  }
  struct ProfiledSection {
    bool open;
    ~ProfiledSection() {
      if (open && g_VMProfiler.leave != nullptr) g_VMProfiler.leave();
    }
  } section{g_VMProfiler.enter(kVMProfileBuiltin, id)};
  entry->routine(result, self, other, n, args);
}

// The call whose arguments are fewer than the routine registered, or not
// aligned: the routine gets a padded copy, and what it leaves there goes back.
[[gnu::noinline]] void RunBuiltinCopied(BuiltinFunction* entry, int32_t id, RValue& result, CInstance* self,
                                        CInstance* other, int32_t n, uint8_t* at) {
  const int32_t want = std::max(n, entry->paddedCount);
  if (want > kBuiltinArgumentFloor) {
    NativeArgs args(at, n, entry->argumentCount);
    RunBuiltin(entry, id, result, self, other, n, args.Values());
    return;
  }
  // The common case, a routine of any count called with fewer than the
  // floor: a fixed block, filled without a loop over the count.
  struct Block {
    RValue values[kBuiltinArgumentFloor];
  };
  static const Block kUndefinedBlock = [] {
    Block b;
    for (RValue& v : b.values) v = RValue_Undefined();
    return b;
  }();
  Block block;
  std::memcpy(static_cast<void*>(&block), &kUndefinedBlock, sizeof(Block));
  // Loops over the fixed bound, unrolled: a loop over n alone becomes a
  // call of memcpy, which costs more than the few values it moves.
#pragma GCC unroll 8
  for (int32_t i = 0; i < kBuiltinArgumentFloor; ++i) {
    if (i < n) std::memcpy(static_cast<void*>(&block.values[i]), at + 16 * i, sizeof(RValue));
  }
  struct CopyBack {
    uint8_t* at;
    const RValue* values;
    int32_t n;
    ~CopyBack() {
#pragma GCC unroll 8
      for (int32_t i = 0; i < kBuiltinArgumentFloor; ++i) {
        if (i < n) VM_StoreValue(at + 16 * i, values[i]);
      }
    }
  } copyBack{at, block.values, n};
  RunBuiltin(entry, id, result, self, other, n, block.values);
}

// The failed checks of a call: a missing argument stops the run, an unknown
// id is reported and gives undefined.
[[gnu::noinline, gnu::cold]] uint8_t* CallBuiltinRejected(VMExecState* st, uint8_t* sp, int32_t id, int32_t n,
                                                          int32_t extra) {
  if (!ArgumentsPresent(st, sp, static_cast<int64_t>(n) + extra)) {
    VM_Error(st, "Stack underflow: a call takes %d arguments that are not there", n);
    return sp;
  }
  Error_Raise("attempting to call invalid function with script index %d", id);
  ReleaseValues(sp + 16 * extra, n);
  return VM_PushValue(sp + 16 * (n + extra), RValue_Undefined());
}

// A routine that threw leaves its result and its arguments to its caller,
// and the throw drops them.
[[gnu::noinline, gnu::cold]] uint8_t* DropThrownResult(RValue& result, uint8_t* sp, uint8_t* at, int32_t n) {
  RValue_FreeIfCounted(&result);
  ReleaseValues(at, n);
  return sp;
}

// Inlined into each caller: the common one, a plain call from bytecode, then
// has no layer of its own and no `extra` to add.
[[gnu::always_inline]] inline uint8_t* CallBuiltin(VMExecState* st, uint8_t* sp, int32_t id, int32_t n, int32_t extra,
                                                 CInstance* self, CInstance* other) {
  if (!ArgumentsPresent(st, sp, static_cast<int64_t>(n) + extra) ||
      static_cast<uint32_t>(id) >= static_cast<uint32_t>(g_BuiltinFunctionCount)) [[unlikely]] {
    return CallBuiltinRejected(st, sp, id, n, extra);
  }
  BuiltinFunction* entry = &g_BuiltinFunctions[id];
  uint8_t* at = sp + 16 * extra;
  RValue result = RValue_Undefined();
  // The stack's own values are the block when they are aligned and as many
  // as the routine reads without looking at the count.
  if ((reinterpret_cast<uintptr_t>(at) & 7) == 0 && n >= entry->paddedCount) {
    RunBuiltin(entry, id, result, self, other, n, reinterpret_cast<RValue*>(at));
  } else {
    RunBuiltinCopied(entry, id, result, self, other, n, at);
  }
  if (st->throwInProgress) [[unlikely]] return DropThrownResult(result, sp, at, n);
  return VM_PlaceResult(sp, n, extra, result);
}

uint8_t* CallExtension(VMExecState* st, uint8_t* sp, int32_t n, int32_t extra, int32_t functionNumber,
                       CInstance* self, CInstance* other) {
  if (!ArgumentsPresent(st, sp, static_cast<int64_t>(n) + extra)) {
    VM_Error(st, "Stack underflow: a call takes %d arguments that are not there", n);
    return sp;
  }
  RValue result = RValue_Undefined();
  {
    GC_PushContext(nullptr);
    NativeArgs args(sp + 16 * extra, n, n);
    Extension_Call(self, other, functionNumber, n, args.Values(), &result);
    GC_PopContexts(1);
  }
  if (st->throwInProgress) return DropThrownResult(result, sp, sp + 16 * extra, n);
  return VM_PlaceResult(sp, n, extra, result);
}

// ---------------------------------------------------------------------------
// with-block frames: saved self, saved other, then the iteration state
// ---------------------------------------------------------------------------

constexpr int64_t kWithArrayMarker = -1;
// pushenv's target number for a value that lies below it on the stack.
constexpr int32_t kScopeStackTargetValue = -9;

uint8_t* Push8(uint8_t* sp, int64_t word) {
  sp -= 8;
  VM_Store<int64_t>(sp, word);
  return sp;
}

int64_t Word(const void* p) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(p)); }
template <typename T>
T* Ptr(int64_t word) {
  return reinterpret_cast<T*>(static_cast<intptr_t>(word));
}

uint8_t* PushWithFrame(uint8_t* sp, VMExecState* st, CInstance* savedSelf, CInstance* savedOther) {
  sp = Push8(sp, Word(savedSelf));
  sp = Push8(sp, Word(savedOther));
  (void)st;
  return sp;
}

uint8_t* SkipBlock(uint8_t* sp, VMExecState* st, int32_t popenvAt) {
  sp = PushWithFrame(sp, st, st->self, st->other);
  sp = Push8(sp, 0);
  VM_Jump(st, popenvAt);
  return sp;
}

bool IsCandidate(CInstance* instance) {
  return instance != nullptr && (instance->instFlags & kInstFlagActive) != 0 &&
         (instance->instFlags & (kInstFlagsGone | kInstFlagBeingDestroyed)) == 0;
}

struct Gather {
  std::vector<CInstance*>* out;
  int32_t objectIndex;
  bool filter;
};

void GatherVisit(CInstance* instance, void* context) {
  auto* g = static_cast<Gather*>(context);
  if (!IsCandidate(instance)) return;
  if (g->filter) {
    const VariableAccessHooks& hooks = Variable_GetAccessHooks();
    if (hooks.instanceIsOfObject == nullptr || !hooks.instanceIsOfObject(instance, g->objectIndex)) return;
  }
  WithList_Append(instance);
}

std::vector<CInstance*> CollectCandidates(int32_t target, bool* unknownObject) {
  std::vector<CInstance*> out;
  const VariableAccessHooks& hooks = Variable_GetAccessHooks();
  WithList_Clear();
  Gather gather{&out, target, false};
  if (target == kTargetAll) {
    if (hooks.forEachRoomInstance != nullptr) hooks.forEachRoomInstance(GatherVisit, &gather);
  } else {
    if (hooks.objectName == nullptr || hooks.objectName(target) == nullptr) {
      *unknownObject = true;
      return out;
    }
    if (hooks.forEachObjectInstance != nullptr) hooks.forEachObjectInstance(target, GatherVisit, &gather);
    gather.filter = true;
    if (hooks.forEachChangedObjectInstance != nullptr) hooks.forEachChangedObjectInstance(GatherVisit, &gather);
    if (hooks.forEachActivationChangedInstance != nullptr) {
      hooks.forEachActivationChangedInstance(GatherVisit, &gather);
    }
  }
  while (CInstance* instance = WithList_PopFirst()) out.push_back(instance);
  WithList_Clear();
  return out;
}

// ---------------------------------------------------------------------------
// Callable values
// ---------------------------------------------------------------------------

// The object a self value names, for method calls; null when it names none.
QZObjectBase* ObjectFromSelfValue(const RValue& selfValue, bool* resolved) {
  *resolved = true;
  switch (KindOf(selfValue)) {
    case kValueStruct:
    case kValuePtr:
      return static_cast<QZObjectBase*>(selfValue.ptr);
    case kValueRef: {
      RValue copy = selfValue;
      QZObjectBase* object = RValue_ToObject(&copy);
      if (object == nullptr) *resolved = false;
      return object;
    }
    default:
      *resolved = false;
      return nullptr;
  }
}

bool IsNumberKind(uint32_t kind) { return kind == kValueNumber || kind == kValueInt32 || kind == kValueInt64; }

// A callee that cannot be called (after its error was raised): the call's
// value is undefined, in place of the callee, the self value and the
// arguments, so that the code after the call finds the stack it expects.
uint8_t* UnusableCallee(uint8_t* sp, int32_t n) {
  RValue selfValue = VM_LoadValue(sp + 16);
  RValue_FreeIfCounted(&selfValue);
  return VM_PlaceResult(sp, n, 2, RValue_Undefined());
}

// What a call of a script method takes of the method: its script (with a
// unit), its bound self (null: unbound), its context struct (null: none) and
// its "length" member (null: none).
struct ScriptMethod {
  CScript* script;
  QZObjectBase* boundSelf;
  QZObjectBase* context;
  const RValue* length;
};

// The instance a self value names for a script method: a number the current
// self, a struct or pointer itself, a typed reference its resolved object
// (the current self when none). False, leaving *out, for any other value.
bool InstanceOfSelfValue(const VMExecState* st, const RValue& selfValue, CInstance** out) {
  const uint32_t kind = KindOf(selfValue);
  if (IsNumberKind(kind)) {
    *out = st->self;
  } else if (kind == kValueStruct || kind == kValuePtr) {
    *out = AsInstance(static_cast<QZObjectBase*>(selfValue.ptr));
  } else if (kind == kValueRef) {
    bool resolved = false;
    QZObjectBase* object = ObjectFromSelfValue(selfValue, &resolved);
    *out = object != nullptr ? AsInstance(object) : st->self;
  } else {
    return false;
  }
  return true;
}

// Runs a script method in this state: the callee and the self value lie on
// the stack above the n arguments. The new stack pointer (the callee's frame).
uint8_t* CallScriptMethod(VMExecState* st, uint8_t* sp, int32_t n, const ScriptMethod& m, RValue callee,
                          RValue selfValue, bool namedByNumber) {
  CScript* script = m.script;
  const bool bound = m.boundSelf != nullptr;
  CCode* code = script->GetCode();
  QZObjectBase* locals = nullptr;
  const int32_t unitFlags = code != nullptr ? code->flags : 0;
  if (code != nullptr && (unitFlags & kCodeFlagNoLocals) == 0) {
    locals = VM_CreateLocals(std::max(code->localsCount, 1));
    if (locals != nullptr && m.context != nullptr) locals->outerLink = m.context;
  }
  CInstance* self = nullptr;
  if (bound) {
    self = AsInstance(m.boundSelf);
  } else {
    InstanceOfSelfValue(st, selfValue, &self);
  }
  CInstance* other = st->other;
  if (Method_GetBoundOtherSwitch() && !namedByNumber) {
    if (!bound) {
      other = st->self;
    } else {
      InstanceOfSelfValue(st, selfValue, &other);
    }
  }
  int32_t argc = n;
  const RValue* length = m.length;
  RValue_FreeIfCounted(&callee);
  RValue_FreeIfCounted(&selfValue);
  sp += 32;  // the callee and the self value
  if (length != nullptr && !((length->kind & kKindWordMask) == kValueUnset)) {
    RValue copy = *length;
    const double wanted = RValue_ToReal(&copy);
    if (wanted > argc && wanted < 65536) {
      const int32_t target = static_cast<int32_t>(wanted);
      const int32_t missing = target - argc;
      uint8_t* grown = VM_EnsureStack(sp, st, missing * 16);
      if (grown == nullptr) return sp;
      sp = grown;
      std::memmove(sp - missing * 16, sp, static_cast<size_t>(argc) * 16);
      sp -= missing * 16;
      for (int32_t i = argc; i < target; ++i) VM_StoreValue(sp + 16 * i, RValue_Undefined());
      argc = target;
    }
  }
  sp = VM_CallScript(script, argc, sp, st, locals);
  if (locals != nullptr && (unitFlags & kCodeFlagKeepsLocals) == 0 && st->locals == locals) {
    st->localsBorrowed = false;  // the frame owns the container made here
  }
  st->self = self;
  st->other = other;
  return sp;
}

uint8_t* CallValue(uint32_t word, uint8_t* sp, VMExecState* st) {
  const int32_t n = static_cast<int32_t>(word & 0xFFFF);
  if (!ArgumentsPresent(st, sp, static_cast<int64_t>(n) + 2)) {
    VM_Error(st, "Stack underflow: a call takes %d arguments that are not there", n);
    return sp;
  }
  RValue callee = VM_LoadValue(sp);
  RValue selfValue = VM_LoadValue(sp + 16);
  RValue made = RValue_Undefined();  // a method made from a function id
  CScriptRef* method = nullptr;
  bool namedByNumber = false;
  const uint32_t kind = KindOf(callee);

  if ((kind == kValueRef && static_cast<int32_t>(callee.i64 >> 32) == kRefScript) || IsNumberKind(kind) ||
      kind == kValueBool) {
    namedByNumber = true;
    const int32_t id = RValue_ToInt32(&callee);
    const bool valid = (id >= 0 && id < g_BuiltinFunctionCount) ||
                       (id >= kFunctionIdScriptBase && id < kFunctionIdExtensionBase &&
                        Script_Get(id - kFunctionIdScriptBase) != nullptr) ||
                       (id > kFunctionIdExtensionBase && Extension_GetFunctionKind(id - kFunctionIdExtensionBase) >= 0);
    if (!valid) {
      Error_Raise("attempting to call invalid function with script index %d", id);
      if (!g_VMBadRefsIgnored) Error_Raise("Invalid callv target #2");
      return UnusableCallee(sp, n);
    }
    if (id < g_BuiltinFunctionCount) {
      // A built-in named by number runs like a native method of the self value.
      bool resolved = false;
      QZObjectBase* object = ObjectFromSelfValue(selfValue, &resolved);
      CInstance* self = object != nullptr ? AsInstance(object) : st->self;
      CInstance* other = object != nullptr ? st->self : st->other;
      uint8_t* result = CallBuiltin(st, sp, id, n, 2, self, other);
      if (!st->throwInProgress) {
        RValue_FreeIfCounted(&callee);
        RValue_FreeIfCounted(&selfValue);
      }
      return result;
    }
    // A script with a unit, named by number, runs as the method made from
    // its id would: unbound, without context and without a "length". The
    // method itself (an object per call) is not made; what making it leaves
    // behind, the script's static struct made and named, is.
    CScript* named = id >= kFunctionIdScriptBase && id < kFunctionIdExtensionBase
                         ? Script_Get(id - kFunctionIdScriptBase)
                         : nullptr;
    if (named != nullptr && named->GetCode() != nullptr) {
      Struct_SetClassNameOnce(Script_GetStaticStruct(id), Script_GetName(id));
      return CallScriptMethod(st, sp, n, ScriptMethod{named, nullptr, nullptr, nullptr}, callee, selfValue, true);
    }
    Method_FromFunctionIndex(&made, id);
    method = Method_FromValue(&made);
  } else if (kind == kValueStruct && callee.obj != nullptr && callee.obj->kind == kObjKindMethod) {
    method = static_cast<CScriptRef*>(callee.obj);
  } else {
    if (kind == kValueUnset) {
      JS_ThrowReferenceError("Invalid callv target");
    } else if (!g_VMBadRefsIgnored) {
      Error_Raise("Invalid callv target #2");
    }
    RValue_FreeIfCounted(&callee);
    return UnusableCallee(sp, n);
  }
  if (method == nullptr) {
    Error_Raise("Invalid callv target #1");
    RValue_FreeIfCounted(&callee);
    return UnusableCallee(sp, n);
  }

  const bool bound = Method_IsBound(method) && method->boundSelf.obj != nullptr;
  if (method->script == nullptr) {
    if (method->builtinRoutine == nullptr && method->extensionId < 0) {
      Error_Raise("Invalid callv target #1");
      RValue_FreeIfCounted(&callee);
      return UnusableCallee(sp, n);
    }
    CInstance* self = st->self;
    CInstance* other = st->other;
    if (bound) {
      self = AsInstance(method->boundSelf.obj);
      other = st->self;
    } else if (IsNumberKind(KindOf(selfValue))) {
      self = other = st->self;
    } else if (KindOf(selfValue) == kValueStruct || KindOf(selfValue) == kValuePtr) {
      self = AsInstance(static_cast<QZObjectBase*>(selfValue.ptr));
      other = st->self;
    } else if (KindOf(selfValue) == kValueRef) {
      bool resolved = false;
      QZObjectBase* object = ObjectFromSelfValue(selfValue, &resolved);
      if (object == nullptr) Error_Raise("Unable to get object for index %d\n", static_cast<int32_t>(selfValue.i64));
      self = AsInstance(object);
      other = st->self;
    }
    RValue result = RValue_Undefined();
    {
      GC_PushContext(nullptr);
      NativeArgs args(sp + 32, n, method->builtinRoutine != nullptr ? method->builtinArgumentCount : n);
      if (method->builtinRoutine != nullptr) {
        method->builtinRoutine(result, self, other, n, args.Values());
      } else {
        Extension_Call(self, other, method->extensionId, n, args.Values(), &result);
      }
      GC_PopContexts(1);
    }
    if (st->throwInProgress) {
      RValue_FreeIfCounted(&made);
      return DropThrownResult(result, sp, sp + 32, n);
    }
    RValue_FreeIfCounted(&callee);
    RValue_FreeIfCounted(&selfValue);
    RValue_FreeIfCounted(&made);
    return VM_PlaceResult(sp, n, 2, result);
  }

  // A script method runs in this state.
  const ScriptMethod call{method->script, bound ? method->boundSelf.obj : nullptr,
                          KindOf(method->context) == kValueStruct ? method->context.obj : nullptr,
                          method->FindMember("length")};
  sp = CallScriptMethod(st, sp, n, call, callee, selfValue, namedByNumber);
  RValue_FreeIfCounted(&made);
  return sp;
}

}  // namespace

// ===========================================================================
// Frames
// ===========================================================================

[[gnu::noinline]] void VM_ReleaseArguments(uint8_t* from, uint8_t* end) {
  for (uint8_t* arg = from; arg < end; arg += sizeof(RValue)) {
    if (!RValue_KindInSet(VM_Load<uint32_t>(arg + offsetof(RValue, kind)), kKindSetCounted)) continue;
    RValue v = VM_LoadValue(arg);
    RValue_Free(&v);
    RValue dead{};
    dead.kind = kValueUndefined;
    VM_StoreValue(arg, dead);
  }
}

namespace {
// Records given back, for the next try block to take: a try block in a loop
// takes one and gives it back on every pass.
constexpr int32_t kSpareTryRecords = 16;
thread_local VMTryRecord* t_spareTryRecords[kSpareTryRecords];
thread_local int32_t t_spareTryRecordCount = 0;
}  // namespace

VMTryRecord* VM_TakeSpareTryRecord() {
  return t_spareTryRecordCount > 0 ? t_spareTryRecords[--t_spareTryRecordCount] : nullptr;
}

VMTryRecord* VM_NewTryRecord() {
  if (VMTryRecord* spare = VM_TakeSpareTryRecord()) return spare;
  return static_cast<VMTryRecord*>(MEM_ALLOC(sizeof(VMTryRecord), true));
}

void VM_DropTryRecord(VMTryRecord* record) {
  if (t_spareTryRecordCount < kSpareTryRecords) {
    t_spareTryRecords[t_spareTryRecordCount++] = record;
  } else {
    MEM_FREE(record);
  }
}

void VM_FreeTryRecords(VMFrame* frame) {
  while (frame->tryHead != nullptr) {
    VMTryRecord* record = frame->tryHead;
    frame->tryHead = record->next;
    Error_LeaveTry();
    VM_DropTryRecord(record);
  }
}

uint8_t* VM_CallScript(CScript* script, int32_t argc, uint8_t* args, VMExecState* st, QZObjectBase* locals) {
  CCode* code = script != nullptr ? script->GetCode() : nullptr;
  if (script == nullptr) {
    VM_Error(st, "call to non-existent script\n");
    return args;
  }
  if (args + 16 * static_cast<int64_t>(argc) > reinterpret_cast<uint8_t*>(st->frame)) {
    VM_Error(st, "Stack underflow: a call takes %d arguments that are not there", argc);
    return args;
  }
  if (code == nullptr || code->bytecode == nullptr || code->bytecode->size == 0) {
    ReleaseValues(args, argc);
    if (locals != nullptr) locals->Release(true);
    return VM_PushValue(args + 16 * argc, RValue_Undefined());
  }
  if (g_VMTrace) g_pDebugConsole->Output("script call = %s\n", script->name != nullptr ? script->name : "");
  if ((code->flags & static_cast<int32_t>(kCodeIdConstructorBit)) != 0 && Run_InConstructor <= 0) {
    VM_Error(st, "calling a constructor directly - constructors should only be called using new");
    return args;
  }
  if (!VM_PrepareUnitForCall(code)) {
    ReleaseValues(args, argc);
    if (locals != nullptr) locals->Release(true);
    return VM_PushValue(args + 16 * argc, RValue_Undefined());
  }

  // Room for the frame, the padding of missing arguments, the deepest stack
  // the callee was verified to use and the guard.
  const int32_t declared = code->argumentCount;
  const int32_t missing = declared > argc ? declared - argc : 0;
  int32_t argsPos = st->PosOf(args);
  const int32_t needed =
      static_cast<int32_t>(sizeof(VMFrame)) + 32 + missing * 16 + code->bytecode->maxStackBytes;
  if (VM_EnsureStack(args, st, needed) == nullptr) {
    if (locals != nullptr) locals->Release(true);
    return st->AtPos(argsPos);
  }
  args = st->AtPos(argsPos);
  if (!CallDepth_Enter()) {
    ReleaseValues(args, argc);
    if (locals != nullptr) locals->Release(true);
    return VM_PushValue(args + 16 * argc, RValue_Undefined());
  }
  // Missing arguments: move the given ones down and fill undefined. Values are
  // kept 8-byte aligned so that native code may read them in place.
  uint8_t* block = args - missing * 16;
  block = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(block) & ~static_cast<uintptr_t>(7));
  if (block != args) std::memmove(block, args, static_cast<size_t>(argc) * 16);
  for (int32_t i = argc; i < argc + missing; ++i) VM_StoreValue(block + 16 * i, RValue_Undefined());
  const int32_t n = argc + missing;

  QZObjectBase* calleeLocals = nullptr;
  bool borrowed = true;
  if ((code->flags & kCodeFlagNoLocals) == 0) {
    if (locals != nullptr) {
      calleeLocals = locals;
    } else if (code->localsCount > 0) {
      calleeLocals = VM_CreateLocals(code->localsCount);
      borrowed = false;
    }
  }
  return VM_PushCallFrame(st, code, block, n, args + 16 * argc, st->pc, st->offsetMap[st->pc >> 2], calleeLocals,
                          borrowed);
}

void VM_FrameCorrupt(const VMFrame* frame) {
  g_pReleaseConsole->Output("FATAL: interpreter stack is corrupt (frame marker %08x)\n", frame->marker);
  std::abort();
}

void VM_ReleaseCalleeLocals(VMExecState* st) {
  if (!st->localsBorrowed && st->locals != nullptr) {
    VMLocalsRecord* record = st->localsRecord;
    if (record != nullptr && record->container == st->locals) {
      st->localsRecord = record->caller;
      VM_GiveBackLocals(st, record);
    } else {
      GC_RemoveFromRememberedSets(st->locals);
      st->locals->Release(true);
    }
  }
  VM_FreeTryRecords(st->frame);
}

// ===========================================================================
// Calls and returns
// ===========================================================================

VM_HANDLER(DoCall) {
  const uint32_t type = VM_Type1(word);
  if (type == kVMTypeVariable) return CallValue(word, sp, st);
  if (type != kVMTypeInt) {
    VM_Error(st, "DoCall :: Execution Engine type error");
    return sp;
  }
  const int32_t id = VM_Load<int32_t>(operand);
  int32_t n = static_cast<int32_t>(word & 0xFFFF);
  if (id < kFunctionIdScriptBase) return CallBuiltin(st, sp, id, n, 0, st->self, st->other);
  if (id > kFunctionIdExtensionBase) {
    return CallExtension(st, sp, n, 0, id - kFunctionIdExtensionBase, st->self, st->other);
  }
  CScript* script = nullptr;
  if (id == kFunctionIdExtensionBase - 1) {
    // script_execute's form: the script comes first among the arguments.
    RValue first = n > 0 ? VM_LoadValue(sp) : RValue_Undefined();
    const int32_t index = RValue_ToInt32(&first);
    if (n > 0) {
      RValue_FreeIfCounted(&first);
      sp += 16;
      --n;
    }
    script = Script_Get(index >= kFunctionIdScriptBase ? index - kFunctionIdScriptBase : index);
  } else {
    script = Script_Get(id - kFunctionIdScriptBase);
  }
  return VM_CallScript(script, n, sp, st, nullptr);
}

VM_HANDLER(CallBuiltinFast) {
  (void)word;
  return CallBuiltin(st, sp, VM_Load<int32_t>(operand), static_cast<int32_t>(word & 0xFFFF), 0, st->self, st->other);
}

VM_HANDLER(CallScriptFast) {
  const int32_t id = VM_Load<int32_t>(operand);
  return VM_CallScript(Script_Get(id - kFunctionIdScriptBase), static_cast<int32_t>(word & 0xFFFF), sp, st,
                       nullptr);
}

namespace {
// The top entry of a ret as a value.
RValue ReturnValue(const uint8_t* sp, uint32_t type) {
  RValue v{};
  switch (type) {
    case kVMTypeDouble: v.real = VM_Load<double>(sp); v.kind = kValueNumber; break;
    case kVMTypeFloat: v.real = VM_Load<float>(sp); v.kind = kValueNumber; break;
    case kVMTypeInt: v.real = VM_Load<int32_t>(sp); v.kind = kValueNumber; break;
    case kVMTypeLong: v.i64 = VM_Load<int64_t>(sp); v.kind = kValueInt64; break;
    case kVMTypeBool: v.real = VM_Load<int32_t>(sp) != 0 ? 1.0 : 0.0; v.kind = kValueBool; break;
    case kVMTypeString:
    case kVMTypeDebugString: v.str = VM_Load<RefCountedString*>(sp); v.kind = kValueString; break;
    case kVMTypeVariable: v = VM_LoadValue(sp); break;
    default: v.kind = kValueUndefined; break;
  }
  return v;
}
}  // namespace

// A unit may return with more entries on its stack than the value it
// returns: the frame's stack is abandoned by the return, so the values among
// them are released here, by the shape the verifier recorded at the return.
[[gnu::noinline]] void VM_ReleaseEntriesLeftAtReturn(VMExecState* st, uint8_t* sp) {
  auto* const frame = reinterpret_cast<uint8_t*>(st->frame);
  const VMBuffer* buffer = st->buffer;
  if (sp >= frame || buffer == nullptr || buffer->offsetMap == nullptr || st->lastPc < 0 ||
      st->lastPc >= buffer->size) {
    return;
  }
  VM_ForEachShapeValue(VM_ShapeAt(buffer, buffer->offsetMap[st->lastPc >> 2]), sp, frame,
                       [](uint8_t* at) { VM_ReleaseArguments(at, at + sizeof(RValue)); });
}

VM_HANDLER(DoRet) {
  (void)operand;
  const uint32_t type = VM_Type1(word);
  if (VM_Underflow(st, sp, kVMTypeWidth[type])) return sp;
  const RValue value = ReturnValue(sp, type);
  sp += type == kVMTypeImmediate ? 0 : kVMTypeWidth[type];
  if (sp < reinterpret_cast<uint8_t*>(st->frame)) [[unlikely]] VM_ReleaseEntriesLeftAtReturn(st, sp);
  if (st->depth == 0) {
    st->pc = st->codeSize;
    st->returned = true;
    return VM_PushValue(sp, value);
  }
  sp = VM_PopFrame(sp, st);
  return VM_PushValue(sp, value);
}

VM_HANDLER(DoExit) {
  (void)word;
  (void)operand;
  if (sp < reinterpret_cast<uint8_t*>(st->frame)) [[unlikely]] VM_ReleaseEntriesLeftAtReturn(st, sp);
  if (st->depth == 0) {
    st->pc = st->codeSize;
    return reinterpret_cast<uint8_t*>(st->frame);
  }
  sp = VM_PopFrame(sp, st);
  return VM_PushValue(sp, RValue_Undefined());
}

// ===========================================================================
// With-blocks
// ===========================================================================

VM_HANDLER(DoPushEnv) {
  (void)operand;
  const int32_t popenvAt = st->lastPc + 4 * VM_Offset23(word);
  CInstance* previousSelf = st->self;
  if ((word & 0x800000u) != 0) {
    RValue top = VM_LoadValue(sp);
    sp += 16;
    if (KindOf(top) != kValueStruct || top.obj == nullptr) {
      RValue_FreeIfCounted(&top);
      VM_Error(st, "FOo");
      return sp;
    }
    sp = PushWithFrame(sp, st, st->self, st->other);
    sp = Push8(sp, 0);
    st->self = AsInstance(top.obj);
    st->other = previousSelf;
    return sp;
  }
  int32_t target = VM_Load<int32_t>(sp);
  sp += 4;
  QZObjectBase* structTarget = nullptr;
  if (target == kScopeStackTargetValue) {
    RValue value = VM_LoadValue(sp);
    sp += 16;
    switch (KindOf(value)) {
      case kValueNumber:
      case kValueInt32:
      case kValueInt64:
      case kValueBool:
      case kValueRef:
        target = RValue_ToInt32(&value);
        break;
      case kValueString:
        target = RValue_ToInt32(&value);
        RValue_Free(&value);
        break;
      case kValueUndefined:
        return SkipBlock(sp, st, popenvAt);
      case kValueStruct:
        structTarget = value.obj;
        if (structTarget == nullptr) return SkipBlock(sp, st, popenvAt);
        break;
      default:
        RValue_FreeIfCounted(&value);
        Error_Raise("invalid with reference");
        return SkipBlock(sp, st, popenvAt);
    }
  }
  if (structTarget != nullptr) {
    sp = PushWithFrame(sp, st, st->self, st->other);
    sp = Push8(sp, 0);
    st->self = AsInstance(structTarget);
    st->other = previousSelf;
    return sp;
  }
  switch (target) {
    case kTargetSelf:
    case kTargetBuiltIn:
      sp = PushWithFrame(sp, st, st->self, st->other);
      sp = Push8(sp, 0);
      st->other = st->self;
      return sp;
    case kTargetOther:
      sp = PushWithFrame(sp, st, st->self, st->other);
      sp = Push8(sp, 0);
      std::swap(st->self, st->other);
      return sp;
    case kTargetGlobal:
      VM_Error(st, "Cannot use global in with statement");
      return sp;
    case -7:
      VM_Error(st, "Cannot use local in with statement");
      return sp;
    default:
      break;
  }
  if (target >= kTargetFirstInstanceId) {
    CInstance* instance = Instance_FindById(target);
    if (!IsCandidate(instance)) return SkipBlock(sp, st, popenvAt);
    sp = PushWithFrame(sp, st, st->self, st->other);
    sp = Push8(sp, 0);
    st->self = instance;
    st->other = previousSelf;
    return sp;
  }
  if (target != kTargetAll && target < 0) return SkipBlock(sp, st, popenvAt);

  bool unknownObject = false;
  std::vector<CInstance*> candidates = CollectCandidates(target, &unknownObject);
  if (unknownObject || candidates.empty()) return SkipBlock(sp, st, popenvAt);
  sp = PushWithFrame(sp, st, st->self, st->other);
  st->other = previousSelf;
  const size_t count = candidates.size();
  if (count == 1) {
    sp = Push8(sp, 0);
    st->self = candidates[0];
    return sp;
  }
  if (count == 2) {
    sp = Push8(sp, 0);
    sp = Push8(sp, Word(candidates[1]));
    st->self = candidates[0];
    return sp;
  }
  // Three or more: the last becomes self, the rest follow from the
  // second-to-last back to the first; the array starts with a null entry.
  auto* list = static_cast<CInstance**>(MEM_ALLOC(sizeof(CInstance*) * count, true));
  list[0] = nullptr;
  for (size_t i = 0; i + 1 < count; ++i) list[i + 1] = candidates[i];
  sp = Push8(sp, Word(list));
  sp = Push8(sp, Word(list + count));
  sp = Push8(sp, kWithArrayMarker);
  st->self = candidates[count - 1];
  return sp;
}

VM_HANDLER(DoPopEnv) {
  (void)operand;
  // The smallest with-block frame is three words; the others four and five.
  if (VM_Underflow(st, sp, 24)) return sp;
  const bool leaving = ((word >> 16) & 0xFF) == 0xF0;
  const int64_t top = VM_Load<int64_t>(sp);
  if (VM_Underflow(st, sp, top == kWithArrayMarker ? 40 : top == 0 ? 24 : 32)) return sp;
  CInstance* next = nullptr;
  uint8_t* frameEnd = nullptr;
  CInstance** list = nullptr;
  if (top == kWithArrayMarker) {
    auto** end = Ptr<CInstance*>(VM_Load<int64_t>(sp + 8));
    list = Ptr<CInstance*>(VM_Load<int64_t>(sp + 16));
    if (!leaving && end > list && end[-1] != nullptr) {
      next = end[-1];
      VM_Store<int64_t>(sp + 8, Word(end - 1));
    }
    frameEnd = sp + 24;
  } else if (top == 0) {
    frameEnd = sp + 8;
  } else {
    // Two targets: the next one lies above a single 0.
    if (!leaving) {
      st->self = Ptr<CInstance>(top);
      VM_Jump(st, st->lastPc + 4 * VM_Offset23(word));
      return sp + 8;
    }
    frameEnd = sp + 16;
  }
  if (next != nullptr) {
    st->self = next;
    VM_Jump(st, st->lastPc + 4 * VM_Offset23(word));
    return sp;
  }
  if (list != nullptr) MEM_FREE(list);
  st->other = Ptr<CInstance>(VM_Load<int64_t>(frameEnd));
  st->self = Ptr<CInstance>(VM_Load<int64_t>(frameEnd + 8));
  return frameEnd + 16;
}

// ===========================================================================
// dup
// ===========================================================================

VM_HANDLER(DoDup) {
  (void)operand;
  const uint32_t typeByte = (word >> 16) & 0xFF;
  if ((word & 0x8000u) == 0) {
    if (typeByte >= 16) return sp;
    const int32_t width = kVMTypeWidth[typeByte];
    if (width == 0 || typeByte == kVMTypeImmediate || typeByte == kVMTypeDebugString) return sp;
    const int32_t count = static_cast<int32_t>(word & 0x7FFF) + 1;
    const int32_t bytes = count * width;
    if (sp + bytes > reinterpret_cast<uint8_t*>(st->frame)) {
      VM_Error(st, "Stack underflow: dup of %d entries that are not there", count);
      return sp;
    }
    uint8_t* grown = VM_EnsureStack(sp, st, bytes);
    if (grown == nullptr) return sp;
    sp = grown;
    std::memmove(sp - bytes, sp, static_cast<size_t>(bytes));
    sp -= bytes;
    for (int32_t i = 0; i < count; ++i) {
      uint8_t* at = sp + i * width;
      if (typeByte == kVMTypeVariable) {
        RValue v = VM_LoadValue(at);
        RValue copy;
        RValue_CopyConstruct(&copy, &v);
        VM_StoreValue(at, copy);
      } else if (typeByte == kVMTypeString) {
        auto* s = VM_Load<RefCountedString*>(at);
        RefCountedString* copy =
            s != nullptr ? RefCountedString::NewCopy(s->text, s->text != nullptr ? s->Length() : 0) : nullptr;
        VM_Store<RefCountedString*>(at, copy);
      }
    }
    return sp;
  }
  int32_t unit = 0;
  switch (typeByte) {
    case kVMTypeInt: unit = 4; break;
    case kVMTypeVariable: unit = 16; break;
    case kVMTypeDouble:
    case kVMTypeFloat:
    case kVMTypeLong:
    case kVMTypeBool:
    case kVMTypeString:
      VM_Error(st, "Argument type %d currently unhandled by DoDup swap mode", static_cast<int32_t>(typeByte));
      return sp;
    default:
      return sp;
  }
  const int32_t a = static_cast<int32_t>(word & 0x7FF);
  const int32_t b = static_cast<int32_t>((word >> 11) & 0xF);
  if (sp + (a + b) * unit > reinterpret_cast<uint8_t*>(st->frame)) {
    VM_Error(st, "Stack underflow: swap of entries that are not there");
    return sp;
  }
  std::rotate(sp, sp + a * unit, sp + (a + b) * unit);
  return sp;
}
