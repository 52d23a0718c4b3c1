// Script arrays: the RefCountedArray record behind an array value (kind 2), its
// collector holder GCArrayThing (object kind 5), and the operations on them:
// creation and copy, element reads and stores with growth, nested arrays, the
// copy-on-write rule and the indexing errors.
//
// Callers: compiled code (element pointers and reads), the interpreter and the
// variable layer (Array_IndexValue, Array_SetElement, the index-error state, the
// pointer stamp, the pending store container), the array built-ins (plain item
// access, in-place stores, copies), the text conversion (element reads).
//
// Ownership: values share arrays by reference; the holder, owned by the
// collector, owns the array record and its element block, marks the elements and
// releases them when it is freed (on the main thread, or on the collector thread
// with the counted payloads left to the main thread). The reference count and the
// owner token only steer copy-on-write: while the switch is on, a write through a
// value whose array belongs to other code copies the array first, so that a
// script that received an array does not change its sender's copy.
//
// Everything here runs on the main thread.
#pragma once

#include <cstdint>

#include "core/object.h"
#include "core/rvalue.h"

class GCArrayThing;

// Bits of RefCountedArray::flags.
constexpr int32_t kArrayFlagImmutable = 0x1;   // writes are refused
constexpr int32_t kArrayFlagGrowGeometric = 0x2;  // capacity grows by half when it runs out

// The index that means "no index": an access with it acts on the whole value.
constexpr int32_t kArrayWholeValue = INT32_MIN;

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

// ---------------------------------------------------------------------------
// Global state
// ---------------------------------------------------------------------------

// Copy-on-write switch: on at start, set from the game options when the data loads.
// With it off, array values hold no reference count.
extern bool g_ArrayCopyOnWrite;
// The current owner token: the self of the code that runs (0 = none).
extern int64_t g_ArrayOwnerToken;

// What the last failed index left for the caller that reports it.
struct ArrayIndexError {
  bool set;        // an index failed since the last clear
  int32_t index;   // the index asked for
  int32_t index2;  // second index of the report (always 0)
  int32_t length;  // length of the indexed array; 0 when it was not an array
  int32_t extra;   // always -1
};
extern ArrayIndexError g_ArrayIndexError;
void Array_SetIndexError(int32_t index, int32_t length);
void Array_ClearIndexError();

// Moves on whenever an array's element block moves. Element references carry the
// value current when they were made in their flags word, so a holder of one can
// tell whether its address still points into a live block.
extern uint32_t g_ArrayPointerStamp;
// Moves the stamp on, past values with the owned-pointer bit: an element
// reference is a kind-3 value, and releasing it must never delete the element.
inline void Array_AdvancePointerStamp() {
  do {
    ++g_ArrayPointerStamp;
  } while ((g_ArrayPointerStamp & kRValueFlagOwnedPtr) != 0);
}
// The holder of the array most recently indexed for writing: the interpreter
// pushes it as owner context for the store that follows (and clears it).
extern GCArrayThing* g_ArrayPendingStore;

// ---------------------------------------------------------------------------
// Creation and copy
// ---------------------------------------------------------------------------

// A new empty array in a new holder (items null, length, capacity, flags and owner
// token 0); reference count 1 with copy-on-write on.
RefCountedArray* Array_Create();
// Makes *result a new array holding the n numbers, releasing what it held.
void Array_SetReals(RValue* result, int32_t n, const double* reals);
void Array_SetReals(RValue* result, int32_t n, const float* reals);

// Count meaning "to the end of the source".
constexpr int32_t kArrayCopyAll = INT32_MAX;
// A new array holding copies of source[start .. start + count - 1] (assignment
// rule, the new holder as owner context); length = capacity = count, flags 0,
// the given owner token, count 1 with copy-on-write on. The range is clipped to
// the source (a null source gives an empty array). With copy-on-write on the
// source loses one reference: the caller's value now holds the copy.
RefCountedArray* Array_Copy(RefCountedArray* source, int64_t ownerToken, int32_t start, int32_t count);

// ---------------------------------------------------------------------------
// Element access
// ---------------------------------------------------------------------------

// The element, or null when the value holds no array or the index is outside it.
// An unset value raises "ARRAY argument is unset".
RValue* Array_ElementAt(const RValue* value, int32_t index);

// Makes the value hold its own writable array (a non-array is replaced by a new
// one; a shared array is copied) and returns element `index`, growing the array
// (zero-filled) to reach it. Null for a negative index, or when the length would
// pass 32 bits (the index-error state is then set). Raises "Unable to write to
// immutable array" for an immutable array and goes on when that returns.
RValue* Array_GetElementForWrite(RValue* value, int32_t index);
// The same, then pushes the array's holder as owner context for the store the
// caller makes; the caller pops it (GC_PopContexts(1)) whatever the result.
RValue* Array_GetElementForWriteInContext(RValue* value, int32_t index);

// Plain access for code that checks the index against the length itself: no
// bounds check, no copy-on-write.
inline RValue* Array_GetItem(RefCountedArray* array, int32_t index) { return &array->items[index]; }
inline int32_t Array_GetLength(const RefCountedArray* array) { return array->length; }

// Compiled code's element read: the element when 0 <= index < length. An index
// outside raises "index out of bounds request %d maximum size is %d" and gives
// null; a value without an array raises "trying to index variable that is not
// an array" and gives the value itself.
RValue* Array_ReadElementCompiled(RValue* value, int32_t index);

// The interpreter's and built-ins' indexing. `result` is an out slot: it is
// overwritten without being released and then holds its own reference.
// - index kArrayWholeValue: the container itself (an accessor's getter result).
// - reading: a copy of the element (through its accessor when it is one); a
//   container that is not an array raises "trying to index a variable which is
//   not an array" (not for an accessor) and gives the container.
// - writing: a container that is not an array becomes a new empty one; with
//   `grow` an index past the end grows the array exactly to it (after the
//   copy-on-write test); the element becomes an array when it is not one, and the
//   result is an element reference (kind ptr, the element's address, the pointer
//   stamp in its flags); the holder becomes the pending store container.
// False for a negative index, an index past the end (reading, or without grow)
// or a length past 32 bits: the index-error state is set and the result is the
// number 0.
bool Array_IndexValue(RValue* result, RValue* container, QZObjectBase* self, int32_t index, bool write, bool grow);

// Stores a value at an index: the whole value for kArrayWholeValue; an accessor
// container's setter; else the container becomes (or stays) an array of its
// own, which grows to reach the index (by half its capacity when the grow flag
// is set, else exactly), and the element is assigned with the holder as owner
// context. A negative index, or a length past 32 bits, stores nothing and sets
// the index-error state.
void Array_SetElement(RValue* container, const RValue* value, QZObjectBase* self, int32_t index);
// After a store of one element (not the whole value) into `container`: an
// array that bytecode fills an element at a time, in a local, a global or a
// member, grows by half its capacity from then on, so that filling it is
// linear rather than a new block per element.
inline void Array_NoteElementStore(RValue* container, int32_t index) {
  if (index != kArrayWholeValue && (container->kind & kKindWordMask) == kValueArray && container->arr != nullptr) {
    container->arr->flags |= kArrayFlagGrowGeometric;
  }
}
// The immutability check, growth and store of Array_SetElement for a container
// already known to hold a writable array of its own (array built-ins).
void Array_SetElementInPlace(RValue* container, const RValue* value, QZObjectBase* self, int32_t index);

// ---------------------------------------------------------------------------
// Accessors
// ---------------------------------------------------------------------------

// Member slots of an accessor object (object kind 4, class "Property"): raw
// pointers (kind ptr) to the native record it reads, its PropertyGetter and its
// PropertySetter (null for a read-only member).
constexpr int32_t kAccessorOwnerSlot = 0;
constexpr int32_t kAccessorGetterSlot = 1;
constexpr int32_t kAccessorSetterSlot = 2;

// True for a struct value whose object is an accessor object.
bool RValue_IsAccessor(const RValue* value);
// Reads a value that may be an accessor: its getter runs with the accessor's
// owner (or `self` when it has none) and the index; any other value is copied
// (the result holds its own reference). `result` is an out slot.
void RValue_GetThroughAccessor(RValue* result, const RValue* value, QZObjectBase* self, int32_t index);
// Writes a value that may be an accessor: its setter runs (nothing for a
// read-only one); any other target is assigned the new value.
void RValue_SetThroughAccessor(RValue* target, const RValue* value, QZObjectBase* self, int32_t index);
