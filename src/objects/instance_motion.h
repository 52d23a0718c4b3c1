// The small physics every instance carries: the two forms of its velocity kept
// in step (speed and direction, hspeed and vspeed: whichever was written last
// wins), friction and gravity, its position and image transform setters, the
// sprite change, alarms, the path and time-line record, and the motion pass
// that moves every instance once per frame.
//
// All arithmetic is single precision with pi as the float 3.1415927, so that
// positions come out the same on every run. Callers: the motion built-ins, the
// event passes (alarms), instance creation and object change, the main loop
// (Motion_StepPass). Main thread only.
#pragma once

#include <cstdint>

class CInstance;
struct PathTimelineState;

// ---- velocity ----
void Instance_UpdateHVSpeed(CInstance* instance);
void Instance_SetDirection(CInstance* instance, float value);
void Instance_SetSpeed(CInstance* instance, float value);
void Instance_SetHSpeed(CInstance* instance, float value);
void Instance_SetVSpeed(CInstance* instance, float value);
// One step of friction, then gravity.
void Instance_ApplyFriction(CInstance* instance);

// ---- position and image ----
void Instance_SetPosition(CInstance* instance, float x, float y);
// A NaN raises "Attempting to set image angle to NaN" and is stored when the error returns.
void Instance_SetImageAngle(CInstance* instance, float value);
void Instance_SetImageXScale(CInstance* instance, float value);
void Instance_SetImageYScale(CInstance* instance, float value);
void Instance_UpdatePlainDrawFlag(CInstance* instance);
// A new sprite: image_index back to 0 when past the new frame count.
void Instance_SetSpriteIndex(CInstance* instance, int32_t spriteIndex);

// ---- alarms ----
// -1 outside 0 .. 11.
int32_t Instance_GetAlarm(const CInstance* instance, int32_t index);
// Ignored outside 0 .. 11.
void Instance_SetAlarm(CInstance* instance, int32_t index, int32_t value);

// ---- path and time-line record (made with its initial values on first write) ----
PathTimelineState& Instance_PathTimeline(CInstance* instance);
void Instance_SetPathPosition(CInstance* instance, float value);  // clamped to 0..1; NaN kept
void Instance_SetTimelineIndex(CInstance* instance, int32_t value);
void Instance_SetTimelinePosition(CInstance* instance, float value);
void Instance_SetTimelineSpeed(CInstance* instance, float value);

// ---- the motion pass ----
// Path following, when a path module is installed, reports an end of path.
using PathAdvanceHook = bool (*)(CInstance* instance);
void Motion_SetPathAdvanceHook(PathAdvanceHook hook);
// For every live instance of the current room not newer than the pass:
// friction and gravity, the path step (End Of Path event), then x += hspeed,
// y += vspeed.
void Motion_StepPass();
