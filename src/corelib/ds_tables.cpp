// The ds handle tables, "DsMutex", the collector proxy, the store rule, the
// nested-container marks and the registration of the ds_* built-ins.
#include "corelib/ds_tables.h"

#include <cstring>
#include <vector>

#include "base/mutex.h"
#include "core/arg_getters.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/memory_manager.h"
#include "core/value_convert.h"
#include "corelib/ds_grid.h"
#include "corelib/ds_list.h"
#include "corelib/ds_map.h"
#include "corelib/ds_stack_queue.h"

// Hands out, finds and empties the numbered slots behind ds_* handles, and destroys the containers
// in them. A built-in's argument goes through ArgLive to a live slot index, and Ds_MakeRef packs
// an index back into a reference. Destroying a map or list deletes the container, whose marked
// values come back through Ds_DestroyNested, and only then empties the slot. Emptying moves the
// slot's generation on, which is how marks recorded earlier stop matching. Stores of arrays,
// structs and accessors create a proxy, through which the collector reaches the container's
// values.
double g_DsPrecision = kDsPrecisionDefault;

DsTable<CDS_Map> g_DsMaps;
DsTable<CDS_List> g_DsLists;
DsTable<CDS_Grid> g_DsGrids;
DsTable<CDS_Queue> g_DsQueues;
DsTable<CDS_Stack> g_DsStacks;
DsTable<CDS_Priority> g_DsPriorities;

namespace {
// One hook at most: Ds_SetFreeAllHook replaces the earlier one, and null means no call.
void (*g_FreeAllHook)() = nullptr;
}  // namespace

constinit DsMutexHolder g_DsMutex;
// Before main, while this is the only thread.
[[maybe_unused]] const bool g_dsMutexFavoured = (g_DsMutex.lock.FavourFirstHolder(), true);

// ============================================================ tables

template <typename T>
int32_t DsTable<T>::AllocSlot() {
  // The slot is returned still null and the caller must fill it. firstFree has already moved past
  // it, so the rule that no slot below firstFree is empty holds only once that is done.
  for (int32_t i = firstFree; i < count; ++i) {
    if (slots[i] == nullptr) {
      firstFree = i + 1;
      return i;
    }
  }
  // No gap was found, so slot count is handed out. After the increment at the end, firstFree
  // equals the new count and the next search has nothing to scan.
  firstFree = count + 1;
  if (count >= capacity) {
    capacity = count + kDsTableGrowth;
    if (capacity > reserved) {
      // The reported capacity steps by 16; the storage doubles, so a program that
      // makes thousands of containers (a large JSON text) does not copy the
      // table once per sixteen of them.
      const int32_t grown = reserved * 2 > capacity ? reserved * 2 : capacity;
      // Both arrays grow together because they share one index. With count 32, capacity 32 and
      // reserved 32, capacity becomes 48 and storage 64; at count 48 capacity becomes 64 and
      // nothing is reallocated.
      slots = static_cast<T**>(MEM_REALLOC(slots, sizeof(T*) * grown, true));
      generations = static_cast<uint32_t*>(MEM_REALLOC(generations, sizeof(uint32_t) * grown, true));
      reserved = grown;
    }
  }
  return count++;
}

template <typename T>
void DsTable<T>::Empty(int32_t index) {
  slots[index] = nullptr;
  // A mark taken before this point holds the old number, so it cannot match a newer container
  // placed in the same slot.
  ++generations[index];
  // Lowering the hint makes AllocSlot fill the lowest gap first. Without it, a slot emptied below
  // firstFree would not be found again.
  if (index < firstFree) firstFree = index;
}

// The member templates are defined in this source file, so other files link against these
// instantiations. A new container kind needs its own line here.
template struct DsTable<CDS_Map>;
template struct DsTable<CDS_List>;
template struct DsTable<CDS_Grid>;
template struct DsTable<CDS_Queue>;
template struct DsTable<CDS_Stack>;
template struct DsTable<CDS_Priority>;

int32_t DsMap_AllocSlot() {
  MutexGuard guard(Ds_Mutex());
  return g_DsMaps.AllocSlot();
}

int32_t DsList_AllocSlot() { return g_DsLists.AllocSlot(); }

// The pointer is the table's own array, not a copy. An AllocSlot that grows the storage may move
// it, so fetch it again after creating containers; entries may be null.
CDS_Grid** DsGrid_GetTable(int32_t* count) {
  *count = g_DsGrids.count;
  return g_DsGrids.slots;
}
CDS_Priority** DsPriority_GetTable(int32_t* count) {
  *count = g_DsPriorities.count;
  return g_DsPriorities.slots;
}
CDS_Queue** DsQueue_GetTable(int32_t* count) {
  *count = g_DsQueues.count;
  return g_DsQueues.slots;
}
CDS_Stack** DsStack_GetTable(int32_t* count) {
  *count = g_DsStacks.count;
  return g_DsStacks.slots;
}

namespace {
// Scans the whole table, so the cost follows count, not the number of live containers. For slots
// {a, null, b, null} it returns 2, with highest 2 and tableCount 4. Either output may be null.
template <typename T>
int32_t CountLive(const DsTable<T>& table, int32_t* highest, int32_t* tableCount) {
  int32_t live = 0;
  int32_t top = -1;
  for (int32_t i = 0; i < table.count; ++i) {
    if (table.slots[i] != nullptr) {
      ++live;
      top = i;
    }
  }
  if (highest != nullptr) *highest = top;
  if (tableCount != nullptr) *tableCount = table.count;
  return live;
}
}  // namespace

int32_t DsMap_CountLive(int32_t* highest, int32_t* tableCount) {
  MutexGuard guard(Ds_Mutex());
  return CountLive(g_DsMaps, highest, tableCount);
}
int32_t DsList_CountLive(int32_t* highest, int32_t* tableCount) { return CountLive(g_DsLists, highest, tableCount); }
int32_t DsGrid_CountLive(int32_t* highest, int32_t* tableCount) { return CountLive(g_DsGrids, highest, tableCount); }
int32_t DsQueue_CountLive(int32_t* highest, int32_t* tableCount) { return CountLive(g_DsQueues, highest, tableCount); }
int32_t DsStack_CountLive(int32_t* highest, int32_t* tableCount) { return CountLive(g_DsStacks, highest, tableCount); }
int32_t DsPriority_CountLive(int32_t* highest, int32_t* tableCount) {
  return CountLive(g_DsPriorities, highest, tableCount);
}

bool Ds_DestroyMapAt(int32_t index) {
  MutexGuard guard(Ds_Mutex());
  CDS_Map* map = g_DsMaps.Get(index);
  if (map == nullptr || map->destroying) return false;
  // Set before the delete because the slot still points at the map while its contents are cleared.
  // A cycle of owners that leads back here then gets false instead of a second delete.
  map->destroying = true;
  delete map;  // clears, cascading into owned containers
  // Emptied only after the delete, so that the index cannot be handed out to a new map while the
  // old one is still being torn down.
  g_DsMaps.Empty(index);
  return true;
}

bool Ds_DestroyListAt(int32_t index) {
  CDS_List* list = g_DsLists.Get(index);
  if (list == nullptr || list->destroying) return false;
  // Guards against re-entry as in Ds_DestroyMapAt: a list that owns itself, directly or through
  // others, is deleted once.
  list->destroying = true;
  delete list;
  g_DsLists.Empty(index);
  return true;
}

namespace {
template <typename T>
void FreeTable(DsTable<T>& table) {
  for (int32_t i = 0; i < table.count; ++i) {
    if (table.slots[i] != nullptr) {
      delete table.slots[i];
      // count stays as it is; the freed indexes are reused through firstFree.
      table.Empty(i);
    }
  }
}
}  // namespace

void Ds_FreeAll() {
  // Held for the whole sweep, the hook included. Ds_DestroyMapAt takes it again, which works
  // because the mutex is recursive.
  MutexGuard guard(Ds_Mutex());
  // The count is read anew each round: a cascade may empty later slots.
  for (int32_t i = 0; i < g_DsMaps.count; ++i) Ds_DestroyMapAt(i);
  // Lists already destroyed by a map's cascade are null by now, and Ds_DestroyListAt just returns
  // false for them.
  for (int32_t i = 0; i < g_DsLists.count; ++i) Ds_DestroyListAt(i);
  FreeTable(g_DsStacks);
  FreeTable(g_DsQueues);
  FreeTable(g_DsGrids);
  FreeTable(g_DsPriorities);
  if (g_FreeAllHook != nullptr) g_FreeAllHook();
}

void Ds_SetFreeAllHook(void (*hook)()) { g_FreeAllHook = hook; }

// ============================================================ collector proxy

DS_GCProxy::DS_GCProxy(int32_t code, void* owner) : QZObjectBase(0, kValueUnset), typeCode(code), container(owner) {
  kind = kObjKindContainer;
  GC_RegisterObject(this);
  // Being a root keeps the proxy marked without anything else referring to it, until
  // Ds_ReleaseProxy removes it.
  GC_AddRoot(this);
}

bool DS_GCProxy::Mark(uint32_t* markBitmap, int32_t bitmapWords) {
  // When the base class answers false, the container is not queued and the caller gets false too.
  if (!QZObjectBase::Mark(markBitmap, bitmapWords)) return false;
  switch (typeCode) {
    case kDsTypeMap: static_cast<CDS_Map*>(container)->QueueForScan(); break;
    case kDsTypeList: static_cast<CDS_List*>(container)->QueueForScan(); break;
    case kDsTypeStack: static_cast<CDS_Stack*>(container)->QueueForScan(); break;
    case kDsTypeQueue: static_cast<CDS_Queue*>(container)->QueueForScan(); break;
    case kDsTypeGrid: static_cast<CDS_Grid*>(container)->QueueForScan(); break;
    case kDsTypePriority: static_cast<CDS_Priority*>(container)->QueueForScan(); break;
    default: break;  // the container is gone
  }
  return true;
}

void DS_GCProxy::Free(bool) {
  PreFree();
  // Members are released before the object deletes itself; nothing may touch the proxy after this
  // method returns.
  ThreadFreeMembers(nullptr, false);
  delete this;
}

void DS_GCProxy::ThreadFree(bool, GCDeferredRelease* deferred) {
  ThreadFreeMembers(deferred, false);
  delete this;
}

bool Ds_ValueNeedsProxy(const RValue* value) {
  // The mask drops the container marks, which share the kind word and would otherwise make the
  // comparisons fail.
  const uint32_t kind = value->kind & kKindWordMask;
  return kind == kValueArray || kind == kValueStruct || kind == kValueAccessor;
}

void Ds_EnsureProxy(DS_GCProxy** proxy, int32_t typeCode, void* container) {
  if (*proxy == nullptr) *proxy = new DS_GCProxy(typeCode, container);
}

void Ds_ReleaseProxy(DS_GCProxy** proxy) {
  DS_GCProxy* p = *proxy;
  if (p == nullptr) return;
  // The proxy outlives its container until the collector frees it. With code -1, a Mark that still
  // reaches it takes the default case and does not follow the dead pointer.
  p->typeCode = -1;
  p->container = nullptr;
  GC_RemoveRoot(p);
  *proxy = nullptr;
}

// Ds_Store where the value or the slot holds something counted or collected.
void Ds_StoreHolding(RValue* slot, const RValue* value, DS_GCProxy** proxy, int32_t typeCode, void* container) {
  if (Ds_ValueNeedsProxy(value)) {
    Ds_EnsureProxy(proxy, typeCode, container);
    // The proxy must exist by now, as it is the owner context for the assignment. Each push needs
    // its matching pop.
    GC_PushContext(*proxy);
    RValue_Assign(slot, value);
    GC_PopContexts(1);
    return;
  }
  RValue_Assign(slot, value);
}

// ============================================================ marks

namespace {
int32_t MarkedIndex(const RValue* value) {
  ErrorSuppressScope quiet;  // a marked value is a number or a reference by construction
  return RValue_ToInt32(value);
}
}  // namespace

void Ds_SetMark(RValue* value, uint32_t mark) {
  // Old marks are cleared first, so a value carries one mark at a time.
  value->kind = (value->kind & ~kDsMarkBits) | mark;
  const int32_t index = MarkedIndex(value);
  uint32_t generation = 0;
  if (mark == kDsMarkMap) {
    if (index >= 0 && index < g_DsMaps.count) generation = g_DsMaps.generations[index];
  } else if (index >= 0 && index < g_DsLists.count) {
    generation = g_DsLists.generations[index];
  }
  // Records the count for later comparison. A list in a slot emptied twice gets 2; once that slot
  // is emptied again its generation is 3 and Ds_MarkedList returns null. An index outside the
  // table records 0.
  value->flags = generation;
}

CDS_Map* Ds_MarkedMap(const RValue* value) {
  if ((value->kind & kDsMarkMap) == 0) return nullptr;
  const int32_t index = MarkedIndex(value);
  CDS_Map* map = g_DsMaps.Get(index);
  // Get has checked the range by this point, so the generation is read only for a valid index.
  if (map == nullptr || g_DsMaps.generations[index] != value->flags) return nullptr;
  return map;
}

CDS_List* Ds_MarkedList(const RValue* value) {
  // Requires the list bit alone: a value with both bits set is read as a map by Ds_DestroyNested.
  if ((value->kind & kDsMarkBits) != kDsMarkList) return nullptr;
  const int32_t index = MarkedIndex(value);
  CDS_List* list = g_DsLists.Get(index);
  if (list == nullptr || g_DsLists.generations[index] != value->flags) return nullptr;
  return list;
}

namespace {
// A container the cascade has still to destroy: its table, slot and the
// generation the slot had when its owner was cleared.
struct PendingDestroy {
  // True selects the map table, false the list table.
  bool map;
  int32_t index;
  uint32_t generation;
};
// Containers nested a hundred thousand deep are as easy to make as two: the
// cascade therefore never recurses. The outermost destruction takes the
// containers that destructions inside it find and destroys them one by one.
thread_local bool t_cascadeRunning = false;
thread_local std::vector<PendingDestroy> t_pendingDestroy;
}  // namespace

void Ds_DestroyNested(const RValue* value) {
  PendingDestroy next{};
  if ((value->kind & kDsMarkMap) != 0) {
    if (Ds_MarkedMap(value) == nullptr) return;
    // Index and generation are copied out because the value itself may be freed with its owner
    // before the entry is processed.
    next = {true, MarkedIndex(value), value->flags};
  } else if (Ds_MarkedList(value) != nullptr) {
    next = {false, MarkedIndex(value), value->flags};
  } else {
    return;
  }
  // Say B owns C and a cleared map owns B. The call for B runs the loop and deletes B; the call
  // for C, made during that delete, only queues C and returns, and the loop then takes it.
  if (t_cascadeRunning) {
    t_pendingDestroy.push_back(next);
    return;
  }
  // The destructor resets the flag on every way out, an exception included. A flag left true would
  // make later calls on this thread queue containers that nobody destroys.
  struct Running {
    Running() { t_cascadeRunning = true; }
    ~Running() {
      t_cascadeRunning = false;
      t_pendingDestroy.clear();
    }
  } running;
  for (;;) {
    // The slot may have been emptied since (a cycle of owners, or one owned twice).
    if (next.map) {
      if (g_DsMaps.Get(next.index) != nullptr && g_DsMaps.generations[next.index] == next.generation) {
        Ds_DestroyMapAt(next.index);
      }
    } else if (g_DsLists.Get(next.index) != nullptr && g_DsLists.generations[next.index] == next.generation) {
      Ds_DestroyListAt(next.index);
    }
    if (t_pendingDestroy.empty()) break;
    // Copied before the pop, which ends the element's life. The newest entry goes first.
    next = t_pendingDestroy.back();
    t_pendingDestroy.pop_back();
  }
}

// ============================================================ built-in helpers

void Ds_MakeRef(RValue* result, int32_t refKind, int32_t index) {
  result->kind = kValueRef;
  result->flags = 0;
  // The kind goes in the high 32 bits and the index in the low 32: kind 2 with index 5 gives
  // 0x0000000200000005. The cast to uint32_t keeps a negative index from sign-extending over the
  // kind.
  result->i64 = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(refKind)) << 32) |
                                     static_cast<uint32_t>(index));
}

namespace {
template <typename T>
int32_t ArgLive(RValue* args, int32_t i, int32_t refKind, const DsTable<T>& table) {
  // The usual argument, a live reference of the table's kind, is read here;
  // everything else (numbers as handles, wrong kinds, dead slots) takes the
  // general reading with its reports.
  if (table.Named(args[i], refKind) != nullptr) [[likely]] return static_cast<int32_t>(args[i].i64);
  const int32_t index = Arg_GetRefIndex(args, i, refKind, table.count, table.slots, false, false);
  // The index is looked up once more, so that callers receive either a live slot or -1.
  return table.Get(index) != nullptr ? index : -1;
}
}  // namespace

int32_t Ds_ArgMap(RValue* args, int32_t i) { return ArgLive(args, i, kRefDsMap, g_DsMaps); }
int32_t Ds_ArgList(RValue* args, int32_t i) { return ArgLive(args, i, kRefDsList, g_DsLists); }
int32_t Ds_ArgGrid(RValue* args, int32_t i) { return ArgLive(args, i, kRefDsGrid, g_DsGrids); }
int32_t Ds_ArgQueue(RValue* args, int32_t i) { return ArgLive(args, i, kRefDsQueue, g_DsQueues); }
int32_t Ds_ArgStack(RValue* args, int32_t i) { return ArgLive(args, i, kRefDsStack, g_DsStacks); }
int32_t Ds_ArgPriority(RValue* args, int32_t i) { return ArgLive(args, i, kRefDsPriority, g_DsPriorities); }

void Ds_SortValues(RValue* items, int32_t n, bool (*less)(const RValue* a, const RValue* b, void* user), void* user) {
  if (n < 2) return;
  // Bottom-up merge sort over raw 16-byte values: every index it reads is bounded
  // by the run limits alone, so a comparison that contradicts itself cannot walk
  // out of the array.
  std::vector<RValue> scratch(static_cast<size_t>(n));
  RValue* from = items;
  RValue* to = scratch.data();
  // Runs double in width each pass. With n = 5 the widths are 1, 2 and 4; in the last pass lo is
  // 0, mid 4 and hi 5, so the lone fifth item is merged in.
  for (int32_t width = 1; width < n; width *= 2) {
    for (int32_t lo = 0; lo < n; lo += 2 * width) {
      const int32_t mid = lo + width < n ? lo + width : n;
      const int32_t hi = lo + 2 * width < n ? lo + 2 * width : n;
      // The right run wins only when its item is strictly less, so equal items keep their order.
      // The comparison gets pointers into either buffer and must not keep them.
      int32_t a = lo, b = mid, k = lo;
      while (a < mid && b < hi) to[k++] = less(&from[b], &from[a], user) ? from[b++] : from[a++];
      while (a < mid) to[k++] = from[a++];
      while (b < hi) to[k++] = from[b++];
    }
    RValue* t = from;
    from = to;
    to = t;
  }
  // After an odd number of passes the sorted values lie in scratch, as with the three passes for n
  // = 5, and are copied back.
  if (from != items) std::memcpy(items, from, sizeof(RValue) * static_cast<size_t>(n));
}

// ============================================================ common built-ins

namespace {

void F_DsSetPrecision(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const double p = Arg_GetReal(args, 0);
  // A negative precision is taken by its size: -0.5 becomes 0.5.
  g_DsPrecision = p < 0 ? -p : p;
  result.kind = kValueUndefined;
}

template <typename T>
bool TableHas(const DsTable<T>& table, int32_t refKind, const RValue* handle) {
  int32_t index;
  if ((handle->kind & kKindWordMask) == kValueRef) {
    // A reference of another kind is simply not found, even if its index is live in this table. No
    // error is raised, unlike in ArgLive.
    if (static_cast<int32_t>(static_cast<uint64_t>(handle->i64) >> 32) != refKind) return false;
    index = static_cast<int32_t>(handle->i64 & 0xFFFFFFFF);
  } else {
    ErrorSuppressScope quiet;
    index = RValue_ToInt32(handle);
  }
  return table.Get(index) != nullptr;
}

void F_DsExists(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // Set first, so that the early return for a missing or undefined handle already answers false.
  RValue_FromBool(&result, false);
  if (argc < 2 || (args[0].kind & kKindWordMask) == kValueUndefined) return;
  MutexGuard guard(Ds_Mutex());
  bool live = false;
  switch (Arg_GetInt32(args, 1)) {
    case kDsTypeMap: live = TableHas(g_DsMaps, kRefDsMap, &args[0]); break;
    case kDsTypeList: live = TableHas(g_DsLists, kRefDsList, &args[0]); break;
    case kDsTypeStack: live = TableHas(g_DsStacks, kRefDsStack, &args[0]); break;
    case kDsTypeQueue: live = TableHas(g_DsQueues, kRefDsQueue, &args[0]); break;
    case kDsTypeGrid: live = TableHas(g_DsGrids, kRefDsGrid, &args[0]); break;
    case kDsTypePriority: live = TableHas(g_DsPriorities, kRefDsPriority, &args[0]); break;
    // An unknown type code also leaves the answer false.
    default: break;
  }
  RValue_FromBool(&result, live);
}

}  // namespace

void DS_RegisterBuiltins() {
  Function_Add("ds_set_precision", F_DsSetPrecision, 1, 1);
  Function_Add("ds_exists", F_DsExists, 2, 1);
  DsStack_RegisterBuiltins();
  DsQueue_RegisterBuiltins();
  DsList_RegisterBuiltins();
  DsMap_RegisterBuiltins();
  DsPriority_RegisterBuiltins();
  DsGrid_RegisterBuiltins();
}
