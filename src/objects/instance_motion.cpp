// Instance motion: velocity, friction and gravity, transforms, alarms, the motion pass.
#include "objects/instance_motion.h"

#include <cmath>

#include "core/builtin_variables.h"
#include "core/error.h"
#include "core/instance.h"
#include "core/runner_state.h"
#include "objects/event_dispatch.h"
#include "objects/object_class.h"

namespace {

// Single-precision pi: the motion results depend on this exact value.
constexpr float kPi = 3.1415927f;
// A derived component this close to a whole number is taken as that number, so
// that a speed along 90 degrees has no stray horizontal part.
constexpr float kSnapTolerance = 0.0001f;
constexpr int32_t kOtherEndOfPath = 8;

PathAdvanceHook g_pathAdvance = nullptr;

float Snap(float value) {
  const float whole = std::nearbyint(value);  // rounding half to even
  return std::fabs(value - whole) < kSnapTolerance ? whole : value;
}

void Moved(CInstance* instance) {
  instance->instFlags |= kInstFlagBBoxDirty;
  instance->MarkMoved();
}

}  // namespace

void Instance_UpdateHVSpeed(CInstance* i) {
  const float r = i->direction * kPi / 180.0f;
  i->hspeed = Snap(std::cos(r) * i->speed);
  i->vspeed = Snap(std::sin(r) * -i->speed);
  Moved(i);
}

void Instance_SetDirection(CInstance* i, float value) {
  float d = std::fmod(value, 360.0f);
  if (d < 0.0f) d += 360.0f;
  i->direction = d;
  Instance_UpdateHVSpeed(i);
}

void Instance_SetSpeed(CInstance* i, float value) {
  if (value == i->speed) return;  // a NaN always differs
  i->speed = value;
  Instance_UpdateHVSpeed(i);
}

void Instance_SetHSpeed(CInstance* i, float value) {
  if (value == i->hspeed) return;
  i->hspeed = value;
  i->UpdateSpeedDirection();
}

void Instance_SetVSpeed(CInstance* i, float value) {
  if (value == i->vspeed) return;
  i->vspeed = value;
  i->UpdateSpeedDirection();
}

void Instance_ApplyFriction(CInstance* i) {
  if (i->friction != 0.0f) {
    const float s = i->speed;
    const float c = s > 0.0f ? s - i->friction : s + i->friction;
    if ((s > 0.0f && c < 0.0f) || (s < 0.0f && c > 0.0f)) {
      i->speed = 0.0f;
      Instance_UpdateHVSpeed(i);
    } else if (s != 0.0f && c != s) {
      i->speed = c;
      Instance_UpdateHVSpeed(i);
    }
  }
  if (i->gravity != 0.0f) {
    const float r = i->gravity_direction * kPi / 180.0f;
    i->hspeed = i->hspeed + std::cos(r) * i->gravity;
    i->vspeed = i->vspeed - std::sin(r) * i->gravity;
    i->UpdateSpeedDirection();
  }
}

void Instance_SetPosition(CInstance* i, float x, float y) {
  CSkeletonInstance* skeleton = nullptr;
  if (auto get = Variable_BuiltIn_Hooks().getSkeleton) skeleton = get(i);
  if (skeleton == nullptr && x == i->x && y == i->y) return;
  i->instFlags |= kInstFlagBBoxDirty;
  i->x = x;
  i->y = y;
  i->MarkMoved();
}

void Instance_UpdatePlainDrawFlag(CInstance* i) {
  const bool plain = i->image_xscale == 1.0f && i->image_yscale == 1.0f && i->image_angle == 0.0f &&
                     i->image_blend == 0xFFFFFFu && i->image_alpha == 1.0f;
  if (plain) i->instFlags |= kInstFlagPlainDraw; else i->instFlags &= ~kInstFlagPlainDraw;
}

namespace {
void SetTransform(CInstance* i, float* field, float value) {
  if (*field == value) return;
  *field = value;
  Instance_UpdatePlainDrawFlag(i);
  Moved(i);
}
}  // namespace

void Instance_SetImageAngle(CInstance* i, float value) {
  if (i->image_angle == value) return;
  if (std::isnan(value)) Error_Raise("Attempting to set image angle to NaN");
  i->image_angle = value;
  Instance_UpdatePlainDrawFlag(i);
  Moved(i);
}

void Instance_SetImageXScale(CInstance* i, float value) { SetTransform(i, &i->image_xscale, value); }
void Instance_SetImageYScale(CInstance* i, float value) { SetTransform(i, &i->image_yscale, value); }

void Instance_SetSpriteIndex(CInstance* i, int32_t index) {
  if (i->sprite_index == index) return;
  const BuiltinVariableHooks& hooks = Variable_BuiltIn_Hooks();
  i->cachedFrameCount = -1.0f;
  i->sprite_index = index;
  if (i->spriteSkeleton != nullptr) {
    if (hooks.dropSkeleton != nullptr) hooks.dropSkeleton(i); else i->spriteSkeleton = nullptr;
  }
  float frames = 0.0f;
  BuiltinSpriteInfo info{};
  if (hooks.spriteInfo != nullptr && hooks.spriteInfo(i, index, &info)) {
    frames = static_cast<float>(info.frameCount);
    if (hooks.getSkeleton != nullptr) hooks.getSkeleton(i);
  }
  if (std::trunc(i->image_index) >= frames) {
    float start = 0.0f;
    if (hooks.spriteSequenceStart != nullptr && hooks.spriteSequenceStart(index, &start)) i->sequencePos = start;
    i->image_index = 0.0f;
  }
  i->instFlags |= kInstFlagBBoxDirty;
  i->pendingFrameStep = 0.0f;
  i->MarkMoved();
}

int32_t Instance_GetAlarm(const CInstance* i, int32_t index) {
  return index >= 0 && index < kInstanceAlarmCount ? i->alarm[index] : -1;
}

void Instance_SetAlarm(CInstance* i, int32_t index, int32_t value) {
  if (index >= 0 && index < kInstanceAlarmCount) i->alarm[index] = value;
}

PathTimelineState& Instance_PathTimeline(CInstance* i) {
  if (i->pathTimeline == nullptr) i->pathTimeline = new PathTimelineState();
  return *i->pathTimeline;
}

void Instance_SetPathPosition(CInstance* i, float value) {
  if (!std::isnan(value)) value = std::fmin(std::fmax(value, 0.0f), 1.0f);
  Instance_PathTimeline(i).pathPosition = value;
}
void Instance_SetTimelineIndex(CInstance* i, int32_t value) { Instance_PathTimeline(i).timelineIndex = value; }
void Instance_SetTimelinePosition(CInstance* i, float value) { Instance_PathTimeline(i).timelinePosition = value; }
void Instance_SetTimelineSpeed(CInstance* i, float value) { Instance_PathTimeline(i).timelineSpeed = value; }

void Motion_SetPathAdvanceHook(PathAdvanceHook hook) { g_pathAdvance = hook; }

void Motion_StepPass() {
  RoomState* room = Room_Current();
  if (room == nullptr) return;
  const int64_t stamp = Event_TakeStamp();
  // Destroying only flags an instance, and new ones join at the tail with a
  // later stamp, so the links stay valid across each event raised here.
  for (CInstance* i = room->firstActive; i != nullptr; i = i->roomNext) {
    if ((i->instFlags & kInstFlagsGone) != 0 || i->creationPassStamp > stamp) continue;
    Instance_ApplyFriction(i);
    if (g_pathAdvance != nullptr && g_pathAdvance(i)) Event_Perform(i, i, kEventOther, kOtherEndOfPath);
    Instance_SetPosition(i, i->x + i->hspeed, i->y + i->vspeed);
  }
}
