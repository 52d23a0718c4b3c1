// The with-statement of compiled code: resolving the target, gathering the
// instances, stepping through them and restoring self and other.
#include "core/with_loop.h"

#include <cstddef>

#include "core/error.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "core/memory_manager.h"
#include "core/value_convert.h"
#include "core/with_list.h"

namespace {

WithLoopSources g_sources{};

// Targets named by number.
constexpr int32_t kTargetSelf = -1;
constexpr int32_t kTargetOther = -2;
constexpr int32_t kTargetAll = -3;
constexpr int32_t kTargetNoone = -4;
constexpr int32_t kTargetSelfAlias = -6;     // another name for self
constexpr int32_t kTargetNothing = -8;       // no visit, counted 0
constexpr int32_t kTargetNooneAlias = -9;    // read as noone
constexpr int32_t kFirstInstanceId = 100000;  // below: object indices

// The "no visit" answer of targets that name nothing to visit.
constexpr int32_t kNoVisit = -1;

// The list starts with room for this many instances and doubles when full.
constexpr int32_t kInitialListCapacity = 16;

bool Qualifies(const CInstance* instance) {
  if (instance == nullptr) return false;
  const uint32_t flags = instance->instFlags;
  return (flags & kInstFlagActive) != 0 && (flags & kInstFlagsGone) == 0;
}

// The instances gathered for one loop: a null sentinel, then the instances.
struct Gathered {
  CInstance** items = nullptr;
  int32_t count = 0;     // instances, the sentinel not counted
  int32_t capacity = 0;  // instances that fit besides the sentinel

  bool Add(CInstance* instance) {
    if (count == capacity) {
      const int32_t grown = capacity == 0 ? kInitialListCapacity : capacity * 2;
      if (grown <= capacity) return false;
      void* block = MEM_REALLOC(items, sizeof(CInstance*) * (static_cast<size_t>(grown) + 1), true);
      if (block == nullptr) return false;
      items = static_cast<CInstance**>(block);
      capacity = grown;
    }
    items[0] = nullptr;
    items[++count] = instance;
    return true;
  }
};

void GatherQualifying(CInstance* instance, void* context) {
  if (Qualifies(instance)) static_cast<Gathered*>(context)->Add(instance);
}

// Collecting an object's instances through the with-list, so that an instance
// met twice is visited once, at the place of its last collection.
struct ObjectGather {
  int32_t objectIndex;
};

void AppendQualifying(CInstance* instance, void*) {
  if (Qualifies(instance)) WithList_Append(instance);
}

void AppendQualifyingOfObject(CInstance* instance, void* context) {
  const int32_t objectIndex = static_cast<ObjectGather*>(context)->objectIndex;
  if (Qualifies(instance) && g_sources.instanceIsOfObject != nullptr &&
      g_sources.instanceIsOfObject(instance, objectIndex)) {
    WithList_Append(instance);
  }
}

void GatherObject(int32_t objectIndex, Gathered* out) {
  WithList_Clear();
  ObjectGather context{objectIndex};
  if (g_sources.forEachObjectInstance != nullptr) {
    g_sources.forEachObjectInstance(objectIndex, AppendQualifying, &context);
  }
  if (g_sources.forEachChangedObjectInstance != nullptr) {
    g_sources.forEachChangedObjectInstance(AppendQualifyingOfObject, &context);
  }
  if (g_sources.forEachActivationChangedInstance != nullptr) {
    g_sources.forEachActivationChangedInstance(AppendQualifyingOfObject, &context);
  }
  while (CInstance* instance = WithList_PopFirst()) out->Add(instance);
  WithList_Clear();
}

// Hands the gathered list to the loop: the last instance goes into self first.
int32_t StartList(WithLoop* loop, Gathered* gathered, CInstance** self, CInstance** other) {
  if (gathered->count == 0) {
    MEM_FREE(gathered->items);
    return 0;
  }
  loop->list = gathered->items;
  loop->cursor = gathered->items + gathered->count;
  *self = *loop->cursor;
  *other = loop->savedSelf;
  return gathered->count;
}

}  // namespace

void WithLoop_SetSources(const WithLoopSources& sources) { g_sources = sources; }

int32_t WithLoop_Begin(WithLoop* loop, CInstance** self, CInstance** other, const RValue* target) {
  loop->savedSelf = *self;
  loop->savedOther = *other;
  loop->list = nullptr;
  loop->cursor = nullptr;

  switch (RValue_GetKind(target)) {
    case kValueNumber:
    case kValueString:
    case kValueInt32:
    case kValueInt64:
    case kValueBool:
    case kValueRef:
      break;
    case kValueUndefined:
      return kNoVisit;
    case kValueStruct:
      // A struct value without an object names nothing to run on.
      if (target->obj == nullptr) return kNoVisit;
      *self = reinterpret_cast<CInstance*>(target->obj);
      *other = loop->savedSelf;
      return 1;
    default:
      Error_Raise("invalid with reference");
      return 0;
  }

  int32_t number = RValue_ToInt32(target);
  if (number == kTargetNooneAlias) number = kTargetNoone;
  if (number == kTargetSelf || number == kTargetSelfAlias) {
    *other = loop->savedSelf;
    return 1;
  }
  if (number == kTargetOther) {
    *self = loop->savedOther;
    *other = loop->savedSelf;
    return 1;
  }
  if (number == kTargetAll) {
    Gathered gathered;
    if (g_sources.forEachRoomInstance != nullptr) g_sources.forEachRoomInstance(GatherQualifying, &gathered);
    return StartList(loop, &gathered, self, other);
  }
  if (number == kTargetNothing) return 0;
  if (number < 0) return kNoVisit;  // noone, global, and the other special targets
  if (number < kFirstInstanceId) {
    Gathered gathered;
    GatherObject(number, &gathered);
    return StartList(loop, &gathered, self, other);
  }
  CInstance* instance = Instance_FindById(number);
  if (!Qualifies(instance)) return 0;
  *self = instance;
  *other = loop->savedSelf;
  return 1;
}

bool WithLoop_Next(WithLoop* loop, CInstance** self) {
  if (loop->list == nullptr || loop->cursor == loop->list) return false;
  --loop->cursor;
  if (*loop->cursor == nullptr) return false;
  *self = *loop->cursor;
  return true;
}

void WithLoop_End(WithLoop* loop, CInstance** self, CInstance** other) {
  WithLoop_Cleanup(loop);
  *self = loop->savedSelf;
  *other = loop->savedOther;
}

void WithLoop_Cleanup(WithLoop* loop) {
  MEM_FREE(loop->list);
  loop->list = nullptr;
  loop->cursor = nullptr;
}
