// cArray: the engine's growable array of element pointers, with two owning
// variants. cArray only forgets an element it clears; cOwningArrayDelete
// destroys and deletes it; cOwningArrayFree returns its memory to the memory
// manager. Clearing goes through the virtual ClearElement, so Clear and
// SetLength release elements the way the array's own variant does, also when
// called through a plain cArray pointer.
//
// Callers: the engine's tables of rooms, events, timelines, extension
// functions, instances and strings. The array owns its pointer block (memory
// manager); the owning variants own the elements as well. Main thread only.
#pragma once

#include <cstdint>
#include <type_traits>

#include "core/memory_manager.h"

// Resizes a block of element pointers from oldCount to newCount (> 0) entries,
// the new entries null. Null when the memory manager is exhausted or the size
// does not fit in memory; the old block is then untouched.
void* cArray_ResizeItems(void* items, int64_t oldCount, int64_t newCount, size_t itemBytes);
void cArray_FreeItems(void* items);

template <class T>
class cArray {
  static_assert(std::is_pointer_v<T>, "a cArray holds element pointers");

 public:
  cArray() = default;
  virtual ~cArray() { Clear(); }
  cArray(const cArray&) = delete;
  cArray& operator=(const cArray&) = delete;

  // Releases element index and stores null there; false (and nothing done)
  // when index is outside 0 .. count - 1 or there are no items.
  virtual bool ClearElement(int64_t index) {
    if (!InRange(index)) return false;
    items[index] = nullptr;
    return true;
  }

  // Releases every element and frees the block.
  void Clear() {
    if (count == 0) return;
    for (int64_t i = 0; i < count; ++i) ClearElement(i);
    cArray_FreeItems(items);
    items = nullptr;
    count = 0;
  }

  // Releases the elements past n, or adds null elements up to n. A negative
  // length is refused; when the memory manager cannot grow the block the array
  // keeps its length.
  void SetLength(int64_t n) {
    if (n == count || n < 0) return;
    for (int64_t i = n; i < count; ++i) ClearElement(i);
    if (n > 0) {
      void* resized = cArray_ResizeItems(items, count, n, sizeof(T));
      if (resized != nullptr) {
        items = static_cast<T*>(resized);
      } else if (n > count) {
        return;
      }
      // A shrink that could not reallocate keeps the larger block.
    } else {
      cArray_FreeItems(items);
      items = nullptr;
    }
    count = n;
  }

  int64_t count = 0;   // elements in items
  T* items = nullptr;  // count element pointers (any may be null), or null when count is 0

 protected:
  bool InRange(int64_t index) const { return items != nullptr && index >= 0 && index < count; }
};

// Owns its elements: clearing one destroys and deletes it.
template <class T>
class cOwningArrayDelete : public cArray<T> {
 public:
  ~cOwningArrayDelete() override { this->Clear(); }

  bool ClearElement(int64_t index) override {
    if (!this->InRange(index)) return false;
    T element = this->items[index];
    // Null the slot first, so a destructor that looks at the array sees it gone.
    this->items[index] = nullptr;
    delete element;
    return true;
  }
};

// Owns its elements as memory-manager blocks (texts): clearing one frees it.
template <class T>
class cOwningArrayFree : public cArray<T> {
 public:
  ~cOwningArrayFree() override { this->Clear(); }

  bool ClearElement(int64_t index) override {
    if (!this->InRange(index)) return false;
    T element = this->items[index];
    this->items[index] = nullptr;
    MemoryManager::Free(const_cast<void*>(static_cast<const void*>(element)));
    return true;
  }
};
