// Member-cell pool: the unlocked main-thread free list over the shared bucket.
#include "core/rvalue_pool.h"

#include <atomic>

#include "core/bucket.h"

constinit RValueCellList g_RValuePoolMainFree;
constinit std::atomic<int32_t> g_RValuePoolMainFreeCount{0};

RValue* RValuePool_AllocShared() { return static_cast<RValue*>(RValuePool.TakeCell(false)); }

void RValuePool_SpliceFreeList(RValueCellList* list) {
  if (list->head == nullptr) return;
  *static_cast<void**>(list->tail) = g_RValuePoolMainFree.head;
  if (g_RValuePoolMainFree.head == nullptr) g_RValuePoolMainFree.tail = list->tail;
  g_RValuePoolMainFree.head = list->head;
  g_RValuePoolMainFree.count += list->count;
  g_RValuePoolMainFreeCount.store(g_RValuePoolMainFree.count, std::memory_order_relaxed);
  *list = RValueCellList{};
}

int64_t RValuePool_FreeBytes() {
  return RValuePool.FreeBytes() +
         static_cast<int64_t>(g_RValuePoolMainFreeCount.load(std::memory_order_relaxed)) * sizeof(RValue);
}

uint32_t RValuePool_CellsTaken() { return RValuePool.CellsInUse(); }
