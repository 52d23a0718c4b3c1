// The sequence and animation-curve built-ins: creating, finding, destroying
// and inspecting sequences and curves, making tracks, keyframes and keys for
// scripts to build sequences with, evaluating curve channels, listing the
// objects a sequence uses and rebinding the instances a playing sequence
// drives. Registered by the resource built-ins' table
// (drawing/resource_builtins.cpp).
#include <string>
#include <vector>

#include "core/arg_getters.h"
#include "core/array.h"
#include "core/builtin_variables.h"
#include "core/error.h"
#include "core/gc.h"
#include "core/ref_kind.h"
#include "drawing/resource_builtins.h"
#include "objects/object_class.h"
#include "sequences/anim_curve.h"
#include "sequences/sequence.h"
#include "sequences/sequence_instance_view.h"
#include "sequences/sequence_manager.h"
#include "rooms/room.h"

namespace {

// Lets scripts work on the sequence and curve tables and make loose channels, points, tracks,
// keyframes and keys. The functions that check their arguments first store a fallback result, then
// test the argument count, then resolve the arguments, so an early return leaves a defined value
// behind. A failed check raises the error and the function then returns by itself. Struct
// arguments are cast only after their object kind has been compared. Struct and index arguments
// may take different paths, since a script can hold an object that has already left its table.
bool CountIs(int argc, int want, const char* text) {
  if (argc == want) return true;
  Error_Raise("%s", text);
  return false;
}

// Null means either that the value is no struct or that it is a struct without an object; callers
// that must tell these apart ask IsStruct first.
QZObjectBase* StructArg(const RValue& v) {
  return (v.kind & kKindWordMask) == kValueStruct ? v.obj : nullptr;
}

// Lets the exists functions and animcurve_get_channel send a struct value with a null object down
// the struct path instead of reading it as an index.
bool IsStruct(const RValue& v) { return (v.kind & kKindWordMask) == kValueStruct; }

// The key class a keyframe or key of the track type uses; false when the
// type has none for scripts.
bool KeyClassForType(int32_t type, KeyClass* out) {
  switch (type) {
    case kTrackGraphic: *out = KeyClass::kGraphic; return true;
    case kTrackAudio: *out = KeyClass::kAudio; return true;
    case kTrackReal: *out = KeyClass::kReal; return true;
    case kTrackColour: *out = KeyClass::kColour; return true;
    case kTrackBool: *out = KeyClass::kBool; return true;
    case kTrackString: *out = KeyClass::kString; return true;
    case kTrackSequence: *out = KeyClass::kSequence; return true;
    case kTrackSpriteFrames: *out = KeyClass::kSpriteFrames; return true;
    case kTrackInstance: *out = KeyClass::kInstance; return true;
    // 15 and 16 select the key classes that the CSequence constructor gives its messageEvents and
    // moments stores, which hang off the sequence itself and not off a track.
    case 15: *out = KeyClass::kMessageEvent; return true;
    case 16: *out = KeyClass::kMoment; return true;
    case kTrackText: *out = KeyClass::kText; return true;
    case kTrackParticle: *out = KeyClass::kParticle; return true;
    // The output is left unset here, so a caller may read it only after a true result.
    default: return false;
  }
}

}  // namespace

// ===========================================================================
// Animation curves
// ===========================================================================

void F_AnimcurveCreate(RValue& result, CInstance*, CInstance*, int, RValue*) {
  RValue_SetReal(&result, -1);
  CAnimCurve* curve = AnimCurveManager::CreateCurve();
  if (curve == nullptr) {
    Error_Raise("animcurve_create() - could not create new curve");
    return;
  }
  // The script receives the curve object itself, not its table index.
  RValue_SetObject(&result, curve);
}

void F_AnimcurveDestroy(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  RValue_SetReal(&result, -1);
  if (!CountIs(argc, 1, "animcurve_destroy() - requires a curve ID or object")) return;
  CAnimCurve* curve = AnimCurve_FromValue(&args[0]);
  // A script can still hold a curve that was destroyed earlier. Such a struct resolves to a curve
  // but is no longer in the table, so a second destroy ends here with an error.
  if (curve == nullptr || !AnimCurveManager::Contains(curve)) {
    Error_Raise("animcurve_destroy() - specified curve not valid");
    return;
  }
  if (curve->asset) {
    Error_Raise("animcurve_destroy() - can't delete a curve created in the IDE");
    return;
  }
  // Scripts may still hold the struct: the collector frees it once nothing does.
  AnimCurveManager::Destroy(curve);
}

// For a struct, existing means being in the table, not just being a curve: one that was destroyed
// but is still held by a script answers 0. For anything else the table lookup decides.
void F_AnimcurveExists(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  RValue_SetReal(&result, 0);
  if (!CountIs(argc, 1, "animcurve_exists() - requires an animcurve ID or struct")) return;
  if (IsStruct(args[0])) {
    QZObjectBase* o = StructArg(args[0]);
    const bool held = o != nullptr && o->kind == kObjKindAnimCurve && AnimCurveManager::Contains(static_cast<CAnimCurve*>(o));
    RValue_SetReal(&result, held ? 1 : 0);
    return;
  }
  const int32_t index = Arg_GetRefIndex(args, 0, kRefAnimCurve, 0, static_cast<void* const*>(nullptr), true, true);
  RValue_SetReal(&result, AnimCurveManager::Get(index) != nullptr ? 1 : 0);
}

void F_AnimcurveGet(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  RValue_SetReal(&result, -1);
  if (!CountIs(argc, 1, "animcurve_get() - requires a curve ID")) return;
  CAnimCurve* curve = AnimCurve_FromValue(&args[0]);
  // Unlike animcurve_destroy, this does not ask whether the table still contains the curve.
  if (curve == nullptr) {
    Error_Raise("animcurve_get() - specified curve not valid");
    return;
  }
  RValue_SetObject(&result, curve);
}

// The failures differ in how loud they are: a struct of the wrong kind, an index out of range or
// an empty channel entry raises an error, while an unknown curve index or channel name quietly
// leaves -1 in the result.
void F_AnimcurveGetChannel(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  RValue_SetReal(&result, -1);
  if (!CountIs(argc, 2, "animcurve_get_channel() - wrong number of arguments")) return;
  CAnimCurve* curve;
  if (IsStruct(args[0])) {
    QZObjectBase* o = StructArg(args[0]);
    if (o == nullptr || o->kind != kObjKindAnimCurve) {
      Error_Raise("animcurve_get_channel() - invalid object specified as curve object (either null or wrong type)");
      return;
    }
    curve = static_cast<CAnimCurve*>(o);
  } else {
    curve = AnimCurveManager::Get(Arg_GetInt32(args, 0));
  }
  if (curve == nullptr) return;
  if ((args[1].kind & kKindWordMask) == kValueString) {
    const std::string name = RValue_GetStringOrEmpty(&args[1]);
    // Null and unnamed channels are passed over, and with duplicate names the first one is
    // returned.
    for (CAnimCurveChannel* c : curve->channels) {
      if (c != nullptr && c->name && *c->name == name) {
        RValue_SetObject(&result, c);
        return;
      }
    }
    return;
  }
  const int32_t i = Arg_GetInt32(args, 1);
  // With three channels, 0 to 2 pass, while -1 and 3 raise the error.
  if (i < 0 || i >= static_cast<int32_t>(curve->channels.size())) {
    Error_Raise("animcurve_get_channel() - specified channel index out of range");
    return;
  }
  CAnimCurveChannel* c = curve->channels[static_cast<size_t>(i)];
  if (c == nullptr) {
    Error_Raise("animcurve_get_channel() - specified channel is invalid");
    return;
  }
  RValue_SetObject(&result, c);
}

void F_AnimcurveGetChannelIndex(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  RValue_SetReal(&result, -1);
  if (!CountIs(argc, 2, "animcurve_get_channel_index() - wrong number of arguments")) return;
  CAnimCurve* curve = AnimCurve_FromValue(&args[0]);
  if (curve == nullptr) {
    Error_Raise("animcurve_get_channel_index() - specified curve not valid");
    return;
  }
  if ((args[1].kind & kKindWordMask) != kValueString) {
    Error_Raise("animcurve_get_channel_index() - channel name should be a string");
    return;
  }
  const std::string name = RValue_GetStringOrEmpty(&args[1]);
  // The loop counts null entries as well, so the index returned is the position
  // animcurve_get_channel expects. If no name matches, the result stays -1 without an error.
  for (size_t i = 0; i < curve->channels.size(); ++i) {
    const CAnimCurveChannel* c = curve->channels[i];
    if (c != nullptr && c->name && *c->name == name) {
      RValue_SetReal(&result, static_cast<double>(i));
      return;
    }
  }
}

void F_AnimcurveChannelNew(RValue& result, CInstance*, CInstance*, int, RValue*) {
  // The channel belongs to no curve yet, and no table entry or root is made for it here; the
  // script has to keep the reference or attach it. The same holds for the point made by the next
  // function.
  RValue_SetObject(&result, new CAnimCurveChannel());
}

void F_AnimcurvePointNew(RValue& result, CInstance*, CInstance*, int, RValue*) {
  RValue_SetObject(&result, new CCurvePoint());
}

void F_AnimcurveChannelEvaluate(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  // The fallback is 0 here, not the -1 of the lookup functions, because the result is a curve
  // value and not an object or index.
  RValue_SetReal(&result, 0);
  if (!CountIs(argc, 2, "animcurve_channel_evaluate() - wrong number of arguments")) return;
  QZObjectBase* o = StructArg(args[0]);
  if (o == nullptr || o->kind != kObjKindAnimCurveChannel) {
    Error_Raise("animcurve_channel_evaluate() - first parameter is not valid animation curve channel");
    return;
  }
  const float x = Arg_GetFloat(args, 1);
  // The cast relies on the kind test above. The position is narrowed to float before the channel
  // is evaluated.
  RValue_SetReal(&result, static_cast<CAnimCurveChannel*>(o)->Evaluate(x));
}

// ===========================================================================
// Sequences
// ===========================================================================

void F_SequenceCreate(RValue& result, CInstance*, CInstance*, int, RValue*) {
  RValue_SetReal(&result, -1);
  CSequence* s = SequenceManager::CreateSequence();
  if (s == nullptr) {
    Error_Raise("sequence_create() - could not create new sequence");
    return;
  }
  RValue_SetObject(&result, s);
}

void F_SequenceDestroy(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  RValue_SetReal(&result, -1);
  if (!CountIs(argc, 1, "sequence_destroy() - requires a sequence ID or object")) return;
  CSequence* s = Sequence_FromValue(&args[0]);
  // Comparing the slot with the pointer matters because ids are reused. If A had id 3 and was
  // destroyed, and B now sits in slot 3, destroying A again finds B there and raises the error,
  // leaving B alone.
  if (s == nullptr || SequenceManager::GetSequence(s->id) != s) {
    Error_Raise("sequence_destroy() - specified sequence not valid");
    return;
  }
  if (s->asset) {
    Error_Raise("sequence_destroy() - can't delete a sequence created in the IDE");
    return;
  }
  SequenceManager::DestroySequence(s);
}

void F_SequenceExists(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  RValue_SetReal(&result, 0);
  if (!CountIs(argc, 1, "sequence_exists() - requires a sequence ID or struct")) return;
  if (IsStruct(args[0])) {
    QZObjectBase* o = StructArg(args[0]);
    // The kind is tested before the table is asked, so a struct of another kind answers 0 without
    // a lookup.
    RValue_SetReal(&result, o != nullptr && o->kind == kObjKindSequence && SequenceManager::ContainsSequence(o) ? 1 : 0);
    return;
  }
  const int32_t index = Arg_GetRefIndex(args, 0, kRefSequence, 0, static_cast<void* const*>(nullptr), true, true);
  // GetSequence gives null for negative, too large and empty indices alike, so each of these
  // answers 0 without a range check here.
  RValue_SetReal(&result, SequenceManager::GetSequence(index) != nullptr ? 1 : 0);
}

void F_SequenceGet(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  RValue_SetReal(&result, -1);
  if (!CountIs(argc, 1, "sequence_get() - requires a sequence ID")) return;
  CSequence* s = Sequence_FromValue(&args[0]);
  if (s == nullptr) {
    Error_Raise("sequence_get() - specified sequence not valid");
    return;
  }
  RValue_SetObject(&result, s);
}

void F_SequenceGetObjects(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  RValue_SetReal(&result, -1);
  if (!CountIs(argc, 1, "sequence_get_objects() - wrong number of arguments")) return;
  CSequence* s = Sequence_FromValue(&args[0]);
  // An unresolved sequence leaves -1 without an error, whereas a sequence that uses no objects
  // gives an empty array; scripts can tell the two apart.
  if (s == nullptr) return;
  const std::vector<int32_t> objects = Sequence_GetObjects(s);
  // The result still holds the -1 set at the top, so it is released before its kind and array
  // pointer are replaced.
  RValue_Free(&result);
  result.kind = kValueArray;
  result.arr = Array_Create();
  for (size_t i = 0; i < objects.size(); ++i) {
    RValue* e = Array_GetElementForWriteInContext(&result, static_cast<int32_t>(i));
    if (e != nullptr) BuiltinVar_SetRef(e, kRefObject, objects[i]);
    // Runs in every round, even when no element came back, to pair with the InContext call above;
    // popping only on success would leave the context stack unbalanced.
    GC_PopContexts(1);
  }
}

// Resolves the instance, its sequence, the object and the layer, then hands over to
// SequenceInstance_UpdateTrackInstances for the rebinding. The result is -1 on each path, also
// after a successful update, so a script cannot read success from it.
void F_SequenceInstanceOverrideObject(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  RValue_SetReal(&result, -1);
  if (!CountIs(argc, 3, "sequence_instance_override_object() - wrong number of arguments")) return;
  QZObjectBase* o = StructArg(args[0]);
  if (o == nullptr || o->kind != kObjKindSequenceInstance) {
    Error_Raise("sequence_instance_override_object() - specified sequence instance is not valid");
    return;
  }
  auto* si = static_cast<CSequenceInstance*>(o);
  // The instance stores just an index; if that slot is empty, there are no tracks to walk and the
  // call ends without an error.
  CSequence* s = SequenceManager::GetSequence(si->sequenceId);
  if (s == nullptr) return;
  const int32_t object = Arg_GetRefIndex(args, 1, kRefObject, Object_Count(), static_cast<void* const*>(nullptr),
                                         false, false);
  const int32_t value = Arg_GetInt32(args, 2);
  if (object < 0) return;
  // Stays -1 when the instance has no element or when its element is not found in the current
  // room; the update still runs then.
  int32_t layerId = -1;
  const int32_t elementId = SequenceInstance_FindElementId(si);
  CLayer* layer = nullptr;
  if (elementId != -1 && Layer_FindElement(Room_CurrentRoom(), elementId, &layer) != nullptr && layer != nullptr)
    layerId = layer->id;
  // A path starts with the sequence and is a copy of this stack, so the sequence must be on it
  // before the tracks are walked; without it, paths built during the walk would lack their first
  // entry and miss those in instanceMap. The pop after the call restores the depth.
  SeqEvalStack_Push(s);
  SequenceInstance_UpdateTrackInstances(si, s->firstTrack, object, value, layerId);
  SeqEvalStack_Pop();
}

// ===========================================================================
// Tracks, keyframes and keys for scripts
// ===========================================================================

void F_SequenceTrackNew(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  RValue_SetReal(&result, -1);
  if (!CountIs(argc, 1, "sequencetrack_new() - requires a type parameter")) return;
  CSequenceBaseTrack* track = Track_Create(Arg_GetInt32(args, 0));
  // Track_Create signals a type it does not support with null. A track that is created gets no
  // parent here; CSequence::AddTrack sets one later.
  if (track == nullptr) {
    Error_Raise("Unsupported track type");
    return;
  }
  RValue_SetObject(&result, track);
}

void F_SequenceKeyframeNew(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  RValue_SetReal(&result, -1);
  if (!CountIs(argc, 1, "sequencekeyframe_new() - requires a type parameter")) return;
  KeyClass keyClass;
  // The type only has to be one that KeyClassForType knows; the keyframe is built the same way for
  // all of them.
  if (!KeyClassForType(Arg_GetInt32(args, 0), &keyClass)) {
    Error_Raise("Unsupported keyframe type");
    return;
  }
  RValue_SetObject(&result, new Keyframe());
}

void F_SequenceKeyframedataNew(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  RValue_SetReal(&result, -1);
  if (!CountIs(argc, 1, "sequencekeyframedata_new() - requires a type parameter")) return;
  KeyClass keyClass;
  if (!KeyClassForType(Arg_GetInt32(args, 0), &keyClass)) {
    Error_Raise("Unsupported keyframe type");
    return;
  }
  // Here the type does shape the object: the mapped class decides which key is made. A type of 16,
  // for instance, gives a moment key. The check above guarantees that keyClass has been set.
  RValue_SetObject(&result, TrackKey_New(keyClass));
}
