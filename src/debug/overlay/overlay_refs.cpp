// Debug references and deferred calls.
#include "debug/overlay/overlay_refs.h"

#include <json-c/json.h>

#include <cstdio>
#include <vector>

#include "core/array.h"
#include "core/gc.h"
#include "core/object.h"
#include "core/ref_kind.h"
#include "core/value_convert.h"
#include "core/variable_access.h"
#include "core/variable_names.h"
#include "io/async_pump.h"
#include "io/json.h"

namespace {

// Resolves debug references to live program values, for reading and for writing. A root reference
// holds a weak link to an object and a variable slot; an element or member reference holds a base
// reference, so access recurses down to the root and opens one container per level on the way
// back. The table owns the references and its indexes are their ids, which DbgRef_MakeValue packs
// into values. DebugOverlay_QueueCall hands function calls over to run later.
std::vector<DbgRef*> g_table;
int32_t g_hiddenCounter = 0;

std::string WithIndex(const std::string& name, int32_t index) {
  if (index == kDbgRefNoIndex) return name;
  return name + "@" + std::to_string(index);
}

// The target must not be null, as it is dereferenced at once.
CWeakRef* MakeOwner(QZObjectBase* target) {
  CWeakRef* weak = new CWeakRef();
  weak->SetTarget(target);
  target->AddWeakRef(weak);
  // Roots the weak reference, not its target. The object can still be collected, after which reads
  // and writes through the reference fail.
  GC_AddRoot(weak);
  return weak;
}

bool IsObjectValue(const RValue* v) { return (v->kind & kKindWordMask) == kValueStruct && v->obj != nullptr; }
bool IsArrayValue(const RValue* v) { return (v->kind & kKindWordMask) == kValueArray; }

// The index a root or element reference uses: the key's value when it reads.
int32_t EffectiveIndex(const DbgRef* ref) {
  // The key is read at each use, so changing the key's variable moves the reference to another
  // element. An unreadable key falls back to the stored index.
  if (ref->key != nullptr) {
    RValue k{};
    if (DbgRef_Read(ref->key, &k)) {
      const int32_t i = RValue_ToInt32(&k);
      RValue_Free(&k);
      return i;
    }
    RValue_Free(&k);
  }
  return ref->index;
}

}  // namespace

int32_t DbgRef_Register(DbgRef* ref) {
  // Fills an empty entry before growing the table; the other references keep their ids.
  for (size_t i = 0; i < g_table.size(); ++i)
    if (g_table[i] == nullptr) {
      g_table[i] = ref;
      return int32_t(i);
    }
  g_table.push_back(ref);
  return int32_t(g_table.size() - 1);
}

int32_t DbgRef_Count() { return int32_t(g_table.size()); }
DbgRef* DbgRef_Get(int32_t id) { return id >= 0 && id < DbgRef_Count() ? g_table[size_t(id)] : nullptr; }

int32_t DbgRef_Create(const char* variableName, QZObjectBase* target, int32_t slot, int32_t index) {
  DbgRef* r = new DbgRef();
  r->owner = MakeOwner(target);
  r->slot = slot;
  r->index = index;
  r->name = WithIndex(variableName != nullptr ? variableName : "", index);
  return DbgRef_Register(r);
}

int32_t DbgRef_CreateKeyedVariable(const char* variableName, QZObjectBase* target, int32_t slot, int32_t keyId) {
  // A bad key id is accepted here: the name then ends in "@" and the stored index is used.
  DbgRef* key = DbgRef_Get(keyId);
  DbgRef* r = new DbgRef();
  r->owner = MakeOwner(target);
  r->slot = slot;
  r->key = key;
  r->name = std::string(variableName != nullptr ? variableName : "") + "@" + (key != nullptr ? key->name : "");
  return DbgRef_Register(r);
}

int32_t DbgRef_CreateElement(int32_t baseId, int32_t index) {
  DbgRef* base = DbgRef_Get(baseId);
  // -1 is not a valid id, and DbgRef_Get answers it with null.
  if (base == nullptr) return -1;
  DbgRef* r = new DbgRef();
  // A plain pointer, so the base must stay in the table as long as this reference is used.
  r->base = base;
  r->index = index;
  r->name = WithIndex(base->name, index);
  return DbgRef_Register(r);
}

int32_t DbgRef_CreateMember(int32_t baseId, int32_t slot, int32_t index) {
  DbgRef* base = DbgRef_Get(baseId);
  if (base == nullptr) return -1;
  DbgRef* r = new DbgRef();
  r->base = base;
  r->slot = slot;
  r->index = index;
  r->name = WithIndex(base->name, index);
  return DbgRef_Register(r);
}

int32_t DbgRef_CreateKeyedElement(int32_t baseId, int32_t keyId) {
  DbgRef* base = DbgRef_Get(baseId);
  DbgRef* key = DbgRef_Get(keyId);
  if (base == nullptr || key == nullptr) return -1;
  DbgRef* r = new DbgRef();
  r->base = base;
  r->key = key;
  r->name = base->name + "@" + key->name;
  return DbgRef_Register(r);
}

bool DbgRef_Read(const DbgRef* ref, RValue* out) {
  if (ref == nullptr) return false;
  if (ref->owner != nullptr) {
    QZObjectBase* target = GC_WeakTarget(ref->owner);
    if (target == nullptr) return false;
    return Variable_GetValue(target, ref->slot, EffectiveIndex(ref), out, false, false);
  }
  if (ref->base == nullptr) return false;
  // Holds the base's value for this level only and is released on both ways out.
  RValue container{};
  if (!DbgRef_Read(ref->base, &container)) {
    RValue_Free(&container);
    return false;
  }
  bool ok = false;
  // Without a key, a negative slot marks an element reference and any other slot a member of a
  // struct.
  if (ref->key != nullptr || ref->slot < 0) {
    const int32_t index = EffectiveIndex(ref);
    // An unkeyed reference without an index yields the whole array, but a key that gives no index
    // makes the read fail.
    if (IsArrayValue(&container) && (ref->key == nullptr || index != kDbgRefNoIndex)) {
      if (index == kDbgRefNoIndex) {
        RValue_Assign(out, &container);
        ok = true;
      } else {
        const RefCountedArray* a = container.arr;
        // An index outside the array fails the read and leaves out untouched.
        if (a != nullptr && index >= 0 && index < a->length) {
          RValue_Assign(out, &a->items[index]);
          ok = true;
        }
      }
    } else if (ref->key == nullptr && index == kDbgRefNoIndex) {
      // An element reference without index is the base's value itself.
      RValue_Assign(out, &container);
      ok = true;
    }
  } else if (IsObjectValue(&container)) {
    ok = Variable_GetValue(container.obj, ref->slot, ref->index, out, false, false);
  }
  RValue_Free(&container);
  return ok;
}

bool DbgRef_Write(const DbgRef* ref, const RValue* value) {
  if (ref == nullptr) return false;
  if (ref->owner != nullptr) {
    QZObjectBase* target = GC_WeakTarget(ref->owner);
    if (target == nullptr) return false;
    return Variable_SetValue(target, ref->slot, EffectiveIndex(ref), value);
  }
  if (ref->base == nullptr) return false;
  RValue container{};
  if (!DbgRef_Read(ref->base, &container)) {
    RValue_Free(&container);
    return false;
  }
  bool ok = false;
  if (ref->key != nullptr || ref->slot < 0) {
    const int32_t index = EffectiveIndex(ref);
    // Negative indexes are refused, so an element write needs a real position.
    if (IsArrayValue(&container) && index >= 0) {
      Array_SetElement(&container, value, nullptr, index);
      ok = true;
    }
  } else if (IsObjectValue(&container)) {
    ok = Variable_SetValue(container.obj, ref->slot, ref->index, value);
  }
  RValue_Free(&container);
  return ok;
}

int32_t DbgRef_HoldFunction(const RValue* function) {
  QZObjectBase* global = GC_GetGlobalStruct();
  if (global == nullptr) return -1;
  char name[32];
  // The counter gives each held function its own hidden global variable, starting with
  // "@@DbgRef0@@". The function can then be read through an ordinary root reference.
  std::snprintf(name, sizeof name, "@@DbgRef%d@@", g_hiddenCounter++);
  const int32_t slot = Variable_SlotForName(0, name);
  Variable_SetValue(global, slot, kDbgRefNoIndex, function);
  return DbgRef_Create(name, global, slot, kDbgRefNoIndex);
}

void DebugOverlay_QueueCall(const RValue* function, const char* argumentJson) {
  RValue argument{};
  if (argumentJson != nullptr) {
    json_object* parsed = json_tokener_parse(argumentJson);
    Json_ToRValue(&argument, "", parsed);
    // Released only after the conversion has read it. Malformed text parses to null, which json-c
    // accepts here.
    json_object_put(parsed);
  } else {
    RValue_FromReal(&argument, 0.0);
  }
  Async_AddDeferredCall(*function, argument);
  RValue_Free(&argument);
}

void DbgRef_MakeValue(RValue* out, int32_t id) {
  // Releases what out held before, so the caller must pass an initialised value.
  RValue_Free(out);
  // The kind fills the upper 32 bits and the id the lower. Going through uint32_t stops a negative
  // id from spreading its sign bits over the kind.
  out->i64 = int64_t((uint64_t(uint32_t(kRefDbgRef)) << 32) | uint32_t(id));
  out->flags = 0;
  out->kind = kValueRef;
}

void DbgRef_ResetForTests() {
  for (DbgRef* r : g_table) {
    // The root must go while the reference still holds its owner pointer, before the delete below.
    if (r != nullptr && r->owner != nullptr) GC_RemoveRoot(r->owner);
    delete r;
  }
  g_table.clear();
  // Ids and hidden names both start again from 0 after this.
  g_hiddenCounter = 0;
}
