// Object base record: members, prototype reads, the member stores, allocation
// with per-kind recycling, release and destruction, the marking and freeing
// slots, method values and weak references as the collector sees them, and the
// shared prototypes of plain structs.
#include "core/object.h"

#include <cstring>
#include <new>

#include "core/array.h"
#include "core/gc.h"
#include "core/gc_internal.h"
#include "core/memory_manager.h"
#include "core/method.h"
#include "core/object_recycle.h"
#include "core/object_table.h"
#include "core/rvalue_pool.h"
#include "core/variable_names.h"
#include "base/thread_check.h"

int32_t g_InstanceVariableCount = 0;

QZObjectBase* g_ObjectRecycle[kObjectKindCount] = {};
MemberMap* g_ObjectSpareMaps = nullptr;
MemberMap* g_ObjectSpareSmallMaps = nullptr;
MemberMap* g_ObjectSparePairMaps = nullptr;

namespace {

// Longest prototype chain a member read follows. Scripts cannot normally build
// a cycle, but a chain that loops must not hang the reader.
constexpr int32_t kPrototypeChainLimit = 1 << 16;

ObjectRuntimeHooks g_hooks;
// The shared "___struct___" prototype; cached only while the root container
// keeps it alive.
QZObjectBase* g_genericPrototype = nullptr;

// The object behind a value that the collector tracks (array holder, struct,
// method or accessor), or null.
QZObjectBase* TrackedObject(const RValue* value) {
  switch (value->kind & kKindWordMask) {
    case kValueArray:
      return value->arr != nullptr ? value->arr->owner : nullptr;
    case kValueStruct:
    case kValueAccessor:
      return value->obj;
    default:
      return nullptr;
  }
}

bool HoldsAccessor(const RValue* value) {
  const uint32_t k = value->kind & kKindWordMask;
  return (k == kValueStruct || k == kValueAccessor) && value->obj != nullptr &&
         value->obj->kind == kObjKindAccessor;
}

// A payload the collector thread must leave to the main thread: reference
// counts of strings and arrays, and deleters of owned pointers, run there only.
bool MainThreadRelease(const RValue* value) {
  const uint32_t k = value->kind & kKindWordMask;
  return k == kValueString || k == kValueArray || RValue_OwnsPointer(value);
}

// Writes a new value into a member cell, releasing the old counted payload.
void ReplaceCell(RValue* cell, const RValue& value, uint32_t attributes) {
  RValue_FreeIfCounted(cell);
  cell->i64 = value.i64;
  cell->kind = value.kind;
  cell->flags = attributes;
}

int32_t SlotFor(const char* name) { return Variable_SlotForName(kMemberScopeKind, name); }

}  // namespace

void Object_SetRuntimeHooks(const ObjectRuntimeHooks& hooks) { g_hooks = hooks; }
const ObjectRuntimeHooks& Object_GetRuntimeHooks() { return g_hooks; }

// ================================================================ spare maps
// (the lists and why they exist: object_recycle.h)

namespace {

// A map of `cells` cells in one zero-filled block with them; null when memory is out.
MemberMap* NewInlineMap(int32_t cells) {
  void* block = MEM_ALLOC(MemberMap::InlineBlockBytes(cells), true);
  if (block == nullptr) return nullptr;
  return new (block) MemberMap(MemberMap::InlineCellsTag{}, cells);
}
MemberMap* NewSmallMap() { return NewInlineMap(kSmallMemberMapCells); }

// An eight-cell map. Its cells are a block of their own: with them the map
// would take a pool cell of twice the size, most of it unused.
MemberMap* NewEightCellMap() {
  auto* map = new MemberMap(kKeptMemberMapCells);
  if (map->Cells() == nullptr) {
    delete map;
    return nullptr;
  }
  return map;
}

MemberMap* PopSpareMap(MemberMap** list) {
  MemberMap* map = *list;
  MemberMap::Cell& link = map->Cells()[0];
  *list = reinterpret_cast<MemberMap*>(link.value);
  link.value = nullptr;
  return map;
}

// An eight-cell map: a spare, else a new one; null when memory is out.
MemberMap* TakeEightCellMap() {
  return g_ObjectSpareMaps != nullptr ? PopSpareMap(&g_ObjectSpareMaps) : NewEightCellMap();
}

MemberMap* TakeSpareMap(uint32_t memberHint) {
  const bool small = memberHint <= static_cast<uint32_t>(kSmallMemberMapCells);
  MemberMap** list = small ? &g_ObjectSpareSmallMaps : &g_ObjectSpareMaps;
  if (*list == nullptr) list = small ? &g_ObjectSpareMaps : &g_ObjectSpareSmallMaps;
  if (*list == nullptr) return small ? NewSmallMap() : NewEightCellMap();
  return PopSpareMap(list);
}

// The second member of a one-cell map: the map's entry moves into an
// eight-cell map (a spare, or a new one) and the one-cell map is freed. The
// entry lands where the table's own growth would put it (the home cell of an
// empty table), so members enumerate in the same order, while growing in
// place would allocate and zero a cell array and keep the one-cell block
// unused beside it. Kept for reuse instead, the one-cell map would serve the
// next new object's first member, which would move again at its second,
// rather than that object taking straight away one of the eight-cell maps the
// collector gives back. Null for any other map, and when memory is out: the
// caller's insert then grows the map as before.
// A two-cell map's third member moves it the same way: its entries sit at
// their homes of eight cells (the table keeps them so), in cell order.
[[gnu::noinline]] MemberMap* MoveToEightCells(MemberMap* small) {
  if (small->Size() > kPairMemberMapCells || !small->CellsInline()) return nullptr;
  MemberMap* map = TakeEightCellMap();
  if (map == nullptr) return nullptr;
  for (int32_t i = 0; i < small->Size(); ++i) {
    const MemberMap::Cell& cell = small->Cells()[i];
    if (cell.IsLive()) map->Insert(cell.key, cell.value);
  }
  // The next two-member literal takes the emptied pair map again.
  if (small->Size() == kPairMemberMapCells) {
    Object_GiveBackMap(small);
  } else {
    MemberMap_Delete(small);
  }
  return map;
}

void DeleteSpareMaps(MemberMap*& list) {
  while (list != nullptr) {
    MemberMap* map = list;
    list = reinterpret_cast<MemberMap*>(map->Cells()[0].value);
    map->Cells()[0].value = nullptr;
    MemberMap_Delete(map);
  }
}

}  // namespace

// ================================================================ construction

QZObjectBase::QZObjectBase(uint32_t hint, uint32_t defaultKind)
    : creationStamp(GC_CollectionNumber()), memberHint(hint), maxMemberHint(hint), defaultMemberKind(defaultKind) {}

QZObjectBase::~QZObjectBase() {
  // An object deleted while the collector still knows it (code that deletes
  // instead of releasing) must not leave a dangling slot, remembered entry or
  // scan entry behind.
  if (gcSlot >= 0 || (flags & (kObjFlagQueued | kObjFlagRemembered | kObjFlagRememberedYounger)) != 0) {
    GC_ForgetObject(this);
  }
  if (weakRefCount != 0) QZObjectBase::PreFree();
  if (members != nullptr) {
    ThreadFreeMembers(nullptr, false);
  }
  MEM_FREE(weakRefs);
  weakRefs = nullptr;
  weakRefCount = 0;
  prototype = nullptr;
}

QZObjectBase* QZObjectBase::Alloc(uint32_t hint, uint32_t defaultKind, int32_t objectKind) {
  QZObjectBase* object = nullptr;
  if (objectKind >= 0 && objectKind < kObjectKindCount && g_ObjectRecycle[objectKind] != nullptr) {
    object = g_ObjectRecycle[objectKind];
    g_ObjectRecycle[objectKind] = object->recycleNext;
    if (object->maxMemberHint < hint) object->maxMemberHint = hint;
    object->memberHint = hint;
    object->recycleNext = nullptr;
    object->outerLink = nullptr;
    object->prototype = nullptr;
    object->className = nullptr;
    object->defaultMemberKind = defaultKind;
    object->markStamp = 0;
    // A recycled object starts plain: the property protocol of its last life
    // (an exception struct's, a function's) must not carry over.
    object->getPropertyHook = nullptr;
    object->deletePropertyHook = nullptr;
    object->definePropertyHook = nullptr;
  } else {
    object = new QZObjectBase(hint, defaultKind);
  }
  object->kind = objectKind;
  GC_RegisterInline(object);
  object->flags = kObjFlagExtensible;
  return object;
}

// ===================================================================== members

// Flattened, as FindSlot: the map's lookup runs in place, without a call.
[[gnu::flatten]] RValue* QZObjectBase::GetOrCreateSlot(int32_t slot) {
  // An empty map (a new object's first member) has nothing to find.
  if (members != nullptr && members->Count() != 0) {
    MemberMap::InsertPoint at;
    if (MemberMap::Cell* found = members->FindForInsert(static_cast<uint32_t>(slot), &at)) return found->value;
    // A map that takes the member without growing gets it where the search
    // ended; a growth (or a move out of a one-cell map) goes the long way.
    if (at.usable) {
      RValue* cell = RValuePool_Alloc();
      if (cell == nullptr) return nullptr;  // out of memory, as CreateAbsentSlot
      cell->i64 = 0;
      cell->flags = kMemberAttrOrdinary;
      cell->kind = defaultMemberKind;
      members->InsertAt(at, static_cast<uint32_t>(slot), cell);
      return cell;
    }
  }
  return CreateAbsentSlot(slot);
}

// Flattened: a literal's members go in through here, and the map's insert
// inlined saves a call per member.
[[gnu::flatten]] RValue* QZObjectBase::CreateAbsentSlot(int32_t slot) {
  if (members == nullptr) {
    members = TakeSpareMap(memberHint);
    if (members == nullptr) return nullptr;
  } else if (members->Count() > members->GrowAt()) [[unlikely]] {
    // The insert below would grow the map.
    if (MemberMap* grown = MoveToEightCells(members)) members = grown;
  }
  RValue* cell = RValuePool_Alloc();
  // Out of memory (the memory manager has reported, or is reporting right now
  // and building the report's own struct): the member cannot be made, and the
  // callers store nothing.
  if (cell == nullptr) return nullptr;
  cell->i64 = 0;
  cell->flags = kMemberAttrOrdinary;
  cell->kind = defaultMemberKind;
  members->InsertAbsent(static_cast<uint32_t>(slot), cell);
  return cell;
}

void QZObjectBase::ReserveMembers(int32_t count) {
  if (members != nullptr || count < 2) return;
  if (count == kPairMemberMapCells) {
    members = g_ObjectSparePairMaps != nullptr ? PopSpareMap(&g_ObjectSparePairMaps)
                                               : NewInlineMap(kPairMemberMapCells);
    if (members != nullptr) return;
  }
  members = TakeEightCellMap();
}

// Flattened: every member read and store of the runtime comes here, and the
// map's lookup inlined saves the call and its argument moves on each.
[[gnu::flatten]] RValue* QZObjectBase::FindSlot(int32_t slot) const {
  if (members == nullptr) return nullptr;
  const MemberMap::Cell* found = members->FindCell(static_cast<uint32_t>(slot));
  return found != nullptr ? found->value : nullptr;
}

RValue* QZObjectBase::GetOrCreateMember(const char* name) {
  const int32_t slot = SlotFor(name);
  return slot >= 0 ? GetOrCreateSlot(slot) : nullptr;
}

RValue* QZObjectBase::FindMember(const char* name) const {
  if (members == nullptr) return nullptr;
  const int32_t slot = Variable_FindSlot(kMemberScopeKind, name);
  return slot >= 0 ? FindSlot(slot) : nullptr;
}

bool QZObjectBase::HasMember(const char* name) const {
  const RValue* cell = FindMember(name);
  return cell != nullptr && (cell->kind & kKindWordMask) != kValueUnset;
}

RValue* QZObjectBase::GetSlotRef(int32_t slot) {
  RValue* cell = FindSlot(slot);
  if (cell == nullptr) {
    int32_t steps = 0;
    for (QZObjectBase* p = prototype; p != nullptr && steps < kPrototypeChainLimit; p = p->prototype, ++steps) {
      cell = p->FindSlot(slot);
      if (cell != nullptr) break;
    }
  }
  if (cell == nullptr) return GetOrCreateSlot(slot);
  if (!HoldsAccessor(cell)) return cell;
  // An accessor reads as the value its getter gives, in scratch memory that lives
  // until the end of the frame.
  RValue* scratch = static_cast<RValue*>(Nursery_Alloc(sizeof(RValue)));
  scratch->flags = 0;
  scratch->i64 = 0;
  scratch->kind = kValueUndefined;
  if (g_hooks.readAccessor != nullptr) g_hooks.readAccessor(this, cell->obj, scratch);
  return scratch;
}

RValue* QZObjectBase::GetOwnSlotRef(int32_t slot) { return GetOrCreateSlot(slot); }

RValue* QZObjectBase::PrepareStore(int32_t slot) {
  if ((flags & kObjFlagExtensible) == 0 || slot < 0) return nullptr;
  return GetOrCreateSlot(slot);
}

RValue* QZObjectBase::AddRValueAtSlot(int32_t slot, const RValue* value, uint32_t attributes) {
  RValue* cell = PrepareStore(slot);
  if (cell == nullptr) return nullptr;
  if (cell == value) {
    cell->flags = attributes;
    return cell;
  }
  GC_PushContextInline(this);
  RValue copy;
  copy.i64 = value->i64;
  copy.kind = value->kind;
  copy.flags = 0;
  // The new reference is taken before the old one is dropped: the value may be
  // kept alive only by what the cell held. A struct needs only the barrier,
  // with this object as the copy's container.
  if ((value->kind & kKindWordMask) == kValueStruct) {
    if (value->obj != nullptr) GC_WriteBarrier(this, value->obj);
  } else if (RValue_KindInSet(value->kind, kKindSetCounted)) {
    RValue_CopyRef(&copy, value);
  }
  QZObjectBase* old = TrackedObject(cell);
  ReplaceCell(cell, copy, attributes);
  if ((copy.kind & kKindWordMask) == kValueUndefined && old != nullptr) GC_NoteUnreferenced(old);
  GC_PopContextInline();
  return cell;
}

RValue* QZObjectBase::AddIntAtSlot(int32_t slot, int32_t value, uint32_t attributes) {
  return AddRealAtSlot(slot, static_cast<double>(value), attributes);
}

RValue* QZObjectBase::AddRealAtSlot(int32_t slot, double value, uint32_t attributes) {
  RValue* cell = PrepareStore(slot);
  if (cell == nullptr) return nullptr;
  RValue v;
  RValue_FromReal(&v, value);
  ReplaceCell(cell, v, attributes);
  return cell;
}

RValue* QZObjectBase::AddObjectAtSlot(int32_t slot, QZObjectBase* object, uint32_t attributes) {
  RValue* cell = PrepareStore(slot);
  if (cell == nullptr) return nullptr;
  RValue v;
  v.obj = object;
  v.kind = kValueStruct;
  ReplaceCell(cell, v, attributes);
  GC_WriteBarrier(this, object);
  return cell;
}

RValue* QZObjectBase::AddStringAtSlot(int32_t slot, const char* text, uint32_t attributes) {
  RValue* cell = PrepareStore(slot);
  if (cell == nullptr) return nullptr;
  // Made before the old payload goes: the text may be the old string's.
  RValue v;
  RValue_CreateString(&v, text);
  ReplaceCell(cell, v, attributes);
  return cell;
}

RValue* QZObjectBase::AddInt64AtSlot(int32_t slot, int64_t value, uint32_t attributes) {
  RValue* cell = PrepareStore(slot);
  if (cell == nullptr) return nullptr;
  RValue v;
  RValue_FromInt64(&v, value);
  ReplaceCell(cell, v, attributes);
  return cell;
}

RValue* QZObjectBase::AddBoolAtSlot(int32_t slot, bool value, uint32_t attributes) {
  RValue* cell = PrepareStore(slot);
  if (cell == nullptr) return nullptr;
  RValue v;
  RValue_FromBool(&v, value);
  ReplaceCell(cell, v, attributes);
  return cell;
}

RValue* QZObjectBase::AddRefAtSlot(int32_t slot, int64_t reference, uint32_t attributes) {
  RValue* cell = PrepareStore(slot);
  if (cell == nullptr) return nullptr;
  RValue v;
  v.i64 = reference;
  v.kind = kValueRef;
  ReplaceCell(cell, v, attributes);
  return cell;
}

// The by-name stores refuse before a slot is made for the name.
#define OBJECT_STORE_BY_NAME(Name, Type)                                          \
  RValue* QZObjectBase::Name(const char* name, Type value, uint32_t attributes) { \
    if ((flags & kObjFlagExtensible) == 0) return nullptr;                       \
    return Name##AtSlot(SlotFor(name), value, attributes);                        \
  }
OBJECT_STORE_BY_NAME(AddRValue, const RValue*)
OBJECT_STORE_BY_NAME(AddInt, int32_t)
OBJECT_STORE_BY_NAME(AddReal, double)
OBJECT_STORE_BY_NAME(AddObject, QZObjectBase*)
OBJECT_STORE_BY_NAME(AddString, const char*)
OBJECT_STORE_BY_NAME(AddInt64, int64_t)
OBJECT_STORE_BY_NAME(AddBool, bool)
OBJECT_STORE_BY_NAME(AddRef, int64_t)
#undef OBJECT_STORE_BY_NAME

RValue* QZObjectBase::AddPtr(const char* name, void* pointer, uint32_t attributes) {
  if ((flags & kObjFlagExtensible) == 0) return nullptr;
  RValue* cell = PrepareStore(SlotFor(name));
  if (cell == nullptr) return nullptr;
  RValue v;
  v.ptr = pointer;
  v.kind = kValuePtr;
  ReplaceCell(cell, v, attributes);
  return cell;
}

void QZObjectBase::AddWeakRef(CWeakRef* weakRef) {
  weakRefs = static_cast<CWeakRef**>(MEM_REALLOC(weakRefs, sizeof(CWeakRef*) * (weakRefCount + 1), false));
  weakRefs[weakRefCount++] = weakRef;
  GC_WriteBarrier(this, weakRef);
}

// ============================================================ prototypes

void QZObjectBase::SetupNativePrototype(QZObjectBase** holder, const char* name, const char* prototypeName,
                                        const NativePropertyRow* rows, int32_t rowCount) {
  flags |= kObjFlagExtensible;
  className = name;
  getPropertyHook = g_hooks.getProperty;
  deletePropertyHook = g_hooks.deleteProperty;
  definePropertyHook = g_hooks.defineProperty;
  if (holder == nullptr) return;
  if (*holder == nullptr) {
    QZObjectBase* proto = Alloc(static_cast<uint32_t>(rowCount > 0 ? rowCount : 0), kValueUnset, kObjKindEngineStruct);
    proto->className = prototypeName;
    proto->getPropertyHook = g_hooks.getProperty;
    QZObjectBase* root = g_hooks.rootPrototype != nullptr ? g_hooks.rootPrototype() : nullptr;
    proto->prototype = root;
    GC_WriteBarrier(proto, root);
    // Accessors come from the accessor layer; without it the prototype has none.
    if (g_hooks.propertyCreate != nullptr) {
      for (int32_t i = 0; i < rowCount; ++i) {
        QZObjectBase* accessor = g_hooks.propertyCreate(nullptr, rows[i].getter, rows[i].setter);
        proto->AddObjectAtSlot(SlotFor(rows[i].name), accessor, kMemberAttrEngine);
      }
    }
    GC_AddRoot(proto);
    *holder = proto;
  }
  prototype = *holder;
  GC_WriteBarrier(this, *holder);
}

QZObjectBase* Struct_GetGenericPrototype() {
  if (g_genericPrototype != nullptr) return g_genericPrototype;
  QZObjectBase* proto = QZObjectBase::Alloc(1, kValueUnset, kObjKindEngineStruct);
  proto->className = "___struct___";
  proto->getPropertyHook = g_hooks.getProperty;
  if (g_hooks.makeStructToString != nullptr) {
    RValue function{};
    function.kind = kValueUndefined;
    g_hooks.makeStructToString(&function);
    proto->AddRValueAtSlot(SlotFor("toString"), &function, kMemberAttrEngine);
    RValue_FreeIfCounted(&function);
  }
  // Without a root container nothing would keep a shared prototype alive; each
  // struct then refers to a prototype of its own, which lives as long as it does.
  if (GC_GetRootContainer() != nullptr) {
    GC_AddRoot(proto);
    g_genericPrototype = proto;
  }
  return proto;
}

void Struct_ForgetSharedPrototypes() { g_genericPrototype = nullptr; }

void Struct_InitGeneric(RValue* objectValue) {
  QZObjectBase* object = objectValue != nullptr ? objectValue->obj : nullptr;
  if (object == nullptr) return;
  object->flags |= kObjFlagExtensible;
  object->className = "Object";
  object->getPropertyHook = g_hooks.getProperty;
  object->deletePropertyHook = g_hooks.deleteProperty;
  object->definePropertyHook = g_hooks.defineProperty;
  QZObjectBase* proto = Struct_GetGenericPrototype();
  object->prototype = proto;
  GC_WriteBarrier(object, proto);
}

QZObjectBase* Struct_NewPrototype() {
  QZObjectBase* proto = QZObjectBase::Alloc(0, kValueUnset, kObjKindEngineStruct);
  proto->flags |= kObjFlagExtensible;
  proto->className = "[[Method]]";
  proto->getPropertyHook = g_hooks.getProperty;
  QZObjectBase* root = g_hooks.rootPrototype != nullptr ? g_hooks.rootPrototype() : nullptr;
  proto->prototype = root;
  GC_WriteBarrier(proto, root);
  GC_AddRoot(proto);
  return proto;
}

// ============================================================ marking (slots 3-5)

void QZObjectBase::AddToScanList(bool root) { GC_QueueForScan(this, root); }

bool QZObjectBase::Mark(uint32_t* markBitmap, int32_t bitmapWords) {
  GCState& gc = g_gc;
  const bool root = gc.rootFlag;
  gc.rootFlag = false;
  if (!root && generation > gc.generationFilter) return false;
  if (markStamp == gc.collectionNumber) return false;
  markStamp = gc.collectionNumber;
  ++gc.markedCount;
  flags &= ~kObjFlagDisposed;
  if (gcSlot >= 0 && (gcSlot >> 5) < bitmapWords) markBitmap[gcSlot >> 5] |= 1u << (gcSlot & 31);
  if (prototype != nullptr) GC_QueueForScan(prototype, false);
  if (members != nullptr && members->Cells() != nullptr) {
    // The walk ends at the last live cell: a small struct's members usually
    // lie in the first cells of its eight.
    const MemberMap::Cell* cell = members->Cells();
    for (int32_t left = members->Count(); left > 0; ++cell) {
      if (!cell->IsLive()) continue;
      --left;
      GC_QueueValueForScan(cell->value);
    }
  }
  for (uint32_t i = 0; i < weakRefCount; ++i) {
    if (weakRefs[i] != nullptr) GC_QueueForScan(weakRefs[i], false);
  }
  return true;
}

void QZObjectBase::MarkSelf() {
  if (markStamp == g_gc.collectionNumber) return;
  markStamp = g_gc.collectionNumber;
  GC_SetMarkBit(gcSlot);
}

void QZObjectBase::MarkChildren() {
  if (prototype != nullptr) prototype->MarkSelf();
  if (members == nullptr) return;
  const MemberMap::Cell* cells = members->Cells();
  for (int32_t i = 0; i < members->Size(); ++i) {
    if (!cells[i].IsLive()) continue;
    const RValue* v = cells[i].value;
    const uint32_t k = v->kind & kKindWordMask;
    if ((k == kValueStruct || k == kValueAccessor) && v->obj != nullptr) v->obj->MarkSelf();
  }
}

// ============================================================ freeing (slots 6-9)

void QZObjectBase::ThreadFreeMembers(GCDeferredRelease* deferred, bool keepMap) {
  if (members == nullptr) return;
  if (deferred == nullptr) {
    Object_DrainMembers(members);
  } else {
    MemberMap::Cell* cells = members->Cells();
    const int32_t size = members->Size();
    int32_t left = members->Count();
    for (int32_t i = 0; i < size && left > 0; ++i) {
      if (!cells[i].IsLive()) continue;
      --left;
      RValue* cell = cells[i].value;
      if (MainThreadRelease(cell)) {
        // The main thread releases the payload and returns the cell.
        deferred->AddDecref(cell, kGCDecrefPoolCell);
        continue;
      }
      cell->i64 = 0;
      cell->kind = kValueUndefined;
      RValuePool_Free(cell, &deferred->freeCells);
    }
  }
  if (keepMap && members->Size() <= kKeptMemberMapCells) {
    members->Clear();
  } else {
    if (deferred == nullptr) {
      Object_GiveBackMap(members);
    } else {
      MemberMap_Delete(members);
    }
    members = nullptr;
  }
}

// Recyclable kinds stay allocated for their recycle list (Release puts them
// there) and keep their prototype link: nothing reads a parked object's, and
// Alloc clears it when it hands the object out again, so freeing one writes
// only its first cache line.
void QZObjectBase::Free(bool keepMap) {
  PreFree();
  ThreadFreeMembers(nullptr, keepMap);
  if (ObjectKind_IsRecyclable(kind)) return;
  prototype = nullptr;
  delete this;
}

void QZObjectBase::ThreadFree(bool keepMap, GCDeferredRelease* deferred) {
  ThreadFreeMembers(deferred, keepMap);
  if (ObjectKind_IsRecyclable(kind)) return;
  prototype = nullptr;
  delete this;
}

void QZObjectBase::PreFree() {
  for (uint32_t i = 0; i < weakRefCount; ++i) {
    if (weakRefs[i] != nullptr) weakRefs[i]->target = nullptr;
  }
  MEM_FREE(weakRefs);
  weakRefs = nullptr;
  weakRefCount = 0;
}

RValue* QZObjectBase::GetDisposeMethod() {
  if (!GC_IsGameRunning() || g_gc.disposeSlot < 0) return nullptr;
  RValue* cell = FindSlot(g_gc.disposeSlot);
  if (cell == nullptr || (cell->kind & kKindWordMask) != kValueStruct || cell->obj == nullptr) return nullptr;
  return cell;
}

void QZObjectBase::Release(bool keepMap) {
  if (kind == kObjKindMethod) {
    GC_ForgetObject(this);
    PreFree();
    if (!RValue_ParkMethodObject(static_cast<CScriptRef*>(this))) delete this;
    return;
  }
  GC_ForgetObject(this);
  generation = 0;
  flags = kObjFlagExtensible;
  if (!ObjectKind_IsRecyclable(kind)) {
    prototype = nullptr;
    Free(keepMap);  // deletes the object
    return;
  }
  Free(keepMap);
  // The list is singly linked, its link sits in the object's first cache line,
  // and Alloc sets every field of the second line (prototype, class name,
  // links, hooks) when it hands the object out again, so parking it writes
  // only that first line: a sweep freeing a million structs reads and dirties
  // one line of each and no line of any other object.
  recycleNext = g_ObjectRecycle[kind];
  g_ObjectRecycle[kind] = this;
}

QZObjectBase* QZObjectBase_RecycleHead(int32_t kind) {
  return kind >= 0 && kind < kObjectKindCount ? g_ObjectRecycle[kind] : nullptr;
}

void QZObjectBase_SpliceRecycleList(int32_t kind, QZObjectBase* head, QZObjectBase* tail) {
  if (head == nullptr || kind < 0 || kind >= kObjectKindCount) return;
  tail->recycleNext = g_ObjectRecycle[kind];
  g_ObjectRecycle[kind] = head;
}

void QZObjectBase_FreeRecycleLists() {
  for (QZObjectBase*& head : g_ObjectRecycle) {
    while (head != nullptr) {
      QZObjectBase* next = head->recycleNext;
      delete head;
      head = next;
    }
  }
  RValue_FreeSpareMethodBlocks();
  DeleteSpareMaps(g_ObjectSpareMaps);
  DeleteSpareMaps(g_ObjectSpareSmallMaps);
  DeleteSpareMaps(g_ObjectSparePairMaps);
}

// ================================================================ method values

CScriptRef::CScriptRef(uint32_t hint, uint32_t defaultKind) : QZObjectBase(hint, defaultKind) {
  RValue_MakeUnset(&context);
  context.flags = 0;
  RValue_MakeUnset(&boundSelf);
  boundSelf.flags = 0;
  kind = kObjKindMethod;
  GC_RegisterInline(this);
  // Every method value starts with the shared "[[Method]]" prototype (null only
  // for the function object that prototype's own "toString" is made of).
  prototype = Method_GetPrototype();
  GC_WriteBarrier(this, prototype);
}

CScriptRef::~CScriptRef() {
  RValue_Free(&context);
  RValue_Free(&boundSelf);
}

bool CScriptRef::Mark(uint32_t* markBitmap, int32_t bitmapWords) {
  if (!QZObjectBase::Mark(markBitmap, bitmapWords)) return false;
  RValue_AddToScanList(&context, this);
  RValue_AddToScanList(&boundSelf, this);
  if (staticStruct != nullptr) staticStruct->AddToScanList(false);
  return true;
}

void CScriptRef::Free(bool) {
  PreFree();
  ThreadFreeMembers(nullptr, false);
  RValue_Free(&context);
  RValue_MakeUnset(&context);
  RValue_Free(&boundSelf);
  RValue_MakeUnset(&boundSelf);
  prototype = nullptr;
  delete this;
}

void CScriptRef::ThreadFree(bool, GCDeferredRelease* deferred) {
  ThreadFreeMembers(deferred, false);
  deferred->ReleaseValue(&context, kGCDecrefHeapCopy);
  deferred->ReleaseValue(&boundSelf, kGCDecrefHeapCopy);
  prototype = nullptr;
  delete this;
}

// ============================================================== weak references

CWeakRef::CWeakRef() : QZObjectBase(0, kValueUnset) {
  kind = kObjKindWeakRef;
  GC_RegisterObject(this);
  RValue self;
  self.obj = this;
  self.kind = kValueStruct;
  Struct_InitGeneric(&self);
  className = "WeakRef";
  // The read-only "ref" member belongs to the method and accessor layer.
  if (g_hooks.initWeakRef != nullptr) g_hooks.initWeakRef(this);
}

CWeakRef::~CWeakRef() {
  if (target != nullptr) SetTarget(nullptr);
}

void CWeakRef::SetTarget(QZObjectBase* object) {
  if (target != nullptr && target != object) {
    QZObjectBase* old = target;
    for (uint32_t i = 0; i < old->weakRefCount; ++i) {
      if (old->weakRefs[i] == this) {
        old->weakRefs[i] = old->weakRefs[old->weakRefCount - 1];
        --old->weakRefCount;
        break;
      }
    }
  }
  target = object;
  GC_NoteWeakTarget(object);
}

void CWeakRef::PreFree() {
  SetTarget(nullptr);
  QZObjectBase::PreFree();
}

void CWeakRef::Free(bool) {
  PreFree();
  ThreadFreeMembers(nullptr, false);
  prototype = nullptr;
  delete this;
}

void CWeakRef::ThreadFree(bool, GCDeferredRelease* deferred) {
  ThreadFreeMembers(deferred, false);
  prototype = nullptr;
  delete this;
}
