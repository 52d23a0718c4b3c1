// Provisional tracked-heap-only allocator; replaced by the pooled memory manager.
#include "core/memory_manager.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

void* MemoryManager::Alloc(size_t size, const char*, int, bool clear) {
  if (size == 0) return nullptr;
  return clear ? std::calloc(1, size) : std::malloc(size);
}
void* MemoryManager::AllocAligned(size_t size, size_t alignment, const char*, int) {
  if (size == 0) return nullptr;
  return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}
void* MemoryManager::ReAlloc(void* p, size_t size, const char*, int, bool) {
  if (size == 0) { std::free(p); return nullptr; }
  return std::realloc(p, size);
}
void MemoryManager::Free(void* p, bool) { std::free(p); }
void* MemoryManager::SetLength(void** p, size_t size, const char* f, int l) { return *p = ReAlloc(*p, size, f, l, true); }
bool MemoryManager::IsTracked(const void*) { return false; }
void MemoryManager::Init() {}
bool MemoryManager::IsInitialised() { return false; }
int MemoryManager::ReportStats(StatsCallback, void*, bool) { return 0; }
int64_t MemoryManager::PoolFreeBytes() { return 0; }
void* MemoryManager::CAlloc(size_t c, size_t s) { return std::calloc(c, s); }
void* MemoryManager::Malloc(size_t s) { return std::malloc(s); }
void* MemoryManager::ReAllocZeroed(void* p, size_t s) { return std::realloc(p, s); }
void MemoryManager::FreeC(void* p) { std::free(p); }
char* MemoryManager::StrDup(const char* t) { return strdup(t); }
static std::recursive_mutex g_mmMutex;
void MemoryManager::InitLock() {}
void MemoryManager::Lock() { g_mmMutex.lock(); }
void MemoryManager::Unlock() { g_mmMutex.unlock(); }
void MemoryManager_ComputeUsage(int64_t* u, int64_t* f, int64_t* p) { *u = *f = *p = 0; }
void* Nursery_Alloc(uint32_t n) { return std::malloc(n); }
void Nursery_Free(void*) {}
void Nursery_Reset() {}
