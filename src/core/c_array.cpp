// cArray's pointer-block management, shared by every element type.
#include "core/c_array.h"

#include <cstddef>
#include <cstring>

#include "core/memory_manager.h"

// Reallocates the pointer block in one step and zeroes just the added tail, so an owning array
// that later clears those slots meets null, not garbage.
void* cArray_ResizeItems(void* items, int64_t oldCount, int64_t newCount, size_t itemBytes) {
  // Dividing SIZE_MAX keeps the check itself from overflowing, as the multiplication below could.
  if (newCount <= 0 || static_cast<uint64_t>(newCount) > SIZE_MAX / itemBytes) return nullptr;
  void* resized = MemoryManager::ReAlloc(items, static_cast<size_t>(newCount) * itemBytes, __FILE__,
                                         __LINE__, false);
  if (resized == nullptr) return nullptr;
  if (newCount > oldCount) {
    // Growing from 3 to 5 eight-byte slots clears bytes 24 to 39.
    const int64_t from = oldCount > 0 ? oldCount : 0;
    // Null pointers are all-zero bytes on this platform.
    std::memset(static_cast<char*>(resized) + static_cast<size_t>(from) * itemBytes, 0,
                static_cast<size_t>(newCount - from) * itemBytes);
  }
  return resized;
}

void cArray_FreeItems(void* items) { MemoryManager::Free(items); }
