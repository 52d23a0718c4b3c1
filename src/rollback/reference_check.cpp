// The managed reference check.
#include "rollback/reference_check.h"

#include <unordered_set>
#include <vector>

#include "core/array.h"
#include "core/error.h"
#include "core/instance.h"
#include "core/object.h"
#include "core/ref_kind.h"
#include "core/variable_names.h"
#include "rollback/state_stream.h"
#include "rooms/room.h"

namespace {

// Finds instance references that lead outside the set of instances a state keeps.
// State_CheckManagedReferences fills ids first and then starts one walk at each persistent kept
// instance; from there WalkVariables, WalkValue and Walk call each other down through structs and
// arrays. One object serves the whole run, so a struct or array shared by two instances is
// reported under the variable that reached it first.
class ManagedReferenceCheck {
 public:
  std::unordered_set<int32_t> ids;  // managed instances of the room that a state saves
  int32_t warnings = 0;

  void WalkVariables(CInstance* current, QZObjectBase* object) {
    if (object->members == nullptr) return;
    // Collected first: nothing below changes a map, but the walk must not
    // depend on that.
    std::vector<std::pair<int32_t, const RValue*>> entries;
    const auto* cells = object->members->Cells();
    for (int32_t c = 0; c < object->members->Size(); ++c) {
      if (!cells[c].IsLive() || cells[c].value == nullptr) continue;
      if ((cells[c].value->kind & kKindWordMask) == kValueUnset) continue;
      entries.emplace_back(cells[c].key, cells[c].value);
    }
    // The list holds pointers, not copies, so the values must outlive the walk even if the map
    // were to change.
    for (const auto& [slot, value] : entries) WalkValue(current, slot, value);
  }

  // Each array element and each struct member adds one level. The decrement after Walk brings
  // m_depth back to 0 before the next starting instance.
  void WalkValue(CInstance* current, int32_t slot, const RValue* value) {
    // A state nests no deeper than this; deeper data fails the save anyway.
    if (m_depth >= kStateMaxDepth) return;
    ++m_depth;
    Walk(current, slot, value);
    --m_depth;
  }

  void Walk(CInstance* current, int32_t slot, const RValue* value) {
    switch (value->kind & kKindWordMask) {
      case kValueArray: {
        const RefCountedArray* array = value->arr;
        // The insert tests and marks in one step, before the elements are visited, so an array
        // that contains itself ends here.
        if (array == nullptr || !m_walked.insert(array).second) return;
        // Elements keep the slot of the variable that holds the array, so a warning names that
        // variable.
        for (int32_t k = 0; k < array->length; ++k) WalkValue(current, slot, &array->items[k]);
        return;
      }
      case kValueStruct: {
        QZObjectBase* object = value->obj;
        // An instance met as a value is not entered; its variables are walked only if it is a
        // starting point itself.
        if (object == nullptr || object->kind == kObjKindInstance || Seen(current, object)) return;
        m_walked.insert(object);
        WalkVariables(current, object);
        return;
      }
      case kValueRef: {
        // The reference kind is in the high 32 bits and the id in the low 32: 0x0000000200000007
        // gives refKind 2 and id 7.
        const auto refKind = static_cast<int32_t>(static_cast<uint64_t>(value->i64) >> 32);
        const auto id = static_cast<int32_t>(value->i64 & 0xFFFFFFFF);
        // Only instance references are mapped by a save; assets and handles
        // keep their index and need no warning.
        if (refKind != kRefInstance || ids.count(id) != 0) return;
        DebugConsole_Output(
            "Warning! Object referenced in variable '%s' does not exist in the current room. Likely caused by "
            "creating the object in a different room. This reference will be replaced with 'undefined' in "
            "Rollback state.\n",
            Variable_GetName(kMemberScopeKind, slot));
        ++warnings;
        return;
      }
      default:
        return;
    }
  }

  bool Seen(CInstance* current, const QZObjectBase* object) const {
    // The starting instance is compared separately because its walk begins in WalkVariables, which
    // does not add it to m_walked.
    return object == static_cast<const QZObjectBase*>(current) || m_walked.count(object) != 0;
  }

 private:
  std::unordered_set<const void*> m_walked;  // objects and arrays walked already
  int m_depth = 0;
};

}  // namespace

int32_t State_CheckManagedReferences() {
  CRoom* room = Room_CurrentRoom();
  if (room == nullptr) return 0;
  std::vector<CInstance*> kept;
  for (CInstance* i = room->firstActive; i != nullptr; i = i->roomNext) {
    if ((i->instFlags & kInstFlagManaged) == 0) continue;
    // An instance skipped here is missing from ids, so a reference to a deactivated managed
    // instance also warns.
    if ((i->instFlags & (kInstFlagDestroyed | kInstFlagDestroyDeferred | kInstFlagDeactivated)) != 0) continue;
    kept.push_back(i);
  }
  ManagedReferenceCheck check;
  // The set must be complete before the first walk, or a reference to an instance later in the
  // list would warn wrongly.
  for (CInstance* i : kept) check.ids.insert(i->id);
  for (CInstance* i : kept) {
    if ((i->instFlags & kInstFlagPersistent) != 0) check.WalkVariables(i, i);
  }
  return check.warnings;
}
