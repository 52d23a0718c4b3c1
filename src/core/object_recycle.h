// The object model's recycle lists and spare member maps, and the freeing of a
// dead recyclable object by the main-thread sweep. Internal: object.cpp owns
// the lists and hands objects and maps out of them; the collector's sweep
// (gc.cpp) frees a dead struct into them inline, since a call per object was a
// large share of freeing a million small structs. Main thread only.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/gc_internal.h"
#include "core/object.h"
#include "core/object_table.h"
#include "core/rvalue_pool.h"
#include "base/thread_check.h"

// Released objects of the recyclable kinds, most recent first, linked through
// recycleNext.
extern QZObjectBase* g_ObjectRecycle[kObjectKindCount];

// Emptied member maps of objects freed on the main thread, waiting for the
// next object's first member: freeing one map and making another were a large
// share of a full collection of small structs. Two lists: eight-cell maps, and
// the one-cell maps of objects expecting at most one member, whose cell shares
// the map's own cache line (so freeing a one-member struct reads the object,
// that line and the value). A second member moves a one-cell map to eight
// cells laid out as a map made with eight would be, so members enumerate in
// the same order either way. Each map waits linked through the value of its
// first cell (all its cells are empty, so no lookup reads it). An object takes
// from the other list when its own is empty. The collector thread frees its
// maps as before.
extern MemberMap* g_ObjectSpareMaps;
extern MemberMap* g_ObjectSpareSmallMaps;
constexpr int32_t kSmallMemberMapCells = 1;
static_assert(kSmallMemberMapCells != kKeptMemberMapCells, "Object_GiveBackMap tells the two kinds of map by size");
static_assert(MemberMap::InlineBlockBytes(kSmallMemberMapCells) <= 64, "a small map fits one cache line");
// A third list holds the two-cell maps of struct literals of two members
// (trees of {left, right}, pairs): 64 bytes with their cells, where an
// eight-cell map takes 160 in two blocks. The table keeps two inline cells in
// the order eight cells would give them, so such a map enumerates as the
// eight-cell map the literal would otherwise start with.
extern MemberMap* g_ObjectSparePairMaps;
constexpr int32_t kPairMemberMapCells = 2;
static_assert(kPairMemberMapCells != kKeptMemberMapCells && kPairMemberMapCells != kSmallMemberMapCells,
              "Object_GiveBackMap tells the kinds of map by size");
static_assert(MemberMap::InlineBlockBytes(kPairMemberMapCells) <= 64, "a pair map fits one cache line");

// A payload the main thread releases when a member goes: strings, arrays and
// owned pointers. A struct value holds no count (the collector owns its
// object), so the release would do nothing for one: the members of a tree of
// structs are freed without a call each.
inline bool Object_NeedsRelease(const RValue* value) {
  const uint32_t k = value->kind & kKindWordMask;
  return k == kValueString || k == kValueArray || RValue_OwnsPointer(value);
}

// Releases a member's value and returns its cell to the main thread's pool
// list; the caller publishes the list's count once it has returned them all.
[[gnu::always_inline]] inline void Object_ReleaseMemberCell(RValue* cell) {
  if (Object_NeedsRelease(cell)) RValue_Free(cell);
  cell->i64 = 0;
  cell->kind = kValueUndefined;
  g_RValuePoolMainFree.Push(cell);
}

// Releases every member of the map and empties it, in one pass; the pool
// list's count is published once at the end.
[[gnu::always_inline]] inline void Object_DrainMembers(MemberMap* map) {
  map->Drain([](MemberMap::Cell& cell) __attribute__((always_inline)) { Object_ReleaseMemberCell(cell.value); });
  g_RValuePoolMainFreeCount.store(g_RValuePoolMainFree.count, std::memory_order_relaxed);
}

// Frees a map however it was made: a table made inline in a block of its own
// (NewSmallMap) goes with its block, any other as it was allocated.
inline void MemberMap_Delete(MemberMap* map) {
  if (!map->MadeInline()) {
    delete map;
    return;
  }
  map->~MemberMap();
  MEM_FREE(map);
}

// Keeps a one- or two-cell map still in its own cells, or an eight-cell map, for reuse;
// deletes any other. `onMain`: the caller is known to run on the main thread
// (the sweep), which spares the check.
[[gnu::always_inline]] inline void Object_GiveBackMap(MemberMap* map, bool onMain = false) {
  // The eight-cell maps, by far the most common, are told by their size alone.
  MemberMap** list = nullptr;
  if (map->Size() == kKeptMemberMapCells) {
    if (map->Cells() != nullptr) list = &g_ObjectSpareMaps;
  } else if (map->CellsInline()) {
    if (map->Size() == kSmallMemberMapCells) list = &g_ObjectSpareSmallMaps;
    if (map->Size() == kPairMemberMapCells) list = &g_ObjectSparePairMaps;
  }
  if (list == nullptr || (!onMain && !Thread_IsMain())) {
    MemberMap_Delete(map);
    return;
  }
  map->Clear();
  map->Cells()[0].value = reinterpret_cast<RValue*>(*list);
  *list = map;
}

// Frees a dead object found by the main-thread sweep as Release(false) does,
// more cheaply for the recyclable kinds.
[[gnu::always_inline]] inline void QZObjectBase_SweepFree(QZObjectBase* object) {
  if (!ObjectKind_IsRecyclable(object->kind)) {
    object->Release(false);
    return;
  }
  // What Release does for a recyclable kind, with the slots called directly:
  // objects of these kinds are plain objects (their recycle list hands them
  // out again as such), so the base slots are theirs.
  // A struct's only ties to the collector are usually its table slot; queued
  // and remembered ones take the full way out.
  if ((object->flags & (kObjFlagQueued | kObjFlagRemembered | kObjFlagRememberedYounger)) != 0) {
    GC_ForgetObject(object);
  } else if (object->gcSlot >= 0) {
    g_GCObjectTable.Unregister(object);
  }
  object->generation = 0;
  object->flags = kObjFlagExtensible;
  if (object->weakRefCount != 0 || object->weakRefs != nullptr) object->QZObjectBase::PreFree();
  if (MemberMap* map = object->members) {
    // Emptied as its cells are released, so that giving it back finds nothing
    // left to clear.
    Object_DrainMembers(map);
    Object_GiveBackMap(map, true);
    object->members = nullptr;
  }
  object->recycleNext = g_ObjectRecycle[object->kind];
  g_ObjectRecycle[object->kind] = object;
}
