// Keyframes and keyframe stores: a store is the time line of one track (or of
// a sequence's moments or message events), its keyframes kept sorted by
// frame; a keyframe maps channel numbers to keys of the store's key class.
// FindCrossedKeyframes answers which keyframes the play head passed in a step,
// across a loop wrap or a ping-pong bounce, with two binary searches per leg.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "sequences/track_keys.h"

class CKeyFrameStore;
using KeyChannelMap = std::map<int32_t, CTrackKeyBase*>;

class Keyframe : public CSequenceBaseClass {
 public:
  Keyframe();
  bool Mark(uint32_t* markBitmap, int32_t bitmapWords) override;
  // Raises the changed stamp to the newest key that changed since it.
  void Refresh() override;
  // Puts a key under a channel (replacing one there) with a write barrier and
  // marks the keyframe changed.
  void SetKey(int32_t channel, CTrackKeyBase* key);

  float frame = 0;
  float length = 0;
  bool stretch = false;
  bool disabled = false;
  KeyChannelMap channels;  // channel number -> key
  // The store that last took the keyframe (kept alive by it), re-sorted when
  // a script moves the keyframe's frame; null when no store holds it.
  CKeyFrameStore* owner = nullptr;
};

// One range of keyframe indexes, walked from first to last (backwards when
// first > last); (-1, -1) when not found.
struct KeyframeRange {
  int32_t first = -1, last = -1;
  bool Found() const { return first >= 0; }
};

class CKeyFrameStore : public CSequenceBaseClass {
 public:
  explicit CKeyFrameStore(KeyClass keyClass);
  bool Mark(uint32_t* markBitmap, int32_t bitmapWords) override;
  void Refresh() override;

  // Adds a keyframe in frame order; false (nothing added, the map stays the
  // caller's) when a keyframe with an equal frame exists.
  bool AddKeyframe(float frame, float length, bool stretch, bool disabled, KeyChannelMap map);
  // Replaces the whole list, sorted stably by frame (not-a-number frames last),
  // with write barriers; marks the store changed. Keyframes whose key class
  // differs are the caller's to refuse.
  void SetKeyframes(std::vector<Keyframe*> list);
  // The keyframe list after a keyframe's frame changed: sorted again, marked changed.
  void Resort();
  int32_t GetKeyframeCount() const { return static_cast<int32_t>(keyframes.size()); }

  // The keyframes the head crossed moving from `from` to `to` (after the
  // playback mode was applied): range 0 up to the wrap or bounce, range 1 after it.
  bool FindCrossedKeyframes(int32_t mode, float inverseStep, float length, float from, float to, float direction,
                            bool includeEnds, bool wrapped, KeyframeRange ranges[2]) const;
  // One leg: the keyframes between a and b moving in direction d (E the sequence's end).
  bool FindRange(float a, float b, float d, bool inclusive, float end, KeyframeRange* out) const;

  const KeyClass keyClass;
  std::vector<Keyframe*> keyframes;  // sorted by frame
};
