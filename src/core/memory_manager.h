// The one allocator of the program: fixed-size cell pools for small sizes, a
// tracked heap behind a 32-byte header for everything else, usage figures, the
// per-frame nursery and "MemoryManagerMutex" (which guards string reference
// counts, not the allocator). Global operator new/delete forward here, so do the
// plain-function hooks that C libraries allocate through. Any thread may
// allocate and free. Every entry takes the caller's source file and line
// (accepted, not stored).
//
// Requests of 1..512 bytes and of exactly 16384 bytes come from the pools once
// `Init` has run; everything else, and everything before `Init` (or in builds
// with ENGINE_PLAIN_HEAP), is a tracked heap block. Tracked blocks are entered in
// a registry, so `Free` and `IsTracked` never read memory they cannot prove is
// ours: a block that another allocator made is handed to the run-time free as
// it is.
#pragma once

#include <cstddef>
#include <cstdint>

class Mutex;
class CBucketBase;

class MemoryManager {
 public:
  // Null for size 0. On exhaustion: usage lines, then a run-time error; null if
  // that returns.
  static void* Alloc(size_t size, const char* file, int line, bool clear);
  // Alignment is a power of two; not zeroed; null on failure without a report.
  static void* AllocAligned(size_t size, size_t alignment, const char* file, int line);
  // Moves the data to a block of the new size unless the block already suits it
  // (the same size; without clear, a pool cell the new size would be given
  // anyway; a heap block the run-time heap extends in place); size 0 frees and
  // returns null; a failed move returns null and keeps p. Clear zeroes the
  // growth. A block from AllocAligned keeps its data, not its alignment.
  static void* ReAlloc(void* p, size_t size, const char* file, int line, bool clear);
  // The bytes a request of this size is given room for (its pool cell's size
  // once the pools are on, else the size itself): a container that sizes its
  // blocks by it uses the slack, and ReAlloc within it keeps the block.
  static size_t GoodSize(size_t size);
  // ReAlloc of *pointer with clear; stores and returns the new pointer.
  static void* SetLength(void** pointer, size_t size, const char* file, int line);
  // Frees a block of the pools or the tracked heap; null is ignored; any other
  // run-time heap block goes to the run-time free. skipStripe is for the memory
  // manager's own use.
  static void Free(void* p, bool skipStripe = false);
  // True for a block of the tracked heap (also when shifted by AllocAligned);
  // false for null, pool cells and any address we did not hand out.
  static bool IsTracked(const void* p);

  // Switches the registered pools on. Called once at start-up, after the static
  // initialisers; blocks made before it are freed correctly at any time.
  static void Init();
  static bool IsInitialised();

  // The registered pool whose block holds p, or null.
  static CBucketBase* FindBucket(const void* p);

  // Calls callback(context, key, value) for "totalUsed", "free", "peakUsage"
  // (non-zero figures only); prints the usage lines unless quiet. Returns the
  // last callback result (0 when none ran).
  using StatsCallback = int (*)(void* context, const char* key, int64_t value);
  static int ReportStats(StatsCallback callback, void* context, bool quiet);
  // Bytes on the free lists of the registered pools and the stack pool.
  static int64_t PoolFreeBytes();
  // Bytes currently handed out in tracked blocks (requested sizes, no headers).
  static int64_t TrackedBytes();

  // The plain-function entries (the hooks libraries allocate through).
  static void* CAlloc(size_t count, size_t size);
  static void* Malloc(size_t size);
  static void* ReAllocZeroed(void* p, size_t size);
  static void FreeC(void* p);
  static char* StrDup(const char* text);

  // "MemoryManagerMutex".
  static void InitLock();
  static void Lock();
  static void Unlock();

 private:
  friend class CBucketBase;
  // A cell of the registered pool for size, or null (not initialised, size not
  // pooled, pool exhausted).
  static void* BucketAlloc(size_t size, bool clear);
  // A pool cell, else a tracked block; null on failure, without a report.
  static void* AllocInternal(size_t size, bool clear);
  // Enters a registered pool block [first, last] in the page map.
  static bool RegisterBlock(uintptr_t first, uintptr_t last, CBucketBase* owner);
};

// Measures usage: used = in-use bytes of the process heap minus the pools' free
// cells; free = the pools' free cells; peak = the highest used seen.
void MemoryManager_ComputeUsage(int64_t* used, int64_t* free, int64_t* peak);
// The reporting half of ReportStats, for figures already measured.
int MemoryManager_ReportUsage(int64_t used, int64_t free, int64_t peak,
                              MemoryManager::StatsCallback callback, void* context, bool quiet);

// Scratch memory valid until the next Nursery_Reset (once per frame). Results are
// 8-byte aligned; sizes are rounded up to a multiple of 8.
void* Nursery_Alloc(uint32_t n);
// Gives back the most recent allocation; any other pointer is ignored.
void Nursery_Free(void* p);
void Nursery_Reset();
// Bytes of the nursery's main block.
uint64_t Nursery_Capacity();

// Allocation with the caller's source position.
#define MEM_ALLOC(size, clear) MemoryManager::Alloc((size), __FILE__, __LINE__, (clear))
#define MEM_REALLOC(p, size, clear) MemoryManager::ReAlloc((p), (size), __FILE__, __LINE__, (clear))
#define MEM_FREE(p) MemoryManager::Free((p), false)
