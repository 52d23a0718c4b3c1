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

#include "core/builtin_variables.h"

class CInstance;

// The position, sprite and velocity setters of the built-in variables are in
// core/builtin_variables.h.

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
