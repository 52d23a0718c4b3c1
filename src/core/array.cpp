// Array record, holder, creation, and the holder's collector slots.
#include "core/array.h"

#include "core/gc.h"
#include "core/gc_internal.h"
#include "core/memory_manager.h"

bool g_ArrayCopyOnWrite = true;
int64_t g_ArrayOwnerToken = 0;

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

RefCountedArray* Array_Create() {
  GCArrayThing* holder = new GCArrayThing();
  if (g_ArrayCopyOnWrite) holder->array->refCount = 1;
  return holder->array;
}
