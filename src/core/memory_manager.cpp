// The memory manager: cell pools, block table, tracked heap, usage figures,
// nursery and "MemoryManagerMutex".
//
// Lock order: stripe lock, then cache-list lock (released before any pool
// lock), then pool lock, then page-map lock, then registry shard lock. Finding
// the pool of an address takes no lock. Figures (heap totals, peak, pool
// counts) are atomics read without locks, and failures are reported only once
// every allocator lock is released, so a report can never wait on a lock its own
// thread holds.
#include "core/memory_manager.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "core/bucket.h"
#include "core/error.h"
#include "core/rvalue_pool.h"
#include "base/console.h"
#include "base/mutex.h"
#include "platform/os/os.h"

namespace {

#ifdef ENGINE_PLAIN_HEAP
// Every request is its own tracked heap block, so sanitizers see each one.
constexpr bool kPlainHeap = true;
#else
constexpr bool kPlainHeap = false;
#endif

// ---------------------------------------------------------------------------
// Tracked heap header
// ---------------------------------------------------------------------------

// Ahead of every tracked block. The two magics stand 20 and 16 bytes before
// the handed-out pointer; the zero word keeps a plain block from ever looking
// like a block shifted by AllocAligned (whose marker sits in the 8 bytes just
// ahead of the pointer).
struct TrackedHeader {
  uint64_t wideSize;  // 0, or the size when it does not fit `size`
  int32_t size;       // requested size, or kSizeIsWide
  uint32_t magicA;    // kTrackedMagicA
  uint32_t magicB;    // kTrackedMagicB
  uint32_t zero[2];   // always 0
  uint32_t spare;     // unused
};
constexpr size_t kHeaderBytes = 32;
static_assert(sizeof(TrackedHeader) == kHeaderBytes);
static_assert(offsetof(TrackedHeader, magicA) == kHeaderBytes - 20);
static_assert(offsetof(TrackedHeader, magicB) == kHeaderBytes - 16);

constexpr uint32_t kTrackedMagicA = 0xDEADC0DE;
constexpr uint32_t kTrackedMagicB = 0xBAADB00B;
// A size of 2^31 bytes or more is recorded in the 64-bit word; the 32-bit field
// then holds this value, which no real size has.
constexpr int32_t kSizeIsWide = -1;

// Marker of a pointer moved forward by AllocAligned: this word, then the shift
// with kShiftFlag set, in the 8 bytes right ahead of the pointer.
constexpr uint32_t kShiftMagic = 0x1234ABCD;
constexpr uint32_t kShiftFlag = 0x80000000u;
// The shift must fit in the marker's 31 bits.
constexpr size_t kMaxAlignment = size_t{1} << 31;

// ---------------------------------------------------------------------------
// Registry of tracked blocks
// ---------------------------------------------------------------------------

// The handed-out pointers of all live tracked blocks, in open-addressed hash
// sets (linear probing, 0 = empty, removal by backward shift) spread over
// shards by address. It lets Free and IsTracked decide ownership without
// reading a byte ahead of a pointer that may belong to someone else.
struct RegistryShard {
  SRWLock lock;
  uintptr_t* slots = nullptr;  // null until the first insert
  size_t capacity = 0;         // a power of two (or 0)
  size_t count = 0;
};

// Enough shards that threads freeing at once rarely meet on one lock.
constexpr size_t kRegistryShards = 64;
// First table of a shard; doubled whenever it would pass half full.
constexpr size_t kRegistryFirstSlots = 256;

constinit RegistryShard g_registry[kRegistryShards];

// Avalanche mix (the 64-bit finaliser of MurmurHash3), so that addresses that
// differ only in high bits still spread over shards and slots.
uint64_t MixAddress(uintptr_t a) {
  uint64_t h = a;
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}

RegistryShard& ShardFor(uint64_t h) { return g_registry[h & (kRegistryShards - 1)]; }
size_t HomeSlot(uint64_t h, size_t capacity) { return (h >> 6) & (capacity - 1); }

// The slot holding key, or capacity when absent; the shard's lock is held.
size_t Registry_FindSlot(const RegistryShard& s, uintptr_t key, uint64_t h) {
  if (!s.slots) return s.capacity;
  size_t mask = s.capacity - 1;
  for (size_t i = HomeSlot(h, s.capacity);; i = (i + 1) & mask) {
    if (s.slots[i] == key) return i;
    if (s.slots[i] == 0) return s.capacity;
  }
}

void Registry_Place(uintptr_t* slots, size_t capacity, uintptr_t key) {
  size_t mask = capacity - 1;
  size_t i = HomeSlot(MixAddress(key), capacity);
  while (slots[i] != 0) i = (i + 1) & mask;
  slots[i] = key;
}

// False when the table cannot grow (out of memory).
bool Registry_Insert(uintptr_t key) {
  uint64_t h = MixAddress(key);
  RegistryShard& s = ShardFor(h);
  SRWGuard guard(&s.lock);
  if ((s.count + 1) * 2 > s.capacity) {
    size_t capacity = s.capacity ? s.capacity * 2 : kRegistryFirstSlots;
    auto* slots = static_cast<uintptr_t*>(std::calloc(capacity, sizeof(uintptr_t)));
    if (!slots) return false;
    for (size_t i = 0; i < s.capacity; ++i)
      if (s.slots[i]) Registry_Place(slots, capacity, s.slots[i]);
    std::free(s.slots);
    s.slots = slots;
    s.capacity = capacity;
  }
  Registry_Place(s.slots, s.capacity, key);
  ++s.count;
  return true;
}

bool Registry_Contains(uintptr_t key) {
  uint64_t h = MixAddress(key);
  RegistryShard& s = ShardFor(h);
  SRWGuard guard(&s.lock);
  return Registry_FindSlot(s, key, h) != s.capacity;
}

// True when key was present (and is now gone).
bool Registry_Remove(uintptr_t key) {
  uint64_t h = MixAddress(key);
  RegistryShard& s = ShardFor(h);
  SRWGuard guard(&s.lock);
  size_t hole = Registry_FindSlot(s, key, h);
  if (hole == s.capacity) return false;
  size_t mask = s.capacity - 1;
  // Backward shift: pull later entries of the probe run into the hole when the
  // hole lies on their path from home.
  for (size_t j = (hole + 1) & mask; s.slots[j] != 0; j = (j + 1) & mask) {
    size_t home = HomeSlot(MixAddress(s.slots[j]), s.capacity);
    bool onPath = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
    if (onPath) {
      s.slots[hole] = s.slots[j];
      hole = j;
    }
  }
  s.slots[hole] = 0;
  --s.count;
  return true;
}

// ---------------------------------------------------------------------------
// Heap figures
// ---------------------------------------------------------------------------

std::atomic<int64_t> g_heapTotal{0};  // bytes handed out in tracked blocks
std::atomic<int64_t> g_heapPeak{0};   // highest total or measured use seen

void RaisePeak(int64_t value) {
  int64_t seen = g_heapPeak.load(std::memory_order_relaxed);
  while (seen < value && !g_heapPeak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// ---------------------------------------------------------------------------
// Tracked blocks
// ---------------------------------------------------------------------------

uint8_t* AsBytes(const void* p) { return static_cast<uint8_t*>(const_cast<void*>(p)); }

// A fresh tracked block of size bytes; null on failure (no report).
void* Tracked_Alloc(size_t size, bool clear) {
  if (size > SIZE_MAX - kHeaderBytes) return nullptr;
  void* base = nullptr;
  if (size >= os::kLargePageBytes && !clear) {
    // Blocks this big taken to be filled are tables and node runs read all
    // over. Starting on a large page, every whole large page of one can back
    // it, which spares most of its page faults and translation misses. A
    // cleared block keeps the heap's zero pages instead, which cost nothing
    // until touched, and a sparse one stays small.
    if (posix_memalign(&base, os::kLargePageBytes, size + kHeaderBytes) != 0) return nullptr;
    os::AdviseLargePages(base, size + kHeaderBytes);
  } else {
    base = clear ? std::calloc(1, size + kHeaderBytes) : std::malloc(size + kHeaderBytes);
  }
  if (!base) return nullptr;
  auto* header = new (base) TrackedHeader{};
  if (size > static_cast<size_t>(INT32_MAX)) {
    header->wideSize = size;
    header->size = kSizeIsWide;
  } else {
    header->size = static_cast<int32_t>(size);
  }
  header->magicA = kTrackedMagicA;
  header->magicB = kTrackedMagicB;
  uint8_t* p = AsBytes(base) + kHeaderBytes;
  if (!Registry_Insert(reinterpret_cast<uintptr_t>(p))) {
    std::free(base);
    return nullptr;
  }
  int64_t total = g_heapTotal.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed) +
                  static_cast<int64_t>(size);
  RaisePeak(total);
  return p;
}

// Where a registered pointer's block starts and how many bytes it holds. Only
// called for pointers found in the registry, so the bytes read are ours.
struct TrackedInfo {
  TrackedHeader* header;
  size_t shift;  // bytes between the header's end and the pointer (AllocAligned)
  size_t size;   // recorded size of the underlying block
  bool intact;   // both magics present
};

TrackedInfo Tracked_Inspect(const void* p) {
  uint32_t marker[2];
  std::memcpy(marker, AsBytes(p) - 8, sizeof marker);
  size_t shift = 0;
  if (marker[0] == kShiftMagic && (marker[1] & kShiftFlag)) shift = marker[1] & ~kShiftFlag;
  auto* header = reinterpret_cast<TrackedHeader*>(AsBytes(p) - shift - kHeaderBytes);
  TrackedInfo info{header, shift, 0, header->magicA == kTrackedMagicA && header->magicB == kTrackedMagicB};
  info.size = header->size == kSizeIsWide ? header->wideSize : static_cast<size_t>(header->size);
  return info;
}

// The last block whose damaged header this thread found while releasing it;
// MemoryManager::Free reports it once its locks are released (a console may
// allocate or free).
thread_local void* t_damagedBlock = nullptr;

// Releases a pointer already removed from the registry. False when its header
// is damaged: the block is leaked and noted in t_damagedBlock.
bool Tracked_Release(void* p) {
  TrackedInfo info = Tracked_Inspect(p);
  // Something wrote over the header; its size and shift cannot be trusted, so
  // handing an address to the run-time free could corrupt its heap.
  if (!info.intact) {
    t_damagedBlock = p;
    return false;
  }
  g_heapTotal.fetch_sub(static_cast<int64_t>(info.size), std::memory_order_relaxed);
  std::free(info.header);
  return true;
}

// ---------------------------------------------------------------------------
// Page map of pool blocks
// ---------------------------------------------------------------------------

// Registered pool blocks are aligned to a granule and cover whole granules, so
// the granule of an address names the pool that owns it. The map is a two-level
// radix table read without locks: blocks are never given back, so an entry,
// once published, never changes.
constexpr unsigned kGranuleShift = 16;
constexpr size_t kGranuleBytes = size_t{1} << kGranuleShift;
static_assert(kGranuleBytes == kBucketBlockGranule);
constexpr unsigned kLeafShift = 32;  // address bits above the leaf's reach
constexpr size_t kLeafEntries = size_t{1} << (kLeafShift - kGranuleShift);
constexpr unsigned kAddressBits = 48;
constexpr size_t kTopEntries = size_t{1} << (kAddressBits - kLeafShift);

struct PageLeaf {
  std::atomic<CBucketBase*> owner[kLeafEntries];
};
constinit std::atomic<PageLeaf*> g_pageTop[kTopEntries] = {};
// Serialises the making of leaves; lookups never take it.
constinit SRWLock g_pageLock;

// ---------------------------------------------------------------------------
// Locks and switches
// ---------------------------------------------------------------------------

// Frees of addresses in one stripe never overlap.
constexpr size_t kStripeLocks = 32;
constinit SRWLock g_stripeLocks[kStripeLocks];

SRWLock* StripeFor(const void* p) {
  auto a = reinterpret_cast<uintptr_t>(p);
  uint32_t mixed = static_cast<uint32_t>((a >> 8) ^ a);
  return &g_stripeLocks[(mixed * 7u) & (kStripeLocks - 1)];
}

std::atomic<bool> g_initialised{false};

// ---------------------------------------------------------------------------
// Failure reports
// ---------------------------------------------------------------------------

// Set while this thread reports an allocation failure, so that a report that
// itself runs out of memory does not report again.
thread_local bool t_reporting = false;

struct ReportingScope {
  ReportingScope() { t_reporting = true; }
  ~ReportingScope() { t_reporting = false; }  // also when the error is thrown
};

void ReportAllocFailure(size_t size) {
  if (t_reporting) return;
  ReportingScope scope;
  int64_t used, free, peak;
  MemoryManager_ComputeUsage(&used, &free, &peak);
  MemoryManager_ReportUsage(used, free, peak, nullptr, nullptr, false);
  Error_Raise("Memory allocation failed: Attempting to allocate %llu bytes\n",
              static_cast<unsigned long long>(size));
}

}  // namespace

// ---------------------------------------------------------------------------
// Pools
// ---------------------------------------------------------------------------

namespace {

constinit CBucket<8, 131072, true> g_bucket8;
constinit CBucket<16, 262144, true> g_bucket16;
constinit CBucket<32, 262144, true> g_bucket32;
constinit CBucket<64, 524288, true> g_bucket64;
constinit CBucket<128, 524288, true> g_bucket128;
constinit CBucket<256, 1048576, true> g_bucket256;
constinit CBucket<512, 2097152, true> g_bucket512;
constinit CBucket<16384, 262144, true> g_bucket16384;

// Pools of 8 to 512 bytes, by log2(cell size) - 3.
constinit CBucketBase* const g_smallPools[] = {&g_bucket8,   &g_bucket16,  &g_bucket32, &g_bucket64,
                                               &g_bucket128, &g_bucket256, &g_bucket512};
// The largest small pool cell; above it only exactly kLargeCell is pooled.
constexpr size_t kSmallCellMax = 512;
constexpr size_t kLargeCell = 16384;

// A pooled request of 1..512 bytes goes to the smallest cell that holds it.
CBucketBase* PoolFor(size_t size) {
  if (size > kSmallCellMax) return size == kLargeCell ? &g_bucket16384 : nullptr;
  if (size <= 8) return g_smallPools[0];
  int bits = 64 - __builtin_clzll(static_cast<unsigned long long>(size - 1));
  return g_smallPools[bits - 3];
}

}  // namespace

constinit VMStackBucket VMStackPool;
constinit RValueBucket RValuePool;
std::atomic<int64_t> g_BucketCellsChecked{0};
std::atomic<bool> g_BucketPoolFault{false};

static_assert(std::is_trivially_destructible_v<VMStackBucket>,
              "pools must outlive every static destructor that frees memory");

void* CBucketBase::TakeCell(bool clear) {
  void* cell;
  if constexpr (kPlainHeap) {
    // One tracked block per cell, so sanitizers see overruns between cells.
    cell = Tracked_Alloc(m_cellSize, clear);
    if (!cell) {
      if (!m_registered) ReportAllocFailure(m_cellSize);
      return nullptr;
    }
    m_cellsInUse.fetch_add(1, std::memory_order_relaxed);
    if (!clear) std::memset(cell, kBucketFillByte, m_cellSize);
    return cell;
  }
  SRWLock_Lock(&m_lock);
  bool fresh = false;
  cell = PopCell(&fresh);
  if (!cell) {
    SRWLock_Unlock(&m_lock);
    // A registered pool's caller falls back to the heap and reports there.
    if (!m_registered) ReportAllocFailure(kBucketBlockHeaderBytes + m_blockBytes + m_cellSize);
    return nullptr;
  }
  m_cellsFree.fetch_sub(1, std::memory_order_relaxed);
  m_cellsInUse.fetch_add(1, std::memory_order_relaxed);
  SRWLock_Unlock(&m_lock);
  // The cell is ours alone now; fill it once, outside the lock: a fresh cell
  // wholly (zero or the fill byte), a reused one's link word is restored to the
  // fill byte so an uncleared cell never shows a stale list pointer.
  if (clear)
    std::memset(cell, 0, m_cellSize);
  else
    std::memset(cell, kBucketFillByte, fresh ? m_cellSize : sizeof(void*));
  return cell;
}

bool CBucketBase::AddBlock() {
  size_t bytes = kBucketBlockHeaderBytes + size_t{m_blockBytes} + m_cellSize;
  uint8_t* block;
  if (m_registered) {
    // Whole granules of its own, so the page map can name this pool for them.
    bytes = (bytes + kGranuleBytes - 1) & ~(kGranuleBytes - 1);
    block = static_cast<uint8_t*>(std::aligned_alloc(kGranuleBytes, bytes));
    if (!block) return false;
    auto first = reinterpret_cast<uintptr_t>(block);
    if (!MemoryManager::RegisterBlock(first, first + bytes - 1, this)) {
      std::free(block);
      return false;
    }
    RaisePeak(g_heapTotal.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed) +
              static_cast<int64_t>(bytes));
  } else {
    block = static_cast<uint8_t*>(Tracked_Alloc(bytes, true));
    if (!block) return false;
  }
  uint8_t* area = block + kBucketBlockHeaderBytes;
  auto* header = reinterpret_cast<CBucketBlockHeader*>(block);
  header->next = m_blocks;
  header->owner = m_registered ? this : nullptr;
  m_blocks = block;
  // Cells aligned to their own size, handed out from the highest down.
  const uintptr_t first = (reinterpret_cast<uintptr_t>(area) + m_cellSize) & ~uintptr_t{m_cellSize - 1};
  const uint32_t cells = m_blockBytes / m_cellSize - 1;
  m_carveLow = first;
  m_carveTop = first + uintptr_t{cells} * m_cellSize;
  m_cellsFree.fetch_add(cells, std::memory_order_relaxed);
  return true;
}

void* CBucketBase::PopCell(bool* fresh) {
  if (m_freeList) {
    void* cell = m_freeList;
    m_freeList = *static_cast<void**>(cell);
    *fresh = false;
    return cell;
  }
  if (m_carveTop == m_carveLow && !AddBlock()) return nullptr;
  m_carveTop -= m_cellSize;
  // Not touched yet: whoever hands it out fills it once.
  *fresh = true;
  return reinterpret_cast<void*>(m_carveTop);
}

uint32_t CBucketBase::TakeBatch(uint32_t want, void** head) {
  SRWGuard guard(&m_lock);
  if (!m_freeList) return 0;
  bool fresh = false;
  void* first = PopCell(&fresh);
  // The chain keeps the list's order; it takes reused cells only (fresh ones
  // go out as a range, see TakeFresh), stopping at the end of the free list.
  void* last = first;
  uint32_t n = 1;
  while (n < want && m_freeList) {
    void* next = PopCell(&fresh);
    *static_cast<void**>(last) = next;
    last = next;
    ++n;
  }
  *static_cast<void**>(last) = nullptr;
  m_cellsFree.fetch_sub(n, std::memory_order_relaxed);
  m_cellsInUse.fetch_add(n, std::memory_order_relaxed);
  *head = first;
  return n;
}

void CBucketBase::ReturnBatch(void* head, void* tail, uint32_t n) {
  SRWGuard guard(&m_lock);
  *static_cast<void**>(tail) = m_freeList;
  m_freeList = head;
  m_cellsFree.fetch_add(n, std::memory_order_relaxed);
  m_cellsInUse.fetch_sub(n, std::memory_order_relaxed);
}

bool CBucketBase::HoldsCell(const void* cell) const {
  auto c = reinterpret_cast<uintptr_t>(cell);
  for (void* b = m_blocks; b; b = static_cast<CBucketBlockHeader*>(b)->next) {
    uintptr_t area = reinterpret_cast<uintptr_t>(b) + kBucketBlockHeaderBytes;
    if (c >= area && c < area + m_blockBytes) return true;
  }
  return false;
}

uint32_t CBucketBase::TakeFresh(uint32_t want, uintptr_t* top) {
  SRWGuard guard(&m_lock);
  if (m_carveTop == m_carveLow && !AddBlock()) return 0;
  // Highest cells first, as PopCell carves them; none is touched here.
  const uint32_t n = std::min<uintptr_t>(want, (m_carveTop - m_carveLow) / m_cellSize);
  *top = m_carveTop;
  m_carveTop -= uintptr_t{n} * m_cellSize;
  m_cellsFree.fetch_sub(n, std::memory_order_relaxed);
  m_cellsInUse.fetch_add(n, std::memory_order_relaxed);
  return n;
}

bool CBucketBase::FreeCell(void* cell) {
  if constexpr (kPlainHeap) {
    // Cells are tracked blocks here; any tracked block is accepted, which frees
    // it just as the caller's fallback (MemoryManager::Free) would.
    if (!Registry_Remove(reinterpret_cast<uintptr_t>(cell))) return false;
    Tracked_Release(cell);
    uint32_t inUse = m_cellsInUse.load(std::memory_order_relaxed);
    while (inUse > 0 && !m_cellsInUse.compare_exchange_weak(inUse, inUse - 1, std::memory_order_relaxed)) {
    }
    return true;
  }
  SRWGuard guard(&m_lock);
  if (!m_registered && !HoldsCell(cell)) return false;
  *static_cast<void**>(cell) = m_freeList;
  m_freeList = cell;
  m_cellsFree.fetch_add(1, std::memory_order_relaxed);
  m_cellsInUse.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

uint32_t CBucketBase::GetCellSize() const { return m_cellSize; }

void CBucketBase::CheckFreeList() {
  SRWGuard guard(&m_lock);
  for (void* cell = m_freeList; cell; cell = *static_cast<void**>(cell)) {
    g_BucketCellsChecked.fetch_add(1, std::memory_order_relaxed);
    if (!HoldsCell(cell)) {
      g_BucketPoolFault.store(true);
      // The list is corrupt: going on would hand out memory that is not ours.
      std::abort();
    }
  }
  // The newest block's uncarved cells are free too; their range must lie in it.
  if (m_carveTop != m_carveLow) {
    if (!HoldsCell(reinterpret_cast<void*>(m_carveLow)) ||
        !HoldsCell(reinterpret_cast<void*>(m_carveTop - m_cellSize))) {
      g_BucketPoolFault.store(true);
      std::abort();
    }
    g_BucketCellsChecked.fetch_add(static_cast<int64_t>((m_carveTop - m_carveLow) / m_cellSize),
                                   std::memory_order_relaxed);
  }
}

// ---------------------------------------------------------------------------
// Per-thread cell caches
// ---------------------------------------------------------------------------

// Each thread keeps a short list of cells of every registered pool in front of
// it, so most allocations and frees touch no lock and no shared cache line. A
// cache is filled and drained in batches; a thread's cells go back to their
// pools when the thread ends. Cached cells count as free in the pools' figures.

namespace {

// Registered pools in cache-slot order.
constinit CBucketBase* const g_cachedPools[] = {&g_bucket8,   &g_bucket16,  &g_bucket32,  &g_bucket64,
                                                &g_bucket128, &g_bucket256, &g_bucket512, &g_bucket16384};
constexpr int kCacheSlots = 8;

int CacheSlotOf(uint32_t cellSize) {
  if (cellSize == kLargeCell) return kCacheSlots - 1;
  return 60 - __builtin_clzll(cellSize);  // log2(cellSize) - 3
}

// The cell size of the pool in cache slot `slot`.
constexpr uint32_t SlotCellSize(int slot) {
  return slot == kCacheSlots - 1 ? static_cast<uint32_t>(kLargeCell) : 8u << slot;
}

// The cache slot of the pool that serves a request of `size` bytes (as
// PoolFor chooses it), or -1 when no pool does.
inline int CacheSlotForSize(size_t size) {
  if (size > kSmallCellMax) return size == kLargeCell ? kCacheSlots - 1 : -1;
  if (size <= 8) return 0;
  return 61 - __builtin_clzll(static_cast<unsigned long long>(size - 1));
}

// How many cells a slot holds at most: a cache spans at most 64 KB a slot, and
// always a few cells.
constexpr uint32_t CacheLimitOf(int slot) {
  uint32_t byBytes = 65536u / SlotCellSize(slot);
  return byBytes < 4 ? 4 : (byBytes > 256 ? 256 : byBytes);
}
constexpr uint32_t kCacheLimits[kCacheSlots] = {CacheLimitOf(0), CacheLimitOf(1), CacheLimitOf(2), CacheLimitOf(3),
                                                CacheLimitOf(4), CacheLimitOf(5), CacheLimitOf(6), CacheLimitOf(7)};
constexpr uint32_t CacheLimit(int slot) { return kCacheLimits[slot]; }

enum class CacheState : uint8_t { kUnused, kLive, kGone };

struct ThreadCache {
  void* head[kCacheSlots];
  // Written by the owning thread only; read by usage reports.
  std::atomic<uint32_t> count[kCacheSlots];
  // Cells never handed out yet, [freshTop - freshCount * cell size, freshTop),
  // taken from the top down. They are untouched until taken, so each is
  // filled once, as its taker asks (zero or the fill byte).
  uintptr_t freshTop[kCacheSlots];
  std::atomic<uint32_t> freshCount[kCacheSlots];
  ThreadCache* prev;
  ThreadCache* next;
  CacheState state;
};

constinit thread_local ThreadCache t_cache = {};

// Every live cache, for the figures.
constinit SRWLock g_cacheListLock;
constinit ThreadCache* g_cacheList = nullptr;

void Cache_Flush(ThreadCache& c) {
  for (int slot = 0; slot < kCacheSlots; ++slot) {
    // Untouched cells go back as reused ones: they get the fill byte now, as
    // their first hand-out would have given them.
    if (uint32_t fresh = c.freshCount[slot].load(std::memory_order_relaxed); fresh > 0) {
      CBucketBase* pool = g_cachedPools[slot];
      const uint32_t size = pool->GetCellSize();
      void* head = nullptr;
      void* tail = nullptr;
      for (uint32_t i = 1; i <= fresh; ++i) {
        void* cell = reinterpret_cast<void*>(c.freshTop[slot] - uintptr_t{i} * size);
        std::memset(cell, kBucketFillByte, size);
        *static_cast<void**>(cell) = head;
        head = cell;
        if (!tail) tail = cell;
      }
      c.freshCount[slot].store(0, std::memory_order_relaxed);
      pool->ReturnBatch(head, tail, fresh);
    }
    uint32_t n = c.count[slot].load(std::memory_order_relaxed);
    if (n == 0) continue;
    void* tail = c.head[slot];
    while (*static_cast<void**>(tail)) tail = *static_cast<void**>(tail);
    // Counted out of the cache before the pool takes them back, so a report
    // in between sees them nowhere rather than twice.
    c.count[slot].store(0, std::memory_order_relaxed);
    g_cachedPools[slot]->ReturnBatch(c.head[slot], tail, n);
    c.head[slot] = nullptr;
  }
}

// Gives the thread's cells back when the thread ends. Only touched on the slow
// path, since a thread_local with a destructor costs a guard on every access.
struct CacheReturner {
  ~CacheReturner() {
    ThreadCache& c = t_cache;
    {
      SRWGuard guard(&g_cacheListLock);
      if (c.prev) c.prev->next = c.next; else g_cacheList = c.next;
      if (c.next) c.next->prev = c.prev;
    }
    // Frees that come later in the thread's exit go straight to the pools.
    c.state = CacheState::kGone;
    Cache_Flush(c);
  }
};

// The thread's cache, or null when it has ended.
ThreadCache* Cache_Get() {
  ThreadCache& c = t_cache;
  if (c.state == CacheState::kLive) return &c;
  if (c.state == CacheState::kGone) return nullptr;
  static thread_local CacheReturner returner;
  (void)returner;
  {
    SRWGuard guard(&g_cacheListLock);
    c.next = g_cacheList;
    if (g_cacheList) g_cacheList->prev = &c;
    g_cacheList = &c;
  }
  c.state = CacheState::kLive;
  return &c;
}

[[gnu::noinline]] void* Cache_Take(CBucketBase* pool, bool clear) {
  ThreadCache* c = Cache_Get();
  if (!c) return pool->TakeCell(clear);
  int slot = CacheSlotOf(pool->GetCellSize());
  uint32_t n = c->count[slot].load(std::memory_order_relaxed);
  const uint32_t size = pool->GetCellSize();
  if (n == 0) {
    const uint32_t want = CacheLimit(slot) / 2 > 0 ? CacheLimit(slot) / 2 : 1;
    uint32_t fresh = c->freshCount[slot].load(std::memory_order_relaxed);
    if (fresh == 0) n = pool->TakeBatch(want, &c->head[slot]);
    if (n == 0) {
      // No reused cell to be had: hand out a never-used one, filled only now.
      if (fresh == 0) fresh = pool->TakeFresh(want, &c->freshTop[slot]);
      if (fresh == 0) return nullptr;
      c->freshTop[slot] -= size;
      c->freshCount[slot].store(fresh - 1, std::memory_order_relaxed);
      void* cell = reinterpret_cast<void*>(c->freshTop[slot]);
      std::memset(cell, clear ? 0 : kBucketFillByte, size);
      return cell;
    }
  }
  void* cell = c->head[slot];
  c->head[slot] = *static_cast<void**>(cell);
  c->count[slot].store(n - 1, std::memory_order_relaxed);
  if (clear)
    std::memset(cell, 0, size);
  else
    std::memset(cell, kBucketFillByte, sizeof(void*));
  return cell;
}

// The common cases of Cache_Take and Cache_Give, inlined into the entries: the
// thread's cache is live and has a cell (or room for one) in the slot. Every
// other case takes the full routine.
[[gnu::always_inline]] inline void* Cache_TakeQuick(int slot, bool clear) {
  ThreadCache& c = t_cache;
  if (c.state == CacheState::kLive) [[likely]] {
    const uint32_t n = c.count[slot].load(std::memory_order_relaxed);
    if (n != 0) [[likely]] {
      void* cell = c.head[slot];
      c.head[slot] = *static_cast<void**>(cell);
      c.count[slot].store(n - 1, std::memory_order_relaxed);
      if (clear)
        std::memset(cell, 0, SlotCellSize(slot));
      else
        std::memset(cell, kBucketFillByte, sizeof(void*));
      return cell;
    }
    // A never-used cell is filled wholly, once, as its taker asks.
    if (const uint32_t fresh = c.freshCount[slot].load(std::memory_order_relaxed); fresh != 0) {
      c.freshTop[slot] -= SlotCellSize(slot);
      c.freshCount[slot].store(fresh - 1, std::memory_order_relaxed);
      void* cell = reinterpret_cast<void*>(c.freshTop[slot]);
      std::memset(cell, clear ? 0 : kBucketFillByte, SlotCellSize(slot));
      return cell;
    }
  }
  return Cache_Take(g_cachedPools[slot], clear);
}

void Cache_Give(CBucketBase* pool, void* cell);

[[gnu::always_inline]] inline void Cache_GiveQuick(CBucketBase* pool, void* cell) {
  ThreadCache& c = t_cache;
  if (c.state == CacheState::kLive) [[likely]] {
    const int slot = CacheSlotOf(pool->CellSize());
    const uint32_t n = c.count[slot].load(std::memory_order_relaxed);
    if (n < CacheLimit(slot)) [[likely]] {
      *static_cast<void**>(cell) = c.head[slot];
      c.head[slot] = cell;
      c.count[slot].store(n + 1, std::memory_order_relaxed);
      return;
    }
  }
  Cache_Give(pool, cell);
}

[[gnu::noinline]] void Cache_Give(CBucketBase* pool, void* cell) {
  ThreadCache* c = Cache_Get();
  if (!c) {
    pool->FreeCell(cell);
    return;
  }
  int slot = CacheSlotOf(pool->GetCellSize());
  uint32_t n = c->count[slot].load(std::memory_order_relaxed);
  uint32_t limit = CacheLimit(slot);
  if (n >= limit) {
    // Keep the newest half (warm in this core's cache), return the rest.
    uint32_t keep = limit / 2;
    void* last = c->head[slot];
    for (uint32_t i = 1; i < keep; ++i) last = *static_cast<void**>(last);
    void* rest = *static_cast<void**>(last);
    *static_cast<void**>(last) = nullptr;
    void* tail = rest;
    while (*static_cast<void**>(tail)) tail = *static_cast<void**>(tail);
    c->count[slot].store(keep, std::memory_order_relaxed);
    pool->ReturnBatch(rest, tail, n - keep);
    n = keep;
  }
  *static_cast<void**>(cell) = c->head[slot];
  c->head[slot] = cell;
  c->count[slot].store(n + 1, std::memory_order_relaxed);
}

}  // namespace

uint32_t CBucketBase::CachedCells() const {
  if (!m_registered) return 0;
  int slot = CacheSlotOf(m_cellSize);
  uint32_t total = 0;
  SRWGuard guard(&g_cacheListLock);
  for (ThreadCache* c = g_cacheList; c; c = c->next) {
    total += c->count[slot].load(std::memory_order_relaxed) + c->freshCount[slot].load(std::memory_order_relaxed);
  }
  return total;
}

uint32_t CBucketBase::CellsInUse() const {
  uint32_t out = m_cellsInUse.load(std::memory_order_relaxed);
  uint32_t cached = CachedCells();
  return out > cached ? out - cached : 0;
}

uint32_t CBucketBase::CellsFree() const { return m_cellsFree.load(std::memory_order_relaxed) + CachedCells(); }

// ---------------------------------------------------------------------------
// Allocation entries
// ---------------------------------------------------------------------------

void MemoryManager::Init() { g_initialised.store(true, std::memory_order_release); }

bool MemoryManager::IsInitialised() { return g_initialised.load(std::memory_order_acquire); }

bool MemoryManager::RegisterBlock(uintptr_t first, uintptr_t last, CBucketBase* owner) {
  if ((last >> kAddressBits) != 0) return false;  // beyond the map's reach
  SRWGuard guard(&g_pageLock);
  for (uintptr_t g = first >> kGranuleShift; g <= last >> kGranuleShift; ++g) {
    std::atomic<PageLeaf*>& slot = g_pageTop[g >> (kLeafShift - kGranuleShift)];
    PageLeaf* leaf = slot.load(std::memory_order_relaxed);
    if (!leaf) {
      // On the plain heap, so making the map never re-enters the pools.
      leaf = static_cast<PageLeaf*>(std::calloc(1, sizeof(PageLeaf)));
      if (!leaf) return false;
      slot.store(leaf, std::memory_order_release);
    }
    leaf->owner[g & (kLeafEntries - 1)].store(owner, std::memory_order_release);
  }
  return true;
}

namespace {

// The registered pool whose block holds `p`, or null (FindBucket's body, inlined into Free).
[[gnu::always_inline]] inline CBucketBase* PoolOfAddress(const void* p) {
  auto a = reinterpret_cast<uintptr_t>(p);
  if ((a >> kAddressBits) != 0) return nullptr;
  PageLeaf* leaf = g_pageTop[a >> kLeafShift].load(std::memory_order_acquire);
  if (!leaf) return nullptr;
  return leaf->owner[(a >> kGranuleShift) & (kLeafEntries - 1)].load(std::memory_order_acquire);
}

}  // namespace

CBucketBase* MemoryManager::FindBucket(const void* p) { return PoolOfAddress(p); }

namespace {

[[gnu::always_inline]] inline void* PoolAlloc(size_t size, bool clear) {
  if (kPlainHeap || !g_initialised.load(std::memory_order_acquire)) return nullptr;
  const int slot = CacheSlotForSize(size);
  return slot >= 0 ? Cache_TakeQuick(slot, clear) : nullptr;
}

}  // namespace

void* MemoryManager::BucketAlloc(size_t size, bool clear) { return PoolAlloc(size, clear); }

void* MemoryManager::AllocInternal(size_t size, bool clear) {
  if (void* cell = PoolAlloc(size, clear)) return cell;
  return Tracked_Alloc(size, clear);
}

void* MemoryManager::Alloc(size_t size, const char* /*file*/, int /*line*/, bool clear) {
  if (size == 0) return nullptr;
  if (void* cell = PoolAlloc(size, clear)) return cell;
  void* p = Tracked_Alloc(size, clear);
  if (!p) ReportAllocFailure(size);
  return p;
}

void* MemoryManager::AllocAligned(size_t size, size_t alignment, const char* /*file*/, int /*line*/) {
  if (size == 0) return nullptr;
  if (alignment == 0) alignment = 1;
  if ((alignment & (alignment - 1)) != 0 || alignment > kMaxAlignment) return nullptr;
  if (size > SIZE_MAX - (alignment - 1)) return nullptr;
  void* raw = AllocInternal(size + alignment - 1, false);
  if (!raw) return nullptr;
  auto at = reinterpret_cast<uintptr_t>(raw);
  uintptr_t aligned = (at + alignment - 1) & ~uintptr_t{alignment - 1};
  if (aligned == at) return raw;
  // Only tracked blocks move: a pool cell big enough for size + alignment - 1 is
  // aligned to its own (power-of-two) size, which is at least the alignment.
  // Tracked blocks are 16-byte aligned, so the shift is at least 16 and the
  // marker lies inside the block.
  auto* out = reinterpret_cast<uint8_t*>(aligned);
  uint32_t marker[2] = {kShiftMagic, static_cast<uint32_t>(aligned - at) | kShiftFlag};
  std::memcpy(out - 8, marker, sizeof marker);
  if (!Registry_Insert(aligned)) {
    Free(raw);
    return nullptr;
  }
  Registry_Remove(at);
  return out;
}

void MemoryManager::Free(void* p, bool skipStripe) {
  if (!p) return;
  if (CBucketBase* pool = PoolOfAddress(p)) {
    Cache_GiveQuick(pool, p);
    return;
  }
  SRWLock* stripe = skipStripe ? nullptr : StripeFor(p);
  if (stripe) SRWLock_Lock(stripe);
  if (Registry_Remove(reinterpret_cast<uintptr_t>(p)))
    Tracked_Release(p);
  else
    std::free(p);  // a run-time heap block that another allocator made
  if (stripe) SRWLock_Unlock(stripe);
  if (void* damaged = t_damagedBlock) {
    t_damagedBlock = nullptr;
    g_pDebugConsole->Output("Memory manager: header of tracked block %p is damaged; block leaked\n", damaged);
  }
}

bool MemoryManager::IsTracked(const void* p) {
  return p && Registry_Contains(reinterpret_cast<uintptr_t>(p));
}

namespace {

// Resizes an unshifted tracked block of oldSize bytes through the run-time
// heap, which extends it in place when it can and otherwise moves it; the
// registry follows the move. Null, with the block as it was, when the heap has
// no room. Taking the old key out first leaves room in its shard, so putting
// it back (failure, or a block grown in place) cannot fail; only a moved block
// can find its new shard full, and then it is freed, `lost` is set and the
// failure reported as any allocation's.
void* Tracked_Resize(void* p, size_t oldSize, size_t size, bool* lost) {
  *lost = false;
  if (size > SIZE_MAX - kHeaderBytes || size > static_cast<size_t>(INT32_MAX)) return nullptr;
  if (!Registry_Remove(reinterpret_cast<uintptr_t>(p))) return nullptr;
  void* base = std::realloc(AsBytes(p) - kHeaderBytes, size + kHeaderBytes);
  if (base == nullptr) {
    Registry_Insert(reinterpret_cast<uintptr_t>(p));
    return nullptr;
  }
  auto* header = static_cast<TrackedHeader*>(base);
  header->size = static_cast<int32_t>(size);
  header->wideSize = 0;
  uint8_t* n = AsBytes(base) + kHeaderBytes;
  const int64_t change = static_cast<int64_t>(size) - static_cast<int64_t>(oldSize);
  if (!Registry_Insert(reinterpret_cast<uintptr_t>(n))) {
    std::free(base);
    g_heapTotal.fetch_sub(static_cast<int64_t>(oldSize), std::memory_order_relaxed);
    *lost = true;
    ReportAllocFailure(size);
    return nullptr;
  }
  RaisePeak(g_heapTotal.fetch_add(change, std::memory_order_relaxed) + change);
  return n;
}

}  // namespace

void* MemoryManager::ReAlloc(void* p, size_t size, const char* file, int line, bool clear) {
  if (!p) return Alloc(size, file, line, clear);
  size_t oldSize;
  size_t shift = 0;
  CBucketBase* pool = FindBucket(p);
  if (pool != nullptr) {
    oldSize = pool->GetCellSize();
  } else if (Registry_Contains(reinterpret_cast<uintptr_t>(p))) {
    TrackedInfo info = Tracked_Inspect(p);
    if (!info.intact) {
      g_pDebugConsole->Output("Memory manager: header of tracked block %p is damaged; not reallocated\n", p);
      return nullptr;
    }
    // Behind a shifted pointer only the block's bytes after the shift are usable.
    shift = info.shift;
    oldSize = info.size - info.shift;
  } else {
    g_pDebugConsole->Output("Why are we reallocing a block that we didn't alloc?!\n");
    std::raise(SIGTRAP);
    return nullptr;
  }
  if (size == oldSize) return p;
  if (size == 0) {
    Free(p, true);
    return nullptr;
  }
  if (pool != nullptr) {
    // A cell that the new size would be given anyway stays. With clear, the
    // growth cannot be told from the cell's unused tail: the data moves.
    if (!clear && PoolFor(size) == pool) return p;
  } else if (shift == 0 && PoolFor(size) == nullptr) {
    // Heap to heap: the run-time heap grows the block in place when it can.
    bool lost = false;
    if (void* grown = Tracked_Resize(p, oldSize, size, &lost)) {
      if (clear && size > oldSize) std::memset(AsBytes(grown) + oldSize, 0, size - oldSize);
      return grown;
    }
    if (lost) return nullptr;
  }
  // Taken uncleared: only what the copy leaves is cleared, up to the end of the
  // new cell (a cleared cell is zero to its end, slack included).
  void* n = Alloc(size, file, line, false);
  if (!n) return nullptr;
  const size_t copied = std::min(size, oldSize);
  std::memcpy(n, p, copied);
  if (clear) {
    const CBucketBase* cell = FindBucket(n);
    const size_t end = cell != nullptr ? cell->GetCellSize() : size;
    if (end > copied) std::memset(AsBytes(n) + copied, 0, end - copied);
  }
  Free(p, true);
  return n;
}

size_t MemoryManager::GoodSize(size_t size) {
  if (kPlainHeap || !g_initialised.load(std::memory_order_acquire)) return size;
  const CBucketBase* pool = PoolFor(size);
  return pool != nullptr && size > 0 ? pool->GetCellSize() : size;
}

void* MemoryManager::SetLength(void** pointer, size_t size, const char* file, int line) {
  *pointer = ReAlloc(*pointer, size, file, line, true);
  return *pointer;
}

// ---------------------------------------------------------------------------
// Plain-function entries
// ---------------------------------------------------------------------------

void* MemoryManager::CAlloc(size_t count, size_t size) {
  size_t bytes;
  if (__builtin_mul_overflow(count, size, &bytes)) return nullptr;
  return Alloc(bytes, __FILE__, __LINE__, true);
}

void* MemoryManager::Malloc(size_t size) { return Alloc(size, __FILE__, __LINE__, false); }

void* MemoryManager::ReAllocZeroed(void* p, size_t size) { return ReAlloc(p, size, __FILE__, __LINE__, true); }

void MemoryManager::FreeC(void* p) { Free(p, false); }

char* MemoryManager::StrDup(const char* text) {
  if (!text) return nullptr;
  size_t length = std::strlen(text);
  auto* copy = static_cast<char*>(Alloc(length + 1, __FILE__, __LINE__, true));
  if (copy) std::memcpy(copy, text, length);
  return copy;
}

// ---------------------------------------------------------------------------
// Statistics
// ---------------------------------------------------------------------------

int64_t MemoryManager::PoolFreeBytes() {
  int64_t bytes = VMStackPool.FreeBytes();
  for (CBucketBase* pool : g_smallPools) bytes += pool->FreeBytes();
  return bytes + g_bucket16384.FreeBytes();
}

int64_t MemoryManager::TrackedBytes() { return g_heapTotal.load(std::memory_order_relaxed); }

void MemoryManager_ComputeUsage(int64_t* used, int64_t* free, int64_t* peak) {
  struct mallinfo2 heap = mallinfo2();
  int64_t u = static_cast<int64_t>(heap.uordblks + heap.hblkhd);
  int64_t f = 0;
  int64_t pools = MemoryManager::PoolFreeBytes();
  // Member cells count both the pool's shared list and the main-thread list in front of it.
  int64_t members = RValuePool_FreeBytes();
  u -= pools + members;
  f += pools + members;
  // A sanitizer's heap is not in the walk, which then sees less than the pools.
  if (u < 0) u = 0;
  RaisePeak(u);
  *used = u;
  *free = f;
  *peak = g_heapPeak.load(std::memory_order_relaxed);
}

int MemoryManager_ReportUsage(int64_t used, int64_t free, int64_t peak, MemoryManager::StatsCallback callback,
                              void* context, bool quiet) {
  struct Figure {
    const char* key;    // callback key
    const char* label;  // console line
    int64_t value;
  };
  const Figure figures[] = {
      {"totalUsed", "Total memory used", used},
      {"free", "Free memory", free},
      {"peakUsage", "Peak memory used", peak},
  };
  int result = 0;
  if (callback)
    for (const Figure& f : figures)
      if (f.value != 0) result = callback(context, f.key, f.value);
  if (!quiet)
    for (const Figure& f : figures) {
      if (f.value == 0) continue;
      float megabytes = static_cast<float>(f.value) / 1024.0f / 1024.0f;
      g_pReleaseConsole->Output("%s = %lld (0x%08llx) bytes %.2fMB\n", f.label, static_cast<long long>(f.value),
                                static_cast<unsigned long long>(f.value), static_cast<double>(megabytes));
    }
  return result;
}

int MemoryManager::ReportStats(StatsCallback callback, void* context, bool quiet) {
  int64_t used, free, peak;
  MemoryManager_ComputeUsage(&used, &free, &peak);
  return MemoryManager_ReportUsage(used, free, peak, callback, context, quiet);
}

// ---------------------------------------------------------------------------
// "MemoryManagerMutex"
// ---------------------------------------------------------------------------

namespace {

// The holder lives in plain malloc memory and is never freed: string reference
// counts may be touched until the very end of the run.
Mutex* MemoryManagerMutex() {
  static Mutex* const mutex = [] {
    void* holder = std::malloc(sizeof(Mutex));
    if (!holder) std::abort();  // start-up cannot go on without it
    auto* m = new (holder) Mutex();
    m->Init("MemoryManagerMutex");
    return m;
  }();
  return mutex;
}

}  // namespace

void MemoryManager::InitLock() { MemoryManagerMutex(); }
void MemoryManager::Lock() { MemoryManagerMutex()->Lock(); }
void MemoryManager::Unlock() { MemoryManagerMutex()->Unlock(); }

// ---------------------------------------------------------------------------
// Nursery
// ---------------------------------------------------------------------------

namespace {

// Results are aligned for any scalar the engine stores there (pointers,
// doubles, 64-bit integers), so sizes advance in steps of this many bytes.
constexpr uint64_t kNurseryAlign = 8;
// Link word ahead of each overflow block's bytes.
constexpr uint64_t kNurseryLinkBytes = 8;

struct Nursery {
  uint8_t* main = nullptr;      // main block (null until the first reset after a growth)
  uint64_t capacity = 0;        // bytes of the main block
  uint64_t target = 0;          // capacity the main block takes at the next reset
  uint8_t* bump = nullptr;      // next free byte
  uint64_t remaining = 0;       // bytes from bump to the end of the current block
  uint8_t* recent = nullptr;    // most recent allocation, or null
  void* overflow = nullptr;     // overflow blocks, linked through their first word
};
constinit Nursery g_nursery;

Mutex* NurseryMutex() {
  static Mutex* const mutex = Mutex::Create("NurseryMutex");  // never destroyed
  return mutex;
}

}  // namespace

void* Nursery_Alloc(uint32_t n) {
  Nursery& s = g_nursery;
  const uint64_t need = (uint64_t{n} + kNurseryAlign - 1) & ~(kNurseryAlign - 1);
  uint64_t target;
  {
    MutexGuard guard(NurseryMutex());
    if (need <= s.remaining) {
      uint8_t* result = s.bump;
      s.recent = result;
      s.bump = result + need;
      s.remaining -= need;
      return result;
    }
    target = s.target * 3 / 2;
    if (target < need) target = need * 3 / 2;
  }
  // The new block is allocated with the nursery unlocked: a failure is reported
  // through the consoles, which may reach the nursery themselves.
  auto* block = static_cast<uint8_t*>(MemoryManager::Alloc(target + kNurseryLinkBytes, __FILE__, __LINE__, true));
  if (!block) return nullptr;
  MutexGuard guard(NurseryMutex());
  *reinterpret_cast<void**>(block) = s.overflow;
  s.overflow = block;
  if (target > s.target) s.target = target;
  uint8_t* result = block + kNurseryLinkBytes;
  s.remaining = target - need;
  s.recent = result;
  s.bump = result + need;
  return result;
}

void Nursery_Free(void* p) {
  MutexGuard guard(NurseryMutex());
  Nursery& s = g_nursery;
  if (!p || p != s.recent) return;
  s.remaining += static_cast<uint64_t>(s.bump - s.recent);
  s.bump = s.recent;
  s.recent = nullptr;
}

void Nursery_Reset() {
  MutexGuard guard(NurseryMutex());
  Nursery& s = g_nursery;
  while (s.overflow) {
    void* next = *static_cast<void**>(s.overflow);
    MemoryManager::Free(s.overflow);
    s.overflow = next;
  }
  if (s.target != s.capacity) {
    void* grown = MemoryManager::ReAlloc(s.main, s.target, __FILE__, __LINE__, true);
    // On failure the old block stays and the next reset tries again.
    if (grown) {
      s.main = static_cast<uint8_t*>(grown);
      s.capacity = s.target;
    }
  }
  s.bump = s.main;
  s.remaining = s.capacity;
  s.recent = nullptr;
}

uint64_t Nursery_Capacity() {
  MutexGuard guard(NurseryMutex());
  return g_nursery.capacity;
}
