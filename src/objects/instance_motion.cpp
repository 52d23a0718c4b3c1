// Instance motion: friction and gravity, alarms, the motion pass.
#include "objects/instance_motion.h"

#include <cmath>

#include "core/instance.h"
#include "core/runner_state.h"
#include "objects/event_dispatch.h"
#include "objects/object_class.h"

namespace {

// Single-precision pi: the motion results depend on this exact value.
constexpr float kPi = 3.1415927f;
constexpr int32_t kOtherEndOfPath = 8;

PathAdvanceHook g_pathAdvance = nullptr;

}  // namespace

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

int32_t Instance_GetAlarm(const CInstance* i, int32_t index) {
  return index >= 0 && index < kInstanceAlarmCount ? i->alarm[index] : -1;
}

void Instance_SetAlarm(CInstance* i, int32_t index, int32_t value) {
  if (index >= 0 && index < kInstanceAlarmCount) i->alarm[index] = value;
}

void Motion_SetPathAdvanceHook(PathAdvanceHook hook) { g_pathAdvance = hook; }
PathAdvanceHook Motion_GetPathAdvanceHook() { return g_pathAdvance; }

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
