// The effect and layer effect built-ins (see effect_builtins.h).
#include "gfx/effect_builtins.h"

#include <cstring>

#include "core/arg_getters.h"
#include "core/array.h"
#include "core/error.h"
#include "core/gc.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "gfx/effect.h"
#include "rooms/layer_builtins.h"
#include "rooms/room.h"

namespace {

// Frees whatever the result holds before writing the number, so a routine may set it several
// times: fx_get_single_layer writes -1, then 0, then perhaps 1.
void SetReal(RValue& result, double d) {
  RValue_Free(&result);
  RValue_FromReal(&result, d);
}

// The effect in argument 0, or null after `error`.
EffectInstance* EffectArg(RValue* args, const char* error) {
  // Reads args[0] without looking at the argument count, so callers check the count first.
  EffectInstance* fx = FX_GetInstance(&args[0]);
  if (fx == nullptr) Error_RaiseText(error);
  return fx;
}

// On a mismatch it raises the error and returns false. Callers then return at once, leaving the
// default they have already put in the result.
bool CountIs(int argc, int expected, const char* error) {
  if (argc == expected) return true;
  Error_RaiseText(error);
  return false;
}

// A layer of the target room by name (ignoring case) or id; null when none.
CLayer* LayerArg(RValue* args, int32_t index) {
  // The room is looked up first, so with no target room the argument is not read at all. A string
  // goes to the name lookup; each other kind goes through the reference getter as a layer id.
  // Callers treat null as a quiet no-op, not an error.
  CRoom* room = Layer_GetTargetRoom();
  if (room == nullptr) return nullptr;
  if (RValue_GetKind(&args[index]) == kValueString) return Layer_FindLayerByName(room, Arg_GetString(args, index));
  return Layer_FindLayer(room, Arg_GetRefIndex(args, index, kRefLayer, 0, static_cast<void* const*>(nullptr), true, false));
}

}  // namespace

// The result stays -1 when CreateEffect returns null, so a script can tell an unknown effect from
// a struct.
void FX_BuiltinCreate(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  SetReal(result, -1);
  if (!CountIs(argc, 1, "fx_create() - wrong number of arguments")) return;
  EffectInstance* fx = g_EffectsManager.CreateEffect(Arg_GetString(args, 0));
  if (fx == nullptr) return;
  // The struct value is built by hand, field by field, so the old contents must be freed before
  // kind and obj are overwritten.
  RValue_Free(&result);
  result.kind = kValueStruct;
  result.flags = 0;
  result.obj = fx;
}

void FX_BuiltinGetName(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  SetReal(result, -1);
  if (!CountIs(argc, 1, "fx_get_name() - wrong number of arguments")) return;
  EffectInstance* fx = EffectArg(args, "fx_get_name() - parameter should be an FX object");
  // An effect without a description has no name to report; the result stays -1 and no error is
  // raised.
  if (fx == nullptr || fx->description == nullptr) return;
  RValue_Free(&result);
  RValue_CreateString(&result, fx->description->name.c_str());
}

void FX_BuiltinGetParameterNames(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  SetReal(result, -1);
  if (!CountIs(argc, 1, "fx_get_parameter_names() - wrong number of arguments")) return;
  EffectInstance* fx = EffectArg(args, "fx_get_parameter_names() - parameter should be an FX object");
  if (fx != nullptr) FX_GetParameterNames(fx, &result);
}

void FX_BuiltinGetParameter(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  SetReal(result, -1);
  if (!CountIs(argc, 2, "fx_get_parameter() - wrong number of arguments")) return;
  EffectInstance* fx = EffectArg(args, "fx_get_parameter() - first parameter should be an FX object");
  if (fx == nullptr) return;
  if (const RValue* v = FX_GetParameter(fx, Arg_GetString(args, 1))) {
    // The value found belongs to the effect, so a separate copy is built and then handed to the
    // result. The local is not freed afterwards because the result now holds its contents.
    RValue copy{};
    RValue_CopyConstruct(&copy, v);
    RValue_Free(&result);
    result = copy;
  }
}

void FX_BuiltinGetParameters(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  SetReal(result, -1);
  if (!CountIs(argc, 1, "fx_get_parameters() - wrong number of arguments")) return;
  EffectInstance* fx = EffectArg(args, "fx_get_parameters() - parameter should be an FX object");
  if (fx != nullptr) FX_GetParameters(fx, &result);
}

void FX_BuiltinGetSingleLayer(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  SetReal(result, -1);
  if (!CountIs(argc, 1, "fx_get_single_layer() - wrong number of arguments")) return;
  EffectInstance* fx = EffectArg(args, "fx_get_single_layer() - parameter should be an FX object");
  if (fx == nullptr) return;
  // From here the effect is valid, so the answer is 0 or 1. A missing or unset member reads as 0,
  // and -1 is left for failed calls.
  SetReal(result, 0);
  if (RValue* v = FX_GetSingleLayer(fx); v != nullptr && RValue_GetKind(v) != kValueUnset && Arg_GetBool(v, 0)) {
    SetReal(result, 1);
  }
}

void FX_BuiltinSetParameter(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  SetReal(result, -1);
  // A minimum, not an exact count: each argument from the third on is a component of the value.
  // That is why the table row for this routine carries -1.
  if (argc < 3) {
    Error_RaiseText("fx_set_parameter() - wrong number of arguments");
    return;
  }
  EffectInstance* fx = EffectArg(args, "fx_set_parameter() - first parameter should be an FX object");
  if (fx == nullptr) return;
  const char* name = Arg_GetString(args, 1);
  // A single value is passed on as it is, so an array given by the script arrives as that array
  // and is not wrapped in another.
  if (argc == 3) {
    FX_SetParameter(fx, name, &args[2]);
    return;
  }
  // Several values are packed into a temporary array. With five arguments, i runs from 2 to 4 and
  // fills cells 0 to 2.
  RValue arr{};
  arr.kind = kValueArray;
  arr.arr = Array_Create();
  for (int i = 2; i < argc; i++) {
    RValue* cell = Array_GetElementForWriteInContext(&arr, i - 2);
    if (cell != nullptr) RValue_Assign(cell, &args[i]);
    // Runs once for each element access, also when no cell came back, to keep the context stack
    // level through the loop.
    GC_PopContexts(1);
  }
  FX_SetParameter(fx, name, &arr);
  // Ends this routine's own hold on the temporary array, so it must come after FX_SetParameter has
  // read it.
  RValue_Free(&arr);
}

void FX_BuiltinSetParameters(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  SetReal(result, -1);
  if (!CountIs(argc, 2, "fx_set_parameters() - wrong number of arguments")) return;
  EffectInstance* fx = EffectArg(args, "fx_set_parameters() - first parameter should be an FX object");
  if (fx == nullptr) return;
  const RValue& s = args[1];
  // A struct value with a null object is refused like a wrong kind, so FX_SetParameters gets a
  // real object.
  if (RValue_GetKind(&s) != kValueStruct || s.obj == nullptr) {
    Error_RaiseText("fx_set_parameters() - second parameter should be a parameter struct");
    return;
  }
  FX_SetParameters(fx, s.obj);
}

void FX_BuiltinSetSingleLayer(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  SetReal(result, -1);
  if (!CountIs(argc, 2, "fx_set_single_layer() - wrong number of arguments")) return;
  EffectInstance* fx = EffectArg(args, "fx_set_single_layer() - first parameter should be an FX object");
  // Stored as 1 or 0 under the member name that the filter pass reads back and compares with 0.5.
  if (fx != nullptr) fx->SetTypedMember("vdAffectsSingleLayerOnly", Arg_GetBool(args, 1) ? 1 : 0);
}

void FX_BuiltinLayerSetFx(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  SetReal(result, -1);
  if (!CountIs(argc, 2, "layer_set_fx() - wrong number of arguments")) return;
  // Checked before the layer lookup, so a bad effect raises an error even when the layer does not
  // exist. The result is -1 on success too.
  if (!FX_IsEffectInstance(&args[1])) {
    Error_RaiseText("layer_set_fx() - second parameter should be an FX object");
    return;
  }
  CLayer* layer = LayerArg(args, 0);
  if (layer == nullptr) return;
  Layer_SetFXStruct(layer, &args[1]);
  // The room cannot be null here, since LayerArg found the layer in it. The layer's effect and the
  // room's list of effect layers must change together.
  Layer_GetTargetRoom()->AddFXLayer(layer->id);
}

void FX_BuiltinLayerGetFx(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  SetReal(result, -1);
  if (!CountIs(argc, 1, "layer_get_fx() - wrong number of arguments")) return;
  CLayer* layer = LayerArg(args, 0);
  // A layer with no effect gives -1, the same answer as a layer that was not found.
  if (layer == nullptr || !FX_IsEffectInstance(&layer->fx.value)) return;
  RValue_Free(&result);
  RValue_CopyConstruct(&result, &layer->fx.value);
}

void FX_BuiltinLayerClearFx(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  SetReal(result, -1);
  if (!CountIs(argc, 1, "layer_clear_fx() - wrong number of arguments")) return;
  CLayer* layer = LayerArg(args, 0);
  if (layer == nullptr) return;
  // Clearing goes through the same setter as layer_set_fx, with undefined in place of an effect,
  // and then takes the layer's id off the room's list.
  RValue undefined{};
  undefined.kind = kValueUndefined;
  Layer_SetFXStruct(layer, &undefined);
  Layer_GetTargetRoom()->RemoveFXLayer(layer->id);
}

void FX_BuiltinLayerEnableFx(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  SetReal(result, -1);
  if (!CountIs(argc, 2, "layer_enable_fx() - wrong number of arguments")) return;
  CLayer* layer = LayerArg(args, 0);
  // Records the wanted state on the layer and does no more; layer_fx_is_enabled reads this same
  // field.
  if (layer != nullptr) layer->effectToBeEnabled = Arg_GetBool(args, 1);
}

void FX_BuiltinLayerFxIsEnabled(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  // The default here is 1, unlike the -1 of the other routines, so a layer that is not found is
  // reported as enabled.
  SetReal(result, 1);
  if (!CountIs(argc, 1, "layer_fx_is_enabled() - wrong number of arguments")) return;
  CLayer* layer = LayerArg(args, 0);
  if (layer != nullptr) SetReal(result, layer->effectToBeEnabled ? 1 : 0);
}

// The third value of a row matches the count its routine checks, and -1 marks a variable count. A
// new routine needs a row here as well as its declaration.
const FxBuiltinRow* FX_BuiltinRows(int32_t* count) {
  static const FxBuiltinRow rows[] = {
      {"fx_create", FX_BuiltinCreate, 1},
      {"fx_get_name", FX_BuiltinGetName, 1},
      {"fx_get_parameter_names", FX_BuiltinGetParameterNames, 1},
      {"fx_get_parameter", FX_BuiltinGetParameter, 2},
      {"fx_get_parameters", FX_BuiltinGetParameters, 1},
      {"fx_get_single_layer", FX_BuiltinGetSingleLayer, 1},
      {"fx_set_parameter", FX_BuiltinSetParameter, -1},
      {"fx_set_parameters", FX_BuiltinSetParameters, 2},
      {"fx_set_single_layer", FX_BuiltinSetSingleLayer, 2},
      {"layer_set_fx", FX_BuiltinLayerSetFx, 2},
      {"layer_get_fx", FX_BuiltinLayerGetFx, 1},
      {"layer_clear_fx", FX_BuiltinLayerClearFx, 1},
      {"layer_enable_fx", FX_BuiltinLayerEnableFx, 2},
      {"layer_fx_is_enabled", FX_BuiltinLayerFxIsEnabled, 1},
  };
  *count = int32_t(sizeof rows / sizeof rows[0]);
  // The table is static, so the pointer stays valid after the call and callers must not free it.
  return rows;
}
