// The graphics built-ins whose owners are still to come: they answer
// neutrally. Each group moves to its owner's module when that lands.
#include "drawing/graphics_builtins.h"

#include "core/error.h"
#include "core/rvalue.h"

#define GRAPHICS_NOTHING(routine) \
  void routine(RValue&, CInstance*, CInstance*, int, RValue*) {}
#define GRAPHICS_ZERO(routine) \
  void routine(RValue& result, CInstance*, CInstance*, int, RValue*) { RValue_SetReal(&result, 0.0); }
#define GRAPHICS_FALSE(routine) \
  void routine(RValue& result, CInstance*, CInstance*, int, RValue*) { RValue_SetBool(&result, false); }



