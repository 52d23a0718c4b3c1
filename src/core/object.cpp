// Object base record, plain-object allocation and the method-value record.
#include "core/object.h"

#include "core/memory_manager.h"

int32_t g_InstanceVariableCount = 0;

QZObjectBase::QZObjectBase(uint32_t hint, uint32_t defaultKind)
    : memberHint(hint), maxMemberHint(hint), defaultMemberKind(defaultKind) {}

QZObjectBase::~QZObjectBase() {
  // Member cells and the member map belong to the member store, which releases
  // them before the object goes; the weak-reference list is the object's own.
  MEM_FREE(weakRefs);
  weakRefs = nullptr;
  weakRefCount = 0;
  prototype = nullptr;
}

QZObjectBase* QZObjectBase::Alloc(uint32_t hint, uint32_t defaultKind, int32_t objectKind) {
  // Seam: the object model reuses the head of the kind's recycle list here and
  // registers the object in the collector's table (slot, generation, creation
  // stamp). Until then every allocation is a fresh, unregistered object.
  QZObjectBase* object = new QZObjectBase(hint, defaultKind);
  object->kind = objectKind;
  object->flags = kObjFlagExtensible;
  return object;
}

CScriptRef::CScriptRef(uint32_t hint, uint32_t defaultKind) : QZObjectBase(hint, defaultKind) {
  RValue_MakeUnset(&context);
  context.flags = 0;
  RValue_MakeUnset(&boundSelf);
  boundSelf.flags = 0;
  kind = kObjKindMethod;
  // Seam: the prototype becomes the shared "[[Method]]" prototype once method
  // values are built, and the object is registered with the collector.
}

CScriptRef::~CScriptRef() {
  RValue_Free(&context);
  RValue_Free(&boundSelf);
}
