// The script built-ins of sprite drawing that belong to this module
// (sphere_is_visible), registered by SpriteDraw_RegisterBuiltins in the
// graphics group.
#pragma once
class CInstance;
struct RValue;

void F_SphereIsVisible(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void SpriteDraw_RegisterBuiltins();
