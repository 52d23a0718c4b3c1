// The interpreter's variable access: push of constants and variables, the
// local, global, built-in and immediate pushes, and pop into variables by
// scope, with the stack rearranging form of pop.
#include <cstdio>
#include <cstring>

#include "core/array.h"
#include "core/builtin_variables.h"
#include "core/code.h"
#include "core/method.h"
#include "core/error.h"
#include "core/gc.h"
#include "core/global_save.h"
#include "core/instance.h"
#include "core/interpreter.h"
#include "core/object.h"
#include "core/object_runtime.h"
#include "core/script.h"
#include "core/value_convert.h"
#include "core/value_text.h"
#include "core/variable_access.h"
#include "core/variable_names.h"
#include "core/vm_internal.h"

namespace {

// Variable reference fields (the 4-byte operand).
constexpr uint32_t kRefSlotMask = 0x07FFFFFFu;
// Counts only for pushes: DecodeReference ignores it when decoding for a pop. Together with
// kRefWholeBit on a push it means an index is on the stack after all, see DecodeReference.
constexpr uint32_t kRefWriteBit = 0x10000000u;
// Set: the scope is the 16-bit immediate of the instruction word. Clear: the scope is a 4-byte
// integer on the stack, below the index if there is one.
constexpr uint32_t kRefKindInWordBit = 0x20000000u;
// Adds 100000 to the scope, so that numbers too large for the 16-bit immediate can still be named
// in the word: an immediate of 5 becomes 100005.
constexpr uint32_t kRefAddIdBit = 0x40000000u;
// No index lies on the stack and the variable is taken whole. The fast paths test this bit
// together with kRefKindInWordBit: with both set, and no write or add-id bit, a push takes nothing
// off the stack for the reference.
constexpr uint32_t kRefWholeBit = 0x80000000u;

// Interpreter scopes beyond the target numbers of variable_access.h.
constexpr int32_t kScopeLocal = -7;
// The target is a 16-byte value on the stack, directly after whatever DecodeReference popped.
constexpr int32_t kScopeStackTarget = -9;
// Two 16-byte values on the stack name the variable: the container on top and the key below it.
// The reference's slot plays no part in finding the value; it appears only in error texts.
constexpr int32_t kScopeComputed = -10;
// The slot is not a variable slot here but a packed depth and position, see ReadArgumentScope.
constexpr int32_t kScopeArgumentScope = -13;
// Reading it leaves the result unset, which PushVariable reports as a variable not set; storing to
// it is rejected.
constexpr int32_t kScopeNone = -14;
constexpr int32_t kScopeArguments = -15;
constexpr int32_t kScopeStatic = -16;

bool IsUnset(const RValue& v) { return (v.kind & kKindWordMask) == kValueUnset; }
uint32_t KindOf(const RValue& v) { return v.kind & kKindWordMask; }

// A decoded variable reference, shared by the read and store paths. In the form without an
// operand, slot is -1, index is kArrayWholeValue and only kind has meaning.
struct Reference {
  int32_t slot;
  bool write;
  // Set only when the whole bit and the write bit meet on a push; write is then set too and index
  // holds a real index.
  bool grow;
  int32_t index;
  // A negative number is one of the special scopes; zero or more is an object or instance number
  // handed to the by-scope functions.
  int32_t kind;
};

// Pops the index and instance kind of a reference (top first).
uint8_t* DecodeReference(uint32_t word, uint32_t ref, uint8_t* sp, bool isPush, Reference* out) {
  // Only the low 27 bits are the slot. For example 0xA00186A3 has the whole and kind-in-word bits
  // set and gives slot 100003.
  out->slot = static_cast<int32_t>(ref & kRefSlotMask);
  out->write = isPush && (ref & kRefWriteBit) != 0;
  const bool whole = (ref & kRefWholeBit) != 0;
  out->grow = whole && out->write;
  out->index = kArrayWholeValue;
  // The index is popped unless the reference is whole, and also for the growing form. A push with
  // 0xB0000000 plus a slot has whole, kind-in-word and write set, so 4 bytes of index are taken
  // even though the whole bit is on.
  if (!whole || out->grow) {
    out->index = VM_Load<int32_t>(sp);
    sp += 4;
  }
  // The index must be popped before the kind, since it lies on top. Swapping the two steps would
  // read each as the other.
  if ((ref & kRefKindInWordBit) != 0) {
    out->kind = VM_Imm16(word);
  } else {
    out->kind = VM_Load<int32_t>(sp);
    sp += 4;
  }
  // Applied after the kind is known, so it works the same for a kind from the word and one from
  // the stack.
  if ((ref & kRefAddIdBit) != 0) out->kind += 100000;
  return sp;
}

// The border inside the built-in table: slots below it belong to an instance, slots from it up to
// kVariableBuiltInLimit are global built-ins and need no instance.
int32_t FirstGlobalBuiltIn() { return Variable_BuiltIn_InstanceCount(); }

// Resolves a number to the object it names for a stack target (-9).
QZObjectBase* ResolveNumberTarget(int32_t id) {
  // Takes the first match only, so a read through an object number yields one instance's value.
  // The store path does not come through here: it gives the number to Variable_SetByScope.
  CInstance* found = Instance_FindFirst(nullptr, nullptr, id);
  return AsObject(found);
}

// ---------------------------------------------------------------------------
// Reads
// ---------------------------------------------------------------------------

enum class Read { Ok, Failed, NotFound, Done };

// The argument scope (-13): depth in bits 8-15 of the slot, position in 0-7.
bool ReadArgumentScope(VMExecState* st, int32_t slot, RValue* out) {
  // Example: slot 0x0203 is depth 2, position 3. Both fields are 8 bits wide, so neither can
  // exceed 255.
  const int32_t depth = (slot >> 8) & 0xFF;
  const int32_t position = slot & 0xFF;
  if (depth == 0) {
    // At depth 0 an argument the caller did not pass reads as undefined and counts as found. At
    // greater depth a missing position makes the function return false instead.
    if (position >= g_ScriptArgumentCount || g_pScriptArguments == nullptr) {
      *out = RValue_Undefined();
      return true;
    }
    RValue_CopyConstruct(out, &g_pScriptArguments[position]);
    return true;
  }
  QZObjectBase* container = st->locals;
  // Follows one outerLink per level, starting at the current locals: depth 1 ends at the container
  // directly outside them. A chain that ends early leaves null, which becomes not found.
  for (int32_t k = 0; k < depth && container != nullptr; ++k) container = container->outerLink;
  if (container == nullptr) return false;
  // The outer arguments sit two structs deep: slot 0 of the container holds a struct, slot 1 of
  // that holds another, and its slots are the argument positions. Each step checks the kind before
  // using the pointer. The store path walks the same layout, so the two must change together.
  const RValue* m0 = container->FindSlot(0);
  QZObjectBase* o1 = m0 != nullptr && KindOf(*m0) == kValueStruct ? m0->obj : nullptr;
  const RValue* m1 = o1 != nullptr ? o1->FindSlot(1) : nullptr;
  QZObjectBase* o2 = m1 != nullptr && KindOf(*m1) == kValueStruct ? m1->obj : nullptr;
  const RValue* value = o2 != nullptr ? o2->FindSlot(position) : nullptr;
  if (value == nullptr) return false;
  RValue_CopyConstruct(out, value);
  return true;
}

// Fetches one value into out for PushVariable, which must pass out in as unset. Ok with out still
// unset means the variable exists but has no value; Failed and NotFound lead to error texts; Done
// means the case has dealt with its own errors and out is to be pushed as it is. Only the
// stack-target and computed scopes move the stack pointer.
Read ReadByScope(VMExecState* st, const Reference& r, uint8_t** spInOut, RValue* out) {
  QZObjectBase* self = AsObject(st->self);
  switch (r.kind) {
    case kTargetSelf:
      return self != nullptr && Variable_GetValue(self, r.slot, r.index, out, r.write, r.grow) ? Read::Ok : Read::Failed;
    case kTargetOther:
      return st->other != nullptr && Variable_GetValue(AsObject(st->other), r.slot, r.index, out, r.write, r.grow)
                 ? Read::Ok
                 : Read::Failed;
    case kTargetAll:
      return Variable_GetByScope(kTargetAll, r.slot, r.index, out, r.write, r.grow) ? Read::Ok : Read::NotFound;
    case kTargetNoone:
    case -11:
    case -12:
      Variable_SetNotFound(true);
      return Read::NotFound;
    case kTargetGlobal:
      return Variable_GetGlobal(r.slot, r.index, out, r.write, r.grow) ? Read::Ok : Read::Failed;
    case kTargetBuiltIn: {
      // The global flag is tested before the slot ranges, so a flagged slot reads from the globals
      // even where its number would place it with self.
      if (Variable_GetGlobalFlag(r.slot) != 0) {
        return Variable_GetGlobal(r.slot, r.index, out, r.write, r.grow) ? Read::Ok : Read::Failed;
      }
      // Instance built-ins and slots from 10000 up are read from self; only the range between goes
      // to Variable_BuiltIn_Get.
      if (r.slot < FirstGlobalBuiltIn() || r.slot >= kVariableBuiltInLimit) {
        return self != nullptr && Variable_GetValue(self, r.slot, r.index, out, r.write, r.grow) ? Read::Ok
                                                                                                 : Read::Failed;
      }
      *out = RValue_Undefined();
      return Variable_BuiltIn_Get(st->self, r.slot, r.index, out) ? Read::Ok : Read::Failed;
    }
    case kScopeLocal: {
      if (st->locals == nullptr) return Read::NotFound;
      // Reading can add the slot to the locals. A cell without a value stays unset, and that is
      // how PushVariable learns that the local was never assigned.
      RValue* cell = VM_LocalsGetOrCreate(st->locals, r.slot);
      if (cell == nullptr) return Read::Failed;
      if (IsUnset(*cell) && !r.write) return Read::Ok;  // out stays unset: reported below
      return Array_IndexValue(out, cell, st->locals, r.index, r.write, r.grow) ? Read::Ok : Read::Failed;
    }
    case kTargetLocalOrSelf: {
      // Locals are tried only for named variables, because built-in slots cannot be locals here. A
      // cell that is absent, unset or fails the index read falls through to self.
      if (r.slot >= kVariableSlotBase && st->locals != nullptr) {
        RValue* cell = st->locals->FindSlot(r.slot);
        if (cell != nullptr && !IsUnset(*cell) &&
            Array_IndexValue(out, cell, st->locals, r.index, r.write, r.grow)) {
          return Read::Ok;
        }
        // The failed index read may have left something in out; it has to be unset again before
        // self is tried, or a stale value could pass for the result.
        RValue_MakeUnset(out);
      }
      return self != nullptr && Variable_GetValue(self, r.slot, r.index, out, r.write, r.grow) ? Read::Ok : Read::Failed;
    }
    case kScopeStackTarget: {
      uint8_t* sp = *spInOut;
      // The target is consumed before its kind is examined, so each way out of this case leaves
      // the stack pointer past it.
      RValue target = VM_LoadValue(sp);
      *spInOut = sp + 16;
      QZObjectBase* object = nullptr;
      switch (KindOf(target)) {
        case kValueNumber:
        case kValueInt32:
        case kValueInt64:
        case kValueBool:
        case kValueRef: {
          const int32_t id = RValue_ToInt32(&target);
          object = ResolveNumberTarget(id);
          if (object == nullptr) {
            // Done with undefined in out keeps the stack balanced when the run goes on after the
            // error: PushVariable still pushes one value in place of the target.
            Error_Raise("Unable to find instance for object index %d", id);
            *out = RValue_Undefined();
            return Read::Done;
          }
          break;
        }
        case kValueStruct:
        case kValuePtr:
          object = static_cast<QZObjectBase*>(target.ptr);
          break;
        case kValueString:
          Error_Raise("Unable to use string \"%s\" as struct", RValue_GetStringOrEmpty(&target));
          // Freed only after the message has been built from its text.
          RValue_Free(&target);
          *out = RValue_Undefined();
          return Read::Done;
        case kValueUndefined:
        case kValueUnset: {
          // Unset and undefined differ only in how they are reported: unset throws a reference
          // error, undefined raises an ordinary one. With g_VMBadRefsIgnored both quietly read as
          // undefined.
          const bool unset = IsUnset(target);
          if (!g_VMBadRefsIgnored) {
            char text[kVMMessageBytes];
            std::snprintf(text, sizeof text, "Variable %s.%s(%d, %d) cannot be resolved.", "<unknown_object>",
                          Variable_GetName(r.kind, r.slot), r.slot, r.index);
            if (unset) {
              JS_ThrowReferenceError(text);
            } else {
              Error_RaiseText(text);
            }
          }
          *out = RValue_Undefined();
          return Read::Done;
        }
        // Other kinds are converted to an integer and looked up like a number.
        default: {
          const int32_t id = RValue_ToInt32(&target);
          object = ResolveNumberTarget(id);
          if (object == nullptr) {
            Error_Raise("Unable to get object for index %d\n", id);
            *out = RValue_Undefined();
            return Read::Done;
          }
        }
      }
      // Reached with null only for a struct or pointer value that holds no object, since the
      // number cases have already returned.
      if (object == nullptr) return Read::Failed;
      return Variable_GetValue(object, r.slot, r.index, out, r.write, r.grow) ? Read::Ok : Read::Failed;
    }
    case kScopeComputed: {
      uint8_t* sp = *spInOut;
      // The container is on top and the key 16 bytes below; 32 bytes are consumed whatever the
      // kinds turn out to be. Both values are freed at the end of the case, so the branches inside
      // must break rather than return.
      RValue container = VM_LoadValue(sp);
      RValue key = VM_LoadValue(sp + 16);
      *spInOut = sp + 32;
      Read result = Read::Done;
      switch (KindOf(container)) {
        case kValueArray: {
          const int32_t index = RValue_ToInt32(&key);
          // The only branch of this case that ends in Failed, so that PushVariable can report an
          // index out of range. The others settle for undefined.
          if (!Array_IndexValue(out, &container, AsObject(st->self), index, false, false)) result = Read::Failed;
          break;
        }
        case kValueStruct:
        case kValuePtr:
        case kValueNumber:
        case kValueInt32:
        case kValueInt64:
        case kValueRef: {
          // Struct and pointer kinds carry the object directly; numeric kinds are resolved to the
          // first matching instance. If there is none, the read gives undefined without an error.
          QZObjectBase* object = KindOf(container) == kValueStruct || KindOf(container) == kValuePtr
                                     ? static_cast<QZObjectBase*>(container.ptr)
                                     : ResolveNumberTarget(RValue_ToInt32(&container));
          if (object == nullptr) {
            *out = RValue_Undefined();
            break;
          }
          // An object of class Array is indexed by number instead of by property name. It is
          // wrapped in a temporary struct value because Array_IndexValue takes a value; that
          // wrapper only borrows the object and is not freed.
          if (object->className != nullptr && std::strcmp(object->className, "Array") == 0) {
            RValue holder = RValue_Undefined();
            holder.kind = kValueStruct;
            holder.obj = object;
            if (!Array_IndexValue(out, &holder, object, RValue_ToInt32(&key), false, false)) *out = RValue_Undefined();
            break;
          }
          RValue name;
          JS_ToString(&name, &key);
          *out = RValue_Undefined();
          JS_GetPropertyValue(object, out, RValue_GetStringOrEmpty(&name));
          // Unset, as opposed to undefined, is the sign that the property read gave no answer, so
          // undefined from a real property does not start the fallback.
          if (IsUnset(*out)) {
            // An object without property hooks: its member by name, through
            // the prototype chain.
            *out = RValue_Undefined();
            // Variable_FindMemberSlot never creates a slot, so probing for an unknown name leaves
            // the name tables as they are. With -1 the result stays undefined.
            const int32_t slot = Variable_FindMemberSlot(RValue_GetStringOrEmpty(&name));
            if (slot >= 0) {
              RValue found;
              RValue_MakeUnset(&found);
              // The value goes through a separate variable so that a failed or unset read cannot
              // replace the undefined already in out.
              if (Variable_GetValue(object, slot, kArrayWholeValue, &found, false, false) && !IsUnset(found)) {
                *out = found;
              }
            }
          }
          RValue_FreeIfCounted(&name);
          break;
        }
        case kValueUndefined:
        case kValueUnset: {
          *out = RValue_Undefined();
          if (!g_VMBadRefsIgnored) {
            char text[kVMMessageBytes];
            std::snprintf(text, sizeof text, "Variable %s.%s(%d, %d) cannot be resolved.", "<unknown_object>",
                          Variable_GetName(r.kind, r.slot), r.slot, r.index);
            if (IsUnset(container)) {
              JS_ThrowReferenceError(text);
            } else {
              Error_RaiseText(text);
            }
          }
          break;
        }
        // Strings, booleans and other kinds have no members here and read as undefined with no
        // error.
        default:
          *out = RValue_Undefined();
          break;
      }
      // Has to come after out is filled: the container may be what keeps the element alive until
      // then.
      RValue_FreeIfCounted(&container);
      RValue_FreeIfCounted(&key);
      return result;
    }
    case kScopeArgumentScope:
      return ReadArgumentScope(st, r.slot, out) ? Read::Ok : Read::NotFound;
    case kScopeNone:
      return Read::Ok;  // out stays unset
    case kScopeArguments: {
      // Slots are counted from the first global built-in f: f + 1 is the argument list, indexed by
      // r.index, and f + 2 + k is argument k. With f = 50, slot 51 with index 3 and slot 55 both
      // mean argument 3.
      const int32_t f = FirstGlobalBuiltIn();
      if (r.slot <= f) return Read::NotFound;
      if (r.slot == f + 1) {
        const int32_t n = r.index;
        // The argument list taken whole, a negative index and an index past the passed arguments
        // all read as undefined rather than failing.
        if (n == kArrayWholeValue || n < 0 || n >= g_ScriptArgumentCount || g_pScriptArguments == nullptr) {
          *out = RValue_Undefined();
          return Read::Ok;
        }
        RValue_CopyConstruct(out, &g_pScriptArguments[n]);
        return Read::Ok;
      }
      const int32_t k = r.slot - (f + 2);
      if (k >= g_ScriptArgumentCount || g_pScriptArguments == nullptr) {
        *out = RValue_Undefined();
        return Read::Ok;
      }
      // Here r.index selects inside the argument's own value, unlike the f + 1 slot above, where
      // it selects the argument.
      return Array_IndexValue(out, &g_pScriptArguments[k], self, r.index, r.write, r.grow) ? Read::Ok : Read::Failed;
    }
    case kScopeStatic: {
      QZObjectBase* object = VM_StaticStruct(st->code, false);
      return object != nullptr && Variable_GetValue(object, r.slot, r.index, out, r.write, r.grow) ? Read::Ok
                                                                                                  : Read::Failed;
    }
    default:
      // Zero or more is an object or instance number. A negative number that no case handles is
      // treated like a scope with no instance.
      if (r.kind >= 0) {
        return Variable_GetByScope(r.kind, r.slot, r.index, out, r.write, r.grow) ? Read::Ok : Read::NotFound;
      }
      Variable_SetNotFound(true);
      return Read::NotFound;
  }
}

void NotFoundError(VMExecState* st, int32_t kind) {
  // Only real object numbers have a name to look up; the special scopes get the placeholder text.
  const char* name = kind >= 0 ? Variable_ScopeObjectName(st->self, st->other, kind, 0) : "<unknown_object>";
  VM_Error(st, "Unable to find any instance for object index '%d' name '%s'", kind, name);
}

// The general variable push: decode the reference, try the plain-number shortcut, read by scope,
// then turn the outcome into a pushed value or an error. The error paths return the stack pointer
// with the operands taken and nothing pushed.
uint8_t* PushVariable(uint32_t word, uint8_t* sp, const uint8_t* operand, VMExecState* st) {
  Reference r;
  if (operand != nullptr) {
    sp = DecodeReference(word, VM_Load<uint32_t>(operand), sp, true, &r);
  } else {
    // Without an operand there is no slot, and only the scope in the word counts.
    r.slot = -1;
    r.write = false;
    r.grow = false;
    r.index = kArrayWholeValue;
    r.kind = VM_Imm16(word);
  }
  // A whole global or member of self or other (never an instance's built-in
  // variable) holding a plain number: the read can neither fail nor
  // allocate nor store a reference, so it needs no owner context. The
  // not-found flag stays as it was: every use of it clears it first.
  if (r.index == kArrayWholeValue && !r.write && r.slot >= kVariableBuiltInLimit &&
      (r.kind == kTargetGlobal || r.kind == kTargetSelf || r.kind == kTargetOther)) {
    QZObjectBase* holder = r.kind == kTargetGlobal ? Variable_GlobalStruct()
                                                   : AsObject(r.kind == kTargetSelf ? st->self : st->other);
    const RValue* cell = holder != nullptr ? holder->FindSlot(r.slot) : nullptr;
    // Any other kind, or a missing cell, drops to the full read below, which also produces the
    // errors.
    if (cell != nullptr && RValue_KindInSet(cell->kind, kKindSetNumeric)) {
      // A leftover index error must go even on this shortcut, because later code takes the set
      // flag as its own failure.
      if (g_ArrayIndexError.set) Array_ClearIndexError();
      return VM_PushValue(sp, *cell);
    }
  }
  RValue out;
  // Unset is the marker for "nothing was read": the check after ReadByScope depends on it.
  RValue_MakeUnset(&out);
  out.flags = 0;
  Variable_SetNotFound(false);
  if (g_ArrayIndexError.set) Array_ClearIndexError();
  // Pushed and popped around the read with no return between, so the context stack stays balanced
  // whichever result comes back.
  GC_PushContext(nullptr);
  const Read read = ReadByScope(st, r, &sp, &out);
  GC_PopContexts(1);
  // Tested first: once a throw is under way, neither a value nor a second error may be added.
  if (st->throwInProgress) return sp;
  if (read == Read::Done) return VM_PushValue(sp, out);
  // These scopes name a set of instances or an argument chain, so not found gets the instance
  // message at once. For the rest, such as a local read without locals, the checks further down
  // decide.
  if (read == Read::NotFound && (r.kind >= 0 || r.kind == kTargetNoone || r.kind == kTargetAll || r.kind < -10)) {
    if (r.kind == kScopeArgumentScope || r.kind == kScopeArguments) {
      // an argument chain that runs out reads as not found
    }
    NotFoundError(st, r.kind);
    return sp;
  }
  // The read worked but the variable has no value. Scope -14 ends here as well, since ReadByScope
  // returns Ok and leaves out unset.
  if (read == Read::Ok && IsUnset(out)) {
    VM_Error(st, "Variable %s.%s(%d, %d) not set before reading it.",
             Variable_ScopeObjectName(st->self, st->other, r.kind, r.slot), Variable_GetName(r.kind, r.slot), r.slot,
             r.index);
    return sp;
  }
  if (read != Read::Ok) {
    // The index error comes first because it is the most exact cause; the not-found flag is next,
    // and the general message is what remains.
    if (g_ArrayIndexError.set) {
      VM_Error(st, "Push :: Execution Error - Variable Index [%d] out of range [%d] - %d.%s(%d,%d)",
               g_ArrayIndexError.index, g_ArrayIndexError.length, r.kind, Variable_GetName(r.kind, r.slot), r.slot,
               r.index);
    } else if (Variable_NotFound() || read == Read::NotFound) {
      NotFoundError(st, r.kind);
    } else {
      int32_t shownKind = r.kind;
      // For an instance the message shows its id instead of the self scope number, so that the
      // text tells which instance failed.
      if (shownKind == kTargetSelf && st->self != nullptr && AsObject(st->self)->kind == kObjKindInstance) {
        shownKind = st->self->id;
      }
      VM_Error(st, "Push :: Execution Error - Variable Get %d.%s(%d, %d)", shownKind,
               Variable_GetName(r.kind, r.slot), r.slot, r.index);
    }
    // A failed read may already have put a counted value in out, and nothing else would release
    // it.
    RValue_FreeIfCounted(&out);
    return sp;
  }
  return VM_PushValue(sp, out);
}

// ---------------------------------------------------------------------------
// Writes
// ---------------------------------------------------------------------------

enum class Store { Ok, Failed, Rejected, Done };

// Stores into a cell the caller has already found, whole or at an index. Success is read from the
// global index error, so that error must be clear on entry; Pop clears it before StoreByScope
// runs.
bool StoreIntoHeld(RValue* cell, const RValue* value, QZObjectBase* owner, int32_t index) {
  // The owner context covers just the store, so that a reference written into the cell is credited
  // to the object that holds the cell.
  GC_PushContext(owner);
  Array_SetElement(cell, value, owner, index);
  GC_PopContexts(1);
  Array_NoteElementStore(cell, index);
  return !g_ArrayIndexError.set;
}

bool StoreBuiltIn(VMExecState* st, int32_t slot, int32_t index, const RValue* value) {
  // Same order of tests as in ReadByScope: the flag first, then the slot range. A read and a store
  // of one slot must agree on where it lives.
  if (Variable_GetGlobalFlag(slot) != 0) return Variable_SetGlobal(slot, value, index);
  if (slot < FirstGlobalBuiltIn() || slot >= kVariableBuiltInLimit) {
    return st->self != nullptr && Variable_SetValue(AsObject(st->self), slot, index, value);
  }
  const BuiltinVariable* entry = Variable_BuiltIn_Entry(slot);
  if (entry == nullptr) return false;
  if (entry->setter == nullptr) {
    // Returns true although nothing was stored: the error has been raised here, and false would
    // make Pop add a second one.
    Error_Raise("unable to set built in variable %s\n", entry->name != nullptr ? entry->name : "");
    return true;
  }
  return entry->setter(st->self, index, value);
}

// Stores value, or with deleting set performs a delete. Ownership of value stays with Pop, which
// frees it afterwards. Rejected means the scope can never be stored to; Done means nothing is left
// to report. A delete that produces a bool pushes it at the cursor, which moves below its starting
// point, and Pop recognises the result by that.
Store StoreByScope(VMExecState* st, const Reference& r, uint8_t** spInOut, RValue* value, bool deleting,
                   uint8_t** pushAfter) {
  (void)pushAfter;
  switch (r.kind) {
    case kTargetSelf:
      // Deleting through this scope has no effect and pushes nothing.
      if (deleting) return Store::Done;
      return st->self != nullptr && Variable_SetValue(AsObject(st->self), r.slot, r.index, value) ? Store::Ok
                                                                                                  : Store::Failed;
    case kTargetOther:
      if (deleting) return Store::Done;
      return st->other != nullptr && Variable_SetValue(AsObject(st->other), r.slot, r.index, value) ? Store::Ok
                                                                                                    : Store::Failed;
    case kTargetAll:
    case kTargetNoone:
    case -11:
    case -12:
    case kScopeNone:
      return Store::Rejected;
    case kTargetGlobal:
      if (deleting) return Store::Done;
      return Variable_SetGlobal(r.slot, value, r.index) ? Store::Ok : Store::Failed;
    case kTargetBuiltIn:
      if (deleting) return Store::Done;
      return StoreBuiltIn(st, r.slot, r.index, value) ? Store::Ok : Store::Failed;
    case kScopeLocal: {
      if (deleting) {
        bool undefined = false;
        if (st->locals != nullptr) {
          // The bool is true only when the local exists and holds undefined. FindSlot is used so
          // that the question does not create the local, and the local itself is not removed.
          const RValue* cell = st->locals->FindSlot(r.slot);
          undefined = cell != nullptr && KindOf(*cell) == kValueUndefined;
        }
        RValue b{};
        b.real = undefined ? 1.0 : 0.0;
        b.kind = kValueBool;
        *spInOut = VM_PushValue(*spInOut, b);
        return Store::Done;
      }
      // A store with no locals, or in code that declares none, is dropped without an error.
      if (st->locals == nullptr || st->code == nullptr || st->code->localsCount <= 0) return Store::Done;
      RValue* cell = VM_LocalsGetOrCreate(st->locals, r.slot);
      if (cell == nullptr) return Store::Failed;
      return StoreIntoHeld(cell, value, st->locals, r.index) ? Store::Ok : Store::Failed;
    }
    case kTargetLocalOrSelf:
      if (deleting) return Store::Done;
      if (Variable_GetGlobalFlag(r.slot) != 0) return Variable_SetGlobal(r.slot, value, r.index) ? Store::Ok : Store::Failed;
      return st->self != nullptr && Variable_SetValue(AsObject(st->self), r.slot, r.index, value) ? Store::Ok
                                                                                                  : Store::Failed;
    case kScopeStatic: {
      if (deleting) return Store::Done;
      QZObjectBase* object = VM_StaticStruct(st->code, false);
      if (object == nullptr) return Store::Failed;
      RValue* cell = object->FindSlot(r.slot);
      // An existing cell is written directly with the static struct as owner; a member not there
      // yet is left to Variable_SetValue.
      if (cell != nullptr) return StoreIntoHeld(cell, value, object, r.index) ? Store::Ok : Store::Failed;
      return Variable_SetValue(object, r.slot, r.index, value) ? Store::Ok : Store::Failed;
    }
    case kScopeArguments: {
      if (deleting) return Store::Done;
      const int32_t f = FirstGlobalBuiltIn();
      int32_t k = -1;
      int32_t index = r.index;
      // With f = 50, slot 51 and index 2 give argument 2, stored whole; slot 54 also gives
      // argument 2, but keeps r.index for a store inside it. Slots up to f leave k at -1 and fail
      // the range test.
      if (r.slot == f + 1) {
        k = r.index;
        index = kArrayWholeValue;
      } else if (r.slot > f + 1) {
        k = r.slot - (f + 2);
      }
      // Arguments that were not passed cannot be created by a store, whereas reading them gives
      // undefined.
      if (k < 0 || k >= g_ScriptArgumentCount || g_pScriptArguments == nullptr) return Store::Failed;
      RValue* cell = &g_pScriptArguments[k];
      // The caller's string survives the overwrite of its argument slot.
      if (KindOf(*cell) == kValueString && cell->str != nullptr) cell->str->AddRef();
      return StoreIntoHeld(cell, value, AsObject(st->self), index) ? Store::Ok : Store::Failed;
    }
    case kScopeArgumentScope: {
      if (deleting) {
        // The zeroed value with the bool kind is false, so deleting an argument always answers
        // false.
        RValue b{};
        b.kind = kValueBool;
        *spInOut = VM_PushValue(*spInOut, b);
        return Store::Done;
      }
      const int32_t depth = (r.slot >> 8) & 0xFF;
      const int32_t position = r.slot & 0xFF;
      if (depth == 0) {
        if (position >= g_ScriptArgumentCount || g_pScriptArguments == nullptr) return Store::Failed;
        return StoreIntoHeld(&g_pScriptArguments[position], value, AsObject(st->self), kArrayWholeValue)
                   ? Store::Ok
                   : Store::Failed;
      }
      QZObjectBase* container = st->locals;
      // The same walk as in ReadArgumentScope: depth links outwards, then slot 0, then slot 1.
      for (int32_t k = 0; k < depth && container != nullptr; ++k) container = container->outerLink;
      const RValue* m0 = container != nullptr ? container->FindSlot(0) : nullptr;
      QZObjectBase* o1 = m0 != nullptr && KindOf(*m0) == kValueStruct ? m0->obj : nullptr;
      const RValue* m1 = o1 != nullptr ? o1->FindSlot(1) : nullptr;
      QZObjectBase* o2 = m1 != nullptr && KindOf(*m1) == kValueStruct ? m1->obj : nullptr;
      if (o2 == nullptr) {
        // The error is reported here with depth and position, so Done keeps Pop from adding its
        // general message.
        VM_Error(st, "Unable to find any instance for argument scope '%d / %d'", depth, position);
        return Store::Done;
      }
      // The position is created if needed, so a store can succeed at a depth where a read of the
      // same position would find nothing.
      RValue* cell = o2->GetOrCreateSlot(position);
      return StoreIntoHeld(cell, value, o2, kArrayWholeValue) ? Store::Ok : Store::Failed;
    }
    case kScopeStackTarget: {
      uint8_t* sp = *spInOut;
      RValue target = VM_LoadValue(sp);
      *spInOut = sp + 16;
      switch (KindOf(target)) {
        case kValueNumber:
        case kValueInt32:
        case kValueInt64:
        case kValueBool:
        case kValueRef:
          if (deleting) return Store::Done;
          // The number goes on as a scope of its own, as if it had been in the instruction; no
          // single instance is picked as on the read side.
          return Variable_SetByScope(RValue_ToInt32(&target), r.slot, r.index, value) ? Store::Ok : Store::Failed;
        case kValueStruct:
        case kValuePtr:
          // A null object makes the store a silent no-op, as does any delete through a struct or
          // pointer.
          if (target.ptr == nullptr || deleting) return Store::Done;
          return Variable_SetValue(static_cast<QZObjectBase*>(target.ptr), r.slot, r.index, value) ? Store::Ok
                                                                                                   : Store::Failed;
        default:
          if (KindOf(target) == kValueUnset && deleting) {
            JS_ThrowReferenceError("Cannot find variable to delete");
            return Store::Done;
          }
          // The remaining kinds cannot hold members. The target is released whether or not the
          // error is shown.
          RValue_FreeIfCounted(&target);
          if (!g_VMBadRefsIgnored) {
            VM_Error(st, "Variable %s.%s(%d, %d) cannot be resolved.", "<unknown_object>",
                     Variable_GetName(r.kind, r.slot), r.slot, r.index);
          }
          return Store::Done;
      }
    }
    case kScopeComputed: {
      uint8_t* sp = *spInOut;
      // Same layout as the read: container on top, key 16 bytes below. The value being stored is
      // not here; Pop has already loaded it.
      RValue container = VM_LoadValue(sp);
      RValue key = VM_LoadValue(sp + 16);
      *spInOut = sp + 32;
      Store result = Store::Ok;
      const uint32_t kind = KindOf(container);
      // Returns before the common cleanup, so the key is freed by hand; an unset container holds
      // nothing to free.
      if (kind == kValueUnset && deleting) {
        RValue_FreeIfCounted(&key);
        JS_ThrowReferenceError("Cannot find variable to delete");
        return Store::Done;
      }
      if (kind == kValueArray) {
        // The container value is a copy of what the variable holds: stores go
        // into the shared array record.
        if (!deleting) {
          // The context is the owner kept in the array record, not self: the array may belong to
          // another object than the one running this code.
          GC_PushContext(reinterpret_cast<QZObjectBase*>(container.arr != nullptr ? container.arr->owner : nullptr));
          RValue* element = Array_GetElementForWrite(&container, RValue_ToInt32(&key));
          // Null means the index cannot be written; Failed then lets Pop report it. The context is
          // popped on both branches.
          if (element != nullptr) {
            RValue_Assign(element, value);
          } else {
            result = Store::Failed;
          }
          GC_PopContexts(1);
        }
      } else if ((kind == kValueStruct || kind == kValuePtr) && container.ptr != nullptr) {
        QZObjectBase* object = static_cast<QZObjectBase*>(container.ptr);
        RValue name;
        // Both tests are needed because the code below uses the name as text. A failed conversion
        // raises its error and leaves result at Ok, so Pop adds none.
        if (JS_ToString(&name, &key) != kJSConvertDone || KindOf(name) != kValueString) {
          Error_Raise("could not convert array-style access key to a string");
        } else if (deleting) {
          RValue ignored;
          RValue_MakeUnset(&ignored);
          // An object's own delete hook takes precedence over the general property delete;
          // whatever either puts in ignored is released unused.
          if (object->deletePropertyHook != nullptr) {
            object->deletePropertyHook(object, &ignored, RValue_GetStringOrEmpty(&name), false);
          } else {
            JS_DeleteProperty(object, &ignored, RValue_GetStringOrEmpty(&name), false);
          }
          RValue_FreeIfCounted(&ignored);
        } else {
          const RValue* member = object->FindMember(RValue_GetStringOrEmpty(&name));
          // A member that is a property pair has its setter called with the value, where a plain
          // put would go to the property itself. The setter gets a local copy of the pair because
          // the found member is const.
          if (member != nullptr && KindOf(*member) == kValueStruct && member->obj != nullptr &&
              member->obj->kind == kObjKindPropertyPair) {
            RValue pair = *member;
            PropertyPair_CallSetter(AsInstance(object), value, &pair);
          } else {
            JS_Put(object, value, RValue_GetStringOrEmpty(&name), false);
          }
        }
        RValue_FreeIfCounted(&name);
      } else if (!g_VMBadRefsIgnored) {
        // Reached by numbers, strings, undefined and null objects: unlike the read, a computed
        // store does not resolve a number to an instance. The key is written into the message as
        // text because the slot names nothing here.
        TextBuilder text;
        RValue_AppendText(&key, &text);
        VM_Error(st, "Variable %s[%s](%d, %d) cannot be resolved.", "<unknown_object>", text.Text(), r.slot,
                 r.index);
        result = Store::Done;
      }
      RValue_FreeIfCounted(&container);
      RValue_FreeIfCounted(&key);
      return result;
    }
    default:
      if (r.kind >= 0) {
        if (deleting) return Store::Done;
        return Variable_SetByScope(r.kind, r.slot, r.index, value) ? Store::Ok : Store::Failed;
      }
      return Store::Rejected;
  }
}

// The value of a pop as an RValue: the entry's type decides the kind.
bool TakeValue(const uint8_t* at, uint32_t valueType, uint32_t firstType, RValue* out) {
  // Turns a raw stack entry into a value without adding a reference: a string or counted value is
  // taken over from the stack, and Pop must release it once the store is done.
  RValue v{};
  switch (valueType) {
    case kVMTypeDouble: v.real = VM_Load<double>(at); v.kind = kValueNumber; break;
    case kVMTypeFloat: v.real = VM_Load<float>(at); v.kind = kValueNumber; break;
    // Four-byte integers become doubles, which hold all 32-bit values exactly.
    case kVMTypeInt:
    case kVMTypeImmediate: v.real = VM_Load<int32_t>(at); v.kind = kValueNumber; break;
    // Any nonzero integer becomes 1.0, so booleans have a single true value.
    case kVMTypeBool: v.real = VM_Load<int32_t>(at) != 0 ? 1.0 : 0.0; v.kind = kValueBool; break;
    case kVMTypeLong:
      // When the instruction's first type is int, a 64-bit entry is stored as a double, which is
      // exact only up to 2 to the 53rd in size. Otherwise it keeps its 64-bit kind.
      if (firstType == kVMTypeInt) {
        v.real = static_cast<double>(VM_Load<int64_t>(at));
        v.kind = kValueNumber;
      } else {
        v.i64 = VM_Load<int64_t>(at);
        v.kind = kValueInt64;
      }
      break;
    case kVMTypeString:
    case kVMTypeDebugString: v.str = VM_Load<RefCountedString*>(at); v.kind = kValueString; break;
    case kVMTypeVariable: v = VM_LoadValue(at); break;
    case kVMTypeUnset: RValue_MakeUnset(&v); v.flags = 0; break;
    default: return false;
  }
  *out = v;
  return true;
}

uint8_t* PopRearrange(uint32_t word, uint8_t* sp) {
  const uint32_t w = kVMTypeWidth[VM_Type2(word)];
  // The two low bytes of the word are signed counts of 4-byte units: a byte of 4 means 16 bytes.
  // Pop has already refused a negative offset and one that reaches past the frame.
  const int32_t o = static_cast<int8_t>(word & 0xFF) * 4;
  const int32_t m = static_cast<int8_t>((word >> 8) & 0xFF) * 4;
  uint8_t saved[16];
  // The top entry must be saved before the move: when the offset equals its width, the move writes
  // over that very place.
  std::memcpy(saved, sp, w);
  if (o > 0) std::memmove(sp + o - static_cast<int32_t>(w), sp + o, static_cast<size_t>(o));
  std::memcpy(sp + o, saved, w);
  return sp + m;
}

}  // namespace

// ===========================================================================
// Handlers
// ===========================================================================

namespace {
// The complete push for the types and references that the short forms in Push do not settle. It
// starts with the stack untouched, so Push may give up at any point before it changes the stack.
__attribute__((noinline)) uint8_t* PushGeneral(uint32_t word, uint8_t* sp, const uint8_t* operand, VMExecState* st) {
  const uint32_t type = VM_Type1(word);
  // This bit says that an operand follows the word. Without it, just variables and the immediate
  // push something.
  if ((word & 0x40000000u) == 0) {
    if (type == kVMTypeVariable) return PushVariable(word, sp, nullptr, st);
    if (type == kVMTypeImmediate) {
      sp -= 4;
      VM_Store<int32_t>(sp, VM_Imm16(word));
    }
    return sp;
  }
  switch (type) {
    case kVMTypeDouble:
    case kVMTypeLong:
      sp -= 8;
      // Copied as raw bytes, so doubles and 64-bit integers share one path and the operand needs
      // no alignment.
      std::memcpy(sp, operand, 8);
      return sp;
    case kVMTypeFloat:
    case kVMTypeInt:
    case kVMTypeBool:
      sp -= 4;
      std::memcpy(sp, operand, 4);
      return sp;
    case kVMTypeString:
    case kVMTypeDebugString:
      sp -= 8;
      // The stack holds only the 8-byte pointer to the string; whoever takes the entry off owns
      // that reference.
      VM_Store<RefCountedString*>(sp, VM_NewTableString(type == kVMTypeDebugString, VM_Load<uint32_t>(operand)));
      return sp;
    case kVMTypeVariable: {
      // Fast path: a whole local named in the word.
      const uint32_t ref = VM_Load<uint32_t>(operand);
      if ((ref & (kRefWholeBit | kRefKindInWordBit | kRefAddIdBit | kRefWriteBit)) ==
          (kRefWholeBit | kRefKindInWordBit)) {
        const int32_t kind = VM_Imm16(word);
        const int32_t slot = static_cast<int32_t>(ref & kRefSlotMask);
        const RValue* cell = nullptr;
        if (kind == kScopeLocal && st->locals != nullptr) {
          // The last argument asks for no creation. A missing local leaves cell null and goes on
          // to PushVariable, which reports it.
          cell = VM_LocalCell(st, slot, false);
        } else if (kind == kScopeArguments) {
          // argument0 and on, read whole.
          const int32_t k = slot - (FirstGlobalBuiltIn() + 2);
          if (k >= 0 && k < g_ScriptArgumentCount && g_pScriptArguments != nullptr) cell = &g_pScriptArguments[k];
        }
        if (cell != nullptr) {
          const uint32_t k = KindOf(*cell);
          if (k == kValueNumber || k == kValueInt32 || k == kValueInt64 || k == kValueBool) {
            return VM_PushValue(sp, *cell);
          }
          // Accessors need the full read, and unset cells need its error message; everything else
          // can be copied straight out of the cell.
          if (!IsUnset(*cell) && k != kValueAccessor && !RValue_IsAccessor(cell)) {
            RValue copy;
            RValue_CopyConstruct(&copy, cell);
            return VM_PushValue(sp, copy);
          }
        }
      }
      return PushVariable(word, sp, operand, st);
    }
    case kVMTypeImmediate:
      sp -= 4;
      VM_Store<int32_t>(sp, VM_Imm16(word));
      return sp;
    default:
      return sp;  // types 8 to 14 push nothing
  }
}

}  // namespace

// Tries the common forms and otherwise hands the unchanged stack pointer to PushGeneral. Each
// short form must give the same result as the general path; when one cannot, for instance with a
// bad index or an unset cell, it backs out so that the error is reported in one place.
VM_HANDLER(Push) {
  // The frequent forms first, in a small frame: a whole local or argument,
  // and the 16-bit immediate.
  if ((word & 0x40000000u) != 0) {
    const uint32_t type = VM_Type1(word);
    if (type == kVMTypeVariable) {
      const uint32_t ref = VM_Load<uint32_t>(operand);
      if ((ref & (kRefWholeBit | kRefKindInWordBit | kRefAddIdBit | kRefWriteBit)) ==
          (kRefWholeBit | kRefKindInWordBit)) {
        const int32_t kind = VM_Imm16(word);
        const int32_t slot = static_cast<int32_t>(ref & kRefSlotMask);
        const RValue* cell = nullptr;
        if (kind == kScopeLocal && st->locals != nullptr) {
          cell = VM_LocalCell(st, slot, false);
        } else if (kind == kScopeArguments) {
          const int32_t k = slot - (FirstGlobalBuiltIn() + 2);
          // The bounds test ensures that a full 16-byte value lies between the stack pointer and
          // the frame before it is read.
          if (k >= 0 && k < g_ScriptArgumentCount && g_pScriptArguments != nullptr) cell = &g_pScriptArguments[k];
        } else if (kind == kScopeStackTarget && sp + 16 <= reinterpret_cast<const uint8_t*>(st->frame)) {
          // A member of a struct value on the stack.
          const RValue target = VM_LoadValue(sp);
          if ((target.kind & kKindWordMask) == kValueStruct && target.obj != nullptr &&
              target.obj->kind == kObjKindStruct) {
            RValue out;
            RValue_MakeUnset(&out);
            out.flags = 0;
            if (Variable_GetValue(target.obj, slot, kArrayWholeValue, &out, false, false) && !IsUnset(out)) {
              // The result overwrites the target in place: 16 bytes off and 16 on, so the stack
              // pointer does not move.
              VM_StoreValue(sp, out);
              return sp;
            }
            // Releases what the failed attempt left. The target is still on the stack, so
            // PushGeneral can repeat the read and report the problem.
            RValue_FreeIfCounted(&out);
          }
        }
        if (cell != nullptr) {
          const uint32_t k = cell->kind & kKindWordMask;
          if (VM_PlainCopy(k)) return VM_PushValue(sp, *cell);
          if ((k == kValueString || k == kValueArray || k == kValueStruct) && !RValue_IsAccessor(cell)) {
            RValue copy;
            RValue_CopyConstruct(&copy, cell);
            return VM_PushValue(sp, copy);
          }
        }
      } else if ((ref & (kRefWholeBit | kRefKindInWordBit | kRefAddIdBit | kRefWriteBit)) == kRefKindInWordBit &&
                 VM_Imm16(word) == kScopeLocal && st->locals != nullptr) {
        // A number read from an element of a local array: the index on top is
        // replaced by the element.
        const RValue* cell = VM_LocalCell(st, static_cast<int32_t>(ref & kRefSlotMask), false);
        // Only a real array record qualifies; a local holding anything else goes the general way.
        if (cell != nullptr && (cell->kind & kKindWordMask) == kValueArray && cell->arr != nullptr) {
          RefCountedArray* array = cell->arr;
          const int32_t index = VM_Load<int32_t>(sp);
          // An index out of range is not handled here; the general path reads it again and builds
          // the message with index and length.
          if (index >= 0 && index < array->length) {
            if (array->ownerToken == 0) array->ownerToken = g_ArrayOwnerToken;  // as every read does
            const RValue& element = array->items[index];
            const uint32_t k = element.kind & kKindWordMask;
            if (k == kValueNumber || k == kValueInt32 || k == kValueInt64 || k == kValueBool) {
              // The 4-byte index is replaced by a 16-byte value: up 4 and down 16 is a net move of
              // 12. Only plain numbers are taken, so no reference needs counting.
              VM_StoreValue(sp - 12, element);
              return sp - 12;
            }
          }
        }
      }
    } else if (type == kVMTypeImmediate) {
      sp -= 4;
      VM_Store<int32_t>(sp, VM_Imm16(word));
      return sp;
    }
  }
  return PushGeneral(word, sp, operand, st);
}

// For instructions that can only push the 16-bit immediate; the type field is not looked at.
VM_HANDLER(DoPushImmediate) {
  (void)operand;
  (void)st;
  sp -= 4;
  VM_Store<int32_t>(sp, VM_Imm16(word));
  return sp;
}

VM_HANDLER(DoPushLocal) {
  (void)word;
  // Only the slot bits of the operand are used. The reference flags are ignored, so nothing is
  // popped for an index or a scope.
  const int32_t slot = static_cast<int32_t>(VM_Load<uint32_t>(operand) & kRefSlotMask);
  const RValue* cell = st->locals != nullptr ? st->locals->FindSlot(slot) : nullptr;
  // FindSlot does not create the local, unlike the general read. After the error nothing has been
  // pushed.
  if (cell == nullptr || IsUnset(*cell)) {
    VM_Error(st, "local variable %s(%d) not set before reading it.", Variable_GetName(kScopeLocal, slot), slot);
    return sp;
  }
  RValue copy;
  RValue_CopyConstruct(&copy, cell);
  return VM_PushValue(sp, copy);
}

VM_HANDLER(DoPushGlobal) {
  (void)word;
  const int32_t slot = static_cast<int32_t>(VM_Load<uint32_t>(operand) & kRefSlotMask);
  QZObjectBase* global = GC_GetGlobalStruct();
  // Reads the global struct directly and whole, with the same rules as DoPushLocal.
  const RValue* cell = global != nullptr ? global->FindSlot(slot) : nullptr;
  if (cell == nullptr || IsUnset(*cell)) {
    VM_Error(st, "global variable name '%s' index (%d) not set before reading it.",
             Variable_GetName(kTargetGlobal, slot), slot);
    return sp;
  }
  RValue copy;
  RValue_CopyConstruct(&copy, cell);
  return VM_PushValue(sp, copy);
}

VM_HANDLER(DoPushBuiltin) {
  (void)word;
  const int32_t slot = static_cast<int32_t>(VM_Load<uint32_t>(operand) & kRefSlotMask);
  const int32_t count = Variable_BuiltIn_Count();
  // Checked before the table is touched; the slot comes straight from the bytecode.
  if (slot >= count) {
    VM_Error(st, "DoPushBuiltin :: variable index is out of range %d max is %d", slot, count);
    return sp;
  }
  // The number 0 is what gets pushed if the entry or its getter is missing.
  RValue value{};
  value.kind = kValueNumber;
  // Getters receive a real instance or null. A struct running as self is passed as null, since it
  // is not an instance.
  CInstance* self = st->self != nullptr && AsObject(st->self)->kind == kObjKindInstance ? st->self : nullptr;
  const BuiltinVariable* entry = Variable_BuiltIn_Entry(slot);
  // A global built-in runs even without an instance. An instance built-in without one is not
  // called and reads as undefined.
  if (entry != nullptr && entry->getter != nullptr && (self != nullptr || slot >= FirstGlobalBuiltIn())) {
    entry->getter(self, kArrayWholeValue, &value);
  } else if (self == nullptr && slot < FirstGlobalBuiltIn()) {
    value = RValue_Undefined();
  }
  return VM_PushValue(sp, value);
}

namespace {
// Accepts a raw kind field and masks it itself, so callers pass the field unchanged. None of these
// kinds owns a reference, so such values may be overwritten bit by bit.
bool PlainNumber(uint32_t kind) {
  kind &= kKindWordMask;
  return kind == kValueNumber || kind == kValueInt32 || kind == kValueInt64 || kind == kValueBool;
}
}  // namespace

// Stores the top value into a variable, after two short forms that do the frequent cases without
// StoreByScope. In the general part the first type fixes the stack order: with int the value is on
// top and the reference parts are below, with variable the parts are on top and the value is below
// them.
VM_HANDLER(Pop) {
  const uint32_t first = VM_Type1(word);
  const uint32_t second = VM_Type2(word);
  // A number stored over a number in an element of a local array that this
  // code may write in place: nothing to count, copy or tell the collector.
  if (first == kVMTypeVariable && second == kVMTypeVariable && (word & 0x40000000u) != 0 &&
      VM_Imm16(word) == kScopeLocal && st->locals != nullptr && st->code != nullptr && st->code->localsCount > 0) {
    const uint32_t ref = VM_Load<uint32_t>(operand);
    if ((ref & (kRefWholeBit | kRefKindInWordBit | kRefAddIdBit)) == kRefKindInWordBit) {
      const RValue* cell = VM_LocalCell(st, static_cast<int32_t>(ref & kRefSlotMask), false);
      if (cell != nullptr && (cell->kind & kKindWordMask) == kValueArray && cell->arr != nullptr) {
        RefCountedArray* array = cell->arr;
        const int32_t index = VM_Load<int32_t>(sp);
        // The stack holds the 4-byte index and then the 16-byte value, hence the 20 bytes dropped
        // on success.
        const RValue value = VM_LoadValue(sp + 4);
        // The store path's copy-on-write test comes before it takes the token.
        const bool mustCopy =
            g_ArrayCopyOnWrite && array->ownerToken != g_ArrayOwnerToken && array->refCount != 1;
        // Every condition must hold before anything is written. If one fails, the stack is still
        // intact and the general path does the copying, growing or error reporting.
        if (!mustCopy && index >= 0 && index < array->length && (array->flags & kArrayFlagImmutable) == 0 &&
            PlainNumber(value.kind) && PlainNumber(array->items[index].kind)) {
          if (array->ownerToken == 0) array->ownerToken = g_ArrayOwnerToken;
          array->items[index] = value;
          return sp + 20;
        }
      }
    }
  }
  // A whole member of a plain struct named by the value below: the frequent
  // object field store.
  if (first == kVMTypeVariable && second == kVMTypeVariable && (word & 0x40000000u) != 0 &&
      VM_Imm16(word) == kScopeStackTarget && sp + 32 <= reinterpret_cast<const uint8_t*>(st->frame)) {
    const uint32_t ref = VM_Load<uint32_t>(operand);
    const RValue target = VM_LoadValue(sp);
    if ((ref & (kRefWholeBit | kRefKindInWordBit | kRefAddIdBit)) == (kRefWholeBit | kRefKindInWordBit) &&
        (target.kind & kKindWordMask) == kValueStruct && target.obj != nullptr &&
        target.obj->kind == kObjKindStruct) {
      // The target takes the first 16 bytes and the value the next 16, so 32 are dropped whether
      // the store works or not.
      RValue value = VM_LoadValue(sp + 16);
      Array_ClearIndexError();
      const int32_t slot = static_cast<int32_t>(ref & kRefSlotMask);
      const bool stored = Variable_SetValue(target.obj, slot, kArrayWholeValue, &value);
      RValue_FreeIfCounted(&value);
      // A setter that threw has its own error; a second message would cover it.
      if (!stored && !st->throwInProgress) {
        VM_Error(st, "Pop :: Execution Error - Variable set failed %s - read only variable?",
                 Variable_GetName(kScopeStackTarget, slot));
      }
      return sp + 32;
    }
  }
  if (first == kVMTypeImmediate) {
    const int32_t o = static_cast<int8_t>(word & 0xFF) * 4;
    // The offset must not be negative, and the moved entry has to end at or before the frame;
    // otherwise PopRearrange would write outside this code's part of the stack.
    if (o < 0 || sp + o + kVMTypeWidth[second] > reinterpret_cast<uint8_t*>(st->frame)) {
      VM_Error(st, "Stack underflow: pop.e moves entries that are not there");
      return sp;
    }
    return PopRearrange(word, sp);
  }
  if (first != kVMTypeInt && first != kVMTypeVariable) {
    VM_Error(st, "Pop :: Execution Error - Instruction malformed");
    return sp;
  }
  uint32_t ref = 0;
  Reference r;
  if (operand != nullptr && (word & 0x40000000u) != 0) {
    ref = VM_Load<uint32_t>(operand);
  } else {
    ref = 0;  // popv: a computed member, no slot
  }
  const bool deleting = second == kVMTypeDelete;
  // Only .d, .i, .l, .b, .v and .s entries are stored (and .~ deletes, .u
  // stores unset); any other type (.f, .ds, .e and those past .u) stops the
  // run before anything is taken off the stack, where the verifier stops.
  if (!VM_PopStoresType(second)) {
    VM_Error(st, "Pop :: Execution Engine");
    return sp;
  }
  RValue value{};
  uint8_t* valueAt = nullptr;
  if (first == kVMTypeInt) {
    // With first type int the value comes off before DecodeReference runs, because the index and
    // scope lie below it.
    valueAt = sp;
    sp += kVMTypeWidth[second];
  }
  if (operand != nullptr && (word & 0x40000000u) != 0) {
    sp = DecodeReference(word, ref, sp, false, &r);
  } else {
    r.slot = -1;
    r.write = false;
    r.grow = false;
    r.index = kArrayWholeValue;
    r.kind = VM_Imm16(word);
  }
  // With first type .v the value lies below the reference parts, after the
  // target or container.
  uint8_t* partsAt = sp;
  // Stack-target and computed scopes have 16 and 32 more bytes of parts. Example: first type
  // variable, an index on the stack and scope -9 give the index at sp, the target at sp + 4, the
  // value at sp + 20 and the end at sp + 36.
  uint8_t* afterParts = sp + (r.kind == kScopeStackTarget ? 16 : r.kind == kScopeComputed ? 32 : 0);
  if (first == kVMTypeVariable) valueAt = afterParts;
  if (!deleting && !TakeValue(valueAt, second, first, &value)) {
    VM_Error(st, "Pop :: Execution Engine");
    return sp;
  }
  if (first == kVMTypeInt && second == kVMTypeVariable && (ref & kRefWriteBit) != 0) value.flags &= ~2u;
  // Worked out before the store, so the final stack position does not depend on how far
  // StoreByScope moved its cursor.
  uint8_t* end = first == kVMTypeVariable ? afterParts + kVMTypeWidth[second] : afterParts;

  if (g_ArrayIndexError.set) Array_ClearIndexError();
  // StoreByScope gets a copy of the position; the original is needed below to see whether a bool
  // was pushed.
  uint8_t* cursor = partsAt;
  uint8_t* pushAt = end;
  const Store result = StoreByScope(st, r, &cursor, &value, deleting, nullptr);
  // A delete of a local or argument pushed its bool at the cursor: move it to
  // the end of what this instruction consumed.
  if (cursor < partsAt) {
    // Loaded before pushing, since the destination may overlap the place where it lies now.
    RValue b = VM_LoadValue(cursor);
    if (!deleting) RValue_FreeIfCounted(&value);
    return VM_PushValue(pushAt, b);
  }
  // The stack's own reference to the value ends here. A delete took no value, so it has nothing to
  // release.
  if (!deleting) RValue_FreeIfCounted(&value);
  if (st->throwInProgress) return end;
  if (result == Store::Rejected) {
    VM_Error(st, "Pop :: Execution Error - Variable references invalid object (%d).%s", r.kind,
             Variable_GetName(r.kind, r.slot));
    return end;
  }
  // The index error is tested as well because a store can report Ok or Done while having hit a bad
  // index.
  if (result == Store::Failed || g_ArrayIndexError.set) {
    if (g_ArrayIndexError.set) {
      VM_Error(st, "Pop :: Execution Error - Variable Index [%d] out of range [%d] - %d.%s(%d,%d)",
               g_ArrayIndexError.index, g_ArrayIndexError.length, r.kind, Variable_GetName(r.kind, r.slot), r.slot,
               r.index);
    } else {
      const VariableAccessHooks& hooks = Variable_GetAccessHooks();
      // While this depth is above zero, a failed store may come from the rollback read-only state,
      // so the reason text from the hooks replaces the guess about a read-only variable.
      if (hooks.rollbackReadOnlyDepth != nullptr && hooks.rollbackReadOnlyDepth() > 0) {
        VM_Error(st, "Pop :: Execution Error - Variable set failed %s. %s", Variable_GetName(r.kind, r.slot),
                 hooks.rollbackReasonText != nullptr ? hooks.rollbackReasonText() : "No error");
      } else {
        VM_Error(st, "Pop :: Execution Error - Variable set failed %s - read only variable?",
                 Variable_GetName(r.kind, r.slot));
      }
    }
  }
  return end;
}

// The short store into a whole local. It does not check the types or the scope in the word, so it
// fits only instructions that store a 16-byte value to the local scope. Whatever it cannot handle
// goes to Pop with the stack unchanged.
VM_HANDLER(PopLocalFast) {
  const uint32_t ref = VM_Load<uint32_t>(operand);
  if ((ref & (kRefWholeBit | kRefKindInWordBit | kRefAddIdBit)) != (kRefWholeBit | kRefKindInWordBit) ||
      st->locals == nullptr || st->code == nullptr || st->code->localsCount <= 0) {
    return Pop(word, sp, operand, st);
  }
  // The last argument asks for the cell to be created, so a first assignment can also take the
  // short way.
  RValue* cell = VM_LocalCell(st, static_cast<int32_t>(ref & kRefSlotMask), true);
  // Only a look at the stack entry: no reference is taken, so handing over to Pop afterwards frees
  // or counts nothing twice.
  RValue value = VM_LoadValue(sp);
  if (cell == nullptr) return Pop(word, sp, operand, st);
  // Scalars over scalars (or over an unset cell): nothing to count, release
  // or tell the collector.
  auto plain = [](uint32_t kind) {
    return kind == kValueNumber || kind == kValueInt32 || kind == kValueInt64 || kind == kValueBool;
  };
  const uint32_t cellKind = cell->kind & kKindWordMask;
  if (plain(value.kind & kKindWordMask) && (plain(cellKind) || cellKind == kValueUnset)) {
    *cell = value;
    return sp + 16;
  }
  // A plain assignment would destroy an accessor instead of running it, so these go to the full
  // store.
  if (KindOf(*cell) == kValueAccessor || RValue_IsAccessor(cell)) return Pop(word, sp, operand, st);
  // The locals are the owner of whatever reference the assignment writes, so they must be the
  // current context while it runs.
  GC_PushContext(st->locals);
  RValue_Assign(cell, &value);
  GC_PopContexts(1);
  // RValue_Assign leaves the stack's reference in place; it is released only after the cell holds
  // the value.
  RValue_FreeIfCounted(&value);
  return sp + 16;
}
