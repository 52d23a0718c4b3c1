// The vector_sprite_cache_* built-ins: the mesh cache's budget, pruning
// settings and counters as scripts see them (registered with the graphics
// built-ins).
#include "core/arg_getters.h"
#include "core/rvalue.h"
#include "drawing/graphics_builtins.h"
#include "drawing/vector_sprite_cache.h"

namespace {
// The old value in the result slot is released before its fields are overwritten, so the slot must
// already hold a valid RValue on entry.
void SetInt32(RValue& result, int32_t v) {
  RValue_Free(&result);
  result.i64 = 0;
  result.i32 = v;
  result.flags = 0;
  result.kind = kValueInt32;
}
}  // namespace

// The argument count is ignored and a[0] is read at once, so one argument has to be present.
void F_VectorSpriteCacheLimit(RValue&, CInstance*, CInstance*, int, RValue* a) {
  VectorMeshCache_SetLimit(Arg_GetInt32(a, 0));
}
void F_VectorSpriteCachePruneFraction(RValue&, CInstance*, CInstance*, int, RValue* a) {
  VectorMeshCache_SetPruneFraction(Arg_GetReal(a, 0));
}
void F_VectorSpriteCachePruneAge(RValue&, CInstance*, CInstance*, int, RValue* a) {
  VectorMeshCache_SetPruneAge(Arg_GetInt32(a, 0));
}
void F_VectorSpriteCacheGetLimit(RValue& result, CInstance*, CInstance*, int, RValue*) {
  SetInt32(result, VectorMeshCache_GetLimit());
}
void F_VectorSpriteCacheGetPruneFraction(RValue& result, CInstance*, CInstance*, int, RValue*) {
  // The fraction is stored as a float, so a script that sets 0.01 reads back about 0.0099999998.
  RValue_SetReal(&result, double(VectorMeshCache_GetPruneFraction()));
}
void F_VectorSpriteCacheGetPruneAge(RValue& result, CInstance*, CInstance*, int, RValue*) {
  // Keeps the low 32 bits. The setter takes an int32, so a script's value survives the trip: -1
  // becomes 0xFFFFFFFF and then -1 again.
  SetInt32(result, int32_t(uint32_t(uint64_t(VectorMeshCache_GetPruneAge()))));
}
void F_VectorSpriteCacheGetUsed(RValue& result, CInstance*, CInstance*, int, RValue*) {
  SetInt32(result, VectorMeshCache_GetUsed());
}
void F_VectorSpriteCacheGetMaxUsed(RValue& result, CInstance*, CInstance*, int, RValue*) {
  SetInt32(result, VectorMeshCache_GetMaxUsed());
}
void F_VectorSpriteCacheGetOldestEntryAge(RValue& result, CInstance*, CInstance*, int, RValue*) {
  // Returned as a 64-bit value without clamping; -1 means an empty cache.
  RValue_SetInt64(&result, VectorMeshCache_OldestEntryAge());
}
