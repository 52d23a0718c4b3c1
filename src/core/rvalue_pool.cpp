// Member-cell pool: the unlocked main-thread free list over the shared bucket.
#include "core/rvalue_pool.h"

#include <atomic>

#include "core/bucket.h"

constinit RValueCellList g_RValuePoolMainFree;
constinit std::atomic<int32_t> g_RValuePoolMainFreeCount{0};

namespace {

RValueCellList& g_mainFree = g_RValuePoolMainFree;
std::atomic<int32_t>& g_mainFreeCount = g_RValuePoolMainFreeCount;

}  // namespace

RValue* RValuePool_Alloc() {
  if (void* cell = g_mainFree.head) {
    g_mainFree.head = *static_cast<void**>(cell);
    if (g_mainFree.head == nullptr) g_mainFree.tail = nullptr;
    --g_mainFree.count;
    g_mainFreeCount.store(g_mainFree.count, std::memory_order_relaxed);
    return static_cast<RValue*>(cell);
  }
  return static_cast<RValue*>(RValuePool.TakeCell(false));
}

void RValuePool_SpliceFreeList(RValueCellList* list) {
  if (list->head == nullptr) return;
  *static_cast<void**>(list->tail) = g_mainFree.head;
  if (g_mainFree.head == nullptr) g_mainFree.tail = list->tail;
  g_mainFree.head = list->head;
  g_mainFree.count += list->count;
  g_mainFreeCount.store(g_mainFree.count, std::memory_order_relaxed);
  *list = RValueCellList{};
}

int64_t RValuePool_FreeBytes() {
  return RValuePool.FreeBytes() +
         static_cast<int64_t>(g_mainFreeCount.load(std::memory_order_relaxed)) * sizeof(RValue);
}

uint32_t RValuePool_CellsTaken() { return RValuePool.CellsInUse(); }
