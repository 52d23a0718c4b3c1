/*
 * Plays the sequence that a sprite can carry: it moves a playback head, lets the playback mode
 * wrap or stop it, and derives the shown image from the frames track. Instances, layer sprite
 * elements and graphic keys inside a parent sequence each have their own entry point, and all of
 * them queue the messages crossed between the old and the new head. Most functions first ask for
 * the frames track, whose check also guarantees at least one keyframe. A loaded sequence is a
 * collector root until it is released.
 */
#include "sequences/sprite_sequence.h"

#include <algorithm>
#include <cmath>

#include "core/gc.h"
#include "core/instance.h"
#include "core/runner_state.h"
#include "corelib/math_builtins.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "objects/event_dispatch.h"
#include "objects/object_class.h"
#include "rooms/room.h"
#include "sequences/keyframe_store.h"
#include "sequences/sequence.h"
#include "sequences/sequence_chunk.h"
#include "sequences/sequence_eval.h"
#include "sequences/sequence_manager.h"
#include "sequences/sequence_track.h"
#include "sequences/track_keys.h"

namespace {

// Only the first key of the keyframe is looked at; -1 means it is missing or is not a sprite
// frames key.
int32_t KeyImageIndex(const Keyframe* k) {
  const CTrackKeyBase* key = Keyframe_FirstKey(k);
  if (key == nullptr || key->keyClass != KeyClass::kSpriteFrames) return -1;
  return static_cast<const CSpriteFramesTrackKey*>(key)->imageIndex;
}

// CInstance::SetImageIndexFromSequence: the head moves (the playback mode
// wraps or stops it), image_index follows the frames track, and with `fire`
// the crossed messages are queued and a wrap runs Animation End.
void MoveInstanceHead(CInstance* inst, CSequence* s, CSequenceBaseTrack* frames, float head, bool fire,
                      double gameSpeed) {
  // The old head is saved before anything moves, since the message queue needs both ends of the
  // step. Direction goes through a local copy because the playback mode may change it, and is then
  // written back to the instance.
  const float previous = inst->sequencePos;
  inst->lastSequencePos = previous;
  float direction = inst->sequenceDir;
  bool finished = false, wrapped = false;
  Sequence_ApplyPlaybackMode(s, &head, &direction, &finished, &wrapped);
  inst->sequencePos = head;
  inst->sequenceDir = direction;
  if (frames != nullptr) inst->image_index = SpriteFramesTrack_GetFrameAt(frames, head);
  if (!fire) return;
  if (s->playbackSpeed != 0) {
    int32_t elementId = -1;
    if (CRoom* room = Room_CurrentRoom()) {
      if (const LayerInstanceElement* e = Layer_FindInstanceElement(room, inst->id)) elementId = e->id;
    }
    SpriteSequence_QueueMessageEvents(s, elementId, static_cast<float>(gameSpeed), 1.0f, direction, previous, head);
  }
  // The event runs last, when head, direction and image_index are already stored, so its code sees
  // the finished step. It does not depend on playbackSpeed, which only holds back the messages.
  if (wrapped) Event_Perform(inst, inst, kEventOther, kOtherAnimationEnd);
}

// The head that image_index selects: its fraction of the frame count as a
// fraction of the keys, the rest of the way into that key.
float HeadForImageIndex(const CSequence* s, const CKeyFrameStore* store, float imageIndex, int32_t frameCount) {
  const double q = static_cast<double>(imageIndex) / frameCount;
  const double fraction = q - std::floor(q);
  const size_t keys = store->keyframes.size();
  const double position = fraction * static_cast<double>(keys);
  double k = std::floor(position);
  double rest = position - k;
  // A position a hair below a whole number counts as the next key. That can push k to the number
  // of keys, which the clamp turns back into the last one.
  if (rest + g_MathEpsilon >= 1.0) k += 1, rest = 0;
  const auto index = static_cast<int32_t>(std::clamp(k, 0.0, static_cast<double>(keys - 1)));
  const Keyframe* kf = store->keyframes[static_cast<size_t>(index)];
  return kf->frame + static_cast<float>(rest) * KeyframeStore_KeySpan(store, index, s->length);
}

// A position on the embedded sequence under its playback mode (no direction
// is kept).
float EmbeddedPosition(const CSequence* s, float t) {
  // The parameter is a copy that is wrapped in place, and the null pointer takes the place of the
  // direction.
  Sequence_WrapPosition(s->playbackMode, s->length, &t, nullptr);
  return t;
}

}  // namespace

CSequence* SpriteSequence_Of(int32_t spriteIndex) {
  const CSprite* sprite = Sprite_Get(spriteIndex);
  return sprite != nullptr ? sprite->m_sequence : nullptr;
}

// Only the first track counts; a frames track further down is not found. Callers rely on a
// non-null result having a store with at least one keyframe and use front() or keys - 1 without
// checking again.
CSequenceBaseTrack* SpriteSequence_FramesTrack(const CSequence* s) {
  if (s == nullptr) return nullptr;
  CSequenceBaseTrack* t = s->firstTrack;
  if (t == nullptr || t->type != kTrackSpriteFrames) return nullptr;
  const CKeyFrameStore* store = t->GetLinkedKeyframeStore();
  return store != nullptr && !store->keyframes.empty() ? t : nullptr;
}

CSequence* SpriteSequence_Load(const uint8_t* image, uint64_t imageSize, uint64_t offset) {
  // Both checks come before the casts to 32 bits, which would otherwise cut off a large size or
  // offset.
  if (imageSize > UINT32_MAX || offset >= imageSize) return nullptr;
  CSequence* s = Sequence_LoadEmbedded(image, static_cast<uint32_t>(imageSize), static_cast<uint32_t>(offset));
  if (s != nullptr) GC_AddRoot(s);
  return s;
}

// Only the root is removed; a sprite that still points at the sequence has to drop its pointer
// itself, as SpriteSequence_ReleaseAll does.
void SpriteSequence_Release(CSequence* s) { GC_RemoveRoot(s); }

void SpriteSequence_ReleaseAll() {
  for (int32_t i = 0; i < Sprite_Count(); ++i) {
    CSprite* sprite = Sprite_Get(i);
    if (sprite == nullptr || sprite->m_sequence == nullptr) continue;
    GC_RemoveRoot(sprite->m_sequence);
    sprite->m_sequence = nullptr;
  }
}

void SpriteSequence_StepInstance(CInstance* inst) {
  const CSprite* sprite = Sprite_Get(inst->sprite_index);
  CSequence* s = sprite != nullptr ? sprite->m_sequence : nullptr;
  if (s == nullptr) return;
  const double gameSpeed = FrameRateTimer::GetFramesPerSecond();
  CSequenceBaseTrack* frames = SpriteSequence_FramesTrack(s);
  if (frames != nullptr && sprite->m_numFrames > 0) {
    const float shown = SpriteFramesTrack_GetFrameAt(frames, inst->sequencePos);
    if (std::fabs(static_cast<double>(inst->image_index) - shown) > g_MathEpsilon && std::isfinite(inst->image_index)) {
      // The game set image_index: the head goes to the time that frame shows.
      const float head = HeadForImageIndex(s, frames->GetLinkedKeyframeStore(), inst->image_index, sprite->m_numFrames);
      // This first move passes false, so jumping to the chosen frame queues no messages and runs
      // no Animation End. The normal step below then starts from the new head, and messages
      // between the old head and the chosen frame stay unqueued.
      MoveInstanceHead(inst, s, frames, head, false, gameSpeed);
    }
  }
  const float step = inst->image_speed * inst->sequenceDir * Sequence_StepSpeed(s, gameSpeed);
  MoveInstanceHead(inst, s, frames, inst->sequencePos + step, true, gameSpeed);
}

// Playback starts at the first keyframe's time, which need not be 0. On false the position is left
// unwritten.
bool SpriteSequence_Start(int32_t spriteIndex, float* position) {
  CSequenceBaseTrack* frames = SpriteSequence_FramesTrack(SpriteSequence_Of(spriteIndex));
  if (frames == nullptr) return false;
  *position = frames->GetLinkedKeyframeStore()->keyframes.front()->frame;
  return true;
}

// The value counts keys, not sprite images. With 4 keys, 5.25 wraps to 1.25, so the head lies a
// quarter of the way into key 1. Neither output is written on false.
bool SpriteSequence_FrameToHead(int32_t spriteIndex, float value, float* frame, float* head) {
  const CSequence* s = SpriteSequence_Of(spriteIndex);
  CSequenceBaseTrack* frames = SpriteSequence_FramesTrack(s);
  if (frames == nullptr || !std::isfinite(value)) return false;
  const CKeyFrameStore* store = frames->GetLinkedKeyframeStore();
  const auto n = static_cast<float>(store->keyframes.size());
  float v = Math_WrapPositive(value, n);
  if (!(v < n)) v = 0;  // float rounding can land exactly on n
  const auto k = static_cast<int32_t>(std::floor(v));
  const Keyframe* kf = store->keyframes[static_cast<size_t>(k)];
  *frame = v;
  *head = kf->frame + (v - static_cast<float>(k)) * KeyframeStore_KeySpan(store, k, s->length);
  return true;
}

bool SpriteSequence_AdvanceElement(LayerSpriteElement* e, double fps) {
  const CSprite* sprite = Sprite_Get(e->spriteIndex);
  CSequence* s = sprite != nullptr ? sprite->m_sequence : nullptr;
  if (s == nullptr) return false;
  // Speed type 0 is per second and is divided by fps: 15 at 60 fps moves the head 0.25 per step
  // before direction and image speed apply. Other types move the full speed each step.
  const double per = sprite->m_playbackSpeedType == 0 ? fps : 1.0;
  if (per == 0) return true;  // no game speed: the head holds
  const float previous = e->seqHeadPos;
  e->seqHeadPos += static_cast<float>(sprite->m_playbackSpeed / per * e->seqHeadDir * e->imageSpeed);
  bool finished = false, wrapped = false;
  Sequence_ApplyPlaybackMode(s, &e->seqHeadPos, &e->seqHeadDir, &finished, &wrapped);
  if (CSequenceBaseTrack* frames = SpriteSequence_FramesTrack(s)) {
    e->imageIndex = SpriteFramesTrack_GetFrameAt(frames, e->seqHeadPos);
  }
  if (s->playbackSpeed != 0) {
    SpriteSequence_QueueMessageEvents(s, e->id, static_cast<float>(fps), 1.0f, e->seqHeadDir, previous, e->seqHeadPos);
  }
  return true;
}

// Gives how far the sprite's head moves for each unit of the parent's. With type 0, own speed 30
// under a parent at 60 gives 0.5; otherwise own speed 1 at 60 fps under a parent at 30 gives 2. A
// parent speed of 0 is handled first because both formulas divide by it.
float SpriteSequence_SpeedFactor(const CSequence* own, const CSequence* parent) {
  if (parent->playbackSpeed == 0) return own->playbackSpeed;
  if (own->playbackSpeedType == 0) return own->playbackSpeed / parent->playbackSpeed;
  return static_cast<float>(static_cast<double>(own->playbackSpeed) *
                            (FrameRateTimer::GetFramesPerSecond() / parent->playbackSpeed));
}

// Head and direction are copies, so the caller's values stay as they are. The result is 0 when
// there is no frames track and -1 when no key covers the position.
float SpriteSequence_GraphicFrame(const CSequence* own, float p, float direction) {
  bool finished = false, wrapped = false;
  Sequence_ApplyPlaybackMode(own, &p, &direction, &finished, &wrapped);
  CSequenceBaseTrack* frames = SpriteSequence_FramesTrack(own);
  if (frames == nullptr) return 0;
  const CKeyFrameStore* store = frames->GetLinkedKeyframeStore();
  const int32_t k = KeyframeStore_FindKeyAt(store, p, own->length);
  if (k < 0) return -1;
  return static_cast<float>(KeyImageIndex(store->keyframes[static_cast<size_t>(k)]));
}

void SpriteSequence_QueueGraphicEvents(const TrackEvalNode* n, const CKeyFrameStore* store, const CSequence* parent,
                                       int32_t spriteIndex, int32_t instanceId, float previousHead, float head,
                                       float measuredFps) {
  const CSprite* sprite = Sprite_Get(spriteIndex);
  CSequence* own = sprite != nullptr ? sprite->m_sequence : nullptr;
  if (own == nullptr || (n->overrides & kNodeOverrideImageIndex) != 0 || sprite->m_numFrames <= 1) return;
  if (SpriteSequence_FramesTrack(own) == nullptr) return;
  // The key is looked up with the parent's length because the graphic keys lie on the parent's
  // time, not the sprite's.
  const int32_t k = KeyframeStore_FindKeyAt(store, head, parent->length);
  if (k < 0) return;
  const float start = store->keyframes[static_cast<size_t>(k)]->frame;
  const float span = KeyframeStore_KeySpan(store, k, parent->length);
  const float factor = SpriteSequence_SpeedFactor(own, parent);
  // Both heads as positions on the sprite's sequence, on this key.
  auto onOwn = [&](float h) {
    // The head is held to this key before it is scaled, so a previous head from an earlier key
    // counts as the key's start. With start 10, span 20 and factor 0.5, head 16 becomes 3 and
    // previous head 4 becomes 0.
    float t = std::min(std::max(h, start), start + span) - start;
    t *= factor;
    return EmbeddedPosition(own, t);
  };
  float t = onOwn(head);
  if ((n->overrides & kNodeOverrideImageSpeed) != 0 && n->framesOnKey >= 0) t = EmbeddedPosition(own, n->framesOnKey * factor);
  const float before = onOwn(previousHead);
  const float direction = t < before ? -1.0f : 1.0f;
  SpriteSequence_QueueMessageEvents(own, instanceId, measuredFps, 1.0f, direction, before, t);
}
