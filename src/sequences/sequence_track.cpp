// Track classes, tags, the track table and the track lists.
#include "sequences/sequence_track.h"

#include <strings.h>

#include <cstring>
#include <unordered_map>

#include "core/error.h"
#include "core/gc.h"
#include "sequences/anim_curve.h"
#include "sequences/sequence.h"
#include "sequences/sequence_track_view.h"

namespace {

// The track constructor alone advances this counter, and an id is not handed out again after its
// track dies, so a stale id finds nothing in the table rather than a different track.
int32_t g_nextTrackId = 0;
// Lookup only: marking never starts from this table, so an entry does not keep its track alive.
// The constructor adds the entry and PreFree takes it out.
std::unordered_map<int32_t, CSequenceBaseTrack*> g_trackTable;

// `model` is the name TrackType_FromModelName matches, while `view` is also the key of
// g_trackPrototypes, so rows with the same view name share one prototype.
struct TrackClassInfo {
  int32_t type;
  const char* model;
  const char* view;
  const char* prototype;
};

// Types 0, 12, 15 and 16 name no class.
const TrackClassInfo kTrackClasses[] = {
    {kTrackGraphic, "GraphicTrack", "SequenceTrack", "SequenceTrackPrototype"},
    {kTrackAudio, "AudioTrack", "SequenceTrack", "SequenceTrackPrototype"},
    {kTrackReal, "RealTrack", "SequenceRealTrack", "SequenceRealTrackPrototype"},
    {kTrackColour, "ColourTrack", "SequenceColourTrack", "SequenceColourPrototype"},
    {kTrackBool, "BoolTrack", "SequenceTrack", "SequenceTrackPrototype"},
    {kTrackString, "StringTrack", "SequenceTrack", "SequenceTrackPrototype"},
    {kTrackSequence, "SequenceTrack", "SequenceTrack", "SequenceTrackPrototype"},
    {kTrackClipMask, "ClipMaskTrack", "SequenceClipMaskTrack", "SequenceClipMaskTrackPrototype"},
    {kTrackClipMaskMask, "ClipMask_Mask", "SequenceTrack", "SequenceTrackPrototype"},
    {kTrackClipMaskSubject, "ClipMask_Subject", "SequenceTrack", "SequenceTrackPrototype"},
    {kTrackGroup, "GroupTrack", "SequenceTrack", "SequenceTrackPrototype"},
    {kTrackSpriteFrames, "SpriteFramesTrack", "SequenceTrack", "SequenceTrackPrototype"},
    {kTrackInstance, "InstanceTrack", "SequenceTrack", "SequenceTrackPrototype"},
    {kTrackText, "TextTrack", "SequenceTrack", "SequenceTrackPrototype"},
    {kTrackParticle, "ParticleTrack", "SequenceTrack", "SequenceTrackPrototype"},
    {kTrackAudioEffect, "AudioEffectTrack", "SequenceAudioEffectTrack", "SequenceAudioEffectTrackPrototype"},
};

// The result points into the static table, so it stays valid for the whole run. Null means the
// type names no class, which TrackType_IsKnown and Track_Create both rely on.
const TrackClassInfo* FindClass(int32_t type) {
  for (const TrackClassInfo& c : kTrackClasses) {
    if (c.type == type) return &c;
  }
  return nullptr;
}

// One prototype per view name.
std::unordered_map<std::string, QZObjectBase*> g_trackPrototypes;

}  // namespace

// False means the type holds no keyframes of its own: the clip mask, its mask and subject, and
// groups, besides unknown types. `out` is left unwritten then, so callers must test the result
// before reading it.
bool TrackType_KeyClass(int32_t type, KeyClass* out) {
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
    case kTrackText: *out = KeyClass::kText; return true;
    case kTrackParticle: *out = KeyClass::kParticle; return true;
    case kTrackAudioEffect: *out = KeyClass::kAudioEffect; return true;
    default: return false;
  }
}

bool TrackType_IsKnown(int32_t type) { return FindClass(type) != nullptr; }

// The match is case-sensitive. A null or unknown name gives 0, which is no class, so passing the
// result straight to Track_Create yields null.
int32_t TrackType_FromModelName(const char* model) {
  if (model == nullptr) return 0;
  for (const TrackClassInfo& c : kTrackClasses) {
    if (std::strcmp(c.model, model) == 0) return c.type;
  }
  return 0;
}

CSequenceBaseTrack* Track_Create(int32_t type) {
  const TrackClassInfo* info = FindClass(type);
  if (info == nullptr) return nullptr;
  // These three types need the CSequenceParameterTrack class. The choice must be made before
  // construction because the object's C++ type cannot change later.
  const bool parameter = type == kTrackReal || type == kTrackColour || type == kTrackAudioEffect;
  CSequenceBaseTrack* track = parameter ? new CSequenceParameterTrack() : new CSequenceBaseTrack();
  track->type = type;
  KeyClass keyClass;
  // When no key class exists the store is not set here, so code that asks such a track for
  // keyframes must be ready for a track without them.
  if (TrackType_KeyClass(type, &keyClass)) {
    track->store = new CKeyFrameStore(keyClass);
    GC_WriteBarrier(track, track->store);
  }
  int32_t rowCount = 0;
  const NativePropertyRow* rows = Track_ViewRows(type, &rowCount);
  // Indexing the map creates a null slot the first time a view name is seen, and later tracks with
  // that view pass the same slot. An unordered_map keeps its elements in place when it grows, so
  // the slot's address stays good.
  SequenceView_Setup(track, &g_trackPrototypes[info->view], info->view, info->prototype, rows, rowCount);
  return track;
}

// ------------------------------------------------------------------ tracks

CSequenceBaseTrack::CSequenceBaseTrack() {
  kind = kObjKindSequenceTrack;
  id = g_nextTrackId++;
  // Registered from construction on, so the track can be found by id even before it has a type, a
  // name or a parent.
  g_trackTable[id] = this;
}

CSequenceBaseTrack::~CSequenceBaseTrack() = default;

bool CSequenceBaseTrack::Mark(uint32_t* markBitmap, int32_t bitmapWords) {
  // A false result from the base ends the work here, so the references below are not queued.
  if (!QZObjectBase::Mark(markBitmap, bitmapWords)) return false;
  for (CAnimCurve* c : ownCurves) {
    if (c != nullptr) c->AddToScanList(false);
  }
  if (parent != nullptr) parent->AddToScanList(false);
  for (CSequenceBaseTrack* t = firstChild; t != nullptr; t = t->next) t->AddToScanList(false);
  // Following siblings are queued too, so reaching one track of a list reaches the rest after it.
  // Earlier siblings are not followed through `prev`; a parent track queues its whole child list.
  for (CSequenceBaseTrack* t = next; t != nullptr; t = t->next) t->AddToScanList(false);
  // Marking must not write: the cached link target is queued, and it queues
  // its own store and link in turn, so the store the chain ends in is reached.
  if (store != nullptr) store->AddToScanList(false);
  if (linkedCache != nullptr) linkedCache->AddToScanList(false);
  return true;
}

void CSequenceBaseTrack::PreFree() {
  // A curve no longer in the table may have died in this same sweep: only
  // table members (which the table keeps alive) are touched.
  for (CAnimCurve* c : ownCurves) {
    if (AnimCurveManager::Contains(c)) AnimCurveManager::Destroy(c);
  }
  auto it = g_trackTable.find(id);
  // The entry is erased only if it is still this track's own.
  if (it != g_trackTable.end() && it->second == this) g_trackTable.erase(it);
  QZObjectBase::PreFree();
}

void CSequenceBaseTrack::SetTag(std::unique_ptr<TrackTag> tag) {
  // The cache belongs to the old link id. Clearing it makes the next GetLinkedTrack look up the
  // new one; without this the track would go on using the former target.
  if (tag->type == kTagLink) linkedCache = nullptr;
  const int32_t t = tag->type;
  tags[t] = std::move(tag);
}

// The link is stored as an id and resolved on first use, so the target may be created after the
// tag is set. A failed lookup leaves the cache null and is tried again on the next call.
CSequenceBaseTrack* CSequenceBaseTrack::GetLinkedTrack() {
  auto it = tags.find(kTagLink);
  if (it == tags.end()) return nullptr;
  if (linkedCache == nullptr) {
    linkedCache = SequenceTrackTable::Find(static_cast<TagLink*>(it->second.get())->linkedId);
    GC_WriteBarrier(this, linkedCache);
  }
  return linkedCache;
}

// Follows links to the last track of the chain and returns that track's store: with A linked to B
// and B to C, asking A gives C's keyframes. A track without a link returns its own.
CKeyFrameStore* CSequenceBaseTrack::GetLinkedKeyframeStore() {
  CSequenceBaseTrack* t = this;
  // The limit catches loops that never return to the starting track, such as A to B to C to B,
  // which the test against `this` would miss.
  for (int32_t hops = 0; hops <= kMaxLinkChain; ++hops) {
    CSequenceBaseTrack* linked = t->GetLinkedTrack();
    if (linked == nullptr) return t->store;
    if (linked == this) break;  // came back round
    t = linked;
  }
  // Logged once per track, since the lookup can be repeated often.
  if (!linkLoopLogged) {
    linkLoopLogged = true;
    DebugConsole_Output("Sequence track %d: its link chain loops; the track uses its own keyframes\n", id);
  }
  return store;
}

void CSequenceBaseTrack::AddSubTrack(CSequenceBaseTrack* track, bool atEnd) {
  if (track == nullptr) return;
  // Detaching comes before the empty-list test because the track may already be a child here, even
  // the only one. It also clears the old sibling links, which the branches below depend on. With
  // children A, B, adding A at the end gives B, A.
  Track_DetachFromParent(track);
  track->parent = this;
  GC_WriteBarrier(track, this);
  if (firstChild == nullptr) {
    firstChild = lastChild = track;
  } else if (atEnd) {
    lastChild->next = track;
    track->prev = lastChild;
    GC_WriteBarrier(lastChild, track);
    GC_WriteBarrier(track, lastChild);
    lastChild = track;
  } else {
    firstChild->prev = track;
    track->next = firstChild;
    GC_WriteBarrier(firstChild, track);
    GC_WriteBarrier(track, firstChild);
    firstChild = track;
  }
  GC_WriteBarrier(this, track);
}

namespace {
// Unlinks a track from a list held by (first, last).
void Unlink(CSequenceBaseTrack*& first, CSequenceBaseTrack*& last, CSequenceBaseTrack* track) {
  // An end pointer moves only when it names this track, so removing a sole child leaves both ends
  // null. The neighbours are joined before the track's own links are cleared, as they are read
  // from it.
  if (track->prev != nullptr) track->prev->next = track->next; else if (first == track) first = track->next;
  if (track->next != nullptr) track->next->prev = track->prev; else if (last == track) last = track->prev;
  track->prev = track->next = nullptr;
  track->parent = nullptr;
}
}  // namespace

// The track must be a child of this one; Track_DetachFromParent picks the right owner from the
// parent pointer. Removal only unlinks and frees nothing.
void CSequenceBaseTrack::RemoveSubTrack(CSequenceBaseTrack* track) { Unlink(firstChild, lastChild, track); }

// The track takes ownership: PreFree destroys the curve if it is still in the curve table.
void CSequenceBaseTrack::AddOwnCurve(CAnimCurve* curve) {
  ownCurves.push_back(curve);
  GC_WriteBarrier(this, curve);
}

// Tracks hang from either a sequence or another track, and each keeps its own first and last
// pointers, so the parent's kind decides which list is edited. With no parent this does nothing.
void Track_DetachFromParent(CSequenceBaseTrack* track) {
  if (track->parent == nullptr) return;
  if (track->parent->kind == kObjKindSequence) {
    static_cast<CSequence*>(track->parent)->RemoveTrack(track);
  } else if (track->parent->kind == kObjKindSequenceTrack) {
    static_cast<CSequenceBaseTrack*>(track->parent)->RemoveSubTrack(track);
  } else {
    Error_Raise("Sequence track has invalid parent");
  }
}

void CSequence::RemoveTrack(CSequenceBaseTrack* track) { Unlink(firstTrack, lastTrack, track); }

// Puts `track` in the place `old` held, moving it out of any list it was in. Any parent that is
// not a sequence is treated as a track, so callers must pass one of the two.
void Track_ReplaceInList(QZObjectBase* parent, CSequenceBaseTrack* old, CSequenceBaseTrack* track) {
  if (old == track || old->parent != parent) return;
  const bool isSequence = parent->kind == kObjKindSequence;
  auto* seq = isSequence ? static_cast<CSequence*>(parent) : nullptr;
  auto* owner = isSequence ? nullptr : static_cast<CSequenceBaseTrack*>(parent);
  // References to the owner's own end pointers, so one piece of code edits either kind of list in
  // place.
  CSequenceBaseTrack*& first = isSequence ? seq->firstTrack : owner->firstChild;
  CSequenceBaseTrack*& last = isSequence ? seq->lastTrack : owner->lastChild;
  // The place is named by old's successor, taken before anything moves; when
  // that is the new track itself, by the one after it.
  CSequenceBaseTrack* after = old->next;
  // In A, B, C, replacing A by B first names B as the successor, which is about to be unlinked; C
  // is used instead and the result is B, C.
  if (after == track) after = track->next;
  Track_DetachFromParent(track);
  Unlink(first, last, old);
  track->parent = parent;
  GC_WriteBarrier(track, parent);
  GC_WriteBarrier(parent, track);
  track->next = after;
  // Read after both removals, so it is the true neighbour. With no successor the track goes after
  // the current tail, which is null if the list is now empty.
  track->prev = after != nullptr ? after->prev : last;
  if (track->prev != nullptr) {
    track->prev->next = track;
    GC_WriteBarrier(track->prev, track);
    GC_WriteBarrier(track, track->prev);
  } else {
    first = track;
  }
  if (after != nullptr) {
    after->prev = track;
    GC_WriteBarrier(after, track);
    GC_WriteBarrier(track, after);
  } else {
    last = track;
  }
}

// Looks at direct children only, in list order, and does not descend into grandchildren.
CSequenceBaseTrack* Track_FirstChildOfType(const CSequenceBaseTrack* track, int32_t type) {
  for (CSequenceBaseTrack* t = track->firstChild; t != nullptr; t = t->next) {
    if (t->type == type) return t;
  }
  return nullptr;
}

namespace {
// Several names may share a kind. Kinds 14, 15 and 8 are also the bit positions of
// kElementChangedPosition, kElementChangedScale and kElementChangedRotation, so those must change
// together.
struct KindName {
  const char* name;
  int32_t kind;
};
// Parameter kinds by track name (compared without case).
const KindName kKindNames[] = {
    {"position", 14}, {"scale", 15}, {"gain", 5}, {"pitch", 6}, {"falloff", 7}, {"rotation", 8},
    {"image_angle", 8}, {"blend_add", 9}, {"blend_multiply", 10}, {"image_blend", 10}, {"mask", 12},
    {"subject", 13}, {"origin", 16}, {"image_speed", 17}, {"image_index", 18}, {"frameSize", 20},
    {"frame_size", 20}, {"characterSpacing", 21}, {"character_spacing", 21}, {"lineSpacing", 22},
    {"line_spacing", 22}, {"paragraphSpacing", 23}, {"paragraph_spacing", 23}, {"texteffect_thickness", 24},
    {"texteffect_coreColour", 25}, {"texteffect_glowStart", 26}, {"texteffect_glowEnd", 27},
    {"texteffect_glowColour", 28}, {"texteffect_outlineDist", 29}, {"texteffect_outlineColour", 30},
    {"textEffect_shadowSoftness", 31}, {"textEffect_shadowOffset", 32}, {"textEffect_shadowColour", 33},
    {"audioEffect_bus", 34}, {"audioEffect_bitcrusher", 35}, {"audioEffect_compressor", 36},
    {"audioEffect_delay", 37}, {"audioEffect_gain", 38}, {"audioEffect_hishelf", 39}, {"audioEffect_hpf2", 40},
    {"audioEffect_loshelf", 41}, {"audioEffect_lpf2", 42}, {"audioEffect_peakeq", 43},
    {"audioEffect_reverb1", 44}, {"audioEffect_tremolo", 45},
};
}  // namespace

void Track_DeriveParameterKind(CSequenceBaseTrack* track) {
  // Reset first, so a track with no name or an unlisted one ends at 0 instead of keeping an
  // earlier kind. The kind does not follow later renames; this must be called again after one.
  track->parameterKind = 0;
  if (!track->name) return;
  for (const KindName& k : kKindNames) {
    if (strcasecmp(k.name, track->name->c_str()) == 0) {
      track->parameterKind = k.kind;
      return;
    }
  }
}

// -------------------------------------------------------------- track table

CSequenceBaseTrack* SequenceTrackTable::Find(int32_t id) {
  // Uses find because indexing would insert a null entry for an unknown id and make Count wrong.
  auto it = g_trackTable.find(id);
  return it == g_trackTable.end() ? nullptr : it->second;
}
int32_t SequenceTrackTable::Count() { return static_cast<int32_t>(g_trackTable.size()); }
// Only peeks: the id the next constructed track will get, without using it up.
int32_t SequenceTrackTable::NextId() { return g_nextTrackId; }
