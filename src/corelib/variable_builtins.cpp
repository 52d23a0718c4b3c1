// Variable and struct built-ins and the deep copy.
#include "corelib/variable_builtins.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/console.h"
#include "core/arg_getters.h"
#include "core/array.h"
#include "core/builtin_variables.h"
#include "core/call.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/method.h"
#include "core/object.h"
#include "core/rvalue_pool.h"
#include "core/variable_access.h"
#include "core/variable_names.h"
#include "core/with_loop.h"
#include "corelib/builtin_values.h"

namespace {

// Unset is not the same as undefined: an unset cell counts as no member at all, while a member
// holding undefined still exists. The mask drops the bits outside the kind word before the
// comparison.
bool IsUnset(const RValue* v) { return (v->kind & kKindWordMask) == kValueUnset; }

// ---------------------------------------------------------------- targets

// The target a value names: a struct value's object, or the first instance of
// a target number.
QZObjectBase* ResolveTarget(const RValue* target, CInstance* self, CInstance* other) {
  // The object pointer may be null here and is handed on as it is; the callers and the helpers
  // they pass it to test for null.
  if ((target->kind & kKindWordMask) == kValueStruct) return target->obj;
  RValue number{};
  RValue args[1] = {*target};
  RValue_FromReal(&number, Arg_GetInt32(args, 0));
  WithLoop loop;
  // The loop works on local copies of self and other, so the caller's own pointers stay as they
  // were.
  CInstance* s = self;
  CInstance* o = other;
  // The object is taken from s before WithLoop_End, because the end call is handed s again. A
  // count of 0 gives null, and the loop is still closed.
  QZObjectBase* first = WithLoop_Begin(&loop, &s, &o, &number) > 0 ? AsObject(s) : nullptr;
  WithLoop_End(&loop, &s, &o);
  return first;
}

// Every instance a target number names, for the exists tests.
std::vector<QZObjectBase*> AllTargets(const RValue* target, CInstance* self, CInstance* other) {
  // The whole list is built and the loop closed before the caller tests anything, so Exists can
  // return at the first hit without leaving a loop open.
  std::vector<QZObjectBase*> all;
  RValue number{};
  RValue args[1] = {*target};
  RValue_FromReal(&number, Arg_GetInt32(args, 0));
  WithLoop loop;
  CInstance* s = self;
  CInstance* o = other;
  if (WithLoop_Begin(&loop, &s, &o, &number) > 0) {
    do {
      all.push_back(AsObject(s));
    } while (WithLoop_Next(&loop, &s));
  }
  WithLoop_End(&loop, &s, &o);
  return all;
}

// ---------------------------------------------------------------- names

int32_t SlotForRead(const char* name) {
  // Built-in names win over member names. When neither lookup finds the name, a negative slot
  // reads as no member: MemberExists answers false and ReadMember gives undefined.
  const int32_t builtIn = Variable_BuiltIn_Find(name);
  return builtIn >= 0 ? builtIn : Variable_FindMemberSlot(name);
}

// Same precedence as SlotForRead, so a write and a later read of a built-in name meet in the same
// slot; other names get their slot from Variable_SlotForName instead of the find call.
int32_t SlotForWrite(const char* name) {
  const int32_t builtIn = Variable_BuiltIn_Find(name);
  return builtIn >= 0 ? builtIn : Variable_SlotForName(kMemberScopeKind, name);
}

// A slot without a known name yields the kUnknownVariable text. GetNames and NamesCount both
// filter on this, which keeps the count equal to the length of the list.
bool HasName(int32_t slot) { return std::strcmp(Variable_GetName(kMemberScopeKind, slot), kUnknownVariable) != 0; }

// ---------------------------------------------------------------- members

bool MemberExists(QZObjectBase* object, int32_t slot) {
  if (object == nullptr || slot < 0) return false;
  if (object->kind == kObjKindInstance) {
    // Instances are asked through Variable_GetValue rather than by cell. The output starts as
    // unset, so a read that reports success but leaves it unset still counts as missing.
    ScopedValue out;
    RValue_MakeUnset(&out.v);
    const bool found = Variable_GetValue(object, slot, kArrayWholeValue, &out.v, false, false);
    return found && !IsUnset(&out.v);
  }
  // The first object of the prototype chain that holds a cell decides.
  int32_t guard = 0;
  // The guard ends the walk after 100000 steps, so a prototype chain that loops back on itself
  // cannot hang the test.
  for (QZObjectBase* o = object; o != nullptr && guard < 100000; o = o->prototype, ++guard) {
    // An unset cell on a nearer object hides a set one further along: if the object's own cell is
    // unset and its prototype holds 5, the answer is false.
    if (const RValue* cell = o->FindSlot(slot)) return !IsUnset(cell);
  }
  return false;
}

// Unset serves as the mark for "nothing was read": it is put in before the read and turned into
// undefined afterwards, so scripts see undefined for a missing object, a negative slot or an
// absent member.
void ReadMember(RValue& result, QZObjectBase* object, int32_t slot) {
  RValue_Free(&result);
  RValue_MakeUnset(&result);
  if (object != nullptr && slot >= 0) Variable_GetValue(object, slot, kArrayWholeValue, &result, false, false);
  if (IsUnset(&result)) result.kind = kValueUndefined;
}

// The write checks; false never stops the write (a report that returns lets it
// go on), only tells whether the name is usable at all.
void CheckWriteName(const char* name, const char* emptyError) {
  // The second character is looked at only after the first proved to be '@', so an empty name is
  // not read past its NUL. If the report returns, a name starting with @@ is still written, while
  // the callers stop an empty one with their own test.
  if (name[0] == '@' && name[1] == '@') Error_Raise("illegal to use internal names (names that start with @@)");
  else if (name[0] == '\0') Error_RaiseText(emptyError);
}

// Used by WriteByName and StructSetPost; StructSetPre passes a shorter text without the function
// name.
constexpr const char* kEmptyNameError = "variable_struct_set: illegal to use empty names";

// The name is checked before the target is resolved, so a bad name is reported even when the
// target does not exist. SlotForWrite is reached only with an object and a non-empty name.
void WriteByName(CInstance* self, CInstance* other, const RValue* target, const char* name, const RValue* value) {
  CheckWriteName(name, kEmptyNameError);
  QZObjectBase* object = ResolveTarget(target, self, other);
  if (object == nullptr || name[0] == '\0') return;
  Variable_SetValue(object, SlotForWrite(name), kArrayWholeValue, value);
}

// Removes the own member cell of a slot (prototypes untouched).
bool RemoveSlot(QZObjectBase* object, int32_t slot) {
  if (object == nullptr || object->members == nullptr || slot < 0) return false;
  RValue* cell = object->FindSlot(slot);
  if (cell == nullptr) return false;
  // The order matters: the value is released while the cell is still valid, then the map entry
  // goes, and the cell returns to the pool last, so the map does not keep a pointer to a recycled
  // cell.
  RValue_Free(cell);
  cell->kind = kValueUndefined;
  object->members->Remove(static_cast<uint32_t>(slot));
  RValuePool_Free(cell);
  return true;
}

// A built-in name is tried under its built-in slot first. If the object has no own cell there, the
// member slot of the same name is tried as well, a fallback that SlotForRead does not have.
void RemoveByName(QZObjectBase* object, const char* name) {
  const int32_t builtIn = Variable_BuiltIn_Find(name);
  if (builtIn >= 0 && RemoveSlot(object, builtIn)) return;
  RemoveSlot(object, Variable_FindMemberSlot(name));
}

// The slots of an object's members in storage order.
std::vector<int32_t> MemberSlots(const QZObjectBase* object) {
  // The slots are returned by value, so callers may add or remove members while they walk the
  // list; they look each cell up again and must expect it to be gone. Dead cells in the map are
  // skipped.
  std::vector<int32_t> slots;
  if (object == nullptr || object->members == nullptr) return slots;
  const MemberMap& map = *object->members;
  for (int32_t i = 0; i < map.Size(); ++i) {
    const MemberMap::Cell& cell = map.Cells()[i];
    if (cell.IsLive()) slots.push_back(static_cast<int32_t>(cell.key));
  }
  return slots;
}

// ---------------------------------------------------------------- built-ins

const char* NameArg(int32_t argc, RValue* args, int32_t i) { return i < argc ? Arg_GetString(args, i) : ""; }

// Without an argument the name is the empty string, and without a global object the answer is
// false.
void GlobalExists(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const int32_t slot = SlotForRead(NameArg(argc, args, 0));
  RValue_SetBool(&result, GC_GetGlobalStruct() != nullptr && MemberExists(GC_GetGlobalStruct(), slot));
}

void GlobalGet(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const char* name = NameArg(argc, args, 0);
  QZObjectBase* global = GC_GetGlobalStruct();
  const int32_t builtIn = Variable_BuiltIn_Find(name);
  RValue_Free(&result);
  result.kind = kValueUndefined;
  // Built-in slots below Variable_BuiltIn_InstanceCount belong to instances, so asking for one of
  // them on the global object gives undefined, as does a missing global object.
  if (global == nullptr || (builtIn >= 0 && builtIn < Variable_BuiltIn_InstanceCount())) return;
  if (builtIn >= 0) {
    ReadMember(result, global, builtIn);
    return;
  }
  // Ordinary names are looked up in the global object's own cells, without the prototype walk that
  // MemberExists does.
  const RValue* cell = global->FindSlot(Variable_FindMemberSlot(name));
  if (cell != nullptr && !IsUnset(cell)) RValue_Assign(&result, cell);
}

void GlobalSet(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (argc < 2) return;
  const char* name = NameArg(argc, args, 0);
  const int32_t builtIn = Variable_BuiltIn_Find(name);
  if (builtIn >= 0) {
    // A write to an instance built-in is dropped silently; the other built-ins go through
    // Variable_SetValue on the global object. Neither case falls through to Variable_SetGlobal
    // below.
    if (builtIn >= Variable_BuiltIn_InstanceCount() && GC_GetGlobalStruct() != nullptr) {
      Variable_SetValue(GC_GetGlobalStruct(), builtIn, kArrayWholeValue, &args[1]);
    }
    return;
  }
  Variable_SetGlobal(Variable_SlotForName(kMemberScopeKind, name), &args[1], kArrayWholeValue);
}

// Shared body of the tests by name and by slot number. The result is set to false first, so each
// early return and an empty target list already carry the right answer.
void Exists(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args, bool bySlot) {
  RValue_SetBool(&result, false);
  if (argc < 2) return;
  const char* name = bySlot ? nullptr : Arg_GetString(args, 1);
  if ((args[0].kind & kKindWordMask) == kValueStruct) {
    const int32_t slot = bySlot ? Arg_GetInt32(args, 1) : SlotForRead(name);
    RValue_SetBool(&result, MemberExists(args[0].obj, slot));
    return;
  }
  // For a target number, one instance that has the member is enough; the remaining ones are not
  // looked at.
  for (QZObjectBase* instance : AllTargets(&args[0], self, other)) {
    const int32_t slot = bySlot ? Arg_GetInt32(args, 1) : SlotForRead(name);
    if (slot >= 0 && MemberExists(instance, slot)) {
      RValue_SetBool(&result, true);
      return;
    }
  }
}

void InstanceExists(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  Exists(result, self, other, argc, args, false);
}

void ExistsFromHash(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  Exists(result, self, other, argc, args, true);
}

void InstanceGet(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  if (argc < 2) return;
  QZObjectBase* object = ResolveTarget(&args[0], self, other);
  // With no target the slot is -1, so ReadMember gives undefined and the name argument is not
  // read.
  ReadMember(result, object, object != nullptr ? SlotForRead(Arg_GetString(args, 1)) : -1);
}

// The slot number is used directly, with no name lookup; it is meant to be a value such as GetHash
// returns. A negative one gives undefined.
void GetFromHash(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  if (argc < 2) return;
  ReadMember(result, ResolveTarget(&args[0], self, other), Arg_GetInt32(args, 1));
}

void InstanceSet(RValue&, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  if (argc < 3) return;
  WriteByName(self, other, &args[0], Arg_GetString(args, 1), &args[2]);
}

// There is no name check here because only a slot number arrives; a negative slot or a missing
// target makes the call do nothing.
void SetFromHash(RValue&, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  if (argc < 3) return;
  QZObjectBase* object = ResolveTarget(&args[0], self, other);
  const int32_t slot = Arg_GetInt32(args, 1);
  if (object != nullptr && slot >= 0) Variable_SetValue(object, slot, kArrayWholeValue, &args[2]);
}

// The store of set_pre and set_post; the old value into *old when given.
void StoreKeepingOld(QZObjectBase* object, int32_t slot, const RValue* value, RValue* old) {
  // Ordinary members of anything but the global object are written straight into their own cell,
  // which gives the old and the new value in one lookup. Built-in slots and the global object take
  // the general read and write path below.
  if (object != GC_GetGlobalStruct() && slot >= Variable_BuiltIn_InstanceCount()) {
    GCContextScope context(object);
    RValue* cell = object->GetOwnSlotRef(slot);
    if (cell == nullptr) return;
    // The old value must be copied out before the next line overwrites the cell.
    if (old != nullptr) RValue_Assign(old, cell);
    RValue_Assign(cell, value);
    // A cell with none of the three attribute bits gets the ordinary set; a cell with at least one
    // of them keeps its flags, so a restricted member stays restricted.
    if ((cell->flags & (kMemberEnumerable | kMemberConfigurable | kMemberWritable)) == 0) {
      cell->flags = kMemberAttrOrdinary;
    }
  } else {
    if (old != nullptr) {
      RValue_Free(old);
      // Marked unset so that a read which finds nothing can be told apart from a stored value, as
      // in ReadMember.
      RValue_MakeUnset(old);
      Variable_GetValue(object, slot, kArrayWholeValue, old, false, false);
    }
    Variable_SetValue(object, slot, kArrayWholeValue, value);
  }
  // A member that did not exist before the store reports undefined as its old value.
  if (old != nullptr && IsUnset(old)) old->kind = kValueUndefined;
}

// The result is the new value, and it is given even when the target is missing or the name is
// empty and nothing was stored.
void StructSetPre(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  if (argc < 3) return;
  const char* name = Arg_GetString(args, 1);
  CheckWriteName(name, "illegal to use empty names");
  QZObjectBase* object = ResolveTarget(&args[0], self, other);
  if (object != nullptr && name[0] != '\0') StoreKeepingOld(object, SlotForWrite(name), &args[2], nullptr);
  RValue_Assign(&result, &args[2]);
}

// The result is the value from before the store: with x at 3, setting it to 4 returns 3. When
// nothing is stored the result is left untouched.
void StructSetPost(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  if (argc < 3) return;
  const char* name = Arg_GetString(args, 1);
  CheckWriteName(name, kEmptyNameError);
  QZObjectBase* object = ResolveTarget(&args[0], self, other);
  if (object != nullptr && name[0] != '\0') StoreKeepingOld(object, SlotForWrite(name), &args[2], &result);
}

void GetNames(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  QZObjectBase* object = argc > 0 ? ResolveTarget(&args[0], self, other) : nullptr;
  // The names are gathered first because the array is created with its final length, and unset or
  // nameless members must not leave gaps in it. The texts are copied into new strings below.
  std::vector<const char*> names;
  for (int32_t slot : MemberSlots(object)) {
    const RValue* cell = object->FindSlot(slot);
    if (cell != nullptr && !IsUnset(cell) && HasName(slot)) names.push_back(Variable_GetName(kMemberScopeKind, slot));
  }
  RefCountedArray* array = Result_NewArray(result, static_cast<int32_t>(names.size()));
  for (size_t i = 0; i < names.size() && array->items != nullptr; ++i) {
    array->items[i].str = RefCountedString::NewCopy(names[i], std::strlen(names[i]));
    array->items[i].kind = kValueString;
  }
}

void NamesCount(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  QZObjectBase* object = argc > 0 ? ResolveTarget(&args[0], self, other) : nullptr;
  // A missing target is reported as -1, which differs from 0 for an object without members;
  // GetNames gives an empty array in both cases.
  if (object == nullptr) {
    RValue_SetReal(&result, -1);
    return;
  }
  int32_t count = 0;
  for (int32_t slot : MemberSlots(object)) {
    const RValue* cell = object->FindSlot(slot);
    // The three tests together add 0 or 1. They must stay the same as those in GetNames, or the
    // count and the list would disagree.
    count += cell != nullptr && !IsUnset(cell) && HasName(slot);
  }
  RValue_SetReal(&result, count);
}

void StructRemove(RValue&, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  if (argc < 2) return;
  RemoveByName(ResolveTarget(&args[0], self, other), Arg_GetString(args, 1));
}

// Removes exactly the slot given, without the second try that RemoveByName makes; RemoveSlot
// itself copes with a null object and a negative slot.
void RemoveFromHash(RValue&, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  if (argc < 2) return;
  RemoveSlot(ResolveTarget(&args[0], self, other), Arg_GetInt32(args, 1));
}

void StructForeach(RValue&, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  if (argc < 1 || args[0].kind != kValueStruct || args[0].obj == nullptr) {
    Error_Raise("struct_foreach :: argument 0 should be of type struct");
    return;
  }
  if (argc < 2) return;
  RValue* method = Arg_GetMethod(args, 1, self, other);
  QZObjectBase* object = args[0].obj;
  if (method == nullptr || object->members == nullptr) return;
  // The callback may add or remove members: the walk follows a snapshot of the
  // slots and reads each member as it is when its turn comes, skipping the
  // ones removed meanwhile.
  ScopedValue callee;
  // A counted copy of the method, so it outlives anything the callback does to the place it came
  // from.
  RValue_CopyConstruct(&callee.v, method);
  ScopedValue keep;  // the struct stays alive while the callback runs
  RValue_CopyConstruct(&keep.v, &args[0]);
  for (int32_t slot : MemberSlots(object)) {
    const RValue* cell = object->FindSlot(slot);
    if (cell == nullptr || IsUnset(cell)) continue;
    ScopedValue name;
    const char* text = Variable_GetName(kMemberScopeKind, slot);
    Result_SetText(name.v, text, std::strlen(text));
    ScopedValue value;
    // The value is copied before the call, so the callback may overwrite or remove this very
    // member without pulling its argument away.
    RValue_CopyConstruct(&value.v, cell);
    // Plain bitwise copies for the argument list: name and value remain the owners and release the
    // contents, so pair must not be freed.
    RValue pair[2] = {name.v, value.v};
    ScopedValue ignored;
    // A callback that throws ends the walk at once, and the remaining members are not visited.
    if (Method_CallWithOther(self, other, &ignored.v, &callee.v, 2, pair) == kMethodCallThrew) break;
  }
}

void GetHash(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const char* name = NameArg(argc, args, 0);
  // The name @@Dispose@@ yields -1, which the from-hash routines treat as no member. Other names
  // go through SlotForWrite, so the number returned is the slot a later write by that name uses.
  RValue_SetReal(&result, std::strcmp(name, "@@Dispose@@") == 0 ? -1 : SlotForWrite(name));
}

void Clone(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (argc < 1) return;
  int32_t depth = argc > 1 ? Arg_GetInt32(args, 1) : kVariableCloneDepth;
  // A depth of -5 becomes 0, which still copies the outermost container but shares the containers
  // inside it.
  depth = std::clamp(depth, 0, kVariableCloneMaxDepth);
  // One set of tables serves both passes: the copy fills it, and Fixup_Scriptrefs then needs it to
  // find which object replaced which.
  CloneTables tables;
  Variable_CloneValue(&result, &args[0], depth, &tables);
  Fixup_Scriptrefs(&result, depth, &tables);
}

void StaticGet(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (argc < 1) return;
  QZObjectBase* found = nullptr;
  QZObjectBase* object = Value_Object(&args[0]);
  if (object != nullptr && object->kind != kObjKindInstance) {
    // A value whose class name is "method" answers with its static struct, other objects with
    // their prototype. Instances are excluded above and leave the result untouched, and a value
    // that is no object is taken as a script number below.
    CScriptRef* method = Method_FromValue(&args[0]);
    found = method != nullptr && object->className != nullptr && std::strcmp(object->className, "method") == 0
                ? method->staticStruct
                : object->prototype;
  } else if (object == nullptr) {
    found = Script_GetStaticStruct(Arg_GetInt32(args, 0));
  }
  if (found != nullptr) {
    RValue_Free(&result);
    RValue_SetObject(&result, found);
  }
}

void StaticSet(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (argc < 2) return;
  QZObjectBase* object = Arg_GetStruct(args, 0);
  QZObjectBase* statics = Arg_GetStruct(args, 1);
  if (object == nullptr || statics == nullptr) return;
  int32_t guard = 0;
  // The walk starts at statics itself, so passing the same struct twice is refused too. If b
  // already has a as prototype, setting a's prototype to b would give a, b, a without end, and the
  // walk from b finds a.
  for (QZObjectBase* p = statics; p != nullptr && guard < 100000; p = p->prototype, ++guard) {
    if (p == object) {
      Error_Raise("static_set :: infinite loop detected, unable to set");
      return;
    }
  }
  object->prototype = statics;
  // The collector has to be told of the new reference from object to statics.
  GC_WriteBarrier(object, statics);
}

}  // namespace

// ===========================================================================
// Deep copy
// ===========================================================================

CloneTables::~CloneTables() {
  // Each entry in values holds its own reference, taken in Remember, and gives it back here. The
  // objects table holds bare pointers and needs no release.
  for (auto& entry : values) RValue_Free(&entry.second);
}

namespace {

// The key must not be in the table yet: emplace keeps an earlier entry, and the copy held here
// would then have no owner. Variable_CloneValue ensures this by looking the key up first.
void Remember(CloneTables* tables, const void* key, const RValue* copy) {
  RValue held{};
  RValue_CopyConstruct(&held, copy);
  tables->values.emplace(key, held);
}

// Arrays and structs are recognised by address; other kinds give null, as do null pointers, and so
// bypass the table of finished copies.
const void* IdentityOf(const RValue* value) {
  const uint32_t kind = value->kind & kKindWordMask;
  if (kind == kValueArray) return value->arr;
  if (kind == kValueStruct) return value->obj;
  return nullptr;
}

// A null source array gives a new empty array. The copy is built in a local value and reaches the
// result at the end.
void CloneArray(RValue* result, const RValue* source, int32_t depth, CloneTables* tables) {
  RefCountedArray* from = source->arr;
  const int32_t n = from != nullptr ? from->length : 0;
  ScopedValue copy;
  RefCountedArray* to = Result_NewArray(copy.v, n);
  if (from != nullptr) {
    // Recorded before the elements are copied, so an array that contains itself finds its own copy
    // instead of recursing.
    Remember(tables, from, &copy.v);
    tables->objects[reinterpret_cast<QZObjectBase*>(from->owner)] = reinterpret_cast<QZObjectBase*>(to->owner);
  }
  for (int32_t i = n - 1; i >= 0 && to->items != nullptr; --i) {
    // Re-read the source each time: it is never changed here, but stay within
    // its current length all the same.
    if (i >= from->length) continue;
    ScopedValue element;
    // Each level costs one: at depth 0 the elements are handled at -1, which means nested
    // containers not copied before are shared with the source.
    Variable_CloneValue(&element.v, &from->items[i], depth - 1, tables);
    GCContextScope context(reinterpret_cast<QZObjectBase*>(to->owner));
    RValue_Assign(&to->items[i], &element.v);
  }
  RValue_Assign(result, &copy.v);
}

// Structs and methods get a new object of their kind, engine structs raise an error and leave the
// result alone, and other objects, instances among them, are shared after a console message.
void CloneObject(RValue* result, const RValue* source, int32_t depth, CloneTables* tables) {
  QZObjectBase* from = source->obj;
  ScopedValue copy;
  if (from->kind == kObjKindStruct) {
    RValue_NewStruct(&copy.v);
    Struct_InitGeneric(&copy.v);
  } else if (from->kind == kObjKindMethod) {
    const CScriptRef* method = static_cast<const CScriptRef*>(from);
    RValue_NewMethodObject(&copy.v);
    CScriptRef* m = static_cast<CScriptRef*>(copy.v.obj);
    m->script = method->script;
    m->builtinRoutine = method->builtinRoutine;
    m->compiledFunction = method->compiledFunction;
    m->staticStruct = method->staticStruct;
    m->instanceOfHook = method->instanceOfHook;
    m->constructHook = method->constructHook;
    m->name = method->name;
    m->extensionId = method->extensionId;
    // Only the constructor bit is carried over; the other flag bits stay as the new method object
    // was created with.
    m->flags = (m->flags & ~kObjFlagConstructor) | (method->flags & kObjFlagConstructor);
    GCContextScope context(m);
    // The copied method is still bound to the original self at this point. Fixup_Scriptrefs
    // redirects it after the whole graph has been copied.
    RValue_Assign(&m->boundSelf, &method->boundSelf);
    RValue_Assign(&m->context, &method->context);
    if (m->staticStruct != nullptr) GC_WriteBarrier(m, m->staticStruct);
  } else if (from->kind == kObjKindEngineStruct) {
    Error_Raise("variable_clone(): Unable to clone a static structure");
    return;
  } else {
    DebugConsole_Output(
        "variable_clone(): Trying to clone unsupported object type - object will only be shallow copied\n");
    RValue_Assign(result, source);
    return;
  }
  QZObjectBase* to = copy.v.obj;
  // The prototype is shared, not cloned, so the copy sees the same statics as its source.
  to->prototype = from->prototype;
  if (to->prototype != nullptr) GC_WriteBarrier(to, to->prototype);
  to->className = from->className;
  // Both tables are filled before the members are copied: values lets a member that refers back to
  // this object resolve to the copy, and objects is what the later rebinding of methods looks up.
  Remember(tables, from, &copy.v);
  tables->objects[from] = to;
  for (int32_t slot : MemberSlots(from)) {
    const RValue* cell = from->FindSlot(slot);
    if (cell == nullptr || IsUnset(cell)) continue;
    ScopedValue member;
    Variable_CloneValue(&member.v, cell, depth - 1, tables);
    Variable_SetValue(to, slot, kArrayWholeValue, &member.v);
  }
  RValue_Assign(result, &copy.v);
}

}  // namespace

void Variable_CloneValue(RValue* result, const RValue* source, int32_t depth, CloneTables* tables) {
  // The lookup comes before the depth test, so a container already copied is reused even beyond
  // the depth limit. If one array sits in two elements, both elements of the copy refer to a
  // single new array.
  if (const void* identity = IdentityOf(source)) {
    auto found = tables->values.find(identity);
    if (found != tables->values.end()) {
      RValue_Assign(result, &found->second);
      return;
    }
  }
  // Past the depth limit the value is assigned as it is, so containers are shared with the source;
  // this also means an unset value raises no error there.
  if (depth < 0) {
    RValue_Assign(result, source);
    return;
  }
  switch (source->kind & kKindWordMask) {
    case kValueNumber:
    case kValueString:
    case kValuePtr:
    case kValueUndefined:
    case kValueInt32:
    case kValueInt64:
    case kValueBool:
    case kValueRef:
      RValue_Assign(result, source);
      return;
    case kValueUnset:
      Error_Raise("variable_clone :: argument is unset");
      return;
    case kValueArray:
      CloneArray(result, source, depth, tables);
      return;
    case kValueStruct:
      if (source->obj == nullptr) {
        Error_Raise("variable_clone(): Trying to clone variable of object type but object pointer is null");
        return;
      }
      CloneObject(result, source, depth, tables);
      return;
    default:
      return;  // vec3, vec4, matrix, accessor, null, iterator: no copy
  }
}

// A second pass is needed because a method can be copied before the object it is bound to. Depth
// counts as in the copy: a container at depth 0 had its nested containers shared, so stopping
// there keeps the originals' methods from being rebound.
void Fixup_Scriptrefs(const RValue* value, int32_t depth, CloneTables* tables) {
  if (depth <= 0) return;
  const uint32_t kind = value->kind & kKindWordMask;
  if (kind != kValueArray && kind != kValueStruct) return;
  if (kind == kValueArray && value->arr == nullptr) {
    Error_Raise("Fixup_Scriptrefs: NULL array pointer");
    return;
  }
  if (kind == kValueStruct && value->obj == nullptr) {
    Error_Raise("Fixup_Scriptrefs: NULL object pointer");
    return;
  }
  const void* identity = IdentityOf(value);
  // Each container is walked once, which ends the recursion on cyclic data.
  if (!tables->visited.insert(identity).second) return;

  auto visit = [&](const RValue* element) {
    CScriptRef* method = Method_FromValue(element);
    if (method == nullptr) {
      Fixup_Scriptrefs(element, depth - 1, tables);
      return;
    }
    tables->visited.insert(method);
    QZObjectBase* bound = Value_Object(&method->boundSelf);
    // A method bound to nothing, or to an object that was not copied, keeps its binding. Suppose
    // struct s holds a method bound to s: the copy c first holds a method bound to s, the table
    // maps s to c, and the method ends up bound to c.
    auto copy = bound != nullptr ? tables->objects.find(bound) : tables->objects.end();
    if (copy != tables->objects.end()) {
      method->boundSelf.obj = copy->second;
      GC_WriteBarrier(method, copy->second);
    }
  };
  if (kind == kValueArray) {
    const RefCountedArray* array = value->arr;
    for (int32_t i = array->length - 1; i >= 0; --i) visit(&array->items[i]);
  } else {
    QZObjectBase* object = value->obj;
    for (int32_t slot : MemberSlots(object)) {
      if (const RValue* cell = object->FindSlot(slot)) visit(cell);
    }
  }
}

// Copies members into an object that already exists. Members of the destination that the source
// lacks stay, and a negative depth shares the members instead of copying them.
void Object_CloneVariables(QZObjectBase* destination, QZObjectBase* source, int32_t depth) {
  if (destination == nullptr || source == nullptr) return;
  depth = std::min(depth, kVariableCloneMaxDepth);
  CloneTables tables;
  // Entered by hand because the destination is not made by CloneObject; without it, copied methods
  // bound to the source would go on acting on the source.
  tables.objects[source] = destination;
  for (int32_t slot : MemberSlots(source)) {
    const RValue* cell = source->FindSlot(slot);
    if (cell == nullptr) continue;
    ScopedValue copy;
    Variable_CloneValue(&copy.v, cell, depth, &tables);
    // The old cell is dropped first so that the new value lands in a fresh one, with no value or
    // flags left from before.
    RemoveSlot(destination, slot);
    RValue* target = destination->GetOrCreateSlot(slot);
    GCContextScope context(destination);
    RValue_Assign(target, &copy.v);
    // The attribute flags are not part of the value assignment, so they are carried over
    // separately.
    target->flags = cell->flags;
  }
  // A temporary wrapper around the destination, needed because the fixup walks values rather than
  // objects.
  RValue self{};
  RValue_SetObject(&self, destination);
  Fixup_Scriptrefs(&self, depth, &tables);
}

void Variable_StructSetByName(CInstance* self, CInstance* other, const RValue* target, const RValue* name,
                              const RValue* value) {
  // The argument getters take an array and an index, so the name is wrapped in an array of one;
  // the bitwise copy does not own the value and is not freed.
  RValue args[1] = {*name};
  WriteByName(self, other, target, Arg_GetString(args, 0), value);
}

// Follows the same path as the script built-in, including the second try under the member slot;
// the name is not checked for the @@ prefix.
void Variable_StructRemoveByName(CInstance* self, CInstance* other, const RValue* target, const RValue* name) {
  RValue args[1] = {*name};
  RemoveByName(ResolveTarget(target, self, other), Arg_GetString(args, 0));
}

// ===========================================================================
// Registration
// ===========================================================================

namespace {

// One script-visible name with its routine. An argumentCount of -1 is used for variable_clone,
// whose depth argument is optional; Clone looks at argc itself.
struct VariableRow {
  const char* name;
  BuiltinRoutine routine;
  int32_t argumentCount;
};

// Several names share a routine: InstanceGet, for example, serves variable_instance_get,
// variable_struct_get and struct_get. A change to such a routine therefore changes the instance
// and the struct forms alike.
const VariableRow kVariableBuiltins[] = {
    {"variable_global_exists", GlobalExists, 1},
    {"variable_global_get", GlobalGet, 1},
    {"variable_global_set", GlobalSet, 2},
    {"variable_instance_exists", InstanceExists, 2},
    {"variable_instance_get", InstanceGet, 2},
    {"variable_instance_set", InstanceSet, 3},
    {"variable_instance_get_names", GetNames, 1},
    {"variable_instance_names_count", NamesCount, 1},
    {"variable_struct_exists", InstanceExists, 2},
    {"variable_struct_get", InstanceGet, 2},
    {"variable_struct_set", InstanceSet, 3},
    {"variable_struct_set_pre", StructSetPre, 3},
    {"variable_struct_set_post", StructSetPost, 3},
    {"variable_struct_get_names", GetNames, 1},
    {"variable_struct_names_count", NamesCount, 1},
    {"variable_struct_remove", StructRemove, 2},
    {"variable_clone", Clone, -1},
    {"variable_get_hash", GetHash, 1},
    {"struct_exists", InstanceExists, 2},
    {"struct_exists_from_hash", ExistsFromHash, 2},
    {"struct_get", InstanceGet, 2},
    {"struct_get_from_hash", GetFromHash, 2},
    {"struct_set", InstanceSet, 3},
    {"struct_set_from_hash", SetFromHash, 3},
    {"struct_get_names", GetNames, 1},
    {"struct_names_count", NamesCount, 1},
    {"struct_remove", StructRemove, 2},
    {"struct_remove_from_hash", RemoveFromHash, 2},
    {"struct_foreach", StructForeach, 2},
    {"static_get", StaticGet, 1},
    {"static_set", StaticSet, 2},
};

}  // namespace

// Makes the table's names known to the function table; a new built-in needs just a row above.
void Variable_RegisterBuiltins() {
  for (const VariableRow& row : kVariableBuiltins) Function_Add(row.name, row.routine, row.argumentCount, 0);
}
