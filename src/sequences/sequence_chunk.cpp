// Reading ACRV, SEQN, keyframe sections and embedded curves; preparing the
// sequences once code is loaded.
#include "sequences/sequence_chunk.h"

#include <cstring>

#include "core/error.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/method.h"
#include "sequences/anim_curve.h"
#include "sequences/sequence.h"
#include "sequences/track_factory.h"

namespace {

// Sizes of the fixed parts of records: a count that could not fit even that
// many of them in what is left is damage, found before anything is allocated.
constexpr uint64_t kChannelHeaderBytes = 16;
// Six four-byte floats, read in ReadChannels as position, value and the two handle pairs: 6 x 4 =
// 24.
constexpr uint64_t kPointBytes = 24;
// Five words shared by the event lanes and the track sections: frame, length, stretch, disabled
// and the channel count.
constexpr uint64_t kKeyframeHeaderBytes = 20;
// A channel number and a text count; the texts themselves are checked separately.
constexpr uint64_t kMessageChannelBytes = 8;
constexpr uint64_t kEventFunctionBytes = 8;

// A frame this close below the sequence's end is the end (authoring rounding).
constexpr float kFrameSnap = 0.0002f;

// A null text gives no value, while an empty one gives an engaged empty string. The characters are
// copied, so the result does not depend on the image staying loaded.
std::optional<std::string> CopyText(const char* text) {
  return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

// Padding is counted from the start of the image, not from the chunk or the memory address. At
// offset 10 the pad is (4 - 2) & 3 = 2; at offset 12 the outer mask turns 4 into 0, so an aligned
// cursor stays put.
void AlignToImage(ByteReader& r) {
  const uint64_t at = static_cast<uint64_t>(r.Here() - r.Image());
  const uint64_t pad = (4 - (at & 3)) & 3;
  r.Skip(pad);
}

// Shared by table curves and embedded ones. On a failed read the curve may already hold channels
// cut short, because a channel is added even when its points ran out. A caller must therefore
// discard the curve when this returns false.
bool ReadChannels(CAnimCurve* curve, ByteReader& r) {
  const uint32_t channels = r.Count(kChannelHeaderBytes);
  for (uint32_t c = 0; c < channels && r.Ok(); ++c) {
    CAnimCurveChannel* channel = new CAnimCurveChannel();
    channel->name = CopyText(r.Text());
    channel->type = r.S32();
    channel->iterations = r.S32();
    const uint32_t points = r.Count(kPointBytes);
    for (uint32_t p = 0; p < points && r.Ok(); ++p) {
      CCurvePoint* point = new CCurvePoint();
      point->posx = r.F32();
      point->value = r.F32();
      point->inX = r.F32();
      point->inY = r.F32();
      point->outX = r.F32();
      point->outY = r.F32();
      point->MarkChanged();
      channel->points.push_back(point);
      // The barrier follows each new reference from one collected object to another, here from
      // channel to point.
      GC_WriteBarrier(channel, point);
    }
    channel->MarkChanged();
    curve->AddChannel(channel);
  }
  curve->MarkChanged();
  return r.Ok();
}

// Reads the key record of one channel (after its channel number).
bool ReadKey(CTrackKeyBase* key, ByteReader& r) {
  // The layout of the record follows the class of the key, so the key must have been created with
  // the class its track's section uses. Reading with another class would shift the cursor for
  // whatever comes after it.
  switch (key->keyClass) {
    case KeyClass::kGraphic: static_cast<CGraphicTrackKey*>(key)->spriteIndex = r.S32(); break;
    case KeyClass::kAudio: {
      auto* k = static_cast<CAudioTrackKey*>(key);
      k->soundIndex = r.S32();
      k->emitterIndex = r.S32();
      k->playbackMode = r.S32();
      break;
    }
    case KeyClass::kReal:
    case KeyClass::kAudioEffect:
    case KeyClass::kColour: {
      auto* k = static_cast<CCurveKey*>(key);
      // The three curve classes share one layout: a value word, the embedded flag, then the curve
      // id. Only the meaning of the first word differs.
      if (key->keyClass == KeyClass::kColour) {
        static_cast<CColorTrackKey*>(key)->colour = r.U32();
      } else if (key->keyClass == KeyClass::kReal) {
        static_cast<CRealTrackKey*>(key)->value = r.F32();
      } else {
        static_cast<CAudioEffectTrackKey*>(key)->value = r.F32();
      }
      k->curveRef.embedded = r.S32();
      k->curveRef.curveId = r.S32();
      // A nonzero flag means a whole curve record follows at the cursor, so it has to be consumed
      // here. The curve is read unregistered and takes no table slot. If it is damaged the reader
      // has failed too, and the final check rejects the key.
      if (r.Ok() && k->curveRef.embedded != 0) {
        k->curveRef.curve = AnimCurve_ReadRecord(r, false);
        GC_WriteBarrier(key, k->curveRef.curve);
      }
      break;
    }
    // Only the low byte decides: a word of 0x100 reads as false.
    case KeyClass::kBool: static_cast<CBoolTrackKey*>(key)->value = (r.U32() & 0xFF) != 0; break;
    case KeyClass::kString: static_cast<CStringTrackKey*>(key)->value = CopyText(r.Text()); break;
    case KeyClass::kSequence: static_cast<CSequenceTrackKey*>(key)->sequenceId = r.S32(); break;
    case KeyClass::kSpriteFrames: static_cast<CSpriteFramesTrackKey*>(key)->imageIndex = r.S32(); break;
    case KeyClass::kInstance: static_cast<CInstanceTrackKey*>(key)->objectIndex = r.S32(); break;
    case KeyClass::kParticle: static_cast<CParticleTrackKey*>(key)->particleSystemIndex = r.S32(); break;
    case KeyClass::kText: {
      auto* k = static_cast<CTextTrackKey*>(key);
      k->text = CopyText(r.Text());
      k->wrap = r.S32() == 1;
      k->alignment = r.S32();
      k->fontIndex = r.S32();
      k->wrapMode = r.S32();
      k->origin = r.S32();
      break;
    }
    case KeyClass::kMessageEvent:
    case KeyClass::kMoment:
      return false;  // the event lanes have their own records
  }
  return r.Ok();
}

// Frame snapped to the end when it lies just below it.
float SnapFrame(float frame, float length) {
  // With a length of 60, a frame of 59.9999 becomes 60, while 59.99 is kept. Frames at or beyond
  // the length are left as they are.
  return (length > frame && frame > length - kFrameSnap) ? length : frame;
}

// Reads the message lane or the moment lane, which share keyframe headers and differ in what a
// channel holds: a list of texts or a single name. The sequence's length must be set already,
// since frames are snapped against it.
bool ReadEventLane(CSequence* s, CKeyFrameStore* store, bool moments, ByteReader& r) {
  const uint32_t count = r.Count(kKeyframeHeaderBytes);
  for (uint32_t i = 0; i < count && r.Ok(); ++i) {
    const float frame = SnapFrame(r.F32(), s->length);
    r.F32();  // event keyframes are instants whatever the record says
    const bool stretch = r.S32() != 0;
    const bool disabled = r.S32() != 0;
    const uint32_t channels = r.Count(kMessageChannelBytes);
    KeyChannelMap map;
    for (uint32_t c = 0; c < channels && r.Ok(); ++c) {
      const int32_t channel = r.S32();
      const int32_t n = r.S32();
      if (moments) {
        auto* key = new CMomentEventKey();
        // For a moment the count serves only as a flag: any positive value is followed by one
        // name, and zero or less leaves the key unnamed.
        if (n > 0) key->eventName = CopyText(r.Text());
        map[channel] = key;
      } else {
        auto* key = new CMessageEventKey();
        // Each text takes at least four bytes, so 40 bytes left allow no more than 10. The test
        // comes before the loop so that a damaged count cannot grow the list.
        if (n > 0 && static_cast<uint64_t>(n) > r.Left() / 4) r.Fail();
        for (int32_t m = 0; m < n && r.Ok(); ++m) key->events.push_back(CopyText(r.Text()));
        map[channel] = key;
      }
    }
    // A keyframe whose channels were cut short is dropped instead of being stored half read.
    if (r.Ok()) store->AddKeyframe(frame, 0, stretch, disabled, std::move(map));
  }
  return r.Ok();
}

void LogDamaged(const char* what, int32_t slot) {
  DebugConsole_Output("%s %d is damaged in the data file and was not loaded\n", what, slot);
}

}  // namespace

// -------------------------------------------------------------------- curves

CAnimCurve* AnimCurve_ReadRecord(ByteReader& r, bool registered) {
  CAnimCurve* curve = new CAnimCurve();
  // Registration comes before the channels are read, so a failed read has to go through
  // AnimCurveManager::Destroy and not just drop the pointer.
  if (registered) AnimCurveManager::Register(curve);
  r.U32();  // not interpreted
  if (!ReadChannels(curve, r)) {
    AnimCurveManager::Destroy(curve);
    return nullptr;
  }
  return curve;
}

// The index of an offset is the curve's slot, and a zero offset is an empty slot. False is
// returned only when the header cannot be read; one damaged record costs its own slot and the rest
// still load.
bool AnimCurve_LoadChunk(const ChunkView& chunk) {
  ByteReader r = chunk.Reader();
  r.U32();  // not interpreted
  const uint32_t count = r.Count(4);
  if (!r.Ok()) return false;
  AnimCurveManager::Reset(static_cast<int32_t>(count));
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t offset = r.U32();
    if (offset == 0) continue;
    // Offsets count from the start of the image, so they are held against the image size and not
    // the chunk's.
    if (offset >= chunk.imageSize) {
      LogDamaged("Animation curve", static_cast<int32_t>(i));
      continue;
    }
    // The record gets a reader of its own: its failure leaves the reader of the offset table able
    // to go on to the next slot.
    ByteReader rec = r.At(offset);
    CAnimCurve* curve = new CAnimCurve();
    curve->name = CopyText(rec.Text());
    rec.U32();  // not interpreted
    if (!rec.Ok() || !ReadChannels(curve, rec)) {
      LogDamaged("Animation curve", static_cast<int32_t>(i));
      continue;
    }
    curve->asset = true;
    AnimCurveManager::Place(static_cast<int32_t>(i), curve);
  }
  return true;
}

// ------------------------------------------------------- keyframe sections

bool Sequence_ReadKeyframeSection(CSequenceBaseTrack* track, ByteReader& r, const std::vector<int32_t>* curveIds) {
  KeyClass keyClass;
  // This must come before the alignment: a track without a section leaves the cursor exactly where
  // it was.
  if (!TrackType_KeyClass(track->type, &keyClass)) return true;  // no section
  AlignToImage(r);
  CKeyFrameStore* store = track->GetLinkedKeyframeStore();
  if (store == nullptr) return false;
  const bool parameter = track->type == kTrackReal || track->type == kTrackColour || track->type == kTrackAudioEffect;
  // Only parameter tracks carry this word ahead of the keyframe count.
  if (parameter) static_cast<CSequenceParameterTrack*>(track)->interpolation = r.S32();
  const int32_t count = r.S32();
  if (count < 1) return r.Ok();
  if (static_cast<uint64_t>(count) > r.Left() / kKeyframeHeaderBytes) {
    r.Fail();
    return false;
  }
  // A key record is at least its channel number and one word.
  constexpr uint64_t kMinKeyBytes = 8;
  for (int32_t i = 0; i < count && r.Ok(); ++i) {
    const float frame = r.F32();
    const float length = r.F32();
    const bool stretch = r.U32() != 0;
    const bool disabled = r.U32() != 0;
    const int32_t channels = r.S32();
    // A negative count is let through and yields a keyframe without keys, as the loop below does
    // not run.
    if (channels > 0 && static_cast<uint64_t>(channels) > r.Left() / kMinKeyBytes) r.Fail();
    KeyChannelMap map;
    for (int32_t c = 0; c < channels && r.Ok(); ++c) {
      const int32_t channel = r.S32();
      CTrackKeyBase* key = TrackKey_New(store->keyClass);
      if (!ReadKey(key, r)) break;
      if (curveIds != nullptr && store->keyClass == KeyClass::kReal) {
        KeyCurveRef& ref = static_cast<CCurveKey*>(key)->curveRef;
        // With curveIds {5, -1, 7}, number 0 becomes 5 and 2 becomes 7, while 1 and 3 stay as
        // read.
        if (ref.curveId >= 0 && static_cast<size_t>(ref.curveId) < curveIds->size() &&
            (*curveIds)[static_cast<size_t>(ref.curveId)] >= 0) {
          ref.curveId = (*curveIds)[static_cast<size_t>(ref.curveId)];
        }
      }
      map[channel] = key;
    }
    if (r.Ok()) store->AddKeyframe(frame, length, stretch, disabled, std::move(map));
  }
  return r.Ok();
}

// ----------------------------------------------------------------- sequences

bool Sequence_LoadFromData(CSequence* s, ByteReader& r) {
  if (s == nullptr) return false;
  s->name = CopyText(r.Text());
  s->playbackMode = r.S32();
  s->playbackSpeed = r.F32();
  s->playbackSpeedType = r.S32();
  // The length has to be known before either event lane is read, because their frames are snapped
  // to it.
  s->length = r.F32();
  s->xorigin = static_cast<float>(r.S32());
  s->yorigin = static_cast<float>(r.S32());
  s->volume = r.F32();
  s->width = r.F32();
  s->height = r.F32();
  if (!ReadEventLane(s, s->messageEvents, false, r)) return false;
  const int32_t tracks = r.S32();
  if (!r.Ok()) return false;
  // A track header alone is eight words.
  constexpr uint64_t kTrackHeaderBytes = 32;
  if (tracks < 0 || static_cast<uint64_t>(tracks) > r.Left() / kTrackHeaderBytes) {
    r.Fail();
    return false;
  }
  for (int32_t i = 0; i < tracks; ++i) {
    CSequenceBaseTrack* track = Track_CreateFromData(r);
    if (track == nullptr) {
      // The reader is failed by hand so that callers, which log only when it is no longer good,
      // report the sequence as damaged.
      r.Fail();
      return false;
    }
    s->AddTrack(track, false);
  }
  const uint32_t functions = r.Count(kEventFunctionBytes);
  s->eventFunctionCount = 0;
  for (uint32_t i = 0; i < functions && r.Ok(); ++i) {
    const int32_t event = r.S32();
    const char* name = r.Text();
    if (name == nullptr || *name == '\0') continue;
    // Counts the named entries, including those with event -1 or an unknown function, so it can
    // exceed the size of eventFunctions.
    ++s->eventFunctionCount;
    int32_t id = -1;
    // Only the function's index is kept here; Sequence_PrepareAll turns it into a method. A later
    // entry for the same event replaces the earlier one.
    if (event != -1 && Function_Find(name, &id)) s->eventFunctions[event] = id;
  }
  if (!ReadEventLane(s, s->moments, true, r)) return false;
  return r.Ok();
}

bool Sequence_LoadChunk(const ChunkView& chunk) {
  ByteReader r = chunk.Reader();
  r.U32();  // not interpreted
  const uint32_t count = r.Count(4);
  if (!r.Ok()) return false;
  SequenceManager::Reset(static_cast<int32_t>(count));
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t offset = r.U32();
    if (offset == 0) continue;
    if (offset >= chunk.imageSize) {
      LogDamaged("Sequence", static_cast<int32_t>(i));
      continue;
    }
    ByteReader rec = r.At(offset);
    CSequence* s = new CSequence();
    if (!rec.Ok() || !Sequence_LoadFromData(s, rec)) {
      if (!rec.Ok()) LogDamaged("Sequence", static_cast<int32_t>(i));
      continue;
    }
    s->asset = true;
    SequenceManager::Place(static_cast<int32_t>(i), s);
  }
  SequenceManager::SetFileCount(static_cast<int32_t>(count));
  return true;
}

// The reader spans the whole image because the offset counts from its start. The sequence is
// returned without being placed in the sequence table.
CSequence* Sequence_LoadEmbedded(const uint8_t* image, uint32_t imageSize, uint32_t offset) {
  ByteReader whole(image, imageSize);
  ByteReader rec = whole.At(offset);
  CSequence* s = new CSequence();
  if (!rec.Ok() || !Sequence_LoadFromData(s, rec)) {
    if (!rec.Ok()) DebugConsole_Output("A sprite's sequence is damaged in the data file and was not loaded\n");
    return nullptr;
  }
  s->asset = true;
  return s;
}

// --------------------------------------------------------------- preparation

namespace {
// An unbound method value of a function, as the `method` built-in makes one
// with no self.
bool MakeMethod(int32_t functionId, RValue* out) {
  Method_FromFunctionIndex(out, functionId);
  return (out->kind & kKindWordMask) == kValueStruct && out->obj != nullptr && out->obj->kind == kObjKindMethod;
}
}  // namespace

// Turns the indices and names gathered while loading into method values on the sequences in the
// table. Names that match no function are passed over, and the result is true regardless.
bool Sequence_PrepareAll() {
  for (int32_t i = 0; i < SequenceManager::Capacity(); ++i) {
    CSequence* s = SequenceManager::GetSequence(i);
    if (s == nullptr) continue;
    for (auto [event, function] : s->eventFunctions) {
      // The event number indexes kSequenceEventMembers, so anything outside 0 to 6 is skipped
      // before the lookup.
      if (event < 0 || event > 6) continue;
      RValue method{};
      if (MakeMethod(function, &method)) s->AddRValue(kSequenceEventMembers[event], &method);
      RValue_Free(&method);
    }
    for (Keyframe* k : s->moments->keyframes) {
      if (k->channels.empty()) continue;
      // Only the key of the keyframe's first channel is bound. The cast holds because
      // ReadEventLane fills the moment lane with moment keys alone.
      auto* key = static_cast<CMomentEventKey*>(k->channels.begin()->second);
      if (key == nullptr) continue;
      int32_t id = -1;
      if (key->eventName && Function_Find(key->eventName->c_str(), &id)) {
        RValue method{};
        if (MakeMethod(id, &method)) {
          key->AddRValue("event", &method);
          GC_WriteBarrier(key, method.obj);
        }
        RValue_Free(&method);
      }
      // The name is dropped whether or not a function was found, so a further call has nothing
      // left to look up for this key.
      key->eventName.reset();
    }
  }
  return true;
}
