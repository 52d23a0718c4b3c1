// The motion every instance carries from frame to frame: friction and gravity,
// alarms as the alarm built-ins see them, and the motion pass that moves every
// instance once per frame.
//
// The instance routines that keep an instance's fields consistent (velocity
// forms in step, position with its box flag, sprite change) have one owner:
// the built-in variables (core/instance_variables.cpp), whose setters are those
// routines. The three this module and the objects need are declared below.
//
// All arithmetic is single precision with pi as the float 3.1415927, so that
// positions come out the same on every run. Callers: the alarm built-ins,
// instance object change, the main loop (Motion_StepPass). Main thread only.
#pragma once

#include <cstdint>

class CInstance;

// ---- instance routines of the built-in variables ----
// hspeed and vspeed from speed and direction (components snapped to whole
// numbers within 0.0001); marks the box dirty.
void Instance_UpdateHVSpeed(CInstance* instance);
// Moves the instance; an unchanged position of an instance without a skeleton
// changes nothing.
void Instance_SetPosition(CInstance* instance, float x, float y);
// A new sprite: image_index back to 0 when past the new frame count.
void Instance_SetSpriteIndex(CInstance* instance, int32_t spriteIndex);

// ---- velocity setters of the movement built-ins and path following ----
// The same rules as the direction, speed, hspeed and vspeed variables: a
// direction is kept in [0, 360) and recomputes the components; an equal speed
// or component changes nothing (NaN always differs); a new component
// recomputes speed and direction.
void Instance_SetDirection(CInstance* instance, float direction);
void Instance_SetSpeed(CInstance* instance, float speed);
void Instance_SetHSpeed(CInstance* instance, float hspeed);
void Instance_SetVSpeed(CInstance* instance, float vspeed);

// ---- velocity ----
// One step of friction, then gravity.
void Instance_ApplyFriction(CInstance* instance);

// ---- alarms (alarm_get, alarm_set) ----
// -1 outside 0 .. 11.
int32_t Instance_GetAlarm(const CInstance* instance, int32_t index);
// Ignored outside 0 .. 11.
void Instance_SetAlarm(CInstance* instance, int32_t index, int32_t value);

// ---- the motion pass ----
// Path following, when a path module is installed, reports an end of path.
using PathAdvanceHook = bool (*)(CInstance* instance);
void Motion_SetPathAdvanceHook(PathAdvanceHook hook);
// The installed hook, or null (the collision pass re-steps paths through it).
PathAdvanceHook Motion_GetPathAdvanceHook();
// For every live instance of the current room not newer than the pass:
// friction and gravity, the path step (End Of Path event), then x += hspeed,
// y += vspeed.
void Motion_StepPass();
