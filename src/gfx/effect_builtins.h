// The effect built-ins (fx_create and its kin) and the layer effect built-ins
// (layer_set_fx and its kin), over the effects manager's cores (effect.h).
// The resource built-in table registers these routines in its own order.
// Main thread only.
#pragma once

#include <cstdint>

class CInstance;
struct RValue;

#define FX_BUILTIN(name) void name(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
FX_BUILTIN(FX_BuiltinCreate);
FX_BUILTIN(FX_BuiltinGetName);
FX_BUILTIN(FX_BuiltinGetParameterNames);
FX_BUILTIN(FX_BuiltinGetParameter);
FX_BUILTIN(FX_BuiltinGetParameters);
FX_BUILTIN(FX_BuiltinGetSingleLayer);
FX_BUILTIN(FX_BuiltinSetParameter);
FX_BUILTIN(FX_BuiltinSetParameters);
FX_BUILTIN(FX_BuiltinSetSingleLayer);
FX_BUILTIN(FX_BuiltinLayerSetFx);
FX_BUILTIN(FX_BuiltinLayerGetFx);
FX_BUILTIN(FX_BuiltinLayerClearFx);
FX_BUILTIN(FX_BuiltinLayerEnableFx);
FX_BUILTIN(FX_BuiltinLayerFxIsEnabled);
#undef FX_BUILTIN

// The fourteen rows in table order (name, routine, argument count), for the
// resource table and for tests.
struct FxBuiltinRow {
  const char* name;
  void (*routine)(RValue&, CInstance*, CInstance*, int, RValue*);
  int32_t argumentCount;
};
const FxBuiltinRow* FX_BuiltinRows(int32_t* count);
