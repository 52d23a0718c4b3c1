// The interpreter's entry, its two loops, the stack and its growth, VM errors,
// branches, the break family, the unwinding to try records, validation and the
// breakpoint table.
#include "core/interpreter.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "base/console.h"
#include "core/array.h"
#include "core/bucket.h"
#include "core/call.h"
#include "core/code.h"
#include "core/function_table.h"
#include "core/error.h"
#include "core/exception.h"
#include "core/gc.h"
#include "core/instance.h"
#include "core/internal_builtins.h"
#include "core/memory_manager.h"
#include "core/method.h"
#include "core/object.h"
#include "core/object_runtime.h"
#include "core/ref_kind.h"
#include "core/script.h"
#include "core/value_text.h"
#include "core/variable_access.h"
#include "core/vm_internal.h"

const uint8_t kVMTypeWidth[16] = {8, 4, 4, 8, 4, 16, 8, 8, 0, 0, 0, 0, 0, 0, 0, 4};

int64_t g_VMBranchCounter = 0;
bool g_VMBadRefsIgnored = false;
bool g_VMTrace = false;
GCArrayThing* g_VMSavedPendingStore = nullptr;
VMPendingThrow g_VMThrow;
VMProfilerHooks g_VMProfiler;
bool g_VMCallsWatched = false;
bool g_VMLeavePlain = false;

namespace {

VMExecState* g_current = nullptr;

const char* const* g_strings = nullptr;

}  // namespace

int32_t g_VMStringCount = 0;
// The records push.s gives for the data file's table, one per entry, made on
// its first push. Strings are never changed in place, so every push of an
// entry shares its record; and the records are interned texts (below), never
// freed, so that a push, a copy and a release of one change no count at all.
// Null until the first push.
RefCountedString** g_VMStringRecords = nullptr;

namespace {

// One record per distinct text of every table loaded in the run, the tables
// since replaced among them (values may still share their records): their
// count is RefCountedString::kImmortalCount, and two of them at different
// addresses hold different texts. Keyed by the records' own texts.
std::unordered_map<std::string_view, RefCountedString*>* g_internedTexts = nullptr;

// The interned record of a text, made when it is new; null when memory runs
// out for it.
RefCountedString* InternedText(const char* text) {
  const std::string_view key(text);
  if (g_internedTexts == nullptr) g_internedTexts = new std::unordered_map<std::string_view, RefCountedString*>;
  if (const auto found = g_internedTexts->find(key); found != g_internedTexts->end()) return found->second;
  RefCountedString* made = RefCountedString::NewCopy(key.data(), key.size());
  if (made->text == nullptr) {  // no memory for the text (reported)
    made->Release();
    return nullptr;
  }
  made->MakeImmortal();
  g_internedTexts->emplace(std::string_view(made->text, key.size()), made);
  return made;
}

// Which entry each record of g_VMStringRecords is, and a number that changes
// whenever the table is replaced (the same record may then be another
// entry).
std::unordered_map<const RefCountedString*, uint32_t>* g_stringRecordIndex = nullptr;
uint32_t g_stringTableGeneration = 0;
const char* const* g_debugStrings = nullptr;
int32_t g_debugStringCount = 0;

void DefaultFatal(const char*) { std::exit(-1); }
VMFatalHook g_fatal = DefaultFatal;
void (*g_pump)() = nullptr;

VMDebuggerHooks g_debug;
// Every this many instructions the debugger loop looks whether the debugger
// wants servicing; a service is due after half a second.
constexpr uint32_t kDebugPollInstructions = 20001;
constexpr int64_t kDebugServiceMicros = 500000;
uint32_t g_pollCounter = 0;
// Debugger loops on the native stack: while there is one, the plain loop's
// message pump also services the debugger.
int32_t g_debugRuns = 0;

struct Breakpoint {
  uint32_t saved;          // the instruction word the breakpoint covers
  uint32_t* address;       // null: free
  int32_t conditionSize;   // 0: unconditional
  const uint8_t* condition;
};
Breakpoint g_breakpoints[kVMBreakpointCount];
int32_t g_breakpointsSet = 0;  // entries of the table in use
bool g_patchSuspended = false;

// The plain loop does not see patched break words (it runs each unit's
// decoded form) nor stops for steps: the debugger loop goes instruction by
// instruction while a breakpoint is set or a step is pending.
bool DebugLoopNeeded() {
  return g_breakpointsSet > 0 || g_debug.stepPending == nullptr || g_debug.stepPending();
}

// Services the debugger when its last service is half a second old.
void ServiceDebuggerIfDue() {
  if (g_debug.gameRunning == nullptr || !g_debug.gameRunning()) return;
  const int64_t now = g_debug.now != nullptr ? g_debug.now() : 0;
  const int64_t last = g_debug.lastServiceTime != nullptr ? g_debug.lastServiceTime() : 0;
  if (now - last > kDebugServiceMicros && g_debug.update != nullptr) g_debug.update();
}

// The plain loop's poll (every 4096th branch) under a debugger loop: after the
// service the plain loops yield when the debugger now needs every instruction.
void PollFromPlainLoop() {
  if (g_debug.serverExists == nullptr || !g_debug.serverExists()) return;
  ServiceDebuggerIfDue();
  if (DebugLoopNeeded()) g_VMLeavePlain = true;
}

// Validity marks of buffers, kept on the buffer (see VMBuffer::validity).
constexpr int8_t kUnitUnchecked = 0;
constexpr int8_t kUnitValid = 1;
constexpr int8_t kUnitRefused = -1;

const VMHandlerTable kHandlers = {
    {Push,     DoPushLocal, DoPushGlobal, DoPushBuiltin, DoPushImmediate, Pop,         DoDup,         DoConv,
     DoMul,    DoDiv,       DoRem,        DoMod,         DoAdd,           DoSub,       DoAnd,         DoOr,
     DoXor,    DoNeg,       DoNot,        DoShl,         DoShr,           DoSet,       DoBranch,      DoBranchTrue,
     DoBranchFalse, DoCall, DoPushEnv,    DoPopEnv,      DoRet,           DoExit,      DoPopNull,     DoPopNull},
    PopLocalFast,
    ConvIntToValueFast,
    CallBuiltinFast,
    CallScriptFast,
};

bool IsBranchOpcode(uint32_t op) {
  return op == kOpBranch || op == kOpBranchTrue || op == kOpBranchFalse || op == kOpPushEnv || op == kOpPopEnv;
}

// ---------------------------------------------------------------------------
// Stack
// ---------------------------------------------------------------------------

void ReleaseStackBlock(uint8_t* block) {
  if (block == nullptr) return;
  if (!VMStackPool.FreeCell(block)) MEM_FREE(block);
}

// A pool stack kept for the next run while an outer run lasts. Native code
// that calls back into script (a constructor run by `new`, a method called
// by a built-in) starts and ends a run for every call, and the pool takes its
// lock for each take and each return. The spare goes back to the pool when the
// outermost run ends, so that between runs the pool holds what it would
// without it.
uint8_t* g_spareStack = nullptr;

// The stack of a new run: the spare, else a pool cell (kVMStackBytes either
// way); null when the pool has none.
uint8_t* TakeRunStack() {
  uint8_t* stack = g_spareStack;
  if (stack == nullptr) return VM_TakeStack(false);
  g_spareStack = nullptr;
  return stack;
}

// Gives back the stack of a run that ends. Only a stack that never grew is a
// pool cell (a grown one is a heap block of another size), and only one is
// kept.
void GiveBackRunStack(const VMExecState* st) {
  const bool outermost = st->caller == nullptr;
  if (!outermost && g_spareStack == nullptr && st->stackSize == kVMStackBytes) {
    g_spareStack = st->stack;
    return;
  }
  ReleaseStackBlock(st->stack);
  if (outermost && g_spareStack != nullptr) {
    ReleaseStackBlock(g_spareStack);
    g_spareStack = nullptr;
  }
}

// Grows the state's stack by at least amount bytes: the whole old stack moves
// to the top of a bigger block. The growth is a multiple of the growth step
// and at least half the old size, so that a deep recursion copies its stack a
// logarithmic number of times. Null, after a VM error, when the run would pass
// its limit or the memory manager has no block that big.
uint8_t* GrowStack(VMExecState* st, uint8_t* sp, int32_t amount) {
  int64_t step = ((static_cast<int64_t>(amount) + kVMStackGrowth - 1) / kVMStackGrowth) * kVMStackGrowth;
  const int64_t half = ((st->stackSize / 2 + kVMStackGrowth - 1) / kVMStackGrowth) * kVMStackGrowth;
  if (step < half) step = half;
  // Near the limit the last growth takes what is left, once.
  if (st->stackSize + step > kVMStackLimitBytes) step = std::max<int64_t>(kVMStackLimitBytes - st->stackSize, 0);
  if (step < amount) step = ((static_cast<int64_t>(amount) + kVMStackGrowth - 1) / kVMStackGrowth) * kVMStackGrowth;
  const int64_t newSize = st->stackSize + step;
  if (newSize > kVMStackLimitBytes) {
    VM_Error(st, "Stack overflow in %s: a run may use at most %d bytes of interpreter stack",
             st->name != nullptr ? st->name : "<unnamed>", kVMStackLimitBytes);
    return nullptr;
  }
  // Only the new room below the moved stack is cleared: the rest is copied over.
  auto* block = static_cast<uint8_t*>(MEM_ALLOC(static_cast<size_t>(newSize), false));
  if (block == nullptr) {
    VM_Error(st, "Stack overflow in %s: no memory for %lld bytes of interpreter stack",
             st->name != nullptr ? st->name : "<unnamed>", static_cast<long long>(newSize));
    return nullptr;
  }
  std::memset(block, 0, static_cast<size_t>(step));
  std::memcpy(block + step, st->stack, static_cast<size_t>(st->stackSize));
  const ptrdiff_t delta = (block + step) - st->stack;
  uint8_t* oldStack = st->stack;
  uint8_t* oldTop = st->Top();
  auto moved = [&](auto* p) {
    using P = decltype(p);
    const auto* raw = reinterpret_cast<const uint8_t*>(p);
    if (raw >= oldStack && raw <= oldTop) return reinterpret_cast<P>(const_cast<uint8_t*>(raw) + delta);
    return p;
  };
  sp = moved(sp);
  st->sp = moved(st->sp);
  st->frame = moved(st->frame);
  if (g_pScriptArguments == st->args) g_pScriptArguments = moved(g_pScriptArguments);
  st->args = moved(st->args);
  st->stack = block;
  st->stackSize = static_cast<int32_t>(newSize);
  ReleaseStackBlock(oldStack);
  return sp;
}

// ---------------------------------------------------------------------------
// Run set-up and clean-up
// ---------------------------------------------------------------------------

// Prepares and, the first time, validates a unit's buffer; false (raised) when
// the unit must not run.
bool PrepareUnit(CCode* code) {
  VMBuffer* buffer = code->bytecode;
  if (buffer == nullptr) return false;
  if (buffer->validity == kUnitUnchecked) {
    const int32_t sourceSize = buffer->size;
    buffer->PrepareDispatch();
    char why[260] = "";
    if (buffer->dispatch == nullptr) {
      std::snprintf(why, sizeof why, "no dispatch tables");
    } else if (buffer->size != sourceSize) {
      std::snprintf(why, sizeof why, "an instruction at offset %d runs past the end", buffer->size);
    }
    const bool ok = why[0] == '\0' && VM_ValidateBuffer(buffer, code->entryOffset, why, sizeof why) &&
                    VM_VerifyBuffer(buffer, code->entryOffset, why, sizeof why);
    buffer->validity = ok ? kUnitValid : kUnitRefused;
    if (!ok) {
      Error_Raise("Bytecode of %s is malformed: %s", code->name != nullptr ? code->name : "<unnamed>", why);
      return false;
    }
  }
  if (buffer->validity == kUnitRefused) {
    Error_Raise("Bytecode of %s is malformed", code->name != nullptr ? code->name : "<unnamed>");
    return false;
  }
  if (buffer->dispatch == nullptr) buffer->PrepareDispatch();
  if (buffer->dispatch == nullptr) return false;
  buffer->entryIndex = buffer->offsetMap[code->entryOffset >> 2];
  return true;
}

// A throw or an error drops the values on the stacks of the frames it leaves.
// Their entries are known by the shapes the verifier recorded: each caller
// waits at its call, and the innermost frame stopped at the instruction that
// failed or threw, of whose entries only those below the ones it reads are
// released (its operands are its own: a handler may have let them go before
// it failed, and a call's arguments go with the routine it called). Anything
// else is left unreleased: a value may be lost, never released twice.

// The index of the call instruction the state's innermost frame stopped at,
// else -1; `argc` its argument count.
int32_t StoppedCallIndex(const VMExecState* st, int32_t* argc) {
  const VMBuffer* buffer = st->code != nullptr ? st->code->bytecode : nullptr;
  if (buffer == nullptr || buffer->offsetMap == nullptr || st->lastPc < 0 || st->lastPc + 4 > buffer->size) return -1;
  const uint8_t* at = buffer->bytecode + st->lastPc;
  const uint32_t word = VM_OriginalWord(at, VM_ReadWord(at));
  if (VM_Opcode(word) != kOpCall) return -1;
  *argc = static_cast<int32_t>(word & 0xFFFF);
  return buffer->offsetMap[st->lastPc >> 2];
}

// The entries of the innermost frame that the instruction it stopped at
// leaves untouched: their instruction index (-1 when not known) and the
// lowest address among them. Not known when its shape has a with-block frame
// there, or when sp lies above them (the frame was entered and has not run an
// instruction yet).
int32_t StoppedKeptEntries(const VMExecState* st, uint8_t* sp, uint8_t** low) {
  *low = sp;
  const VMBuffer* buffer = st->code != nullptr ? st->code->bytecode : nullptr;
  if (buffer == nullptr || buffer->offsetMap == nullptr || st->lastPc < 0 || st->lastPc + 4 > buffer->size) return -1;
  const int32_t index = buffer->offsetMap[st->lastPc >> 2];
  const uint8_t* shape = VM_ShapeAt(buffer, index);
  if (shape == nullptr) return -1;
  const int32_t kept = shape[1 + shape[0]];
  int64_t bytes = 0;
  for (int32_t i = 0; i < kept; ++i) {
    if (shape[1 + i] == 0) return -1;
    bytes += shape[1 + i];
  }
  uint8_t* keptLow = reinterpret_cast<uint8_t*>(st->frame) - bytes;
  if (sp > keptLow) return -1;
  *low = keptLow;
  return index;
}

// Releases the values among the entries of [low, top) at instruction `index`
// of `buffer` that lie below `keep`, leaving each undefined.
void ReleaseDroppedEntries(const VMBuffer* buffer, int32_t index, uint8_t* low, const uint8_t* keep, uint8_t* top) {
  if (index < 0) return;
  VM_ForEachShapeValue(VM_ShapeAt(buffer, index), low, top, [keep](uint8_t* at) {
    if (at + sizeof(RValue) <= keep) VM_ReleaseArguments(at, at + sizeof(RValue));
  });
}

// The arguments of the call the innermost frame stopped at, released: a
// routine that left by an exception has no caller left to drop them.
void ReleaseStoppedCallArguments(VMExecState* st, uint8_t* sp) {
  int32_t argc = 0;
  if (StoppedCallIndex(st, &argc) < 0 || sp + static_cast<int64_t>(sizeof(RValue)) * argc >
                                             reinterpret_cast<uint8_t*>(st->frame)) {
    return;  // a callee's frame holds them
  }
  VM_ReleaseArguments(sp, sp + static_cast<int64_t>(sizeof(RValue)) * argc);
}

// Pops every remaining in-state frame (a run that ended by an error or an
// exception) so that locals, arguments, try records, call depth and the
// values on each frame's stack are given back.
void PopAllFrames(VMExecState* st) {
  uint8_t* sp = st->sp != nullptr ? st->sp : reinterpret_cast<uint8_t*>(st->frame);
  // A run that ended normally has only its entry frame left, its stack empty:
  // nothing to release, and the stopped instruction's shape need not be read.
  if (st->frame != nullptr && st->depth == 0 && sp == reinterpret_cast<uint8_t*>(st->frame)) {
    st->sp = sp;
    VM_FreeTryRecords(st->frame);
    return;
  }
  uint8_t* low = sp;
  int32_t index = st->frame != nullptr ? StoppedKeptEntries(st, sp, &low) : -1;
  const VMBuffer* buffer = st->code != nullptr ? st->code->bytecode : nullptr;
  while (st->frame != nullptr) {
    auto* frame = reinterpret_cast<uint8_t*>(st->frame);
    ReleaseDroppedEntries(buffer, index, low, frame, frame);
    if (st->depth == 0) break;
    index = st->frame->callerIndex - 1;
    buffer = st->frame->code != nullptr ? st->frame->code->bytecode : nullptr;
    low = sp = VM_PopFrame(sp, st);
  }
  // Nothing is left on the stack for a second pass (the run's scope makes one).
  st->sp = reinterpret_cast<uint8_t*>(st->frame);
  if (st->frame != nullptr) VM_FreeTryRecords(st->frame);
}

void ReleaseLocals(QZObjectBase* locals) {
  if (locals == nullptr) return;
  GC_RemoveFromRememberedSets(locals);
  locals->Release(true);
}

// Everything a run sets up and must give back, also when an exception leaves it.
class RunScope {
 public:
  RunScope(VMExecState* st, RValue* savedArgs, int32_t savedArgc)
      : m_st(st), m_savedArgs(savedArgs), m_savedArgc(savedArgc) {}
  ~RunScope() {
    PopAllFrames(m_st);
    g_current = m_st->caller;
    if (g_current != nullptr) g_current->callee = nullptr;
    g_pScriptArguments = m_savedArgs;
    g_ScriptArgumentCount = m_savedArgc;
    VM_ForgetLocalCache(m_st);
    if (m_st->ownsLocals) ReleaseLocals(m_st->locals);
    m_st->locals = nullptr;
    GiveBackRunStack(m_st);
    m_st->stack = nullptr;
  }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  VMExecState* m_st;
  RValue* m_savedArgs;
  int32_t m_savedArgc;
};

// ---------------------------------------------------------------------------
// Throws
// ---------------------------------------------------------------------------

// Continues the target state at its handler: the thrown value lies just below
// the resume position.
uint8_t* ResumeAtHandler(VMExecState* st) {
  uint8_t* sp = st->AtPos(g_VMThrow.resumePos) - sizeof(RValue);
  RValue thrown;
  RValue_CopyConstruct(&thrown, JS_GetPendingException());
  VM_StoreValue(sp, thrown);
  st->args = reinterpret_cast<RValue*>(st->AtPos(g_VMThrow.argsPos));
  st->argc = g_VMThrow.argc;
  g_pScriptArguments = st->args;
  g_ScriptArgumentCount = g_VMThrow.argc;
  const int extra = GC_ContextDepth() - g_VMThrow.contextDepth;
  if (extra > 0) GC_PopContexts(extra);
  st->throwInProgress = false;
  g_VMThrow.target = nullptr;
  JS_SetExceptionInFlight(false);
  return sp;
}

void CheckMarker(const VMFrame* frame) {
  if (frame->marker != kVMFrameMarker) {
    g_pReleaseConsole->Output("FATAL: interpreter stack is corrupt (frame marker %08x)\n", frame->marker);
    std::abort();
  }
}

bool HasHandler(const VMTryRecord* record) {
  return record != nullptr && (record->catchOffset != -1 || record->finallyOffset != -1);
}

bool InterpRunning() { return g_current != nullptr; }

// Walks the states outwards for a frame with a try record that has a handler;
// pops the target state's frames down to it and points its pc at the handler.
// The record of a frame that takes a throw: the first one that still guards
// with a handler. Records whose handler a throw already entered are passed
// over, so that a catch block's own throw goes to the enclosing try. Null when
// the frame has no such record or its first live record has no handler.
VMTryRecord* GuardingRecord(const VMFrame* frame) {
  for (VMTryRecord* r = frame->tryHead; r != nullptr; r = r->next) {
    if (r->spent && !HasHandler(r)) continue;
    return HasHandler(r) ? r : nullptr;
  }
  return nullptr;
}

bool OnlySpentRecords(const VMFrame* frame) {
  for (const VMTryRecord* r = frame->tryHead; r != nullptr; r = r->next) {
    if (!(r->spent && !HasHandler(r))) return false;
  }
  return true;
}

bool UnwindToHandler() {
  VMExecState* target = nullptr;
  int32_t targetDepth = 0;
  for (VMExecState* s = g_current; s != nullptr && target == nullptr; s = s->caller) {
    int32_t depth = s->depth;
    for (VMFrame* f = s->frame; f != nullptr; f = VM_CallerFrame(f), --depth) {
      CheckMarker(f);
      if (f->tryHead != nullptr && !OnlySpentRecords(f)) {
        if (GuardingRecord(f) != nullptr) {
          target = s;
          targetDepth = depth;
        }
        break;  // a record without handler sends the walk to the next state
      }
      if (depth == 0) break;
    }
  }
  if (target == nullptr) return false;

  for (VMExecState* s = g_current; s != target; s = s->caller) s->throwInProgress = true;
  if (target != g_current) JS_SetExceptionInFlight(true);
  // The frames left and the target frame's entries above its try's position
  // are dropped. The arguments of the call the innermost frame stopped at
  // are the routine's that is running now: its caller drops them.
  uint8_t* sp = target->sp;
  uint8_t* low = sp;
  int32_t index = StoppedKeptEntries(target, sp, &low);
  const VMBuffer* buffer = target->code != nullptr ? target->code->bytecode : nullptr;
  while (target->depth > targetDepth) {
    auto* frame = reinterpret_cast<uint8_t*>(target->frame);
    ReleaseDroppedEntries(buffer, index, low, frame, frame);
    index = target->frame->callerIndex - 1;
    buffer = target->frame->code != nullptr ? target->frame->code->bytecode : nullptr;
    low = sp = VM_PopFrame(sp, target);
  }
  target->sp = sp;
  VMFrame* frame = target->frame;
  VMTryRecord* record = GuardingRecord(frame);
  ReleaseDroppedEntries(buffer, index, low, target->AtPos(record->resumePos), reinterpret_cast<uint8_t*>(frame));
  // Spent records inside the one that takes the throw are left with it.
  while (frame->tryHead != record) {
    VMTryRecord* spent = frame->tryHead;
    frame->tryHead = spent->next;
    Error_LeaveTry();
    VM_DropTryRecord(spent);
  }
  int32_t handler = 0;
  if (record->catchOffset != -1) {
    handler = record->catchOffset;
    record->catchOffset = -1;  // a throw inside the catch goes to the finally, or outwards
  } else {
    handler = record->finallyOffset;
    record->finallyOffset = -1;
  }
  record->spent = true;
  VM_Jump(target, handler);
  target->throwInProgress = true;
  g_VMThrow.target = target;
  g_VMThrow.resumePos = record->resumePos;
  g_VMThrow.argc = record->argc;
  g_VMThrow.argsPos = record->argsPos;
  g_VMThrow.contextDepth = record->contextDepth;
  return true;
}

void ClearRestoreFlags() {}

// -1 (no handler) or the start of an instruction of the running unit.
inline bool IsHandlerOffset(const VMExecState* st, int32_t offset) {
  return offset == -1 || (static_cast<uint32_t>(offset) <= static_cast<uint32_t>(st->codeSize) && (offset & 3) == 0 &&
                          st->offsetMap[offset >> 2] >= 0);
}

[[gnu::cold, gnu::noinline]] bool RefuseHandlerOffset(VMExecState* st, int32_t offset) {
  VM_Error(st, "Try handler offset %d is not an instruction of %s", offset, st->name != nullptr ? st->name : "<unnamed>");
  return false;
}

// Only a hook whose handlers the verifier walked may make a record: a
// handler resumes with the stack shape the verifier gave it.
bool IsProvenTrySite(const VMExecState* st, int32_t catchOffset, int32_t finallyOffset) {
  if (st->buffer == nullptr) return false;
  for (const VMTrySite& site : st->buffer->trySites) {
    if (site.at == st->lastPc && site.catchOffset == catchOffset && site.finallyOffset == finallyOffset) return true;
  }
  return false;
}

// Fills a record for the hook the state is at and makes it the frame's
// innermost.
void LinkTryRecord(VMExecState* st, VMTryRecord* record, CInstance* self, CInstance* other, int32_t catchOffset,
                   int32_t finallyOffset) {
  record->next = st->frame->tryHead;
  record->self = self;
  record->other = other;
  // The hook is a built-in call: its two arguments are still on the stack
  // below the pending result, so resume just past them.
  record->resumePos = st->PosOf(st->sp + 2 * sizeof(RValue));
  record->catchOffset = catchOffset;
  record->finallyOffset = finallyOffset;
  record->argc = st->argc;
  record->argsPos = st->PosOf(st->args);
  record->contextDepth = GC_ContextDepth();
  record->spent = false;
  st->frame->tryHead = record;
}

bool PushTryRecord(CInstance* self, CInstance* other, int32_t catchOffset, int32_t finallyOffset) {
  VMExecState* st = g_current;
  if (st == nullptr || st->frame == nullptr) return false;
  if (!IsProvenTrySite(st, catchOffset, finallyOffset)) [[unlikely]] {
    Error_LeaveTry();  // the hook counted a try level that gets no record
    VM_Error(st, "The try hook at offset %d of %s was not proven by its bytecode", st->lastPc,
             st->name != nullptr ? st->name : "<unnamed>");
    return false;
  }
  if (!IsHandlerOffset(st, catchOffset)) [[unlikely]] return RefuseHandlerOffset(st, catchOffset);
  if (!IsHandlerOffset(st, finallyOffset)) [[unlikely]] return RefuseHandlerOffset(st, finallyOffset);
  VMTryRecord* record = VM_NewTryRecord();
  if (record == nullptr) return false;
  LinkTryRecord(st, record, self, other, catchOffset, finallyOffset);
  return true;
}

bool PushTryRecordQuietly(int32_t catchOffset, int32_t finallyOffset) {
  VMExecState* st = g_current;
  if (st == nullptr || st->frame == nullptr || !IsProvenTrySite(st, catchOffset, finallyOffset) ||
      !IsHandlerOffset(st, catchOffset) || !IsHandlerOffset(st, finallyOffset)) {
    return false;
  }
  VMTryRecord* record = VM_TakeSpareTryRecord();
  if (record == nullptr) return false;
  LinkTryRecord(st, record, st->self, st->other, catchOffset, finallyOffset);
  return true;
}

void PopTryRecord() {
  VMExecState* st = g_current;
  if (st == nullptr || st->frame == nullptr || st->frame->tryHead == nullptr) return;
  VMTryRecord* record = st->frame->tryHead;
  st->frame->tryHead = record->next;
  st->self = record->self;
  st->other = record->other;
  VM_DropTryRecord(record);
}

// ---------------------------------------------------------------------------
// Hooks for the neighbours
// ---------------------------------------------------------------------------

QZObjectBase* CurrentStaticStruct() {
  return g_current != nullptr && g_current->code != nullptr ? g_current->code->staticStruct : nullptr;
}

bool RunningInstanceId(int32_t* id) {
  if (g_current == nullptr || g_current->self == nullptr) return false;
  auto* object = reinterpret_cast<QZObjectBase*>(g_current->self);
  if (object->kind != kObjKindInstance) return false;
  *id = g_current->self->id;
  return true;
}

CCode* CurrentCode() { return g_current != nullptr ? g_current->code : nullptr; }


// ---------------------------------------------------------------------------
// The loops
// ---------------------------------------------------------------------------

// A native exception raised during an instruction of `st`, whose stack
// pointer before it was sp, taken by a script try block in the chain: the
// arguments of a call it left are released (no caller is left to drop them),
// then the throw goes to the block.
void TakeNativeException(VMExecState* st, uint8_t* sp, const QZVDKException& caught) {
  ReleaseStoppedCallArguments(st, sp);
  Array_ClearIndexError();
  Variable_SetNotFound(false);
  JS_Throw(&caught.value);
}

void HandOverResult(VMExecState* st, uint8_t* sp, RValue* result) {
  if (result == nullptr || st->frame == nullptr || sp >= reinterpret_cast<uint8_t*>(st->frame)) return;
  // A unit that ran off its end with a raw entry on top has no value to give.
  if (!st->returned && st->buffer != nullptr && st->buffer->endsWithRawTop) return;
  RValue_Free(result);
  *result = VM_LoadValue(sp);
  VM_StoreValue(sp, RValue_Undefined());  // moved: what the stack still holds is released with the frames
}

}  // namespace

// ===========================================================================
// Public state helpers
// ===========================================================================

bool VM_PrepareUnitForCall(CCode* code) { return PrepareUnit(code); }

uint8_t* VM_ResumeAtHandler(VMExecState* st) { return ResumeAtHandler(st); }

RValue* VM_LocalsFind(QZObjectBase* locals, int32_t slot) { return locals->FindSlot(slot); }
// A vacant member of a reused container is made here as a missing one would be.
RValue* VM_LocalsGetOrCreate(QZObjectBase* locals, int32_t slot) {
  RValue* cell = locals->GetOrCreateSlot(slot);
  if (cell != nullptr) cell->flags &= ~kMemberVacant;
  return cell;
}

void VM_EndUnit(VMExecState* st) {
  st->pc = st->codeSize;
  st->index = st->offsetMap != nullptr ? st->offsetMap[st->codeSize >> 2] : 0;
  st->aborted = true;  // marks the run as ended by an error: the loop pops every frame
}

QZObjectBase* VM_StaticStruct(CCode* code, bool named) {
  if (code == nullptr) return nullptr;
  if (code->staticStruct != nullptr) return code->staticStruct;
  if (named && Script_Get(code->index) != nullptr) {
    code->staticStruct = Script_GetStaticStruct(kFunctionIdScriptBase + code->index);
    if (code->staticStruct != nullptr) return code->staticStruct;
  }
  QZObjectBase* object = Struct_NewPrototype();
  if (named && code->name != nullptr) object->className = code->name;
  GC_AddRoot(object);
  code->staticStruct = object;
  return object;
}

void VM_ReleaseEntry(uint8_t* at, uint32_t type) {
  if (type == kVMTypeVariable) {
    RValue value = VM_LoadValue(at);
    RValue_FreeIfCounted(&value);
  } else if (type == kVMTypeString || type == kVMTypeDebugString) {
    auto* text = VM_Load<RefCountedString*>(at);
    if (text != nullptr) text->Release();
  }
}

RefCountedString* VM_NewTableString(bool debugTable, uint32_t index) {
  // The usual push: a data-file string whose shared record is made already
  // (the index of records goes whenever the table changes, so one found is
  // the entry's).
  if (!debugTable) {
    if (auto* record = const_cast<RefCountedString*>(VM_TableStringRecord(index))) return record;  // counts none
  }
  const char* const* table = debugTable ? g_debugStrings : g_strings;
  const int32_t count = debugTable ? g_debugStringCount : g_VMStringCount;
  if (table == nullptr || index >= static_cast<uint32_t>(count) || table[index] == nullptr) return nullptr;
  if (!debugTable) {
    if (g_VMStringRecords == nullptr) {
      g_VMStringRecords = static_cast<RefCountedString**>(MEM_ALLOC(sizeof(RefCountedString*) * count, true));
    }
    if (g_VMStringRecords != nullptr) {
      RefCountedString*& record = g_VMStringRecords[index];
      if (record == nullptr) {
        RefCountedString* made = InternedText(table[index]);
        if (made == nullptr) return RefCountedString::NewCopy(nullptr, 0);  // no memory: a record without text
        record = made;
        if (g_stringRecordIndex == nullptr) g_stringRecordIndex = new std::unordered_map<const RefCountedString*, uint32_t>;
        g_stringRecordIndex->emplace(made, index);  // an entry of a text met before keeps the first
      }
      return record;
    }
  }
  return RefCountedString::NewCopy(table[index], std::strlen(table[index]));
}

int64_t VM_TableRecordIndex(const RefCountedString* str) {
  if (g_stringRecordIndex == nullptr || str == nullptr) return -1;
  const auto found = g_stringRecordIndex->find(str);
  return found != g_stringRecordIndex->end() ? found->second : -1;
}

bool VM_IsTableRecord(const RefCountedString* str, uint32_t index, uint32_t generation) {
  return generation == g_stringTableGeneration && str != nullptr && VM_TableStringRecord(index) == str;
}

uint32_t VM_StringTableGeneration() { return g_stringTableGeneration; }

const char* VM_TableStringText(uint32_t index) {
  return g_strings != nullptr && index < static_cast<uint32_t>(g_VMStringCount) ? g_strings[index] : nullptr;
}

// ===========================================================================
// Entry
// ===========================================================================

namespace {
bool MethodCallNeedsLocals(CCode* code);  // below, with the validation
}  // namespace

void VM_Init() {
  VM_SetHandlerTable(&kHandlers);
  Code_SetInterpreterHook(&VM_ExecCode);
  Code_SetLocalsNeededHook(&MethodCallNeedsLocals);
  JSInterpreterHooks js;
  js.isRunning = &InterpRunning;
  js.unwindToHandler = &UnwindToHandler;
  js.clearRestoreFlags = &ClearRestoreFlags;
  js.pushTryRecord = &PushTryRecord;
  js.pushTryRecordQuietly = &PushTryRecordQuietly;
  js.popTryRecord = &PopTryRecord;
  JS_SetInterpreterHooks(js);
  VariableAccessHooks access = Variable_GetAccessHooks();
  access.currentStaticStruct = &CurrentStaticStruct;
  access.runningInstanceId = &RunningInstanceId;
  Variable_SetAccessHooks(access);
  Internal_SetCurrentCodeHook(&CurrentCode);
}

const char* VM_RunningCodeName() { return g_current != nullptr ? g_current->name : nullptr; }

uint8_t* VM_TakeStack(bool zero) { return static_cast<uint8_t*>(VMStackPool.TakeCell(zero)); }

uint8_t* VM_EnsureStack(uint8_t* sp, VMExecState* st, int32_t amount) {
  const int64_t room = sp - st->stack;
  const int64_t wanted = static_cast<int64_t>(amount) + kVMStackGuard;
  if (room >= wanted) return sp;
  if (wanted - room > kVMStackLimitBytes) {
    VM_Error(st, "Stack overflow in %s: a run may use at most %d bytes of interpreter stack",
             st->name != nullptr ? st->name : "<unnamed>", kVMStackLimitBytes);
    return nullptr;
  }
  return GrowStack(st, sp, static_cast<int32_t>(wanted - room));
}

void VM_ExecCode(CCode* code, CInstance* self, CInstance* other, RValue* result, QZObjectBase* locals,
                 int32_t argc, RValue* args, RValue* /*argumentsObject*/) {
  if (code == nullptr || code->bytecode == nullptr) return;
  if (g_VMTrace) g_pDebugConsole->Output("script = %s\n", code->name != nullptr ? code->name : "");
  if (!PrepareUnit(code)) return;
  CallDepthScope depthScope;
  if (!depthScope.Entered()) return;

  VMExecState st;
  st.stack = TakeRunStack();
  if (st.stack == nullptr) return;
  st.stackSize = kVMStackBytes;
  st.name = code->name;
  if (argc < 0) argc = 0;
  const int32_t n = std::max(argc, code->argumentCount);
  // Room for the arguments, the frame and the deepest stack the unit was
  // verified to use, and the guard.
  const int64_t blockBytes = 16 + static_cast<int64_t>(n) * 16 + static_cast<int64_t>(sizeof(VMFrame)) + 16 +
                             code->bytecode->maxStackBytes;
  if (st.Top() - blockBytes < st.stack + kVMStackGuard) {
    const int64_t shortfall = blockBytes + kVMStackGuard - kVMStackBytes;
    if (shortfall > kVMStackLimitBytes ||
        GrowStack(&st, st.Top(), static_cast<int32_t>(shortfall)) == nullptr) {
      if (shortfall > kVMStackLimitBytes) {
        VM_Error(nullptr, "Stack overflow in %s: a run may use at most %d bytes of interpreter stack",
                 code->name != nullptr ? code->name : "<unnamed>", kVMStackLimitBytes);
      }
      ReleaseStackBlock(st.stack);
      return;
    }
  }
  auto* block = reinterpret_cast<RValue*>(st.Top() - 16 - static_cast<int64_t>(n) * 16);
  if (argc > 0 && args != nullptr) std::memcpy(static_cast<void*>(block), args, sizeof(RValue) * argc);
  for (int32_t i = (args != nullptr ? argc : 0); i < n; ++i) {
    RValue undefined{};
    undefined.kind = kValueUndefined;
    block[i] = undefined;
  }

  RValue* savedArgs = g_pScriptArguments;
  const int32_t savedArgc = g_ScriptArgumentCount;
  g_pScriptArguments = block;
  g_ScriptArgumentCount = n;
  g_ArrayOwnerToken = static_cast<int64_t>(reinterpret_cast<intptr_t>(self));

  auto* frameAt = reinterpret_cast<uint8_t*>(
      (reinterpret_cast<uintptr_t>(block) - sizeof(VMFrame)) & ~static_cast<uintptr_t>(15));
  auto* frame = reinterpret_cast<VMFrame*>(frameAt);
  // Zeroed: among the rest it has no caller form, which sends the run's last
  // return from the decoded loop to the handler.
  std::memset(static_cast<void*>(frame), 0, sizeof(VMFrame));
  frame->marker = kVMFrameMarker;
  frame->callerFrameOffset = 0;
  frame->callerArgc = savedArgc;
  frame->callerArgsOffset = VM_FrameOffset(frame, block);
  frame->argsEndOffset = VM_FrameOffset(frame, block + n);

  st.frame = frame;
  st.args = block;
  st.argc = n;
  st.sp = frameAt;
  st.self = self;
  st.other = other;
  if (locals != nullptr) {
    st.locals = locals;
    st.localsBorrowed = true;
  } else if (code->localsCount > 0) {
    st.locals = VM_CreateLocals(code->localsCount);
    st.localsBorrowed = false;
    st.ownsLocals = true;
  }
  st.caller = g_current;
  if (g_current != nullptr) {
    g_current->callee = &st;
    // This run's slot areas go above those of the run it was called from.
    st.slotTop = g_current->slotTop;
    st.slotEnd = g_current->slotEnd;
  }
  g_current = &st;
  RunScope scope(&st, savedArgs, savedArgc);
  VM_LoadUnit(&st, code);
  VM_Jump(&st, code->entryOffset);

  if (g_debug.serverExists != nullptr && g_debug.serverExists()) {
    st.RunWithDebugger(result, false);
  } else {
    st.Run(result);
  }
}

// ===========================================================================
// The loops
// ===========================================================================

namespace {

// The plain loop's dispatch until the unit ends, a throw leaves this state or
// an exception escapes a handler (the caller catches it and comes back).
// Every unit was verified before it first ran: no instruction takes entries
// it was not given, and the entry and every call made room for the deepest
// stack the unit can reach, so the loop checks neither.
inline uint8_t* Dispatch(VMExecState* st, uint8_t* sp) {
  if (uint8_t* end = VM_RunThreaded(st, sp)) return end;
  sp = st->sp;
  while (st->pc < st->codeSize && !g_VMLeavePlain) {
    const uint8_t* at = st->bytecode + st->pc;
    const uint32_t word = VM_ReadWord(at);
    st->lastPc = st->pc;
    st->pc += 4 + static_cast<int32_t>(VM_InlineOperandSize(word));
    const VMHandler handler = st->dispatch[st->index++];
    st->sp = sp;
    sp = handler(word, sp, at + 4, st);
    if (st->throwInProgress) {
      if (g_VMThrow.target != st) break;
      sp = ResumeAtHandler(st);
    }
  }
  return sp;
}

}  // namespace

void VMExecState::Run(RValue* result) {
  const int32_t savedArgc = g_ScriptArgumentCount;
  uint8_t* sp = this->sp;
  for (;;) {
    try {
      sp = Dispatch(this, sp);
    } catch (const QZVDKException& caught) {
      if (!VM_InTryBlock()) throw;
      sp = this->sp;
      TakeNativeException(this, sp, caught);
      if (throwInProgress && g_VMThrow.target == this) {
        sp = ResumeAtHandler(this);
        continue;
      }
      if (!throwInProgress) continue;
    }
    this->sp = sp;
    if (throwInProgress || aborted) break;
    if (pc < codeSize) {
      // The debugger asked the plain loops to yield, but this run has no
      // debugger loop (the server went away under it): go on.
      g_VMLeavePlain = false;
      continue;
    }
    if (depth > 0) {
      // A called unit ran off its end: it returns real 0.
      sp = VM_PopFrame(sp, this);
      RValue zero{};
      zero.kind = kValueNumber;
      sp = VM_PushValue(sp, zero);
      continue;
    }
    break;
  }
  this->sp = sp;
  g_ScriptArgumentCount = savedArgc;
  if (!throwInProgress && !aborted) {
    HandOverResult(this, sp, result);
  } else {
    PopAllFrames(this);
  }
}

// Without a breakpoint or a pending step, the debugger loop runs the plain
// loop, which services the debugger at its message pump and yields when the
// debugger comes to need every instruction (a breakpoint set, a step begun);
// otherwise it runs instruction by instruction through the general handlers,
// which see patched break words and stop for steps, and goes back to the
// plain loop when neither is left.
void VMExecState::RunWithDebugger(RValue* result, bool releaseLocals) {
  const int32_t savedArgc = g_ScriptArgumentCount;
  uint8_t* sp = this->sp;
  struct DebugRun {
    DebugRun() { ++g_debugRuns; }
    ~DebugRun() { --g_debugRuns; }
  } debugRun;
  for (;;) {
    bool switched = false;
    if (!DebugLoopNeeded()) {
      g_VMLeavePlain = false;
      try {
        sp = Dispatch(this, sp);
      } catch (const QZVDKException& caught) {
        if (!VM_InTryBlock()) throw;
        sp = this->sp;
        TakeNativeException(this, sp, caught);
        if (throwInProgress && g_VMThrow.target == this) sp = ResumeAtHandler(this);
        if (!throwInProgress) continue;
      }
      switched = !throwInProgress && !aborted && pc < codeSize;
    } else {
      while (pc < codeSize) {
        if (sp < stack + kVMStackGuard) {
          uint8_t* grown = GrowStack(this, sp, kVMStackGrowth);
          if (grown == nullptr) break;
          sp = grown;
        }
        if (++g_pollCounter >= kDebugPollInstructions) {
          g_pollCounter = 0;
          if (g_debug.serverExists != nullptr && g_debug.serverExists()) ServiceDebuggerIfDue();
          if (!DebugLoopNeeded()) {
            switched = true;
            break;
          }
        }
        const uint8_t* at = bytecode + pc;
        uint32_t word = VM_ReadWord(at);
        if (g_debug.stepStopDue != nullptr && g_debug.stepStopDue(this)) word = kPauseWord;
        lastPc = pc;
        pc += 4 + static_cast<int32_t>(VM_InlineOperandSize(word));
        index = offsetMap[pc >> 2];
        g_current = this;
        this->sp = sp;
        try {
          sp = kHandlers.general[(word >> 24) & 31](word, sp, at + 4, this);
          if (sp > reinterpret_cast<uint8_t*>(frame)) {
            sp = reinterpret_cast<uint8_t*>(frame);
            VM_Error(this, "Stack underflow in %s at offset %d", name != nullptr ? name : "<unnamed>", lastPc);
            break;
          }
        } catch (const QZVDKException& caught) {
          if (!VM_InTryBlock()) throw;
          sp = this->sp;
          TakeNativeException(this, sp, caught);
        }
        if (throwInProgress) {
          if (g_VMThrow.target != this) break;
          sp = ResumeAtHandler(this);
        }
      }
    }
    this->sp = sp;
    if (throwInProgress || aborted) break;
    if (switched) continue;
    if (depth > 0) {
      sp = VM_PopFrame(sp, this);
      RValue zero{};
      zero.kind = kValueNumber;
      sp = VM_PushValue(sp, zero);
      continue;
    }
    break;
  }
  this->sp = sp;
  g_ScriptArgumentCount = savedArgc;
  if (!throwInProgress && !aborted) {
    HandOverResult(this, sp, result);
  } else {
    PopAllFrames(this);
  }
  if (releaseLocals && localsBorrowed && locals != nullptr) {
    VM_ForgetLocalCache(this);
    ReleaseLocals(locals);
    locals = nullptr;
  }
}

// ===========================================================================
// Errors
// ===========================================================================

void VM_Error(VMExecState* st, const char* format, ...) {
  char text[kErrorTextBytes];
  va_list args;
  va_start(args, format);
  String_VSnprintf(text, sizeof text, format, args);
  va_end(args);
  Error_SetPending(true);
  if (Error_IsSuppressed()) {
    if (st != nullptr) VM_EndUnit(st);
    return;
  }
  Error_ShowRuntimeErrorText(text, true, false);  // throws inside a script try block
  g_fatal(text);
  if (st != nullptr) VM_EndUnit(st);
}

bool VM_ReportUnderflow(VMExecState* st) {
  VM_Error(st, "Stack underflow in %s at offset %d", st->name != nullptr ? st->name : "<unnamed>", st->lastPc);
  return true;
}

void VM_SetFatalHook(VMFatalHook hook) { g_fatal = hook != nullptr ? hook : DefaultFatal; }

VMExecState* VM_CurrentState() { return g_current; }

bool VM_InTryBlock() {
  for (const VMExecState* s = g_current; s != nullptr; s = s->caller) {
    for (const VMFrame* f = s->frame; f != nullptr; f = VM_CallerFrame(f)) {
      CheckMarker(f);
      for (const VMTryRecord* r = f->tryHead; r != nullptr; r = r->next) {
        if (HasHandler(r)) return true;
      }
    }
  }
  return false;
}

// ===========================================================================
// Validation
// ===========================================================================

uint32_t VM_OriginalWord(const uint8_t* address, uint32_t word) {
  if (g_breakpointsSet == 0) return word;  // every call unwinding a frame asks
  for (const Breakpoint& bp : g_breakpoints) {
    if (bp.address != nullptr && reinterpret_cast<const uint8_t*>(bp.address) == address) return bp.saved;
  }
  return word;
}

namespace {

// A method call of the unit needs its locals container when a word of the
// unit can reach it, and whenever a debugger could look at the frame (its
// locals view and its watches, which may store into the container). The
// scan's answer is kept on the unit, whose bytecode never changes.
bool MethodCallNeedsLocals(CCode* code) {
  if (code->bytecode == nullptr || g_breakpointsSet > 0) return true;
  if (g_debug.serverExists != nullptr && g_debug.serverExists()) return true;
  if ((code->flags & kCodeFlagLocalsKnown) == 0) {
    code->flags |= kCodeFlagLocalsKnown | (VM_UnitReachesLocals(code->bytecode) ? kCodeFlagLocalsReached : 0);
  }
  return (code->flags & kCodeFlagLocalsReached) != 0;
}

}  // namespace

bool VM_ValidateBuffer(const VMBuffer* buffer, int32_t entryOffset, char* why, int32_t whySize) {
  const int32_t size = buffer->size;
  auto isStart = [&](int64_t offset) {
    return offset >= 0 && offset <= size && (offset & 3) == 0 && buffer->offsetMap[offset >> 2] >= 0;
  };
  if (!isStart(entryOffset)) {
    std::snprintf(why, static_cast<size_t>(whySize), "entry offset %d is not an instruction", entryOffset);
    return false;
  }
  int32_t at = 0;
  while (at < size) {
    const uint32_t word = VM_ReadWord(buffer->bytecode + at);
    const uint32_t op = VM_Opcode(word);
    // A popenv whose type byte is 0xF0 leaves its block without a jump.
    const bool leavesEarly = op == kOpPopEnv && ((word >> 16) & 0xFF) == 0xF0;
    if (IsBranchOpcode(op) && !leavesEarly) {
      const int64_t target = static_cast<int64_t>(at) + 4 * static_cast<int64_t>(VM_Offset23(word));
      if (!isStart(target)) {
        std::snprintf(why, static_cast<size_t>(whySize), "the instruction at %d jumps to %lld, outside its instructions",
                      at, static_cast<long long>(target));
        return false;
      }
      // A with-block's pushenv names its popenv, which leads back to the
      // instruction after that pushenv: the two must pair up.
      if (op == kOpPushEnv || op == kOpPopEnv) {
        const bool pairs = [&] {
          if (target == size) return false;
          const uint32_t other = VM_ReadWord(buffer->bytecode + target);
          if (op == kOpPushEnv) {
            return VM_Opcode(other) == kOpPopEnv &&
                   target + 4 * static_cast<int64_t>(VM_Offset23(other)) == static_cast<int64_t>(at) + 4;
          }
          const int64_t pushAt = target - 4;
          if (pushAt < 0 || buffer->offsetMap[pushAt >> 2] < 0) return false;
          const uint32_t push = VM_ReadWord(buffer->bytecode + pushAt);
          return VM_Opcode(push) == kOpPushEnv && pushAt + 4 * static_cast<int64_t>(VM_Offset23(push)) == at;
        }();
        if (!pairs) {
          std::snprintf(why, static_cast<size_t>(whySize), "the with-block instruction at %d has no matching partner",
                        at);
          return false;
        }
      }
    }
    at += 4 + static_cast<int32_t>(VM_OperandSize(word));
  }
  return true;
}

// ===========================================================================
// Branches and the message pump
// ===========================================================================

namespace {
inline void CountBranch(VMExecState* st, const uint8_t* sp) {
  if ((static_cast<uint32_t>(g_VMBranchCounter++) & kVMBranchPumpMask) == kVMBranchPumpMask) {
    if (g_pump != nullptr) g_pump();
    if (g_debugRuns > 0) PollFromPlainLoop();
    VM_SafePoint(st, sp);
  }
}
}  // namespace

VM_HANDLER(DoBranch) {
  (void)operand;
  CountBranch(st, sp);
  VM_Jump(st, st->lastPc + 4 * VM_Offset23(word));
  return sp;
}

VM_HANDLER(DoBranchTrue) {
  (void)operand;
  if (VM_Underflow(st, sp, 4)) return sp;
  CountBranch(st, sp);
  const int32_t value = VM_Load<int32_t>(sp);
  sp += 4;
  if (value != 0) VM_Jump(st, st->lastPc + 4 * VM_Offset23(word));
  return sp;
}

VM_HANDLER(DoBranchFalse) {
  (void)operand;
  if (VM_Underflow(st, sp, 4)) return sp;
  CountBranch(st, sp);
  const int32_t value = VM_Load<int32_t>(sp);
  sp += 4;
  if (value == 0) VM_Jump(st, st->lastPc + 4 * VM_Offset23(word));
  return sp;
}

// ===========================================================================
// popz and the break family
// ===========================================================================

VM_HANDLER(DoPopNull) {
  if (word >= 0xFF000000u) return DoBreak(word, sp, operand, st);
  if (VM_Type1(word) <= kVMTypeString && VM_Underflow(st, sp, kVMTypeWidth[VM_Type1(word)])) return sp;
  switch (VM_Type1(word)) {
    case kVMTypeVariable: {
      RValue value = VM_LoadValue(sp);
      if ((value.kind & kKindWordMask) == kValueUnset) {
        JS_ThrowReferenceError("DoPopNull : Could not find variable");
        if (st->throwInProgress) return sp;
      }
      RValue_FreeIfCounted(&value);
      return sp + 16;
    }
    case kVMTypeString:
      VM_ReleaseEntry(sp, kVMTypeString);
      return sp + 8;
    case kVMTypeDouble:
    case kVMTypeLong:
      return sp + 8;
    case kVMTypeFloat:
    case kVMTypeInt:
    case kVMTypeBool:
      return sp + 4;
    default:
      return sp;
  }
}

namespace {

// A container entry for pushaf/pushac: an array value, or a pointer value to
// the variable that holds the array.
RValue* ContainerTarget(RValue* entry) {
  if ((entry->kind & kKindWordMask) == kValuePtr && entry->ptr != nullptr) return static_cast<RValue*>(entry->ptr);
  return entry;
}

uint8_t* BreakAtBreakpoint(uint32_t word, uint8_t* sp, VMExecState* st) {
  (void)word;
  const int32_t address = st->lastPc;
  auto* instruction = reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(st->bytecode + address));
  bool due = true;
  for (int32_t i = 0; i < kVMBreakpointCount - 1; ++i) {
    Breakpoint& bp = g_breakpoints[i];
    if (bp.address != instruction) continue;
    if (bp.conditionSize > 0 && g_debug.conditionTrue != nullptr) {
      due = g_debug.conditionTrue(bp.condition, bp.conditionSize);
    }
    break;
  }
  if (due && g_debug.profilerPause != nullptr) g_debug.profilerPause(true);
  st->pc = address;
  Breakpoint_RestoreAll();
  if (due && g_debug.serverExists != nullptr && g_debug.serverExists() && g_debug.waitWhilePaused != nullptr) {
    g_debug.waitWhilePaused();
  }
  // Execute the restored instruction in place of the break.
  const uint32_t restored = VM_ReadWord(st->bytecode + address);
  if (restored == kPauseWord || restored == kBreakpointWord) {
    // A pause word dispatched in place of an instruction: nothing was patched,
    // so the real instruction is at pc and runs next.
    st->index = st->offsetMap[address >> 2];
    return sp;
  }
  st->pc = address + 4 + static_cast<int32_t>(VM_OperandSize(restored));
  st->index = st->offsetMap[st->pc >> 2];
  VMExecState* saved = g_current;
  g_current = st;
  sp = kHandlers.general[(restored >> 24) & 31](restored, sp, st->bytecode + address + 4, st);
  g_current = saved;
  if (!g_patchSuspended) Breakpoint_PatchAll();
  return sp;
}

}  // namespace

VM_HANDLER(DoBreak) {
  const int32_t sub = VM_Imm16(word);
  switch (sub) {
    case kBreakStop:
      return BreakAtBreakpoint(word, sp, st);
    case kBreakCheckIndex: {
      const int32_t index = VM_Load<int32_t>(sp);
      if (index < 0) {
        VM_Error(st, "Array index must be positive");
      } else if (index >= kVMArrayIndexLimit) {
        VM_Error(st, "Array index must be < %d", kVMArrayIndexLimit);
      }
      return sp;
    }
    case kBreakPushArrayFinal: {
      const int32_t index = VM_Load<int32_t>(sp);
      RValue container = VM_LoadValue(sp + 4);
      sp += 4 + 16;
      RValue out;
      RValue_MakeUnset(&out);
      Array_ClearIndexError();
      const bool ok = Array_IndexValue(&out, ContainerTarget(&container), reinterpret_cast<QZObjectBase*>(st->self),
                                       index, false, false);
      RValue_FreeIfCounted(&container);
      if (!ok && g_ArrayIndexError.set) {
        VM_Error(st, "Variable Index [%d] out of range [%d]", g_ArrayIndexError.index, g_ArrayIndexError.length);
      }
      return VM_PushValue(sp, out);
    }
    case kBreakPopArrayFinal: {
      const int32_t index = VM_Load<int32_t>(sp);
      RValue container = VM_LoadValue(sp + 4);
      RValue value = VM_LoadValue(sp + 20);
      sp += 4 + 16 + 16;
      if ((container.kind & kKindWordMask) != kValuePtr || container.ptr == nullptr) {
        RValue_FreeIfCounted(&container);
        RValue_FreeIfCounted(&value);
        VM_Error(st, "Array setup incorrect");
        return sp;
      }
      Array_ClearIndexError();
      GC_PushContext(reinterpret_cast<QZObjectBase*>(g_ArrayPendingStore));
      Array_SetElement(static_cast<RValue*>(container.ptr), &value, reinterpret_cast<QZObjectBase*>(st->self), index);
      GC_PopContexts(1);
      g_ArrayPendingStore = nullptr;
      RValue_FreeIfCounted(&value);
      if (g_ArrayIndexError.set) {
        VM_Error(st, "Variable Index [%d] out of range [%d]", g_ArrayIndexError.index, g_ArrayIndexError.length);
      }
      return sp;
    }
    case kBreakPushArrayContainer: {
      const int32_t index = VM_Load<int32_t>(sp);
      RValue container = VM_LoadValue(sp + 4);
      sp += 4;
      RValue* target = ContainerTarget(&container);
      if ((target->kind & kKindWordMask) != kValueArray || target->arr == nullptr) {
        VM_Error(st, "variable is not an array");
        return sp;
      }
      if (index < 0) {
        VM_Error(st, "Variable Index [%d] out of range [%d]", index, target->arr->length);
        return sp;
      }
      if (target->arr->ownerToken == 0) target->arr->ownerToken = g_ArrayOwnerToken;
      RValue out;
      RValue_MakeUnset(&out);
      Array_ClearIndexError();
      if (!Array_IndexValue(&out, target, reinterpret_cast<QZObjectBase*>(st->self), index, true, true)) {
        VM_Error(st, "Variable Index [%d] out of range [%d]", g_ArrayIndexError.index, g_ArrayIndexError.length);
        return sp;
      }
      if (target == &container) {
        // The array lived only on the stack: the element reference keeps
        // pointing into it while its holder is alive.
        RValue_FreeIfCounted(&container);
      }
      VM_StoreValue(sp, out);
      return sp;
    }
    case kBreakSetOwner:
      g_ArrayOwnerToken = VM_Load<int32_t>(sp);
      return sp + 4;
    case kBreakIsStaticOk: {
      QZObjectBase* object = VM_StaticStruct(st->code, true);
      const int32_t ok = object != nullptr && object->FindSlot(kStaticInitialisedSlot) != nullptr ? 1 : 0;
      sp -= 4;
      VM_Store<int32_t>(sp, ok);
      return sp;
    }
    case kBreakSetStatic: {
      QZObjectBase* object = VM_StaticStruct(st->code, true);
      if (object != nullptr) object->AddRealAtSlot(kStaticInitialisedSlot, 1.0);
      return sp;
    }
    case kBreakSaveArrayRef:
      g_VMSavedPendingStore = g_ArrayPendingStore;
      return sp;
    case kBreakRestoreArrayRef:
      g_ArrayPendingStore = g_VMSavedPendingStore;
      g_VMSavedPendingStore = nullptr;
      return sp;
    case kBreakIsNullish: {
      const RValue top = VM_LoadValue(sp);
      const uint32_t kind = top.kind & kKindWordMask;
      const int32_t nullish = kind == kValueUndefined || (kind == kValuePtr && top.ptr == nullptr) ? 1 : 0;
      sp -= 4;
      VM_Store<int32_t>(sp, nullish);
      return sp;
    }
    case kBreakPushRef: {
      const uint32_t reference = VM_Load<uint32_t>(operand);
      const uint32_t assetType = reference >> 24;
      const int32_t index = static_cast<int32_t>(reference & 0xFFFFFF);
      int32_t refKind = kRefObject + static_cast<int32_t>(assetType);
      if (assetType == 14) refKind = kRefInstance;
      if (assetType == 15) refKind = kRefParticleSystemInstance;
      RValue value{};
      value.i64 = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(refKind)) << 32) |
                                       static_cast<uint32_t>(index));
      value.kind = kValueRef;
      return VM_PushValue(sp, value);
    }
    default:
      VM_Error(st, "Unhandled break instruction %08x", static_cast<uint32_t>(sub));
      return sp;
  }
}

// ===========================================================================
// Switches, strings, debugger seams and breakpoints
// ===========================================================================

void VM_SetStringTable(const char* const* texts, int32_t count) {
  // The records themselves stay interned.
  if (g_VMStringRecords != nullptr) {
    MEM_FREE(g_VMStringRecords);
    g_VMStringRecords = nullptr;
  }
  delete g_stringRecordIndex;
  g_stringRecordIndex = nullptr;
  ++g_stringTableGeneration;
  g_strings = texts;
  g_VMStringCount = texts != nullptr ? count : 0;
}
void VM_SetDebugStringTable(const char* const* texts, int32_t count) {
  g_debugStrings = texts;
  g_debugStringCount = texts != nullptr ? count : 0;
}

void VM_SetTrace(bool on) {
  g_VMTrace = on;
  g_VMCallsWatched = g_VMTrace || g_VMProfiler.enter != nullptr;
  if (g_VMCallsWatched) VM_ForgetKeptCallees();
}
void VM_SetBadRefsIgnored(bool on) { g_VMBadRefsIgnored = on; }
bool VM_BadRefsIgnored() { return g_VMBadRefsIgnored; }
uint32_t VM_BranchCount() { return static_cast<uint32_t>(g_VMBranchCounter); }
void VM_SetBranchCount(uint32_t count) { g_VMBranchCounter = count; }
void VM_SetMessagePump(void (*pump)()) { g_pump = pump; }
void VM_SetDebuggerHooks(const VMDebuggerHooks& hooks) { g_debug = hooks; }
void VM_SetProfilerHooks(const VMProfilerHooks& hooks) {
  // Both or neither: a section opened must be closable.
  g_VMProfiler = hooks.enter != nullptr && hooks.leave != nullptr ? hooks : VMProfilerHooks{};
  ++g_BuiltinCallsStamp;  // call sites checked without the profiler look again
  g_VMCallsWatched = g_VMTrace || g_VMProfiler.enter != nullptr;
  if (g_VMCallsWatched) VM_ForgetKeptCallees();
}

bool Breakpoint_Set(uint32_t* address, const uint8_t* condition, int32_t conditionSize) {
  if (address == nullptr) return false;
  Breakpoint* free = nullptr;
  for (int32_t i = 0; i < kVMBreakpointCount - 1; ++i) {
    if (g_breakpoints[i].address == address) return false;
    if (g_breakpoints[i].address == nullptr && free == nullptr) free = &g_breakpoints[i];
  }
  if (free == nullptr) return false;
  free->address = address;
  free->saved = *address;
  free->condition = condition;
  free->conditionSize = condition != nullptr ? conditionSize : 0;
  if (!g_patchSuspended) *address = kBreakpointWord;
  ++g_breakpointsSet;
  // A plain loop under the debugger would run past the new break word.
  if (g_debugRuns > 0) g_VMLeavePlain = true;
  return true;
}

bool Breakpoint_Clear(uint32_t* address) {
  for (int32_t i = 0; i < kVMBreakpointCount - 1; ++i) {
    Breakpoint& bp = g_breakpoints[i];
    if (bp.address != address) continue;
    *address = bp.saved;
    bp = Breakpoint{};
    --g_breakpointsSet;
    return true;
  }
  return false;
}

void Breakpoint_RestoreAll() {
  for (Breakpoint& bp : g_breakpoints) {
    if (bp.address != nullptr) *bp.address = bp.saved;
  }
}

void Breakpoint_PatchAll() {
  for (Breakpoint& bp : g_breakpoints) {
    if (bp.address != nullptr) *bp.address = kBreakpointWord;
  }
}

void Breakpoint_ResetAll() {
  Breakpoint_RestoreAll();
  for (Breakpoint& bp : g_breakpoints) bp = Breakpoint{};
  g_breakpointsSet = 0;
}

void Breakpoint_SuspendPatching(bool suspended) { g_patchSuspended = suspended; }
