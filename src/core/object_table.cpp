// The collector's object table: slots, free runs and the allocation bitmap.
#include "core/object_table.h"

#include <cstring>

#include "core/memory_manager.h"
#include "core/object.h"
#include "base/thread_check.h"

GCObjectTable g_GCObjectTable;

GCObjectTable::~GCObjectTable() {
  MEM_FREE(m_slots);
  MEM_FREE(m_freeRuns);
  MEM_FREE(m_bitmap);
}

void GCObjectTable::PushRun(int32_t first, int32_t last) {
  if (m_freeRunInts + 2 > m_freeRunCapacity) {
    const int32_t capacity = m_freeRunCapacity < 8 ? 8 : m_freeRunCapacity * 2;
    m_freeRuns = static_cast<int32_t*>(MEM_REALLOC(m_freeRuns, sizeof(int32_t) * capacity, false));
    m_freeRunCapacity = capacity;
  }
  m_freeRuns[m_freeRunInts++] = first;
  m_freeRuns[m_freeRunInts++] = last;
}

void GCObjectTable::Grow() {
  const int32_t oldCapacity = m_capacity;
  // Half as much again; (0 -> 1 -> 3 -> 6 -> 10 ...).
  const int32_t capacity = static_cast<int32_t>((static_cast<int64_t>(oldCapacity) * 3 + 3) / 2);
  m_slots = static_cast<QZObjectBase**>(MEM_REALLOC(m_slots, sizeof(QZObjectBase*) * capacity, true));
  const int32_t words = (capacity + 31) / 32;
  if (words != m_bitmapWords) {
    m_bitmap = static_cast<uint32_t*>(MEM_REALLOC(m_bitmap, sizeof(uint32_t) * words, true));
    m_bitmapWords = words;
  }
  m_capacity = capacity;
  PushRun(oldCapacity, capacity - 1);
}

int32_t GCObjectTable::TakeFromRuns() {
  while (m_freeRunInts > 0) {
    int32_t& first = m_freeRuns[m_freeRunInts - 2];
    const int32_t last = m_freeRuns[m_freeRunInts - 1];
    const int32_t slot = first;
    if (first >= last) {
      m_freeRunInts -= 2;
    } else {
      ++first;
    }
    // Runs are only a belief: a slot filled since the run was recorded is skipped.
    if (slot >= 0 && slot < m_capacity && m_slots[slot] == nullptr) return slot;
  }
  return -1;
}

int32_t GCObjectTable::FirstFreeFrom(int32_t from, int32_t end) const {
  for (int32_t word = from >> 5; word <= (end - 1) >> 5; ++word) {
    uint32_t freeBits = ~m_bitmap[word];
    if (word == from >> 5) freeBits &= 0xFFFFFFFFu << (from & 31);
    while (freeBits != 0) {
      const int32_t slot = (word << 5) + __builtin_ctz(freeBits);
      if (slot >= end) return -1;
      // The bitmap and the slots agree; the slot is checked all the same, as
      // the slot-by-slot search did.
      if (m_slots[slot] == nullptr) return slot;
      freeBits &= freeBits - 1;
    }
  }
  return -1;
}

int32_t GCObjectTable::RegisterSlow(QZObjectBase* object) {
  if (m_count == m_capacity) Grow();
  int32_t slot = TakeFromRuns();
  if (slot < 0) {
    // The first free slot from the scan start, wrapping once (the table is not
    // full). The allocation bitmap is searched a word of 32 slots at a time: a
    // slot-by-slot walk over a table of a million mostly live objects took
    // milliseconds.
    slot = FirstFreeFrom(m_scanStart < m_capacity ? m_scanStart : 0, m_capacity);
    if (slot < 0) slot = FirstFreeFrom(0, m_capacity);
  }
  return Fill(slot, object);
}

void GCObjectTable::Move(int32_t from, int32_t to) {
  QZObjectBase* object = m_slots[from];
  m_slots[to] = object;
  m_slots[from] = nullptr;
  m_bitmap[to >> 5] |= 1u << (to & 31);
  m_bitmap[from >> 5] &= ~(1u << (from & 31));
  object->gcSlot = to;
}

void GCObjectTable::ResetFreeRuns(int32_t first) {
  m_freeRunInts = 0;
  if (first < m_capacity) PushRun(first < 0 ? 0 : first, m_capacity - 1);
}
