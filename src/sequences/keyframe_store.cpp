// Keyframes, keyframe stores and the crossed-keyframe search.
#include "sequences/keyframe_store.h"

#include <algorithm>
#include <cmath>

#include "core/gc.h"
#include "sequences/sequence_track_view.h"

namespace {

// Keeps keyframes in frame order and works out which of them a play head passed during a step.
// Changes go through AddKeyframe, SetKeyframes or Resort, which restore the order that the binary
// searches in FindRange depend on. FindCrossedKeyframes splits a step into one or two legs
// according to the playback mode and hands each to FindRange. Stores and keyframes point at each
// other, so both directions get write barriers and both are marked.
QZObjectBase* g_keyframePrototype = nullptr;

// Frame order with not-a-number frames last; stable sorts keep equal frames in
// the order given.
bool FrameBefore(const Keyframe* a, const Keyframe* b) {
  // Two not-a-number frames compare false both ways and so count as equal, which keeps this a
  // valid ordering for the sort.
  if (std::isnan(a->frame)) return false;
  if (std::isnan(b->frame)) return true;
  return a->frame < b->frame;
}

}  // namespace

// ---------------------------------------------------------------- keyframes

Keyframe::Keyframe() {
  kind = kObjKindKeyframe;
  int32_t rowCount = 0;
  const NativePropertyRow* rows = Keyframe_ViewRows(&rowCount);
  SequenceView_Setup(this, &g_keyframePrototype, "SequenceKeyframe", "SequenceKeyframePrototype", rows, rowCount);
}

// Marking the owner as well means that a keyframe still referenced elsewhere keeps its store
// alive.
bool Keyframe::Mark(uint32_t* markBitmap, int32_t bitmapWords) {
  if (!QZObjectBase::Mark(markBitmap, bitmapWords)) return false;
  for (auto& [channel, key] : channels) {
    if (key != nullptr) key->AddToScanList(false);
  }
  if (owner != nullptr) owner->AddToScanList(false);
  return true;
}

// The starting stamp is held in a local so that every key is compared with the same value, even
// after an earlier key has raised changedStamp.
void Keyframe::Refresh() {
  const int64_t since = changedStamp;
  for (auto& [channel, key] : channels) {
    if (key != nullptr && key->HasChangedSince(since)) changedStamp = std::max(changedStamp, key->changedStamp);
  }
}

// The key's own channel number is kept equal to its map index. A null key still leaves an entry in
// the map, which is why readers test for null.
void Keyframe::SetKey(int32_t channel, CTrackKeyBase* key) {
  channels[channel] = key;
  if (key != nullptr) key->channel = channel;
  GC_WriteBarrier(this, key);
  MarkChanged();
}

// ------------------------------------------------------------------- stores

CKeyFrameStore::CKeyFrameStore(KeyClass k) : keyClass(k) {
  kind = kObjKindKeyFrameStore;
  className = "SequenceKeyframeStore";
  KeyFrameStore_AddKeyframesMember(this);
}

bool CKeyFrameStore::Mark(uint32_t* markBitmap, int32_t bitmapWords) {
  if (!QZObjectBase::Mark(markBitmap, bitmapWords)) return false;
  for (Keyframe* k : keyframes) {
    if (k != nullptr) k->AddToScanList(false);
  }
  return true;
}

void CKeyFrameStore::Refresh() {
  const int64_t since = changedStamp;
  for (Keyframe* k : keyframes) {
    if (k != nullptr && k->HasChangedSince(since)) changedStamp = std::max(changedStamp, k->changedStamp);
  }
}

// Equal frames are refused before anything is created. Not-a-number never equals itself, so
// several such keyframes can coexist. With frames 0, 10 and 20, adding 15 stops at index 2 and
// pushes 20 back.
bool CKeyFrameStore::AddKeyframe(float frame, float length, bool stretch, bool disabled, KeyChannelMap map) {
  for (const Keyframe* k : keyframes) {
    if (k->frame == frame) return false;
  }
  // Before the first greater frame; a not-a-number frame is never passed, so
  // such keyframes stay last.
  size_t at = 0;
  while (at < keyframes.size() && !(keyframes[at]->frame > frame) && !std::isnan(keyframes[at]->frame)) ++at;
  Keyframe* keyframe = new Keyframe();
  keyframe->frame = frame;
  keyframe->length = length;
  keyframe->stretch = stretch;
  keyframe->disabled = disabled;
  keyframe->channels = std::move(map);
  for (auto& [channel, key] : keyframe->channels) {
    if (key != nullptr) key->channel = channel;
    GC_WriteBarrier(keyframe, key);
  }
  keyframes.insert(keyframes.begin() + static_cast<std::ptrdiff_t>(at), keyframe);
  keyframe->owner = this;
  GC_WriteBarrier(keyframe, this);
  GC_WriteBarrier(this, keyframe);
  keyframe->MarkChanged();
  MarkChanged();
  return true;
}

// Nulls are dropped because AddKeyframe and FindRange read the entries without testing them.
// Unlike AddKeyframe, this accepts equal frames and keeps them in the order given.
void CKeyFrameStore::SetKeyframes(std::vector<Keyframe*> list) {
  list.erase(std::remove(list.begin(), list.end(), nullptr), list.end());
  std::stable_sort(list.begin(), list.end(), FrameBefore);
  // Old keyframes are released before the new list is claimed, so one present in both ends up
  // owned. An owner that is already another store is left alone.
  for (Keyframe* k : keyframes) {
    if (k->owner == this) k->owner = nullptr;
  }
  keyframes = std::move(list);
  for (Keyframe* k : keyframes) {
    k->owner = this;
    GC_WriteBarrier(this, k);
    GC_WriteBarrier(k, this);
  }
  MarkChanged();
}

void CKeyFrameStore::Resort() {
  std::stable_sort(keyframes.begin(), keyframes.end(), FrameBefore);
  MarkChanged();
}

// ------------------------------------------------------- crossed keyframes

bool CKeyFrameStore::FindRange(float a, float b, float d, bool inclusive, float end, KeyframeRange* out) const {
  *out = KeyframeRange{};
  const int32_t n = GetKeyframeCount();
  if (n == 0) return false;
  const float lo = std::min(a, b), hi = std::max(a, b);
  const bool backwards = a > b;
  auto F = [&](int32_t i) { return keyframes[static_cast<size_t>(i)]->frame; };
  auto End = [&](int32_t i) {
    const Keyframe* k = keyframes[static_cast<size_t>(i)];
    return k->length + k->frame;
  };

  bool lowerClosed, upperClosed;
  // One end of the interval is open so that consecutive steps do not both claim a boundary.
  // Forward steps 3 to 5 and 5 to 8 cover [3, 5) and [5, 8); backward ones are closed at the top
  // instead. With inclusive set, the sequence's end going forward, or 0 going backward, is closed
  // too, as no later step would pick it up.
  if (d > 0) {
    lowerClosed = true;
    if (inclusive && hi == end) {
      upperClosed = true;
      if (F(0) > hi) return false;
    } else {
      upperClosed = false;
      if (!(F(0) < hi)) return false;
    }
  } else {
    upperClosed = true;
    lowerClosed = inclusive && lo == 0;
    if (F(0) > hi) return false;
  }

  // Without stretch the last keyframe has a definite end, and a step starting beyond it can cross
  // nothing.
  if (!keyframes[static_cast<size_t>(n - 1)]->stretch) {
    const float e = End(n - 1);
    if (lo > e || (!lowerClosed && e == lo)) return false;
  }

  // Finds the last keyframe at or before lo, then moves on by one if that one has already ended.
  // With frames 0, 10 and 20 of length 1 and a step from 12 to 25, the search gives 1, its end 11
  // lies before 12, and s becomes 2.
  int32_t s = 0;
  {
    int32_t l = 0, h = n, m = n / 2;
    if (m != 0) {
      do {
        if (F(m) <= lo) l = m; else h = m;
        m = (l + h) / 2;
      } while (m != l);
    }
    s = m;
    const float e = End(s);
    if (lo > e || (!lowerClosed && e == lo)) ++s;
  }
  // Finds the last keyframe within the upper bound. Index 0 is never tested here; the early
  // returns on F(0) have already shown that it qualifies.
  int32_t t = 0;
  {
    int32_t l = 0, h = n, m = n / 2;
    if (m != 0) {
      do {
        if (upperClosed) {
          if (F(m) > hi) h = m; else l = m;
        } else {
          if (F(m) < hi) l = m; else h = m;
        }
        m = (l + h) / 2;
      } while (m != l);
    }
    t = m;
  }
  // The step fell into a gap, or s ran past the list. Frames 0 and 10 of length 1 with a step from
  // 3 to 5 give s = 1 and t = 0.
  if (t < s) return false;
  *out = backwards ? KeyframeRange{t, s} : KeyframeRange{s, t};
  return true;
}

bool CKeyFrameStore::FindCrossedKeyframes(int32_t mode, float inverseStep, float L, float from, float to,
                                          float direction, bool includeEnds, bool wrapped,
                                          KeyframeRange ranges[2]) const {
  ranges[0] = ranges[1] = KeyframeRange{};
  bool found0 = false, found1 = false;
  switch (mode) {
    case 0:
      return FindRange(from, to, direction, includeEnds, L, &ranges[0]);
    case 1:
      if (direction > 0) {
        if (!wrapped && from <= to) return FindRange(from, to, direction, includeEnds, L, &ranges[0]);
        // A wrapped step runs to the end and restarts at 0: with L = 100, going from 95 to 5
        // searches 95 to 100, then 0 to 5. A head already at L with includeEnds skips the first
        // leg, since the step that arrived there had the end closed. Either range may be unfound
        // while the other is set.
        if (!(includeEnds && from == L)) found0 = FindRange(from, L, direction, includeEnds, L, &ranges[0]);
        found1 = FindRange(0, to, direction, includeEnds, L, &ranges[1]);
      } else {
        if (!wrapped && !(to > from)) return FindRange(from, to, direction, includeEnds, L, &ranges[0]);
        if (!(includeEnds && from == 0)) found0 = FindRange(from, 0, direction, includeEnds, L, &ranges[0]);
        found1 = FindRange(L, to, direction, includeEnds, L, &ranges[1]);
      }
      return found0 || found1;
    case 2: {
      const float step = inverseStep > 0 ? 1.0f / inverseStep : 0.0f;
      // A bounce can leave from and to in an order that looks like plain movement, so a move
      // shorter than nearly a full step counts as a bounce. With a step of 1, going from 0.4 down
      // to 0 and up to 0.6 advances only 0.2, less than 0.99.
      const float minStep = 0.99f * step;
      if (direction > 0) {
        if (!wrapped && from <= to && !(minStep > to - from))
          return FindRange(from, to, direction, false, -1, &ranges[0]);
        // direction is the one after the bounce, so the leg before it runs with the sign reversed.
        // That leg leaves 0 open and the second closes it, so a zero-length keyframe at 0 is
        // reported once.
        if (!(includeEnds && from <= 0)) found0 = FindRange(from, 0, -direction, false, -1, &ranges[0]);
        found1 = FindRange(0, to, direction, includeEnds, L, &ranges[1]);
      } else {
        if (!wrapped && !(to > from) && !(minStep > from - to))
          return FindRange(from, to, direction, false, -1, &ranges[0]);
        if (!(includeEnds && !(L > from))) found0 = FindRange(from, L, -direction, false, -1, &ranges[0]);
        found1 = FindRange(L, to, direction, includeEnds, L, &ranges[1]);
      }
      return found0 || found1;
    }
    default:
      return false;
  }
}
