// The particle built-ins: argument checks, one routine call each, results.
#include "particles/particle_builtins.h"

#include <cmath>

#include "core/arg_getters.h"
#include "core/builtin_variables.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "drawing/sprite_table.h"
#include "gfx/matrix.h"
#include "particles/particle_asset.h"
#include "particles/particles.h"
#include "rooms/room.h"

// The parameter list shared by the handlers in this file. The two instance parameters have no name
// because no handler here uses them.
#define PART_ARGS RValue &result, CInstance *, CInstance *, int32_t argc, RValue *args
// Keeps the compiler quiet in handlers that leave some of the parameters untouched.
#define PART_UNUSED (void)result, (void)argc, (void)args

namespace {

// The old value is freed before the new one is written, since the result may still hold something
// that needs releasing. SetReal keeps the same order.
void SetRef(RValue& result, int32_t kind, int32_t index) {
  RValue_Free(&result);
  BuiltinVar_SetRef(&result, kind, index);
}

void SetReal(RValue& result, double d) {
  RValue_Free(&result);
  RValue_SetReal(&result, d);
}

// The emitter argument of a live system: below its emitter count.
int32_t EmitterArg(RValue* args, int32_t index, int32_t system) {
  const ParticleSystem* ps = ParticleSystem_Get(system);
  const int32_t count = ps != nullptr ? static_cast<int32_t>(ps->emitters.size()) : 0;
  // With a missing system the count is 0, so no index is in range. No slot table is passed, so an
  // emptied slot below the count has to be caught by Live afterwards.
  return Arg_GetRefIndex(args, index, kRefParticleEmitter, count, static_cast<void* const*>(nullptr), false, false);
}

bool Live(int32_t system, int32_t emitter) { return ParticleEmitter_Exists(system, emitter); }

// ---- types ----

void F_TypeCreate(PART_ARGS) {
  PART_UNUSED;
  SetRef(result, kRefParticleType, ParticleType_Create());
}

// Builds a handler around one or more statements. The body can use i (the type's index) and t (its
// record), and runs only if the type exists. A handler made this way leaves the result alone
// unless its body sets it.
#define TYPE_FN(Fn, ...)                   \
  void Fn(PART_ARGS) {                      \
    PART_UNUSED;                            \
    const int32_t i = PartArg_Type(args, 0); \
    ParticleType* t = ParticleType_Get(i);  \
    if (t == nullptr) return;               \
    __VA_ARGS__;                                   \
  }

// Setting a shape also drops the sprite. The colour mode tells which colour slots count: 0 uses
// one, 1 and 5 two, 2 three, and 3 and 4 all six, as minimum and maximum pairs. Two alphas are
// stored as three with the mean between them: 1 and 0 become 1, 0.5, 0. The follow-up type of step
// and death is read without the type table that PartArg_Type passes.
TYPE_FN(F_TypeDestroy, ParticleType_Destroy(i))
TYPE_FN(F_TypeClear, ParticleType_Reset(i))
TYPE_FN(F_TypeShape, t->shape = Arg_GetInt32(args, 1); t->sprite = -1)
TYPE_FN(F_TypeSubimage, t->subimage = Arg_GetInt32(args, 1))
TYPE_FN(F_TypeSize, t->sizeXMin = t->sizeYMin = Arg_GetFloat(args, 1); t->sizeXMax = t->sizeYMax = Arg_GetFloat(args, 2);
        t->sizeXIncr = t->sizeYIncr = Arg_GetFloat(args, 3); t->sizeXWiggle = t->sizeYWiggle = Arg_GetFloat(args, 4))
TYPE_FN(F_TypeSizeX, t->sizeXMin = Arg_GetFloat(args, 1); t->sizeXMax = Arg_GetFloat(args, 2);
        t->sizeXIncr = Arg_GetFloat(args, 3); t->sizeXWiggle = Arg_GetFloat(args, 4))
TYPE_FN(F_TypeSizeY, t->sizeYMin = Arg_GetFloat(args, 1); t->sizeYMax = Arg_GetFloat(args, 2);
        t->sizeYIncr = Arg_GetFloat(args, 3); t->sizeYWiggle = Arg_GetFloat(args, 4))
TYPE_FN(F_TypeScale, t->xScale = Arg_GetFloat(args, 1); t->yScale = Arg_GetFloat(args, 2))
TYPE_FN(F_TypeLife, t->lifeMin = Arg_GetInt32(args, 1); t->lifeMax = Arg_GetInt32(args, 2))
TYPE_FN(F_TypeStep, t->stepNumber = Arg_GetInt32(args, 1);
        t->stepType = Arg_GetRefIndex(args, 2, kRefParticleType, 0, static_cast<void* const*>(nullptr), true, false))
TYPE_FN(F_TypeDeath, t->deathNumber = Arg_GetInt32(args, 1);
        t->deathType = Arg_GetRefIndex(args, 2, kRefParticleType, 0, static_cast<void* const*>(nullptr), true, false))
TYPE_FN(F_TypeSpeed, t->speedMin = Arg_GetFloat(args, 1); t->speedMax = Arg_GetFloat(args, 2);
        t->speedIncr = Arg_GetFloat(args, 3); t->speedWiggle = Arg_GetFloat(args, 4))
TYPE_FN(F_TypeDirection, t->dirMin = Arg_GetFloat(args, 1); t->dirMax = Arg_GetFloat(args, 2);
        t->dirIncr = Arg_GetFloat(args, 3); t->dirWiggle = Arg_GetFloat(args, 4))
TYPE_FN(F_TypeOrientation, t->angMin = Arg_GetFloat(args, 1); t->angMax = Arg_GetFloat(args, 2);
        t->angIncr = Arg_GetFloat(args, 3); t->angWiggle = Arg_GetFloat(args, 4); t->angRelative = Arg_GetBool(args, 5))
TYPE_FN(F_TypeGravity, t->gravAmount = Arg_GetFloat(args, 1); t->gravDir = Arg_GetFloat(args, 2))
TYPE_FN(F_TypeColourMix, t->colourMode = 5; t->colour[0] = Arg_GetUint32(args, 1); t->colour[1] = Arg_GetUint32(args, 2))
TYPE_FN(F_TypeColourRGB, t->colourMode = 3; for (int k = 0; k < 6; ++k) t->colour[k] = Arg_GetUint32(args, 1 + k))
TYPE_FN(F_TypeColourHSV, t->colourMode = 4; for (int k = 0; k < 6; ++k) t->colour[k] = Arg_GetUint32(args, 1 + k))
TYPE_FN(F_TypeColour1, t->colourMode = 0; t->colour[0] = Arg_GetUint32(args, 1))
TYPE_FN(F_TypeColour2, t->colourMode = 1; t->colour[0] = Arg_GetUint32(args, 1); t->colour[1] = Arg_GetUint32(args, 2))
TYPE_FN(F_TypeColour3, t->colourMode = 2; for (int k = 0; k < 3; ++k) t->colour[k] = Arg_GetUint32(args, 1 + k))
TYPE_FN(F_TypeAlpha1, t->alpha[0] = t->alpha[1] = t->alpha[2] = Arg_GetFloat(args, 1))
TYPE_FN(F_TypeAlpha2, const float a = Arg_GetFloat(args, 1); const float b = Arg_GetFloat(args, 2);
        t->alpha[0] = a; t->alpha[1] = (a + b) / 2; t->alpha[2] = b)
TYPE_FN(F_TypeAlpha3, for (int k = 0; k < 3; ++k) t->alpha[k] = Arg_GetFloat(args, 1 + k))
TYPE_FN(F_TypeBlend, t->additive = Arg_GetBool(args, 1))
#undef TYPE_FN

void F_TypeSprite(PART_ARGS) {
  PART_UNUSED;
  const int32_t i = PartArg_Type(args, 0);
  const int32_t sprite = Arg_GetRefChecked(args, 1, kRefSprite, Sprite_Exists, false, false);
  ParticleType* t = ParticleType_Get(i);
  // Nothing is changed unless both the type and the sprite exist, so a bad argument leaves the
  // type's former look in place. The sub-image number is not touched here.
  if (t == nullptr || !Sprite_Exists(sprite)) return;
  t->sprite = sprite;
  t->animate = Arg_GetBool(args, 2);
  t->stretch = Arg_GetBool(args, 3);
  t->random = Arg_GetBool(args, 4);
}

void F_TypeExists(PART_ARGS) {
  PART_UNUSED;
  // Reads the bare handle instead of using PartArg_Type, because a type that doesn't exist is a
  // normal question here and should be answered with 0.
  const int32_t i = Arg_GetHandle(args, 0, kRefParticleType, true);
  SetReal(result, ParticleType_Exists(i) ? 1 : 0);
}

// ---- assets ----

void F_ParticleDelete(PART_ARGS) {
  PART_UNUSED;
  const int32_t a = PartArg_Asset(args, 0);
  // An index without an asset is ignored by the delete routine.
  ParticleSystemAsset_Delete(a);
}

void F_ParticleExists(PART_ARGS) {
  PART_UNUSED;
  const int32_t a = Arg_GetHandle(args, 0, kRefParticleSystemResource, true);
  // Answers with a boolean, while the exists handlers for types, systems and emitters answer with
  // the number 1 or 0.
  RValue_Free(&result);
  RValue_SetBool(&result, ParticleSystemAsset_Exists(a));
}

// ---- systems ----

void F_SystemCreate(PART_ARGS) {
  PART_UNUSED;
  int32_t id = -1;
  // The argument is optional: without it an empty system is made, with it a copy of the asset's
  // set-up. Both are persistent and are made with layer -1.
  if (argc < 1) {
    id = ParticleSystem_CreateOnLayer(-1, true, -1);
  } else {
    const int32_t a = Arg_GetHandle(args, 0, kRefParticleSystemResource, false);
    if (!ParticleSystemAsset_Exists(a)) {
      Error_Raise("%s particle system resource %d does not exist", Builtin_CurrentName(), a);
      // Leaves before SetRef, so the result keeps whatever value it had on entry.
      return;
    }
    id = ParticleSystemAsset_CreateInstance(a, -1, true, nullptr, -1);
  }
  SetRef(result, kRefParticleSystemInstance, id);
}

// Takes the layer, then optionally the persistent flag and an asset. It is registered with a free
// argument count, so it has to check argc itself before it reads each argument.
void F_SystemCreateLayer(PART_ARGS) {
  PART_UNUSED;
  if (argc < 1) {
    Error_Raise("%s() - wrong number of arguments", Builtin_CurrentName());
    return;
  }
  const int32_t layer = PartArg_Layer(args, 0);
  // PartArg_Layer has already raised the error when it returns -1, so no second message is needed.
  if (layer < 0) return;
  // The count is tested first, so args[1] is read only when it was passed. Left out, the system is
  // not persistent, unlike one from F_SystemCreate.
  const bool persistent = argc >= 2 && Arg_GetBool(args, 1);
  int32_t id = -1;
  if (argc >= 3) {
    const int32_t a = Arg_GetHandle(args, 2, kRefParticleSystemResource, false);
    if (!ParticleSystemAsset_Exists(a)) {
      Error_Raise("%s particle system resource %d does not exist", Builtin_CurrentName(), a);
      return;
    }
    id = ParticleSystemAsset_CreateInstance(a, layer, persistent, nullptr, -1);
  } else {
    id = ParticleSystem_CreateOnLayer(layer, persistent, -1);
  }
  SetRef(result, kRefParticleSystemInstance, id);
}

void F_SystemDestroy(PART_ARGS) {
  PART_UNUSED;
  // The handle goes on without an existence check here, unlike in the handlers made by SYS_FN.
  ParticleSystem_Destroy(Arg_GetHandle(args, 0, kRefParticleSystemInstance, false));
}

void F_SystemExists(PART_ARGS) {
  PART_UNUSED;
  SetReal(result, ParticleSystem_Exists(Arg_GetHandle(args, 0, kRefParticleSystemInstance, true)) ? 1 : 0);
}

// The system counterpart of TYPE_FN: the body sees the system's index as s and runs only if that
// system exists. The macro must take a variable number of arguments, because braces don't shield
// commas from the preprocessor: the declaration of three matrices in F_SystemDrawit would
// otherwise split its body.
#define SYS_FN(Fn, ...)                        \
  void Fn(PART_ARGS) {                          \
    PART_UNUSED;                                \
    const int32_t s = PartArg_System(args, 0);  \
    if (!ParticleSystem_Exists(s)) return;      \
    __VA_ARGS__;                                       \
  }

// Handlers that name a second object check it before acting, so a bad type, asset or layer leaves
// the system as it was. The layer test is for >= 0, as PartArg_Layer returns -1 after an error.
// F_SystemDrawit puts the system's matrix in front of the current world matrix, draws, and sets
// the saved one again; without that last step, whatever is drawn next would be moved along with
// the system.
SYS_FN(F_SystemClear, ParticleSystem_Reset(s, true))
SYS_FN(F_SystemDrawOrder, ParticleSystem_SetOldToNew(s, Arg_GetBool(args, 1)))
SYS_FN(F_SystemDepth, ParticleSystem_SetDepth(s, Arg_GetFloat(args, 1)))
SYS_FN(F_SystemColour, ParticleSystem_SetColour(s, Arg_GetUint32(args, 1), Arg_GetFloat(args, 2)))
SYS_FN(F_SystemPosition, ParticleSystem_SetPosition(s, Arg_GetFloat(args, 1), Arg_GetFloat(args, 2)))
SYS_FN(F_SystemAngle, ParticleSystem_SetAngle(s, Arg_GetFloat(args, 1)))
SYS_FN(F_SystemAutoUpdate, ParticleSystem_SetAutoUpdate(s, Arg_GetBool(args, 1)))
SYS_FN(F_SystemAutoDraw, ParticleSystem_SetAutoDraw(s, Arg_GetBool(args, 1)))
SYS_FN(F_SystemUpdate, ParticleSystem_Update(s))
SYS_FN(F_SystemGetLayer, SetReal(result, ParticleSystem_GetLayer(s)))
SYS_FN(F_SystemGlobalSpace, ParticleSystem_SetGlobalSpace(s, Arg_GetBool(args, 1)))
SYS_FN(F_ParticlesClear, ParticleSystem_ClearParticles(s))
SYS_FN(F_ParticlesCount, SetReal(result, static_cast<double>(ParticleSystem_ParticleCount(s))))
SYS_FN(F_EmitterCreate, SetRef(result, kRefParticleEmitter, ParticleEmitter_Create(s)))
SYS_FN(F_EmitterDestroyAll, ParticleEmitter_DestroyAll(s))
SYS_FN(F_SystemLayer, const int32_t layer = PartArg_Layer(args, 1); if (layer >= 0) ParticleSystem_SetLayer(s, layer))
SYS_FN(F_ParticlesBurst, const int32_t a = PartArg_Asset(args, 3);
       if (ParticleSystemAsset_Exists(a)) Particles_BurstAsset(s, Arg_GetFloat(args, 1), Arg_GetFloat(args, 2), a))
SYS_FN(F_ParticlesCreate, const int32_t t = PartArg_Type(args, 3);
       if (ParticleType_Exists(t)) Particles_CreateAt(s, Arg_GetFloat(args, 1), Arg_GetFloat(args, 2), t,
                                                      Arg_GetReal(args, 4)))
SYS_FN(F_ParticlesCreateColour, const int32_t t = PartArg_Type(args, 3);
       if (ParticleType_Exists(t)) Particles_CreateColouredAt(s, Arg_GetFloat(args, 1), Arg_GetFloat(args, 2), t,
                                                              Arg_GetUint32(args, 4), Arg_GetReal(args, 5)))
SYS_FN(F_SystemDrawit, {
  const ParticleSystem* ps = ParticleSystem_Get(s);
  Matrix4 saved, mine, world;
  GR_GetMatrix(MATRIX_WORLD, &saved);
  std::copy(ps->matrix, ps->matrix + 16, mine.m);
  Matrix_Multiply(&world, &mine, &saved);
  GR_SetMatrix(MATRIX_WORLD, world);
  ParticleSystem_Draw(s, 0xFFFFFF, 1);
  GR_SetMatrix(MATRIX_WORLD, saved);
})
#undef SYS_FN

// ---- emitters ----

#define EM_FN(Fn, ...)                               \
  void Fn(PART_ARGS) {                                \
    PART_UNUSED;                                      \
    const int32_t s = PartArg_System(args, 0);        \
    if (!ParticleSystem_Exists(s)) return;            \
    const int32_t e = EmitterArg(args, 1, s);         \
    if (!Live(s, e)) return;                          \
    __VA_ARGS__;                                             \
  }

EM_FN(F_EmitterEnable, ParticleEmitter_SetEnabled(s, e, Arg_GetBool(args, 2)))
EM_FN(F_EmitterClear, ParticleEmitter_Reset(s, e))
EM_FN(F_EmitterRegion, ParticleEmitter_SetRegion(s, e, Arg_GetFloat(args, 2), Arg_GetFloat(args, 3), Arg_GetFloat(args, 4),
                                                 Arg_GetFloat(args, 5), Arg_GetInt32(args, 6), Arg_GetInt32(args, 7)))
EM_FN(F_EmitterBurst, const int32_t t = PartArg_Type(args, 2);
      if (ParticleType_Exists(t)) ParticleEmitter_Burst(s, e, t, std::trunc(Arg_GetReal(args, 3))))
EM_FN(F_EmitterStream, const int32_t t = PartArg_Type(args, 2);
      if (ParticleType_Exists(t)) ParticleEmitter_SetStream(s, e, t, std::trunc(Arg_GetReal(args, 3))))
EM_FN(F_EmitterRelative, ParticleEmitter_SetRelative(s, e, Arg_GetBool(args, 2)))
EM_FN(F_EmitterDelay, const int32_t unit = Arg_GetInt32(args, 4);
      if (unit != 0 && unit != 1) {
        // Only units 0 and 1 are accepted. The message counts arguments from 1, so args[4] is
        // reported as 5.
        Error_Raise("%s invalid argument %d expecting a time source unit", Builtin_CurrentName(), 5);
        // Returns before the two times are read, so the emitter keeps its former delay.
        return;
      } ParticleEmitter_SetDelay(s, e, Arg_GetReal(args, 2), Arg_GetReal(args, 3), unit))
EM_FN(F_EmitterInterval, const int32_t unit = Arg_GetInt32(args, 4);
      if (unit != 0 && unit != 1) {
        // The same rule as for the delay: the unit is checked first, and the position is again
        // counted from 1.
        Error_Raise("%s invalid argument %d expecting a time source unit", Builtin_CurrentName(), 5);
        // The former interval stays in force.
        return;
      } ParticleEmitter_SetInterval(s, e, Arg_GetReal(args, 2), Arg_GetReal(args, 3), unit))
#undef EM_FN

void F_EmitterDestroy(PART_ARGS) {
  PART_UNUSED;
  // Both handles are passed on as they are, without the range check of EmitterArg, so an emitter
  // that is already gone is left for ParticleEmitter_Destroy to deal with.
  const int32_t s = Arg_GetHandle(args, 0, kRefParticleSystemInstance, false);
  const int32_t e = Arg_GetHandle(args, 1, kRefParticleEmitter, false);
  ParticleEmitter_Destroy(s, e);
}

void F_EmitterExists(PART_ARGS) {
  PART_UNUSED;
  const int32_t s = Arg_GetHandle(args, 0, kRefParticleSystemInstance, true);
  const int32_t e = Arg_GetHandle(args, 1, kRefParticleEmitter, true);
  // An emitter index means something only together with its system, so both are needed for the
  // answer.
  SetReal(result, ParticleEmitter_Exists(s, e) ? 1 : 0);
}

// One row of the registration table.
struct Entry {
  const char* name;
  BuiltinRoutine routine;
  // The number of arguments, or -1 for the two handlers that take optional ones and look at argc
  // themselves.
  int32_t args;
};

// Most handlers index args without looking at argc, so the count must cover the highest index they
// read. F_EmitterRegion reads up to args[7] and is listed with 8; F_TypeColourRGB reads up to
// args[1 + 5] and is listed with 7. When a handler gains an argument, its row must change too. The
// color and colour spellings share one routine, so both rows have to be kept in step.
const Entry kParticleBuiltins[] = {
    {"part_type_create", F_TypeCreate, 0},
    {"part_type_destroy", F_TypeDestroy, 1},
    {"part_type_exists", F_TypeExists, 1},
    {"part_type_clear", F_TypeClear, 1},
    {"part_type_shape", F_TypeShape, 2},
    {"part_type_sprite", F_TypeSprite, 5},
    {"part_type_subimage", F_TypeSubimage, 2},
    {"part_type_size", F_TypeSize, 5},
    {"part_type_size_x", F_TypeSizeX, 5},
    {"part_type_size_y", F_TypeSizeY, 5},
    {"part_type_scale", F_TypeScale, 3},
    {"part_type_life", F_TypeLife, 3},
    {"part_type_step", F_TypeStep, 3},
    {"part_type_death", F_TypeDeath, 3},
    {"part_type_speed", F_TypeSpeed, 5},
    {"part_type_direction", F_TypeDirection, 5},
    {"part_type_orientation", F_TypeOrientation, 6},
    {"part_type_gravity", F_TypeGravity, 3},
    {"part_type_color_mix", F_TypeColourMix, 3},
    {"part_type_colour_mix", F_TypeColourMix, 3},
    {"part_type_color_rgb", F_TypeColourRGB, 7},
    {"part_type_colour_rgb", F_TypeColourRGB, 7},
    {"part_type_color_hsv", F_TypeColourHSV, 7},
    {"part_type_colour_hsv", F_TypeColourHSV, 7},
    {"part_type_color1", F_TypeColour1, 2},
    {"part_type_colour1", F_TypeColour1, 2},
    {"part_type_color2", F_TypeColour2, 3},
    {"part_type_colour2", F_TypeColour2, 3},
    {"part_type_color3", F_TypeColour3, 4},
    {"part_type_colour3", F_TypeColour3, 4},
    {"part_type_alpha1", F_TypeAlpha1, 2},
    {"part_type_alpha2", F_TypeAlpha2, 3},
    {"part_type_alpha3", F_TypeAlpha3, 4},
    {"part_type_blend", F_TypeBlend, 2},
    {"particle_add", F_ParticleAdd, 1},
    {"particle_delete", F_ParticleDelete, 1},
    {"particle_exists", F_ParticleExists, 1},
    {"particle_get_info", F_ParticleGetInfo, 1},
    {"part_system_create", F_SystemCreate, -1},
    {"part_system_destroy", F_SystemDestroy, 1},
    {"part_system_exists", F_SystemExists, 1},
    {"part_system_clear", F_SystemClear, 1},
    {"part_system_draw_order", F_SystemDrawOrder, 2},
    {"part_system_depth", F_SystemDepth, 2},
    {"part_system_color", F_SystemColour, 3},
    {"part_system_colour", F_SystemColour, 3},
    {"part_system_position", F_SystemPosition, 3},
    {"part_system_angle", F_SystemAngle, 2},
    {"part_system_automatic_update", F_SystemAutoUpdate, 2},
    {"part_system_automatic_draw", F_SystemAutoDraw, 2},
    {"part_system_update", F_SystemUpdate, 1},
    {"part_system_drawit", F_SystemDrawit, 1},
    {"part_system_create_layer", F_SystemCreateLayer, -1},
    {"part_system_get_layer", F_SystemGetLayer, 1},
    {"part_system_layer", F_SystemLayer, 2},
    {"part_system_global_space", F_SystemGlobalSpace, 2},
    {"part_system_get_info", F_PartSystemGetInfo, 1},
    {"part_particles_create", F_ParticlesCreate, 5},
    {"part_particles_create_color", F_ParticlesCreateColour, 6},
    {"part_particles_create_colour", F_ParticlesCreateColour, 6},
    {"part_particles_burst", F_ParticlesBurst, 4},
    {"part_particles_clear", F_ParticlesClear, 1},
    {"part_particles_count", F_ParticlesCount, 1},
    {"part_emitter_create", F_EmitterCreate, 1},
    {"part_emitter_destroy", F_EmitterDestroy, 2},
    {"part_emitter_destroy_all", F_EmitterDestroyAll, 1},
    {"part_emitter_enable", F_EmitterEnable, 3},
    {"part_emitter_exists", F_EmitterExists, 2},
    {"part_emitter_clear", F_EmitterClear, 2},
    {"part_emitter_region", F_EmitterRegion, 8},
    {"part_emitter_burst", F_EmitterBurst, 4},
    {"part_emitter_stream", F_EmitterStream, 4},
    {"part_emitter_delay", F_EmitterDelay, 5},
    {"part_emitter_interval", F_EmitterInterval, 5},
    {"part_emitter_relative", F_EmitterRelative, 3},
    {"effect_create_below", F_EffectCreateBelow, 5},
    {"effect_create_above", F_EffectCreateAbove, 5},
    {"effect_create_layer", F_EffectCreateLayer, 6},
    {"effect_create_depth", F_EffectCreateDepth, 6},
    {"effect_clear", F_EffectClear, 0},
};

}  // namespace

// Hands over ParticleSystem_Exists as the test for the handle. The handlers here ask again with
// the returned index, so they don't depend on what comes back after a failed check.
int32_t PartArg_System(RValue* args, int32_t index) {
  return Arg_GetRefChecked(args, index, kRefParticleSystemInstance, ParticleSystem_Exists, false, false);
}

int32_t PartArg_Type(RValue* args, int32_t index) {
  // Types are checked against the table's current size and slots, both fetched anew for each call
  // because the table can grow.
  return Arg_GetRefIndex(args, index, kRefParticleType, ParticleType_Count(), ParticleType_Slots(), false, false);
}

// Works like PartArg_System, with the asset table's own existence test.
int32_t PartArg_Asset(RValue* args, int32_t index) {
  return Arg_GetRefChecked(args, index, kRefParticleSystemResource, ParticleSystemAsset_Exists, false, false);
}

// Accepts a layer by name or by id and returns the id of a layer found in the target room, or -1
// after raising an error. Callers must test for -1 or look the layer up again.
int32_t PartArg_Layer(RValue* args, int32_t index) {
  CRoom* room = Particle_TargetRoom();
  // The kind is masked before the comparison, so other bits stored in that word can't hide a
  // string.
  if ((args[index].kind & kKindWordMask) == kValueString) {
    const char* name = Arg_GetString(args, index);
    CLayer* layer = Layer_FindLayerByName(room, name);
    if (layer == nullptr) {
      // The position is reported counting from 1. A null name is replaced by an empty text,
      // because printing a null pointer with %s is undefined.
      Error_Raise("%s invalid argument %d layer name (%s) does not exist", Builtin_CurrentName(), index + 1,
                  name != nullptr ? name : "");
      return -1;
    }
    return layer->id;
  }
  const int32_t id = Arg_GetHandle(args, index, kRefLayer, false);
  // The id is looked up even though it was given as a number, so a layer of another room or a
  // deleted one is refused here and not deeper in the particle code.
  if (Layer_FindLayer(room, id) == nullptr) {
    Error_Raise("%s invalid argument %d layer ID (%d) does not exist", Builtin_CurrentName(), index + 1, id);
    return -1;
  }
  return id;
}

// Walks the table once, so a new built-in needs only a handler and a row, with no change here.
void Particle_RegisterBuiltins() {
  for (const Entry& e : kParticleBuiltins) Function_Add(e.name, e.routine, e.args, 1);
}
