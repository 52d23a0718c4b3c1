// CDS_Stack, CDS_Queue and CDS_Priority.
#include "corelib/ds_stack_queue.h"

#include <cstring>

#include "core/gc.h"
#include "core/memory_manager.h"
#include "core/value_compare.h"
#include "corelib/ds_tables.h"

namespace {

void ReleaseRange(RValue* items, int32_t from, int32_t to);

// The block *items of `had` slots resized to `wanted` (new slots zero, none
// for 0). False, with the block as it was, when the memory manager has no room
// for a larger one (it has reported the failure); a smaller one that cannot
// be had leaves the larger, which holds the slots all the same.
bool ResizeSlots(RValue** items, int32_t had, int32_t wanted) {
  if (wanted == had) return true;
  auto* resized = static_cast<RValue*>(MEM_REALLOC(*items, sizeof(RValue) * static_cast<size_t>(wanted), true));
  if (resized == nullptr && wanted > 0) return wanted < had;
  *items = resized;
  return true;
}

// The slots of a copy's source: a larger block first, so that a copy that
// cannot be had leaves the destination as it was; the old values released;
// then a smaller block. False when there was no room.
bool RefitForCopy(RValue** items, int32_t had, int32_t wanted) {
  if (wanted > had && !ResizeSlots(items, had, wanted)) return false;
  ReleaseRange(*items, 0, had);
  if (wanted < had) ResizeSlots(items, had, wanted);
  return true;
}

void ReleaseRange(RValue* items, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) {
    RValue_Free(&items[i]);
    std::memset(&items[i], 0, sizeof(RValue));
  }
}

}  // namespace

// ============================================================ stack

CDS_Stack::~CDS_Stack() { Clear(); }

void CDS_Stack::Push(const RValue* value) {
  if (count >= capacity) {
    // No room (reported): the value is not pushed, and nothing is lost.
    if (!ResizeSlots(&items, capacity, count + kDsSmallGrowth)) return;
    capacity = count + kDsSmallGrowth;
  }
  Ds_Store(&items[count], value, &proxy, kDsTypeStack, this);
  ++count;
}

bool CDS_Stack::Pop(RValue* out) {
  if (count <= 0) return false;
  --count;
  *out = items[count];
  std::memset(&items[count], 0, sizeof(RValue));
  return true;
}

void CDS_Stack::Clear() {
  ReleaseRange(items, 0, count);
  MEM_FREE(items);
  items = nullptr;
  count = capacity = 0;
  Ds_ReleaseProxy(&proxy);
}

void CDS_Stack::CopyFrom(const CDS_Stack* source) {
  if (source == this || !RefitForCopy(&items, capacity, source->capacity)) return;
  capacity = source->capacity;
  if (source->proxy != nullptr) Ds_EnsureProxy(&proxy, kDsTypeStack, this);
  for (int32_t i = 0; i < capacity; ++i) Ds_Store(&items[i], &source->items[i], &proxy, kDsTypeStack, this);
  count = source->count;
}

void CDS_Stack::QueueForScan() const {
  for (int32_t i = 0; i < count; ++i) RValue_AddToScanList(&items[i], nullptr);
}

// ============================================================ queue

CDS_Queue::~CDS_Queue() {
  Clear();
  MEM_FREE(items);
  items = nullptr;
}

bool CDS_Queue::Grow() {
  if (!ResizeSlots(&items, capacity, tail + kDsSmallGrowth)) return false;
  capacity = tail + kDsSmallGrowth;
  return true;
}

void CDS_Queue::Compact() {
  const int32_t n = tail - head;
  std::memmove(static_cast<void*>(items), &items[head], sizeof(RValue) * static_cast<size_t>(n));
  std::memset(static_cast<void*>(&items[n]), 0, sizeof(RValue) * static_cast<size_t>(tail - n));
  tail = n;
  head = 0;
}

void CDS_Queue::Clear() {
  ReleaseRange(items, 0, capacity);
  for (int32_t i = 0; i < capacity; ++i) RValue_MakeUndefined(&items[i]);
  head = tail = 0;
  // The array stays for the next growth, which rewrites it.
  capacity = 0;
  Ds_ReleaseProxy(&proxy);
}

void CDS_Queue::CopyFrom(const CDS_Queue* source) {
  if (source == this || !RefitForCopy(&items, capacity, source->capacity)) return;
  capacity = source->capacity;
  if (source->proxy != nullptr) Ds_EnsureProxy(&proxy, kDsTypeQueue, this);
  for (int32_t i = 0; i < capacity; ++i) Ds_Store(&items[i], &source->items[i], &proxy, kDsTypeQueue, this);
  head = source->head;
  tail = source->tail;
}

void CDS_Queue::QueueForScan() const {
  for (int32_t i = head; i < tail; ++i) RValue_AddToScanList(&items[i], nullptr);
}

// ============================================================ priority

CDS_Priority::~CDS_Priority() { Clear(); }

void CDS_Priority::Add(const RValue* value, const RValue* priority) {
  // No room for either (reported): the pair is not added, and nothing is
  // lost. Each block keeps its own capacity, so one grown alone is not
  // grown again.
  const int32_t wanted = count + kDsSmallGrowth;
  if (count >= valueCapacity) {
    if (!ResizeSlots(&values, valueCapacity, wanted)) return;
    valueCapacity = wanted;
  }
  if (count >= priorityCapacity) {
    if (!ResizeSlots(&priorities, priorityCapacity, wanted)) return;
    priorityCapacity = wanted;
  }
  Ds_Store(&values[count], value, &proxy, kDsTypePriority, this);
  Ds_Store(&priorities[count], priority, &proxy, kDsTypePriority, this);
  ++count;
}

int32_t CDS_Priority::Search(const RValue* value) const {
  for (int32_t i = 0; i < count; ++i) {
    if (RValue_Compare(&values[i], value, g_DsPrecision, false) == 0) return i;
  }
  return -1;
}

void CDS_Priority::ChangePriority(const RValue* value, const RValue* priority) {
  const int32_t i = Search(value);
  if (i >= 0) Ds_Store(&priorities[i], priority, &proxy, kDsTypePriority, this);
}

const RValue* CDS_Priority::FindPriority(const RValue* value) const {
  const int32_t i = Search(value);
  return i >= 0 ? &priorities[i] : nullptr;
}

void CDS_Priority::RemoveAt(int32_t i, RValue* out) {
  if (out != nullptr) {
    *out = values[i];
  } else {
    RValue_Free(&values[i]);
  }
  RValue_Free(&priorities[i]);
  --count;
  values[i] = values[count];
  priorities[i] = priorities[count];
  std::memset(&values[count], 0, sizeof(RValue));
  std::memset(&priorities[count], 0, sizeof(RValue));
}

void CDS_Priority::DeleteValue(const RValue* value) {
  const int32_t i = Search(value);
  if (i >= 0) RemoveAt(i, nullptr);
}

int32_t CDS_Priority::Select(int sign) const {
  if (count <= 0) return -1;
  int32_t best = 0;
  for (int32_t i = 1; i < count; ++i) {
    const int c = RValue_Compare(&priorities[i], &priorities[best], g_DsPrecision, false);
    if (c != -2 && c * sign > 0) best = i;
  }
  return best;
}

void CDS_Priority::DeleteMax(RValue* out) {
  const int32_t i = Select(1);
  if (i < 0) {
    RValue_FromReal(out, 0);
    return;
  }
  RemoveAt(i, out);
}

void CDS_Priority::DeleteMin(RValue* out) {
  const int32_t i = Select(-1);
  if (i < 0) {
    RValue_FromReal(out, 0);
    return;
  }
  RemoveAt(i, out);
}

const RValue* CDS_Priority::FindMax() const {
  const int32_t i = Select(1);
  return i >= 0 ? &values[i] : nullptr;
}

const RValue* CDS_Priority::FindMin() const {
  const int32_t i = Select(-1);
  return i >= 0 ? &values[i] : nullptr;
}

void CDS_Priority::Clear() {
  ReleaseRange(values, 0, valueCapacity);
  ReleaseRange(priorities, 0, priorityCapacity);
  MEM_FREE(values);
  MEM_FREE(priorities);
  values = priorities = nullptr;
  count = valueCapacity = priorityCapacity = 0;
  Ds_ReleaseProxy(&proxy);
}

void CDS_Priority::CopyFrom(const CDS_Priority* source) {
  if (source == this) return;
  // Both blocks' room first: a copy that cannot be had leaves the priority
  // queue as it was.
  if (source->valueCapacity > valueCapacity) {
    if (!ResizeSlots(&values, valueCapacity, source->valueCapacity)) return;
    valueCapacity = source->valueCapacity;
  }
  if (source->priorityCapacity > priorityCapacity) {
    if (!ResizeSlots(&priorities, priorityCapacity, source->priorityCapacity)) return;
    priorityCapacity = source->priorityCapacity;
  }
  RefitForCopy(&values, valueCapacity, source->valueCapacity);
  RefitForCopy(&priorities, priorityCapacity, source->priorityCapacity);
  valueCapacity = source->valueCapacity;
  priorityCapacity = source->priorityCapacity;
  if (source->proxy != nullptr) Ds_EnsureProxy(&proxy, kDsTypePriority, this);
  for (int32_t i = 0; i < valueCapacity; ++i) Ds_Store(&values[i], &source->values[i], &proxy, kDsTypePriority, this);
  for (int32_t i = 0; i < priorityCapacity; ++i) {
    Ds_Store(&priorities[i], &source->priorities[i], &proxy, kDsTypePriority, this);
  }
  count = source->count;
}

void CDS_Priority::QueueForScan() const {
  for (int32_t i = 0; i < count; ++i) {
    RValue_AddToScanList(&values[i], nullptr);
    RValue_AddToScanList(&priorities[i], nullptr);
  }
}
