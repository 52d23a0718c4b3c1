// The particle built-in functions (part_type_*, part_system_*, part_emitter_*,
// part_particles_*, particle_*, effect_*) and the particle-system element
// built-ins (layer_particle_*). The runner adds the registrars to their
// built-in groups. Main thread only.
#pragma once

#include <cstdint>

#include "core/function_table.h"

class CInstance;
class CLayer;
struct RValue;

// Registers the particle built-ins (the particle group).
void Particle_RegisterBuiltins();
// The routine of a layer_particle_* row (null for any other name): the layer
// built-ins register these rows at their places in the layer table.
BuiltinRoutine Particle_ElementBuiltin(const char* name);

// The info structs and particle_add (particle_info.cpp).
void F_ParticleGetInfo(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_PartSystemGetInfo(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_ParticleAdd(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);

// Effects (effects.cpp).
void Effect_Create(int32_t system, int32_t kind, float x, float y, int32_t size, uint32_t colour);
void Effect_EnsureSystems();
void Effect_Clear();
double Effect_SpeedFactor();
int32_t Effect_BelowSystem();
int32_t Effect_AboveSystem();
// The effect system of a layer (-1 when none); kept per layer id.
int32_t Effect_LayerSystem(int32_t layerId);
void Effect_ResetAll();
void F_EffectCreateBelow(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_EffectCreateAbove(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_EffectCreateLayer(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_EffectCreateDepth(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_EffectClear(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);

// Argument readers shared by the built-in files: each raises the argument
// error and gives -1 (or a dead index) when the argument is bad.
int32_t PartArg_System(RValue* args, int32_t index);
int32_t PartArg_Type(RValue* args, int32_t index);
int32_t PartArg_Asset(RValue* args, int32_t index);
// A layer id or name in the target room; -1 (after the error) when missing.
int32_t PartArg_Layer(RValue* args, int32_t index);
