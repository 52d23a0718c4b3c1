// Provisional tracked-heap-only allocator; replaced by the pooled memory manager.
#include "core/memory_manager.h"

#include <cstdlib>
#include <cstring>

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
