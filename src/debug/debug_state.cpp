// The debugger's state dumps and the handed-out address registry.
#include "debug/debug_state.h"

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/byte_reader.h"
#include "core/array.h"
#include "core/builtin_variables.h"
#include "core/code.h"
#include "core/error.h"
#include "core/gc.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "core/interpreter.h"
#include "core/object.h"
#include "core/object_table.h"
#include "core/runner_state.h"
#include "core/rvalue.h"
#include "core/variable_names.h"
#include "core/vm_buffer.h"
#include "corelib/ds_tables.h"
#include "debug/debug_link.h"
#include "debug/debug_views.h"
#include "debug/debug_writer.h"
#include "objects/instance_collision.h"
#include "uilayers/flex_description.h"
#include "uilayers/flex_registry.h"

namespace {

// Serialises the running game's state into a DebugWriter and answers a debugger's requests for
// single instances, structs, arrays and flex panels. Debug_ReplyState picks the full dump for a
// paused game and the short one otherwise; both are built from the same section writers, and a
// section left out still writes its empty marker, so the reader can keep its place. Struct and
// array requests name raw addresses, which are followed only if Debug_NoteHandedOut recorded them
// and the collector's table still holds the object. The registry and the known-names bound are
// shared state that Debug_ForgetHandedOut resets together.
constexpr int32_t kFirstNamedSlot = 100000;
// Call records written per execution state.
constexpr int32_t kCallRecordsPerState = 100;
// Handed-out addresses kept per connection; past this the oldest are
// forgotten all at once (the debugger then reads them as absent).
constexpr size_t kHandedOutLimit = size_t{1} << 20;

// Each hook is tested for null before use; without it the matching section of the full state is
// written as empty.
DebugStateHooks g_hooks;
// Variable slots below this bound are sent by number alone; from it upwards the name goes along.
// At 0 each slot from 0 up is sent with its name.
int32_t g_namesKnown = 0;
// Goes out with the next full state and is then cleared; the short state leaves it waiting.
std::string g_pendingError;

// Address -> the collector slot it had when handed out (a hint; compaction
// may move it). Arrays are kept by their record, with the holder's slot.
struct HandedOut {
  // May outlive the object it points to, so it is only compared as a pointer until SlotHolds has
  // found it in the collector's table.
  const QZObjectBase* object;  // the object itself, or an array's holder
  int32_t slot;
};
std::unordered_map<uintptr_t, HandedOut> g_handedOut;

// The allocation bit is tested before the cell is read. Slot 70, for example, is bit 6 of bitmap
// word 2 (70 >> 5 = 2, 70 & 31 = 6).
bool SlotHolds(int32_t slot, const QZObjectBase* object) {
  const GCObjectTable& table = g_GCObjectTable;
  if (slot < 0 || slot >= table.Capacity()) return false;
  const uint32_t* bits = table.AllocBitmap();
  if (bits == nullptr || (bits[slot >> 5] & (1u << (slot & 31))) == 0) return false;
  return table.At(slot) == object;
}

// True when the collector holds the object (found by its hint, else by a walk
// of the table: compaction moves objects between slots).
bool ObjectLives(HandedOut& entry) {
  if (SlotHolds(entry.slot, entry.object)) return true;
  const GCObjectTable& table = g_GCObjectTable;
  // Costs one check per table slot, so it runs only when the hint misses. The slot found becomes
  // the new hint, and the next lookup is direct again.
  for (int32_t s = 0; s < table.Capacity(); ++s) {
    if (SlotHolds(s, entry.object)) {
      entry.slot = s;
      return true;
    }
  }
  return false;
}

// The handed-out entry of a live object, or null. A dead object's entry is
// dropped, so a later request for it does not walk the table again.
HandedOut* LiveEntry(uint64_t address) {
  auto it = g_handedOut.find(static_cast<uintptr_t>(address));
  if (it == g_handedOut.end()) return nullptr;
  if (!ObjectLives(it->second)) {
    g_handedOut.erase(it);
    return nullptr;
  }
  // Points into the map: inserting other entries leaves it valid, but erasing this one or the
  // clear in Debug_NoteHandedOut does not.
  return &it->second;
}

// The live object at a handed-out address, or null.
QZObjectBase* LiveObject(uint64_t address) {
  HandedOut* entry = LiveEntry(address);
  if (entry == nullptr) return nullptr;
  auto* object = const_cast<QZObjectBase*>(entry->object);
  if (reinterpret_cast<uintptr_t>(object) != address) return nullptr;  // an array's holder
  return object;
}

// The live array whose record is at a handed-out address, or null. The registry proves only that
// the holder lives, so the holder must also still point to this very record; one that has since
// taken another array does not match. A struct's entry fails the kind test.
RefCountedArray* LiveArray(uint64_t address) {
  HandedOut* entry = LiveEntry(address);
  if (entry == nullptr || entry->object->kind != kObjKindArrayHolder) return nullptr;
  auto* holder = static_cast<const GCArrayThing*>(entry->object);
  if (reinterpret_cast<uintptr_t>(holder->array) != address) return nullptr;
  return holder->array;
}

// Member reads run with errors suppressed: an accessor that raises does not
// stop the game.
class QuietErrors {
 public:
  QuietErrors() : m_suppressed(Error_IsSuppressed()), m_pending(Error_IsPending()) {
    Error_SetSuppressed(true);
    // An error already pending is set aside so that it does not colour the reads; the destructor
    // puts it back, and whatever was raised in between is dropped. Scopes may nest, since each
    // restores what it found.
    Error_SetPending(false);
  }
  ~QuietErrors() {
    Error_SetPending(m_pending);
    Error_SetSuppressed(m_suppressed);
  }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;

 private:
  bool m_suppressed;
  bool m_pending;
};

// Live member slots of an object, in map order.
std::vector<int32_t> MemberSlots(const QZObjectBase* object) {
  // The keys are copied out first because reading a member can run script code that changes the
  // map. Callers look each slot up again and must expect null for one that has gone.
  std::vector<int32_t> slots;
  if (object == nullptr || object->members == nullptr) return slots;
  const MemberMap::Cell* cells = object->members->Cells();
  for (int32_t i = 0; i < object->members->Size(); ++i) {
    if (cells[i].IsLive()) slots.push_back(static_cast<int32_t>(cells[i].key));
  }
  return slots;
}

// Null counts as unset, which covers a slot that vanished after MemberSlots listed it.
bool IsUnsetValue(const RValue* v) { return v == nullptr || (v->kind & kKindWordMask) == kValueUnset; }

// A list's count goes first as 0 and is written in place at the end.
class CountedList {
 public:
  // Construct it exactly where the count belongs in the stream, before any early return: a list
  // that is left at once then reads as 0 entries. Call Add once for each entry written, or the
  // reader loses its place.
  explicit CountedList(DebugWriter& out) : m_out(out), m_at(out.Pos()) { out.U32(0); }
  void Add() { ++m_count; }
  // The count is patched at scope end, so the writer must outlive the list.
  ~CountedList() { m_out.PatchU32(m_at, m_count); }
  CountedList(const CountedList&) = delete;
  CountedList& operator=(const CountedList&) = delete;

 private:
  DebugWriter& m_out;
  size_t m_at;
  uint32_t m_count = 0;
};

// With a bound of 100250, slot 100300 goes out as -1 and its name, while slot 100200 goes out as
// the bare number.
void WriteInstanceVariableId(DebugWriter& out, int32_t slot) {
  if (slot < g_namesKnown) {
    out.S32(slot);
    return;
  }
  out.S32(-1);
  out.Text(Variable_GetName(kMemberScopeKind, slot));
}

// Unlike instance variables, globals are numbered from kFirstNamedSlot: slot 100007 is sent as 7.
// Debug_WriteGlobals passes no lower slot, so a number cannot be mistaken for the -1 that
// announces a name. A slot at or above the bound that has no name falls back to its number.
void WriteGlobalId(DebugWriter& out, int32_t slot) {
  const char* name = slot >= g_namesKnown ? Variable_GetName(kMemberScopeKind, slot) : nullptr;
  if (name != nullptr && std::strcmp(name, "<unknown variable>") != 0) {
    out.S32(-1);
    out.Text(name);
    return;
  }
  out.S32(slot - kFirstNamedSlot);
}

// Self or other: the id of an instance, else the object as a struct value.
void WriteReference(DebugWriter& out, const QZObjectBase* object) {
  if (object != nullptr && object->kind == kObjKindInstance) {
    out.U32(static_cast<uint32_t>(static_cast<const CInstance*>(object)->id));
    return;
  }
  // All ones says that no instance id follows but a value; for a null object the word 0xFFFFFF
  // stands in for that value.
  out.U32(0xFFFFFFFFu);
  if (object == nullptr) {
    out.U32(0xFFFFFFu);
    return;
  }
  // Borrows the object without taking a reference, so it must not be freed here.
  RValue v;
  v.kind = kValueStruct;
  v.flags = 0;
  v.obj = const_cast<QZObjectBase*>(object);
  Debug_WriteValue(out, v);
}

// A built-in instance variable as its getter gives it; unset when there is
// no such variable.
void ReadBuiltin(CInstance* instance, const char* name, RValue* out, int32_t index = kArrayWholeValue) {
  const int32_t slot = Variable_BuiltIn_Find(name);
  // The output is overwritten without being freed, so callers pass a fresh value. It stays unset
  // if the name is not found; otherwise the caller owns what the getter gave and frees it.
  out->kind = kValueUnset;
  out->flags = 0;
  out->i64 = 0;
  if (slot >= 0) Variable_BuiltIn_Get(instance, slot, index, out);
}

double BuiltinNumber(CInstance* instance, const char* name) {
  RValue v;
  ReadBuiltin(instance, name, &v);
  const uint32_t kind = v.kind & kKindWordMask;
  double d = 0.0;
  // A bool keeps its value in the real field, like a number. Kinds not listed here, such as unset,
  // read as 0.
  if (kind == kValueNumber || kind == kValueBool) {
    d = v.real;
  } else if (kind == kValueInt32) {
    d = v.i32;
  } else if (kind == kValueInt64 || kind == kValueRef) {
    d = static_cast<double>(v.i64);
  }
  RValue_Free(&v);
  return d;
}

void WriteBuiltinValue(DebugWriter& out, CInstance* instance, const char* name) {
  RValue v;
  ReadBuiltin(instance, name, &v);
  Debug_WriteValue(out, v);
  RValue_Free(&v);
}

void WriteArgs(DebugWriter& out, const RValue* args, int32_t argc) {
  // A missing argument array is sent as count 0, so that the count always matches the values
  // behind it.
  if (args == nullptr || argc < 0) argc = 0;
  out.U32(static_cast<uint32_t>(argc));
  for (int32_t i = 0; i < argc; ++i) Debug_WriteValue(out, args[i]);
}

uint64_t BytecodeAddress(const VMBuffer* buffer) {
  return buffer != nullptr ? reinterpret_cast<uintptr_t>(buffer->bytecode) : 0;
}

// The call records of one state's frames, innermost first; each describes the
// caller the frame returns to.
void WriteFrames(DebugWriter& out, const VMExecState* st, CountedList& list) {
  // Counts for this call only, so every execution state gets its own 100 records even though they
  // all share one list.
  int32_t written = 0;
  for (const VMFrame* f = st->frame; f != nullptr && written < kCallRecordsPerState; ++written) {
    // A frame without bytecode ends the walk, and frames further out are not sent.
    if (f->code == nullptr || f->code->bytecode == nullptr) break;
    out.U64(BytecodeAddress(f->code->bytecode));
    out.U32(static_cast<uint32_t>(f->callerPc));
    WriteReference(out, f->self);
    WriteReference(out, f->other);
    // VM_CallerArgs is asked only when there are arguments; otherwise the null makes WriteArgs
    // send an empty list.
    const RValue* args = f->callerArgc > 0 ? VM_CallerArgs(f) : nullptr;
    WriteArgs(out, args, f->callerArgc);
    Debug_WriteLocals(out, f->locals, true);
    list.Add();
    f = VM_CallerFrame(f);
  }
}

}  // namespace

void Debug_SetStateHooks(const DebugStateHooks& hooks) { g_hooks = hooks; }

void Debug_SetNamesKnownBound(int32_t bound) { g_namesKnown = bound; }
int32_t Debug_NamesKnownBound() { return g_namesKnown; }

// Records a struct or array whose address goes to the debugger, so that a later request for it can
// be answered. Values of other kinds are ignored.
void Debug_NoteHandedOut(const RValue& v) {
  const QZObjectBase* object = nullptr;
  uintptr_t address = 0;
  switch (v.kind & kKindWordMask) {
    case kValueStruct:
      object = v.obj;
      address = reinterpret_cast<uintptr_t>(v.obj);
      break;
    case kValueArray:
      // The collector tracks the holder, not the array record, so liveness is checked through the
      // owner while the key stays the record's address.
      if (v.arr != nullptr) object = v.arr->owner;
      address = reinterpret_cast<uintptr_t>(v.arr);
      break;
    default:
      return;
  }
  // Without a collector slot there is nothing to check liveness against, so the address is not
  // recorded and later requests read it as absent.
  if (object == nullptr || object->gcSlot < 0) return;
  // The limit is 1,048,576 entries; clearing keeps the map bounded without tracking ages.
  if (g_handedOut.size() >= kHandedOutLimit) g_handedOut.clear();
  // Noting an address again refreshes its slot hint and replaces an entry left by an earlier
  // object at that address.
  g_handedOut[address] = HandedOut{object, object->gcSlot};
}

void Debug_ForgetHandedOut() {
  g_handedOut.clear();
  // The next debugger has not been told the names, so they must be sent in full again.
  g_namesKnown = 0;
}

// Replaces a text that has not been sent yet; null clears it.
void Debug_SetPendingError(const char* text) { g_pendingError = text != nullptr ? text : ""; }

void Debug_WriteGlobals(DebugWriter& out, bool include) {
  QZObjectBase* global = GC_GetGlobalStruct();
  // Made before the early return, so a section not asked for still writes its 0 count.
  CountedList list(out);
  if (!include || global == nullptr) return;
  for (int32_t slot : MemberSlots(global)) {
    // Lower slots would give a negative number in WriteGlobalId.
    if (slot < kFirstNamedSlot) continue;
    const RValue* v = global->FindSlot(slot);
    if (IsUnsetValue(v)) continue;
    // Method and container values held by globals are not listed; instance variables have no such
    // filter.
    if ((v->kind & kKindWordMask) == kValueStruct && v->obj != nullptr &&
        (v->obj->kind == kObjKindMethod || v->obj->kind == kObjKindContainer)) {
      continue;
    }
    WriteGlobalId(out, slot);
    Debug_WriteValue(out, *v);
    list.Add();
  }
}

void Debug_WriteInstanceVariables(DebugWriter& out, CInstance* instance, bool include) {
  CountedList list(out);
  if (!include || instance == nullptr) return;
  for (int32_t slot : MemberSlots(instance)) {
    const RValue* v = instance->FindSlot(slot);
    if (IsUnsetValue(v)) continue;
    WriteInstanceVariableId(out, slot);
    Debug_WriteValue(out, *v);
    list.Add();
  }
}

void Debug_WriteLocals(DebugWriter& out, QZObjectBase* locals, bool include) {
  CountedList list(out);
  if (!include || locals == nullptr) return;
  for (int32_t slot : MemberSlots(locals)) {
    const RValue* v = locals->FindSlot(slot);
    // A vacant member of a reused container is no member of this call.
    if (v == nullptr || ((v->flags & kMemberVacant) != 0 && (v->kind & kKindWordMask) == kValueUnset)) continue;
    // Locals go by raw slot number; neither the known-names bound nor kFirstNamedSlot applies to
    // them.
    out.S32(slot);
    Debug_WriteValue(out, *v);
    list.Add();
  }
}

// Writes the object's own members first, then those of each prototype up to the root. Names are
// not merged: a member present on two levels is written twice, the nearer one first.
void Debug_WriteStructMembers(DebugWriter& out, QZObjectBase* object, bool include) {
  CountedList list(out);
  if (!include || object == nullptr) return;
  const ObjectRuntimeHooks& runtime = Object_GetRuntimeHooks();
  // The root prototype's members are left out. Without the hook this is null and the walk runs to
  // the end of the chain.
  QZObjectBase* root = runtime.rootPrototype != nullptr ? runtime.rootPrototype() : nullptr;
  QuietErrors quiet;
  // A prototype chain that loops is cut after this many links.
  int32_t links = 0;
  for (QZObjectBase* o = object; o != nullptr && o != root && links < 1024; o = o->prototype, ++links) {
    // Skips this whole level and goes on to its prototype. The class name is compared by content,
    // not by pointer.
    if (o->className != nullptr && std::string(o->className) == "[[Method]]") continue;
    for (int32_t slot : MemberSlots(o)) {
      RValue* cell = o->FindSlot(slot);
      if (IsUnsetValue(cell)) continue;
      // Undefined members are listed as they stand, without going through Array_IndexValue.
      if ((cell->kind & kKindWordMask) == kValueUndefined) {
        out.Text(Variable_GetName(kMemberScopeKind, slot));
        Debug_WriteValue(out, *cell);
        list.Add();
        continue;
      }
      RValue copy;
      copy.kind = kValueUnset;
      copy.flags = 0;
      copy.i64 = 0;
      // Resolves the cell to its value with the requested object, not the prototype it was found
      // on, so an inherited accessor reads the right struct. Script code may run here, so the cell
      // pointer is not used afterwards.
      Array_IndexValue(&copy, cell, object, kArrayWholeValue, false, false);
      // Decided before the name is written: bytes already in the stream could not be taken back,
      // and the count would no longer fit them.
      if ((copy.kind & kKindWordMask) == kValueUnset) continue;
      out.Text(Variable_GetName(kMemberScopeKind, slot));
      Debug_WriteValue(out, copy);
      RValue_Free(&copy);
      list.Add();
    }
  }
}

// Fields are untagged and known by position alone, so adding, dropping or reordering one shifts
// everything behind it for the reader. The instance must not be null. Some values come from the
// built-in getters rather than the fields, which is why callers hold a QuietErrors.
void Debug_WriteInstance(DebugWriter& out, CInstance* inst) {
  out.U32(static_cast<uint32_t>(inst->id));
  out.U32(static_cast<uint32_t>(inst->object_index));
  for (float f : {inst->x, inst->y, inst->direction, inst->friction, inst->gravity, inst->gravity_direction,
                  inst->hspeed, inst->vspeed, inst->speed, inst->xprevious, inst->yprevious}) {
    out.F32(f);
  }
  out.U32(static_cast<uint32_t>(inst->sprite_index));
  out.F32(inst->image_alpha);
  out.F32(inst->image_angle);
  out.U32(inst->image_blend);
  out.F32(static_cast<float>(BuiltinNumber(inst, "image_index")));
  // Goes through int64 because converting a negative double straight to an unsigned type is
  // undefined: -1.0 becomes 0xFFFFFFFF this way.
  out.U32(static_cast<uint32_t>(static_cast<int64_t>(BuiltinNumber(inst, "image_number"))));
  out.F32(inst->image_speed);
  out.F32(inst->image_xscale);
  out.F32(inst->image_yscale);
  for (int32_t a : inst->alarm) out.U32(static_cast<uint32_t>(a));
  // Null for an instance without path or timeline state; the fields are then filled with fixed
  // defaults, such as index -1 and path scale 1, to keep the layout.
  const PathTimelineState* p = inst->pathTimeline;
  out.U32(p != nullptr ? static_cast<uint32_t>(p->pathIndex) : 0xFFFFFFFFu);
  out.F32(p != nullptr ? p->pathPosition : 0.0f);
  out.F32(p != nullptr ? p->pathPositionPrevious : 0.0f);
  out.U32(p != nullptr ? static_cast<uint32_t>(p->pathEndAction) : 0u);
  out.F32(p != nullptr ? p->pathScale : 1.0f);
  out.F32(p != nullptr ? p->pathSpeed : 0.0f);
  out.F32(p != nullptr ? p->pathOrientation : 0.0f);
  out.F32(inst->xstart);
  out.F32(inst->ystart);
  out.U32((inst->instFlags & kInstFlagPersistent) != 0 ? 1 : 0);
  out.F32(inst->depth);
  out.U32((inst->instFlags & kInstFlagVisible) != 0 ? 1 : 0);
  out.S32(inst->mask_index);
  out.U32((inst->instFlags & kInstFlagSolid) != 0 ? 1 : 0);
  // The box getters recompute a box that is out of date.
  for (const char* name : {"bbox_top", "bbox_bottom", "bbox_left", "bbox_right", "sprite_width", "sprite_height",
                           "sprite_xoffset", "sprite_yoffset"}) {
    out.F32(static_cast<float>(BuiltinNumber(inst, name)));
  }
  // Physics fields, from the body through its variables; all 0 without one.
  struct PhysicsField {
    const char* name;
    bool integer;
  };
  // The order of this table is the order in the stream. Fields marked integer are sent as 0 or 1,
  // the others as floats.
  static const PhysicsField kPhysics[] = {
      {"phy_active", true},         {"phy_fixed_rotation", true},    {"phy_angular_velocity", false},
      {"phy_linear_velocity_x", false}, {"phy_linear_velocity_y", false}, {"phy_speed_x", false},
      {"phy_speed_y", false},       {"phy_position_x", false},       {"phy_position_y", false},
      {"phy_rotation", false},      {"phy_bullet", true},            {"phy_com_x", false},
      {"phy_com_y", false},         {"phy_dynamic", true},           {"phy_kinematic", true},
      {"phy_inertia", false},       {"phy_mass", false},             {"phy_sleeping", true},
  };
  for (const PhysicsField& field : kPhysics) {
    const double d = inst->physicsObject != nullptr ? BuiltinNumber(inst, field.name) : 0.0;
    if (field.integer) {
      out.U32(d != 0.0 ? 1u : 0u);
    } else {
      out.F32(static_cast<float>(d));
    }
  }
  out.U32(p != nullptr ? static_cast<uint32_t>(p->timelineIndex) : 0xFFFFFFFFu);
  out.U32((inst->instFlags & kInstFlagTimelineRunning) != 0 ? 1 : 0);
  out.F32(p != nullptr ? p->timelineSpeed : -1.0f);
  out.F32(p != nullptr ? p->timelinePosition : -1.0f);
  out.U32((inst->instFlags & kInstFlagTimelineLoop) != 0 ? 1 : 0);
  WriteBuiltinValue(out, inst, "layer");
  WriteBuiltinValue(out, inst, "sequence_instance");
  out.U32((inst->instFlags & kInstFlagCollisionSpace1) != 0 ? 1 : 0);
  // Space 2 wins over space 1: with both flags set, the word before is 1 and this one is 2; with
  // only the first set, both are 1.
  out.U32((inst->instFlags & kInstFlagCollisionSpace2) != 0   ? 2u
          : (inst->instFlags & kInstFlagCollisionSpace1) != 0 ? 1u
                                                              : 0u);
  Debug_WriteInstanceVariables(out, inst, true);
}

void Debug_WriteInstanceList(DebugWriter& out, bool include) {
  CountedList list(out);
  const RoomState* room = Room_Current();
  if (!include || room == nullptr) return;
  // Walks the room's active instances only. Those flagged as gone are not filtered here, unlike in
  // Debug_InstanceAt.
  for (CInstance* i = room->firstActive; i != nullptr; i = i->roomNext) {
    out.U32(static_cast<uint32_t>(i->id));
    out.U32(static_cast<uint32_t>(i->object_index));
    list.Add();
  }
}

void Debug_WriteCallStack(DebugWriter& out, const VMExecState* innermost, bool include) {
  if (!include) {
    // All ones means the stack was not asked for, which differs from a stack with 0 records.
    out.U32(0xFFFFFFFFu);
    return;
  }
  VM_MaterializeAllSlots();  // every frame's locals in its container
  if (innermost != nullptr) {
    WriteArgs(out, innermost->args, innermost->argc);
  } else {
    out.U32(0);
  }
  // Declared after the innermost arguments because its count word belongs behind them.
  CountedList list(out);
  if (innermost == nullptr) return;
  WriteFrames(out, innermost, list);
  // Each outer state adds one record for itself and then its frames. The innermost state gets no
  // record of its own, as Debug_WriteFullState has already written its position. With two frames
  // in the innermost state and one in its caller, the list holds 2 + 1 + 1 = 4 records.
  for (const VMExecState* st = innermost->caller; st != nullptr; st = st->caller) {
    out.U64(reinterpret_cast<uintptr_t>(st->bytecode));
    out.U32(static_cast<uint32_t>(st->pc));
    WriteReference(out, st->self);
    WriteReference(out, st->other);
    WriteArgs(out, st->args, st->argc);
    Debug_WriteLocals(out, st->locals, true);
    list.Add();
    WriteFrames(out, st, list);
  }
}

void Debug_WriteContainerCounts(DebugWriter& out) {
  // Required by the calls but not sent; only the live counts are, in the fixed order list, stack,
  // map, queue, priority, grid.
  int32_t highest = 0;
  int32_t count = 0;
  DsList_CountLive(&highest, &count);
  out.U32(static_cast<uint32_t>(count));
  DsStack_CountLive(&highest, &count);
  out.U32(static_cast<uint32_t>(count));
  DsMap_CountLive(&highest, &count);
  out.U32(static_cast<uint32_t>(count));
  DsQueue_CountLive(&highest, &count);
  out.U32(static_cast<uint32_t>(count));
  DsPriority_CountLive(&highest, &count);
  out.U32(static_cast<uint32_t>(count));
  DsGrid_CountLive(&highest, &count);
  out.U32(static_cast<uint32_t>(count));
}

// The flag bits choose sections: 1 instance list, 2 render state, 4 textures and surfaces, 8
// globals, 16 locals, 32 the self instance, 64 call stack. Flags of 24, for instance, give globals
// and locals. Captured output, container counts and the pending error are sent whatever the flags
// are.
void Debug_WriteFullState(DebugWriter& out, int32_t flags) {
  QuietErrors quiet;
  VM_MaterializeAllSlots();  // every frame's locals in its container
  const VMExecState* st = VM_CurrentState();
  if (st != nullptr) {
    out.U64(reinterpret_cast<uintptr_t>(st->bytecode));
    out.U32(static_cast<uint32_t>(st->pc));
    WriteReference(out, st->self);
    WriteReference(out, st->other);
    Debug_WriteLocals(out, st->locals, (flags & 16) != 0);
    if ((flags & 32) != 0 && st->self != nullptr && st->self->kind == kObjKindInstance) {
      out.U32(1);
      Debug_WriteInstance(out, st->self);
    } else {
      out.U32(0);
    }
    Debug_WriteCallStack(out, st, (flags & 64) != 0);
  } else {
    // With no code running, this one word replaces position, references, locals, self and call
    // stack; the stream goes on with the globals.
    out.U64(0xFFFFFFFFFFFFFFFFull);
  }
  Debug_WriteGlobals(out, (flags & 8) != 0);
  out.Text(Debug_TakeCapture().c_str());
  Debug_WriteContainerCounts(out);
  Debug_WriteInstanceList(out, (flags & 1) != 0);
  uint32_t words[37] = {};
  uint32_t colour = 0;
  uint32_t alpha = 0;
  if ((flags & 2) != 0 && g_hooks.renderState != nullptr && g_hooks.renderState(words, &colour, &alpha)) {
    // The number of words that follow: 37 states, colour, alpha and a closing 0 make 40.
    out.U32(40);
    for (uint32_t w : words) out.U32(w);
    out.U32(colour);
    out.U32(alpha);
    out.U32(0);
  } else {
    out.U32(0);
  }
  if ((flags & 4) != 0 && g_hooks.textures != nullptr) {
    // Both counts go ahead of the ids, so everything is gathered before anything is written. The
    // hook takes plain function pointers, hence captureless lambdas that reach the lists through
    // the user pointer.
    struct Lists {
      std::vector<int32_t> textures;
      std::vector<std::pair<int32_t, int32_t>> surfaces;
    } lists;
    g_hooks.textures([](void* u, int32_t index) { static_cast<Lists*>(u)->textures.push_back(index); },
                     [](void* u, int32_t id, int32_t texture) {
                       static_cast<Lists*>(u)->surfaces.emplace_back(id, texture);
                     },
                     &lists);
    out.U32(static_cast<uint32_t>(lists.textures.size()));
    out.U32(static_cast<uint32_t>(lists.surfaces.size()));
    for (int32_t t : lists.textures) out.S32(t);
    for (auto [id, texture] : lists.surfaces) {
      out.S32(id);
      out.S32(texture);
    }
  } else {
    out.U32(0);
    out.U32(0);
  }
  out.Text(g_pendingError.c_str());
  g_pendingError.clear();
}

// For a game that is not paused: no execution position, locals or call stack.
void Debug_WriteShortState(DebugWriter& out, int32_t flags) {
  Debug_WriteGlobals(out, (flags & 8) != 0);
  Debug_WriteContainerCounts(out);
  Debug_WriteInstanceList(out, (flags & 1) != 0);
}

bool Debug_ReplyInstances(ByteReader& r, DebugWriter& out) {
  const uint32_t n = r.U32();
  // Checks the claimed count against the bytes left before looping. Dividing avoids the overflow
  // that n * 4 could have: with 40 bytes left, at most 10 ids pass.
  if (!r.Ok() || n > r.Left() / 4) return false;
  out.U32(n);
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t id = r.S32();
    // The id is echoed even when no instance is found; the next word, 0 or 1, tells whether a body
    // follows.
    out.U32(static_cast<uint32_t>(id));
    CInstance* inst = id >= 0 ? Instance_FindById(id) : nullptr;
    if (inst == nullptr) {
      out.U32(0);
      continue;
    }
    out.U32(1);
    QuietErrors quiet;
    Debug_WriteInstance(out, inst);
  }
  return true;
}

bool Debug_ReplyStructs(ByteReader& r, DebugWriter& out) {
  const uint32_t n = r.U32();
  if (!r.Ok() || n > r.Left() / 8) return false;
  out.U32(n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t address = r.U64();
    out.U64(address);
    // The address comes from outside and is never followed as given: LiveObject turns it into a
    // pointer only through the registry.
    QZObjectBase* object = address != 0 ? LiveObject(address) : nullptr;
    if (object == nullptr || object->kind < 0 || object->kind > kObjKindEngineStruct) {
      out.U32(0);
      continue;
    }
    out.U32(1);
    Debug_WriteStructMembers(out, object, true);
  }
  return true;
}

bool Debug_ReplyArrays(ByteReader& r, DebugWriter& out) {
  const uint32_t n = r.U32();
  // Each request is 12 bytes, an 8-byte address and a 4-byte start.
  if (!r.Ok() || n > r.Left() / 12) return false;
  out.U32(n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t address = r.U64();
    r.S32();  // the start is not used: every element is sent
    out.U64(address);
    const RefCountedArray* array = address != 0 ? LiveArray(address) : nullptr;
    // An unknown, dead or empty array ends up as length 0 and is answered with no elements.
    const int32_t length = array != nullptr && array->items != nullptr && array->length > 0 ? array->length : 0;
    // An array of 5 elements is announced as 5, 0, 5 and followed by its 5 values.
    out.U32(static_cast<uint32_t>(length));
    out.U32(0);
    out.U32(static_cast<uint32_t>(length));
    for (int32_t k = 0; k < length; ++k) Debug_WriteValue(out, array->items[k]);
  }
  return true;
}

bool Debug_ReplyState(ByteReader& r, DebugWriter& out, bool paused) {
  const int32_t flags = r.S32();
  if (!r.Ok()) return false;
  // Sent first, since it tells the reader which of the two layouts follows; the memory figures
  // come only with the paused one.
  out.U32(paused ? 1 : 0);
  if (paused) {
    Debug_WriteMemoryFigures(out);
    Debug_WriteFullState(out, flags);
  } else {
    Debug_WriteShortState(out, flags);
  }
  return true;
}

// The first hit in the room's active order is returned, so overlapping instances are settled by
// that order. The result is -1 when there is no room or nothing is hit.
int32_t Debug_InstanceAt(float x, float y) {
  const RoomState* room = Room_Current();
  if (room == nullptr) return -1;
  for (CInstance* i = room->firstActive; i != nullptr; i = i->roomNext) {
    if ((i->instFlags & kInstFlagsGone) != 0) continue;
    if (Instance_CollidePoint(i, x, y, true)) return i->id;
  }
  return -1;
}

bool Debug_ReplyFlexPanels(ByteReader& r, DebugWriter& out) {
  const uint32_t n = r.U32();
  if (!r.Ok() || n > r.Left() / 8) return false;
  out.U32(n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t index = r.U64();
    out.U64(index);
    // The range is tested on the full 64 bits before narrowing; otherwise 4294967296 would turn
    // into 0 and fetch another node.
    flex::Node* node = index <= static_cast<uint64_t>(INT32_MAX) ? FlexNode_At(static_cast<int32_t>(index)) : nullptr;
    if (node == nullptr) {
      out.U32(0);
      continue;
    }
    RValue description;
    description.kind = kValueUnset;
    description.flags = 0;
    description.i64 = 0;
    FlexNode_ToStruct(node, &description);
    if ((description.kind & kKindWordMask) != kValueStruct || description.obj == nullptr) {
      // The result is freed on this path too, since it may hold some other kind of value.
      RValue_Free(&description);
      out.U32(0);
      continue;
    }
    out.U32(1);
    Debug_WriteStructMembers(out, description.obj, true);
    // Freed only after its members are written, because this value keeps the description alive
    // until then.
    RValue_Free(&description);
  }
  return true;
}
