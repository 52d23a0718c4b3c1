// The ds handle tables: scripts never hold a ds_* container itself but a typed
// reference whose index names a slot in one of six tables (map, list, grid,
// queue, stack, priority). This module owns those tables (slot allocation,
// lookup, the census, freeing everything at game end), the lock "DsMutex", the
// shared ds precision, the collector proxy that keeps a container's values
// visible to the collector, the value-store rule every container follows, the
// nested-container marks with their cascade, and the registration of every
// ds_* built-in (DS_RegisterBuiltins).
//
// Marks and slot generations: a value stored in a list or map may carry a mark
// (bit 30: a ds_list it owns, bit 31: a ds_map it owns). Each table slot counts
// how often it was emptied; a marked value keeps that count in its flags word,
// taken when it was marked. A cascade destroys the inner container only when the
// slot still has the count the mark recorded, so a container destroyed elsewhere
// and a slot that a newer container reused are left alone.
//
// Locking: "DsMutex" (recursive) guards the ds_map table and every map
// operation, list clearing and the ds_list table while a list is created; the
// other kinds are main-thread only. Take it after "HttpMutex" and
// "SocketMutex", never before them.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/mutex.h"
#include "core/object.h"
#include "core/rvalue.h"

class Mutex;
class CDS_List;
class CDS_Map;
class CDS_Grid;
class CDS_Queue;
class CDS_Stack;
class CDS_Priority;

// ds type codes: what ds_exists takes and what a proxy records.
enum DsTypeCode : int32_t {
  kDsTypeMap = 1,
  kDsTypeList = 2,
  kDsTypeStack = 3,
  kDsTypeQueue = 4,
  kDsTypeGrid = 5,
  kDsTypePriority = 6,
};

// Nested-container marks in the high bits of a stored value's kind word.
constexpr uint32_t kDsMarkList = 0x40000000u;
constexpr uint32_t kDsMarkMap = 0x80000000u;
constexpr uint32_t kDsMarkBits = kDsMarkList | kDsMarkMap;

// Every ds lookup, comparison and sort treats numbers closer than this as equal.
constexpr double kDsPrecisionDefault = 1e-8;
extern double g_DsPrecision;

// Tables grow by this many slots: containers come and go in small numbers.
constexpr int32_t kDsTableGrowth = 16;

// "DsMutex": ready before any initialiser runs and never destroyed, as
// workers may still hold it while the process exits. Scripts take it on every
// map call, and workers rarely: the thread that takes it first (the main
// thread) skips the atomic exchanges until a worker wants it. At a fixed
// address, so that a map call reaches it without a load or a test.
union DsMutexHolder {
  Mutex lock;
  constexpr DsMutexHolder() : lock() {}
  ~DsMutexHolder() {}
};
extern constinit DsMutexHolder g_DsMutex;
inline Mutex* Ds_Mutex() { return &g_DsMutex.lock; }

// One handle table.
template <typename T>
struct DsTable {
  int32_t count = 0;              // high-water mark of handed-out slots
  int32_t capacity = 0;           // slots the table reports: grows by 16 at a time
  T** slots = nullptr;            // null for an empty slot
  uint32_t* generations = nullptr;  // times each slot was emptied
  int32_t reserved = 0;           // slots allocated (at least capacity; grows geometrically)
  int32_t firstFree = 0;          // no slot below this is empty

  // The lowest empty slot below count, else slot count (growing by 16).
  int32_t AllocSlot();
  // The container at index, or null (out of range or empty).
  T* Get(int32_t index) const {
    // One unsigned comparison leaves out negative indexes too.
    return static_cast<uint32_t>(index) < static_cast<uint32_t>(count) ? slots[index] : nullptr;
  }
  // The live container a reference of refKind names, or null for any other
  // value (numbers as handles among them): the handle check reads those.
  T* Named(const RValue& v, int32_t refKind) const {
    if ((v.kind & kKindWordMask) != kValueRef || static_cast<int32_t>(static_cast<uint64_t>(v.i64) >> 32) != refKind) {
      return nullptr;
    }
    return Get(static_cast<int32_t>(v.i64));
  }
  // Empties a slot and moves its generation on.
  void Empty(int32_t index);
};

extern DsTable<CDS_Map> g_DsMaps;
extern DsTable<CDS_List> g_DsLists;
extern DsTable<CDS_Grid> g_DsGrids;
extern DsTable<CDS_Queue> g_DsQueues;
extern DsTable<CDS_Stack> g_DsStacks;
extern DsTable<CDS_Priority> g_DsPriorities;

// Slot allocation for other subsystems: the map form takes "DsMutex", the list
// form does not (its callers hold the lock or run on the main thread).
int32_t DsMap_AllocSlot();
int32_t DsList_AllocSlot();

// Table access for the debugger and loaders.
CDS_Grid** DsGrid_GetTable(int32_t* count);
CDS_Priority** DsPriority_GetTable(int32_t* count);
CDS_Queue** DsQueue_GetTable(int32_t* count);
CDS_Stack** DsStack_GetTable(int32_t* count);

// The census: number of live slots; the highest live index (-1 when none) and
// the table's count through the outputs.
int32_t DsMap_CountLive(int32_t* highest, int32_t* tableCount);
int32_t DsList_CountLive(int32_t* highest, int32_t* tableCount);
int32_t DsGrid_CountLive(int32_t* highest, int32_t* tableCount);
int32_t DsQueue_CountLive(int32_t* highest, int32_t* tableCount);
int32_t DsStack_CountLive(int32_t* highest, int32_t* tableCount);
int32_t DsPriority_CountLive(int32_t* highest, int32_t* tableCount);

// Destroys every container of every kind (maps first, so their cascades run),
// then tells the async-event owner that its map is gone. Game end and game change.
void Ds_FreeAll();
// Called at the end of Ds_FreeAll: the event layer forgets the index that
// async_load reads. Null: nothing to tell.
void Ds_SetFreeAllHook(void (*hook)());

// Destroys a map or a list by index and empties its slot (no cascade guard
// beyond the in-destruction flag). False when the slot was empty.
bool Ds_DestroyMapAt(int32_t index);
bool Ds_DestroyListAt(int32_t index);

// ---------------------------------------------------------------------------
// The collector proxy
// ---------------------------------------------------------------------------

// Stands for one container in the collector's object graph: a root while the
// container lives, so every value the container holds is marked through it.
class DS_GCProxy : public QZObjectBase {
 public:
  DS_GCProxy(int32_t typeCode, void* container);
  bool Mark(uint32_t* markBitmap, int32_t bitmapWords) override;
  void Free(bool keepMap) override;
  void ThreadFree(bool keepMap, GCDeferredRelease* deferred) override;

  int32_t typeCode;  // DsTypeCode, -1 once the container is gone
  void* container;   // the container it stands for; meaningless once typeCode is -1
};

// Arrays, structs and method values, and accessors must be seen by the collector.
bool Ds_ValueNeedsProxy(const RValue* value);
// Makes *proxy when it is null.
void Ds_EnsureProxy(DS_GCProxy** proxy, int32_t typeCode, void* container);
// Drops the container's proxy (the collector frees it later).
void Ds_ReleaseProxy(DS_GCProxy** proxy);

// The kinds whose values hold something counted or collected: any other
// value is its bits, stored and copied as they are.
constexpr uint32_t kDsHoldingKinds = kKindSetCounted | kKindSetObjectLike;

// The value-store rule: the slot's old value is released and the new one copied
// in (marks and their generation included); a value the collector must see
// makes the proxy first and the store runs with it as owner context.
void Ds_StoreHolding(RValue* slot, const RValue* value, DS_GCProxy** proxy, int32_t typeCode, void* container);
inline void Ds_Store(RValue* slot, const RValue* value, DS_GCProxy** proxy, int32_t typeCode, void* container) {
  // A value that holds nothing counted or collected, over another such value
  // (a number over a number, a reference into a fresh slot), is its bits.
  if (!RValue_KindInSet(value->kind, kDsHoldingKinds) && !RValue_KindInSet(slot->kind, kDsHoldingKinds)) [[likely]] {
    *slot = *value;
    return;
  }
  Ds_StoreHolding(slot, value, proxy, typeCode, container);
}
// The same into a slot that holds no value yet, whose memory is not read: a
// fresh entry's key and value are written once, with no load of an old kind.
inline void Ds_StoreFresh(RValue* slot, const RValue* value, DS_GCProxy** proxy, int32_t typeCode, void* container) {
  if (!RValue_KindInSet(value->kind, kDsHoldingKinds)) [[likely]] {
    *slot = *value;
    return;
  }
  *slot = RValue{};  // a number: nothing to release
  Ds_StoreHolding(slot, value, proxy, typeCode, container);
}

// A value a quiet call (BuiltinQuickRoutine) may store: one that brings no
// collector proxy along.
inline bool Ds_QuietValue(const RValue& value) {
  constexpr uint32_t kQuiet = 1u << kValueNumber | 1u << kValueString | 1u << kValueUndefined | 1u << kValueInt32 |
                              1u << kValueInt64 | 1u << kValueBool | 1u << kValueRef;
  const uint32_t kind = value.kind & kKindWordMask;
  return kind <= kValueKindLast && ((kQuiet >> kind) & 1) != 0;
}

// ---------------------------------------------------------------------------
// Marks
// ---------------------------------------------------------------------------

// Sets one mark on a stored value and records the target slot's generation.
void Ds_SetMark(RValue* value, uint32_t mark);
// Removes marks and their generation (copies handed to scripts or to a
// container that does not own the inner one).
inline void Ds_StripMarks(RValue* value) {
  if ((value->kind & kDsMarkBits) == 0) return;
  value->kind &= kKindWordMask;
  value->flags = 0;
}
// The bits of a stored value handed out (any reference it holds is the
// caller's to take), without the container marks. The test reads the stored
// kind, and an unmarked value goes over in one 16-byte move: the caller reads
// the result back whole, and a value written in two halves (or patched after
// it was written) cannot be forwarded to that read, which then waits for the
// stores to retire.
inline void Ds_CopyBitsOut(RValue* out, const RValue* stored) {
  if ((stored->kind & kDsMarkBits) == 0) [[likely]] {
    std::memcpy(static_cast<void*>(out), stored, sizeof(RValue));
    return;
  }
  RValue value = *stored;
  Ds_StripMarks(&value);
  *out = value;
}
// Undefined as a constant, so that a result is written in one 16-byte store
// (the value built in place takes two, and a stack copy besides).
inline constexpr RValue kDsUndefined{{0.0}, 0, kValueUndefined};
// A stored value handed out to a script: its bits, with a reference taken when
// it holds something counted or collected, and without the container marks.
inline void Ds_CopyOut(RValue* out, const RValue* stored) {
  if (RValue_KindInSet(stored->kind, kDsHoldingKinds)) {
    RValue_CopyConstruct(out, stored);
    Ds_StripMarks(out);
  } else {
    Ds_CopyBitsOut(out, stored);
  }
}
// The map or list that a marked value owns, when its slot still holds the
// container that was marked; else null.
CDS_Map* Ds_MarkedMap(const RValue* value);
CDS_List* Ds_MarkedList(const RValue* value);
// The cascade: destroys the container a marked value owns (when it is still
// the one that was marked and is not already being destroyed).
void Ds_DestroyNested(const RValue* value);

// ---------------------------------------------------------------------------
// Helpers for the built-ins
// ---------------------------------------------------------------------------

// A typed reference of a ds kind.
void Ds_MakeRef(RValue* result, int32_t refKind, int32_t index);
// The handle-argument check: the index, or -1 when it names no live container
// (the error was raised; the caller does nothing more).
int32_t Ds_ArgMap(RValue* args, int32_t i);
int32_t Ds_ArgList(RValue* args, int32_t i);
int32_t Ds_ArgGrid(RValue* args, int32_t i);
int32_t Ds_ArgQueue(RValue* args, int32_t i);
int32_t Ds_ArgStack(RValue* args, int32_t i);
int32_t Ds_ArgPriority(RValue* args, int32_t i);

// A bounds-safe sort of n 16-byte values: a merge sort that touches only the
// given range whatever the comparison answers. less(a, b) decides the order.
void Ds_SortValues(RValue* items, int32_t n, bool (*less)(const RValue* a, const RValue* b, void* user), void* user);

// Registration of all ds_* built-ins in their documented order.
void DS_RegisterBuiltins();

// Built-in groups, each registered by DS_RegisterBuiltins in the order above.
void DsList_RegisterBuiltins();
void DsMap_RegisterBuiltins();
void DsStack_RegisterBuiltins();
void DsQueue_RegisterBuiltins();
void DsPriority_RegisterBuiltins();
void DsGrid_RegisterBuiltins();
