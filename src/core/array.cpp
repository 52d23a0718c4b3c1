// Arrays: the record and its collector holder, creation and copy, element reads
// and stores with growth, copy-on-write, nested arrays and the index errors.
#include "core/array.h"

#include <algorithm>
#include <cstring>

#include "core/error.h"
#include "core/gc.h"
#include "core/gc_internal.h"
#include "core/memory_manager.h"

bool g_ArrayCopyOnWrite = true;
int64_t g_ArrayOwnerToken = 0;
ArrayIndexError g_ArrayIndexError = {false, 0, 0, 0, -1};
uint32_t g_ArrayPointerStamp = 0;
GCArrayThing* g_ArrayPendingStore = nullptr;

// ============================================================ holder

GCArrayThing::GCArrayThing() : QZObjectBase(0, kValueUnset) {
  array = new RefCountedArray{this, nullptr, 0, 0, 0, 0, 0};
  GC_RegisterObject(this);
  kind = kObjKindArrayHolder;
}

GCArrayThing::~GCArrayThing() {
  if (array == nullptr) return;
  for (int32_t i = 0; i < array->length; ++i) RValue_Free(&array->items[i]);
  MEM_FREE(array->items);
  delete array;
  array = nullptr;
}

bool GCArrayThing::Mark(uint32_t* markBitmap, int32_t bitmapWords) {
  if (!QZObjectBase::Mark(markBitmap, bitmapWords)) return false;
  for (int32_t i = 0; i < array->length; ++i) RValue_AddToScanList(&array->items[i], this);
  return true;
}

void GCArrayThing::Free(bool) {
  PreFree();
  ThreadFreeMembers(nullptr, false);
  for (int32_t i = 0; i < array->length; ++i) {
    RValue_Free(&array->items[i]);
    array->items[i].i64 = 0;
    array->items[i].kind = kValueUndefined;
  }
  array->length = 0;
  prototype = nullptr;
  if (!GC_DeferHolderDelete(this)) delete this;
}

void GCArrayThing::ThreadFree(bool, GCDeferredRelease* deferred) {
  ThreadFreeMembers(deferred, false);
  // Elements stay where they are until the main thread has released them; the
  // holder (and with it the element block) is deleted by the next batch.
  for (int32_t i = 0; i < array->length; ++i) deferred->ReleaseValue(&array->items[i], kGCDecrefElement);
  array->length = 0;
  prototype = nullptr;
  deferred->AddFreedArray(this);
}

// ============================================================ index errors

void Array_SetIndexError(int32_t index, int32_t length) { g_ArrayIndexError = {true, index, 0, length, -1}; }

void Array_ClearIndexError() { g_ArrayIndexError = {false, 0, 0, 0, -1}; }

// ============================================================ helpers

namespace {

uint32_t KindOf(const RValue* value) { return value->kind & kKindWordMask; }

// Pushes an owner context for one store and pops it again, also when a getter,
// setter or raised error leaves by exception.
class ContextScope {
 public:
  explicit ContextScope(QZObjectBase* container) { GC_PushContext(container); }
  ~ContextScope() { GC_PopContexts(1); }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;
};

// A reference copy of a value that keeps it alive while the slot it came from is
// overwritten.
class HeldCopy {
 public:
  explicit HeldCopy(const RValue* source) { RValue_CopyConstruct(&m_value, source); }
  ~HeldCopy() { RValue_FreeIfCounted(&m_value); }
  HeldCopy(const HeldCopy&) = delete;
  HeldCopy& operator=(const HeldCopy&) = delete;
  const RValue* Get() const { return &m_value; }

 private:
  RValue m_value{};
};

// The container the barrier records a new or copied array under: the innermost
// owner context, else the global struct.
QZObjectBase* BarrierContainer() {
  QZObjectBase* context = GC_GetContextTop();
  return context != nullptr ? context : GC_GetGlobalStruct();
}

// An array nobody has owned yet belongs to the code that first reads or indexes it.
void TakeToken(RefCountedArray* array) {
  if (array->ownerToken == 0) array->ownerToken = g_ArrayOwnerToken;
}

// The copy-on-write test. The store paths spare an array that only this value
// holds; the indexing path decides by the token alone.
bool MustCopy(const RefCountedArray* array, bool storePath) {
  if (!g_ArrayCopyOnWrite || array->ownerToken == g_ArrayOwnerToken) return false;
  return !storePath || array->refCount != 1;
}

// Releases what the value holds and makes it a new empty array recorded under
// `container`. The flags word is kept: member cells carry their attributes there.
RefCountedArray* MakeNewArray(RValue* value, QZObjectBase* container) {
  RValue_Free(value);
  RefCountedArray* array = Array_Create();
  value->arr = array;
  value->kind = kValueArray;
  GC_WriteBarrier(container, array->owner);
  return array;
}

// Points the value at a copy of its array owned by the current token.
RefCountedArray* CopyForWrite(RValue* value) {
  RefCountedArray* copy = Array_Copy(value->arr, g_ArrayOwnerToken, 0, kArrayCopyAll);
  value->arr = copy;
  GC_WriteBarrier(BarrierContainer(), copy->owner);
  return copy;
}

// Lengthens the array so that index (>= its length) is an element; the new
// elements read as the number 0. The capacity becomes index + 1, or at least half
// as much again when geometric, rounded up to what the block holds. A value pointer that pointed into the old element
// block is moved with it (a store from one element into another). False, with
// nothing changed, when the length or capacity would pass 32 bits or the memory
// runs out.
// The first block of an array that grows geometrically: pushes start from a
// few elements rather than one.
constexpr int64_t kGeometricFirstCapacity = 4;

bool GrowToIndex(RefCountedArray* array, int32_t index, bool geometric, const RValue** keep) {
  const int64_t newLength = static_cast<int64_t>(index) + 1;
  if (newLength > INT32_MAX) return false;
  if (newLength > array->capacity) {
    int64_t capacity = newLength;
    if (geometric) {
      capacity = std::max({static_cast<int64_t>(array->capacity) * 3 / 2, newLength, kGeometricFirstCapacity});
    }
    if (capacity > INT32_MAX) return false;
    // The rest of the block the memory manager gives is capacity too, so that
    // pushes one at a time do not move the elements on every store.
    capacity = std::min<int64_t>(
        INT32_MAX, MemoryManager::GoodSize(static_cast<size_t>(capacity) * sizeof(RValue)) / sizeof(RValue));
    RValue* old = array->items;
    auto* items = static_cast<RValue*>(MEM_REALLOC(old, static_cast<size_t>(capacity) * sizeof(RValue), true));
    if (items == nullptr) return false;
    if (items != old) {
      if (keep != nullptr && old != nullptr) {
        const auto at = reinterpret_cast<uintptr_t>(*keep);
        const auto first = reinterpret_cast<uintptr_t>(old);
        if (at >= first && at < first + static_cast<uintptr_t>(array->capacity) * sizeof(RValue)) {
          *keep = items + (at - first) / sizeof(RValue);
        }
      }
      Array_AdvancePointerStamp();
    }
    array->items = items;
    array->capacity = static_cast<int32_t>(capacity);
  }
  // Cells past the length are not live; whatever a shorter length left there
  // must not show through.
  std::memset(static_cast<void*>(array->items + array->length), 0,
              static_cast<size_t>(newLength - array->length) * sizeof(RValue));
  array->length = static_cast<int32_t>(newLength);
  return true;
}

// Makes the value hold an array of its own for a store: a non-array (or a null
// array) becomes a new one, a shared array is copied; an unowned array takes the
// current token.
RefCountedArray* OwnArrayForStore(RValue* value) {
  RefCountedArray* array;
  if (KindOf(value) == kValueArray && value->arr != nullptr) {
    array = MustCopy(value->arr, true) ? CopyForWrite(value) : value->arr;
  } else {
    array = MakeNewArray(value, BarrierContainer());
  }
  TakeToken(array);
  return array;
}

// The immutability check and growth of a store, then the element; null, with the
// index-error state set, for a negative index or a length past 32 bits.
RValue* ElementForStore(RefCountedArray* array, int32_t index, const RValue** keep) {
  if ((array->flags & kArrayFlagImmutable) != 0) Error_Raise("Unable to write to immutable array");
  if (index >= array->length &&
      !GrowToIndex(array, index, (array->flags & kArrayFlagGrowGeometric) != 0, keep)) {
    Array_SetIndexError(index, array->length);
    return nullptr;
  }
  if (index < 0) {
    Array_SetIndexError(index, array->length);
    return nullptr;
  }
  return &array->items[index];
}

// A store of this value over this element is a plain copy of the value's words:
// nothing is counted on either side, the element is no accessor, and no object
// loses a reference (so neither the barrier nor the owner context is needed).
inline bool PlainStore(const RValue* element, const RValue* value) {
  return !RValue_KindInSet(value->kind, kKindSetCounted) &&
         !RValue_KindInSet(element->kind, kKindSetCounted | kKindSetObjectLike);
}

void StoreAt(RefCountedArray* array, int32_t index, const RValue* value, QZObjectBase* self) {
  RValue* element;
  if (index >= 0 && index < array->capacity && (array->flags & kArrayFlagImmutable) == 0) {
    // Pushing within the capacity: the common case of array growth, kept free of
    // calls; the cells between the length and the index read as the number 0.
    element = &array->items[index];
    if (index >= array->length) {
      for (RValue* gap = array->items + array->length; gap < element; ++gap) *gap = RValue{};
      array->length = index + 1;
      // The new cell is known to be the number 0: no need to read it back.
      if (!RValue_KindInSet(value->kind, kKindSetCounted)) {
        element->i64 = value->i64;
        element->flags = value->flags;
        element->kind = value->kind;
        return;
      }
      *element = RValue{};
    }
  } else {
    element = ElementForStore(array, index, &value);
    if (element == nullptr) return;
  }
  if (PlainStore(element, value)) {
    element->i64 = value->i64;
    element->flags = value->flags;
    element->kind = value->kind;
    return;
  }
  ContextScope context(array->owner);
  RValue_SetThroughAccessor(element, value, self, kArrayWholeValue);
}

// A raw pointer held in an accessor object's member slot, null when absent.
void* AccessorCell(QZObjectBase* accessor, int32_t slot) {
  const RValue* cell = accessor->FindSlot(slot);
  return cell != nullptr && KindOf(cell) == kValuePtr ? cell->ptr : nullptr;
}

// The object an accessor's routines run on: its native record, or the object
// being read when it has none (accessors shared through a prototype).
QZObjectBase* AccessorTarget(QZObjectBase* accessor, QZObjectBase* self) {
  void* owner = AccessorCell(accessor, kAccessorOwnerSlot);
  return owner != nullptr ? static_cast<QZObjectBase*>(owner) : self;
}

}  // namespace

// ============================================================ creation and copy

RefCountedArray* Array_Create() {
  GCArrayThing* holder = new GCArrayThing();
  if (g_ArrayCopyOnWrite) holder->array->refCount = 1;
  return holder->array;
}

namespace {
template <typename Number>
void SetReals(RValue* result, int32_t n, const Number* reals) {
  RefCountedArray* a = Array_Create();
  if (n > 0) a->items = static_cast<RValue*>(MEM_ALLOC(size_t(n) * sizeof(RValue), true));
  if (a->items != nullptr) {
    a->length = a->capacity = n;
    for (int32_t i = 0; i < n; i++) RValue_FromReal(&a->items[i], double(reals[i]));
  }
  RValue_Free(result);
  result->arr = a;
  result->flags = 0;
  result->kind = kValueArray;
}
}  // namespace

void Array_SetReals(RValue* result, int32_t n, const double* reals) { SetReals(result, n, reals); }
void Array_SetReals(RValue* result, int32_t n, const float* reals) { SetReals(result, n, reals); }

RefCountedArray* Array_Copy(RefCountedArray* source, int64_t ownerToken, int32_t start, int32_t count) {
  const int64_t sourceLength = source != nullptr ? source->length : 0;
  const int64_t from = std::clamp<int64_t>(start, 0, sourceLength);
  const int64_t available = sourceLength - from;
  const int64_t n = count == kArrayCopyAll ? available : std::clamp<int64_t>(count, 0, available);
  RefCountedArray* copy = Array_Create();
  copy->ownerToken = ownerToken;
  if (n > 0) {
    auto* items = static_cast<RValue*>(MEM_ALLOC(static_cast<size_t>(n) * sizeof(RValue), true));
    if (items != nullptr) {
      copy->items = items;
      copy->length = copy->capacity = static_cast<int32_t>(n);
      ContextScope context(copy->owner);
      for (int64_t i = 0; i < n; ++i) RValue_Assign(&items[i], &source->items[from + i]);
    }
  }
  if (g_ArrayCopyOnWrite && source != nullptr) --source->refCount;
  return copy;
}

// ============================================================ element access

RValue* Array_ElementAt(const RValue* value, int32_t index) {
  const uint32_t kind = KindOf(value);
  if (kind == kValueUnset) {
    Error_Raise("ARRAY argument is unset");
    return nullptr;
  }
  if (kind != kValueArray || value->arr == nullptr) return nullptr;
  RefCountedArray* array = value->arr;
  TakeToken(array);
  if (index < 0 || index >= array->length) return nullptr;
  return &array->items[index];
}

RValue* Array_GetElementForWrite(RValue* value, int32_t index) {
  return ElementForStore(OwnArrayForStore(value), index, nullptr);
}

RValue* Array_GetElementForWriteInContext(RValue* value, int32_t index) {
  RValue* element = Array_GetElementForWrite(value, index);
  // The value holds an array now, whatever the index was.
  GC_PushContext(value->arr->owner);
  return element;
}

RValue* Array_ReadElementCompiled(RValue* value, int32_t index) {
  if (KindOf(value) != kValueArray || value->arr == nullptr) {
    Error_Raise("trying to index variable that is not an array");
    return value;
  }
  RefCountedArray* array = value->arr;
  TakeToken(array);
  if (index < 0 || index >= array->length) {
    Error_Raise("index out of bounds request %d maximum size is %d", index, array->length);
    return nullptr;
  }
  return &array->items[index];
}

bool Array_IndexValue(RValue* result, RValue* container, QZObjectBase* self, int32_t index, bool write, bool grow) {
  if (index == kArrayWholeValue) {
    if (KindOf(container) == kValueArray && container->arr != nullptr) TakeToken(container->arr);
    RValue out;
    RValue_GetThroughAccessor(&out, container, self, index);
    *result = out;
    return true;
  }
  if (KindOf(container) != kValueArray) {
    if (!write) {
      if (!RValue_IsAccessor(container)) Error_Raise("trying to index a variable which is not an array");
      RValue out;
      RValue_GetThroughAccessor(&out, container, self, index);
      *result = out;
      return true;
    }
    MakeNewArray(container, BarrierContainer());
  } else if (write && container->arr == nullptr) {
    // A kind-2 value without an array is an empty array everywhere else; writing
    // through it gives it one rather than failing with length 0.
    MakeNewArray(container, BarrierContainer());
  }
  RefCountedArray* array = container->arr;
  if (array != nullptr) TakeToken(array);
  if (array != nullptr && index >= 0) {
    bool grown = true;
    if (write && grow && index >= array->length) {
      if (MustCopy(array, false)) array = CopyForWrite(container);
      grown = GrowToIndex(array, index, false, nullptr);
    } else if (write && MustCopy(array, true)) {
      // The element pointer handed out is written through (a[i][j] = v): a
      // shared outer array is copied first, as every store path does, or the
      // write would reach the other holders.
      array = CopyForWrite(container);
    }
    if (grown && index < array->length) {
      RValue* element = &array->items[index];
      if (!write) {
        RValue out;
        RValue_GetThroughAccessor(&out, element, self, kArrayWholeValue);
        *result = out;
        return true;
      }
      if (KindOf(element) != kValueArray || element->arr == nullptr) MakeNewArray(element, array->owner);
      // A row reached through an element reference is filled an element at a
      // time (a[i][j] = v in a loop): it grows by half its capacity, as an
      // array stored into an element at a time does, so that filling it is
      // linear rather than quadratic.
      element->arr->flags |= kArrayFlagGrowGeometric;
      result->ptr = element;
      result->flags = g_ArrayPointerStamp;
      result->kind = kValuePtr;
      g_ArrayPendingStore = array->owner;
      return true;
    }
  }
  Array_SetIndexError(index, array != nullptr ? array->length : 0);
  result->real = 0.0;
  result->flags = 0;
  result->kind = kValueNumber;
  return false;
}

void Array_SetElement(RValue* container, const RValue* value, QZObjectBase* self, int32_t index) {
  const bool isArray = KindOf(container) == kValueArray;
  if (!isArray && index == kArrayWholeValue) {
    RValue_SetThroughAccessor(container, value, self, index);
    return;
  }
  if (RValue_IsAccessor(container)) {
    RValue_SetThroughAccessor(container, value, self, index);
    return;
  }
  if (isArray && index == kArrayWholeValue) {
    RValue_Assign(container, value);
    return;
  }
  if (value == container) {
    // x[i] = x: the container is about to become (or be copied into) an array,
    // so the value is taken before that happens.
    HeldCopy held(value);
    StoreAt(OwnArrayForStore(container), index, held.Get(), self);
    return;
  }
  StoreAt(OwnArrayForStore(container), index, value, self);
}

void Array_SetElementInPlace(RValue* container, const RValue* value, QZObjectBase* self, int32_t index) {
  if (KindOf(container) != kValueArray || container->arr == nullptr) {
    // Not what the caller promised: take the full store path rather than read a
    // missing array.
    Array_SetElement(container, value, self, index);
    return;
  }
  StoreAt(container->arr, index, value, self);
}

// ============================================================ accessors

bool RValue_IsAccessor(const RValue* value) {
  return KindOf(value) == kValueStruct && value->obj != nullptr && value->obj->kind == kObjKindAccessor;
}

void RValue_GetThroughAccessor(RValue* result, const RValue* value, QZObjectBase* self, int32_t index) {
  RValue out;
  if (RValue_IsAccessor(value)) {
    out = RValue_Undefined();
    QZObjectBase* accessor = value->obj;
    if (auto getter = reinterpret_cast<PropertyGetter>(AccessorCell(accessor, kAccessorGetterSlot))) {
      getter(AccessorTarget(accessor, self), &out, index);
    }
  } else {
    RValue_CopyConstruct(&out, value);
  }
  *result = out;
}

void RValue_SetThroughAccessor(RValue* target, const RValue* value, QZObjectBase* self, int32_t index) {
  if (!RValue_IsAccessor(target)) {
    RValue_Assign(target, value);
    return;
  }
  QZObjectBase* accessor = target->obj;
  if (auto setter = reinterpret_cast<PropertySetter>(AccessorCell(accessor, kAccessorSetterSlot))) {
    setter(AccessorTarget(accessor, self), value, index);
  }
}
