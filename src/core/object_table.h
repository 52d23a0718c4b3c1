// GCObjectTable: the collector's table of every registered object. Each
// collector-visible object holds one slot (QZObjectBase::gcSlot) from its
// registration until it is released; the collector sweeps slot ranges, keeps a
// mark bitmap indexed by slot, and compacts the table so that each generation's
// objects sit in a tight range (gc.cpp). Free slots are found through a list of
// runs believed free, then by a search of the allocation bitmap. One global instance,
// g_GCObjectTable; tests may make their own. Main thread only.
#pragma once

#include <cstdint>

#include "core/object.h"
#include "base/thread_check.h"

class GCObjectTable {
 public:
  GCObjectTable() = default;
  ~GCObjectTable();
  GCObjectTable(const GCObjectTable&) = delete;
  GCObjectTable& operator=(const GCObjectTable&) = delete;

  // Stores the object in a free slot (growing the table when full) and returns
  // the slot; the caller keeps it in gcSlot. Warns when called off the main thread.
  // Inline: the slot at the front of the newest free run is taken without a
  // call, as it is for nearly every object a script makes.
  int32_t Register(QZObjectBase* object);
  // Frees the object's slot and sets its gcSlot to -1; an unregistered object is
  // ignored. Inline: the sweep calls it for every object it frees.
  void Unregister(QZObjectBase* object);

  // Moves the object in slot `from` to the free slot `to` (to < from), keeping
  // gcSlot and the allocation bitmap in step. Compaction only.
  void Move(int32_t from, int32_t to);
  // Replaces the free-run list by the single run [first, capacity - 1]
  // (nothing when first is past the end). Compaction only.
  void ResetFreeRuns(int32_t first);

  QZObjectBase* At(int32_t slot) const { return m_slots[slot]; }
  int32_t Capacity() const { return m_capacity; }
  int32_t Count() const { return m_count; }
  int32_t ScanStart() const { return m_scanStart; }
  // One bit per slot, set while the slot holds an object.
  const uint32_t* AllocBitmap() const { return m_bitmap; }
  int32_t BitmapWords() const { return m_bitmapWords; }
  // The free-run list as [first, last] pairs; FreeRunInts() int32s.
  const int32_t* FreeRuns() const { return m_freeRuns; }
  int32_t FreeRunInts() const { return m_freeRunInts; }

 private:
  // Register past the newest run's first slot: the rest of the runs, then a
  // search of the allocation bitmap.
  int32_t RegisterSlow(QZObjectBase* object);
  // Puts the object in the free slot.
  int32_t Fill(int32_t slot, QZObjectBase* object) {
    m_slots[slot] = object;
    m_bitmap[slot >> 5] |= 1u << (slot & 31);
    m_scanStart = slot;
    ++m_count;
    return slot;
  }
  void Grow();
  void PushRun(int32_t first, int32_t last);
  // A free slot from the free-run list, or -1 when the list is exhausted.
  int32_t TakeFromRuns();
  // The lowest free slot in [from, end), or -1.
  int32_t FirstFreeFrom(int32_t from, int32_t end) const;

  QZObjectBase** m_slots = nullptr;
  int32_t m_capacity = 0;
  int32_t m_count = 0;       // registered objects
  int32_t m_scanStart = 0;   // where the next linear search for a free slot begins
  int32_t* m_freeRuns = nullptr;  // [first, last] pairs of slots believed free
  int32_t m_freeRunInts = 0;      // int32s in use in m_freeRuns (twice the run count)
  int32_t m_freeRunCapacity = 0;  // int32s allocated
  uint32_t* m_bitmap = nullptr;   // allocation bitmap, one bit per slot
  int32_t m_bitmapWords = 0;
};

// The collector's one table.
extern GCObjectTable g_GCObjectTable;

inline int32_t GCObjectTable::Register(QZObjectBase* object) {
  Thread_CheckMain(
      "You are allocating a struct/array on a thread - this can also be caused by putting an object\\array "
      "into a data structure (i.e. a ds_map) on a thread");
  if (m_count < m_capacity && m_freeRunInts > 0) {
    int32_t& first = m_freeRuns[m_freeRunInts - 2];
    const int32_t slot = first;
    if (slot < m_freeRuns[m_freeRunInts - 1]) {
      ++first;
    } else {
      m_freeRunInts -= 2;
    }
    // Runs are only a belief: a slot filled since the run was recorded is
    // skipped, and the slow path goes on with the next.
    if (slot >= 0 && slot < m_capacity && m_slots[slot] == nullptr) return Fill(slot, object);
  }
  return RegisterSlow(object);
}

inline void GCObjectTable::Unregister(QZObjectBase* object) {
  const int32_t slot = object->gcSlot;
  object->gcSlot = -1;
  if (slot < 0 || slot >= m_capacity || m_slots[slot] != object) return;
  m_slots[slot] = nullptr;
  // A slot just below the newest run joins it: runs are taken from their first
  // slot upwards, newest run first, so the slots come back in the same order as
  // from separate runs while the list stays short when the collector frees long
  // stretches from the top down.
  if (m_freeRunInts >= 2 && m_freeRuns[m_freeRunInts - 2] == slot + 1) {
    m_freeRuns[m_freeRunInts - 2] = slot;
  } else {
    PushRun(slot, slot);
  }
  if (slot < m_scanStart) m_scanStart = slot;
  m_bitmap[slot >> 5] &= ~(1u << (slot & 31));
  --m_count;
}
