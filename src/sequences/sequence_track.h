// Tracks: the lanes of a sequence's time line. A track has a type, a name, a
// keyframe store of its type's key class (none for group and clip-mask
// tracks), sub-tracks and tags (link, invisible, disable). Tracks form a tree
// under a sequence through doubly linked sibling lists. Every live track is in
// the program-wide track table under its serial id; a link tag names another
// track by that id, whose keyframes the linked track uses.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sequences/anim_curve.h"
#include "sequences/keyframe_store.h"

class CAnimCurve;
class CSequence;

enum TrackType : int32_t {
  kTrackGraphic = 1, kTrackAudio = 2, kTrackReal = 3, kTrackColour = 4, kTrackBool = 5, kTrackString = 6,
  kTrackSequence = 7, kTrackClipMask = 8, kTrackClipMaskMask = 9, kTrackClipMaskSubject = 10, kTrackGroup = 11,
  kTrackSpriteFrames = 13, kTrackInstance = 14, kTrackText = 17, kTrackParticle = 18, kTrackAudioEffect = 19,
};

enum TrackTagType : int32_t { kTagLink = 0, kTagInvisible = 1, kTagDisable = 2 };

struct TrackTag {
  explicit TrackTag(int32_t t) : type(t) {}
  virtual ~TrackTag() = default;
  int32_t type;
};
struct TagLink : TrackTag {
  explicit TagLink(int32_t id) : TrackTag(kTagLink), linkedId(id) {}
  int32_t linkedId;
};

// Longest link chain followed; a longer chain is a loop in a damaged file.
constexpr int32_t kMaxLinkChain = 64;

class CSequenceBaseTrack : public CSequenceBaseClass {
 public:
  CSequenceBaseTrack();
  ~CSequenceBaseTrack() override;
  bool Mark(uint32_t* markBitmap, int32_t bitmapWords) override;
  // Takes the track's own curves out of the curve table and its id out of the
  // track table (main thread).
  void PreFree() override;

  CKeyFrameStore* GetKeyframeStore() const { return store; }
  // The track named by the link tag; null without one, when it names no live
  // track, or when the chain loops.
  CSequenceBaseTrack* GetLinkedTrack();
  // The store at the end of the link chain (the track's own when unlinked or
  // when the chain loops).
  CKeyFrameStore* GetLinkedKeyframeStore();

  bool HasTag(int32_t type) const { return tags.count(type) != 0; }
  void SetTag(std::unique_ptr<TrackTag> tag);
  void RemoveTag(int32_t type) { tags.erase(type); }

  // Sub-track list: inserts at the front or the end, taking the track from its
  // previous parent first.
  void AddSubTrack(CSequenceBaseTrack* track, bool atEnd);
  void RemoveSubTrack(CSequenceBaseTrack* track);
  void AddOwnCurve(CAnimCurve* curve);

  int32_t id = 0;  // serial from the track-id counter; key of the track table
  int32_t type = 0;
  std::optional<std::string> name;
  int32_t parameterKind = 0;
  int32_t traits = 0;
  bool creationFlag = false;
  std::vector<CAnimCurve*> ownCurves;  // kept in the curve table while the track lives
  QZObjectBase* parent = nullptr;      // a CSequence or a CSequenceBaseTrack
  CSequenceBaseTrack* firstChild = nullptr;
  CSequenceBaseTrack* lastChild = nullptr;
  CSequenceBaseTrack* next = nullptr;
  CSequenceBaseTrack* prev = nullptr;
  std::map<int32_t, std::unique_ptr<TrackTag>> tags;  // tag type -> tag
  CKeyFrameStore* store = nullptr;                    // null for tracks without keys
  CSequenceBaseTrack* linkedCache = nullptr;          // the link tag's target once looked up
  bool linkLoopLogged = false;
  int32_t busHandle = -1;  // audio tracks: the bus their effects sit on (audio hooks), -1 before first need
};

class CSequenceParameterTrack : public CSequenceBaseTrack {
 public:
  ~CSequenceParameterTrack() override = default;
  bool StoreChangedSince(int64_t stamp) { return store ? store->HasChangedSince(stamp) : false; }
  int64_t StoreChangedStamp() const { return store ? store->changedStamp : -1; }
  int32_t interpolation = 0;  // 0 step; otherwise linear between samples (integrals: only 1)
  std::vector<std::vector<CurveSample>> rows;  // curve samples per row (channel)
  std::vector<bool> rowSampled;                // per row: sampled at least once
  int64_t sampledStamp = -1;                   // the store's stamp the rows were built from
  int32_t effectHandle = -1;                   // audio-effect tracks: their effect (audio hooks), -1 before the first evaluation
};

// The key class of a track type; false for types without keys.
bool TrackType_KeyClass(int32_t type, KeyClass* out);
// Whether the type names a track class (1..11, 13, 14, 17..19).
bool TrackType_IsKnown(int32_t type);
// The type a model name ("RealTrack", ...) names; 0 for none.
int32_t TrackType_FromModelName(const char* model);
// A new track of the type with its store; null for a type that names no class.
CSequenceBaseTrack* Track_Create(int32_t type);

namespace SequenceTrackTable {
CSequenceBaseTrack* Find(int32_t id);
int32_t Count();
// The next id a new track takes.
int32_t NextId();
}  // namespace SequenceTrackTable

// Detaches a track from its parent (sequence or track); a parent of another
// kind raises "Sequence track has invalid parent".
void Track_DetachFromParent(CSequenceBaseTrack* track);
// Puts `track` in the place of `old` in the child list of `parent` (a
// sequence or a track): the track leaves its previous parent first and takes
// old's neighbours; old is left with no parent and no neighbours.
void Track_ReplaceInList(QZObjectBase* parent, CSequenceBaseTrack* old, CSequenceBaseTrack* track);
// The first child of the track of the given type, or null.
CSequenceBaseTrack* Track_FirstChildOfType(const CSequenceBaseTrack* track, int32_t type);
// Derives the parameter kind from the track's name (no name: 0).
void Track_DeriveParameterKind(CSequenceBaseTrack* track);
