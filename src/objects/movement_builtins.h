// The movement built-ins: they move the calling instance directly — set or add
// to its motion, jump it to a random free place or a grid position, push it up
// to or out of obstacles, bounce it off them, wrap it around the room, or move
// it along a vector while sliding along what it hits. All act on self and
// refuse with a run-time error when self is not an instance.
//
// Position tests come from the collision queries: the _solid variants test
// against solid instances only, the _all variants against every instance.
// Callers: the game built-in table. Main thread only.
#pragma once

#include <cstdint>

class CInstance;
struct RValue;

// The most collision tests one move_contact_* or move_outside_* call runs,
// whatever maximum the script gives: steps where no test can fail are free, but
// a walk through one vast obstacle tests every step, and one call must not
// hold the frame for minutes.
constexpr int64_t kMaxContactSteps = 1000000;

#define MOVEMENT_BUILTIN(name) void name(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
MOVEMENT_BUILTIN(F_MotionSet)
MOVEMENT_BUILTIN(F_MotionAdd)
MOVEMENT_BUILTIN(F_MoveTowardsPoint)
MOVEMENT_BUILTIN(F_MoveSnap)
MOVEMENT_BUILTIN(F_MoveRandom)
MOVEMENT_BUILTIN(F_MoveWrap)
MOVEMENT_BUILTIN(F_MoveContactSolid)
MOVEMENT_BUILTIN(F_MoveContactAll)
MOVEMENT_BUILTIN(F_MoveOutsideSolid)
MOVEMENT_BUILTIN(F_MoveOutsideAll)
MOVEMENT_BUILTIN(F_MoveBounceSolid)
MOVEMENT_BUILTIN(F_MoveBounceAll)
MOVEMENT_BUILTIN(F_MoveAndCollide)
#undef MOVEMENT_BUILTIN
