// A struct as a JSON object.
#include "core/object_json.h"

#include <json-c/json.h>

#include <cstring>
#include <vector>

#include "core/method.h"
#include "core/object.h"
#include "core/object_runtime.h"
#include "core/variable_names.h"

namespace {

// Builds a JSON object from a struct by walking from the struct up its prototype chain, so the
// nearest member of a name is added first and later ones of that name are passed over. Each
// level's slots are collected, then looked up again one by one, because a getter or the converter
// may have removed a member meanwhile. Member values become JSON through the installed converter,
// shared by all calls.
JsonValueConverter g_converter = nullptr;

// Longest prototype chain followed: a looping chain must not hang the writer.
constexpr int32_t kChainLimit = 1 << 16;

uint32_t KindOf(const RValue* v) { return v->kind & kKindWordMask; }

bool HoldsObjectOfKind(const RValue* v, int32_t objectKind) {
  const uint32_t k = KindOf(v);
  return (k == kValueStruct || k == kValueAccessor) && v->obj != nullptr && v->obj->kind == objectKind;
}

}  // namespace

void Json_SetValueConverter(JsonValueConverter converter) { g_converter = converter; }

json_object* Struct_ToJsonObject(QZObjectBase* object) {
  json_object* out = json_object_new_object();
  int32_t steps = 0;
  for (QZObjectBase* o = object; o != nullptr && steps < kChainLimit; o = o->prototype, ++steps) {
    if (o->members == nullptr) continue;
    // The slots are taken first: a getter or the converter may run script code
    // that changes the members.
    std::vector<int32_t> slots;
    const MemberMap::Cell* cells = o->members->Cells();
    for (int32_t i = 0; i < o->members->Size(); ++i) {
      if (cells[i].IsLive()) slots.push_back(static_cast<int32_t>(cells[i].key));
    }
    for (int32_t slot : slots) {
      const RValue* cell = o->FindSlot(slot);
      if (cell == nullptr || KindOf(cell) == kValueUnset || HoldsObjectOfKind(cell, kObjKindMethod)) continue;
      if (slot == kStaticInitialisedSlot) continue;
      const char* name = Variable_GetName(kMemberScopeKind, slot);
      if (std::strncmp(name, kInternalMemberPrefix, std::strlen(kInternalMemberPrefix)) == 0) continue;
      // A skipped nearer member, such as an unset one or a method, adds no entry and so does not
      // hide a farther member of that name.
      if (json_object_object_get_ex(out, name, nullptr)) continue;
      RValue value;
      bool read = false;
      if (HoldsObjectOfKind(cell, kObjKindAccessor)) {
        // The getter runs on the struct being written, not on the prototype holding the accessor.
        Property_Read(object, cell->obj, &value);
        read = true;
      } else {
        value = *cell;
      }
      json_object* converted = g_converter != nullptr ? g_converter(name, &value) : nullptr;
      if (read) RValue_Free(&value);
      json_object_object_add(out, name, converted);
    }
  }
  return out;
}
