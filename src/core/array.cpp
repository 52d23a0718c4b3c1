// Array record, holder and creation.
#include "core/array.h"

#include "core/memory_manager.h"

bool g_ArrayCopyOnWrite = true;
int64_t g_ArrayOwnerToken = 0;

GCArrayThing::GCArrayThing() : QZObjectBase(0, kValueUnset) {
  array = new RefCountedArray{this, nullptr, 0, 0, 0, 0, 0};
  kind = kObjKindArrayHolder;
  // Seam: registration in the collector's object table.
}

GCArrayThing::~GCArrayThing() {
  for (int32_t i = 0; i < array->length; ++i) RValue_Free(&array->items[i]);
  MEM_FREE(array->items);
  delete array;
  array = nullptr;
}

RefCountedArray* Array_Create() {
  GCArrayThing* holder = new GCArrayThing();
  if (g_ArrayCopyOnWrite) holder->array->refCount = 1;
  return holder->array;
}
