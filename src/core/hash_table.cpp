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
// length, no shrink mark.
static_assert(sizeof(CHashTable<CHashSlotKey, void*, CHashForm::Reduced>) == 24);

namespace {

uint32_t RotateLeft(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

// MurmurHash3's final avalanche.
uint32_t FinalMix(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

}  // namespace

// ---------------------------------------------------------------------------
// Hashes
// ---------------------------------------------------------------------------

uint32_t Hash_Murmur3(const void* data, size_t length, uint32_t seed) {
  constexpr uint32_t kC1 = 0xCC9E2D51u;
  constexpr uint32_t kC2 = 0x1B873593u;
  const auto* bytes = static_cast<const uint8_t*>(data);
  const size_t blocks = length / 4;
  uint32_t h = seed;

  for (size_t i = 0; i < blocks; ++i) {
    uint32_t k;
    std::memcpy(&k, bytes + i * 4, 4);  // little-endian block
    k *= kC1;
    k = RotateLeft(k, 15);
    k *= kC2;
    h ^= k;
    h = RotateLeft(h, 13);
    h = h * 5u + 0xE6546B64u;
  }

  const uint8_t* tail = bytes + blocks * 4;
  uint32_t k = 0;
  switch (length & 3) {
    case 3:
      k ^= static_cast<uint32_t>(tail[2]) << 16;
      [[fallthrough]];
    case 2:
      k ^= static_cast<uint32_t>(tail[1]) << 8;
      [[fallthrough]];
    case 1:
      k ^= tail[0];
      k *= kC1;
      k = RotateLeft(k, 15);
      k *= kC2;
      h ^= k;
  }

  // The algorithm mixes in the length modulo 2^32.
  h ^= static_cast<uint32_t>(length);
  return FinalMix(h);
}

uint32_t CHashTable_HashText(const char* text) {
  if (text == nullptr) return Hash_Murmur3("", 0, 0);
  return Hash_Murmur3(text, std::strlen(text), 0);
}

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
