// Slot areas: the locals of decoded calls kept on a stack of their own until
// something other than the decoded records needs them in a container.
//
// A call of a script with locals otherwise takes a container from its form's
// spares, and its return empties the container and gives it back: most of the
// cost of such a call, and a chain of loads for every local it touches. An
// area is a bump of the thread's slot stack, and its return a bump back.
//
// Every reader of locals but the records goes through a container, so an
// area's values move into one (VM_MoveSlotsInto) before anything else can
// look: the decoded loop does so for the running unit before any handler runs
// and for every frame before it leaves; a return taken by the handlers does so
// for its caller; the debugger does so for the whole chain before it writes or
// evaluates anything.
#include <new>

#include "core/gc.h"
#include "core/vm_internal.h"

constinit thread_local VMSlotStack g_VMSlots = {nullptr, nullptr};

namespace {

// The stack's storage for the thread's lifetime.
struct SlotStorage {
  uint8_t* bytes = nullptr;
  ~SlotStorage() { delete[] bytes; }
};
thread_local SlotStorage g_slotStorage;

}  // namespace

bool VM_SlotRoom(VMExecState* st, int64_t bytes) {
  if (st->slotTop == nullptr) {
    // Nothing in the chain made an area yet: this state's start at the base.
    if (g_VMSlots.base == nullptr) {
      auto* storage = new (std::nothrow) uint8_t[kVMSlotStackBytes];
      if (storage == nullptr) return false;
      g_slotStorage.bytes = storage;
      g_VMSlots.base = storage;
      g_VMSlots.end = storage + kVMSlotStackBytes;
    }
    st->slotTop = g_VMSlots.base;
    st->slotEnd = g_VMSlots.end;
  }
  return st->slotEnd - st->slotTop >= bytes;
}

void VM_MoveSlotsInto(VMSlotArea* area, QZObjectBase* container, VMLocalsRecord* record) {
  const int32_t n = area->Count();
  if (n == 0) return;
  RValue* values = area->Values(n);
  const int32_t* slots = VM_FormLocalSlots(area->form);
  for (int32_t i = 0; i < n; ++i) {
    RValue& value = values[i];
    if ((value.kind & kKindWordMask) == kValueUnset) continue;
    RValue* member = container != nullptr ? VM_LocalsGetOrCreate(container, slots[i]) : nullptr;
    if (member == nullptr) {
      RValue_FreeIfCounted(&value);
      value.kind = kValueUnset;
      continue;
    }
    // As the records' own store into a cell: the value's words, and the
    // container told of a struct it now refers to.
    *member = value;
    if ((value.kind & kKindWordMask) == kValueStruct && value.obj != nullptr) GC_WriteBarrier(container, value.obj);
    if (record != nullptr && i < record->cellCount) record->cells[i] = member;
    value.kind = kValueUnset;
  }
}

QZObjectBase* VM_SlotsToContainer(VMSlotArea* area) {
  QZObjectBase* container = VM_CreateLocals(area->Count());
  VM_MoveSlotsInto(area, container, nullptr);
  return container;
}

void VM_ContainRunningSlots(VMExecState* st) {
  st->locals = VM_SlotsToContainer(st->slotArea);
  st->localsBorrowed = st->locals == nullptr;
}

void VM_MaterializeSlots(VMExecState* st) {
  if (st == nullptr || st->slotArea == nullptr || st->frame == nullptr) return;
  VMSlotArea* area = st->slotArea;
  VMFrame* frame = st->frame;
  // Each frame that owns an area holds the next one of the chain, innermost
  // first. The running unit's locals are in its own while `locals` says so; a
  // caller's while the frame of its callee says so.
  if ((frame->flags & kVMFrameOwnsSlots) != 0) {
    if (st->locals == VM_SlotLocals()) VM_ContainRunningSlots(st);
    area = area->prev;
  }
  while (VM_CallerFrame(frame) != nullptr && area != nullptr) {
    VMFrame* callerFrame = VM_CallerFrame(frame);
    if (callerFrame->marker != kVMFrameMarker) VM_FrameCorrupt(callerFrame);
    if ((callerFrame->flags & kVMFrameOwnsSlots) != 0) {
      if (frame->locals == VM_SlotLocals()) {
        frame->locals = VM_SlotsToContainer(area);
        frame->flags &= ~kVMFrameCallerLocalsBorrowed;
        if (frame->locals == nullptr) frame->flags |= kVMFrameCallerLocalsBorrowed;
      }
      area = area->prev;
    }
    frame = callerFrame;
  }
}

void VM_ForgetSlotForm(const VMThreadedCode* form) {
  for (VMExecState* st = VM_CurrentState(); st != nullptr; st = st->caller) {
    for (VMSlotArea* area = st->slotArea; area != nullptr; area = area->prev) {
      if (area->form == form) area->form = nullptr;
    }
  }
}

void VM_MaterializeAllSlots() {
  for (VMExecState* st = VM_CurrentState(); st != nullptr; st = st->caller) VM_MaterializeSlots(st);
}
