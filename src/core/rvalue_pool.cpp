// Member-cell pool: the unlocked main-thread free list over the shared bucket.
#include "core/rvalue_pool.h"

#include <atomic>

#include "core/bucket.h"

constinit RValueCellList g_RValuePoolMainFree;
constinit std::atomic<int32_t> g_RValuePoolMainFreeCount{0};

namespace {

// Cells move from the shared part to the main-thread list this many at a
// time: one hold of the lock for a batch, not one for every member made.
constexpr uint32_t kSharedBatch = 64;

}  // namespace

RValue* RValuePool_AllocShared() {
  RValueCellList batch;
  void* reused = nullptr;
  uintptr_t top = 0;
  if (const uint32_t n = RValuePool.TakeBatch(kSharedBatch, &reused); n > 0) {
    for (void* cell = reused; cell != nullptr;) {
      void* next = *static_cast<void**>(cell);
      batch.Push(static_cast<RValue*>(cell));
      cell = next;
    }
  } else if (const uint32_t fresh = RValuePool.TakeFresh(kSharedBatch, &top); fresh > 0) {
    for (uint32_t i = 0; i < fresh; ++i) batch.Push(reinterpret_cast<RValue*>(top - (uintptr_t{i} + 1) * RValuePool.CellSize()));
  } else {
    // No block could be added: the single take reports the failure.
    return static_cast<RValue*>(RValuePool.TakeCell(false));
  }
  auto* first = static_cast<RValue*>(batch.head);
  batch.head = *static_cast<void**>(batch.head);
  if (batch.head == nullptr) batch.tail = nullptr;
  --batch.count;
  RValuePool_SpliceFreeList(&batch);
  return first;
}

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
