// What the interpreter's handler files share: unaligned stack access, the
// instruction fields, the handler declarations and the state helpers that the
// loop file implements. Not for use outside the interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/array.h"
#include "core/call.h"
#include "core/code.h"
#include "core/compiled_module.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/interpreter.h"
#include "core/object.h"
#include "core/rvalue.h"
#include "core/script.h"

class CCode;
class CScript;
class GCArrayThing;
class QZObjectBase;

// ---------------------------------------------------------------------------
// Stack access. Entries of 4, 8 and 16 bytes share one byte stack, so an entry
// has no alignment to rely on: every read and write goes through memcpy.
// ---------------------------------------------------------------------------

template <typename T>
inline T VM_Load(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}
template <typename T>
inline void VM_Store(uint8_t* at, const T& value) {
  std::memcpy(at, &value, sizeof(T));
}
inline RValue VM_LoadValue(const uint8_t* at) { return VM_Load<RValue>(at); }
inline void VM_StoreValue(uint8_t* at, const RValue& value) { VM_Store<RValue>(at, value); }

// Releases the references among n values at at that the stack drops: a value
// holding none (a number, most often) costs a load of its kind word only, and
// none is overwritten, since the slots end up below the stack pointer or under
// the result.
inline void VM_DropValues(uint8_t* at, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    uint8_t* slot = at + 16 * i;
    if (RValue_KindInSet(VM_Load<uint32_t>(slot + offsetof(RValue, kind)), kKindSetCounted)) {
      RValue v = VM_LoadValue(slot);
      RValue_Free(&v);
    }
  }
}
inline uint8_t* VM_PushValue(uint8_t* sp, const RValue& value) {
  sp -= sizeof(RValue);
  VM_StoreValue(sp, value);
  return sp;
}

// A call's result replaces its n arguments (the `extra` values above them are
// the caller's to release): it takes the slot of the deepest argument. The
// routines write their results a field at a time, and a whole 16-byte read
// of a value so written waits for the stores to land rather than taking it
// from them: the fields are read one by one, as they were written, and join
// in a register, so the value goes onto the stack as one store that the
// next record's whole read takes straight from it.
inline uint8_t* VM_PlaceResult(uint8_t* sp, int32_t n, int32_t extra, const RValue& result) {
  VM_DropValues(sp + 16 * extra, n);
  uint8_t* at = sp + 16 * (n + extra) - 16;
#if defined(__SSE2__)
  // Atomic reads only so that the compiler keeps them four bytes wide, as
  // the routines' stores are: it would join the two into one.
  const uint32_t flags = __atomic_load_n(&result.flags, __ATOMIC_RELAXED);
  const uint32_t kind = __atomic_load_n(&result.kind, __ATOMIC_RELAXED);
  const uint64_t high = uint64_t{kind} << 32 | flags;
  const __m128i joined = _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(result.i64));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(at), joined);
#else
  VM_StoreValue(at, result);
#endif
  return at;
}

// Kinds a read pushes bit for bit: number, undefined, int32, int64, null, bool
// and typed references hold nothing counted and have no getter to run. Tested
// as every kind set is: the unset kind and the decoded loop's missing-local
// kind fall on bits 31 and 30, outside the set, and no value holds another
// kind word above 15.
constexpr uint32_t kKindSetPlainCopy = (1u << kValueNumber) | (1u << kValueUndefined) | (1u << kValueInt32) |
                                       (1u << kValueInt64) | (1u << kValueNull) | (1u << kValueBool) |
                                       (1u << kValueRef);
static_assert((kValueUnset & 31) == 31 && (kKindSetPlainCopy >> 30) == 0, "unset and missing kinds stay outside");
inline bool VM_PlainCopy(uint32_t kind) { return RValue_KindInSet(kind, kKindSetPlainCopy); }

// The value types a pop stores (or, for .~, deletes by): every other raises
// "Pop :: Execution Engine".
inline bool VM_PopStoresType(uint32_t type) {
  switch (type) {
    case kVMTypeDouble: case kVMTypeInt: case kVMTypeLong: case kVMTypeBool: case kVMTypeVariable:
    case kVMTypeString: case kVMTypeDelete: case kVMTypeUnset:
      return true;
    default:
      return false;
  }
}

// The bitwise operators and shifts of 64-bit operands, as the operator's
// handler and the decoded loop both take them: shifts by the count's low six
// bits, a right shift arithmetic and (shr with its clear-sign bit) its sign
// bit cleared after.
enum VMBitOp : uint8_t { kVMBitAnd, kVMBitOr, kVMBitXor, kVMBitShl, kVMBitShr, kVMBitShrClearingSign };
inline uint64_t VM_Bitwise64(VMBitOp op, int64_t a, int64_t b) {
  const int count = static_cast<int>(b & 63);
  switch (op) {
    case kVMBitAnd: return static_cast<uint64_t>(a & b);
    case kVMBitOr: return static_cast<uint64_t>(a | b);
    case kVMBitXor: return static_cast<uint64_t>(a ^ b);
    case kVMBitShl: return static_cast<uint64_t>(a) << count;
    case kVMBitShr: return static_cast<uint64_t>(a >> count);
    default: return static_cast<uint64_t>(a >> count) & 0x7FFFFFFFFFFFFFFFull;
  }
}
// The result as a real: a right shift's bits read back unsigned, the rest's signed.
inline double VM_BitwiseReal(VMBitOp op, uint64_t bits) {
  return op >= kVMBitShr ? static_cast<double>(bits) : static_cast<double>(static_cast<int64_t>(bits));
}

// ---------------------------------------------------------------------------
// Instruction fields
// ---------------------------------------------------------------------------

inline uint32_t VM_Opcode(uint32_t word) { return word >> 24; }
inline uint32_t VM_Type1(uint32_t word) { return (word >> 16) & 0xF; }
inline uint32_t VM_Type2(uint32_t word) { return (word >> 20) & 0xF; }
inline int32_t VM_Imm16(uint32_t word) { return static_cast<int16_t>(word & 0xFFFF); }
inline int32_t VM_Offset23(uint32_t word) {
  return static_cast<int32_t>(word << 9) >> 9;  // sign-extend bits 0-22
}
inline uint32_t VM_ReadWord(const uint8_t* at) { return VM_Load<uint32_t>(at); }

// Operand bytes after an instruction word: by first type when bit 30 is set
// (kept here so the loops need no call per instruction).
inline uint32_t VM_InlineOperandSize(uint32_t word) {
  // Two bits per type: 0 none, 1 four bytes, 2 eight bytes.
  constexpr uint32_t kSizes = 2u << 0 | 1u << 2 | 1u << 4 | 2u << 6 | 1u << 8 | 1u << 10 | 1u << 12 | 1u << 14;
  const uint32_t code = (kSizes >> (((word >> 16) & 0xF) * 2)) & 3u;
  return (word & 0x40000000u) != 0 ? code * 4 : 0;
}

// ---------------------------------------------------------------------------
// Handlers (the form of VMHandler)
// ---------------------------------------------------------------------------

#define VM_HANDLER(name) uint8_t* name(uint32_t word, uint8_t* sp, const uint8_t* operand, VMExecState* st)

VM_HANDLER(Push);
VM_HANDLER(DoPushLocal);
VM_HANDLER(DoPushGlobal);
VM_HANDLER(DoPushBuiltin);
VM_HANDLER(DoPushImmediate);
VM_HANDLER(Pop);
VM_HANDLER(PopLocalFast);
VM_HANDLER(DoDup);
VM_HANDLER(DoConv);
VM_HANDLER(ConvIntToValueFast);
VM_HANDLER(DoMul);
VM_HANDLER(DoDiv);
VM_HANDLER(DoRem);
VM_HANDLER(DoMod);
VM_HANDLER(DoAdd);
VM_HANDLER(DoSub);
VM_HANDLER(DoAnd);
VM_HANDLER(DoOr);
VM_HANDLER(DoXor);
VM_HANDLER(DoNeg);
VM_HANDLER(DoNot);
VM_HANDLER(DoShl);
VM_HANDLER(DoShr);
VM_HANDLER(DoSet);
VM_HANDLER(DoBranch);
VM_HANDLER(DoBranchTrue);
VM_HANDLER(DoBranchFalse);
VM_HANDLER(DoCall);
VM_HANDLER(CallBuiltinFast);
VM_HANDLER(CallScriptFast);
VM_HANDLER(DoPushEnv);
VM_HANDLER(DoPopEnv);
VM_HANDLER(DoRet);
VM_HANDLER(DoExit);
VM_HANDLER(DoPopNull);
VM_HANDLER(DoBreak);

// ---------------------------------------------------------------------------
// State helpers (interpreter.cpp)
// ---------------------------------------------------------------------------

// Moves pc (and the instruction index) to a byte offset of the running unit.
inline void VM_Jump(VMExecState* st, int32_t offset) {
  st->pc = offset;
  st->index = st->offsetMap[offset >> 2];
}
// Makes the unit of the state's fields current: bytecode, size, dispatch tables
// (a unit keeps one buffer for its lifetime, so a frame needs only the unit).
inline void VM_LoadUnit(VMExecState* st, CCode* code) {
  VMBuffer* const buffer = code->bytecode;
  st->code = code;
  st->buffer = buffer;
  st->bytecode = buffer->bytecode;
  st->codeSize = buffer->size;
  st->dispatch = buffer->dispatch;
  st->offsetMap = buffer->offsetMap;
  st->lineTable = code->lineTable;
  st->source = code->source;
  st->name = code->name;
}
// Ends the running unit at once (pc at its end, depth 0): what a suppressed
// VM error does.
void VM_EndUnit(VMExecState* st);
// The unit's static struct, made on first use; `named` gives it the unit's
// name and records it with the script of the same index.
QZObjectBase* VM_StaticStruct(CCode* code, bool named);

// The verifier (vm_verify.cpp): proves every path of the unit from the entry
// offset; records the deepest stack and the try hooks on the buffer. False with
// the reason when the unit must not run.
bool VM_VerifyBuffer(VMBuffer* buffer, int32_t entryOffset, char* why, int32_t whySize);
// The instruction word a breakpoint covers at an address, else `word`.
uint32_t VM_OriginalWord(const uint8_t* address, uint32_t word);
// Whether a word of the unit can reach the running call's locals container.
// A call of a unit that cannot, with no debugger to look, needs no container:
// the decoded loop's calls and the calls from native code make none for it.
bool VM_UnitReachesLocals(const VMBuffer* buffer);

// The plain loop over the unit's decoded form (vm_threaded.cpp): runs until the
// unit ends or a throw leaves the state, and returns the stack pointer. Null
// (the state's sp up to date) when there is no memory for the decoded form.
uint8_t* VM_RunThreaded(VMExecState* st, uint8_t* sp);
// Continues the state at the handler the pending throw chose; the new sp.
uint8_t* VM_ResumeAtHandler(VMExecState* st);

// Prepares (and the first time validates) a unit for a call; false (raised)
// when it must not run.
bool VM_PrepareUnitForCall(CCode* code);

RValue* VM_LocalsFind(QZObjectBase* locals, int32_t slot);
RValue* VM_LocalsGetOrCreate(QZObjectBase* locals, int32_t slot);

// A locals cache key: the slot shifted up by the line bits with the entry's
// line below them, rotated so that the line lands on the entry's byte offset
// in the cache (bits 4-8): an entry is found with one mask and no scaling.
// Any line is correct, since a key names one slot and an entry is only taken
// for its own key; locals that share a line evict each other. -1 marks
// an empty entry and is never a key.
constexpr int32_t kLocalCacheLineBits = 5;
static_assert(VMExecState::kLocalCacheSize == 1 << kLocalCacheLineBits, "one line per cache entry");
static_assert(sizeof(VMExecState::LocalCacheEntry) == 16, "the rotation puts the line at 16-byte steps");
constexpr uint32_t kLocalKeyRotation = 4;
constexpr uint32_t kLocalKeyOffsetMask = (VMExecState::kLocalCacheSize - 1) << kLocalKeyRotation;
inline int32_t VM_LocalKey(int32_t slot, uint32_t line) {
  uint32_t key = static_cast<uint32_t>(slot) << kLocalCacheLineBits | (line & (VMExecState::kLocalCacheSize - 1));
  if (key == 0xFFFFFFFFu) key = 0xFFFFFFFEu;  // the last slot takes line 30
  return static_cast<int32_t>(key << kLocalKeyRotation | key >> (32 - kLocalKeyRotation));
}
// The slot a key names, and the byte offset of its entry in the cache.
inline int32_t VM_LocalKeySlot(int32_t key) {
  const auto k = static_cast<uint32_t>(key);
  return static_cast<int32_t>((k >> kLocalKeyRotation | k << (32 - kLocalKeyRotation)) >> kLocalCacheLineBits);
}
inline uint32_t VM_LocalKeyOffset(int32_t key) { return static_cast<uint32_t>(key) & kLocalKeyOffsetMask; }
inline VMExecState::LocalCacheEntry& VM_LocalEntry(VMExecState* st, int32_t key) {
  return *reinterpret_cast<VMExecState::LocalCacheEntry*>(reinterpret_cast<uint8_t*>(st->localCache) +
                                                          VM_LocalKeyOffset(key));
}
inline RValue* VM_LocalCellAt(VMExecState* st, int32_t key, bool create) {
  if (st->locals == nullptr) return nullptr;
  if (st->localCacheOwner != st->locals) {
    for (auto& entry : st->localCache) entry = VMExecState::LocalCacheEntry{};
    st->localCacheOwner = st->locals;
  }
  VMExecState::LocalCacheEntry& entry = VM_LocalEntry(st, key);
  if (entry.slot == key) {
    if (create) entry.cell->flags &= ~kMemberVacant;  // as the lookup would (VM_LocalsGetOrCreate)
    return entry.cell;
  }
  const int32_t slot = VM_LocalKeySlot(key);
  RValue* cell = create ? VM_LocalsGetOrCreate(st->locals, slot) : VM_LocalsFind(st->locals, slot);
  if (cell != nullptr) {
    entry.slot = key;
    entry.cell = cell;
  }
  return cell;
}
// The cell of a local (created when asked and missing), through the state's
// cache; null when the state has no locals container or the local is missing.
inline RValue* VM_LocalCell(VMExecState* st, int32_t slot, bool create) {
  return VM_LocalCellAt(st, VM_LocalKey(slot, static_cast<uint32_t>(slot)), create);
}
inline void VM_ForgetLocalCache(VMExecState* st) {
  st->localCacheOwner = nullptr;
  for (VMExecState::LocalCellSet& set : st->localCellSets) set.owner = nullptr;
}

// Malformed bytecode that would read entries it never pushed: reports the VM
// error and answers true. Handlers check before they read their operands.
bool VM_ReportUnderflow(VMExecState* st);
inline bool VM_Underflow(VMExecState* st, const uint8_t* sp, int32_t bytes) {
  if (sp + bytes <= reinterpret_cast<const uint8_t*>(st->frame)) return false;
  return VM_ReportUnderflow(st);
}

// The stack the verifier proved before instruction `index` of `buffer`
// (VMBuffer::shapeAt), else null.
const uint8_t* VM_ShapeAt(const VMBuffer* buffer, int32_t index);
// Hands `visit` the address of each 16-byte value among the entries of
// [low, top), read by `shape` from top (the frame) down. False, visiting
// none, when the shape does not describe exactly those bytes (a with-block
// frame among them, an instruction stopped part way).
template <typename Visit>
bool VM_ForEachShapeValue(const uint8_t* shape, uint8_t* low, uint8_t* top, Visit&& visit) {
  if (shape == nullptr || low > top) return false;
  const int64_t bytes = top - low;
  int64_t used = 0;
  int32_t entries = 0;
  for (; entries < shape[0] && used < bytes; ++entries) {
    if (shape[1 + entries] == 0) return false;
    used += shape[1 + entries];
  }
  if (used != bytes) return false;
  used = 0;
  for (int32_t i = 0; i < entries; ++i) {
    used += shape[1 + i];
    if (shape[1 + i] == 16) visit(top - used);
  }
  return true;
}
// Calls `add` with every object the state's frames hold (self, other, locals
// containers, arguments and the value entries of each frame's stack, found
// through the shapes the verifier recorded), the state stopped at a branch
// (st->lastPc) with stack pointer sp. False, part way, when some stack is not
// known exactly (a with-block frame on it, a pending array store): the values
// it gave are then not all there are (vm_roots.cpp).
bool VM_ForEachRoot(const VMExecState* st, const uint8_t* sp, void (*add)(QZObjectBase* root, void* user),
                    void* user);
// The collector's safe point, at every branch that drains the messages: once
// enough objects were made since the last, a collector step runs with the
// state's values as roots, where that is safe.
void VM_SafePoint(VMExecState* st, const uint8_t* sp);

// Releases a 16-byte value entry or an 8-byte string entry by type.
void VM_ReleaseEntry(uint8_t* at, uint32_t type);
// Releases the counted values of an argument block from `from` to `end`,
// leaving undefined in their places (a return's release of its arguments).
void VM_ReleaseArguments(uint8_t* from, uint8_t* end);
// Releases the values a ret or exit (the state's last instruction) leaves on
// its frame's stack below sp, by the shape the verifier recorded there.
void VM_ReleaseEntriesLeftAtReturn(VMExecState* st, uint8_t* sp);

// Stack use of the calls file (vm_control.cpp).
uint8_t* VM_CallScript(CScript* script, int32_t argc, uint8_t* args, VMExecState* st, QZObjectBase* locals);
// Frees the try records of a frame (each one leaves a script try level).
void VM_FreeTryRecords(VMFrame* frame);
// A try block's record (its fields for the hook to fill), and its return once
// the block is done with it.
VMTryRecord* VM_NewTryRecord();
// A record from the spare ones, or null when none is left (nothing allocated).
VMTryRecord* VM_TakeSpareTryRecord();
void VM_DropTryRecord(VMTryRecord* record);
// What a return does beyond restoring the caller: reports a damaged frame
// marker (and ends the process), releases the callee's own locals container
// and frees the frame's try records.
[[noreturn]] void VM_FrameCorrupt(const VMFrame* frame);
void VM_ReleaseCalleeLocals(VMExecState* st);

// The kind of the decoded loop's cell for a local not looked up yet.
constexpr uint32_t kVMMissingLocalKind = 0xFFFFFE;

// A locals container that a decoded form keeps for its calls, with that
// form's cells of its members (vm_locals.cpp). A call of the form takes a
// spare one instead of making a container, and its return gives it back:
// every member is left unset and vacant (kMemberVacant), which reads exactly
// as absent, so the cells stay good from one call to the next and no member
// is made again. A spare holds nothing. It stays known to the collector
// (`registered`) until the next collection step begins, so that a call soon
// after takes it without a word to the collector.
struct VMLocalsRecord {
  QZObjectBase* container;
  VMLocalsRecord* caller;  // the state's record when this one was taken
  uint64_t form;           // the id of the form whose spares it goes back to
  int32_t cellCount;
  bool registered;
  RValue* cells[1];        // cellCount cells, by the form's local numbers
};
struct VMLocalsPool {
  VMLocalsRecord** spares = nullptr;
  int32_t count = 0;
  int32_t capacity = 0;
  VMLocalsPool* nextKnown = nullptr;  // the list of pools with registered spares
  bool known = false;                 // on that list
};
// Spares kept over all pools.
extern int32_t g_VMSpareLocals;
// The last spare of the pool when it is still registered: nothing to do but
// take it. Else null.
[[gnu::always_inline]] inline VMLocalsRecord* VM_TakeKnownLocals(VMLocalsPool* pool) {
  if (pool->count == 0) return nullptr;
  VMLocalsRecord* record = pool->spares[pool->count - 1];
  if (!record->registered) return nullptr;
  --pool->count;
  --g_VMSpareLocals;
  return record;
}
// Spares kept over all forms at most: a deep recursion keeps one per level,
// and this bounds what every form together holds on to.
constexpr int32_t kVMMaxSpareLocals = 4096;
// Out of line: vacates every member of the container's map.
void VM_VacateMembers(QZObjectBase* container);
// Leaves a member unset and vacant, releasing what it held (a pointer only
// when it owns its object, which the release checks).
[[gnu::always_inline]] inline void VM_VacateLocal(RValue* member) {
  if (RValue_KindInSet(member->kind, kKindSetCounted | (1u << kValuePtr))) RValue_Free(member);
  member->i64 = 0;
  member->flags = kMemberAttrOrdinary | kMemberVacant;
  member->kind = kValueUnset;
}
// Vacates every member of a record's container and clears its outer link.
// Most often every member is one the form's records looked up: then only
// those cells are walked (each names a member of its own), else the map too.
[[gnu::always_inline]] inline void VM_VacateRecord(VMLocalsRecord* record) {
  QZObjectBase* container = record->container;
  container->outerLink = nullptr;
  int32_t vacated = 0;
  for (int32_t i = 0; i < record->cellCount; ++i) {
    RValue* member = record->cells[i];
    if (member->kind == kVMMissingLocalKind) continue;
    VM_VacateLocal(member);
    ++vacated;
  }
  const MemberMap* members = container->members;
  if (members != nullptr && members->Count() != vacated) VM_VacateMembers(container);
}
// Puts a vacated record on its pool's spares (which has room).
[[gnu::always_inline]] inline void VM_KeepSpare(VMLocalsPool* pool, VMLocalsRecord* record) {
  record->caller = nullptr;
  pool->spares[pool->count++] = record;
  ++g_VMSpareLocals;
}
// The usual give-back, done inline by the decoded return: the pool is on the
// list of pools with registered spares, so no collection step is under way
// (each begins by taking every pool off that list, and none goes on it during
// a step); it has room; the container is in no remembered set and has no
// weak references. False, having done nothing, in every other case.
[[gnu::always_inline]] inline bool VM_GiveBackKnownLocals(VMLocalsPool* pool, VMLocalsRecord* record) {
  QZObjectBase* container = record->container;
  if (pool == nullptr || !pool->known || pool->count == pool->capacity || g_VMSpareLocals >= kVMMaxSpareLocals ||
      (container->flags & (kObjFlagRemembered | kObjFlagRememberedYounger)) != 0 || container->weakRefCount != 0) {
    return false;
  }
  VM_VacateRecord(record);
  // A scan the marking queued it for finds it holding nothing.
  container->flags = (container->flags & kObjFlagQueued) | kObjFlagExtensible;
  VM_KeepSpare(pool, record);
  return true;
}
// A spare record of the pool, registered with the collector, else a new one
// whose container has room for `hint` members and whose cells are all
// `missing`; null when memory runs out (the caller makes a plain container).
VMLocalsRecord* VM_TakeLocals(VMLocalsPool* pool, uint64_t form, int32_t cellCount, int32_t hint, RValue* missing);
// The pool of the decoded form numbered `form` of `code`, if it is still that
// unit's form; else null.
VMLocalsPool* VM_LocalsPoolOf(const CCode* code, uint64_t form);
// Gives the running frame's record back to its form's spares (the running
// unit's form, if it is still the one numbered in the record); else releases
// the container as a return does.
void VM_GiveBackLocals(VMExecState* st, VMLocalsRecord* record);
// The same into `pool`, the pool of the record's form (null: released).
void VM_GiveBackLocalsTo(VMLocalsPool* pool, VMLocalsRecord* record);
// Deletes a form's spares.
void VM_FreeLocalsPool(VMLocalsPool* pool);

// The installed profiler seams (VM_SetProfilerHooks).
extern VMProfilerHooks g_VMProfiler;

// ---------------------------------------------------------------------------
// Slot areas (vm_slots.cpp)
// ---------------------------------------------------------------------------

// What a state's (and a frame's) `locals` holds while the unit's locals are in
// its slot area: an address that is no container and is never read as one.
inline QZObjectBase* VM_SlotLocals() {
  alignas(QZObjectBase) static char tag;
  return reinterpret_cast<QZObjectBase*>(&tag);
}

// The locals of a decoded call kept apart from any container: a value for
// each local of the form whose numbers they follow, and the cells the records
// read them through, on the thread's slot stack. A call of a form whose locals
// nothing outside its own records can reach needs no container until
// something else looks (a handler, the debugger, a return taken by the
// handlers): the values then move into a container, and the area stays empty
// until its frame returns. The records store only plain numbers and structs
// into cells, so an area holds nothing counted and its return releases
// nothing; the collector finds its structs as roots (VM_ForEachRoot). An area
// names its form, and a form is freed only once every area has moved out
// (VM_FreeThreaded), so the form is there to say which member each value is.
//
// The cells come first, so that a return finds its caller's without reading
// how many there are, and the values after them; the count is the form's
// (VM_FormLocalCount). Every byte of an area is another on the way down a deep
// recursion and back.
constexpr int64_t VM_SlotCellBytes(int32_t n) { return (static_cast<int64_t>(n) * 8 + 15) & ~int64_t{15}; }
int32_t VM_FormLocalCount(const VMThreadedCode* form);
struct alignas(16) VMSlotArea {
  VMSlotArea* prev;            // the state's area before this one, or null
  const VMThreadedCode* form;  // whose numbering the cells follow
  RValue** Cells() { return reinterpret_cast<RValue**>(this + 1); }
  // The values of the area, which has n cells.
  RValue* Values(int32_t n) {
    return reinterpret_cast<RValue*>(reinterpret_cast<uint8_t*>(this + 1) + VM_SlotCellBytes(n));
  }
  const RValue* Values(int32_t n) const { return const_cast<VMSlotArea*>(this)->Values(n); }
  int32_t Count() const { return VM_FormLocalCount(form); }  // 0 once the form is forgotten
};
static_assert(sizeof(VMSlotArea) == 16, "the values start 16-byte aligned");
// The thread's slot stack, which the areas of every state of its chain share:
// a state's areas start where those of the state it was called from end
// (VMExecState::slotTop). Reserved at the first slot call.
struct VMSlotStack {
  uint8_t* base;
  uint8_t* end;
};
extern constinit thread_local VMSlotStack g_VMSlots;
constexpr int32_t kVMSlotStackBytes = 1 << 20;
// Gives a state without room its first: the thread's stack, reserved now if
// it was not. False when there is no memory for it or no room left.
bool VM_SlotRoom(VMExecState* st, int64_t bytes);

// The bytes of an area of n cells: whole 16-byte steps, so that every area
// (and its values) stays aligned.
constexpr int64_t VM_SlotAreaBytes(int32_t n) {
  return static_cast<int64_t>(sizeof(VMSlotArea)) + VM_SlotCellBytes(n) + static_cast<int64_t>(n) * 16;
}
// True when the state's slot stack has room for an area of `bytes`
// (VM_SlotAreaBytes): the room may have just been given.
[[gnu::always_inline]] inline bool VM_HasSlotRoom(VMExecState* st, int64_t bytes) {
  return st->slotEnd - st->slotTop >= bytes || VM_SlotRoom(st, bytes);
}
// A new innermost area of the state for a call of `form`, with n cells in
// `bytes` (VM_SlotAreaBytes), every value unset (only a kind is ever read
// before a store), where VM_HasSlotRoom found room: its cells.
[[gnu::always_inline]] inline RValue** VM_PushSlotArea(VMExecState* st, const VMThreadedCode* form, int32_t n,
                                                       int64_t bytes) {
  uint8_t* const at = st->slotTop;
  st->slotTop = at + bytes;
  auto* area = reinterpret_cast<VMSlotArea*>(at);
  area->prev = st->slotArea;
  area->form = form;
  RValue** const cells = area->Cells();
  RValue* const values = area->Values(n);
  const auto unset = [cells, values](int32_t i) {
    values[i].kind = kValueUnset;
    cells[i] = &values[i];
  };
  // Most scripts have a few locals: those are set in one straight run.
  switch (n) {
    case 4: unset(3); [[fallthrough]];
    case 3: unset(2); [[fallthrough]];
    case 2: unset(1); [[fallthrough]];
    case 1: unset(0); break;
    default:
      for (int32_t i = 0; i < n; ++i) unset(i);
      break;
  }
  st->slotArea = area;
  return cells;
}
// Gives back the state's innermost area (its frame returns).
[[gnu::always_inline]] inline void VM_PopSlotArea(VMExecState* st) {
  VMSlotArea* area = st->slotArea;
  st->slotArea = area->prev;
  st->slotTop = reinterpret_cast<uint8_t*>(area);
}
// The container slot of each local number of a decoded form (vm_threaded.cpp).
const int32_t* VM_FormLocalSlots(const VMThreadedCode* form);
// Moves an area's values into `container` (members made as a store makes
// them; a form's record, when given, takes the new cells by local number)
// and empties the area. A null container (no memory) drops them.
void VM_MoveSlotsInto(VMSlotArea* area, QZObjectBase* container, VMLocalsRecord* record);
// The same into a new container, which it answers (null: none could be made).
QZObjectBase* VM_SlotsToContainer(VMSlotArea* area);
// Gives the running unit, whose locals are in the state's innermost area, a
// new container for them.
void VM_ContainRunningSlots(VMExecState* st);
// Gives every frame of the state whose locals are in a slot area a container
// instead: what the handlers, the debugger and anything else outside the
// decoded records read locals through.
void VM_MaterializeSlots(VMExecState* st);
// Unnames `form` in every area of the running chain (each already moved out)
// before the form is freed: such an area counts no cells until its frame
// returns.
void VM_ForgetSlotForm(const VMThreadedCode* form);

// Makes the record of an in-state script call just below the argument block
// (argc values at `block`; the call's result goes to argsEnd), then makes
// the callee's unit current at its entry with `locals` as its container. The
// caller resumes at callerPc. The caller has made room on the stack and
// entered the call depth; callerIndex is the instruction index at callerPc and
// the callee's unit was prepared (its entry index is known). The new stack
// pointer (the frame).
//
// kUnitFields false leaves the unit's derived fields (buffer, bytecode, size,
// tables, line table, source, name) and the position (pc, index) as they
// were, st->code excepted: the decoded loop's own calls and returns,
// which bring them up to date (VM_LoadUnit(st, st->code), the record's pc)
// before anything else reads them. Its calls pad no missing arguments, so
// the block is the arguments as given and argsEnd is taken from its end.
template <bool kUnitFields = true>
[[gnu::always_inline]] inline uint8_t* VM_PushCallFrame(VMExecState* st, CCode* code, uint8_t* block, int32_t argc,
                                                        const uint8_t* argsEnd, int32_t callerPc, int32_t callerIndex,
                                                        QZObjectBase* locals, bool localsBorrowed,
                                                        VMThreadedCode* callerThreaded = nullptr,
                                                        uint32_t calleeFlags = 0) {
  auto* frameAt = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(block) - sizeof(VMFrame)) &
                                            ~static_cast<uintptr_t>(15));
  auto* frame = reinterpret_cast<VMFrame*>(frameAt);
  // The caller's fields are read before the frame is written: the compiler
  // cannot tell the frame's stores from the state's fields and would read
  // them again after each.
  const int32_t callerFrameOffset = VM_FrameOffset(frame, st->frame);
  const int32_t callerArgsOffset = VM_FrameOffset(frame, st->args);
  const int32_t callerArgc = st->argc;
  uint32_t flags = (st->localsBorrowed ? kVMFrameCallerLocalsBorrowed : 0u) | calleeFlags;
  QZObjectBase* const callerLocals = st->locals;
  CInstance* const self = st->self;
  CInstance* const other = st->other;
  CCode* const callerCode = st->code;
  if constexpr (kUnitFields) {
    VMBuffer* const callerBuffer = st->buffer;
    callerThreaded = callerBuffer != nullptr ? callerBuffer->threaded : nullptr;
    // The decoded loop makes its own calls only while no profiler is installed.
    if (g_VMProfiler.enter != nullptr && g_VMProfiler.enter(kVMProfileCode, code->index)) flags |= kVMFrameProfiled;
  }
  frame->marker = kVMFrameMarker;
  frame->callerPc = callerPc;
  frame->callerIndex = callerIndex;
  frame->callerArgc = callerArgc;
  frame->callerFrameOffset = callerFrameOffset;
  frame->callerArgsOffset = callerArgsOffset;
  if constexpr (!kUnitFields) argsEnd = block + static_cast<ptrdiff_t>(argc) * sizeof(RValue);
  frame->argsEndOffset = VM_FrameOffset(frame, argsEnd);
  frame->flags = flags;
  frame->locals = callerLocals;
  frame->self = self;
  frame->other = other;
  frame->code = callerCode;
  frame->callerThreaded = callerThreaded;
  frame->tryHead = nullptr;
  st->args = reinterpret_cast<RValue*>(block);
  st->argc = argc;
  g_pScriptArguments = reinterpret_cast<RValue*>(block);
  g_ScriptArgumentCount = argc;
  if constexpr (kUnitFields) {
    VM_LoadUnit(st, code);
  } else {
    st->code = code;
  }
  // The decoded loop keeps the position in its own registers and writes it
  // back whenever anything else may read it.
  if constexpr (kUnitFields) {
    st->pc = code->entryOffset;
    st->index = code->bytecode->entryIndex;
  }
  st->frame = frame;
  g_ArrayOwnerToken = static_cast<int64_t>(reinterpret_cast<intptr_t>(self));
  st->locals = locals;
  st->localsBorrowed = localsBorrowed;
  ++st->depth;
  return frameAt;
}

// Pops the innermost in-state frame: releases the callee's arguments (and its
// locals container and try records), restores the caller's unit, position,
// arguments and locals, and leaves the call depth. The stack pointer where
// the call's result goes.
//
// kUnitFields false is the decoded loop's return, which it takes only for a
// frame without try blocks; `poolOf` answers the running form's pool for the
// id of a form (null when the running form is another), so that a container
// the form keeps goes back to it without finding the form.
template <bool kUnitFields = true, typename PoolOf = std::nullptr_t>
[[gnu::always_inline]] inline uint8_t* VM_PopFrame(uint8_t* sp, VMExecState* st, PoolOf poolOf = nullptr) {
  (void)sp;
  VMFrame* frame = st->frame;
  if (frame->marker != kVMFrameMarker) VM_FrameCorrupt(frame);
  const uint32_t flags = frame->flags;
  if ((flags & kVMFrameProfiled) != 0 && g_VMProfiler.leave != nullptr) [[unlikely]] g_VMProfiler.leave();
  --st->depth;
  --g_CallDepth;  // every in-state frame entered a level when it was made
  // Each cache stays good when it still holds the caller's container (a
  // callee without locals); a callee's container may be freed, here or
  // later, and its address come back for another one.
  QZObjectBase* const callerLocals = frame->locals;
  // A callee without a container of its own (none, or its slot area) frees
  // none here: every cache still names a container that outlives the return
  // (the nested returns forgot those of their callees).
  QZObjectBase* const calleeLocals = st->locals;
  if (kUnitFields || (calleeLocals != nullptr && calleeLocals != VM_SlotLocals())) [[unlikely]] {
    if (st->localCacheOwner != callerLocals) st->localCacheOwner = nullptr;
    for (VMExecState::LocalCellSet& set : st->localCellSets) {
      if (set.owner != callerLocals) set.owner = nullptr;
    }
  }
  if ((flags & kVMFrameOwnsSlots) != 0) VM_PopSlotArea(st);
  // The decoded loop's returns leave frames with try blocks to the handler.
  if ((!st->localsBorrowed && st->locals != nullptr) || (kUnitFields && frame->tryHead != nullptr)) [[unlikely]] {
    if constexpr (!kUnitFields) {
      VMLocalsRecord* record = st->localsRecord;
      if (record != nullptr && record->container == st->locals) {
        st->localsRecord = record->caller;
        VMLocalsPool* const pool = poolOf(record->form);
        if (!VM_GiveBackKnownLocals(pool, record)) VM_GiveBackLocalsTo(pool, record);
      } else {
        VM_ReleaseCalleeLocals(st);
      }
    } else {
      (void)poolOf;
      VM_ReleaseCalleeLocals(st);
    }
  }
  auto* const args = reinterpret_cast<uint8_t*>(st->args);
  // Read once: the stores below may alias the state for all the compiler knows.
  const int32_t argc = st->argc;
  // Only the kinds are read here: most arguments are plain numbers, which
  // need nothing, and the release of the first that needs it (and of the
  // rest) is out of line, so the scan keeps the return's registers.
  // The first is tested before the loop: most calls pass one or two.
  uint8_t* const argsEnd = args + static_cast<ptrdiff_t>(argc) * sizeof(RValue);
  if (argc > 0) [[likely]] {
    if (RValue_KindInSet(VM_Load<uint32_t>(args + offsetof(RValue, kind)), kKindSetCounted)) {
      VM_ReleaseArguments(args, argsEnd);
    } else {
      for (uint8_t* arg = args + sizeof(RValue); arg < argsEnd; arg += sizeof(RValue)) {
        if (RValue_KindInSet(VM_Load<uint32_t>(arg + offsetof(RValue, kind)), kKindSetCounted)) {
          VM_ReleaseArguments(arg, argsEnd);
          break;
        }
      }
    }
  }
  // Every field is read before the state is written (see VM_PushCallFrame).
  CInstance* const self = frame->self;
  CInstance* const other = frame->other;
  CCode* const code = frame->code;
  RValue* const callerArgs = VM_CallerArgs(frame);
  const int32_t callerArgc = frame->callerArgc;
  const int32_t callerPc = frame->callerPc;
  const int32_t callerIndex = frame->callerIndex;
  uint8_t* const end = VM_ArgsEnd(frame);
  VMFrame* const callerFrame = VM_CallerFrame(frame);
  st->locals = callerLocals;
  st->self = self;
  st->other = other;
  if constexpr (kUnitFields) {
    VM_LoadUnit(st, code);
  } else {
    st->code = code;
  }
  st->localsBorrowed = (flags & kVMFrameCallerLocalsBorrowed) != 0;
  // A caller whose locals are in its area goes on in them in the decoded
  // loop; the handlers, which go on after any other return, read a container.
  if constexpr (kUnitFields) {
    if (callerLocals == VM_SlotLocals()) [[unlikely]] VM_ContainRunningSlots(st);
  }
  st->args = callerArgs;
  st->argc = callerArgc;
  g_pScriptArguments = callerArgs;
  g_ScriptArgumentCount = callerArgc;
  g_ArrayOwnerToken = static_cast<int64_t>(reinterpret_cast<intptr_t>(self));
  if constexpr (kUnitFields) {
    st->pc = callerPc;
    st->index = callerIndex;
  } else {
    (void)callerPc;
    (void)callerIndex;
  }
  st->frame = callerFrame;
  return end;
}

// Member lookups of a locals container (interpreter.cpp).
RValue* VM_LocalsFind(QZObjectBase* locals, int32_t slot);
RValue* VM_LocalsGetOrCreate(QZObjectBase* locals, int32_t slot);

// Global context that the handler files share.
extern int64_t g_VMBranchCounter;
extern bool g_VMBadRefsIgnored;
extern bool g_VMTrace;
// Tracing or a profiler is on: a script call has more to do than make its
// frame. Kept by the two setters so that the decoded call reads one flag.
extern bool g_VMCallsWatched;
// The decoded calls forget the callee forms they kept: each finds its callee
// again, through the checks that a watched call takes to the handler.
void VM_ForgetKeptCallees();
// Set when the debugger needs the per-instruction loop: the plain loops stop
// at the next instruction boundary they pass through a handler and return
// with pc before the unit's end.
extern bool g_VMLeavePlain;
extern GCArrayThing* g_VMSavedPendingStore;

// The pending throw: set by the unwinding, read by the loops.
struct VMPendingThrow {
  VMExecState* target = nullptr;
  int32_t resumePos = 0;
  int32_t argc = 0;
  int32_t argsPos = 0;
  int32_t contextDepth = 0;
};
extern VMPendingThrow g_VMThrow;

// Raised "Unable to find any instance ..." and friends may return; handlers
// then go on with an undefined value. The interpreter's text buffer size.
constexpr int kVMMessageBytes = 2048;

// Strings: the data file's table and the debugger's.
RefCountedString* VM_NewTableString(bool debugTable, uint32_t index);
// The data file's table: its entries, and the records push.s shares for
// them (interned texts, which no count holds; null until the first push).
extern int32_t g_VMStringCount;
extern RefCountedString** g_VMStringRecords;
// The shared record of the data file's table entry, without a reference of
// its own; null until a push made it (or when there is no such entry).
inline const RefCountedString* VM_TableStringRecord(uint32_t index) {
  if (g_VMStringRecords == nullptr || index >= static_cast<uint32_t>(g_VMStringCount)) return nullptr;
  return g_VMStringRecords[index];
}
// The text of the data file's table entry, or null when there is none.
const char* VM_TableStringText(uint32_t index);
// The number that changes whenever the data file's table is replaced.
uint32_t VM_StringTableGeneration();
// The entry whose shared record (VM_NewTableString) `str` is, else -1.
int64_t VM_TableRecordIndex(const RefCountedString* str);
// Whether `str` is the shared record of entry `index` of the table of
// `generation`. The table's records are never freed, so a string at that
// address is that record and has that entry's text.
bool VM_IsTableRecord(const RefCountedString* str, uint32_t index, uint32_t generation);

// What a built-in call changes for the routine's time (the current built-in,
// the call stack entry that error reports list, the collector context),
// restored also when the routine leaves by an exception.
class VMBuiltinCallScope {
 public:
  explicit VMBuiltinCallScope(BuiltinFunction* entry) : m_saved(g_pCurrentBuiltin) {
    g_pCurrentBuiltin = entry;
    CallStack_Push(&m_trace, entry != nullptr ? entry->name : "");
    m_trace.line = -1;
    // Values the routine makes are not stored into whatever container an
    // enclosing copy pushed: the null context sends them to the barrier as
    // owned by no container until the routine stores them somewhere.
    GC_PushContextInline(nullptr);
  }
  ~VMBuiltinCallScope() {
    GC_PopContextInline();
    CallStack_Pop(&m_trace);
    g_pCurrentBuiltin = m_saved;
  }
  VMBuiltinCallScope(const VMBuiltinCallScope&) = delete;
  VMBuiltinCallScope& operator=(const VMBuiltinCallScope&) = delete;

 private:
  BuiltinFunction* m_saved;
  CallStackEntry m_trace{};
};
