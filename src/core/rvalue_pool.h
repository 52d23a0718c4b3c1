// The pool of member cells: every member of a struct or instance is one 16-byte
// RValue cell taken from here (object.cpp) and given back when the member or its
// object goes. The main thread allocates and frees through its own free list
// without a lock; when that list is empty a cell comes from the shared part, the
// memory manager's private `RValuePool` bucket (1 MB blocks of 65,535 cells,
// guarded by its slim lock). The collector thread never touches the main-thread
// list: it gathers the cells it frees in its deferred-release record, which the
// main thread splices back (gc_thread.cpp).
#pragma once

#include <atomic>
#include <cstdint>

#include "core/rvalue.h"

// A singly linked list of free cells, linked through each cell's first word.
struct RValueCellList {
  void* head = nullptr;
  void* tail = nullptr;  // last cell, remembered so the list can be spliced in front of another
  int32_t count = 0;

  void Push(RValue* cell) {
    *reinterpret_cast<void**>(cell) = head;
    if (head == nullptr) tail = cell;
    head = cell;
    ++count;
  }
};

// The main thread's free cells (only the main thread reads or writes the
// list), and a mirror of its count for usage reports made on other threads.
// In the header so that freeing a cell, done for every member of every object
// the sweep frees, costs a few stores rather than a call.
extern RValueCellList g_RValuePoolMainFree;
extern std::atomic<int32_t> g_RValuePoolMainFreeCount;

// A cell from the shared part (RValuePool_Alloc when the main-thread list is empty).
RValue* RValuePool_AllocShared();
// A cell with unspecified content (the caller initialises it). Main thread.
// Inline: every new member takes one, nearly always from the main-thread list.
inline RValue* RValuePool_Alloc() {
  if (void* cell = g_RValuePoolMainFree.head) {
    g_RValuePoolMainFree.head = *static_cast<void**>(cell);
    if (g_RValuePoolMainFree.head == nullptr) g_RValuePoolMainFree.tail = nullptr;
    --g_RValuePoolMainFree.count;
    g_RValuePoolMainFreeCount.store(g_RValuePoolMainFree.count, std::memory_order_relaxed);
    return static_cast<RValue*>(cell);
  }
  return RValuePool_AllocShared();
}
// Gives a cell back: onto `list` when one is given (the collector thread's
// deferred-release list), else onto the main-thread free list.
inline void RValuePool_Free(RValue* cell, RValueCellList* list = nullptr) {
  if (cell == nullptr) return;
  if (list != nullptr) {
    list->Push(cell);
    return;
  }
  g_RValuePoolMainFree.Push(cell);
  g_RValuePoolMainFreeCount.store(g_RValuePoolMainFree.count, std::memory_order_relaxed);
}
// Puts a whole list in front of the main-thread free list and empties it. Main thread.
void RValuePool_SpliceFreeList(RValueCellList* list);
// Bytes of free cells: the shared part's and the main-thread list's. Any thread.
int64_t RValuePool_FreeBytes();
// Cells handed out by the shared part over the run (main-thread reuse not counted).
uint32_t RValuePool_CellsTaken();
