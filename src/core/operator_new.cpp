// The program's global operator new and delete, every form, routed through the
// memory manager. Compiled into each executable that links the engine (not
// left in the archive), so the linker always takes these over the C++
// library's. Memory from the non-aligned forms is zeroed; the aligned forms go
// through AllocAligned and are not.
#include <cstddef>
#include <new>

#include "core/memory_manager.h"

namespace {

// Source lines the allocations are attributed to (accepted, not stored).
constexpr int kLineNew = 1240;
constexpr int kLineNewNothrow = 1253;
constexpr int kLineNewArray = 1296;

// operator new must return a distinct pointer even for 0 bytes, and the memory
// manager gives null for 0.
size_t AtLeastOne(size_t size) { return size ? size : 1; }

void* NewBlock(size_t size, int line) {
  void* p = MemoryManager::Alloc(AtLeastOne(size), __FILE__, line, true);
  if (!p) throw std::bad_alloc();
  return p;
}

void* NewBlockNothrow(size_t size, int line) noexcept {
  try {
    return MemoryManager::Alloc(AtLeastOne(size), __FILE__, line, true);
  } catch (...) {
    // The failure report may throw the engine's error; this form must not.
    return nullptr;
  }
}

void* NewAligned(size_t size, std::align_val_t alignment, int line) {
  void* p = MemoryManager::AllocAligned(AtLeastOne(size), static_cast<size_t>(alignment), __FILE__, line);
  if (!p) throw std::bad_alloc();
  return p;
}

void* NewAlignedNothrow(size_t size, std::align_val_t alignment, int line) noexcept {
  try {
    return MemoryManager::AllocAligned(AtLeastOne(size), static_cast<size_t>(alignment), __FILE__, line);
  } catch (...) {
    // As NewBlockNothrow: the failure report may throw; this form must not.
    return nullptr;
  }
}

}  // namespace

void* operator new(size_t size) { return NewBlock(size, kLineNew); }
void* operator new[](size_t size) { return NewBlock(size, kLineNewArray); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return NewBlockNothrow(size, kLineNewNothrow); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return NewBlockNothrow(size, kLineNewArray); }

void* operator new(size_t size, std::align_val_t alignment) { return NewAligned(size, alignment, kLineNew); }
void* operator new[](size_t size, std::align_val_t alignment) { return NewAligned(size, alignment, kLineNewArray); }
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return NewAlignedNothrow(size, alignment, kLineNewNothrow);
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return NewAlignedNothrow(size, alignment, kLineNewArray);
}

void operator delete(void* p) noexcept { MemoryManager::Free(p, false); }
void operator delete[](void* p) noexcept { MemoryManager::Free(p, false); }
void operator delete(void* p, size_t) noexcept { MemoryManager::Free(p, false); }
void operator delete[](void* p, size_t) noexcept { MemoryManager::Free(p, false); }
void operator delete(void* p, const std::nothrow_t&) noexcept { MemoryManager::Free(p, false); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { MemoryManager::Free(p, false); }

void operator delete(void* p, std::align_val_t) noexcept { MemoryManager::Free(p, false); }
void operator delete[](void* p, std::align_val_t) noexcept { MemoryManager::Free(p, false); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { MemoryManager::Free(p, false); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { MemoryManager::Free(p, false); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { MemoryManager::Free(p, false); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { MemoryManager::Free(p, false); }
