// The three small ds containers: CDS_Stack (last in, first out), CDS_Queue
// (first in, first out, compacted once more than half its used slots are
// consumed) and CDS_Priority (unsorted pairs of value and priority; finding the
// minimum or maximum scans, removing fills the hole with the last entry). All
// grow by 16 slots and store by the value-store rule of ds_tables.h. Main
// thread only.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "core/rvalue.h"
#include "corelib/ds_tables.h"

class DS_GCProxy;

// Growth step of the three containers.
constexpr int32_t kDsSmallGrowth = 16;

class CDS_Stack {
 public:
  CDS_Stack() = default;
  ~CDS_Stack();
  CDS_Stack(const CDS_Stack&) = delete;
  CDS_Stack& operator=(const CDS_Stack&) = delete;

  void Push(const RValue* value);
  // Moves the top value out into *out; false (out untouched) when empty.
  bool Pop(RValue* out);
  // The top value, or null when empty.
  const RValue* Top() const { return count > 0 ? &items[count - 1] : nullptr; }
  void Clear();
  void CopyFrom(const CDS_Stack* source);
  // The hexadecimal text form; ReadText is false (nothing changed) for a text
  // whose version is not accepted.
  std::string WriteText() const;
  bool ReadText(const char* text, bool legacy);
  void QueueForScan() const;

  int32_t count = 0;     // the top is count - 1
  int32_t capacity = 0;
  RValue* items = nullptr;
  DS_GCProxy* proxy = nullptr;
};

class CDS_Queue {
 public:
  CDS_Queue() = default;
  ~CDS_Queue();
  CDS_Queue(const CDS_Queue&) = delete;
  CDS_Queue& operator=(const CDS_Queue&) = delete;

  // Inline for the quiet calls: a slot to spare takes the value by the
  // store rule; growth goes out of line.
  void Enqueue(const RValue* value) {
    // No room (reported): the value is not enqueued, and nothing is lost.
    if (tail >= capacity && !Grow()) [[unlikely]] {
      return;
    }
    Ds_Store(&items[tail], value, &proxy, kDsTypeQueue, this);
    ++tail;
  }
  // Enqueue of a value that holds nothing counted or collected into a slot
  // to spare that holds nothing either: its bits, with nothing released,
  // allocated or proxied. False, with nothing done, for any other enqueue.
  bool EnqueuePlain(const RValue* value) {
    if (tail >= capacity || RValue_KindInSet(value->kind, kDsHoldingKinds)) return false;
    RValue* slot = &items[tail];
    if (RValue_KindInSet(slot->kind, kDsHoldingKinds)) return false;
    *slot = *value;
    ++tail;
    return true;
  }
  // Moves the oldest value out into *out; false when empty. The emptied slot
  // reads as the number 0 (the text form writes every slot).
  bool Dequeue(RValue* out) {
    if (head >= tail) return false;
    RValue* slot = &items[head];
    std::memcpy(static_cast<void*>(out), slot, sizeof(RValue));
    std::memset(static_cast<void*>(slot), 0, sizeof(RValue));
    ++head;
    if (head > kQueueCompactSlack && head > tail / 2) [[unlikely]] {
      Compact();
    }
    return true;
  }
  const RValue* Head() const { return head < tail ? &items[head] : nullptr; }
  const RValue* Tail() const { return head < tail ? &items[tail - 1] : nullptr; }
  int32_t Size() const { return tail - head; }
  void Clear();
  void CopyFrom(const CDS_Queue* source);
  // The hexadecimal text form; ReadText is false (nothing changed) for a text
  // whose version is not accepted.
  std::string WriteText() const;
  bool ReadText(const char* text, bool legacy);
  void QueueForScan() const;

  // A queue compacts only once more than this many slots were consumed.
  static constexpr int32_t kQueueCompactSlack = 16;

  int32_t tail = 0;      // next free slot; 0 <= head <= tail <= capacity
  int32_t head = 0;      // oldest value
  int32_t capacity = 0;
  RValue* items = nullptr;
  DS_GCProxy* proxy = nullptr;

 private:
  // Makes room for kDsSmallGrowth more slots past tail; false, with the
  // slots as they were, when there is none.
  [[gnu::noinline]] bool Grow();
  // Moves the values left to the front once most used slots were consumed.
  [[gnu::noinline]] void Compact();
};

class CDS_Priority {
 public:
  CDS_Priority() = default;
  ~CDS_Priority();
  CDS_Priority(const CDS_Priority&) = delete;
  CDS_Priority& operator=(const CDS_Priority&) = delete;

  void Add(const RValue* value, const RValue* priority);
  void ChangePriority(const RValue* value, const RValue* priority);
  // The priority of the first equal value, or null.
  const RValue* FindPriority(const RValue* value) const;
  void DeleteValue(const RValue* value);
  // Move the selected value out into *out; the number 0 when empty.
  void DeleteMax(RValue* out);
  void DeleteMin(RValue* out);
  // The selected value, or null when empty.
  const RValue* FindMax() const;
  const RValue* FindMin() const;
  void Clear();
  void CopyFrom(const CDS_Priority* source);
  // The hexadecimal text form; ReadText is false (nothing changed) for a text
  // whose version is not accepted.
  std::string WriteText() const;
  bool ReadText(const char* text, bool legacy);
  void QueueForScan() const;

  int32_t count = 0;
  int32_t valueCapacity = 0;
  RValue* values = nullptr;
  int32_t priorityCapacity = 0;
  RValue* priorities = nullptr;   // entry i is (values[i], priorities[i])
  DS_GCProxy* proxy = nullptr;

 private:
  int32_t Search(const RValue* value) const;
  // The index of the highest (sign 1) or lowest (sign -1) priority; the first of equals.
  int32_t Select(int sign) const;
  void RemoveAt(int32_t index, RValue* out);
};
