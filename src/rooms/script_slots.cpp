// Script slots of cameras and layers, and their collector proxy.
#include "rooms/script_slots.h"

#include "core/function_table.h"
#include "core/gc.h"
#include "core/method.h"
#include "core/ref_kind.h"
#include "core/script.h"
#include "core/value_convert.h"

// Keeps method values alive while they sit in slots outside collected objects, and runs what a
// slot holds. The proxy registers itself as a root on construction, and marking it queues every
// slot for scanning. ScriptSlot_Store creates it on the first method and reuses it afterwards, so
// it must be given all of the owner's slots. The owner has to call ScriptSlot_ReleaseProxy before
// its slots disappear, because the proxy holds bare pointers to them.
ScriptSlotsProxy::ScriptSlotsProxy(std::initializer_list<RValue*> owned)
    : QZObjectBase(0, kValueUnset), slots(owned) {
  kind = kObjKindContainer;
  GC_RegisterObject(this);
  GC_AddRoot(this);
}

bool ScriptSlotsProxy::Mark(uint32_t* markBitmap, int32_t bitmapWords) {
  if (!QZObjectBase::Mark(markBitmap, bitmapWords)) return false;
  for (RValue* slot : slots) RValue_AddToScanList(slot, this);
  return true;
}

void ScriptSlotsProxy::Free(bool) {
  PreFree();
  ThreadFreeMembers(nullptr, false);
  delete this;
}

void ScriptSlotsProxy::ThreadFree(bool, GCDeferredRelease* deferred) {
  ThreadFreeMembers(deferred, false);
  delete this;
}

bool ScriptSlot_IsMethod(const RValue& v) {
  return RValue_GetKind(&v) == kValueStruct && v.obj != nullptr && v.obj->kind == kObjKindMethod;
}

bool ScriptSlot_IsReference(const RValue& v) {
  switch (RValue_GetKind(&v)) {
    case kValueNumber:
    case kValueInt32:
    case kValueInt64:
    case kValueBool:
      return true;
    case kValueStruct:
      return ScriptSlot_IsMethod(v);
    case kValueRef:
      return static_cast<int32_t>(v.i64 >> 32) == kRefScript;
    default:
      return false;
  }
}

void ScriptSlot_Store(ScriptSlotsProxy** proxy, std::initializer_list<RValue*> slots, RValue* slot,
                      const RValue& value) {
  // Plain script numbers need no collector support, so an owner that never stores a method never
  // gets a proxy.
  if (ScriptSlot_IsMethod(value) && *proxy == nullptr) *proxy = new ScriptSlotsProxy(slots);
  if (*proxy != nullptr) GC_PushContext(*proxy);
  RValue_Assign(slot, &value);
  if (*proxy != nullptr) GC_PopContexts(1);
}

void ScriptSlot_ReleaseProxy(ScriptSlotsProxy** proxy) {
  if (*proxy == nullptr) return;
  (*proxy)->slots.clear();
  // Until it is collected the proxy may still be marked, which is harmless only because its slot
  // list is already empty.
  GC_RemoveRoot(*proxy);
  *proxy = nullptr;
}

bool ScriptSlot_Run(const RValue& value, CInstance* self) {
  RValue result{};
  bool ran = false;
  if (ScriptSlot_IsMethod(value)) {
    RValue method = value;
    Method_Call(self, &result, &method, 0, nullptr);
    ran = true;
  } else {
    int32_t script = RValue_ToInt32(&value);
    if (script != -1) {
      // Indices below the base count from the start of the script table: 5 becomes the base plus
      // 5.
      if (script < kFunctionIdScriptBase) script += kFunctionIdScriptBase;
      Script_CallById(script, self, self, 0, &result, nullptr);
      ran = true;
    }
  }
  RValue_FreeIfCounted(&result);
  return ran;
}
