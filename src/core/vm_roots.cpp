// The interpreter's values as collector roots, and the safe point where a
// collector step may run while a script runs. A long script that makes
// garbage (a loop building structs) would otherwise keep every object it ever
// made until it returns, because the collector steps only between frames and
// knows nothing of the interpreter's stacks.
//
// At a branch that drains the messages, every frame of the running state is
// stopped at a known instruction: the current one at the branch, each caller
// at its call. The verifier recorded the stack's entry widths there, so the
// 16-byte values among the entries are found exactly. Their objects, the
// argument blocks, the locals containers and slot areas and self/other of
// every frame are held as roots by the step and let go after it.
//
// A step runs only where nothing outside the interpreter can hold an object
// that no root reaches: the state is the only one in the chain (no built-in
// called from a script is waiting under it, holding its own temporaries), no
// with-block frame is on any stack (its saved values have no fixed place), no
// array store is half done, and the collector is not already running one of
// its own calls (a dispose method).
#include <vector>

#include "core/array.h"
#include "core/gc.h"
#include "core/object.h"
#include "core/object_table.h"
#include "core/vm_internal.h"

namespace {

// Objects registered since the last step at a safe point before the next one
// runs: a young collection is worth its fixed cost (roots, remembered sets)
// once it has a few thousand objects to look at, and a script that makes none
// pays nothing but this test.
constexpr int32_t kSafePointNewObjects = 4096;

int32_t g_countAtLastStep = 0;
bool g_inSafePoint = false;

template <typename Add>
void AddValue(const RValue& value, Add& add) {
  switch (value.kind & kKindWordMask) {
    case kValueArray:
      if (value.arr != nullptr && value.arr->owner != nullptr) add(value.arr->owner);
      break;
    case kValueStruct:
    case kValueAccessor:
      if (value.obj != nullptr) add(value.obj);
      break;
    default:
      break;
  }
}

// The values among the entries of [low, top) by the shape; false when the
// shape does not describe exactly those bytes.
template <typename Add>
bool AddEntries(const uint8_t* shape, const uint8_t* low, const uint8_t* top, Add& add) {
  return VM_ForEachShapeValue(shape, const_cast<uint8_t*>(low), const_cast<uint8_t*>(top),
                              [&](const uint8_t* at) { AddValue(VM_LoadValue(at), add); });
}

}  // namespace

const uint8_t* VM_ShapeAt(const VMBuffer* buffer, int32_t index) {
  if (buffer == nullptr || index < 0 || index >= static_cast<int32_t>(buffer->shapeAt.size())) return nullptr;
  const int32_t at = buffer->shapeAt[static_cast<size_t>(index)];
  return at >= 0 ? buffer->shapeWidths.data() + at : nullptr;
}

bool VM_ForEachRoot(const VMExecState* st, const uint8_t* sp, void (*add)(QZObjectBase* root, void* user),
                    void* user) {
  if (st == nullptr || st->frame == nullptr || g_VMSavedPendingStore != nullptr) return false;
  // A frame whose locals are in a slot area holds no container.
  auto put = [&](QZObjectBase* object) {
    if (object != nullptr && object != VM_SlotLocals()) add(object, user);
  };
  const VMFrame* frame = st->frame;
  const VMBuffer* buffer = st->buffer;
  int32_t index = buffer != nullptr && buffer->offsetMap != nullptr ? buffer->offsetMap[st->lastPc >> 2] : -1;
  const uint8_t* low = sp;
  CInstance* self = st->self;
  CInstance* other = st->other;
  QZObjectBase* locals = st->locals;
  const RValue* args = st->args;
  int32_t argc = st->argc;
  // The locals that the frames keep in slot areas rather than containers.
  for (const VMSlotArea* area = st->slotArea; area != nullptr; area = area->prev) {
    const int32_t n = area->Count();
    const RValue* values = area->Values(n);
    for (int32_t i = 0; i < n; ++i) AddValue(values[i], put);
  }
  for (;;) {
    if (frame->marker != kVMFrameMarker) return false;
    put(reinterpret_cast<QZObjectBase*>(self));
    put(reinterpret_cast<QZObjectBase*>(other));
    put(locals);
    for (int32_t i = 0; i < argc && args != nullptr; ++i) {
      AddValue(VM_LoadValue(reinterpret_cast<const uint8_t*>(args + i)), put);
    }
    if (!AddEntries(VM_ShapeAt(buffer, index), low, reinterpret_cast<const uint8_t*>(frame), put)) return false;
    if (VM_CallerFrame(frame) == nullptr) return true;
    // The caller waits at its call, its arguments (and a called value's callee
    // and self) taken off its stack.
    self = frame->self;
    other = frame->other;
    locals = frame->locals;
    args = VM_CallerArgs(frame);
    argc = frame->callerArgc;
    low = VM_ArgsEnd(frame);
    buffer = frame->code != nullptr ? frame->code->bytecode : nullptr;
    if (buffer == nullptr || buffer->offsetMap == nullptr) return false;
    index = frame->callerIndex - 1;
    frame = VM_CallerFrame(frame);
  }
}

void VM_SafePoint(VMExecState* st, const uint8_t* sp) {
  const int32_t count = g_GCObjectTable.Count();
  if (count < g_countAtLastStep) g_countAtLastStep = count;  // collected between runs
  if (count - g_countAtLastStep < kSafePointNewObjects) return;
  if (g_inSafePoint || st == nullptr || st->caller != nullptr || VM_CurrentState() != st || !GC_IsEnabled()) {
    return;
  }
  if (GC_GetRootContainer() == nullptr) return;
  // Held by the step only, never made roots of the world (see
  // GC_UpdateHolding). The list keeps its room from one safe point to the
  // next; the guard also runs when a dispose method's error leaves the step.
  static std::vector<QZObjectBase*> held;
  struct Step {
    ~Step() {
      held.clear();
      g_inSafePoint = false;
      g_countAtLastStep = g_GCObjectTable.Count();
    }
  } step;
  g_inSafePoint = true;
  auto collect = [](QZObjectBase* object, void*) { held.push_back(object); };
  if (VM_ForEachRoot(st, sp, collect, nullptr)) {
    GC_UpdateHolding(-1, held.data(), static_cast<int32_t>(held.size()));
  }
}
