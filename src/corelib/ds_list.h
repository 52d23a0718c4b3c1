// CDS_List: the growable list of values behind the ds_list built-ins. Slots past
// the count hold the number 0, because growth zero-fills and removals write 0
// into what they vacate. Values are stored by the value-store rule of
// ds_tables.h; a value may carry a nested-container mark, in which case
// clearing the list destroys the inner container. Changed by one thread at a
// time; Clear takes "DsMutex" because it may cascade into maps.
#pragma once

#include <cstdint>
#include <string>

#include "core/rvalue.h"

class DS_GCProxy;

class CDS_List {
 public:
  CDS_List() = default;
  // Clears (cascading), frees the items and drops the proxy.
  ~CDS_List();
  CDS_List(const CDS_List&) = delete;
  CDS_List& operator=(const CDS_List&) = delete;

  // Appends a copy; grows by an eighth of the capacity, at least 16 slots.
  void Add(const RValue* value);
  // Inserts before position; position == count appends; outside 0..count nothing.
  void Insert(int32_t position, const RValue* value);
  // Stores at position, extending the list; a negative position raises
  // "DS_LIST index is negative (%d)\n", one whose count and growth would not fit
  // 32 bits "DS_LIST index is too large (%d)\n". oldValue (when given) receives
  // a copy of what the slot held (the number 0 for a new slot). True when stored.
  bool Set(int32_t position, const RValue* value, RValue* oldValue);
  // Overwrites an existing position; outside raises the out-of-bounds message.
  void Replace(int32_t position, const RValue* value);
  // Removes one value; outside 0..count-1 nothing.
  void Delete(int32_t position);
  // The first position equal to value (ds precision), else -1.
  int32_t FindIndex(const RValue* value) const;
  // The slot, or null outside 0..count-1.
  RValue* GetItem(int32_t position) const {
    // One unsigned comparison leaves out negative positions too.
    return static_cast<uint32_t>(position) < static_cast<uint32_t>(count) ? &items[position] : nullptr;
  }
  int32_t Size() const { return count; }
  // Releases every value (destroying marked inner containers), zeroes the
  // array, count 0, drops the proxy; the capacity stays.
  void Clear();
  void Sort(bool ascending);
  void Shuffle();
  // Takes the source's count, capacity and values, marks included: both lists
  // own the inner containers, and the first to be cleared destroys them.
  void CopyFrom(const CDS_List* source);
  // Queues every value for the collector's scan (the proxy's Mark).
  // The hexadecimal text form; ReadText is false (nothing changed) for a text
  // whose version is not accepted.
  std::string WriteText() const;
  bool ReadText(const char* text, bool legacy);
  void QueueForScan() const;

  int32_t count = 0;
  int32_t capacity = 0;
  RValue* items = nullptr;   // capacity slots from the memory manager
  DS_GCProxy* proxy = nullptr;
  bool destroying = false;   // set while the list is being cleared or destroyed

 private:
  // False (nothing changed) past the largest capacity or when memory runs out.
  bool GrowTo(int64_t newCapacity);
  void StoreAt(int32_t position, const RValue* value);
};
