// The script views of tracks, keyframe stores, keyframes and keys: the rows
// of each class and their getters and setters. Writes that change what
// playback caches (keys, keyframes, stores) mark the object changed, so the
// next evaluation sees them.
#include "sequences/sequence_track_view.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/arg_getters.h"
#include "core/error.h"
#include "core/gc.h"
#include "core/method.h"
#include "core/value_convert.h"
#include "core/variable_names.h"
#include "sequences/sequence.h"
#include "sequences/sequence_view_support.h"

namespace {

// Serves script reads and writes of the properties of tracks, keyframes, keyframe stores and keys.
// Row tables pair a property name with a getter and a setter, and the ViewRows functions at the
// end pick the table by track type or key class; that choice is what makes the casts inside the
// handlers valid. Handlers receive an index, where kNoIndex means the whole property: scalar
// properties refuse any other index, list properties take it as one element. The whole-list
// setters for tracks, keyframes, channels and events check every entry first, so a bad array
// leaves the object as it was.
constexpr int64_t kNoIndex = kSeqViewNoIndex;
// Shared by the element setters of tracks, keyframes and events. They accept an index from 0 up to
// and including the current count, so a list can grow by one entry at a time and never gets a
// hole.
constexpr char kAppendOnlyText[] =
    "You can only overwrite an existing entry or add a new one just following the existing entries";

// Unchecked cast: the caller must already know that the object is a track, either because the
// handler sits in a track table or because its kind was compared first.
CSequenceBaseTrack* Track(QZObjectBase* o) { return static_cast<CSequenceBaseTrack*>(o); }

// A built-in's integer argument from a setter's value.
int32_t IndexArg(int64_t index) {
  // The index is narrowed to 32 bits and then sent through a script number, so it is converted by
  // the same routine that reads the arguments of built-in functions. A double holds every 32-bit
  // integer exactly, so this detour loses nothing.
  RValue v{};
  RValue_SetReal(&v, static_cast<double>(static_cast<int32_t>(index)));
  return Arg_GetInt32(&v, 0);
}

// ===========================================================================
// Tracks
// ===========================================================================

void GetType(QZObjectBase* self, RValue* r, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  RValue_SetReal(r, Track(self)->type);
}

void GetName(QZObjectBase* self, RValue* r, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  SeqView_SetText(r, Track(self)->name);
}
void SetName(QZObjectBase* self, const RValue* v, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  // The name has to be stored before the parameter kind is derived, because the derivation reads
  // it from the track. This is also how the read-only subType property changes: renaming a track
  // is the way a script reaches it here.
  Track(self)->name = SeqView_TextOf(v);
  Track_DeriveParameterKind(Track(self));
  Track(self)->MarkChanged();
}

void GetSubType(QZObjectBase* self, RValue* r, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  RValue_SetReal(r, Track(self)->parameterKind);
}

void GetTraits(QZObjectBase* self, RValue* r, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  RValue_Free(r);
  RValue_FromInt32(r, Track(self)->traits);
}
void SetTraits(QZObjectBase* self, const RValue* v, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  Track(self)->traits = RValue_ToInt32(v);
}

// Whether `candidate` is `t` or one of its ancestors: such a track cannot go
// under `t`, the tree would loop.
bool IsSelfOrAncestor(CSequenceBaseTrack* t, const QZObjectBase* candidate) {
  // A parent can be a track or a sequence, so the kind is tested before each cast and the walk
  // ends at the first parent that is not a track. With A above B above C, asking whether A may go
  // under C visits C, B, then A and returns true, which refuses the move.
  for (QZObjectBase* p = t; p != nullptr && p->kind == kObjKindSequenceTrack; p = Track(p)->parent) {
    if (p == candidate) return true;
  }
  return false;
}

// Copies the sibling list into a vector, front to back. Callers get positions to index by, and a
// snapshot that stays valid while they relink the tracks themselves.
std::vector<CSequenceBaseTrack*> Children(const CSequenceBaseTrack* t) {
  std::vector<CSequenceBaseTrack*> out;
  for (CSequenceBaseTrack* c = t->firstChild; c != nullptr; c = c->next) out.push_back(c);
  return out;
}

void GetTracks(QZObjectBase* self, RValue* r, int64_t index) {
  // The list is rebuilt on each read, also for a single element, so the cost of a read grows with
  // the number of children. A script loop over tracks[i] walks the siblings again on every pass.
  const std::vector<CSequenceBaseTrack*> list = Children(Track(self));
  const int32_t count = static_cast<int32_t>(list.size());
  if (index == kNoIndex) {
    SequenceView_MakeObjectArray(r, count, reinterpret_cast<QZObjectBase* const*>(list.data()));
    return;
  }
  if (SeqView_RefuseRange(index, count)) return;
  RValue_SetObject(r, list[static_cast<size_t>(index)]);
}

void SetTracks(QZObjectBase* self, const RValue* v, int64_t index) {
  CSequenceBaseTrack* t = Track(self);
  if (index != kNoIndex) {
    auto* n = static_cast<CSequenceBaseTrack*>(SeqView_StructOfKind(v, kObjKindSequenceTrack));
    if (n == nullptr) {
      Error_Raise("Parameter passed to tracks property is not a track");
      return;
    }
    const int32_t i = IndexArg(index);
    const std::vector<CSequenceBaseTrack*> list = Children(t);
    // The index may equal the count, which appends. With three children, 0 to 2 replace a child, 3
    // adds a fourth and 4 raises the error.
    if (i < 0 || i > static_cast<int32_t>(list.size())) {
      Error_Raise("Array index %d passed to tracks property is invalid\n%s", i, kAppendOnlyText);
      return;
    }
    if (IsSelfOrAncestor(t, n)) {
      Error_Raise("Parameter passed to tracks property is not a track");
      return;
    }
    if (i == static_cast<int32_t>(list.size())) t->AddSubTrack(n, true);
    else Track_ReplaceInList(t, list[static_cast<size_t>(i)], n);
    t->MarkChanged();
    return;
  }
  const RefCountedArray* a = SeqView_ArrayOf(v);
  if (a == nullptr) return;
  if (a->length > 0 && a->items == nullptr) {
    Error_Raise("Invalid array passed to tracks property");
    return;
  }
  // All entries are collected and checked before the first child is removed. An entry that is no
  // track, or that is this track or one of its ancestors, therefore stops the write with the old
  // children still in place.
  std::vector<CSequenceBaseTrack*> entries;
  for (int32_t i = 0; i < a->length; ++i) {
    auto* e = static_cast<CSequenceBaseTrack*>(SeqView_StructOfKind(&a->items[i], kObjKindSequenceTrack));
    if (e == nullptr || IsSelfOrAncestor(t, e)) {
      Error_Raise("Entry %d in array passed to tracks property is not a track", i);
      return;
    }
    entries.push_back(e);
  }
  // The loop runs over the snapshot from Children, not over the live sibling links, because
  // removing a child changes the links that such a walk would follow.
  for (CSequenceBaseTrack* c : Children(t)) t->RemoveSubTrack(c);
  // Inserting at the front in reverse gives the array's order: for [A, B, C] the list becomes C,
  // then B C, then A B C. AddSubTrack first takes a track from its previous parent, so entries may
  // come from elsewhere in the tree. A track listed twice ends at its first position: [A, B, A]
  // gives A B.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) t->AddSubTrack(*it, false);
  t->MarkChanged();
}

// The script property is the opposite of the tag: visible and enabled read 1 when the invisible or
// disable tag is absent, so a track without tags is both visible and enabled.
template <int32_t Tag>
void GetTagState(QZObjectBase* self, RValue* r, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  RValue_SetReal(r, Track(self)->HasTag(Tag) ? 0 : 1);
}
template <int32_t Tag>
void SetTagState(QZObjectBase* self, const RValue* v, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  CSequenceBaseTrack* t = Track(self);
  const bool on = RValue_ToBool(v);
  // The wanted state equals the absence of the tag, so a match means there is nothing to do and
  // the track is not marked changed. Setting visible to true on an untagged track compares true
  // with true and returns; setting it to false compares false with true and goes on to add the
  // tag.
  if (on == !t->HasTag(Tag)) return;
  if (on) t->RemoveTag(Tag);
  else t->SetTag(std::make_unique<TrackTag>(Tag));
  t->MarkChanged();
}

void GetLinked(QZObjectBase* self, RValue* r, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  // Tests the looked-up target and not merely the presence of a link tag, so a tag whose track is
  // gone, or whose chain loops, reads as not linked.
  RValue_SetReal(r, Track(self)->GetLinkedTrack() != nullptr ? 1 : 0);
}
void GetLinkedTrack(QZObjectBase* self, RValue* r, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  SeqView_SetObjectOrMinusOne(r, Track(self)->GetLinkedTrack());
}

// Keyframe lists of a store (shared by the track property and the store's member).
void GetStoreKeyframes(CKeyFrameStore* store, RValue* r, int64_t index) {
  // Group and clip-mask tracks have no store, so reading their keyframes gives -1 instead of an
  // array. The test comes before the index is looked at, so an indexed read gives -1 as well.
  if (store == nullptr) {
    RValue_SetReal(r, -1);
    return;
  }
  const int32_t count = store->GetKeyframeCount();
  if (index == kNoIndex) {
    SequenceView_MakeObjectArray(r, count, reinterpret_cast<QZObjectBase* const*>(store->keyframes.data()));
    return;
  }
  if (SeqView_RefuseRange(index, count)) return;
  RValue_SetObject(r, store->keyframes[static_cast<size_t>(index)]);
}

void SetStoreKeyframesWhole(CKeyFrameStore* store, const RValue* v) {
  const RefCountedArray* a = SeqView_ArrayOf(v);
  if (a == nullptr) return;
  std::vector<Keyframe*> list;
  // Builds the complete list before the store is touched, so one bad entry leaves the old
  // keyframes in place. An array that claims entries but has no item storage fails on its first
  // entry. An empty array passes and hands the store an empty list, which is how a script clears
  // it.
  for (int32_t i = 0; i < a->length; ++i) {
    QZObjectBase* o = a->items != nullptr ? SeqView_StructOfKind(&a->items[i], kObjKindKeyframe) : nullptr;
    if (o == nullptr) {
      Error_Raise("Invalid value found in keyframe array passed to keyframes property");
      return;
    }
    list.push_back(static_cast<Keyframe*>(o));
  }
  store->SetKeyframes(std::move(list));
}

void GetTrackKeyframes(QZObjectBase* self, RValue* r, int64_t index) {
  // Reads go to the store at the end of the link chain, so a linked track shows the keyframes of
  // the track it is linked to and not its own.
  GetStoreKeyframes(Track(self)->GetLinkedKeyframeStore(), r, index);
}
void SetTrackKeyframes(QZObjectBase* self, const RValue* v, int64_t index) {
  // Writes follow the link chain just as reads do. Setting keyframes on a linked track changes the
  // store of the track it is linked to, and with it what every other track linked there shows.
  CKeyFrameStore* store = Track(self)->GetLinkedKeyframeStore();
  if (store == nullptr) {
    Error_Raise("Track data is corrupted");
    return;
  }
  if (index == kNoIndex) {
    SetStoreKeyframesWhole(store, v);
    return;
  }
  auto* k = static_cast<Keyframe*>(SeqView_StructOfKind(v, kObjKindKeyframe));
  if (k == nullptr) {
    Error_Raise("Parameter passed to keyframes property is not a keyframe");
    return;
  }
  const int32_t i = IndexArg(index);
  if (i < 0 || i > store->GetKeyframeCount()) {
    Error_Raise("Array index %d passed to keyframes property is invalid\n%s", i, kAppendOnlyText);
    return;
  }
  // The edit is made on a copy, and the whole list goes back through SetKeyframes instead of being
  // patched in place. The index is thus a position before sorting: with frames 0, 10 and 20,
  // writing a keyframe at frame 15 to index 0 leaves 10, 15, 20, and the new keyframe is read back
  // at index 1.
  std::vector<Keyframe*> list = store->keyframes;
  if (i == static_cast<int32_t>(list.size())) list.push_back(k);
  else list[static_cast<size_t>(i)] = k;
  // Stores stay sorted: every search over them depends on it.
  store->SetKeyframes(std::move(list));
}

void GetInterpolation(QZObjectBase* self, RValue* r, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  // The cast needs a CSequenceParameterTrack, which is why the interpolation row appears only in
  // the parameter-track table.
  RValue_SetReal(r, static_cast<CSequenceParameterTrack*>(self)->interpolation);
}
void SetInterpolation(QZObjectBase* self, const RValue* v, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  const int32_t n = RValue_ToInt32(v);
  // Values other than 0 and 1 are reported on the debug console and dropped, without raising a
  // script error; the old interpolation and the samples stay as they were.
  if (n != 0 && n != 1) {
    DebugConsole_Output("Trying to set interpolation property of track to out-of-bounds value %f\n", RValue_ToReal(v));
    return;
  }
  auto* t = static_cast<CSequenceParameterTrack*>(self);
  t->interpolation = n;
  // The sampled rows are tied to the store's changed stamp, and this write alters no keyframe in
  // the store. Putting the stamp back to its initial -1 is what marks the rows as out of date.
  t->sampledStamp = -1;  // the samples follow the interpolation
  t->MarkChanged();
}

// One template serves both the mask and the subject: the two parts are ordinary sub-tracks of the
// clip-mask track, told apart only by their type. They therefore also appear in the tracks
// property.
template <int32_t ChildType>
void GetClipPart(QZObjectBase* self, RValue* r, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  SeqView_SetObjectOrMinusOne(r, Track_FirstChildOfType(Track(self), ChildType));
}
template <int32_t ChildType>
void SetClipPart(QZObjectBase* self, const RValue* v, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  CSequenceBaseTrack* t = Track(self);
  auto* n = static_cast<CSequenceBaseTrack*>(SeqView_StructOfKind(v, kObjKindSequenceTrack));
  // Three things are refused with the same error: a value that is no track, a track of the wrong
  // type, and one that would close a loop in the tree. The type test matters because the getter
  // finds the part by type; a track of another type would be stored and then never found.
  if (n == nullptr || n->type != ChildType || IsSelfOrAncestor(t, n)) {
    Error_Raise("Attempting to set %s track to an invalid value", ChildType == kTrackClipMaskMask ? "mask" : "subject");
    return;
  }
  // An existing part is replaced where it stands, so its neighbours keep their order. Without one,
  // the new track goes to the front of the children.
  if (CSequenceBaseTrack* old = Track_FirstChildOfType(t, ChildType)) Track_ReplaceInList(t, old, n);
  else t->AddSubTrack(n, false);
  t->MarkChanged();
}

// The rows common to all track tables. A macro is used because each table must be one contiguous
// array, with the extra rows of its type following these. Rows with a null setter provide only a
// getter.
#define TRACK_ROWS                                                                                            \
  {"type", GetType, nullptr}, {"name", GetName, SetName}, {"subType", GetSubType, nullptr},                   \
      {"traits", GetTraits, SetTraits}, {"tracks", GetTracks, SetTracks},                                     \
      {"visible", GetTagState<kTagInvisible>, SetTagState<kTagInvisible>},                                    \
      {"enabled", GetTagState<kTagDisable>, SetTagState<kTagDisable>}, {"linked", GetLinked, nullptr},       \
      {"linkedTrack", GetLinkedTrack, nullptr}, {"keyframes", GetTrackKeyframes, SetTrackKeyframes}

const NativePropertyRow kTrackRows[] = {TRACK_ROWS};
const NativePropertyRow kParameterTrackRows[] = {TRACK_ROWS, {"interpolation", GetInterpolation, SetInterpolation}};
// Adds the two clip parts to the common rows. Track_ViewRows hands this table out for clip-mask
// tracks only; the mask and subject tracks themselves get the plain table.
const NativePropertyRow kClipMaskTrackRows[] = {
    TRACK_ROWS,
    {"mask", GetClipPart<kTrackClipMaskMask>, SetClipPart<kTrackClipMaskMask>},
    {"subject", GetClipPart<kTrackClipMaskSubject>, SetClipPart<kTrackClipMaskSubject>},
};
#undef TRACK_ROWS

// ===========================================================================
// Keyframe stores (the member of each store)
// ===========================================================================

void StoreGetKeyframes(QZObjectBase* self, RValue* r, int64_t index) {
  GetStoreKeyframes(static_cast<CKeyFrameStore*>(self), r, index);
}
void StoreSetKeyframes(QZObjectBase* self, const RValue* v, int64_t index) {
  // Unlike the track's property of the same name, the store's member accepts only a whole array.
  // To write a single keyframe, a script goes through the track.
  if (index != kNoIndex) {
    Error_Raise("Can't currently set an individual element of the keyframes property");
    return;
  }
  SetStoreKeyframesWhole(static_cast<CKeyFrameStore*>(self), v);
}

// ===========================================================================
// Keyframes
// ===========================================================================

Keyframe* Frame(QZObjectBase* o) { return static_cast<Keyframe*>(o); }

// The field is a template argument, so each table row gets a plain function pointer of the
// signature the table needs, with the field fixed at compile time.
template <float Keyframe::*Field>
void KeyframeGetFloat(QZObjectBase* self, RValue* r, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  RValue_SetReal(r, Frame(self)->*Field);
}
template <float Keyframe::*Field>
void KeyframeSetFloat(QZObjectBase* self, const RValue* v, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  Keyframe* k = Frame(self);
  k->*Field = static_cast<float>(RValue_ToReal(v));
  k->MarkChanged();
  // The store's searches need frame order.
  if (Field == &Keyframe::frame && k->owner != nullptr) k->owner->Resort();
}
template <bool Keyframe::*Field>
void KeyframeGetBool(QZObjectBase* self, RValue* r, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  RValue_SetReal(r, Frame(self)->*Field ? 1 : 0);
}
template <bool Keyframe::*Field>
void KeyframeSetBool(QZObjectBase* self, const RValue* v, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  Frame(self)->*Field = RValue_ToBool(v);
  Frame(self)->MarkChanged();
}

void KeyframeGetChannels(QZObjectBase* self, RValue* r, int64_t index) {
  Keyframe* k = Frame(self);
  if (index == kNoIndex) {
    // The map is ordered by channel number already.
    std::vector<QZObjectBase*> keys;
    // Empty channel entries are skipped, so the array can be shorter than the map and a position
    // in it is not a channel number.
    for (auto& [channel, key] : k->channels) {
      if (key != nullptr) keys.push_back(key);
    }
    // Keys sort by their own channel number, which a script may have changed.
    std::stable_sort(keys.begin(), keys.end(), [](QZObjectBase* a, QZObjectBase* b) {
      return static_cast<CTrackKeyBase*>(a)->channel < static_cast<CTrackKeyBase*>(b)->channel;
    });
    SequenceView_MakeObjectArray(r, static_cast<int32_t>(keys.size()), keys.data());
    return;
  }
  // Here the index is a channel number, looked up by the key of the map. With channels 0 and 5
  // present, channels[5] finds its key while channels[1] raises the error, although the whole
  // array has two elements.
  const int32_t channel = static_cast<int32_t>(index);
  auto it = k->channels.find(channel);
  if (it == k->channels.end() || it->second == nullptr) {
    Error_Raise("Channel with index %d not found in keyframe", channel);
    return;
  }
  RValue_SetObject(r, it->second);
}
void KeyframeSetChannels(QZObjectBase* self, const RValue* v, int64_t index) {
  Keyframe* k = Frame(self);
  if (index != kNoIndex) {
    auto* key = static_cast<CTrackKeyBase*>(SeqView_StructOfKind(v, kObjKindTrackKey));
    if (key == nullptr) {
      Error_Raise("Parameter passed to channels property is not a keyframe channel");
      return;
    }
    // The index is the channel to store under, not a position, so the append-only rule of the
    // other lists does not apply and channel numbers may have gaps.
    k->SetKey(IndexArg(index), key);
    return;
  }
  const RefCountedArray* a = SeqView_ArrayOf(v);
  if (a == nullptr) return;
  if (a->length > 0 && a->items == nullptr) {
    Error_Raise("Invalid array passed to channels property");
    return;
  }
  std::vector<CTrackKeyBase*> keys;
  for (int32_t i = 0; i < a->length; ++i) {
    auto* key = static_cast<CTrackKeyBase*>(SeqView_StructOfKind(&a->items[i], kObjKindTrackKey));
    if (key == nullptr) {
      Error_Raise("Entry %d in array passed to channels property is not an keyframe channel", i);
      return;
    }
    keys.push_back(key);
  }
  // Reached only once every entry has proved to be a key. Each one is then filed under its own
  // channel number, so array order does not decide the channel: keys with channels 2 and 0 land in
  // channels 2 and 0.
  k->channels.clear();
  for (CTrackKeyBase* key : keys) k->SetKey(key->channel, key);
  k->MarkChanged();
}

const NativePropertyRow kKeyframeRows[] = {
    {"frame", KeyframeGetFloat<&Keyframe::frame>, KeyframeSetFloat<&Keyframe::frame>},
    {"length", KeyframeGetFloat<&Keyframe::length>, KeyframeSetFloat<&Keyframe::length>},
    {"stretch", KeyframeGetBool<&Keyframe::stretch>, KeyframeSetBool<&Keyframe::stretch>},
    {"disabled", KeyframeGetBool<&Keyframe::disabled>, KeyframeSetBool<&Keyframe::disabled>},
    {"channels", KeyframeGetChannels, KeyframeSetChannels},
};

// ===========================================================================
// Keys
// ===========================================================================

void KeyGetChannel(QZObjectBase* self, RValue* r, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  RValue_SetReal(r, static_cast<CTrackKeyBase*>(self)->channel);
}
void KeySetChannel(QZObjectBase* self, const RValue* v, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  static_cast<CTrackKeyBase*>(self)->channel = RValue_ToInt32(v);
}

// K must be the class that declares the field, since the object is cast to it unchecked.
// TrackKey_ViewRows keeps this true by choosing the table from the key class, so a row placed in
// the wrong table would read another class's memory.
template <typename K, int32_t K::*Field>
void KeyGetInt(QZObjectBase* self, RValue* r, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  RValue_SetReal(r, static_cast<K*>(self)->*Field);
}
template <typename K, int32_t K::*Field>
void KeySetInt(QZObjectBase* self, const RValue* v, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  static_cast<K*>(self)->*Field = RValue_ToInt32(v);
  static_cast<K*>(self)->MarkChanged();
}
template <typename K, bool K::*Field>
void KeyGetBool(QZObjectBase* self, RValue* r, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  RValue_SetReal(r, static_cast<K*>(self)->*Field ? 1 : 0);
}
template <typename K, bool K::*Field>
void KeySetBool(QZObjectBase* self, const RValue* v, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  static_cast<K*>(self)->*Field = RValue_ToBool(v);
  static_cast<K*>(self)->MarkChanged();
}
template <typename K, std::optional<std::string> K::*Field>
void KeyGetText(QZObjectBase* self, RValue* r, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  SeqView_SetText(r, static_cast<K*>(self)->*Field);
}
template <typename K, std::optional<std::string> K::*Field>
void KeySetText(QZObjectBase* self, const RValue* v, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  static_cast<K*>(self)->*Field = SeqView_TextOf(v);
  static_cast<K*>(self)->MarkChanged();
}

// Resets the curve reference to its default state, whichever form it had.
void DropCurve(CCurveKey* key) { key->curveRef = KeyCurveRef{}; }

template <typename K>
void CurveKeyGetValue(QZObjectBase* self, RValue* r, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  RValue_SetReal(r, static_cast<K*>(self)->value);
}
template <typename K>
void CurveKeySetValue(QZObjectBase* self, const RValue* v, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  auto* key = static_cast<K*>(self);
  key->value = static_cast<float>(RValue_ToReal(v));
  // A plain value replaces the curve. Setting the curve does not touch the value, so a script that
  // wants both must write the value first and the curve last.
  DropCurve(key);
  key->MarkChanged();
}

void KeyGetCurve(QZObjectBase* self, RValue* r, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  SeqView_SetObjectOrMinusOne(r, static_cast<CCurveKey*>(self)->curveRef.Resolve());
}
void KeySetCurve(QZObjectBase* self, const RValue* v, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  auto* key = static_cast<CCurveKey*>(self);
  CAnimCurve* curve = nullptr;
  KeyCurveRef ref;
  if (auto* c = static_cast<CAnimCurve*>(SeqView_StructOfKind(v, kObjKindAnimCurve))) {
    curve = c;
    // An id of -1 marks a curve that cannot be found by id, so the key refers to the object
    // directly. Any other curve is stored by id only and found again through Resolve on reading.
    if (c->id == -1) {
      ref.embedded = 1;
      ref.curve = c;
    } else {
      ref.curveId = c->id;
    }
  } else {
    // Only a value that is no struct is tried as a curve id. A struct of another kind goes
    // straight to the error instead of being converted to a number.
    curve = SeqView_StructOf(v) == nullptr ? AnimCurveManager::Get(RValue_ToInt32(v)) : nullptr;
    if (curve == nullptr) {
      Error_Raise("Invalid curve passed to curve property of keyframe channel");
      return;
    }
    ref.curveId = curve->id;
  }
  key->curveRef = ref;
  // The collector is told that the key now refers to the curve. This must stay with the assignment
  // above: an embedded curve is held by a bare pointer, which the collector would not otherwise
  // learn of at this point.
  GC_WriteBarrier(key, curve);
  key->MarkChanged();
}

// Colour keys: alpha in bits 24-31, red 0-7, green 8-15, blue 16-23; the
// script's order is alpha, red, green, blue.
constexpr int kColourShift[4] = {24, 0, 8, 16};

void ColourKeyGet(QZObjectBase* self, RValue* r, int64_t index) {
  const uint32_t c = static_cast<CColorTrackKey*>(self)->colour;
  double parts[4];
  // Each byte is shifted down and scaled to 0 to 1. The colour word 0x80FF4000 gives alpha
  // 128/255, about 0.502, red 0, green 64/255, about 0.251, and blue 1.
  for (int i = 0; i < 4; ++i) parts[i] = static_cast<double>((c >> kColourShift[i]) & 0xFFu) / 255.0;
  if (index == kNoIndex) {
    Array_SetReals(r, 4, parts);
    return;
  }
  // The unsigned comparison also catches negative indices, which turn into very large numbers.
  if (static_cast<uint64_t>(index) > 3) {
    Error_Raise("trying to access index %d from an array with 4 elements", static_cast<int32_t>(index));
    return;
  }
  RValue_SetReal(r, parts[index]);
}
void ColourKeySet(QZObjectBase* self, const RValue* v, int64_t index) {
  auto* key = static_cast<CColorTrackKey*>(self);
  if (index != kNoIndex) {
    const auto i = static_cast<int32_t>(index);
    if (static_cast<uint32_t>(i) > 3) {
      Error_Raise("Specified array index %d out of range trying to set colour track key value", i);
      return;
    }
    uint32_t byte;
    // A script real is converted by the shared colour helper, as the entries of a whole array are.
    // Other kinds are read as an integer byte and clamped, so an integer 300 becomes 255. The copy
    // is there because the value is const here and the argument reader takes a pointer it may
    // write through.
    if ((v->kind & kKindWordMask) == kValueNumber) {
      byte = SeqView_ColourByte(v->real);
    } else {
      RValue copy = *v;
      byte = static_cast<uint32_t>(std::clamp(Arg_GetInt32(&copy, 0), 0, 255));
    }
    // Clears one byte and puts the new one in its place. For index 2, green, the shift is 8, so
    // bits 8 to 15 are replaced and the other three parts keep their values.
    key->colour = (key->colour & ~(0xFFu << kColourShift[i])) | (byte << kColourShift[i]);
    key->MarkChanged();
    return;
  }
  if (const RefCountedArray* a = SeqView_ArrayOf(v)) {
    // An array must hold exactly four parts, in the script's order alpha, red, green, blue. A
    // value that is no array is taken as a packed colour word instead.
    if (a->items == nullptr || a->length != 4) {
      Error_Raise("Invalid array passed to color property");
      return;
    }
    uint32_t c = 0;
    for (int i = 0; i < 4; ++i) c |= SeqView_ColourByte(RValue_ToReal(&a->items[i])) << kColourShift[i];
    key->colour = c;
  } else {
    key->colour = SeqView_ColourWord(v);
  }
  DropCurve(key);
  key->MarkChanged();
}

void EventsGet(QZObjectBase* self, RValue* r, int64_t index) {
  auto* key = static_cast<CMessageEventKey*>(self);
  const int32_t count = static_cast<int32_t>(key->events.size());
  if (index == kNoIndex) {
    RValue_Free(r);
    r->kind = kValueArray;
    r->arr = Array_Create();
    for (int32_t i = 0; i < count; ++i) {
      RValue* e = Array_GetElementForWriteInContext(r, i);
      if (e != nullptr) SeqView_SetText(e, key->events[static_cast<size_t>(i)]);
      // Fetching an element for writing opens a context that must be closed in the same pass. The
      // pop stands outside the null test so that the two stay balanced when no element comes back.
      GC_PopContexts(1);
    }
    return;
  }
  if (index < 0 || index >= count) {
    Error_Raise("Trying to access entry %d in an array with %d elements", static_cast<int32_t>(index), count);
    return;
  }
  SeqView_SetText(r, key->events[static_cast<size_t>(index)]);
}
void EventsSet(QZObjectBase* self, const RValue* v, int64_t index) {
  auto* key = static_cast<CMessageEventKey*>(self);
  if (index != kNoIndex) {
    if ((v->kind & kKindWordMask) != kValueString) {
      Error_Raise("Parameter passed to events property is not a string");
      return;
    }
    const int32_t i = IndexArg(index);
    const int32_t count = static_cast<int32_t>(key->events.size());
    if (i < 0 || i > count) {
      Error_Raise("Array index %d passed to events property is invalid\n%s", i, kAppendOnlyText);
      return;
    }
    // An index equal to the count first adds an empty entry, so the assignment below serves both
    // append and overwrite. With two events, index 2 adds a third and index 3 has already been
    // refused.
    if (i == count) key->events.emplace_back();
    key->events[static_cast<size_t>(i)] = std::string(RValue_GetStringOrEmpty(v));
    key->MarkChanged();
    return;
  }
  const RefCountedArray* a = SeqView_ArrayOf(v);
  if (a == nullptr) return;
  if (a->length > 0 && a->items == nullptr) {
    Error_Raise("Invalid array passed to events property");
    return;
  }
  // Gathered separately and moved into the key only when every entry is a string, so a mixed array
  // changes nothing. An empty array removes all events.
  std::vector<std::optional<std::string>> texts;
  for (int32_t i = 0; i < a->length; ++i) {
    if ((a->items[i].kind & kKindWordMask) != kValueString) {
      Error_Raise("Entry %d in array passed to events property is not a string", i);
      return;
    }
    texts.emplace_back(std::string(RValue_GetStringOrEmpty(&a->items[i])));
  }
  key->events = std::move(texts);
  key->MarkChanged();
}

void SequenceKeyGet(QZObjectBase* self, RValue* r, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  // The key holds only a sequence id, so the object is looked up on each read and the result
  // follows the sequence manager's current contents.
  SeqView_SetObjectOrMinusOne(r, SequenceManager::GetSequence(static_cast<CSequenceTrackKey*>(self)->sequenceId));
}
void SequenceKeySet(QZObjectBase* self, const RValue* v, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  auto* key = static_cast<CSequenceTrackKey*>(self);
  int32_t id;
  if (auto* s = static_cast<CSequence*>(SeqView_StructOfKind(v, kObjKindSequence))) {
    id = s->id;
  } else {
    // A struct that is no sequence becomes id -1 and must then pass the same lookup as a number
    // given by the script. A sequence struct skips the lookup, since its id is taken from the
    // object itself.
    id = SeqView_StructOf(v) == nullptr ? RValue_ToInt32(v) : -1;
    if (SequenceManager::GetSequence(id) == nullptr) {
      Error_Raise("Invalid sequence passed to sequence property of keyframe channel");
      return;
    }
  }
  key->sequenceId = id;
  key->MarkChanged();
}

void TextKeyGetWrapMode(QZObjectBase* self, RValue* r, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  // Reads any nonzero mode as 1, while the setter in the same row stores the integer as given, so
  // what is read back can differ from what was written.
  RValue_SetReal(r, static_cast<CTextTrackKey*>(self)->wrapMode != 0 ? 1 : 0);
}
template <bool Vertical>
void TextKeyGetAlign(QZObjectBase* self, RValue* r, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  // Both alignments share one word: horizontal in the low byte, vertical above it. For 0x0102 the
  // vertical value is 1 and the horizontal value is 2. The word is made unsigned so that the shift
  // brings in zeros.
  const auto word = static_cast<uint32_t>(static_cast<CTextTrackKey*>(self)->alignment);
  RValue_Free(r);
  RValue_FromInt32(r, static_cast<int32_t>(Vertical ? word >> 8 : word & 0xFFu));
}
template <bool Vertical>
void TextKeySetAlign(QZObjectBase* self, const RValue* v, int64_t index) {
  if (SeqView_RefuseIndex(index)) return;
  auto* key = static_cast<CTextTrackKey*>(self);
  const uint32_t byte = static_cast<uint32_t>(RValue_ToInt32(v)) & 0xFFu;
  const auto word = static_cast<uint32_t>(key->alignment);
  // Each half is replaced without disturbing the other: setting the vertical part of 0x0102 to 2
  // gives 0x0202. Only the low 8 bits of the script's value are kept, so 256 is stored as 0.
  key->alignment = static_cast<int32_t>(Vertical ? (word & 0xFFu) | (byte << 8) : (word & ~0xFFu) | byte);
  key->MarkChanged();
}

// Stands first in each key table, so all keys offer their channel number whatever their class.
constexpr NativePropertyRow kChannelRow = {"channel", KeyGetChannel, KeySetChannel};

// Keys of this class offer the channel and nothing else, which also makes this the fallback table
// for a key class without a case below.
const NativePropertyRow kMomentKeyRows[] = {kChannelRow};
const NativePropertyRow kAudioEffectKeyRows[] = {
    kChannelRow,
    {"value", CurveKeyGetValue<CAudioEffectTrackKey>, CurveKeySetValue<CAudioEffectTrackKey>},
    {"curve", KeyGetCurve, KeySetCurve},
};
const NativePropertyRow kAudioKeyRows[] = {
    kChannelRow,
    {"soundIndex", KeyGetInt<CAudioTrackKey, &CAudioTrackKey::soundIndex>,
     KeySetInt<CAudioTrackKey, &CAudioTrackKey::soundIndex>},
    {"emitterIndex", KeyGetInt<CAudioTrackKey, &CAudioTrackKey::emitterIndex>,
     KeySetInt<CAudioTrackKey, &CAudioTrackKey::emitterIndex>},
    {"playbackMode", KeyGetInt<CAudioTrackKey, &CAudioTrackKey::playbackMode>,
     KeySetInt<CAudioTrackKey, &CAudioTrackKey::playbackMode>},
};
const NativePropertyRow kBoolKeyRows[] = {
    kChannelRow,
    {"value", KeyGetBool<CBoolTrackKey, &CBoolTrackKey::value>, KeySetBool<CBoolTrackKey, &CBoolTrackKey::value>},
};
// Both spellings lead to the same two functions, so they read and write one field and cannot drift
// apart.
const NativePropertyRow kColourKeyRows[] = {
    kChannelRow,
    {"color", ColourKeyGet, ColourKeySet},
    {"colour", ColourKeyGet, ColourKeySet},
    {"curve", KeyGetCurve, KeySetCurve},
};
const NativePropertyRow kGraphicKeyRows[] = {
    kChannelRow,
    {"spriteIndex", KeyGetInt<CGraphicTrackKey, &CGraphicTrackKey::spriteIndex>,
     KeySetInt<CGraphicTrackKey, &CGraphicTrackKey::spriteIndex>},
};
const NativePropertyRow kInstanceKeyRows[] = {
    kChannelRow,
    {"objectIndex", KeyGetInt<CInstanceTrackKey, &CInstanceTrackKey::objectIndex>,
     KeySetInt<CInstanceTrackKey, &CInstanceTrackKey::objectIndex>},
};
const NativePropertyRow kMessageKeyRows[] = {kChannelRow, {"events", EventsGet, EventsSet}};
const NativePropertyRow kParticleKeyRows[] = {
    kChannelRow,
    {"particleSystemIndex", KeyGetInt<CParticleTrackKey, &CParticleTrackKey::particleSystemIndex>,
     KeySetInt<CParticleTrackKey, &CParticleTrackKey::particleSystemIndex>},
};
const NativePropertyRow kRealKeyRows[] = {
    kChannelRow,
    {"value", CurveKeyGetValue<CRealTrackKey>, CurveKeySetValue<CRealTrackKey>},
    {"curve", KeyGetCurve, KeySetCurve},
};
const NativePropertyRow kSequenceKeyRows[] = {kChannelRow, {"sequence", SequenceKeyGet, SequenceKeySet}};
const NativePropertyRow kSpriteFramesKeyRows[] = {
    kChannelRow,
    {"imageIndex", KeyGetInt<CSpriteFramesTrackKey, &CSpriteFramesTrackKey::imageIndex>,
     KeySetInt<CSpriteFramesTrackKey, &CSpriteFramesTrackKey::imageIndex>},
};
const NativePropertyRow kStringKeyRows[] = {
    kChannelRow,
    {"value", KeyGetText<CStringTrackKey, &CStringTrackKey::value>,
     KeySetText<CStringTrackKey, &CStringTrackKey::value>},
};
const NativePropertyRow kTextKeyRows[] = {
    kChannelRow,
    {"text", KeyGetText<CTextTrackKey, &CTextTrackKey::text>, KeySetText<CTextTrackKey, &CTextTrackKey::text>},
    {"wrap", KeyGetBool<CTextTrackKey, &CTextTrackKey::wrap>, KeySetBool<CTextTrackKey, &CTextTrackKey::wrap>},
    {"wrapMode", TextKeyGetWrapMode, KeySetInt<CTextTrackKey, &CTextTrackKey::wrapMode>},
    {"alignmentV", TextKeyGetAlign<true>, TextKeySetAlign<true>},
    {"alignmentH", TextKeyGetAlign<false>, TextKeySetAlign<false>},
    {"origin", KeyGetInt<CTextTrackKey, &CTextTrackKey::origin>, KeySetInt<CTextTrackKey, &CTextTrackKey::origin>},
    {"fontIndex", KeyGetInt<CTextTrackKey, &CTextTrackKey::fontIndex>,
     KeySetInt<CTextTrackKey, &CTextTrackKey::fontIndex>},
};

template <size_t N>
const NativePropertyRow* Rows(const NativePropertyRow (&rows)[N], int32_t* count) {
  *count = static_cast<int32_t>(N);
  // Returning the bare pointer relies on the tables being namespace-scope constants that live as
  // long as the program. The count comes from the array type, so adding a row to a table needs no
  // change elsewhere.
  return rows;
}

}  // namespace

// The types listed for the parameter table must be created as CSequenceParameterTrack, since its
// interpolation handlers cast to that class. Types without a case, unknown ones included, get the
// common rows.
const NativePropertyRow* Track_ViewRows(int32_t type, int32_t* count) {
  switch (type) {
    case kTrackReal:
    case kTrackColour:
    case kTrackAudioEffect:
      return Rows(kParameterTrackRows, count);
    case kTrackClipMask:
      return Rows(kClipMaskTrackRows, count);
    default:
      return Rows(kTrackRows, count);
  }
}

const NativePropertyRow* Keyframe_ViewRows(int32_t* count) { return Rows(kKeyframeRows, count); }

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new key class. The return after it covers values outside the enumeration, whose keys then show
// only their channel.
const NativePropertyRow* TrackKey_ViewRows(KeyClass keyClass, int32_t* count) {
  switch (keyClass) {
    case KeyClass::kAudioEffect: return Rows(kAudioEffectKeyRows, count);
    case KeyClass::kAudio: return Rows(kAudioKeyRows, count);
    case KeyClass::kBool: return Rows(kBoolKeyRows, count);
    case KeyClass::kColour: return Rows(kColourKeyRows, count);
    case KeyClass::kGraphic: return Rows(kGraphicKeyRows, count);
    case KeyClass::kInstance: return Rows(kInstanceKeyRows, count);
    case KeyClass::kMessageEvent: return Rows(kMessageKeyRows, count);
    case KeyClass::kMoment: return Rows(kMomentKeyRows, count);
    case KeyClass::kParticle: return Rows(kParticleKeyRows, count);
    case KeyClass::kReal: return Rows(kRealKeyRows, count);
    case KeyClass::kSequence: return Rows(kSequenceKeyRows, count);
    case KeyClass::kSpriteFrames: return Rows(kSpriteFramesKeyRows, count);
    case KeyClass::kString: return Rows(kStringKeyRows, count);
    case KeyClass::kText: return Rows(kTextKeyRows, count);
  }
  return Rows(kMomentKeyRows, count);
}

// Stores get no row table; an accessor object sits in the member slot named keyframes and routes
// reads and writes to the two store handlers. It is created with the store as its object, which is
// what those handlers cast back, so each store needs its own accessor.
void KeyFrameStore_AddKeyframesMember(CKeyFrameStore* store) {
  QZObjectBase* accessor = Property_Create(store, StoreGetKeyframes, StoreSetKeyframes);
  store->AddObjectAtSlot(Variable_SlotForName(kMemberScopeKind, "keyframes"), accessor);
}
