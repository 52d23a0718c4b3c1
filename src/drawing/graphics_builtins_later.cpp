// The graphics built-ins whose owners are still to come. Skeletal sprites,
// texture groups added at run time and variable references
// refuse with a run-time error that names the built-in. Each group moves to
// its owner's module when that lands.
#include "drawing/graphics_builtins.h"

#include "core/error.h"
#include "core/rvalue.h"

namespace {
void Refuse(const char* name) { Error_Raise("%s() is not available in this runner", name); }
}  // namespace

#define GRAPHICS_REFUSE(routine, name) \
  void routine(RValue&, CInstance*, CInstance*, int, RValue*) { Refuse(name); }
#define GRAPHICS_NOTHING(routine) \
  void routine(RValue&, CInstance*, CInstance*, int, RValue*) {}
#define GRAPHICS_ZERO(routine) \
  void routine(RValue& result, CInstance*, CInstance*, int, RValue*) { RValue_SetReal(&result, 0.0); }
#define GRAPHICS_FALSE(routine) \
  void routine(RValue& result, CInstance*, CInstance*, int, RValue*) { RValue_SetBool(&result, false); }


// ---- skeleton ----
GRAPHICS_REFUSE(F_DrawSkeleton, "draw_skeleton")
GRAPHICS_REFUSE(F_DrawSkeletonTime, "draw_skeleton_time")
GRAPHICS_REFUSE(F_DrawSkeletonInstance, "draw_skeleton_instance")
GRAPHICS_REFUSE(F_DrawSkeletonCollision, "draw_skeleton_collision")

