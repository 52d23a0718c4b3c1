// Calls the drawing, surface, sprite, vertex, particle, sequence and curve
// built-ins with hostile argument lists. The runner starts headless on the
// software device around a one-room game with one instance and one 8 x 8
// sprite. Inputs are runs of calls read by the shared call harness
// (support/builtin_call_harness.h): a pick among the built-ins kFamilies and
// kHelpers name, at most 16 arguments, each a number at the edges (NaN,
// infinities, -0, huge, negative), a string, array or struct, a reference of
// each graphics kind, or one of the input's own latest results (so a surface,
// particle system or curve made by one call is used, destroyed and used again
// by the next). Crashes, sanitizer reports and hangs are what this looks for.
// The world carries over between inputs, but for the particles themselves
// and the buffers.
//
// VDK_FUZZ_TRACE=1 prints each call before it runs; VDK_FUZZ_LIST=1 lists
// the chosen built-ins with their picks and the values.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/function_table.h"
#include "core/object.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "corelib/buffer_table.h"
#include "particles/particles.h"
#include "support/attack_game.h"
#include "support/builtin_call_harness.h"
#include "support/one_instance_game.h"

namespace {

// Name prefixes of the built-ins under attack, and a few helpers they need
// (buffers for the surface transfers).
constexpr const char* kFamilies[] = {
    "draw_",         "surface_",        "sprite_",       "part_",       "particle_",         "font_",
    "texture_",      "texturegroup_",   "vertex_",       "gpu_",        "matrix_",           "shader_",
    "shaders_",      "fx_",             "effect_",       "sequence_",   "layer_sequence_",   "animcurve_",
    "skeleton_",     "vector_",         "colour_",       "color_",      "make_colo",         "merge_colo",
    "buffer_get_surface", "buffer_set_surface", "application_surface",
};

// Helpers named whole: buffers for the surface transfers, and the struct and
// array writes that reach the setters behind sequences, tracks, keyframes
// and curves.
constexpr const char* kHelpers[] = {"buffer_create", "buffer_delete", "variable_struct_set", "variable_struct_get",
                                    "struct_set", "struct_get", "array_push"};

// Built-ins of those families that would act on the machine.
constexpr const char* kSkipped[] = {"sprite_save_strip_gif"};

constexpr int kSlots = 10;      // results of an input kept for its later calls
constexpr int kMaxCalls = 64;   // calls per input
constexpr int kMaxArgs = 16;    // draw_sprite_general takes 16

callharness::Harness g_harness(kSlots, kMaxCalls, kMaxArgs);

bool Chosen(const char* name) {
  for (const char* skip : kSkipped) {
    if (std::strcmp(name, skip) == 0) return false;
  }
  for (const char* helper : kHelpers) {
    if (std::strcmp(name, helper) == 0) return true;
  }
  for (const char* family : kFamilies) {
    if (std::strncmp(name, family, std::strlen(family)) == 0) return true;
  }
  return false;
}

void AddValues() {
  using namespace callharness;
  std::vector<RValue> values;
  for (double d : {0.0, 1.0, 2.0, 3.0, -1.0, 4.0, 8.0, 0.5, -0.0, -7.5, 64.0, 255.0, 1e6, 1e9, 1e18, 1e300, -1e9,
                   2147483647.0, -2147483648.0, 4294967296.0, 16777216.0, 9.5e15}) {
    values.push_back(Real(d));
  }
  values.push_back(Real(__builtin_nan("")));
  values.push_back(Real(__builtin_inf()));
  values.push_back(Real(-__builtin_inf()));
  RValue i64{};
  RValue_FromInt64(&i64, INT64_MIN);
  values.push_back(i64);
  RValue i64max{};
  RValue_FromInt64(&i64max, INT64_MAX);
  values.push_back(i64max);
  RValue i32{};
  RValue_FromInt32(&i32, 2);
  values.push_back(i32);
  RValue yes{};
  RValue_FromBool(&yes, true);
  values.push_back(yes);
  values.push_back(Undefined());
  RValue null{};
  null.kind = kValuePtr;
  values.push_back(null);
  for (const char* s : {"", "abc", "3", "x.png", "\xff\xc0\x80", "%s%n", "spr_attack", "NaN", "tracks", "keyframes",
                        "channels", "points", "length", "value", "type", "channel", "frame", "iterations",
                        "interpolation", "loopmode", "playbackSpeed", "messageEventKeyframes", "events", "keyframeStore",
                        "curve", "posx", "x", "y", "name", "sequence", "subject", "mask", "spriteIndex",
                        "imageIndex", "traits", "visible"}) {
    values.push_back(Text(s));
  }
  values.push_back(Text(std::string(5000, 'w')));
  values.push_back(Reals({}));
  values.push_back(Reals({0, 1, 2, 3}));
  values.push_back(Reals({1e300, -1, __builtin_nan("")}));
  RValue nested = Reals({0});
  RValue inner = Reals({4, 4});
  Array_SetElement(&nested, &inner, nullptr, 0);
  RValue_Free(&inner);
  values.push_back(nested);
  RValue empty{};
  RValue_NewStruct(&empty);
  values.push_back(empty);
  RValue fields{};
  RValue_NewStruct(&fields);
  fields.obj->AddReal("x", 1.0);
  fields.obj->AddReal("value", __builtin_nan(""));
  fields.obj->AddString("name", "a");
  values.push_back(fields);
  for (int32_t kind : {kRefSprite, kRefFont, kRefShader, kRefSequence, kRefAnimCurve, kRefParticleSystemResource,
                       kRefParticleSystemInstance, kRefParticleEmitter, kRefParticleType, kRefBuffer,
                       kRefVertexBuffer, kRefVertexFormat, kRefSurface, kRefInstance}) {
    values.push_back(Ref(kind, 0));
    values.push_back(Ref(kind, 1));
  }
  values.push_back(Ref(kRefSurface, -1));
  values.push_back(Ref(kRefInstance, kOneInstanceId));
  for (const RValue& value : values) g_harness.Add(value);
}

bool Start() {
  char folder[] = "/tmp/vdk_gfx_fuzz_XXXXXX";
  attackgame::Start(folder, "vdk_gfx_attack");
  std::vector<int32_t> chosen;
  for (int32_t i = 0; i < g_BuiltinFunctionCount; ++i) {
    if (Chosen(g_BuiltinFunctions[i].name)) chosen.push_back(i);
  }
  g_harness.Begin(chosen);
  AddValues();
  g_harness.ListWhenAsked();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = Start();
  (void)started;
  g_harness.Run(data, size);
  // Systems, types and emitters carry over, their particles do not: particles
  // piled up over thousands of inputs made one draw call take minutes, which
  // measures the pile, not the input.
  for (int32_t id : ParticleSystem_Ids()) ParticleSystem_ClearParticles(id);
  // Buffers are only helpers here, and inputs that make them of hundreds of
  // megabytes and never delete them piled up past the fuzzer's memory limit
  // in a long run: each input's buffers go with it.
  Buffer_FreeAll();
  return 0;
}
