// sphere_is_visible: the frustum test of the sprite draws, for scripts.
#include "drawing/sprite_builtins.h"

#include "core/arg_getters.h"
#include "core/function_table.h"
#include "core/rvalue.h"
#include "drawing/sprite.h"

void F_SphereIsVisible(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  // The untransformed point: no world matrix.
  RValue_SetBool(&result, Sprite_SphereVisible(float(Arg_GetReal(args, 0)), float(Arg_GetReal(args, 1)),
                                               float(Arg_GetReal(args, 2)), float(Arg_GetReal(args, 3)), false));
}

void SpriteDraw_RegisterBuiltins() { Function_Add("sphere_is_visible", F_SphereIsVisible, 4, 1); }
