// The one allocator of the program: fixed-size cell pools for small sizes, a
// tracked heap behind a 32-byte header for everything else, usage figures, the
// per-frame nursery and "MemoryManagerMutex" (which guards string reference
// counts, not the allocator). Global operator new/delete forward here.
// Every entry takes the caller's source file and line (accepted, not stored).
#pragma once

#include <cstddef>
#include <cstdint>

class Mutex;

class MemoryManager {
 public:
  // Null for size 0. On exhaustion: usage lines, then a run-time error; null if
  // that returns.
  static void* Alloc(size_t size, const char* file, int line, bool clear);
  // Not zeroed; null on failure without a report.
  static void* AllocAligned(size_t size, size_t alignment, const char* file, int line);
  static void* ReAlloc(void* p, size_t size, const char* file, int line, bool clear);
  // ReAlloc of *pointer with clear; stores and returns the new pointer.
  static void* SetLength(void** pointer, size_t size, const char* file, int line);
  // Frees a block of the pools or the tracked heap; null is ignored.
  static void Free(void* p, bool skipStripe = false);
  static bool IsTracked(const void* p);

  static void Init();
  static bool IsInitialised();

  // Calls callback(context, key, value) for "totalUsed", "free", "peakUsage"
  // (non-zero figures only); prints the usage lines unless quiet.
  using StatsCallback = int (*)(void* context, const char* key, int64_t value);
  static int ReportStats(StatsCallback callback, void* context, bool quiet);
  static int64_t PoolFreeBytes();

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
};

void MemoryManager_ComputeUsage(int64_t* used, int64_t* free, int64_t* peak);

// Scratch memory valid until the next Nursery_Reset (once per frame).
void* Nursery_Alloc(uint32_t n);
void Nursery_Free(void* p);
void Nursery_Reset();

// Allocation with the caller's source position.
#define MEM_ALLOC(size, clear) MemoryManager::Alloc((size), __FILE__, __LINE__, (clear))
#define MEM_REALLOC(p, size, clear) MemoryManager::ReAlloc((p), (size), __FILE__, __LINE__, (clear))
#define MEM_FREE(p) MemoryManager::Free((p), false)
