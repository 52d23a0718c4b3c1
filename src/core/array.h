// Script arrays: the RefCountedArray record behind an array value (kind 2), its
// collector holder GCArrayThing (object kind 5), and the global state that steers
// copy-on-write: the switch and the current owner token. Values share arrays by
// reference; the holder, owned by the collector, owns the array record and its
// element block, marks the elements and releases them when it is freed (on the
// main thread, or on the collector thread with the counted payloads left to the
// main thread). Creation lives here; element reads, stores, growth and
// copy-on-write copies belong to the array operations.
#pragma once

#include <cstdint>

#include "core/object.h"
#include "core/rvalue.h"

class GCArrayThing;

// Bits of RefCountedArray::flags.
constexpr int32_t kArrayFlagImmutable = 0x1;   // writes are refused
constexpr int32_t kArrayFlagGrowGeometric = 0x2;  // capacity grows by half when it runs out

struct RefCountedArray {
  GCArrayThing* owner;  // the collector's holder; it points back at this record
  RValue* items;        // capacity elements from the memory manager, or null
  int64_t ownerToken;   // token of the code that made or last copied it; 0 = not yet owned
  int32_t refCount;     // values sharing it; kept only while copy-on-write is on
  int32_t flags;        // kArrayFlag* bits
  int32_t length;       // elements in use
  int32_t capacity;     // elements allocated; growth zero-fills the new part
};
static_assert(sizeof(RefCountedArray) == 40);

// The collector's holder of one array (object kind 5), registered at creation.
// Deleting it frees every element, the element block and the record. Freed by
// the collector, it releases its elements first and is deleted only once every
// other dead holder of the same sweep has released its own, so that lowering an
// inner array's count never reads a freed record.
class GCArrayThing : public QZObjectBase {
 public:
  GCArrayThing();
  ~GCArrayThing() override;

  // Marks the holder, then queues every element's object.
  bool Mark(uint32_t* markBitmap, int32_t bitmapWords) override;
  // Releases members and elements (length 0) and deletes the holder, at the end
  // of the running free pass when one runs.
  void Free(bool keepMap) override;
  // The same on the collector thread: string, array and owned-pointer elements go
  // to the decref list in place, and the holder to the array free list (deleted
  // by the thread's next batch).
  void ThreadFree(bool keepMap, GCDeferredRelease* deferred) override;

  RefCountedArray* array;  // never null while the holder lives
};

// Copy-on-write switch: on at start, set from the game options when the data loads.
// With it off, array values hold no reference count.
extern bool g_ArrayCopyOnWrite;
// The current owner token: the self of the code that runs (0 = none).
extern int64_t g_ArrayOwnerToken;

// A new empty array in a new holder (items null, length, capacity, flags and owner
// token 0); reference count 1 with copy-on-write on.
RefCountedArray* Array_Create();
