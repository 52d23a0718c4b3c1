// CHashTable's non-template part: the text hash, the growth marks and the cell
// memory, kept here so that each key kind's instantiation stays small.
#include "core/hash_table.h"

#include <climits>
#include <cstring>

#include "core/memory_manager.h"
#include "core/x86_math.h"

// Cells with a 32-bit key take 16 bytes; pointer, 64-bit and text keys take 24.
static_assert(sizeof(CHashCell<uint32_t, void*>) == 16);
static_assert(sizeof(CHashCell<int32_t, void*>) == 16);
static_assert(sizeof(CHashCell<void*, void*>) == 24);
static_assert(sizeof(CHashCell<uint64_t, void*>) == 24);
static_assert(sizeof(CHashCell<const char*, int32_t>) == 24);
// The reduced form is what every script object carries: no deleter, no walk
// length, no shrink mark; it fits the memory manager's 32-byte cells.
static_assert(sizeof(CHashTable<CHashSlotKey, void*, CHashForm::Reduced>) <= 32);


// ---------------------------------------------------------------------------
// Hashes
// ---------------------------------------------------------------------------

uint32_t CHashTable_HashText(const char* text) { return Hash_String(text); }

// ---------------------------------------------------------------------------
// Marks and sizes
// ---------------------------------------------------------------------------

// Grow past 60% load: Robin Hood walks stay short well beyond that, but the
// doubling leaves the new table at 30%, so lookups of absent keys end quickly.
int32_t CHashTable_GrowMark(int32_t size) { return Real_ToInt32Trunc(static_cast<float>(size) * 0.6f); }

// Below 40% load a long walk means clustered keys, not a full table.
int32_t CHashTable_ShrinkMark(int32_t size) { return Real_ToInt32Trunc(static_cast<float>(size) * 0.4f); }

int32_t CHashTable_RoundSize(int32_t size) {
  int32_t rounded = 1;
  while (rounded < size && rounded < kHashMaxSize) rounded <<= 1;
  return rounded;
}

int32_t CHashTable_FitSize(int32_t count, int32_t floorSize) {
  // 1 / 0.6: the size at which count sits at the grow mark.
  const int32_t fit = Real_ToInt32Trunc(static_cast<float>(count) * 1.6666666f);
  return CHashTable_RoundSize(fit > floorSize ? fit : floorSize);
}

// ---------------------------------------------------------------------------
// Cell memory
// ---------------------------------------------------------------------------

void* CHashTable_AllocCells(int32_t size, size_t cellBytes) {
  // Cleared memory: every stored hash 0, every cell empty.
  return MemoryManager::Alloc(static_cast<size_t>(size) * cellBytes, __FILE__, __LINE__, true);
}

void CHashTable_FreeCells(void* cells) { MemoryManager::Free(cells); }
