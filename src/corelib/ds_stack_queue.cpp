// CDS_Stack, CDS_Queue and CDS_Priority.
#include "corelib/ds_stack_queue.h"

#include <cstring>

#include "core/gc.h"
#include "core/memory_manager.h"
#include "core/value_compare.h"
#include "corelib/ds_tables.h"

namespace {

RValue* Resize(RValue* items, int32_t newCapacity) {
  return static_cast<RValue*>(MEM_REALLOC(items, sizeof(RValue) * static_cast<size_t>(newCapacity), true));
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
    items = Resize(items, count + kDsSmallGrowth);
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
  if (source == this) return;
  ReleaseRange(items, 0, capacity);
  items = Resize(items, source->capacity);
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

void CDS_Queue::Grow() {
  items = Resize(items, tail + kDsSmallGrowth);
  capacity = tail + kDsSmallGrowth;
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
  if (source == this) return;
  ReleaseRange(items, 0, capacity);
  items = Resize(items, source->capacity);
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
  if (count >= valueCapacity) {
    values = Resize(values, count + kDsSmallGrowth);
    priorities = Resize(priorities, count + kDsSmallGrowth);
    valueCapacity = priorityCapacity = count + kDsSmallGrowth;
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
  ReleaseRange(values, 0, valueCapacity);
  ReleaseRange(priorities, 0, priorityCapacity);
  values = Resize(values, source->valueCapacity);
  priorities = Resize(priorities, source->priorityCapacity);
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
