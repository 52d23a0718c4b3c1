// The "Sequence" script view (its eleven properties) and the resolvers that
// turn a script value into a sequence or a curve.
#include <cstring>

#include "core/arg_getters.h"
#include "core/array.h"
#include "core/error.h"
#include "core/gc.h"
#include "core/value_convert.h"
#include "corelib/builtin_values.h"
#include "sequences/anim_curve.h"
#include "sequences/sequence.h"
#include "sequences/sequence_view_support.h"

namespace {

// Script properties are rows of a name, a getter and a setter, and the view functions hand out
// tables of these rows with their length. A getter writes its result into an RValue. A setter
// checks the index and the incoming value first and touches the object only afterwards, so a
// refused write leaves the old state in place. List properties take kNoIndex for the whole array
// and any other index for one entry. Curve, channel and point setters also mark their object as
// changed, and the two resolvers at the end go from a script value back to a sequence or curve.
constexpr int64_t kNoIndex = kSeqViewNoIndex;
// Reference kinds of handle values.
constexpr int32_t kSequenceRefKind = 0x1000009;
constexpr int32_t kAnimCurveRefKind = 0x100000A;

// The cast is unchecked, so the rows built on it may only be attached to CSequence objects.
CSequence* Self(QZObjectBase* self) { return static_cast<CSequence*>(self); }

bool RefuseIndex(int64_t index) { return SeqView_RefuseIndex(index); }
QZObjectBase* StructOf(const RValue* v) { return SeqView_StructOf(v); }
const RefCountedArray* ArrayOf(const RValue* v) { return SeqView_ArrayOf(v); }

}  // namespace

// Setters of plain properties call this first and return at once on true, before they read the
// value or change a field. The getters of those properties ignore their index, so an indexed read
// gives the plain value.
bool SeqView_RefuseIndex(int64_t index) {
  if (index == kSeqViewNoIndex) return false;
  Error_Raise("trying to index a property which is not an array");
  return true;
}

// The kind is masked before the comparison, so bits outside kKindWordMask do not hide a struct.
// The result can also be null for a struct value whose object pointer is null, which is why
// callers test the pointer and not the kind.
QZObjectBase* SeqView_StructOf(const RValue* v) {
  return (v->kind & kKindWordMask) == kValueStruct ? v->obj : nullptr;
}

QZObjectBase* SeqView_StructOfKind(const RValue* v, int32_t kind) {
  QZObjectBase* o = SeqView_StructOf(v);
  return o != nullptr && o->kind == kind ? o : nullptr;
}

const RefCountedArray* SeqView_ArrayOf(const RValue* v) {
  return (v->kind & kKindWordMask) == kValueArray ? v->arr : nullptr;
}

void SeqView_SetText(RValue* out, const std::optional<std::string>& text) {
  RValue_SetString(out, text ? text->c_str() : "");
}

std::string SeqView_TextOf(const RValue* value) {
  if ((value->kind & kKindWordMask) == kValueString) return RValue_GetStringOrEmpty(value);
  return Value_Text(value);
}

void SeqView_SetObjectOrMinusOne(RValue* out, QZObjectBase* object) {
  if (object != nullptr) RValue_SetObject(out, object); else RValue_SetReal(out, -1);
}

uint32_t SeqView_ColourByte(double unit) {
  const double scaled = unit * 255.0;
  if (!(scaled > 0)) return 0;
  if (scaled >= 255) return 255;
  return static_cast<uint32_t>(scaled);
}

// The value goes through 64 bits because a colour such as 0xFF000000 (4278190080) does not fit in
// a signed 32-bit integer. The unsigned casts then keep the low 32 bits, so -1 becomes 0xFFFFFFFF.
uint32_t SeqView_ColourWord(const RValue* value) {
  return static_cast<uint32_t>(static_cast<uint64_t>(RValue_ToInt64(value)));
}

// The comparison is made on the full 64-bit index; only the message narrows it, since %d expects
// an int argument. With a count of 0 no index passes.
bool SeqView_RefuseRange(int64_t index, int32_t count) {
  if (index >= 0 && index < count) return false;
  Error_Raise("trying to access index %d from an array with %d elements", static_cast<int32_t>(index), count);
  return true;
}

// A new array value holding references to the objects, in order.
void SequenceView_MakeObjectArray(RValue* out, int32_t count, QZObjectBase* const* objects) {
  // The old content is released before the new kind and pointer are written, so the value passed
  // in must already be initialised. A count of 0 leaves an empty array and never reads the objects
  // pointer.
  RValue_Free(out);
  out->kind = kValueArray;
  out->arr = Array_Create();
  for (int32_t i = 0; i < count; ++i) {
    RValue* e = Array_GetElementForWriteInContext(out, i);
    if (e != nullptr) RValue_SetObject(e, objects[i]);
    // Each element fetch is paired with one pop, which also runs when the fetch gave null;
    // skipping it there would leave the context stack unbalanced.
    GC_PopContexts(1);
  }
}

namespace {

// ---- scalar properties ----

void GetName(QZObjectBase* self, RValue* r, int64_t) {
  if (Self(self)->name) RValue_SetString(r, Self(self)->name->c_str()); else RValue_SetString(r, "");
}
// The text is copied into a std::string of the sequence's own, so the name does not depend on the
// life of the script value. After any accepted write the optional is set, even if the text is
// empty.
void SetName(QZObjectBase* self, const RValue* v, int64_t index) {
  if (RefuseIndex(index)) return;
  Self(self)->name = std::string(RValue_GetStringOrEmpty(v));
}

// Max and Text are not used by the getter. They are there so that a row can give getter and setter
// the same argument list.
template <int32_t CSequence::*Field, int32_t Max, const char* Text>
void GetInt(QZObjectBase* self, RValue* r, int64_t) {
  RValue_SetReal(r, Self(self)->*Field);
}
// A value outside 0..Max is reported on the debug console and dropped, without raising a script
// error. With Max 2, for example, 2 is stored while 3 and -1 leave the field as it was. The
// message prints the value as a real, so it shows what the script passed before the integer
// conversion.
template <int32_t CSequence::*Field, int32_t Max, const char* Text>
void SetInt(QZObjectBase* self, const RValue* v, int64_t index) {
  if (RefuseIndex(index)) return;
  const int32_t n = RValue_ToInt32(v);
  if (n < 0 || n > Max) {
    DebugConsole_Output(Text, RValue_ToReal(v));
    return;
  }
  Self(self)->*Field = n;
}
// These texts are named arrays because a string literal cannot be a template argument. Each holds
// one %f, which must match the real that SetInt passes.
constexpr char kLoopModeText[] = "Trying to set loopmode property of sequence to out-of-bounds value %f\n";
constexpr char kSpeedTypeText[] = "Trying to set playbackSpeedType property of sequence to out-of-bounds value %f\n";

// The last two rules differ only for not-a-number: it fails f < 0 and passes through kNotNegative
// unchanged, while kPositiveElseZero tests !(f > 0) and turns it into 0.
enum class FloatRule { kAny, kNotNegative, kPositiveElseZero };
template <float CSequence::*Field, FloatRule Rule>
void GetFloat(QZObjectBase* self, RValue* r, int64_t) {
  RValue_SetReal(r, Self(self)->*Field);
}
// The value is narrowed to float before the rule is applied, so the test sees exactly what will be
// stored. Values below the limit are raised to 0 silently, without a message or an error.
template <float CSequence::*Field, FloatRule Rule>
void SetFloat(QZObjectBase* self, const RValue* v, int64_t index) {
  if (RefuseIndex(index)) return;
  float f = static_cast<float>(RValue_ToReal(v));
  if (Rule == FloatRule::kNotNegative && f < 0) f = 0;
  if (Rule == FloatRule::kPositiveElseZero && !(f > 0)) f = 0;
  Self(self)->*Field = f;
}

// ---- keyframe lists ----

template <CKeyFrameStore* CSequence::*Store, const char* Name>
void GetKeyframes(QZObjectBase* self, RValue* r, int64_t index) {
  // A sequence without this store reads as the number -1, with or without an index, so a script
  // cannot count on getting an array.
  CKeyFrameStore* store = Self(self)->*Store;
  if (store == nullptr) {
    RValue_SetReal(r, -1);
    return;
  }
  const int32_t count = store->GetKeyframeCount();
  if (index == kNoIndex) {
    // The cast reads the vector's keyframe pointers as base pointers, which holds only while
    // QZObjectBase sits at the very start of Keyframe. The array gets references to the same
    // keyframes, so editing one through the array edits the store's key.
    SequenceView_MakeObjectArray(r, count, reinterpret_cast<QZObjectBase* const*>(store->keyframes.data()));
    return;
  }
  if (index < 0 || index >= count) {
    Error_Raise("trying to access index %d from an array with %d elements", static_cast<int32_t>(index), count);
    return;
  }
  RValue_SetObject(r, store->keyframes[static_cast<size_t>(index)]);
}

template <CKeyFrameStore* CSequence::*Store, const char* Name>
void SetKeyframes(QZObjectBase* self, const RValue* v, int64_t index) {
  CKeyFrameStore* store = Self(self)->*Store;
  if (store == nullptr) {
    Error_Raise("Sequence data is corrupted");
    return;
  }
  if (index != kNoIndex) {
    QZObjectBase* o = StructOf(v);
    if (o == nullptr || o->kind != kObjKindKeyframe) {
      Error_Raise("Parameter passed to %s property is not a keyframe", Name);
      return;
    }
    const int32_t i = static_cast<int32_t>(index);
    // The index may equal the count, which appends. With three keyframes, 0 to 2 overwrite, 3 adds
    // a fourth and 4 raises the error.
    if (index < 0 || i > store->GetKeyframeCount()) {
      Error_Raise("Array index %d passed to %s property is invalid\nYou can only overwrite an existing entry or add a "
                  "new one just following the existing entries", i, Name);
      return;
    }
    // The edit is made on a copy and handed back through the store's own setter, so the list is
    // never changed behind its back. As the store is kept sorted, a keyframe written at one index
    // may later be read at another.
    std::vector<Keyframe*> list = store->keyframes;
    if (i == static_cast<int32_t>(list.size())) list.push_back(static_cast<Keyframe*>(o));
    else list[static_cast<size_t>(i)] = static_cast<Keyframe*>(o);
    // Stores stay sorted: every search over them depends on it.
    store->SetKeyframes(std::move(list));
    return;
  }
  const RefCountedArray* a = ArrayOf(v);
  if (a == nullptr || a->items == nullptr) return;
  // All entries are collected before the store is touched, so one wrong entry in the array refuses
  // the whole write and the old keyframes stay.
  std::vector<Keyframe*> list;
  for (int32_t i = 0; i < a->length; ++i) {
    QZObjectBase* o = StructOf(&a->items[i]);
    if (o == nullptr || o->kind != kObjKindKeyframe) {
      Error_Raise("Invalid value found in keyframe array passed to %s property", Name);
      return;
    }
    list.push_back(static_cast<Keyframe*>(o));
  }
  store->SetKeyframes(std::move(list));
}

constexpr char kMessageName[] = "messageEventKeyframes";
constexpr char kMomentName[] = "momentKeyframes";

// ---- tracks ----

std::vector<CSequenceBaseTrack*> TrackList(const CSequence* s) {
  std::vector<CSequenceBaseTrack*> out;
  for (CSequenceBaseTrack* t = s->firstTrack; t != nullptr; t = t->next) out.push_back(t);
  return out;
}

// The list is walked again on each read, so reading tracks one index at a time costs a full walk
// per entry.
void GetTracks(QZObjectBase* self, RValue* r, int64_t index) {
  const std::vector<CSequenceBaseTrack*> list = TrackList(Self(self));
  const int32_t count = static_cast<int32_t>(list.size());
  if (index == kNoIndex) {
    SequenceView_MakeObjectArray(r, count, reinterpret_cast<QZObjectBase* const*>(list.data()));
    return;
  }
  if (index < 0 || index >= count) {
    Error_Raise("trying to access index %d from an array with %d elements", static_cast<int32_t>(index), count);
    return;
  }
  RValue_SetObject(r, list[static_cast<size_t>(index)]);
}

// One entry is replaced in place or, when the index equals the number of tracks, added through
// AddTrack. A whole array replaces all tracks, and an empty one leaves the sequence with none. A
// value that is not an array is ignored without an error.
void SetTracks(QZObjectBase* self, const RValue* v, int64_t index) {
  CSequence* s = Self(self);
  if (index != kNoIndex) {
    QZObjectBase* o = StructOf(v);
    if (o == nullptr || o->kind != kObjKindSequenceTrack) {
      Error_Raise("Parameter passed to tracks property is not a track");
      return;
    }
    auto* n = static_cast<CSequenceBaseTrack*>(o);
    std::vector<CSequenceBaseTrack*> list = TrackList(s);
    const int32_t i = static_cast<int32_t>(index);
    if (index < 0 || i > static_cast<int32_t>(list.size())) {
      Error_Raise("Array index %d passed to tracks property is invalid\nYou can only overwrite an existing entry or "
                  "add a new one just following the existing entries", i);
      return;
    }
    if (i == static_cast<int32_t>(list.size())) {
      s->AddTrack(n, true);
      return;
    }
    Track_ReplaceInList(s, list[static_cast<size_t>(i)], n);
    return;
  }
  const RefCountedArray* a = ArrayOf(v);
  if (a == nullptr) return;
  if (a->length > 0 && a->items == nullptr) {
    Error_Raise("Invalid array passed to tracks property");
    return;
  }
  // The check of all entries has to finish before the removal below starts, because an error after
  // it would leave the sequence without its old tracks.
  std::vector<CSequenceBaseTrack*> entries;
  for (int32_t i = 0; i < a->length; ++i) {
    QZObjectBase* o = StructOf(&a->items[i]);
    if (o == nullptr || o->kind != kObjKindSequenceTrack) {
      Error_Raise("Entry %d in array passed to tracks property is not a track", i);
      return;
    }
    entries.push_back(static_cast<CSequenceBaseTrack*>(o));
  }
  // The old tracks leave the sequence whole: none keeps a parent or
  // neighbours pointing into the list they left.
  for (CSequenceBaseTrack* t : TrackList(s)) s->RemoveTrack(t);
  // The entries are added last to first with false, where the append above passes true. The
  // reverse walk and that flag belong together: changing one without the other would reverse the
  // order of the tracks.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) s->AddTrack(*it, false);
}

// Getter and setter of a row must name the same field and rule, as nothing else ties them
// together. The limits live here too: loopmode accepts 0 to 2 and playbackSpeedType 0 to 1.
const NativePropertyRow kSequenceRows[] = {
    {"name", GetName, SetName},
    {"loopmode", GetInt<&CSequence::playbackMode, 2, kLoopModeText>, SetInt<&CSequence::playbackMode, 2, kLoopModeText>},
    {"playbackSpeed", GetFloat<&CSequence::playbackSpeed, FloatRule::kAny>,
     SetFloat<&CSequence::playbackSpeed, FloatRule::kAny>},
    {"playbackSpeedType", GetInt<&CSequence::playbackSpeedType, 1, kSpeedTypeText>,
     SetInt<&CSequence::playbackSpeedType, 1, kSpeedTypeText>},
    {"length", GetFloat<&CSequence::length, FloatRule::kNotNegative>,
     SetFloat<&CSequence::length, FloatRule::kNotNegative>},
    {"xorigin", GetFloat<&CSequence::xorigin, FloatRule::kAny>, SetFloat<&CSequence::xorigin, FloatRule::kAny>},
    {"yorigin", GetFloat<&CSequence::yorigin, FloatRule::kAny>, SetFloat<&CSequence::yorigin, FloatRule::kAny>},
    {"volume", GetFloat<&CSequence::volume, FloatRule::kPositiveElseZero>,
     SetFloat<&CSequence::volume, FloatRule::kPositiveElseZero>},
    {"messageEventKeyframes", GetKeyframes<&CSequence::messageEvents, kMessageName>,
     SetKeyframes<&CSequence::messageEvents, kMessageName>},
    {"momentKeyframes", GetKeyframes<&CSequence::moments, kMomentName>, SetKeyframes<&CSequence::moments, kMomentName>},
    {"tracks", GetTracks, SetTracks},
};

}  // namespace

// The count is worked out from the table, so a new row needs no change here. The rows are static
// and stay owned by this module.
const NativePropertyRow* Sequence_ViewRows(int32_t* count) {
  *count = static_cast<int32_t>(sizeof kSequenceRows / sizeof kSequenceRows[0]);
  return kSequenceRows;
}

namespace {

// ---- curve views ----

CAnimCurve* Curve(QZObjectBase* o) { return static_cast<CAnimCurve*>(o); }
CAnimCurveChannel* Chan(QZObjectBase* o) { return static_cast<CAnimCurveChannel*>(o); }
CCurvePoint* Point(QZObjectBase* o) { return static_cast<CCurvePoint*>(o); }

void SetOptionalText(RValue* r, const std::optional<std::string>& text) {
  RValue_SetString(r, text ? text->c_str() : "");
}

void CurveGetName(QZObjectBase* self, RValue* r, int64_t) { SetOptionalText(r, Curve(self)->name); }
void CurveSetName(QZObjectBase* self, const RValue* v, int64_t index) {
  if (RefuseIndex(index)) return;
  Curve(self)->name = std::string(RValue_GetStringOrEmpty(v));
  Curve(self)->HasChangedSince(0);
  Curve(self)->MarkChanged();
}
void ChannelGetName(QZObjectBase* self, RValue* r, int64_t) { SetOptionalText(r, Chan(self)->name); }
// A name has no part in the channel's samples, so unlike the type and iterations setter this one
// marks the change but keeps the cache.
void ChannelSetName(QZObjectBase* self, const RValue* v, int64_t index) {
  if (RefuseIndex(index)) return;
  Chan(self)->name = std::string(RValue_GetStringOrEmpty(v));
  Chan(self)->MarkChanged();
}
template <int32_t CAnimCurveChannel::*Field>
void ChannelGetInt(QZObjectBase* self, RValue* r, int64_t) {
  RValue_SetReal(r, Chan(self)->*Field);
}
// The cached samples were computed with the old type or iteration count, so they are dropped along
// with the change mark. The number is stored as converted, without a range check.
template <int32_t CAnimCurveChannel::*Field>
void ChannelSetInt(QZObjectBase* self, const RValue* v, int64_t index) {
  if (RefuseIndex(index)) return;
  Chan(self)->*Field = RValue_ToInt32(v);
  Chan(self)->ClearSamples();
  Chan(self)->MarkChanged();
}
template <float CCurvePoint::*Field>
void PointGet(QZObjectBase* self, RValue* r, int64_t) {
  RValue_SetReal(r, Point(self)->*Field);
}
// A point holds no way to its channel here, so it can only mark itself; the channel's samples are
// not cleared from this side.
template <float CCurvePoint::*Field>
void PointSet(QZObjectBase* self, const RValue* v, int64_t index) {
  if (RefuseIndex(index)) return;
  Point(self)->*Field = static_cast<float>(RValue_ToReal(v));
  Point(self)->MarkChanged();
}

// Reads a list property: the whole list as an array, or one entry.
template <typename T>
void GetList(RValue* r, const std::vector<T*>& list, int64_t index) {
  const int32_t count = static_cast<int32_t>(list.size());
  if (index == kNoIndex) {
    SequenceView_MakeObjectArray(r, count, reinterpret_cast<QZObjectBase* const*>(list.data()));
    return;
  }
  if (index < 0 || index >= count) {
    Error_Raise("Trying to access entry %d in an array with %d elements", static_cast<int32_t>(index), count);
    return;
  }
  RValue_SetObject(r, list[static_cast<size_t>(index)]);
}

// Writes a list property; false when refused (nothing changed).
template <typename T>
bool SetList(QZObjectBase* owner, std::vector<T*>& list, const RValue* v, int64_t index, int32_t kind,
             const char* property, const char* entryText, const char* parameterText) {
  if (index != kNoIndex) {
    QZObjectBase* o = StructOf(v);
    if (o == nullptr || o->kind != kind) {
      Error_Raise("Parameter passed to %s property is not %s", property, parameterText);
      return false;
    }
    const int32_t i = static_cast<int32_t>(index);
    if (index < 0 || i > static_cast<int32_t>(list.size())) {
      Error_Raise("Array index %d passed to %s property is invalid\nYou can only overwrite an existing entry or add "
                  "a new one just following the existing entries", i, property);
      return false;
    }
    if (i == static_cast<int32_t>(list.size())) list.push_back(static_cast<T*>(o));
    else list[static_cast<size_t>(i)] = static_cast<T*>(o);
    // The owner now refers to an object the collector may not have seen from it, so the barrier
    // must follow each stored pointer. The whole-array path below does the same for every entry.
    GC_WriteBarrier(owner, o);
    return true;
  }
  const RefCountedArray* a = ArrayOf(v);
  if (a == nullptr) return false;
  if (a->length > 0 && a->items == nullptr) {
    Error_Raise("Invalid array passed to %s property", property);
    return false;
  }
  std::vector<T*> entries;
  for (int32_t i = 0; i < a->length; ++i) {
    QZObjectBase* o = StructOf(&a->items[i]);
    if (o == nullptr || o->kind != kind) {
      Error_Raise("Entry %d in array passed to %s property is not %s", i, property, entryText);
      return false;
    }
    entries.push_back(static_cast<T*>(o));
  }
  // Only reached when every entry had the right kind; up to here the owner's list is untouched.
  list = std::move(entries);
  for (T* t : list) GC_WriteBarrier(owner, t);
  return true;
}

void CurveGetChannels(QZObjectBase* self, RValue* r, int64_t index) { GetList(r, Curve(self)->channels, index); }
void CurveSetChannels(QZObjectBase* self, const RValue* v, int64_t index) {
  if (SetList(self, Curve(self)->channels, v, index, kObjKindAnimCurveChannel, "channels",
              "an animation curve channel", "an animation curve channel")) {
    Curve(self)->HasChangedSince(0);
    Curve(self)->MarkChanged();
  }
}
void ChannelGetPoints(QZObjectBase* self, RValue* r, int64_t index) { GetList(r, Chan(self)->points, index); }
void ChannelSetPoints(QZObjectBase* self, const RValue* v, int64_t index) {
  // Any accepted write drops the cache: a stored point may be older than the
  // channel's stamp and would otherwise never show.
  if (SetList(self, Chan(self)->points, v, index, kObjKindCurvePoint, "points", "a point", "a point")) {
    Chan(self)->ClearSamples();
    Chan(self)->MarkChanged();
  }
}

// The lengths of these three tables are written out by hand in AnimCurve_ViewRows, so adding or
// removing a row means changing the number there as well.
const NativePropertyRow kCurveRows[] = {
    {"name", CurveGetName, CurveSetName},
    {"channels", CurveGetChannels, CurveSetChannels},
};
const NativePropertyRow kChannelRows[] = {
    {"name", ChannelGetName, ChannelSetName},
    {"type", ChannelGetInt<&CAnimCurveChannel::type>, ChannelSetInt<&CAnimCurveChannel::type>},
    {"iterations", ChannelGetInt<&CAnimCurveChannel::iterations>, ChannelSetInt<&CAnimCurveChannel::iterations>},
    {"points", ChannelGetPoints, ChannelSetPoints},
};
const NativePropertyRow kPointRows[] = {
    {"posx", PointGet<&CCurvePoint::posx>, PointSet<&CCurvePoint::posx>},
    {"value", PointGet<&CCurvePoint::value>, PointSet<&CCurvePoint::value>},
};

}  // namespace

// 0 selects the curve rows and 1 the channel rows; any other number gives the point rows.
const NativePropertyRow* AnimCurve_ViewRows(int32_t which, int32_t* count) {
  switch (which) {
    case 0: *count = 2; return kCurveRows;
    case 1: *count = 4; return kChannelRows;
    default: *count = 2; return kPointRows;
  }
}

// Accepts a sequence struct, a name or a reference. A struct of another kind gives null without
// falling through to the reference lookup, and the name lookup hands its index straight to
// GetSequence.
CSequence* Sequence_FromValue(RValue* value) {
  if ((value->kind & kKindWordMask) == kValueStruct) {
    QZObjectBase* o = value->obj;
    return o != nullptr && o->kind == kObjKindSequence ? static_cast<CSequence*>(o) : nullptr;
  }
  if ((value->kind & kKindWordMask) == kValueString) {
    return SequenceManager::GetSequence(SequenceManager::FindSequenceByName(RValue_GetStringOrEmpty(value)));
  }
  const int32_t index = Arg_GetRefIndex(value, 0, kSequenceRefKind, SequenceManager::Capacity(),
                                        static_cast<void* const*>(nullptr), false, false);
  return SequenceManager::GetSequence(index);
}

// Unlike Sequence_FromValue this has no lookup by name, so a string goes to Arg_GetRefIndex like
// any other value that is not a struct.
CAnimCurve* AnimCurve_FromValue(RValue* value) {
  if ((value->kind & kKindWordMask) == kValueStruct) {
    QZObjectBase* o = value->obj;
    return o != nullptr && o->kind == kObjKindAnimCurve ? static_cast<CAnimCurve*>(o) : nullptr;
  }
  const int32_t index = Arg_GetRefIndex(value, 0, kAnimCurveRefKind, AnimCurveManager::Capacity(),
                                        static_cast<void* const*>(nullptr), false, false);
  return AnimCurveManager::Get(index);
}
