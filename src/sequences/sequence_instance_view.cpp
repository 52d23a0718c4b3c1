// The script views of sequence instances and evaluation nodes. A node write
// overrides what its track produced and sets the parameter's bit in the
// node's written-parameter mask, which lasts until the node is evaluated again.
#include "sequences/sequence_instance_view.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/builtin_variables.h"
#include "core/error.h"
#include "core/gc.h"
#include "core/ref_kind.h"
#include "core/value_convert.h"
#include "rooms/room.h"
#include "sequences/sequence_eval.h"
#include "sequences/sequence_manager.h"
#include "sequences/sequence_view_support.h"

namespace {

// Index value meaning that a property is accessed as a whole rather than by element. Accessors of
// single values pass their index to SeqView_RefuseIndex and leave when it returns true. The
// array-like ones (matrix, colours, node lists) compare with this constant first, so their range
// checks only see real element numbers.
constexpr int64_t kNoIndex = kSeqViewNoIndex;
// The instance id an empty instanceID answers with: no instance.
constexpr int32_t kNoInstanceId = -4;

// Inst and Node are unchecked downcasts, so the row tables must stay paired with their object
// type: kInstanceRows with CSequenceInstance, kNodeRows with TrackEvalNode. A row placed in the
// wrong table would read another class's memory.
CSequenceInstance* Inst(QZObjectBase* o) { return static_cast<CSequenceInstance*>(o); }
TrackEvalNode* Node(QZObjectBase* o) { return static_cast<TrackEvalNode*>(o); }

// Answers with a sibling chain, either whole as an array or as one node by position. The chain has
// no stored length, so it is walked to the end in both cases: the count is needed for the range
// check. An empty chain gives an array of 0 objects, and then no index can be valid.
void MakeNodeArray(RValue* r, TrackEvalNode* first, int64_t index) {
  std::vector<QZObjectBase*> nodes;
  for (TrackEvalNode* n = first; n != nullptr; n = n->next) nodes.push_back(n);
  const int32_t count = static_cast<int32_t>(nodes.size());
  if (index == kNoIndex) {
    SequenceView_MakeObjectArray(r, count, nodes.data());
    return;
  }
  if (SeqView_RefuseRange(index, count)) return;
  RValue_SetObject(r, nodes[static_cast<size_t>(index)]);
}

// ===========================================================================
// Sequence instances
// ===========================================================================

void InstGetSequence(QZObjectBase* self, RValue* r, int64_t index) {
  // The instance keeps only an id, so the sequence is looked up on each read. When the lookup
  // finds nothing, the bare id is returned as a number instead of an object.
  if (SeqView_RefuseIndex(index)) return;
  CSequenceInstance* si = Inst(self);
  if (CSequence* s = SequenceManager::GetSequence(si->sequenceId)) RValue_SetObject(r, s);
  else RValue_SetReal(r, si->sequenceId);
}

// Accepts a sequence object or a number that names one. An invalid value prints a console line and
// returns before anything is changed, so the instance goes on with its old sequence.
void InstSetSequence(QZObjectBase* self, const RValue* v, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  CSequenceInstance* si = Inst(self);
  int32_t id;
  // Masking leaves just the type part of the kind word. The object pointer may only be read once
  // the value is known to be a struct, and it can still be null.
  if ((v->kind & kKindWordMask) == kValueStruct) {
    if (v->obj == nullptr) {
      DebugConsole_Output("sequence property - invalid sequence specified\n");
      return;
    }
    if (v->obj->kind != kObjKindSequence) {
      DebugConsole_Output("sequence property - specified object is not a sequence\n");
      return;
    }
    id = static_cast<CSequence*>(v->obj)->id;
  } else {
    id = RValue_ToInt32(v);
    if (SequenceManager::GetSequence(id) == nullptr) {
      DebugConsole_Output("sequence property - specified sequence does not exist\n");
      return;
    }
  }
  // Assigning the sequence that is already set skips this clean-up and keeps the playback state,
  // but the change flag below is still raised. The clean-up runs before sequenceId is replaced, so
  // these helpers still see the old id on the instance.
  if (id != si->sequenceId) {
    // What the old sequence made belongs to it: its driven instances, sounds
    // and particle systems go, and the next update prepares the new one's.
    SequenceInstance_ReleaseTrackInstances(si);
    si->instanceMap.clear();
    SequenceInstance_StopAudio(si);
    SequenceInstance_DestroyParticleSystems(si);
    si->started = false;
    si->finished = false;
  }
  si->sequenceId = id;
  si->elementChanged |= kElementChangedHead;
  // The instance refers to its sequence by id and not by pointer, so the collector is told of the
  // new link here.
  GC_WriteBarrier(si, SequenceManager::GetSequence(id));
  DebugConsole_Output("setting sequence ID %d!!!\n", id);
}

// One getter for the float fields of an instance; the member pointer is a template argument, so
// each table row gets its own plain function.
template <float CSequenceInstance::*Field>
void InstGetFloat(QZObjectBase* self, RValue* r, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  RValue_SetReal(r, Inst(self)->*Field);
}

// Moves the playhead. Both the current and the previous position take the clamped value, so no
// stretch lies between them that would count as played. With a sequence of length 60, writing 75
// sets both to 60 and writing -5 sets both to 0.
void InstSetHead(QZObjectBase* self, const RValue* v, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  CSequenceInstance* si = Inst(self);
  const float head = SequenceInstance_ClampHead(si, RValue_ToReal(v));
  si->headPosition = si->previousHeadPosition = head;
  SequenceInstance_MarkHeadWritten(si);
}

// Only the sign counts: 0.25 gives 1 and -8 gives -1. Zero and NaN fail both comparisons and leave
// the direction as it was, so headDirection cannot become 0 through this setter.
void InstSetDirection(QZObjectBase* self, const RValue* v, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  const double d = RValue_ToReal(v);
  if (d > 0) Inst(self)->headDirection = 1;
  else if (d < 0) Inst(self)->headDirection = -1;
}

void InstSetSpeedScale(QZObjectBase* self, const RValue* v, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  Inst(self)->speedScale = static_cast<float>(RValue_ToReal(v));
}

// Negative values and NaN fail the comparison and become 0. There is no upper limit, so 2.5 is
// stored as given.
void InstSetVolume(QZObjectBase* self, const RValue* v, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  const double d = RValue_ToReal(v);
  Inst(self)->volume = d > 0 ? static_cast<float>(d) : 0.0f;
}

template <bool CSequenceInstance::*Field>
void InstGetBool(QZObjectBase* self, RValue* r, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  RValue_SetReal(r, Inst(self)->*Field ? 1 : 0);
}

// Lists the top level of the evaluation tree; deeper nodes are reached through each node's own
// activeTracks.
void InstGetActiveTracks(QZObjectBase* self, RValue* r, int64_t index) {
  MakeNodeArray(r, Inst(self)->rootNode, index);
}

// This read can change the instance: the search stores the element id it finds, or -1, in
// elementId.
void InstGetElementId(QZObjectBase* self, RValue* r, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  RValue_SetReal(r, SequenceInstance_FindElementId(Inst(self)));
}

// This getter and the next ignore the instance and return ids from the shared g_AsyncCurrentMaps,
// so every instance gives the same answer at a given moment.
void InstGetAsyncLoad(QZObjectBase*, RValue* r, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  RValue_SetReal(r, g_AsyncCurrentMaps.asyncMap);
}
void InstGetEventData(QZObjectBase*, RValue* r, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  RValue_SetReal(r, g_AsyncCurrentMaps.eventDataMap);
}

// Script names of an instance with their getter and setter; a null setter marks a property that
// has no write function. Names are matched to functions here alone, so a new property needs just a
// row.
const NativePropertyRow kInstanceRows[] = {
    {"sequence", InstGetSequence, InstSetSequence},
    {"headPosition", InstGetFloat<&CSequenceInstance::headPosition>, InstSetHead},
    {"headDirection", InstGetFloat<&CSequenceInstance::headDirection>, InstSetDirection},
    {"speedScale", InstGetFloat<&CSequenceInstance::speedScale>, InstSetSpeedScale},
    {"volume", InstGetFloat<&CSequenceInstance::volume>, InstSetVolume},
    {"paused", InstGetBool<&CSequenceInstance::paused>, nullptr},
    {"finished", InstGetBool<&CSequenceInstance::finished>, nullptr},
    {"activeTracks", InstGetActiveTracks, nullptr},
    {"elementID", InstGetElementId, nullptr},
    {"async_load", InstGetAsyncLoad, nullptr},
    {"event_data", InstGetEventData, nullptr},
};

// ===========================================================================
// Evaluation nodes
// ===========================================================================

constexpr uint64_t Bit(int32_t kind) { return uint64_t{1} << kind; }

// A node without a track counts as no type at all, so type-bound getters give their fallback value
// and text setters do nothing.
bool IsText(const TrackEvalNode* n) { return n->track != nullptr && n->track->type == kTrackText; }
bool IsType(const TrackEvalNode* n, int32_t type) { return n->track != nullptr && n->track->type == type; }

// Recomputes the local matrix from the node's position, scale, rotation and origin fields. The
// result replaces whatever was in the matrix, including values a script wrote to it directly, so a
// script that wants its own matrix must write it after those fields.
void RebuildMatrix(TrackEvalNode* n) {
  SequenceMatrix_Compose(n->matrix, n->posx, n->posy, n->scalex, n->scaley, n->rotation, n->xorigin, n->yorigin);
}

// A stored float: the value as a real, kept as a 32-bit float.
template <float TrackEvalNode::*Field>
void NodeGetFloat(QZObjectBase* self, RValue* r, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  RValue_SetReal(r, Node(self)->*Field);
}

// Setters: Kind is the bit marked (-1 none), Flag the user-set bit, Transform
// whether the matrix is rebuilt.
template <float TrackEvalNode::*Field, int32_t Kind, uint8_t Flag, bool Transform>
void NodeSetFloat(QZObjectBase* self, const RValue* v, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  TrackEvalNode* n = Node(self);
  // The field is written before the matrix is rebuilt, because the rebuild reads it back from the
  // node. Storing as a 32-bit float rounds: a script that writes 0.1 reads back about
  // 0.1000000015.
  n->*Field = static_cast<float>(RValue_ToReal(v));
  // A flag of 0 leaves the override bits unchanged. A bit is only ever added here, never removed.
  n->overrides |= Flag;
  if (Transform) RebuildMatrix(n);
  if (Kind >= 0) n->setMask |= Bit(Kind);
}

// A script's image speed scales the time on the key; the frames a speed
// track counted no longer apply.
void NodeSetImageSpeed(QZObjectBase* self, const RValue* v, int64_t index) {
  // NodeSetFloat returns nothing, so a refused index cannot be seen from here. The index is
  // therefore tested again below, which keeps framesOnKey unchanged when the speed was not
  // written.
  NodeSetFloat<&TrackEvalNode::imageSpeed, kParamImageSpeed, kNodeOverrideImageSpeed, false>(self, v, index);
  if (index == kNoIndex) Node(self)->framesOnKey = -1;
}

// Values that only some track types carry: -1 on other nodes.
template <int32_t TrackEvalNode::*Field, int32_t Type>
void NodeGetTypedInt(QZObjectBase* self, RValue* r, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  RValue_SetReal(r, IsType(Node(self), Type) ? Node(self)->*Field : -1);
}

// Returns an instance reference rather than a plain number, also for nodes of other types, which
// refer to kNoInstanceId. A script can thus treat the result the same way in both cases.
void NodeGetInstanceId(QZObjectBase* self, RValue* r, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  TrackEvalNode* n = Node(self);
  BuiltinVar_SetRef(r, kRefInstance, IsType(n, kTrackInstance) ? n->instanceID : kNoInstanceId);
}
void NodeGetSequenceId(QZObjectBase* self, RValue* r, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  RValue_SetReal(r, IsType(Node(self), kTrackSequence) ? Node(self)->sequenceID : -1);
}
// Gives -1 both for a node of another type and for a sequence node whose nested sequence pointer
// is null.
void NodeGetSequence(QZObjectBase* self, RValue* r, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  TrackEvalNode* n = Node(self);
  SeqView_SetObjectOrMinusOne(r, IsType(n, kTrackSequence) ? n->sequence : nullptr);
}

// Text-track values: -1 on other nodes; writes only on text nodes.
template <float TrackEvalNode::*Field>
void NodeGetTextFloat(QZObjectBase* self, RValue* r, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  RValue_SetReal(r, IsText(Node(self)) ? Node(self)->*Field : -1);
}
// A write to a node that is not text is dropped silently, with no error and no bit set in the
// mask.
template <float TrackEvalNode::*Field, int32_t Kind>
void NodeSetTextFloat(QZObjectBase* self, const RValue* v, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  TrackEvalNode* n = Node(self);
  if (!IsText(n)) return;
  n->*Field = static_cast<float>(RValue_ToReal(v));
  n->setMask |= Bit(Kind);
}

// Text-effect values: 0 on other nodes. The record is part of the node here,
// so "made when missing" is the node's `any` flag staying as it was.
template <float TextEffects::*Field>
void EffectGetFloat(QZObjectBase* self, RValue* r, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  RValue_SetReal(r, IsText(Node(self)) ? Node(self)->textEffects.*Field : 0);
}
// Stores the value without switching its effect on: after writing glowStart, glow and any are as
// they were, and a script sets them through glowEnabled and effectsEnabled.
template <float TextEffects::*Field, int32_t Kind>
void EffectSetFloat(QZObjectBase* self, const RValue* v, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  TrackEvalNode* n = Node(self);
  if (!IsText(n)) return;
  n->textEffects.*Field = static_cast<float>(RValue_ToReal(v));
  n->setMask |= Bit(Kind);
}
template <bool TextEffects::*Field>
void EffectGetBool(QZObjectBase* self, RValue* r, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  RValue_SetReal(r, IsText(Node(self)) && Node(self)->textEffects.*Field ? 1 : 0);
}
// Sets no bit in setMask, because the on/off switches have no parameter kind of their own.
template <bool TextEffects::*Field>
void EffectSetBool(QZObjectBase* self, const RValue* v, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  TrackEvalNode* n = Node(self);
  if (!IsText(n)) return;
  n->textEffects.*Field = RValue_ToBool(v);
}

// The matrix: 16 floats in storage order.
void NodeGetMatrix(QZObjectBase* self, RValue* r, int64_t index) {
  TrackEvalNode* n = Node(self);
  if (index == kNoIndex) {
    double m[16];
    for (int i = 0; i < 16; ++i) m[i] = n->matrix[i];
    Array_SetReals(r, 16, m);
    return;
  }
  // The unsigned cast lets one comparison reject both ends: 16 is too large, and a negative index
  // turns into a huge number.
  if (static_cast<uint64_t>(index) > 15) {
    Error_Raise("trying to access index %d from an array with 16 elements", static_cast<int32_t>(index));
    return;
  }
  RValue_SetReal(r, n->matrix[index]);
}
// Replaces the whole matrix or one element. The position, scale and rotation fields are not
// derived from it, so reading posx afterwards still gives the earlier value.
void NodeSetMatrix(QZObjectBase* self, const RValue* v, int64_t index) {
  TrackEvalNode* n = Node(self);
  if (index == kNoIndex) {
    const RefCountedArray* a = SeqView_ArrayOf(v);
    // The shape is checked before the first element is copied, so a rejected array leaves the
    // matrix as it was.
    if (a == nullptr || a->items == nullptr || a->length != 16) {
      Error_Raise("Invalid array passed to matrix property");
      return;
    }
    for (int i = 0; i < 16; ++i) n->matrix[i] = static_cast<float>(RValue_ToReal(&a->items[i]));
  } else {
    // The index is converted the way a script number is, through a real to a 32-bit integer, and
    // only the converted value is checked and used. As unsigned, -1 becomes 4294967295 and is
    // refused.
    RValue iv{};
    RValue_SetReal(&iv, static_cast<double>(index));
    const int32_t i = RValue_ToInt32(&iv);
    if (static_cast<uint32_t>(i) > 15) {
      Error_Raise("Trying to access index %d from an array with 16 elements", i);
      return;
    }
    n->matrix[i] = static_cast<float>(RValue_ToReal(v));
  }
  // A matrix holds all three parts at once, so even a single element marks rotation, position and
  // scale as written.
  n->setMask |= Bit(kParamRotation) | Bit(kParamPosition) | Bit(kParamScale);
}

// Colour multiply and add: script order alpha, red, green, blue; stored red,
// green, blue, alpha.
constexpr int kStoredOf[4] = {3, 0, 1, 2};

// Picks one of two arrays with the same layout, so that multiply and add share a getter and a
// setter.
template <bool Multiply>
float* NodeColour(TrackEvalNode* n) {
  return Multiply ? n->colourMultiply : n->colourAdd;
}

template <bool Multiply>
void NodeGetColour(QZObjectBase* self, RValue* r, int64_t index) {
  const float* c = NodeColour<Multiply>(Node(self));
  if (index == kNoIndex) {
    // Rearranges storage order into script order: a stored {1, 0.5, 0, 0.25} is returned as {0.25,
    // 1, 0.5, 0}.
    const double parts[4] = {c[3], c[0], c[1], c[2]};
    Array_SetReals(r, 4, parts);
    return;
  }
  if (static_cast<uint64_t>(index) > 3) {
    Error_Raise("trying to access index %d from an array with 4 elements", static_cast<int32_t>(index));
    return;
  }
  RValue_SetReal(r, c[kStoredOf[index]]);
}
template <bool Multiply>
void NodeSetColour(QZObjectBase* self, const RValue* v, int64_t index) {
  TrackEvalNode* n = Node(self);
  float* c = NodeColour<Multiply>(n);
  if (index != kNoIndex) {
    RValue iv{};
    RValue_SetReal(&iv, static_cast<double>(index));
    const int32_t i = RValue_ToInt32(&iv);
    if (static_cast<uint32_t>(i) > 3) {
      Error_Raise("Trying to access index %d from an array with 4 elements", i);
      return;
    }
    // Script index 0 lands in slot 3 (alpha) and index 1 in slot 0 (red). The value is not
    // clamped.
    c[kStoredOf[i]] = static_cast<float>(RValue_ToReal(v));
    return;
  }
  // Anything that is not an array is taken as a packed colour. Array parts are stored as given,
  // without a limit to 0..1, while the parts of a packed colour always fall inside that range.
  if (const RefCountedArray* a = SeqView_ArrayOf(v)) {
    if (a->items == nullptr || a->length != 4) {
      Error_Raise(Multiply ? "Invalid array passed to colorMultiply property" : "Invalid array passed to colorAdd property");
      return;
    }
    for (int i = 0; i < 4; ++i) c[kStoredOf[i]] = static_cast<float>(RValue_ToReal(&a->items[i]));
  } else {
    // The word has alpha in its top byte, then red, green and blue. 0x80FF0000 becomes alpha
    // 128/255, about 0.502, with red 1 and green and blue 0.
    const auto word = SeqView_ColourWord(v);
    c[3] = static_cast<float>(((word >> 24) & 0xFFu) / 255.0);
    c[0] = static_cast<float>(((word >> 16) & 0xFFu) / 255.0);
    c[1] = static_cast<float>(((word >> 8) & 0xFFu) / 255.0);
    c[2] = static_cast<float>((word & 0xFFu) / 255.0);
  }
  n->setMask |= Bit(Multiply ? kParamBlendMultiply : kParamBlendAdd);
}

// Text-effect colours: a colour word (red byte 0, green 1, blue 2) and an alpha.
struct EffectColour {
  uint32_t TextEffects::*colour;
  float TextEffects::*alpha;
  int32_t kind;
  const char* property;
};
constexpr EffectColour kCore = {&TextEffects::coreColour, &TextEffects::coreAlpha, kParamCoreColour, "coreColor"};
constexpr EffectColour kGlow = {&TextEffects::glowColour, &TextEffects::glowAlpha, kParamGlowColour, "glowColor"};
constexpr EffectColour kOutline = {&TextEffects::outlineColour, &TextEffects::outlineAlpha, kParamOutlineColour,
                                   "outlineColor"};
constexpr EffectColour kShadow = {&TextEffects::shadowColour, &TextEffects::shadowAlpha, kParamShadowColour,
                                  "shadowColor"};

template <const EffectColour& E>
void EffectGetColour(QZObjectBase* self, RValue* r, int64_t index) {
  TrackEvalNode* n = Node(self);
  double parts[4] = {0, 0, 0, 0};
  if (IsText(n)) {
    const uint32_t c = n->textEffects.*E.colour;
    parts[0] = n->textEffects.*E.alpha;
    // Red sits in the lowest byte, so part i + 1 comes from bit 8 * i: a colour of 0x0000FF gives
    // red 1, green 0, blue 0. The top byte is not read, since alpha is kept separately as a float.
    for (int i = 0; i < 3; ++i) parts[i + 1] = static_cast<double>((c >> (8 * i)) & 0xFFu) / 255.0;
  }
  if (index == kNoIndex) {
    Array_SetReals(r, 4, parts);
    return;
  }
  // Other nodes answer 0 for any index, even one out of range, because this test comes before the
  // range check.
  if (!IsText(n)) {
    RValue_SetReal(r, 0);
    return;
  }
  if (static_cast<uint64_t>(index) > 3) {
    Error_Raise("trying to access index %d from an array with 4 elements", static_cast<int32_t>(index));
    return;
  }
  RValue_SetReal(r, parts[index]);
}
template <const EffectColour& E>
void EffectSetColour(QZObjectBase* self, const RValue* v, int64_t index) {
  TrackEvalNode* n = Node(self);
  if (!IsText(n)) return;
  TextEffects& fx = n->textEffects;
  // A reference into the node: the assignments below change the stored colour directly.
  uint32_t& colour = fx.*E.colour;
  if (index != kNoIndex) {
    RValue iv{};
    RValue_SetReal(&iv, static_cast<double>(index));
    const int32_t i = RValue_ToInt32(&iv);
    if (static_cast<uint32_t>(i) > 3) {
      Error_Raise("Trying to access index %d from an array with 4 elements", i);
      return;
    }
    if (i == 0) {
      fx.*E.alpha = static_cast<float>(RValue_ToReal(v));
    } else {
      // Index 1, 2 or 3 selects bit 0, 8 or 16. For green (2) the shift is 8, so bits 8 to 15 are
      // cleared and refilled while red and blue keep their values. Without the clearing, old and
      // new bits would mix.
      const int shift = 8 * (i - 1);
      colour = (colour & ~(0xFFu << shift)) | (SeqView_ColourByte(RValue_ToReal(v)) << shift);
    }
  } else if (const RefCountedArray* a = SeqView_ArrayOf(v)) {
    if (a->items == nullptr || a->length != 4) {
      Error_Raise("Invalid array passed to %s property", E.property);
      return;
    }
    fx.*E.alpha = static_cast<float>(RValue_ToReal(&a->items[0]));
    // Starts from zero since the parts are ORed in. Each part is held as one byte, so a value read
    // back can differ slightly from the one written; alpha stays a float and is not reduced this
    // way.
    colour = 0;
    for (int i = 1; i < 4; ++i) colour |= SeqView_ColourByte(RValue_ToReal(&a->items[i])) << (8 * (i - 1));
  } else {
    // The packed word has red above blue, while the stored colour has red lowest, so the two bytes
    // change places. 0xFF102030 gives alpha 1 and a stored colour of 0x302010.
    const auto word = SeqView_ColourWord(v);
    fx.*E.alpha = static_cast<float>(((word >> 24) & 0xFFu) / 255.0);
    colour = ((word >> 16) & 0xFFu) | (((word >> 8) & 0xFFu) << 8) | ((word & 0xFFu) << 16);
  }
  n->setMask |= Bit(E.kind);
}

void NodeGetTrack(QZObjectBase* self, RValue* r, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  SeqView_SetObjectOrMinusOne(r, Node(self)->track);
}
// A node with no parent node answers -1, which is how a script walking upwards can tell that it
// has reached the top.
void NodeGetParent(QZObjectBase* self, RValue* r, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  SeqView_SetObjectOrMinusOne(r, Node(self)->parentNode);
}
void NodeGetChildren(QZObjectBase* self, RValue* r, int64_t index) { MakeNodeArray(r, Node(self)->firstChild, index); }

using N = TrackEvalNode;
using TE = TextEffects;
constexpr uint8_t kNoFlag = 0;

// Script names of a node. Fields that belong together share a kind, so writing posx alone also
// marks posy as written. Both spellings of a colour property use the same functions, and the error
// text of the effect colours always has the shorter spelling.
const NativePropertyRow kNodeRows[] = {
    {"posx", NodeGetFloat<&N::posx>, NodeSetFloat<&N::posx, kParamPosition, kNoFlag, true>},
    {"posy", NodeGetFloat<&N::posy>, NodeSetFloat<&N::posy, kParamPosition, kNoFlag, true>},
    {"rotation", NodeGetFloat<&N::rotation>, NodeSetFloat<&N::rotation, kParamRotation, kNoFlag, true>},
    {"scalex", NodeGetFloat<&N::scalex>, NodeSetFloat<&N::scalex, kParamScale, kNoFlag, true>},
    {"scaley", NodeGetFloat<&N::scaley>, NodeSetFloat<&N::scaley, kParamScale, kNoFlag, true>},
    // The origin is parameter kind 16: its setters mark that bit.
    {"xorigin", NodeGetFloat<&N::xorigin>, NodeSetFloat<&N::xorigin, kParamOrigin, kNodeOverrideXOrigin, true>},
    {"yorigin", NodeGetFloat<&N::yorigin>, NodeSetFloat<&N::yorigin, kParamOrigin, kNodeOverrideYOrigin, true>},
    {"gain", NodeGetFloat<&N::gain>, NodeSetFloat<&N::gain, kParamGain, kNoFlag, false>},
    {"pitch", NodeGetFloat<&N::pitch>, NodeSetFloat<&N::pitch, kParamPitch, kNoFlag, false>},
    {"falloffRef", NodeGetFloat<&N::falloffRef>, NodeSetFloat<&N::falloffRef, kParamFalloff, kNoFlag, false>},
    {"falloffMax", NodeGetFloat<&N::falloffMax>, NodeSetFloat<&N::falloffMax, kParamFalloff, kNoFlag, false>},
    {"falloffFactor", NodeGetFloat<&N::falloffFactor>,
     NodeSetFloat<&N::falloffFactor, kParamFalloff, kNoFlag, false>},
    {"imageindex", NodeGetFloat<&N::imageIndex>,
     NodeSetFloat<&N::imageIndex, kParamImageIndex, kNodeOverrideImageIndex, false>},
    {"imagespeed", NodeGetFloat<&N::imageSpeed>, NodeSetImageSpeed},
    {"matrix", NodeGetMatrix, NodeSetMatrix},
    {"colormultiply", NodeGetColour<true>, NodeSetColour<true>},
    {"colourmultiply", NodeGetColour<true>, NodeSetColour<true>},
    {"coloradd", NodeGetColour<false>, NodeSetColour<false>},
    {"colouradd", NodeGetColour<false>, NodeSetColour<false>},
    {"spriteIndex", NodeGetTypedInt<&N::spriteIndex, kTrackGraphic>, nullptr},
    {"emitterIndex", NodeGetTypedInt<&N::emitterIndex, kTrackAudio>, nullptr},
    {"soundIndex", NodeGetTypedInt<&N::soundIndex, kTrackAudio>, nullptr},
    {"instanceID", NodeGetInstanceId, nullptr},
    {"particleSystemID", NodeGetTypedInt<&N::particleSystemID, kTrackParticle>, nullptr},
    {"sequenceID", NodeGetSequenceId, nullptr},
    {"sequence", NodeGetSequence, nullptr},
    {"frameSizeX", NodeGetTextFloat<&N::frameSizeX>, NodeSetTextFloat<&N::frameSizeX, kParamFrameSize>},
    {"frameSizeY", NodeGetTextFloat<&N::frameSizeY>, NodeSetTextFloat<&N::frameSizeY, kParamFrameSize>},
    {"characterSpacing", NodeGetTextFloat<&N::characterSpacing>,
     NodeSetTextFloat<&N::characterSpacing, kParamCharacterSpacing>},
    {"lineSpacing", NodeGetTextFloat<&N::lineSpacing>, NodeSetTextFloat<&N::lineSpacing, kParamLineSpacing>},
    {"paragraphSpacing", NodeGetTextFloat<&N::paragraphSpacing>,
     NodeSetTextFloat<&N::paragraphSpacing, kParamParagraphSpacing>},
    {"thickness", EffectGetFloat<&TE::thickness>, EffectSetFloat<&TE::thickness, kParamThickness>},
    {"coreColor", EffectGetColour<kCore>, EffectSetColour<kCore>},
    {"coreColour", EffectGetColour<kCore>, EffectSetColour<kCore>},
    {"glowStart", EffectGetFloat<&TE::glowStart>, EffectSetFloat<&TE::glowStart, kParamGlowStart>},
    {"glowEnd", EffectGetFloat<&TE::glowEnd>, EffectSetFloat<&TE::glowEnd, kParamGlowEnd>},
    {"glowColor", EffectGetColour<kGlow>, EffectSetColour<kGlow>},
    {"glowColour", EffectGetColour<kGlow>, EffectSetColour<kGlow>},
    {"outlineDist", EffectGetFloat<&TE::outlineDist>, EffectSetFloat<&TE::outlineDist, kParamOutlineDist>},
    {"outlineColor", EffectGetColour<kOutline>, EffectSetColour<kOutline>},
    {"outlineColour", EffectGetColour<kOutline>, EffectSetColour<kOutline>},
    {"shadowSoftness", EffectGetFloat<&TE::shadowSoftness>,
     EffectSetFloat<&TE::shadowSoftness, kParamShadowSoftness>},
    {"shadowOffsetX", EffectGetFloat<&TE::shadowOffsetX>, EffectSetFloat<&TE::shadowOffsetX, kParamShadowOffset>},
    {"shadowOffsetY", EffectGetFloat<&TE::shadowOffsetY>, EffectSetFloat<&TE::shadowOffsetY, kParamShadowOffset>},
    {"shadowColor", EffectGetColour<kShadow>, EffectSetColour<kShadow>},
    {"shadowColour", EffectGetColour<kShadow>, EffectSetColour<kShadow>},
    {"effectsEnabled", EffectGetBool<&TE::any>, EffectSetBool<&TE::any>},
    {"glowEnabled", EffectGetBool<&TE::glow>, EffectSetBool<&TE::glow>},
    {"outlineEnabled", EffectGetBool<&TE::outline>, EffectSetBool<&TE::outline>},
    {"dropShadowEnabled", EffectGetBool<&TE::shadow>, EffectSetBool<&TE::shadow>},
    {"track", NodeGetTrack, nullptr},
    {"parent", NodeGetParent, nullptr},
    {"activeTracks", NodeGetChildren, nullptr},
};
// Adding or removing a row stops the build until this number is changed too.
static_assert(sizeof kNodeRows / sizeof kNodeRows[0] == 53, "the node view has 53 properties");

}  // namespace

// Limits a position to 0..length, with the end itself allowed. The comparison is written so that
// NaN fails it and becomes 0. If the instance's sequence is not found there is no upper limit, and
// only the lower one applies.
float SequenceInstance_ClampHead(const CSequenceInstance* si, double value) {
  double head = value > 0 ? value : 0;  // NaN too
  if (const CSequence* s = SequenceManager::GetSequence(si->sequenceId)) {
    if (!(head < s->length)) head = s->length;
  }
  return static_cast<float>(head);
}

// Finds the layer element in the current room that shows this instance, or -1. The stored id is
// tried first and the layers are searched only if it fails. With no current room the stored id is
// left alone, while a failed search resets it to -1.
int32_t SequenceInstance_FindElementId(CSequenceInstance* si) {
  CRoom* room = Room_CurrentRoom();
  if (room == nullptr) return -1;
  // The kind must be tested before the cast, since other elements are not LayerSequenceElement
  // objects. The instance id is compared as well, because an element with the remembered id may
  // hold a different instance.
  auto holds = [si](LayerElementBase* e) {
    return e != nullptr && e->kind == static_cast<uint32_t>(LayerElementKind::kSequence) &&
           static_cast<LayerSequenceElement*>(e)->instanceId == si->id;
  };
  if (si->elementId != -1 && holds(Layer_FindElement(room, si->elementId))) return si->elementId;
  for (CLayer* layer = room->firstLayer; layer != nullptr; layer = layer->next) {
    for (LayerElementBase* e = layer->first; e != nullptr; e = e->next) {
      // Stores the id as it returns it, so the next call can skip the search while that element
      // still holds the instance.
      if (holds(e)) return si->elementId = e->id;
    }
  }
  return si->elementId = -1;
}

// Records a head position written from outside on both the instance and its layer element. An
// instance that has no element in the current room gets just its own flag.
void SequenceInstance_MarkHeadWritten(CSequenceInstance* si) {
  si->elementChanged |= kElementChangedHeadPosition;
  const int32_t id = SequenceInstance_FindElementId(si);
  if (id == -1) return;
  // The room cannot be null here: the search returns -1 without one, and that case has already
  // left.
  if (LayerElementBase* e = Layer_FindElement(Room_CurrentRoom(), id)) {
    static_cast<LayerSequenceElement*>(e)->overrides |= kElementChangedHeadPosition;
  }
}

const NativePropertyRow* SequenceInstance_ViewRows(int32_t* count) {
  *count = static_cast<int32_t>(sizeof kInstanceRows / sizeof kInstanceRows[0]);
  // The table is static and stays owned by this code; callers get a pointer to it and the row
  // count through count, which must not be null.
  return kInstanceRows;
}

const NativePropertyRow* TrackEvalNode_ViewRows(int32_t* count) {
  *count = static_cast<int32_t>(sizeof kNodeRows / sizeof kNodeRows[0]);
  return kNodeRows;
}
