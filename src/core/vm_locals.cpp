// Locals containers that a decoded form keeps from one call to the next.
//
// A call of a function with locals used to make its container, make each local
// as a member on its first store, look every local up again, and at the return
// free the members and the container: most of the cost of such a call. A form
// keeps the containers its returns give back instead, members and all. The
// members are left unset and vacant (kMemberVacant), which every read takes as
// absent, so a reused container behaves as a new one and the form's cells of
// it stay good.
//
// A spare holds nothing and nothing can reach it, so the collector would free
// it: it stays registered only until the next collection step begins, when the
// step hook makes every spare unknown to the collector (and a spare given back
// during a step is made so at once). A collection, the world's end included,
// never frees one under its pool; a call takes a registered spare with no word
// to the collector, and one that is not by registering it as a new object.
#include <algorithm>
#include <cstddef>

#include "core/gc.h"
#include "core/gc_internal.h"
#include "core/memory_manager.h"
#include "core/object.h"
#include "core/vm_internal.h"

int32_t g_VMSpareLocals = 0;

namespace {

// The pools that hold registered spares.
VMLocalsPool* g_knownPools = nullptr;

// As a release leaves an object, and as a new container starts.
void Unregister(VMLocalsRecord* record) {
  QZObjectBase* container = record->container;
  GC_ForgetObject(container);
  container->generation = 0;
  container->flags = kObjFlagExtensible;
  record->registered = false;
}

void ForgetKnownSpares() {
  for (VMLocalsPool* pool = g_knownPools; pool != nullptr;) {
    for (int32_t i = 0; i < pool->count; ++i) {
      if (pool->spares[i]->registered) Unregister(pool->spares[i]);
    }
    VMLocalsPool* next = pool->nextKnown;
    pool->nextKnown = nullptr;
    pool->known = false;
    pool = next;
  }
  g_knownPools = nullptr;
}

void FreeRecord(VMLocalsRecord* record) {
  GC_RemoveFromRememberedSets(record->container);
  record->container->Release(true);
  MEM_FREE(record);
}

// Without a report when memory runs out (a return may be in the middle of
// restoring its caller): the container is then released as before.
bool GrowPool(VMLocalsPool* pool) {
  const int32_t capacity = std::max(8, pool->capacity * 2);
  auto* spares = static_cast<VMLocalsRecord**>(
      MemoryManager::AllocAligned(sizeof(VMLocalsRecord*) * capacity, alignof(VMLocalsRecord*), __FILE__, __LINE__));
  if (spares == nullptr) return false;
  std::copy_n(pool->spares, pool->count, spares);
  MEM_FREE(pool->spares);
  pool->spares = spares;
  pool->capacity = capacity;
  return true;
}

}  // namespace

void VM_VacateMembers(QZObjectBase* container) {
  MemberMap::Cell* cells = container->members->Cells();
  for (int32_t i = 0, left = container->members->Count(); i < container->members->Size() && left > 0; ++i) {
    if (!cells[i].IsLive()) continue;
    --left;
    VM_VacateLocal(cells[i].value);
  }
}

VMLocalsRecord* VM_TakeLocals(VMLocalsPool* pool, uint64_t form, int32_t cellCount, int32_t hint, RValue* missing) {
  if (VMLocalsRecord* record = VM_TakeKnownLocals(pool)) return record;
  if (pool->count > 0) {
    VMLocalsRecord* record = pool->spares[--pool->count];
    --g_VMSpareLocals;
    QZObjectBase* container = record->container;
    container->markStamp = 0;
    GC_RegisterInline(container);
    record->registered = true;
    return record;
  }
  QZObjectBase* container = VM_CreateLocals(hint);
  if (container == nullptr) return nullptr;
  const int32_t cells = std::max(cellCount, 1);
  auto* record =
      static_cast<VMLocalsRecord*>(MEM_ALLOC(offsetof(VMLocalsRecord, cells) + sizeof(RValue*) * cells, false));
  if (record == nullptr) {
    container->Release(true);
    return nullptr;
  }
  record->container = container;
  record->caller = nullptr;
  record->form = form;
  record->cellCount = cellCount;
  record->registered = true;
  std::fill_n(record->cells, cells, missing);
  return record;
}

void VM_GiveBackLocals(VMExecState* st, VMLocalsRecord* record) {
  VM_GiveBackLocalsTo(VM_LocalsPoolOf(st->code, record->form), record);
}

void VM_GiveBackLocalsTo(VMLocalsPool* pool, VMLocalsRecord* record) {
  if (pool == nullptr || g_VMSpareLocals >= kVMMaxSpareLocals ||
      (pool->count == pool->capacity && !GrowPool(pool))) {
    FreeRecord(record);
    return;
  }
  QZObjectBase* container = record->container;
  if ((container->flags & (kObjFlagRemembered | kObjFlagRememberedYounger)) != 0) {
    GC_RemoveFromRememberedSets(container);
  }
  if (container->weakRefCount != 0) container->PreFree();
  VM_VacateRecord(record);
  if (g_gc.stepDepth > 0) {
    Unregister(record);  // the step under way must not find it
  } else {
    // A scan the marking queued it for finds it holding nothing.
    container->flags = (container->flags & kObjFlagQueued) | kObjFlagExtensible;
    if (!pool->known) {
      pool->known = true;
      pool->nextKnown = g_knownPools;
      g_knownPools = pool;
      GC_SetStepHook(&ForgetKnownSpares);
    }
  }
  VM_KeepSpare(pool, record);
}

void VM_FreeLocalsPool(VMLocalsPool* pool) {
  if (pool->known) {
    VMLocalsPool** link = &g_knownPools;
    while (*link != nullptr && *link != pool) link = &(*link)->nextKnown;
    if (*link == pool) *link = pool->nextKnown;
  }
  for (int32_t i = 0; i < pool->count; ++i) {
    VMLocalsRecord* record = pool->spares[i];
    if (record->registered) {
      record->container->Release(true);
    } else {
      delete record->container;  // the members (all unset) go with it
    }
    MEM_FREE(record);
  }
  g_VMSpareLocals -= pool->count;
  MEM_FREE(pool->spares);
  *pool = VMLocalsPool{};
}
