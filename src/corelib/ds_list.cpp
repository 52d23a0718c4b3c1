// CDS_List: storage, growth, search, sort, shuffle and clearing with the cascade.
#include "corelib/ds_list.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/mutex.h"
#include "core/error.h"
#include "core/gc.h"
#include "core/memory_manager.h"
#include "core/value_compare.h"
#include "corelib/ds_tables.h"
#include "corelib/random.h"

namespace {
// Insert and Set grow by a fixed step: they are rarer than Add.
constexpr int32_t kListSetGrowth = 16;
// Add grows by an eighth of the capacity, never less than this.
constexpr int32_t kListMinGrowth = 16;
// The most slots a list can have: counts and capacities are 32-bit.
constexpr int64_t kListMaxCapacity = INT32_MAX;
}  // namespace

CDS_List::~CDS_List() {
  Clear();
  MEM_FREE(items);
  items = nullptr;
  Ds_ReleaseProxy(&proxy);
}

bool CDS_List::GrowTo(int64_t newCapacity) {
  if (newCapacity > kListMaxCapacity) return false;
  // Reallocating to no bytes frees the block and answers null: that is an
  // empty list (a copy of a list never filled), not a failure to keep the
  // old items through.
  if (newCapacity <= 0) {
    if (items != nullptr) MEM_FREE(items);
    items = nullptr;
    capacity = 0;
    return true;
  }
  // A failed allocation (reported by the memory manager) keeps the old items.
  void* grown = MEM_REALLOC(items, sizeof(RValue) * static_cast<size_t>(newCapacity), true);
  if (grown == nullptr) return false;
  items = static_cast<RValue*>(grown);
  capacity = static_cast<int32_t>(newCapacity);
  return true;
}

void CDS_List::StoreAt(int32_t position, const RValue* value) {
  Ds_Store(&items[position], value, &proxy, kDsTypeList, this);
}

void CDS_List::Add(const RValue* value) {
  if (count >= capacity) {
    int32_t growth = capacity / 8;
    if (growth < kListMinGrowth) growth = kListMinGrowth;
    if (count >= kListMaxCapacity || !GrowTo(std::min(int64_t{count} + growth, kListMaxCapacity))) return;
  }
  StoreAt(count, value);
  ++count;
}

void CDS_List::Insert(int32_t position, const RValue* value) {
  if (position < 0 || position > count) return;
  if (count + 1 >= capacity && !GrowTo(int64_t{count} + 1 + kListSetGrowth)) return;
  std::memmove(&items[position + 1], &items[position], sizeof(RValue) * static_cast<size_t>(count - position));
  std::memset(&items[position], 0, sizeof(RValue));
  RValue_MakeUnset(&items[position]);
  StoreAt(position, value);
  ++count;
}

bool CDS_List::Set(int32_t position, const RValue* value, RValue* oldValue) {
  if (position < 0) {
    Error_Raise("DS_LIST index is negative (%d)\n", position);
    return false;
  }
  const int64_t newCount = position >= count ? int64_t{position} + 1 : count;
  if (newCount + kListSetGrowth > kListMaxCapacity) {
    Error_Raise("DS_LIST index is too large (%d)\n", position);
    return false;
  }
  if (newCount >= capacity && !GrowTo(newCount + kListSetGrowth)) return false;
  count = static_cast<int32_t>(newCount);
  if (oldValue != nullptr) {
    RValue_CopyConstruct(oldValue, &items[position]);
    Ds_StripMarks(oldValue);
  }
  StoreAt(position, value);
  return true;
}

void CDS_List::Replace(int32_t position, const RValue* value) {
  if (position < 0 || position >= count) {
    Error_Raise("ds_list_replace :: Trying to access an out-of-bounds index [| %d]", position);
    return;
  }
  StoreAt(position, value);
}

void CDS_List::Delete(int32_t position) {
  if (position < 0 || position >= count) return;
  RValue_Free(&items[position]);
  std::memmove(&items[position], &items[position + 1], sizeof(RValue) * static_cast<size_t>(count - position - 1));
  std::memset(&items[count - 1], 0, sizeof(RValue));
  --count;
}

int32_t CDS_List::FindIndex(const RValue* value) const {
  for (int32_t i = 0; i < count; ++i) {
    if (RValue_Compare(&items[i], value, g_DsPrecision, false) == 0) return i;
  }
  return -1;
}

void CDS_List::Clear() {
  MutexGuard guard(Ds_Mutex());
  // While it clears, a cascade that leads back here (a list owning itself, or a
  // cycle of owners) must not destroy it under its own feet.
  const bool wasBusy = destroying;
  destroying = true;
  for (int32_t i = 0; i < count; ++i) {
    // The slot is detached before the cascade so a nested clear never sees it.
    RValue value = items[i];
    std::memset(&items[i], 0, sizeof(RValue));
    if ((value.kind & kDsMarkBits) != 0) Ds_DestroyNested(&value);
    value.kind &= kKindWordMask;
    RValue_Free(&value);
  }
  if (items != nullptr) std::memset(items, 0, sizeof(RValue) * static_cast<size_t>(capacity));
  count = 0;
  Ds_ReleaseProxy(&proxy);
  destroying = wasBusy;
}

namespace {
struct SortOrder {
  int direction;
};
bool ListLess(const RValue* a, const RValue* b, void* user) {
  const int direction = static_cast<SortOrder*>(user)->direction;
  return RValue_Compare(a, b, g_DsPrecision, false) * direction < 0;
}
}  // namespace

void CDS_List::Sort(bool ascending) {
  SortOrder order{ascending ? 1 : -1};
  Ds_SortValues(items, count, ListLess, &order);
}

void CDS_List::Shuffle() {
  if (count <= 0) return;
  for (int64_t round = 0; round < static_cast<int64_t>(count) * 8; ++round) {
    const int32_t i = Random_Int(count);
    const int32_t j = Random_Int(count);
    const RValue t = items[i];
    items[i] = items[j];
    items[j] = t;
  }
}

void CDS_List::CopyFrom(const CDS_List* source) {
  if (source == this) return;
  // The destination's own values go; its inner containers are not destroyed.
  for (int32_t i = 0; i < count; ++i) {
    items[i].kind &= kKindWordMask;
    RValue_Free(&items[i]);
    std::memset(&items[i], 0, sizeof(RValue));
  }
  count = 0;
  if (capacity != source->capacity && !GrowTo(source->capacity)) return;
  if (source->proxy != nullptr) Ds_EnsureProxy(&proxy, kDsTypeList, this);
  // Marks come along (with their generations): both lists then own the inner
  // containers, and whichever is cleared first destroys them.
  for (int32_t i = 0; i < source->capacity; ++i) StoreAt(i, &source->items[i]);
  count = source->count;
}

void CDS_List::QueueForScan() const {
  for (int32_t i = 0; i < count; ++i) RValue_AddToScanList(&items[i], nullptr);
}
