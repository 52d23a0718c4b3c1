// Fixed-size cell pools of the memory manager. A pool hands out cells of one
// power-of-two size, carved from large blocks that it takes from the tracked
// heap and never gives back; a free cell is linked through its first word, so a
// cell carries no header. The memory manager owns eight registered pools that
// serve `MemoryManager::Alloc`; two private pools (`VMStackPool` for the
// interpreter's value stacks, `RValuePool` for the member cells of structs and
// instances) are taken from and returned to by their users directly.
// Every pool object is constant-initialised and never destroyed, so pools work
// from static initialisers before main and from static destructors after it.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/mutex.h"

class CBucketBase {
 public:
  // Virtual slots in this order.
  // Walks the free list under the pool's lock and checks that each cell lies in
  // one of the pool's blocks (and that the cells not yet carved lie in the
  // newest one), counting every free cell; a stray cell sets g_BucketPoolFault
  // and ends the process at once. Diagnostic only.
  virtual void CheckFreeList();
  virtual uint32_t GetCellSize() const;
  // The same, without the virtual call, for the allocator's hot paths.
  uint32_t CellSize() const { return m_cellSize; }
  // Returns a cell to the free list. A registered pool trusts the caller (the
  // block table found the pool); a private pool refuses (false) a cell that none
  // of its blocks holds.
  virtual bool FreeCell(void* cell);

  // Takes one cell, adding a block when the free list is empty; null when no
  // block can be had. Clear zeroes the whole cell; otherwise the cell holds
  // 0x78 bytes the first time it is handed out.
  void* TakeCell(bool clear);

  // Figures kept in atomics so that usage reports read them without the lock.
  // A registered pool's cells waiting in threads' caches count as free.
  uint32_t CellsInUse() const;
  uint32_t CellsFree() const;
  int64_t FreeBytes() const { return static_cast<int64_t>(CellsFree()) * m_cellSize; }

  // Batch moves for the per-thread caches of registered pools: TakeBatch hands
  // out up to `want` cells of the free list as a chain linked through their
  // first words and returns how many (0 when the free list is empty);
  // TakeFresh hands out up to `want` never-used cells of the newest block
  // (adding a block when it has none left) as the range
  // [*top - n * cell size, *top), untouched, and returns n (0 when no block can
  // be had); the taker fills each cell once, as it hands it out. ReturnBatch
  // puts a chain of n cells back.
  uint32_t TakeBatch(uint32_t want, void** head);
  uint32_t TakeFresh(uint32_t want, uintptr_t* top);
  void ReturnBatch(void* head, void* tail, uint32_t n);
  uint32_t BlockBytes() const { return m_blockBytes; }
  bool IsRegistered() const { return m_registered; }

 protected:
  constexpr CBucketBase(uint32_t cellSize, uint32_t blockBytes, bool registered)
      : m_cellSize(cellSize), m_blockBytes(blockBytes), m_registered(registered) {}
  // Pools live for the whole run and are never deleted through the base.
  ~CBucketBase() = default;

 private:
  // Adds one block whose cells are carved later, as they are handed out; the
  // pool's lock is held.
  bool AddBlock();
  // The next free cell (the free list first, then the newest block's uncarved
  // cells, adding a block when both are empty); null when no block can be had.
  // *fresh tells an uncarved cell, which is not touched (the caller fills it
  // once). The pool's lock is held.
  void* PopCell(bool* fresh);
  // Cells of this pool sitting in threads' caches (registered pools only).
  uint32_t CachedCells() const;
  // True when one of the pool's blocks holds the cell; the pool's lock is held.
  bool HoldsCell(const void* cell) const;

  void* m_blocks = nullptr;    // block list, linked through each block's first word
  void* m_freeList = nullptr;  // free cells, linked through each cell's first word
  // Cells of the newest block not yet handed out: [m_carveLow, m_carveTop), taken
  // from the top down. A block is not touched when it is added: each cell is
  // filled when it is first handed out, so adding a block costs no more than
  // the allocation and its pages are faulted in as they are used.
  uintptr_t m_carveLow = 0;
  uintptr_t m_carveTop = 0;
  std::atomic<uint32_t> m_cellsInUse{0};
  std::atomic<uint32_t> m_cellsFree{0};
  SRWLock m_lock;  // guards both lists; the counts change only under it
  const uint32_t m_cellSize;    // a power of two; cells are aligned to it
  const uint32_t m_blockBytes;  // cell area of one block (a multiple of the cell size)
  const bool m_registered;      // blocks entered in the block table, serves MemoryManager::Alloc
};

// A pool of cells of kCellSize bytes in blocks whose cell area is kBlockBytes;
// each block yields kBlockBytes / kCellSize - 1 cells.
template <uint32_t kCellSize, uint32_t kBlockBytes, bool kRegistered>
class CBucket final : public CBucketBase {
  static_assert(kCellSize >= sizeof(void*) && (kCellSize & (kCellSize - 1)) == 0,
                "cells are powers of two that hold a link word");
  static_assert(kBlockBytes % kCellSize == 0 && kBlockBytes / kCellSize >= 2,
                "a block holds at least one whole cell after alignment");

 public:
  constexpr CBucket() : CBucketBase(kCellSize, kBlockBytes, kRegistered) {}
};

// Header ahead of every pool block's cell area.
struct CBucketBlockHeader {
  void* next;            // next block of the same pool
  CBucketBase* owner;    // the pool, in registered pools only (null otherwise)
};
constexpr uint32_t kBucketBlockHeaderBytes = 16;
static_assert(sizeof(CBucketBlockHeader) == kBucketBlockHeaderBytes);

// Registered pools' blocks are aligned to this many bytes and span whole
// multiples of it, so the pool of any address is found from its granule.
constexpr uint32_t kBucketBlockGranule = 65536;

// Byte that fills a fresh block's cell area, so that memory used before it was
// written stands out in a debugger.
constexpr uint8_t kBucketFillByte = 0x78;

using VMStackBucket = CBucket<32768, 1048576, false>;
using RValueBucket = CBucket<16, 1048576, false>;

// The interpreter's value stacks: 31 cells of 32 KB per 1 MB block.
extern VMStackBucket VMStackPool;
// The member cells of structs and instances: 65535 cells of 16 bytes per block.
extern RValueBucket RValuePool;

// Cells visited by CheckFreeList over the run, and whether one was stray.
extern std::atomic<int64_t> g_BucketCellsChecked;
extern std::atomic<bool> g_BucketPoolFault;
