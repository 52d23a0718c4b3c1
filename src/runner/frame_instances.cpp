// Previous positions and the animation step of a frame's instances.
#include "runner/frame_instances.h"

#include "core/instance.h"
#include "core/runner_state.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "objects/event_dispatch.h"
#include "objects/object_class.h"

namespace {

// A sprite whose speed counts frames per game frame (else per second).
constexpr int32_t kSpeedPerGameFrame = 1;

SequenceSpriteStep g_sequenceStep = nullptr;

}  // namespace

void Frame_SetSequenceSpriteStep(SequenceSpriteStep step) { g_sequenceStep = step; }

void Instance_AdvanceAnimation(CInstance* instance) {
  CSprite* sprite = instance->sprite_index >= 0 ? Sprite_Get(instance->sprite_index) : nullptr;
  if (sprite == nullptr) {
    instance->image_index += instance->image_speed;
    return;
  }
  if (sprite->m_hasSequence) {
    if (g_sequenceStep != nullptr) g_sequenceStep(instance);
    return;
  }
  if (sprite->m_playbackSpeedType == kSpeedPerGameFrame) {
    instance->image_index += instance->image_speed * sprite->m_playbackSpeed;
  } else {
    const float gameSpeed = static_cast<float>(FrameRateTimer::GetFramesPerSecond());
    if (gameSpeed != 0.0f) instance->image_index += sprite->m_playbackSpeed / gameSpeed * instance->image_speed;
  }
  const float frames = static_cast<float>(sprite->m_numFrames);
  if (instance->image_index >= frames) {
    instance->image_index -= frames;
    instance->pendingFrameStep += frames;
  } else if (instance->image_index < 0.0f) {
    instance->image_index += frames;
    instance->pendingFrameStep -= frames;
  } else {
    return;
  }
  Event_Perform(instance, instance, kEventOther, kOtherAnimationEnd);
}

InstanceStepNotes Frame_InstanceStep() {
  InstanceStepNotes notes;
  RoomState* room = Room_Current();
  if (room == nullptr) return notes;
  // Destroying only flags an instance and new ones join at the tail, so the
  // links stay valid across the Animation End events run here.
  for (CInstance* i = room->firstActive; i != nullptr; i = i->roomNext) {
    if ((i->instFlags & kInstFlagsGone) != 0) continue;
    i->xprevious = i->x;
    i->yprevious = i->y;
    if (PathTimelineState* state = i->pathTimeline) {
      state->timelinePrevPosition = state->timelinePosition;
      if (state->pathIndex >= 0) notes.anyPathAssigned = true;
    }
    if ((i->instFlags & kInstFlagTimelineRunning) != 0) notes.anyTimelineRunning = true;
    Instance_AdvanceAnimation(i);
  }
  return notes;
}
