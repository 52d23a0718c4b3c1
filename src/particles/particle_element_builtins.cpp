// layer_particle_*: read and change the particle-system elements of the target
// room. The writers change only the element, never its system.
#include <strings.h>

#include <cstring>

#include "core/arg_getters.h"
#include "core/builtin_variables.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "particles/particle_builtins.h"
#include "particles/particles.h"
#include "rooms/room.h"

namespace {

// Frees what the result holds before writing, so a handler can store a default first and replace
// it later.
void SetReal(RValue& result, double d) {
  RValue_Free(&result);
  RValue_SetReal(&result, d);
}

// The reference counterpart of SetReal; an index of -1 is how the getters here report that nothing
// was found.
void SetRef(RValue& result, int32_t kind, int32_t index) {
  RValue_Free(&result);
  BuiltinVar_SetRef(&result, kind, index);
}

// Demands an exact count, not a minimum. Handlers store their default result before calling this,
// so the early return on a mismatch still leaves a defined value.
bool CountOk(int32_t argc, int32_t want) {
  if (argc == want) return true;
  Error_Raise("%s() - wrong number of arguments", Builtin_CurrentName());
  return false;
}

// The element named by the argument when it is a particle-system element of
// the target room.
LayerParticleSystemElement* Element(RValue* args) {
  // An id can belong to another kind of layer element, so the kind must be tested before the
  // downcast below; without the test the getters and setters would touch fields of the wrong type.
  LayerElementBase* e = Layer_FindElement(Particle_TargetRoom(), Arg_GetInt32(args, 0));
  if (e == nullptr || e->kind != static_cast<uint32_t>(LayerElementKind::kParticleSystem)) return nullptr;
  return static_cast<LayerParticleSystemElement*>(e);
}

// Finds an element by layer and name. The result stays -1 when the layer, the name or a matching
// particle element is missing.
void F_GetId(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetReal(result, -1);
  if (!CountOk(argc, 2)) return;
  CRoom* room = Particle_TargetRoom();
  // A string argument is looked up as a layer name; anything else is read as a layer handle.
  CLayer* layer = (args[0].kind & kKindWordMask) == kValueString
                      ? Layer_FindLayerByName(room, Arg_GetString(args, 0))
                      : Layer_FindLayer(room, Arg_GetHandle(args, 0, kRefLayer, true));
  if (layer == nullptr) return;
  const char* name = Arg_GetString(args, 1);
  if (name == nullptr) return;
  for (LayerElementBase* e = layer->first; e != nullptr; e = e->next) {
    // Names compare without regard to case, and the first match ends the search: if that element
    // is of another kind the result stays -1, even when a later element shares the name.
    if (strcasecmp(e->name.c_str(), name) != 0) continue;
    if (e->Kind() == LayerElementKind::kParticleSystem) SetReal(result, e->id);
    return;
  }
}

void F_GetInstance(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetRef(result, kRefParticleSystemInstance, -1);
  if (!CountOk(argc, 1)) return;
  if (LayerParticleSystemElement* e = Element(args)) SetRef(result, kRefParticleSystemInstance, e->instanceId);
}

// Goes from the element to its system instance and from there to the asset that system records. An
// instance id of -1 or a system that no longer resolves leaves the -1 reference in place.
void F_GetSystem(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetRef(result, kRefParticleSystemResource, -1);
  if (!CountOk(argc, 1)) return;
  LayerParticleSystemElement* e = Element(args);
  if (e == nullptr || e->instanceId == -1) return;
  if (const ParticleSystem* ps = ParticleSystem_Get(e->instanceId))
    SetRef(result, kRefParticleSystemResource, ps->assetIndex);
}

// A getter: its default, then the field of a found element.
template <float LayerParticleSystemElement::*Field>
void Getter(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // The default also stands for a missing element, so a script cannot tell it from a field that
  // really holds -1.
  SetReal(result, -1);
  if (!CountOk(argc, 1)) return;
  if (LayerParticleSystemElement* e = Element(args)) SetReal(result, e->*Field);
}

// Differs from Getter in its fallback: a wrong argument count gives -1, but a missing element
// gives 1, the neutral scale.
template <float LayerParticleSystemElement::*Field>
void ScaleGetter(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetReal(result, -1);
  if (!CountOk(argc, 1)) return;
  SetReal(result, 1);
  if (LayerParticleSystemElement* e = Element(args)) SetReal(result, e->*Field);
}

// Shared body of the float writers. The result is -1 whether or not an element was found, and a
// missing element is ignored without an error.
template <float LayerParticleSystemElement::*Field>
void Setter(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetReal(result, -1);
  if (!CountOk(argc, 2)) return;
  if (LayerParticleSystemElement* e = Element(args)) e->*Field = Arg_GetFloat(args, 1);
}

// Separate from Getter because blend is an unsigned integer, not a float member.
void F_GetBlend(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetReal(result, -1);
  if (!CountOk(argc, 1)) return;
  if (LayerParticleSystemElement* e = Element(args)) SetReal(result, e->blend);
}

void F_SetBlend(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetReal(result, -1);
  if (!CountOk(argc, 2)) return;
  // The cast keeps the bit pattern, so a value read as a negative integer is stored with the same
  // 32 bits.
  if (LayerParticleSystemElement* e = Element(args)) e->blend = static_cast<uint32_t>(Arg_GetInt32(args, 1));
}

using E = LayerParticleSystemElement;

}  // namespace

// Compares the exact spelling, case included, and needs a non-null name. Each templated row is its
// own function bound to one field, so a new float property takes only a new row here.
BuiltinRoutine Particle_ElementBuiltin(const char* name) {
  static const struct {
    const char* name;
    BuiltinRoutine routine;
  } kRows[] = {
      {"layer_particle_get_id", F_GetId},
      {"layer_particle_get_instance", F_GetInstance},
      {"layer_particle_get_system", F_GetSystem},
      {"layer_particle_get_x", Getter<&E::x>},
      {"layer_particle_get_y", Getter<&E::y>},
      {"layer_particle_get_xscale", ScaleGetter<&E::xScale>},
      {"layer_particle_get_yscale", ScaleGetter<&E::yScale>},
      {"layer_particle_get_angle", Getter<&E::angle>},
      {"layer_particle_get_blend", F_GetBlend},
      {"layer_particle_get_alpha", Getter<&E::alpha>},
      {"layer_particle_x", Setter<&E::x>},
      {"layer_particle_y", Setter<&E::y>},
      {"layer_particle_xscale", Setter<&E::xScale>},
      {"layer_particle_yscale", Setter<&E::yScale>},
      {"layer_particle_angle", Setter<&E::angle>},
      {"layer_particle_blend", F_SetBlend},
      {"layer_particle_alpha", Setter<&E::alpha>},
  };
  for (const auto& row : kRows)
    if (std::strcmp(row.name, name) == 0) return row.routine;
  return nullptr;
}
