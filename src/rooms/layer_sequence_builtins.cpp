// The layer_sequence_* built-ins: sequence elements made and destroyed on
// layers, their placement read and changed, and the sequence instance that
// plays on them steered (head, direction, speed, pause and play). Every
// change a script makes sets the element's script-set bit and the instance's
// change word, so the next update (or drawing) evaluates again even when the
// instance is paused. Registered by the layer built-in table.
#include "rooms/layer_sequence_builtins.h"

#include "core/arg_getters.h"
#include "core/error.h"
#include "rooms/layer_builtins.h"
#include "rooms/layer_pool.h"
#include "rooms/room.h"
#include "sequences/sequence.h"
#include "sequences/sequence_instance_view.h"
#include "sequences/sequence_manager.h"

namespace {

// These bits go unchanged into both the element's overrides and the instance's elementChanged, so
// one value has to suit both words. Position covers x and y together, and scale covers both axes.
constexpr uint64_t kSetPosition = uint64_t{1} << 14;
constexpr uint64_t kSetAngle = uint64_t{1} << 8;
constexpr uint64_t kSetScale = uint64_t{1} << 15;

// The lookup is limited to the sequence kind, which is what makes the downcast valid. Callers must
// handle null.
LayerSequenceElement* Element(RValue* args) {
  LayerElementBase* e = LayerArg_Element(Layer_GetTargetRoom(), args, 0, LayerElementKind::kSequence);
  return static_cast<LayerSequenceElement*>(e);
}

// Null has two causes here: no such element, or an element whose instanceId leads to no instance.
// Callers that must also mark the element as changed need the element itself, as the head position
// setter does.
CSequenceInstance* InstanceOf(RValue* args) {
  LayerSequenceElement* e = Element(args);
  return e != nullptr ? SequenceManager::GetInstance(e->instanceId) : nullptr;
}

// Notes a script's change on the element and its instance.
void MarkChanged(LayerSequenceElement* e, uint64_t bit) {
  // The element keeps the bit even when it has no instance yet, so the change is not lost; the
  // instance gets the same bit only if it exists.
  e->overrides |= bit;
  if (CSequenceInstance* si = SequenceManager::GetInstance(e->instanceId)) si->elementChanged |= bit;
}

}  // namespace

void F_LayerSequenceCreate(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // Set first so that every early return below already has its answer. The functions in this file
  // all start this way.
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 4)) return;
  CRoom* room = Layer_GetTargetRoom();
  CLayer* layer = room != nullptr ? LayerArg_Layer(room, args, 0) : nullptr;
  if (layer == nullptr) {
    Error_Raise("layer_sequence_create() - could not find specified layer in current room");
    return;
  }
  CSequence* s = Sequence_FromValue(&args[3]);
  // The manager must hold this very object under the id. The element stores only the id, so a
  // sequence that is not registered, or whose id belongs to another object, could not be found
  // again from it.
  if (s == nullptr || SequenceManager::GetSequence(s->id) != s) {
    Error_Raise("layer_sequence_create() - couldn't find specified sequence\n");
    return;
  }
  // Arguments first: a getter's error must not leave a record out of its pool.
  const float x = Arg_GetFloat(args, 1), y = Arg_GetFloat(args, 2);
  auto* e = Layer_Take<LayerSequenceElement>();
  // Only the sequence's id is noted and no instance is assigned here, which is why the other
  // routines check for a missing instance.
  e->sequenceIndex = s->id;
  e->x = x;
  e->y = y;
  LayerResult_Real(result, Layer_AddElement(room, layer, e));
}

void F_LayerSequenceDestroy(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 1)) return;
  CRoom* room = Layer_GetTargetRoom();
  if (room == nullptr) return;
  // The id is read once and kept, because the lookup is repeated after the event below has run.
  const int32_t id = Arg_GetInt32(args, 0);
  LayerElementBase* e = Layer_FindElement(room, id);
  if (e == nullptr) return;
  const bool sequence = e->kind == uint32_t(LayerElementKind::kSequence);
  if (sequence) {
    // The event runs while the element and its instance are still in place, so its code can still
    // use both.
    CSequenceInstance* si = SequenceManager::GetInstance(static_cast<LayerSequenceElement*>(e)->instanceId);
    if (si != nullptr) SequenceManager::CallInstanceEvent(si, 1, 0);
  }
  // The destroy event may have removed the element itself.
  if (Layer_FindElement(room, id) != e) return;
  // In the current room this routine removes sequence elements only. When another room is the
  // target, an element of any kind with this id is removed: a sprite's id does nothing in the
  // first case and destroys the sprite in the second.
  if (room == Room_CurrentRoom() && !sequence) return;
  Layer_DestroyElementDeferred(room, id);
}

void F_LayerSequenceExists(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, 0);
  if (!Layer_CountOk(argc, 2)) return;
  CLayer* layer = LayerArg_Layer(Layer_GetTargetRoom(), args, 0);
  // An undefined id answers 0 here, before the integer getter sees it.
  if (layer == nullptr || RValue_GetKind(&args[1]) == kValueUndefined) return;
  // Searches the given layer alone, so a sequence element that sits on another layer gives 0.
  const LayerElementBase* e = Layer_FirstElementWithId(layer, Arg_GetInt32(args, 1));
  if (e != nullptr && e->kind == uint32_t(LayerElementKind::kSequence)) LayerResult_Real(result, 1);
}

// ---- placement ----

template <int Which>  // 0 x, 1 angle, 2 y, 3 x scale, 4 y scale
void F_LayerSequencePlace(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // The result stays -1 after a successful change as well, so a script cannot tell success from
  // failure by it.
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 2)) return;
  LayerSequenceElement* e = Element(args);
  if (e == nullptr) {
    // A warning and not a raised error, so the script goes on. The name is asked for at run time
    // because one body serves five built-ins.
    Error_Warn("%s() - invalid sequence element specified", Builtin_CurrentName());
    return;
  }
  const float v = Arg_GetFloat(args, 1);
  // The numbering differs from the getter's: here 1 is the angle and 2 is y, while
  // F_LayerSequenceGetPlace has y at 1 and the angle at 4.
  switch (Which) {
    case 0: e->x = v; MarkChanged(e, kSetPosition); break;
    case 1: e->angle = v; MarkChanged(e, kSetAngle); break;
    case 2: e->y = v; MarkChanged(e, kSetPosition); break;
    case 3: e->xScale = v; MarkChanged(e, kSetScale); break;
    default: e->yScale = v; MarkChanged(e, kSetScale); break;
  }
}
// The header only declares the template, so each number the built-in table uses must be
// instantiated here or the program does not link.
template void F_LayerSequencePlace<0>(RValue&, CInstance*, CInstance*, int32_t, RValue*);
template void F_LayerSequencePlace<1>(RValue&, CInstance*, CInstance*, int32_t, RValue*);
template void F_LayerSequencePlace<2>(RValue&, CInstance*, CInstance*, int32_t, RValue*);
template void F_LayerSequencePlace<3>(RValue&, CInstance*, CInstance*, int32_t, RValue*);
template void F_LayerSequencePlace<4>(RValue&, CInstance*, CInstance*, int32_t, RValue*);

template <int Which>  // 0 x, 1 y, 2 x scale, 3 y scale, 4 angle
void F_LayerSequenceGetPlace(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 1)) return;
  LayerSequenceElement* e = Element(args);
  if (e == nullptr) return;
  // The order of this array is the meaning of Which: 0 gives x, 2 the x scale and 4 the angle.
  // These are the element's own values, so no instance is needed.
  const float values[] = {e->x, e->y, e->xScale, e->yScale, e->angle};
  LayerResult_Real(result, values[Which]);
}
template void F_LayerSequenceGetPlace<0>(RValue&, CInstance*, CInstance*, int32_t, RValue*);
template void F_LayerSequenceGetPlace<1>(RValue&, CInstance*, CInstance*, int32_t, RValue*);
template void F_LayerSequenceGetPlace<2>(RValue&, CInstance*, CInstance*, int32_t, RValue*);
template void F_LayerSequenceGetPlace<3>(RValue&, CInstance*, CInstance*, int32_t, RValue*);
template void F_LayerSequenceGetPlace<4>(RValue&, CInstance*, CInstance*, int32_t, RValue*);

// ---- the instance ----

void F_LayerSequenceHeadpos(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 2)) return;
  LayerSequenceElement* e = Element(args);
  CSequenceInstance* si = e != nullptr ? SequenceManager::GetInstance(e->instanceId) : nullptr;
  if (si == nullptr) return;
  // The wanted position is clamped first, so the comparison below works on the value that would
  // really be stored.
  const float head = SequenceInstance_ClampHead(si, Arg_GetFloat(args, 1));
  // Both heads must match for the call to be skipped. If only the current head is equal, the
  // previous one still has to be brought into line and the change marked.
  if (si->headPosition == head && si->previousHeadPosition == head) return;
  si->headPosition = si->previousHeadPosition = head;
  MarkChanged(e, kElementChangedHeadPosition);
}

void F_LayerSequenceHeaddir(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 2)) return;
  CSequenceInstance* si = InstanceOf(args);
  if (si == nullptr) return;
  const float d = Arg_GetFloat(args, 1);
  // Only the sign counts: 0.25 becomes 1 and -3 becomes -1, while 0 leaves the direction as it
  // was. No change bit is set, since only the instance's own field is written.
  if (d > 0) si->headDirection = 1;
  else if (d < 0) si->headDirection = -1;
}

void F_LayerSequenceSpeedscale(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 2)) return;
  CSequenceInstance* si = InstanceOf(args);
  if (si == nullptr) return;
  // Stored as given, with no limit on size or sign.
  si->speedScale = Arg_GetFloat(args, 1);
}

void F_LayerSequencePause(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 1)) return;
  if (CSequenceInstance* si = InstanceOf(args)) SequenceInstance_Pause(si);
}

void F_LayerSequencePlay(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 1)) return;
  CSequenceInstance* si = InstanceOf(args);
  if (si == nullptr) return;
  SequenceInstance_Play(si);
  // A sequence that had run to its end starts over, while one that was merely paused goes on from
  // its present head. Played backwards, a sequence of length 60 restarts at 59; played forwards,
  // or when the sequence is no longer found, it restarts at 0.
  if (si->finished) {
    const CSequence* s = SequenceManager::GetSequence(si->sequenceId);
    const float head = si->headDirection < 0 && s != nullptr ? s->length - 1 : 0;
    si->headPosition = si->previousHeadPosition = head;
    MarkChanged(Element(args), kElementChangedHeadPosition);
  }
  // Cleared only now because the rewind above depends on it.
  si->finished = false;
}

template <int Which>  // 0 head, 1 direction, 2 speed scale, 3 finished, 4 paused, 5 length
void F_LayerSequenceGetState(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // The direction answers 1 when there is no instance, which reads as forward; the other states
  // answer -1.
  LayerResult_Real(result, Which == 1 ? 1 : -1);
  if (!Layer_CountOk(argc, 1)) return;
  CSequenceInstance* si = InstanceOf(args);
  if (si == nullptr) return;
  switch (Which) {
    case 0: LayerResult_Real(result, si->headPosition); break;
    case 1: LayerResult_Real(result, si->headDirection); break;
    case 2: LayerResult_Real(result, si->speedScale); break;
    case 3: LayerResult_Real(result, si->finished ? 1 : 0); break;
    case 4: LayerResult_Real(result, si->paused ? 1 : 0); break;
    default:
      // The length belongs to the sequence and not to the instance, so it takes one more lookup.
      // If that fails, the -1 from the top remains.
      if (const CSequence* s = SequenceManager::GetSequence(si->sequenceId)) LayerResult_Real(result, s->length);
      break;
  }
}
template void F_LayerSequenceGetState<0>(RValue&, CInstance*, CInstance*, int32_t, RValue*);
template void F_LayerSequenceGetState<1>(RValue&, CInstance*, CInstance*, int32_t, RValue*);
template void F_LayerSequenceGetState<2>(RValue&, CInstance*, CInstance*, int32_t, RValue*);
template void F_LayerSequenceGetState<3>(RValue&, CInstance*, CInstance*, int32_t, RValue*);
template void F_LayerSequenceGetState<4>(RValue&, CInstance*, CInstance*, int32_t, RValue*);
template void F_LayerSequenceGetState<5>(RValue&, CInstance*, CInstance*, int32_t, RValue*);

void F_LayerSequenceGetInstance(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 1)) return;
  // Gives the instance object itself, or the number -1 when there is none, so scripts get two
  // different types.
  if (CSequenceInstance* si = InstanceOf(args)) RValue_SetObject(&result, si);
}

void F_LayerSequenceGetSequence(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 1)) return;
  CSequenceInstance* si = InstanceOf(args);
  if (si == nullptr) return;
  // Goes through the instance's sequenceId, not the element's sequenceIndex. An element without an
  // instance therefore gives -1 even though it knows its sequence.
  if (CSequence* s = SequenceManager::GetSequence(si->sequenceId)) RValue_SetObject(&result, s);
}
